/*
 * Walks a bucket's tree in key order in both directions. The stack holds the path from the root to
 * the current leaf, each entry pairing a node with the index taken in it. First, Last and Seek
 * rebuild that path, while Next and Prev shift the top index by one. Forward or Backward then
 * settles the position on a leaf element, or empties the stack at the end of the bucket.
 */
#include "measurement-sdk/sdk/internal/kv/cursor.h"

#include <algorithm>

#include "measurement-sdk/sdk/internal/kv/bucket.h"
#include "measurement-sdk/sdk/internal/kv/tx.h"

namespace norvale::msdk::kv {

const Element* Cursor::Current() const {
  if (!valid_) return nullptr;
  // A valid cursor has a leaf on top of the stack, so back() is defined here.
  auto [n, i] = stack_.back();
  return i < n->elements.size() ? &n->elements[i] : nullptr;  // the bucket may have changed under it
}

std::string_view Cursor::Key() const {
  const Element* e = Current();
  return e ? std::string_view(e->key) : std::string_view();
}

std::string_view Cursor::Value() const {
  const Element* e = Current();
  return e ? std::string_view(e->value) : std::string_view();
}

bool Cursor::IsBucket() const {
  const Element* e = Current();
  return e && (e->flags & kBucketLeafFlag) != 0;
}

// Settles on the element at or after the top position, climbing out of
// exhausted pages and descending into the leftmost child of the next.
Error Cursor::Forward() {
  valid_ = false;
  while (!stack_.empty()) {
    auto [n, i] = stack_.back();
    if (i < n->elements.size()) {
      if (n->leaf) {
        valid_ = true;
        return {};
      }
      auto child = bucket_->tx_->Child(n, i);
      if (!child.ok()) return child.error();
      stack_.emplace_back(*child, 0);
      continue;
    }
    stack_.pop_back();
    // The subtree is used up, so the parent moves on to its next child; if it has none, the next
    // round pops the parent as well.
    if (!stack_.empty()) ++stack_.back().second;
  }
  return {};
}

// Settles on the element at or before the top position; an index past the
// front wraps to SIZE_MAX and counts as exhausted.
Error Cursor::Backward() {
  valid_ = false;
  while (!stack_.empty()) {
    auto [n, i] = stack_.back();
    if (i < n->elements.size()) {
      if (n->leaf) {
        valid_ = true;
        return {};
      }
      auto child = bucket_->tx_->Child(n, i);
      if (!child.ok()) return child.error();
      // For an empty child, size() - 1 wraps to SIZE_MAX, so the next round pops it and tries the
      // sibling before it.
      stack_.emplace_back(*child, (*child)->elements.size() - 1);
      continue;
    }
    stack_.pop_back();
    if (!stack_.empty()) --stack_.back().second;
  }
  return {};
}

Error Cursor::First() {
  if (Error err = bucket_->CheckUsable()) return err;
  stack_.clear();
  auto root = bucket_->Root();
  if (!root.ok()) return root.error();
  stack_.emplace_back(*root, 0);
  return Forward();
}

Error Cursor::Last() {
  if (Error err = bucket_->CheckUsable()) return err;
  stack_.clear();
  auto root = bucket_->Root();
  if (!root.ok()) return root.error();
  stack_.emplace_back(*root, (*root)->elements.size() - 1);
  return Backward();
}

Error Cursor::Seek(std::string_view key) {
  if (Error err = bucket_->CheckUsable()) return err;
  stack_.clear();
  valid_ = false;
  auto root = bucket_->Root();
  if (!root.ok()) return root.error();
  Node* n = *root;
  for (;;) {
    auto& els = n->elements;
    if (n->leaf) {
      auto it = std::lower_bound(els.begin(), els.end(), key,
                                 [](const Element& e, std::string_view k) { return std::string_view(e.key) < k; });
      // The key may lie past the end of this leaf. With leaves [a, b] and [d], seeking "c" ends at
      // index 2 of the first; Forward pops it and settles on "d".
      stack_.emplace_back(n, static_cast<std::size_t>(it - els.begin()));
      return Forward();
    }
    auto it = std::upper_bound(els.begin(), els.end(), key,
                               [](std::string_view k, const Element& e) { return k < std::string_view(e.key); });
    std::size_t i = it == els.begin() ? 0 : static_cast<std::size_t>(it - els.begin()) - 1;
    // The branch is recorded before descending, so that Forward can climb back to it.
    stack_.emplace_back(n, i);
    if (els.empty()) return Forward();  // an emptied branch: climb out
    auto child = bucket_->tx_->Child(n, i);
    if (!child.ok()) return child.error();
    n = *child;
  }
}

Error Cursor::Next() {
  if (Error err = bucket_->CheckUsable()) return err;
  // Once past an end the cursor stays there; First, Last or Seek is needed to position it again.
  if (!valid_) return {};
  ++stack_.back().second;
  return Forward();
}

Error Cursor::Prev() {
  if (Error err = bucket_->CheckUsable()) return err;
  if (!valid_) return {};
  // From index 0 this wraps to SIZE_MAX, which Backward takes as exhausted.
  --stack_.back().second;
  return Backward();
}

}  // namespace norvale::msdk::kv
