/*
 * Opens the database file, checks its structure and hands out transactions. Open locks the file,
 * lays out the first pages if it is empty, then loads the current meta and the freelist into
 * memory. Begin passes the hold on the mutex to the transaction, so transactions run one at a
 * time. Update and View wrap a callback in such a transaction; Update commits when the callback
 * succeeds, and View rolls back in either case.
 */
#include "measurement-sdk/sdk/internal/kv/db.h"

#include <algorithm>

#include "measurement-sdk/sdk/internal/kv/errors.h"

namespace norvale::msdk::kv {
namespace {
// Pages 0 and 1 hold the two metas, so the first free numbers are 2 and 3, and a new file has 4
// pages.
constexpr PageId kInitFreelist = 2;
constexpr PageId kInitRoot = 3;
constexpr PageId kInitPages = 4;
}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  Clock& clock = options.clock ? *options.clock : SystemClock();
  auto os = OsFile::Open(path, options.mode);
  if (!os.ok()) return os.error();
  // The lock is taken before the size is looked at; otherwise two processes could both find an
  // empty file and initialise it.
  if (Error err = (*os)->Lock(clock, options.lock_timeout)) return err;

  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->file_ = std::move(*os);
  if (options.wrap_file) db->file_ = options.wrap_file(std::move(db->file_));

  auto size = db->file_->Size();
  if (!size.ok()) return size.error();
  if (*size == 0) {
    if (Error err = db->Init()) return err;
    // Flushes the directory entry of the new file, which syncing the file alone need not do.
    if (Error err = SyncParentDir(path)) return err;
  }
  if (Error err = db->Load()) return err;
  db->open_ = true;
  return db;
}

DB::~DB() { (void)Close(); }

Error DB::Close() {
  // Waits while a transaction still holds the mutex, so the file is not closed under it.
  std::lock_guard lock(mu_);
  open_ = false;
  file_.reset();  // closing the descriptor releases the lock
  return {};
}

// Two metas (transactions 0 and 1), an empty freelist and an empty root leaf.
Error DB::Init() {
  std::vector<std::uint8_t> buf(kInitPages * kPageSize, 0);
  for (std::uint64_t txid = 0; txid < 2; ++txid) {
    Meta m{.root = kInitRoot, .freelist = kInitFreelist, .pgid = kInitPages, .txid = txid};
    EncodeMeta(m, std::span(buf).subspan(txid * kPageSize, kPageSize));
  }
  EncodeFreelist({}, std::span(buf).subspan(kInitFreelist * kPageSize, kPageSize), kInitFreelist, 0);
  EncodeNode(true, {}, std::span(buf).subspan(kInitRoot * kPageSize, kPageSize), kInitRoot, 0);
  if (Error err = file_->WriteAt(buf, 0)) return Errorf("initialise {}: {}", path_, err);
  if (Error err = file_->Sync()) return Errorf("initialise {}: {}", path_, err);
  return {};
}

Error DB::ReadSpan(PageId id, std::uint64_t pages, std::vector<std::uint8_t>& out) {
  out.assign(pages * kPageSize, 0);
  auto n = file_->ReadAt(out, id * kPageSize);
  if (!n.ok()) return Errorf("read page {}: {}", id, n.error());
  // A short read means that the file ends inside the span; the zeros filled in above must not pass
  // for page data.
  if (*n < out.size()) return Errorf("{}: page {} lies beyond the end of the file", ErrCorrupt, id);
  return {};
}

Error DB::Load() {
  std::uint8_t first[kMetaSize] = {}, second[kMetaSize] = {};
  auto n = file_->ReadAt(first, 0);
  if (!n.ok()) return Errorf("read meta page: {}", n.error());
  auto m0 = DecodeMeta(first);
  // The second meta starts one page in, so its offset depends on the page size. A valid first meta
  // supplies that size; without one, kPageSize is assumed.
  n = file_->ReadAt(second, m0 ? m0->page_size : kPageSize);
  if (!n.ok()) return Errorf("read meta page: {}", n.error());
  auto meta = ChooseMeta(m0, DecodeMeta(second));
  if (!meta) return Errorf("{}: no valid meta page", ErrCorrupt);
  if (meta->page_size != kPageSize) {
    return Errorf("{}: pages of {} bytes, not {}", ErrCorrupt, meta->page_size, kPageSize);
  }
  auto size = file_->Size();
  if (!size.ok()) return size.error();
  // The file must hold at least `pgid` whole pages; the range checks below rest on this bound.
  if (*size / kPageSize < meta->pgid || meta->pgid < kInitPages) {
    return Errorf("{}: the file has {} bytes for {} pages", ErrCorrupt, *size, meta->pgid);
  }
  if (meta->root < 2 || meta->root >= meta->pgid) return Errorf("{}: root page {} is out of range", ErrCorrupt, meta->root);
  if (meta->freelist < 2 || meta->freelist >= meta->pgid) {
    return Errorf("{}: freelist page {} is out of range", ErrCorrupt, meta->freelist);
  }

  std::vector<std::uint8_t> page;
  NV_RETURN_IF_ERROR(ReadSpan(meta->freelist, 1, page));
  // The first page tells how many more follow, so it is read alone and the whole span only when
  // there are more.
  const std::uint32_t overflow = GetU32(page.data() + 12);
  // With 10 pages and the freelist at 7, only pages 8 and 9 can follow, so an overflow of 3 is
  // rejected. The subtraction cannot wrap, as the freelist was found to be below `pgid`.
  if (GetU64(page.data()) != meta->freelist || overflow >= meta->pgid - meta->freelist) {
    return Errorf("{}: freelist page {} is damaged", ErrCorrupt, meta->freelist);
  }
  if (overflow > 0) NV_RETURN_IF_ERROR(ReadSpan(meta->freelist, std::uint64_t{overflow} + 1, page));
  auto ids = DecodeFreelist(page);
  if (!ids.ok()) return Errorf("{}: freelist page {}: {}", ErrCorrupt, meta->freelist, ids.error().text());
  // Sorting puts duplicates side by side, so comparing neighbours finds them.
  std::sort(ids->begin(), ids->end());
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const PageId id = (*ids)[i];
    // Refuses the metas, pages past the end, the freelist's own span and duplicates. With the
    // freelist at 7 and overflow 2, the span is 7 to 9.
    if (id < 2 || id >= meta->pgid || (id >= meta->freelist && id - meta->freelist <= overflow) ||
        (i > 0 && (*ids)[i - 1] == id)) {
      return Errorf("{}: the freelist lists page {}, which is not free", ErrCorrupt, id);
    }
  }
  // Members are set only after the checks above have passed, so a failed load leaves them as they
  // were.
  meta_ = *meta;
  freelist_overflow_ = overflow;
  free_ = FreePages(std::move(*ids));
  return {};
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  std::unique_lock lock(mu_);
  if (!open_) return ErrClosed;
  // Only writers are turned away after a failed commit; reading is still allowed.
  if (writable && failed_) return ErrCommitFailed;
  return std::unique_ptr<Tx>(new Tx(*this, std::move(lock), writable));
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  auto tx = Begin(true);
  if (!tx.ok()) return tx.error();
  if (Error err = fn(**tx)) {
    (*tx)->Rollback();
    return err;
  }
  return (*tx)->Commit();
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  auto tx = Begin(false);
  if (!tx.ok()) return tx.error();
  // Kept until after the rollback, so the callback's result is returned once the transaction has
  // ended.
  Error err = fn(**tx);
  (*tx)->Rollback();
  return err;
}

}  // namespace norvale::msdk::kv
