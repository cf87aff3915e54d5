#include "measurement-sdk/sdk/internal/store/store.h"

#include <cerrno>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sync.h"
#include "measurement-sdk/sdk/internal/kv/errors.h"
#include "measurement-sdk/sdk/internal/store/check_file.h"
#include "measurement-sdk/sdk/internal/store/errors.h"
#include "measurement-sdk/sdk/internal/store/safe.h"
#include "measurement-sdk/sdk/measurementpb/log_route.h"
#include "platform/fs/atomic_file.h"

namespace norvale::msdk::store {
namespace {

constexpr const char* kDbName = "queue.db";
constexpr const char* kBrokenPrefix = "queue.db.broken-";
constexpr Duration kCloseWait = 1s;
constexpr std::string_view kBuckets[] = {"events", "snapshots", "meta"};

// Creates `dir` and its missing parents, owner-only.
Error makeDirs(const std::string& dir) {
  if (dir.empty()) return Error::Sys(ENOENT, "create directory");
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "create directory " + part);
    if (pos == std::string::npos) return {};
  }
}

// The names of the directory entries that begin with `prefix`, read from the
// directory itself: names are compared as they stand, never as patterns.
Result<std::vector<std::string>> namesWithPrefix(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Sys(errno, "read directory " + dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.starts_with(prefix)) names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys(err, "read directory " + dir);
  return names;
}

}  // namespace

Result<std::shared_ptr<Handle>> open(const std::string& dir, std::uint64_t seq, const HandleOpener& opener,
                                     Clock& clock) {
  const std::string path = dir + "/" + kDbName;
  NV_RETURN_IF_ERROR(checkFile(path));
  std::shared_ptr<Handle> db;
  NV_RETURN_IF_ERROR(safe([&]() -> Error {
    auto h = opener ? opener(path, clock) : openKv(path, clock);
    if (!h.ok()) return h.error();
    db = std::move(*h);
    return {};
  }));
  Error err = safe([&] {
    return db->Update([seq](kv::Tx& tx) -> Error {
      kv::Bucket* events = nullptr;
      for (std::string_view name : kBuckets) {
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b.ok()) return b.error();
        if (events == nullptr) events = *b;
      }
      if (events->Sequence() < seq) NV_RETURN_IF_ERROR(events->SetSequence(seq));
      // Every page once: damage the check cannot see surfaces here, not later.
      return tx.ForEachBucket([](std::string_view, kv::Bucket& b) {
        return b.ForEach([](std::string_view, std::string_view) { return Error(); });
      });
    });
  });
  if (err) {
    (void)safe([&] { return db->Close(); });
    return err;
  }
  return db;
}

Error aside(const std::string& dir, std::int64_t now_ms) {
  if (auto old = namesWithPrefix(dir, kBrokenPrefix); old.ok()) {
    for (const std::string& name : *old) (void)::unlink((dir + "/" + name).c_str());
  }
  const std::string from = dir + "/" + kDbName;
  const std::string to = dir + "/" + kBrokenPrefix + std::to_string(now_ms);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Error::Sys(errno, "set aside " + from);
  }
  // Flushed, the set-aside survives the machine going down; it has taken
  // effect either way, so a folder that cannot be flushed does not fail it.
  (void)platform::SyncFolder(dir);
  return {};
}

Store::Store(std::string dir, std::unique_ptr<LockFile> lock, std::shared_ptr<Handle> db, const Options& options,
             Clock& clock)
    : db_(std::move(db)), dir_(std::move(dir)), lock_(std::move(lock)), options_(options), clock_(clock) {}

Store::~Store() { (void)Close(); }

Result<Opened> Store::Open(const std::string& dir, std::int64_t now_ms, const Options& options) {
  measurementpb::RouteLibraryLog();
  Clock& clock = options.clock ? *options.clock : SystemClock();
  NV_RETURN_IF_ERROR(makeDirs(dir));
  auto held = lock(dir, clock);
  if (!held.ok()) return held.error();

  bool reset = false;
  auto db = open(dir, 0, options.open_handle, clock);
  if (!db.ok() && !Is(db.error(), kv::ErrTimeout)) {
    if (Error err = aside(dir, now_ms)) return err;  // the lock is released on the way out
    db = open(dir, 0, options.open_handle, clock);
    reset = true;
  }
  if (!db.ok()) return db.error();
  Opened out;
  out.store.reset(new Store(dir, std::move(*held), std::move(*db), options, clock));
  out.reset = reset;
  return out;
}

