/*
 * Keeps free page ids in one ascending vector and converts that list to and from its page form.
 * Take searches the vector for neighbouring ids, and Merged keeps the order that Take and Contains
 * depend on. A list of kExtendedCount or more ids stores its length in the first 8-byte slot, a
 * rule that sizing, encoding and decoding must share.
 */
#include "measurement-sdk/sdk/internal/kv/freelist.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "base/error.h"

namespace norvale::msdk::kv {

PageId FreePages::Take(std::uint64_t n) {
  if (n == 0 || ids_.size() < n) return 0;
  // Lowest run first keeps the file compact.
  std::size_t start = 0;
  // With ids {3, 5, 6, 9} and n = 2, the gap before 5 moves start to index 1, and 6 completes the
  // run: 5 is returned and {3, 9} remain.
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i > start && ids_[i] != ids_[i - 1] + 1) start = i;
    if (i - start + 1 == n) {
      PageId first = ids_[start];
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                 ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return first;
    }
  }
  return 0;
}

bool FreePages::Contains(PageId id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

FreePages FreePages::Merged(std::vector<PageId> freed) const {
  std::sort(freed.begin(), freed.end());
  std::vector<PageId> out;
  out.reserve(ids_.size() + freed.size());
  std::merge(ids_.begin(), ids_.end(), freed.begin(), freed.end(), std::back_inserter(out));
  return FreePages(std::move(out));
}

std::uint64_t FreelistPages(std::uint64_t count) {
  std::uint64_t bytes = kPageHeaderSize + count * 8 + (count >= kExtendedCount ? 8 : 0);
  // Rounds up. The first page is counted, so the overflow value is one less than this.
  return (bytes + kPageSize - 1) / kPageSize;
}

void EncodeFreelist(const std::vector<PageId>& ids, std::span<std::uint8_t> out, PageId id, std::uint32_t overflow) {
  assert(out.size() >= kPageHeaderSize + ids.size() * 8 + (ids.size() >= kExtendedCount ? 8 : 0));
  std::fill(out.begin(), out.end(), 0);
  std::uint8_t* p = out.data();
  std::size_t at = kPageHeaderSize;
  if (ids.size() >= kExtendedCount) {
    PutPageHeader(p, id, kFreelistPageFlag, kExtendedCount, overflow);
    PutU64(p + at, ids.size());
    at += 8;
  } else {
    PutPageHeader(p, id, kFreelistPageFlag, static_cast<std::uint16_t>(ids.size()), overflow);
  }
  for (PageId free_id : ids) {
    PutU64(p + at, free_id);
    at += 8;
  }
}

Result<std::vector<PageId>> DecodeFreelist(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPageHeaderSize + 8) return Error::New("freelist page is too short");
  const std::uint8_t* p = bytes.data();
  if (GetU16(p + 8) != kFreelistPageFlag) return Error::New("not a freelist page");
  std::uint64_t capacity = (bytes.size() - kPageHeaderSize) / 8;
  std::uint64_t count = GetU16(p + 10);
  std::size_t at = kPageHeaderSize;
  if (count == kExtendedCount) {
    // Cannot wrap below zero: the length check above guarantees at least one slot.
    capacity -= 1;
    count = GetU64(p + at);
    at += 8;
  }
  // Must precede the allocation, or a damaged count could demand a huge vector.
  if (count > capacity) return Error::New("freelist ids do not fit their page");
  std::vector<PageId> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = GetU64(p + at + i * 8);
  return ids;
}

}  // namespace norvale::msdk::kv
