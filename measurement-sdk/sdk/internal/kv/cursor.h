// A position in a bucket: first, last, seek, next and previous, walking the
// tree with an explicit stack bounded by the tree's depth limit.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvale::msdk::kv {

class Bucket;
struct Element;
struct Node;

class Cursor {
 public:
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}

  Error First();
  Error Last();
  // Moves to the first key not below `key`.
  Error Seek(std::string_view key);
  Error Next();
  Error Prev();

  // True when positioned on a key; false past either end.
  bool Valid() const { return valid_; }
  // Views into the transaction's copy of the page, valid until the bucket changes.
  std::string_view Key() const;
  std::string_view Value() const;
  // True when the element is a bucket header rather than a value.
  bool IsBucket() const;

 private:
  const Element* Current() const;
  Error Forward();
  Error Backward();

  Bucket* bucket_;
  std::vector<std::pair<Node*, std::size_t>> stack_;
  bool valid_ = false;
};

}  // namespace norvale::msdk::kv
