// An embedded single-file B+tree key-value store with named top-level buckets,
// written here because its page layout is fixed by the measurement queue file's
// consistency check (no packaged library writes it). Copy-on-write pages under
// two alternating meta pages: a commit writes its pages elsewhere, syncs them,
// then writes and syncs the meta page, so a crash leaves the last or the new
// commit, never a mix. Transactions run one at a time; the file is locked
// against other handles for as long as it is open.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/bucket.h"
#include "measurement-sdk/sdk/internal/kv/cursor.h"
#include "measurement-sdk/sdk/internal/kv/file.h"
#include "measurement-sdk/sdk/internal/kv/freelist.h"
#include "measurement-sdk/sdk/internal/kv/meta.h"
#include "measurement-sdk/sdk/internal/kv/tx.h"

namespace norvale::msdk::kv {

struct Options {
  Clock* clock = nullptr;         // the system clock when null
  Duration lock_timeout = 1s;     // wait for another handle's file lock, then ErrTimeout
  unsigned mode = 0600;           // permissions of a file created here
  // Wraps the opened file; tests record writes or drop syncs through it.
  std::function<std::unique_ptr<File>(std::unique_ptr<File>)> wrap_file;
};

class DB {
 public:
  // Opens the file at `path`, creating and initialising it when it is missing
  // or empty. Fails with ErrTimeout when another handle keeps its lock, with an
  // error wrapping ErrCorrupt when the file is not a store of 4096-byte pages
  // with a readable freelist, or with the file system's failure.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options = {});

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the running transaction, then releases the lock and the file.
  Error Close();

  // Starts a transaction; it holds the store until it commits or rolls back.
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs `fn` in a read-write transaction, committed when `fn` succeeds.
  Error Update(const std::function<Error(Tx&)>& fn);
  // Runs `fn` in a read-only transaction.
  Error View(const std::function<Error(Tx&)>& fn);

  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  DB() = default;

  Error Init();
  Error Load();
  Error ReadSpan(PageId id, std::uint64_t pages, std::vector<std::uint8_t>& out);

  std::string path_;
  std::mutex mu_;  // held by the running transaction
  std::unique_ptr<File> file_;
  bool open_ = false;
  bool failed_ = false;  // a meta write may have half-happened: reopen to learn which meta stands
  Meta meta_;
  std::uint32_t freelist_overflow_ = 0;
  FreePages free_;
};

}  // namespace norvale::msdk::kv
