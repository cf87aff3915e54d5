// The measurement client's queue file. One Store owns the client's directory
// for the client's whole life: it holds queue.lock, opens queue.db after the
// consistency check (setting a damaged file aside as "queue.db.broken-<ms>" and
// starting afresh), and runs every change in one read-write transaction. A crash
// inside the key-value store leaves the handle unusable until SetAside; a commit
// whose meta page failed reopens the file (checked again) in the same Update.
//
// A Store has no lock of its own: its one user is the client's loop task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "measurement-sdk/sdk/internal/store/dir_lock.h"
#include "measurement-sdk/sdk/internal/store/handle.h"
#include "measurement-sdk/sdk/internal/store/tx.h"

namespace norvale::msdk::store {

struct Options {
  Clock* clock = nullptr;  // paces the lock waits and the close of a panicked handle; the system clock when null
  HandleOpener open_handle;  // the key-value store; openKv when empty
};

class Store;

struct Opened {
  std::unique_ptr<Store> store;
  bool reset = false;  // a damaged file was set aside on the way
};

class Store {
 public:
  // Locks `dir` (created 0700 with its parents when missing) and opens the
  // queue, setting a damaged file aside under `now_ms`.
  static Result<Opened> Open(const std::string& dir, std::int64_t now_ms, const Options& options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn` in one transaction: committed when it returns no error. When the
  // commit fails at its meta page, the file is reopened (and checked again),
  // here or, while that fails, at the next Update; damage found then comes back
  // wrapping ErrDamaged, any other failure sets nothing aside.
  Error Update(const std::function<Error(Tx&)>& fn);
  // Closes the file, sets it aside and opens a fresh one in its place, whose
  // keys continue above every key this store has seen.
  Error SetAside(std::int64_t now_ms);
  // Empties the three buckets in one transaction; keys restart at 1.
  Error Clear();
  // Closes the file, then releases the lock.
  Error Close();
  // Closes the file, runs `fn`, deletes every "queue.db*" file of the directory
  // and releases the lock; all failures joined.
  Error Remove(const std::function<Error()>& fn);

 private:
  Store(std::string dir, std::unique_ptr<LockFile> lock, std::shared_ptr<Handle> db, const Options& options,
        Clock& clock);

  Error closeDB();
  // Replaces the handle after a failed commit by the file opened (and checked)
  // again; see Update.
  Error reopen();

  std::shared_ptr<Handle> db_;  // absent while closed or after a failed SetAside
  std::string dir_;
  std::unique_ptr<LockFile> lock_;  // absent after Close or Remove
  std::uint64_t seq_ = 0;           // highest "events" sequence seen by a successful Update
  bool panicked_ = false;           // a call into the key-value store crashed
  bool reopen_ = false;             // a commit failed at its meta page; the file must be read again
  Options options_;
  Clock& clock_;
};

// Opens the key-value store on dir/queue.db after the consistency check, makes
// the three buckets, raises the events sequence to at least `seq` and reads
// every key once, so that damage surfaces here.
Result<std::shared_ptr<Handle>> open(const std::string& dir, std::uint64_t seq, const HandleOpener& opener,
                                     Clock& clock);
// Deletes every "queue.db.broken-*" file of `dir`, then renames queue.db to
// "queue.db.broken-<now_ms>"; a missing queue.db is no failure.
Error aside(const std::string& dir, std::int64_t now_ms);

}  // namespace norvale::msdk::store
