// The document store over the open data directory: each document is the file
// "<name>.json" directly in it, replaced only by renaming a flushed and closed
// "<name>.json.tmp" over it, so a document file is either absent or holds the
// last version written in full. Every file call goes through `DocumentFileCalls`
// (the real system calls in production, a recording or failing seam in tests)
// and, where the Windows layer retries sharing and lock failures, through
// `retry_file_call`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mivo/core/host/document_store.h"

namespace mivo::windows {

// The file calls of the store. Each returns what the system call returns, with
// a failure given as the negated error number instead of -1 and errno.
class DocumentFileCalls {
 public:
  virtual ~DocumentFileCalls() = default;
  virtual int openat(int directory_fd, const char* name, int flags, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* out) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int renameat(int directory_fd, const char* from, const char* to) = 0;
  virtual int unlinkat(int directory_fd, const char* name) = 0;
};

std::shared_ptr<DocumentFileCalls> system_document_file_calls();

// Which failures are worth another attempt, and how the thread waits between
// attempts. On Windows these are errors 5, 32 and 33; no error number of this
// system means the same, so the production classifier retries nothing and tests
// drive the rule through a failing seam.
struct RetryPolicy {
  std::function<bool(int error)> is_retryable;
  std::function<void(std::chrono::milliseconds)> sleep;
};

RetryPolicy system_retry_policy();

inline constexpr int kMaxFileCallAttempts = 10;
inline constexpr std::chrono::milliseconds kRetryWaitStep{25};

// Runs `call` until it succeeds (a result of 0 or more), fails with an error the
// policy does not retry, or has failed ten times; after the j-th failure it
// waits j × 25 ms. Returns the last result.
long retry_file_call(const RetryPolicy& policy, const std::function<long()>& call);

class FileDocumentStore final : public DocumentStore {
 public:
  // Takes its own duplicate of `directory_fd`, the open data directory.
  FileDocumentStore(int directory_fd, std::shared_ptr<DocumentFileCalls> calls, RetryPolicy policy);
  explicit FileDocumentStore(int directory_fd);
  ~FileDocumentStore() override;
  FileDocumentStore(const FileDocumentStore&) = delete;
  FileDocumentStore& operator=(const FileDocumentStore&) = delete;

  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override;
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override;
  Checked<void, StoreError> remove(std::string_view name) const override;

  // Removes the temporary files of writes that never finished: regular files
  // named "<valid name>.json.tmp". A listing failure, or a delete that still
  // fails (a file that vanished meanwhile included), is the returned failure.
  Checked<void, StoreError> remove_leftover_documents() const;

 private:
  std::mutex& write_lock(const std::string& name) const;
  // Flushes the folder after a rename or delete has made the change; a failure
  // is logged, not returned (the change stands).
  void flush_folder_after(std::string_view change, std::string_view name) const;

  int directory_fd_ = -1;
  std::shared_ptr<DocumentFileCalls> calls_;
  RetryPolicy policy_;
  // Two writers of one name would share its temporary file: one lock per name.
  mutable std::mutex locks_guard_;
  mutable std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> write_locks_;
};

}  // namespace mivo::windows
