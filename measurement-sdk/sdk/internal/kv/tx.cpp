/*
 * Gives a transaction its view of the store as nodes loaded page by page on demand, and turns
 * changed nodes into newly allocated pages at commit. Lookups go through the root bucket, whose
 * leaf values hold the headers of the named buckets. An opened bucket stays in buckets_, which is
 * consulted before the tree because its changes reach the root tree only at commit. Commit handles
 * the dirty buckets first, each ending with its header put into the root tree, then the root tree,
 * the freelist and the meta. Loading, freeing and allocating share loaded_, freed_, avail_ and the
 * private meta_.
 */
#include "measurement-sdk/sdk/internal/kv/tx.h"

#include <algorithm>

#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/kv/errors.h"

namespace norvale::msdk::kv {
namespace {

// A legitimate tree with at least two children a branch is far shallower; a
// deeper descent means a cycle or a crafted chain.
constexpr int kMaxDepth = 64;
// A changed page holding less than this is merged with a neighbour.
constexpr std::size_t kMergeBelow = kPageSize / 4;
// A bucket whose whole tree is one leaf this small, holding no sub-bucket, lives
// inside its header.
constexpr std::size_t kMaxInline = kPageSize / 4;

// Root page in the first eight bytes, sequence in the next eight. A root of 0 means the bucket's
// leaf page follows the header inside the same value.
std::string BucketHeader(PageId root, std::uint64_t sequence) {
  std::string h(kBucketHeaderSize, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(h.data());
  PutU64(p, root);
  PutU64(p + 8, sequence);
  return h;
}

// Adds the root page of the bucket whose header is `header` to `roots`; for an
// inline bucket, those of the paged buckets nested in its embedded page instead,
// at any depth. Reads the bytes in place: inline buckets may nest deeply.
Error SubBucketRoots(std::string_view header, std::vector<PageId>& roots) {
  std::vector<std::string_view> headers{header};
  while (!headers.empty()) {
    const std::string_view h = headers.back();
    headers.pop_back();
    if (h.size() < kBucketHeaderSize) return Errorf("{}: a bucket has no header", ErrCorrupt);
    const auto* p = reinterpret_cast<const std::uint8_t*>(h.data());
    // Page 0 is a meta page, so 0 can never be a real root. Paged roots are only collected; the
    // caller loads them.
    if (PageId root = GetU64(p); root != 0) {
      roots.push_back(root);
      continue;
    }
    const std::string_view page = h.substr(kBucketHeaderSize);
    const auto* q = reinterpret_cast<const std::uint8_t*>(page.data());
    if (page.size() < kPageHeaderSize || GetU16(q + 8) != kLeafPageFlag) {
      return Errorf("{}: inline bucket: not a leaf page", ErrCorrupt);
    }
    const std::size_t count = GetU16(q + 10);
    if (page.size() < kPageHeaderSize + count * kElementSize) {
      return Errorf("{}: inline bucket: more elements than fit it", ErrCorrupt);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = kPageHeaderSize + i * kElementSize;
      // Widened to 64 bits so the sum below cannot wrap. The position counts from the element, not
      // the page: an element at 32 with position 20, key size 3 and value size 16 has its key at
      // 52, its value at 55 and must end by 71.
      const std::uint64_t pos = GetU32(q + at + 4), ksize = GetU32(q + at + 8), vsize = GetU32(q + at + 12);
      if (at + pos + ksize + vsize > page.size()) {
        return Errorf("{}: inline bucket: element {} is outside its page", ErrCorrupt, i);
      }
      if ((GetU32(q + at) & kBucketLeafFlag) != 0) headers.push_back(page.substr(at + pos + ksize, vsize));
    }
  }
  return {};
}

}  // namespace

// Holds the lock until End. The meta is copied, so page allocation can raise its high-water mark
// without the store seeing it before the commit succeeds.
Tx::Tx(DB& db, std::unique_lock<std::mutex> lock, bool writable)
    : db_(&db), lock_(std::move(lock)), writable_(writable), meta_(db.meta_) {
  if (writable_) avail_ = db.free_;
  root_.reset(new Bucket(this, "", meta_.root, meta_.root_sequence));
}

Tx::~Tx() { Rollback(); }

Error Tx::CheckOpen() const { return done_ ? ErrTxClosed : Error(); }

Error Tx::CheckWritable() const {
  if (done_) return ErrTxClosed;
  if (!writable_) return ErrTxNotWritable;
  return {};
}

// The guard makes a second call harmless; unlocking a unique_lock that no longer owns its mutex
// would throw.
void Tx::End() {
  if (done_) return;
  done_ = true;
  lock_.unlock();
}

// Nothing has to be undone: the store's own meta and freelist are replaced only once Commit has
// written everything.
void Tx::Rollback() { End(); }

// nodes_ owns the node until the transaction is destroyed, so raw pointers held by parents and
// buckets stay valid even after a merge or a freed page.
Node* Tx::NewNode(bool leaf, Node* parent) {
  auto n = std::make_unique<Node>();
  n->leaf = leaf;
  n->parent = parent;
  n->depth = parent ? parent->depth + 1 : 0;
  nodes_.push_back(std::move(n));
  return nodes_.back().get();
}

Result<Node*> Tx::Load(PageId id, Node* parent) {
  const int depth = parent ? parent->depth + 1 : 0;
  if (depth > kMaxDepth) return Errorf("{}: page {}: the tree is deeper than {} levels", ErrCorrupt, id, kMaxDepth);
  // The committed mark, not this transaction's: meta_.pgid may already cover pages that were
  // allocated but not yet written.
  const PageId pgid = db_->meta_.pgid;
  if (id < 2 || id >= pgid) return Errorf("{}: page {} is out of range", ErrCorrupt, id);
  std::vector<std::uint8_t> bytes;
  // The first page alone is read to learn how long the span is; a longer span is then read again
  // as a whole.
  if (Error err = db_->ReadSpan(id, 1, bytes)) return err;
  if (GetU64(bytes.data()) != id) return Errorf("{}: page {}'s header names another page", ErrCorrupt, id);
  const std::uint32_t overflow = GetU32(bytes.data() + 12);
  // The range check above keeps the subtraction from wrapping. With a mark of 10, page 7 may
  // overflow by at most 2, covering 7, 8 and 9.
  if (overflow >= pgid - id) return Errorf("{}: page {} overflows the file", ErrCorrupt, id);
  for (PageId p = id; p <= id + overflow; ++p) {
    // Catches cycles and pages shared by two parents. It also means a page can be loaded only once
    // per transaction, so callers must keep the node they get.
    if (!loaded_.insert(p).second) return Errorf("{}: page {} is reached twice", ErrCorrupt, p);
    if (db_->free_.Contains(p)) return Errorf("{}: page {} is both in use and free", ErrCorrupt, p);
  }
  if (overflow > 0) {
    if (Error err = db_->ReadSpan(id, std::uint64_t{overflow} + 1, bytes)) return err;
  }
  auto decoded = DecodeNode(bytes);
  if (!decoded.ok()) return Errorf("{}: page {}: {}", ErrCorrupt, id, decoded.error().text());
  std::unique_ptr<Node> node = std::move(*decoded);
  node->pgid = id;
  node->parent = parent;
  node->depth = depth;
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// The pointer is cached in the element; loading the same child again would fail as a page reached
// twice.
Result<Node*> Tx::Child(Node* branch, std::size_t i) {
  Element& e = branch->elements[i];
  if (e.child_node == nullptr) {
    auto n = Load(e.child, branch);
    if (!n.ok()) return n.error();
    e.child_node = *n;
  }
  return e.child_node;
}

Result<Node*> Tx::LoadInline(std::string_view page) {
  auto decoded = DecodeNode(std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  if (!decoded.ok()) return Errorf("{}: inline bucket: {}", ErrCorrupt, decoded.error().text());
  if (!(*decoded)->leaf) return Errorf("{}: inline bucket: not a leaf page", ErrCorrupt);
  std::unique_ptr<Node> node = std::move(*decoded);
  // The embedded header names no page of the bucket's own, so these are cleared and Free will
  // ignore the node.
  node->pgid = 0;
  node->overflow = 0;
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

// The ids go to freed_, not avail_, because the committed tree still uses these pages. Overwriting
// them before the new meta is written would ruin the state a crash falls back to.
void Tx::FreeSpan(PageId id, std::uint32_t overflow) {
  for (PageId p = id; p <= id + overflow; ++p) freed_.push_back(p);
}

// Clearing the page id makes a repeated call do nothing, so a node freed by a merge or delete is
// not listed twice. The elements stay usable.
void Tx::Free(Node* node) {
  if (node->pgid == 0) return;
  FreeSpan(node->pgid, node->overflow);
  node->pgid = 0;
}

// The page count less one must fit the 32-bit overflow field. When no free run serves, the file
// grows: with a mark of 40, three pages return 40 and move the mark to 43.
Result<PageId> Tx::Allocate(std::uint64_t pages) {
  if (pages > 0xFFFFFFFFull) return Errorf("{}: a page span of {} pages is too large", ErrValueTooLarge, pages);
  PageId id = avail_.Take(pages);
  if (id != 0) return id;
  id = meta_.pgid;
  meta_.pgid += pages;
  return id;
}

Result<Bucket*> Tx::OpenBucket(std::string_view name, std::string_view header) {
  if (header.size() < kBucketHeaderSize) return Errorf("{}: bucket {} has no header", ErrCorrupt, name);
  const auto* p = reinterpret_cast<const std::uint8_t*>(header.data());
  std::unique_ptr<Bucket> b(new Bucket(this, std::string(name), GetU64(p), GetU64(p + 8)));
  if (b->root_pgid_ == 0) {
    auto root = LoadInline(header.substr(kBucketHeaderSize));
    if (!root.ok()) return root.error();
    b->root_ = *root;
  }
  // If the name is already open, the existing bucket is kept and returned; callers look in
  // buckets_ first.
  auto [it, inserted] = buckets_.try_emplace(std::string(name), std::move(b));
  return it->second.get();
}

Result<Bucket*> Tx::GetBucket(std::string_view name) {
  if (Error err = CheckOpen()) return err;
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  auto at = root_->Find(name);
  if (!at.ok()) return at.error();
  auto [n, i] = *at;
  // The position found may be past the end or hold another key. A plain key of this name also
  // counts as no bucket.
  if (i == n->elements.size() || n->elements[i].key != name || (n->elements[i].flags & kBucketLeafFlag) == 0) {
    return static_cast<Bucket*>(nullptr);
  }
  return OpenBucket(name, n->elements[i].value);
}

Result<Bucket*> Tx::CreateBucket(std::string_view name) {
  if (Error err = CheckWritable()) return err;
  if (name.empty()) return ErrBucketNameRequired;
  if (name.size() > kMaxKeySize) return ErrKeyTooLarge;
  auto existing = GetBucket(name);
  if (!existing.ok()) return existing.error();
  if (*existing != nullptr) return ErrBucketExists;
  // A placeholder header; Commit writes the real one.
  if (Error err = root_->PutElement(name, BucketHeader(0, 0), kBucketLeafFlag)) return err;
  std::unique_ptr<Bucket> b(new Bucket(this, std::string(name), 0, 0));
  b->root_ = NewNode(true, nullptr);
  // Both flags matter. Commit skips a bucket without dirty_, which would leave the placeholder in
  // place: a root of 0 with no embedded page behind it.
  b->root_->dirty = true;
  b->dirty_ = true;
  Bucket* raw = b.get();
  buckets_[std::string(name)] = std::move(b);
  return raw;
}

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  // Checked here too, so a read-only transaction is refused even when the bucket exists.
  if (Error err = CheckWritable()) return err;
  auto existing = GetBucket(name);
  if (!existing.ok()) return existing.error();
  if (*existing != nullptr) return *existing;
  return CreateBucket(name);
}

Error Tx::FreeTree(Bucket& bucket) {
  if (bucket.root_ == nullptr) {
    auto root = bucket.Root();
    if (!root.ok()) return root.error();
  }
  // The bucket's own pages, and those of every bucket nested in it: a file
  // written elsewhere may hold sub-buckets, paged or inline.
  std::vector<Node*> stack{bucket.root_};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    // Freeing before descending is fine: only the page id is cleared, and the elements are still
    // needed below.
    Free(n);
    if (!n->leaf) {
      for (std::size_t i = 0; i < n->elements.size(); ++i) {
        auto child = Child(n, i);
        if (!child.ok()) return child.error();
        stack.push_back(*child);
      }
      continue;
    }
    std::vector<PageId> roots;
    for (const Element& e : n->elements) {
      if ((e.flags & kBucketLeafFlag) == 0) continue;
      if (Error err = SubBucketRoots(e.value, roots)) return err;
    }
    for (PageId root : roots) {
      // Depth starts again from zero for a nested bucket; loaded_ still stops a bucket that leads
      // back to a page already read.
      auto sub = Load(root, nullptr);
      if (!sub.ok()) return sub.error();
      stack.push_back(*sub);
    }
  }
  return {};
}

Error Tx::DeleteBucket(std::string_view name) {
  if (Error err = CheckWritable()) return err;
  auto b = GetBucket(name);
  if (!b.ok()) return b.error();
  if (*b == nullptr) return ErrBucketNotFound;
  if (Error err = FreeTree(**b)) return err;
  auto at = root_->Find(name);
  if (!at.ok()) return at.error();
  auto [n, i] = *at;
  // Can happen to an open bucket: ForEachBucket opens by cursor position, while this search relies
  // on key order.
  if (i == n->elements.size() || n->elements[i].key != name) {
    return Errorf("{}: bucket {} is out of key order", ErrCorrupt, name);
  }
  n->elements.erase(n->elements.begin() + static_cast<std::ptrdiff_t>(i));
  root_->MarkDirty(n);
  auto it = buckets_.find(name);
  // Moved rather than destroyed, because callers may still hold the pointer. Leaving buckets_ also
  // keeps Commit from writing its header back.
  it->second->deleted_ = true;
  deleted_.push_back(std::move(it->second));
  buckets_.erase(it);
  return {};
}

Error Tx::ForEachBucket(const std::function<Error(std::string_view name, Bucket& bucket)>& fn) {
  if (Error err = CheckOpen()) return err;
  Cursor c = root_->NewCursor();
  for (Error err = c.First();; err = c.Next()) {
    if (err) return err;
    if (!c.Valid()) return {};
    if (!c.IsBucket()) continue;
    // Opened from the element under the cursor: a search by name could miss it
    // in a file whose keys are out of order.
    std::string name(c.Key());
    Result<Bucket*> b = static_cast<Bucket*>(nullptr);
    // An open bucket may hold changes that the element's stored header does not show yet.
    if (auto it = buckets_.find(name); it != buckets_.end()) {
      b = it->second.get();
    } else {
      b = OpenBucket(name, c.Value());
    }
    if (!b.ok()) return b.error();
    if (Error ferr = fn(name, **b)) return ferr;
  }
}

// Merges the changed children of `node` that fell below a quarter page with a
// neighbour and drops emptied ones, deepest first.
Error Tx::Rebalance(Node* node) {
  if (node->leaf) return {};
  for (auto& e : node->elements) {
    // Children go first, so their final sizes and any emptied ones are known when this level is
    // merged.
    if (e.child_node && e.child_node->dirty) NV_RETURN_IF_ERROR(Rebalance(e.child_node));
  }
  auto& els = node->elements;
  std::size_t i = 0;
  while (i < els.size()) {
    Node* c = els[i].child_node;
    if (c == nullptr || !c->dirty) {
      ++i;
      continue;
    }
    // The next child slides into this position, so the index stays.
    if (c->elements.empty()) {
      Free(c);
      els.erase(els.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (c->Size() >= kMergeBelow || els.size() == 1) {
      ++i;
      continue;
    }
    // The left node of the pair takes the right one's elements, so appending keeps key order; only
    // the last child merges backwards. The result may exceed a page, which Spill splits again. If
    // A absorbs B and is still small, the next round lets it absorb C.
    const bool into_next = i + 1 < els.size();
    auto sibling = Child(node, into_next ? i + 1 : i - 1);
    if (!sibling.ok()) return sibling.error();
    Node* s = *sibling;
    if (s->leaf != c->leaf) return Errorf("{}: page {}: sibling pages of different kinds", ErrCorrupt, s->pgid);
    Node* dst = into_next ? c : s;
    Node* src = into_next ? s : c;
    for (auto& e : src->elements) {
      // Moved children must point at their new parent.
      if (e.child_node) e.child_node->parent = dst;
      dst->elements.push_back(std::move(e));
    }
    src->elements.clear();
    Free(src);
    dst->dirty = true;
    if (into_next) {
      els.erase(els.begin() + static_cast<std::ptrdiff_t>(i + 1));  // look at c again
    } else {
      els.erase(els.begin() + static_cast<std::ptrdiff_t>(i));
      break;  // c was the last child
    }
  }
  return {};
}

// Removes branch roots with a single child, so the tree shrinks as it empties.
Error Tx::CollapseRoot(Bucket& bucket) {
  Node* r = bucket.root_;
  while (!r->leaf && r->elements.size() == 1) {
    auto child = Child(r, 0);
    if (!child.ok()) return child.error();
    Free(r);
    r = *child;
    r->parent = nullptr;
    r->dirty = true;
  }
  // Every child was emptied. As a leaf, the root can be stored inline or written as an empty page.
  if (!r->leaf && r->elements.empty()) r->leaf = true;
  bucket.root_ = r;
  return {};
}

// Writes a changed node and its changed descendants to newly allocated pages,
// splitting it as needed; returns one entry per page for its parent.
Result<std::vector<Tx::Entry>> Tx::Spill(Node* node) {
  // Children are written first because their new page ids go into this node. One child may return
  // several entries, or none if empty; unchanged children keep their element and old page.
  if (!node->leaf) {
    std::vector<Element> out;
    out.reserve(node->elements.size());
    for (auto& e : node->elements) {
      if (e.child_node && e.child_node->dirty) {
        auto entries = Spill(e.child_node);
        if (!entries.ok()) return entries.error();
        for (auto& en : *entries) out.push_back(Element{.key = std::move(en.key), .child = en.pgid});
      } else {
        out.push_back(std::move(e));
      }
    }
    node->elements = std::move(out);
  }
  Free(node);
  node->dirty = false;

  std::vector<Entry> entries;
  const auto& els = node->elements;
  const auto elem_bytes = [&](const Element& e) {
    return kElementSize + e.key.size() + (node->leaf ? e.value.size() : 0);
  };
  std::size_t i = 0;
  while (i < els.size()) {
    // At least two elements a page, so every level of splits halves the count.
    const std::size_t start = i;
    // Five elements too big to share a page split as two, two and one. A chunk one byte over a
    // page takes two pages, recorded as an overflow of 1.
    std::size_t size = kPageHeaderSize;
    while (i < els.size() && (i - start < 2 || size + elem_bytes(els[i]) <= kPageSize)) size += elem_bytes(els[i++]);
    const std::uint64_t pages = (size + kPageSize - 1) / kPageSize;
    auto id = Allocate(pages);
    if (!id.ok()) return id.error();
    std::vector<std::uint8_t> buf(pages * kPageSize, 0);
    const std::span<const Element> chunk(els.data() + start, i - start);
    EncodeNode(node->leaf, chunk, buf, *id, static_cast<std::uint32_t>(pages - 1));
    // Only buffered here; WriteAll puts it in the file, in ascending page order.
    writes_[*id] = std::move(buf);
    entries.push_back({.key = els[start].key, .pgid = *id});
  }
  return entries;
}

Result<PageId> Tx::SpillRoot(Bucket& bucket) {
  auto entries = Spill(bucket.root_);
  if (!entries.ok()) return entries.error();
  // Adds branch levels until one page remains. Two elements a page at least guarantees an end:
  // five entries become three, then two, then one.
  while (entries->size() > 1) {
    Node* up = NewNode(false, nullptr);
    for (auto& en : *entries) up->elements.push_back(Element{.key = std::move(en.key), .child = en.pgid});
    up->dirty = true;
    bucket.root_ = up;
    entries = Spill(up);
    if (!entries.ok()) return entries.error();
  }
  if (!entries->empty()) return entries->front().pgid;
  // An empty tree still has its root page: an empty leaf.
  auto id = Allocate(1);
  if (!id.ok()) return id.error();
  std::vector<std::uint8_t> buf(kPageSize, 0);
  EncodeNode(true, {}, buf, *id, 0);
  writes_[*id] = std::move(buf);
  return *id;
}

Error Tx::CommitBucket(Bucket& b) {
  // With a clean or unloaded root, the tree keeps its pages and just the header is renewed, for
  // instance with a new sequence.
  if (b.root_ && b.root_->dirty) {
    NV_RETURN_IF_ERROR(Rebalance(b.root_));
    NV_RETURN_IF_ERROR(CollapseRoot(b));
    const bool holds_bucket = std::ranges::any_of(
        b.root_->elements, [](const Element& e) { return (e.flags & kBucketLeafFlag) != 0; });
    // Tested after collapsing, when a shrunken tree may have become one leaf. The limit covers
    // header and page together, and a bucket that outgrows it gets its own pages here.
    if (b.root_->leaf && !holds_bucket && kBucketHeaderSize + b.root_->Size() <= kMaxInline) {
      Free(b.root_);
      b.root_pgid_ = 0;
    } else {
      auto root = SpillRoot(b);
      if (!root.ok()) return root.error();
      b.root_pgid_ = *root;
    }
  }
  std::string header = BucketHeader(b.root_pgid_, b.sequence_);
  // A root of 0 implies a loaded root_, since OpenBucket decodes the inline page at once.
  if (b.root_pgid_ == 0) {
    std::string page(b.root_->Size(), '\0');
    EncodeNode(true, b.root_->elements, std::span(reinterpret_cast<std::uint8_t*>(page.data()), page.size()), 0, 0);
    header += page;
  }
  return root_->PutElement(b.name_, header, kBucketLeafFlag);
}

Error Tx::WriteAll() {
  File& file = *db_->file_;
  // Pages must be synced before the meta that refers to them. A failure up to that sync leaves the
  // old meta in force, so the store is not marked failed.
  for (const auto& [id, buf] : writes_) {
    if (Error err = file.WriteAt(buf, id * kPageSize)) return Errorf("write page {}: {}", id, err);
  }
  if (Error err = file.Sync()) return Errorf("sync pages: {}", err);
  // From here the meta page on disk may change: a failure leaves the store
  // unable to know which commit stands until the file is opened again.
  std::vector<std::uint8_t> page(kPageSize, 0);
  // Commit has already raised txid, and its parity picks the slot: 7 writes page 1, 8 writes page
  // 0. The previous meta thus survives a torn write.
  EncodeMeta(meta_, page);
  // Either failure also wraps ErrCommitFailed, so the caller knows to reopen.
  if (Error err = file.WriteAt(page, (meta_.txid % 2) * kPageSize)) {
    db_->failed_ = true;
    return Error::WithCauses(fmt::format("write meta page: {}", err.text()), {err, ErrCommitFailed});
  }
  if (Error err = file.Sync()) {
    db_->failed_ = true;
    return Error::WithCauses(fmt::format("sync meta page: {}", err.text()), {err, ErrCommitFailed});
  }
  return {};
}

Error Tx::Commit() {
  if (Error err = CheckWritable()) return err;
  // Run as a lambda so that every early return still reaches End below.
  Error err = [&]() -> Error {
    // Must precede the root tree, because each bucket puts its new header there.
    for (auto& [name, b] : buckets_) {
      if (b->dirty_) NV_RETURN_IF_ERROR(CommitBucket(*b));
    }
    if (!root_->dirty_) return {};  // nothing changed
    NV_RETURN_IF_ERROR(Rebalance(root_->root_));
    NV_RETURN_IF_ERROR(CollapseRoot(*root_));
    auto root = SpillRoot(*root_);
    if (!root.ok()) return root.error();

    // The old freelist page is freed; the new one lists everything free after
    // this commit, including the pages this commit freed.
    FreeSpan(db_->meta_.freelist, db_->freelist_overflow_);
    // Sized before its own allocation, which can only shrink avail_ or grow the file. With 10
    // available and 5 freed there is room for 15 ids; taking one page leaves 14 to list.
    const std::uint64_t pages = FreelistPages(avail_.size() + freed_.size());
    auto freelist = Allocate(pages);
    if (!freelist.ok()) return freelist.error();
    // Merged only after Allocate, or the freelist would list its own pages as free.
    FreePages next = avail_.Merged(freed_);
    std::vector<std::uint8_t> buf(pages * kPageSize, 0);
    EncodeFreelist(next.ids(), buf, *freelist, static_cast<std::uint32_t>(pages - 1));
    writes_[*freelist] = std::move(buf);

    meta_.root = *root;
    meta_.root_sequence = root_->sequence_;
    meta_.freelist = *freelist;
    meta_.txid += 1;
    NV_RETURN_IF_ERROR(WriteAll());
    // The store adopts the new state only after the meta is synced. The overflow is kept so the
    // next commit can free the whole freelist span.
    db_->meta_ = meta_;
    db_->free_ = std::move(next);
    db_->freelist_overflow_ = static_cast<std::uint32_t>(pages - 1);
    return {};
  }();
  End();
  return err;
}

}  // namespace norvale::msdk::kv
