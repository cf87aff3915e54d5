// The set of free pages and its page form. A transaction allocates from the
// pages free when it began and never from those it frees itself: the older meta
// page still points at them until the new one is durable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/layout.h"

namespace norvale::msdk::kv {

// Free page ids, sorted and distinct.
class FreePages {
 public:
  FreePages() = default;
  explicit FreePages(std::vector<PageId> ids) : ids_(std::move(ids)) {}

  // The first id of `n` consecutive free pages, taken from the set; 0 when no
  // run is long enough.
  PageId Take(std::uint64_t n);
  bool Contains(PageId id) const;
  std::size_t size() const { return ids_.size(); }
  const std::vector<PageId>& ids() const { return ids_; }

  // This set joined with `freed` (distinct from it).
  FreePages Merged(std::vector<PageId> freed) const;

 private:
  std::vector<PageId> ids_;
};

// Pages needed by a freelist page listing `count` ids.
std::uint64_t FreelistPages(std::uint64_t count);

// Writes the freelist page for `ids` at page `id` spanning `overflow` further
// pages into `out`, which must hold (overflow + 1) pages.
void EncodeFreelist(const std::vector<PageId>& ids, std::span<std::uint8_t> out, PageId id, std::uint32_t overflow);

// Reads the ids of a freelist page whose whole span is `bytes`; an error text
// when the page is not one or its ids do not fit it.
Result<std::vector<PageId>> DecodeFreelist(std::span<const std::uint8_t> bytes);

}  // namespace norvale::msdk::kv