Error Store::Update(const std::function<Error(Tx&)>& fn) {
  if (!lock_) return ErrClosed;
  if (reopen_ && !panicked_) NV_RETURN_IF_ERROR(reopen());
  if (!db_ || panicked_) return errMustSetAside();
  Error err = safe([&] {
    return db_->Update([&](kv::Tx& ktx) -> Error {
      Tx tx(ktx);
      NV_RETURN_IF_ERROR(fn(tx));
      auto seq = tx.eventsSequence();
      if (!seq.ok()) return seq.error();
      seq_ = std::max(seq_, *seq);
      return {};
    });
  });
  panicked_ = panicked_ || Is(err, errPanicked);
  if (!panicked_ && Is(err, kv::ErrCommitFailed)) {
    // The meta page's write or sync failed: which commit stands is known only
    // once the file is read again, and the handle refuses every later write
    // until then. Reopen now, so the next change finds the queue working.
    reopen_ = true;
    if (Error again = reopen()) return Errorf("{}; {}", err, again);
  }
  return err;
}

Error Store::reopen() {
  (void)closeDB();
  auto db = open(dir_, seq_, options_.open_handle, clock_);
  if (db.ok()) {
    db_ = std::move(*db);
    reopen_ = false;
    return {};
  }
  // Damage found by the check or the walk: the handle stays absent and the file
  // is set aside. Any other failure (the disk still failing) sets nothing aside:
  // the next Update tries again, and what the file holds is kept.
  const Error& cause = db.error();
  if (Is(cause, ErrDamaged)) {
    reopen_ = false;
    return Wrap(cause, "reopen the queue file");
  }
  if (Is(cause, kv::ErrCorrupt)) {
    reopen_ = false;
    return Errorf("{}: reopen the queue file: {}", ErrDamaged, cause);
  }
  return Wrap(cause, "reopen the queue file");
}

Error Store::SetAside(std::int64_t now_ms) {
  if (!lock_) return ErrClosed;
  (void)closeDB();
  NV_RETURN_IF_ERROR(aside(dir_, now_ms));
  auto db = open(dir_, seq_, options_.open_handle, clock_);
  if (!db.ok()) return db.error();
  db_ = std::move(*db);
  panicked_ = false;
  reopen_ = false;
  return {};
}

Error Store::Clear() {
  return Update([](Tx& tx) { return tx.clearBuckets(); });
}

Error Store::closeDB() {
  if (!db_) return {};
  std::shared_ptr<Handle> db = std::move(db_);
  db_.reset();
  if (!panicked_) return db->Close();

  // The handle may never come back from its close: close it on a thread that
  // owns it jointly with this wait, which gives up after a second.
  struct Closing {
    std::shared_ptr<Handle> db;
    Event done;
    Error result;
  };
  auto closing = std::make_shared<Closing>();
  closing->db = std::move(db);
  std::thread worker([closing] {
    closing->result = safe([&] { return closing->db->Close(); });
    closing->done.Set();
  });
  if (closing->done.WaitFor(clock_, kCloseWait)) {
    worker.join();
    return closing->result;
  }
  worker.detach();
  return errAbandoned();
}

Error Store::Close() {
  Error err = closeDB();
  lock_.reset();
  return err;
}

Error Store::Remove(const std::function<Error()>& fn) {
  if (!lock_) return ErrClosed;
  std::vector<Error> errs;
  errs.push_back(closeDB());
  if (fn) errs.push_back(fn());
  auto names = namesWithPrefix(dir_, kDbName);
  if (!names.ok()) {
    errs.push_back(names.error());
  } else {
    for (const std::string& name : *names) {
      const std::string path = dir_ + "/" + name;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) errs.push_back(Error::Sys(errno, "remove " + path));
    }
  }
  lock_.reset();
  return Join(std::move(errs));
}

}  // namespace norvale::msdk::store
