/*
 * Keeps each document as one file in a folder and replaces it by writing a temporary file,
 * flushing it and renaming it over the old one. Reads therefore take no lock: they open either the
 * old file or the new one. Writes and deletes of one name are serialised by a mutex per name,
 * since they share file names. File calls go through an interface that returns negated errno
 * values, which the retry helper and the error conversion both rely on. After a crash,
 * remove_leftover_documents clears temporary files that never reached their rename.
 */
#include "mivo/windows/document_store.h"

#include "base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace mivo::windows {
namespace {

// Turns the -1 and errno convention into a single negative return value. errno is read right after
// the call, before anything else can overwrite it.
class SystemFileCalls final : public DocumentFileCalls {
 public:
  int openat(int directory_fd, const char* name, int flags, mode_t mode) override {
    const int fd = ::openat(directory_fd, name, flags, mode);
    return fd < 0 ? -errno : fd;
  }
  int fstat(int fd, struct stat* out) override { return ::fstat(fd, out) < 0 ? -errno : 0; }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = ::read(fd, buffer, size);
    return n < 0 ? -errno : n;
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    const ssize_t n = ::write(fd, buffer, size);
    return n < 0 ? -errno : n;
  }
  int fsync(int fd) override { return ::fsync(fd) < 0 ? -errno : 0; }
  int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
  // Both names are resolved in the same folder, so the rename stays within one directory and
  // replaces an existing target atomically.
  int renameat(int directory_fd, const char* from, const char* to) override {
    return ::renameat(directory_fd, from, directory_fd, to) < 0 ? -errno : 0;
  }
  int unlinkat(int directory_fd, const char* name) override {
    return ::unlinkat(directory_fd, name, 0) < 0 ? -errno : 0;
  }
};

// Takes the negated value as the calls return it and stores it positive: -EBADF becomes io_code
// EBADF.
StoreError io_failure(long negated_errno) { return {.kind = StoreErrorKind::io, .io_code = static_cast<int>(-negated_errno)}; }
constexpr StoreError kInvalidName{.kind = StoreErrorKind::invalid_name, .io_code = EINVAL};
constexpr StoreError kTooLarge{.kind = StoreErrorKind::document_too_large, .io_code = 0};

constexpr std::string_view kDocumentSuffix = ".json";
constexpr std::string_view kTemporarySuffix = ".json.tmp";

std::string file_of(std::string_view name, std::string_view suffix) {
  std::string out(name);
  out += suffix;
  return out;
}

}  // namespace

std::shared_ptr<DocumentFileCalls> system_document_file_calls() {
  // The pointer is allocated once and never freed, so the shared calls stay usable by objects
  // destroyed late during program exit.
  static const auto* calls = new std::shared_ptr<DocumentFileCalls>(std::make_shared<SystemFileCalls>());
  return *calls;
}

