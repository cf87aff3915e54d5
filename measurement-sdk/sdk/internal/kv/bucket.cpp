/*
 * Reads and changes the keys of one bucket, held as a tree of nodes that the transaction loads on
 * demand. Lookups and changes go through Find, which descends from the root to the leaf where a
 * key belongs. Changes are made to the nodes in memory and marked dirty, and nothing here writes
 * to the file. Writing calls first ask the transaction whether it is writable, then check that the
 * bucket has not been deleted.
 */
#include "measurement-sdk/sdk/internal/kv/bucket.h"

#include <algorithm>

#include "measurement-sdk/sdk/internal/kv/errors.h"
#include "measurement-sdk/sdk/internal/kv/tx.h"

namespace norvale::msdk::kv {

Error Bucket::CheckUsable() const {
  if (Error err = tx_->CheckOpen()) return err;
  if (deleted_) return ErrBucketNotFound;
  return {};
}

// The root is fetched on first use and the pointer kept, so later calls see the changes made to
// the same node.
Result<Node*> Bucket::Root() {
  if (root_ == nullptr) {
    auto n = tx_->Load(root_pgid_, nullptr);
    if (!n.ok()) return n.error();
    root_ = *n;
  }
  return root_;
}

Result<std::pair<Node*, std::size_t>> Bucket::Find(std::string_view key) {
  auto root = Root();
  if (!root.ok()) return root.error();
  Node* n = *root;
  while (!n->leaf) {
    auto& els = n->elements;
    auto it = std::upper_bound(els.begin(), els.end(), key,
                               [](std::string_view k, const Element& e) { return k < std::string_view(e.key); });
    // Takes the last child whose key is not above `key`. With branch keys b, m and t, "p" gives
    // upper_bound 2 and so child 1 (m). "a" lies below them all and goes to child 0.
    std::size_t i = it == els.begin() ? 0 : static_cast<std::size_t>(it - els.begin()) - 1;
    if (els.empty()) return Errorf("{}: bucket {} has an empty branch", ErrCorrupt, name_);
    auto child = tx_->Child(n, i);
    if (!child.ok()) return child.error();
    n = *child;
  }
  auto& els = n->elements;
  auto it = std::lower_bound(els.begin(), els.end(), key,
                             [](const Element& e, std::string_view k) { return std::string_view(e.key) < k; });
  return std::pair{n, static_cast<std::size_t>(it - els.begin())};
}

Result<std::optional<std::string>> Bucket::Get(std::string_view key) {
  if (Error err = CheckUsable()) return err;
  auto at = Find(key);
  if (!at.ok()) return at.error();
  auto [n, i] = *at;
  // The index may be one past the end or at a larger key, so both are ruled out. A nested bucket's
  // header is reported as no value.
  if (i == n->elements.size() || n->elements[i].key != key || (n->elements[i].flags & kBucketLeafFlag) != 0) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(n->elements[i].value);
}

Error Bucket::PutElement(std::string_view key, std::string_view value, std::uint32_t flags) {
  auto at = Find(key);
  if (!at.ok()) return at.error();
  auto [n, i] = *at;
  if (i < n->elements.size() && n->elements[i].key == key) {
    // A plain value must not overwrite a bucket header, nor a header a value.
    if ((n->elements[i].flags & kBucketLeafFlag) != (flags & kBucketLeafFlag)) return ErrIncompatibleValue;
    n->elements[i].value.assign(value);
  } else {
    n->elements.insert(n->elements.begin() + static_cast<std::ptrdiff_t>(i),
                       Element{.flags = flags, .key = std::string(key), .value = std::string(value)});
  }
  MarkDirty(n);
  return {};
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error err = tx_->CheckWritable()) return err;
  if (deleted_) return ErrBucketNotFound;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge;
  if (value.size() > kMaxValueSize) return ErrValueTooLarge;
  return PutElement(key, value, 0);
}

Error Bucket::Delete(std::string_view key) {
  if (Error err = tx_->CheckWritable()) return err;
  if (deleted_) return ErrBucketNotFound;
  auto at = Find(key);
  if (!at.ok()) return at.error();
  auto [n, i] = *at;
  if (i == n->elements.size() || n->elements[i].key != key) return {};
  if ((n->elements[i].flags & kBucketLeafFlag) != 0) return ErrIncompatibleValue;
  // The leaf may become empty and stays in the tree; cursors climb past such leaves.
  n->elements.erase(n->elements.begin() + static_cast<std::ptrdiff_t>(i));
  MarkDirty(n);
  return {};
}

Result<std::uint64_t> Bucket::NextSequence() {
  if (Error err = tx_->CheckWritable()) return err;
  if (deleted_) return ErrBucketNotFound;
  // Only the bucket is marked dirty, since the counter is not stored in a node.
  ++sequence_;
  dirty_ = true;
  return sequence_;
}

Error Bucket::SetSequence(std::uint64_t value) {
  if (Error err = tx_->CheckWritable()) return err;
  if (deleted_) return ErrBucketNotFound;
  sequence_ = value;
  dirty_ = true;
  return {};
}

Error Bucket::ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn) {
  Cursor c = NewCursor();
  for (Error err = c.First();; err = c.Next()) {
    // The error is tested before Valid: a failed move leaves the cursor invalid, and would
    // otherwise look like the normal end.
    if (err) return err;
    if (!c.Valid()) return {};
    if (Error ferr = fn(c.Key(), c.Value())) return ferr;
  }
}

void Bucket::MarkDirty(Node* node) {
  // The climb stops at the first dirty node, which relies on the ancestors of a dirty node being
  // dirty too. The bucket's own flag is set in either case.
  for (; node != nullptr && !node->dirty; node = node->parent) node->dirty = true;
  dirty_ = true;
}

}  // namespace norvale::msdk::kv
