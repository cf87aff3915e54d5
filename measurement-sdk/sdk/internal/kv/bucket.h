// A named collection of keys in key order, with its own sequence counter.
// Keys are compared as unsigned bytes. Values handed out are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/cursor.h"
#include "measurement-sdk/sdk/internal/kv/node.h"

namespace norvale::msdk::kv {

class Tx;

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::size_t kMaxValueSize = std::size_t{1} << 28;

class Bucket {
 public:
  const std::string& name() const { return name_; }

  Result<std::optional<std::string>> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value);
  // Deleting a missing key is no failure.
  Error Delete(std::string_view key);

  std::uint64_t Sequence() const { return sequence_; }
  // Raises the sequence by one and returns it.
  Result<std::uint64_t> NextSequence();
  Error SetSequence(std::uint64_t value);

  // A cursor over the bucket; a change to the bucket leaves open cursors
  // positioned arbitrarily (but safely).
  Cursor NewCursor() { return Cursor(this); }
  // Visits every key in order until `fn` fails.
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn);

 private:
  friend class Tx;
  friend class Cursor;

  Bucket(Tx* tx, std::string name, PageId root, std::uint64_t sequence)
      : tx_(tx), name_(std::move(name)), root_pgid_(root), sequence_(sequence) {}

  Error CheckUsable() const;
  Result<Node*> Root();
  // The leaf where `key` belongs and the index of the first key not below it.
  Result<std::pair<Node*, std::size_t>> Find(std::string_view key);
  Error PutElement(std::string_view key, std::string_view value, std::uint32_t flags);
  void MarkDirty(Node* node);

  Tx* tx_;
  std::string name_;
  PageId root_pgid_;  // 0 while inline
  Node* root_ = nullptr;
  std::uint64_t sequence_;
  bool dirty_ = false;
  bool deleted_ = false;
};

}  // namespace norvale::msdk::kv