RetryPolicy system_retry_policy() {
  // No error counts as retryable here, so with this policy each call is made once and sleep is
  // never reached.
  return {.is_retryable = [](int) { return false; },
          .sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

// The call must return a negated errno on failure; zero and above is success, which includes
// descriptor 0. The last error is returned unchanged, so callers can still test for a specific one
// such as -ENOENT.
long retry_file_call(const RetryPolicy& policy, const std::function<long()>& call) {
  long result = 0;
  for (int attempt = 1;; ++attempt) {
    result = call();
    if (result >= 0) return result;
    if (attempt >= kMaxFileCallAttempts || !policy.is_retryable(static_cast<int>(-result))) return result;
    // The wait grows linearly: one step after the first failure, two after the second. The attempt
    // limit is tested before this, so no time is spent waiting after the final failure.
    policy.sleep(kRetryWaitStep * attempt);
  }
}

// Works on its own duplicate, so the caller may close the descriptor it passed in. If duplicating
// fails, directory_fd_ is negative and the operations answer with EBADF instead of the constructor
// failing.
FileDocumentStore::FileDocumentStore(int directory_fd, std::shared_ptr<DocumentFileCalls> calls, RetryPolicy policy)
    : directory_fd_(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0)), calls_(std::move(calls)), policy_(std::move(policy)) {}

FileDocumentStore::FileDocumentStore(int directory_fd)
    : FileDocumentStore(directory_fd, system_document_file_calls(), system_retry_policy()) {}

FileDocumentStore::~FileDocumentStore() {
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

// locks_guard_ covers only the lookup and is released on return, so a slow write of one document
// does not hold up another. The mutex lives behind a unique_ptr, so the returned reference stays
// valid when the map grows.
std::mutex& FileDocumentStore::write_lock(const std::string& name) const {
  std::lock_guard guard(locks_guard_);
  auto it = write_locks_.find(name);
  if (it == write_locks_.end()) it = write_locks_.emplace(name, std::make_unique<std::mutex>()).first;
  return *it->second;
}

Checked<std::optional<Bytes>, StoreError> FileDocumentStore::read(std::string_view name, std::uint64_t max_bytes) const {
  if (!document_name_valid(name)) return kInvalidName;
  if (directory_fd_ < 0) return io_failure(-EBADF);
  const std::string file = file_of(name, kDocumentSuffix);
  // Non-blocking, so a FIFO planted under a document's name cannot hold the
  // worker; anything but a regular file is refused after the open.
  const long fd = retry_file_call(policy_, [&] {
    return calls_->openat(directory_fd_, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  // A missing document is a success with an empty optional, distinct from an existing empty file,
  // which gives an engaged optional holding no bytes.
  if (fd == -ENOENT) return std::optional<Bytes>{};
  if (fd < 0) return io_failure(fd);
  const int handle = static_cast<int>(fd);
  // From here on the descriptor is open, so every error return has to go through this to close it.
  auto fail = [&](StoreError error) -> Checked<std::optional<Bytes>, StoreError> {
    calls_->close(handle);
    return error;
  };
  struct stat st {};
  if (const int rc = calls_->fstat(handle, &st); rc < 0) return fail(io_failure(rc));
  if (!S_ISREG(st.st_mode)) return fail(io_failure(-EINVAL));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return fail(kTooLarge);
  // Read at most max_bytes + 1 bytes: a file that grew after fstat shows as too
  // large instead of overrunning the buffer or being cut short.
  const std::uint64_t limit = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  // The spare byte lets an unchanged file finish without growing the buffer: for 10 bytes the
  // buffer has 11, the first read may fill 10 and the next one returns 0.
  Bytes buffer(static_cast<std::size_t>(size + 1));
  std::size_t filled = 0;
  for (;;) {
    // The buffer is full, so the file has grown. With max_bytes 100 and a 10-byte start it goes
    // from 11 to 22, 44, 88 and then 101, where the loop stops; 101 filled bytes are then refused
    // as too large.
    if (filled == buffer.size()) {
      if (buffer.size() >= limit) break;
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, buffer.size() * 2)));
    }
    const ssize_t n = calls_->read(handle, buffer.data() + filled, buffer.size() - filled);
    if (n == -EINTR) continue;
    if (n < 0) return fail(io_failure(n));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return fail(kTooLarge);
  calls_->close(handle);  // read-only: nothing to lose on a failing close
  buffer.resize(filled);
  return std::optional<Bytes>(std::move(buffer));
}

// The order matters: the data is flushed before the rename, so that a crash cannot leave the
// document's name on a file whose contents never reached the disk. Any failure up to and including
// the rename removes the temporary file and leaves the old document in place.
Checked<void, StoreError> FileDocumentStore::write(std::string_view name, ByteView bytes) const {
  if (!document_name_valid(name)) return kInvalidName;
  if (bytes.size() > kMaxDocumentBytes) return kTooLarge;
  if (directory_fd_ < 0) return io_failure(-EBADF);
  const std::string temporary = file_of(name, kTemporarySuffix);
  const std::string document = file_of(name, kDocumentSuffix);
  // Held to the end: two writers of one name use the same temporary file, and the second would
  // otherwise unlink the file the first is still filling.
  std::lock_guard serialised(write_lock(std::string(name)));

  auto fail = [&](long rc) -> Checked<void, StoreError> {
    calls_->unlinkat(directory_fd_, temporary.c_str());
    return io_failure(rc);
  };
  // A leftover temporary file may have any mode or owner: start from a fresh
  // private file rather than truncating it.
  calls_->unlinkat(directory_fd_, temporary.c_str());
  const long fd = retry_file_call(policy_, [&] {
    // O_EXCL makes the open fail if the name has reappeared since the unlink, so the descriptor
    // refers to a file created by this call with mode 0600 at most.
    return calls_->openat(directory_fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return fail(fd);
  const int handle = static_cast<int>(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = calls_->write(handle, bytes.data() + done, bytes.size() - done);
    if (n == -EINTR) continue;
    // A write of 0 bytes makes no progress and would repeat forever, so it is reported as EIO.
    // Short writes just advance done and continue with the rest.
    if (n <= 0) {
      calls_->close(handle);
      return fail(n == 0 ? -EIO : n);
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int rc = calls_->fsync(handle); rc < 0) {
    calls_->close(handle);
    return fail(rc);
  }
  // Unlike in read, a failing close counts, because it can be the first report of a write error.
  // The rename is then not attempted.
  if (const int rc = calls_->close(handle); rc < 0) return fail(rc);
  const long renamed = retry_file_call(
      policy_, [&] { return calls_->renameat(directory_fd_, temporary.c_str(), document.c_str()); });
  if (renamed < 0) return fail(renamed);
  // The rename is durable only once the folder itself is flushed. The new
  // document is in place either way, so a failed flush is no failed write: a
  // caller that acted on one would believe the old document still there.
  flush_folder_after("writing", name);
  return {};
}

// Idempotent: deleting a document that does not exist succeeds, and without a folder flush since
// nothing changed. It takes the same lock as write, so a delete cannot fall between the steps of a
// write made through this store.
Checked<void, StoreError> FileDocumentStore::remove(std::string_view name) const {
  if (!document_name_valid(name)) return kInvalidName;
  if (directory_fd_ < 0) return io_failure(-EBADF);
  const std::string document = file_of(name, kDocumentSuffix);
  std::lock_guard serialised(write_lock(std::string(name)));
  const long rc = retry_file_call(policy_, [&] { return calls_->unlinkat(directory_fd_, document.c_str()); });
  if (rc == -ENOENT) return {};
  if (rc < 0) return io_failure(rc);
  flush_folder_after("deleting", name);
  return {};
}

void FileDocumentStore::flush_folder_after(std::string_view change, std::string_view name) const {
  if (const int rc = calls_->fsync(directory_fd_); rc < 0) {
    norvale::Logf("data directory: flushing the folder after {} document \"{}\" failed ({}); the change is made",
                  change, name, std::strerror(-rc));
  }
}

// Takes no write lock, so it has to run while no write is under way; otherwise it could delete a
// temporary file about to be renamed. It stops at the first failure, leaving files already deleted
// as they are.
Checked<void, StoreError> FileDocumentStore::remove_leftover_documents() const {
  if (directory_fd_ < 0) return io_failure(-EBADF);
  // Opened anew, not duplicated: a duplicate would share its read position with directory_fd_.
  // Once fdopendir succeeds, closedir also closes this descriptor.
  const int listing_fd = ::openat(directory_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return io_failure(-errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return io_failure(-error);
  }
  std::vector<std::string> leftovers;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(listing);
        return io_failure(-error);
      }
      break;
    }
    const std::string_view file(entry->d_name);
    if (file.size() < kTemporarySuffix.size() || !file.ends_with(kTemporarySuffix)) continue;
    // Only names this store could have written qualify: "a.json.tmp" is tested as "a", and other
    // files in the folder are left alone.
    if (!document_name_valid(file.substr(0, file.size() - kTemporarySuffix.size()))) continue;
    struct stat st {};
    if (::fstatat(directory_fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      const int error = errno;
      ::closedir(listing);
      return io_failure(-error);
    }
    // Names are only collected here and deleted after the listing is closed, so the folder does
    // not change while it is being read.
    if (S_ISREG(st.st_mode)) leftovers.emplace_back(file);
  }
  ::closedir(listing);
  for (const std::string& file : leftovers) {
    // A file that vanished meanwhile is a failure here, unlike a document delete.
    const long rc = retry_file_call(policy_, [&] { return calls_->unlinkat(directory_fd_, file.c_str()); });
    if (rc < 0) return io_failure(rc);
  }
  if (!leftovers.empty()) {
    // Here a failed flush is returned as an error, whereas write and remove only log it.
    if (const int rc = calls_->fsync(directory_fd_); rc < 0) return io_failure(rc);
  }
  return {};
}

}  // namespace mivo::windows
