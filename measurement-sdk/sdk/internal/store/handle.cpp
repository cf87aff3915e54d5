/*
 * Connects the queue's Handle interface to the B+tree store. KvHandle owns the database and
 * forwards both calls, passing their errors on as they are.
 */
#include "measurement-sdk/sdk/internal/store/handle.h"

#include "measurement-sdk/sdk/internal/kv/db.h"

namespace norvale::msdk::store {
namespace {

class KvHandle final : public Handle {
 public:
  explicit KvHandle(std::unique_ptr<kv::DB> db) : db_(std::move(db)) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override { return db_->Update(fn); }
  Error Close() override { return db_->Close(); }

 private:
  std::unique_ptr<kv::DB> db_;
};

}  // namespace

// An open failure is returned unchanged, before a handle exists.
Result<std::shared_ptr<Handle>> openKv(const std::string& path, Clock& clock) {
  kv::Options options;
  options.clock = &clock;
  options.lock_timeout = 1s;
  options.mode = 0600;
  auto db = kv::DB::Open(path, options);
  if (!db.ok()) return db.error();
  // Converted to the base pointer, the type the Result carries.
  return std::shared_ptr<Handle>(std::make_shared<KvHandle>(std::move(*db)));
}

}  // namespace norvale::msdk::store
