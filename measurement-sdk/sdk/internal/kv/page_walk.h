// Test fixture: a walk over every page of a store file, as a reader of the
// layout that knows nothing of this store does it. From the governing meta it
// reaches the root bucket's tree and, through every paged bucket, the trees of
// the buckets nested in it; an inline bucket is a page of keys and values only,
// so it is not entered. Then every page below the high-water mark must be
// reached or listed free, and none both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measurement-sdk/sdk/internal/kv/freelist.h"
#include "measurement-sdk/sdk/internal/kv/layout.h"
#include "measurement-sdk/sdk/internal/kv/meta.h"

namespace norvale::msdk::kv::testing {

// What is wrong with the file image, one line per fault; empty when every
// page is accounted for exactly once.
inline std::vector<std::string> PageFaults(const std::string& image) {
  std::vector<std::string> faults;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
  if (image.size() < 2 * kPageSize) return {"the file is shorter than its two meta pages"};
  auto meta = ChooseMeta(DecodeMeta({bytes, kMetaSize}), DecodeMeta({bytes + kPageSize, kMetaSize}));
  if (!meta) return {"no valid meta page"};
  if (image.size() / kPageSize < meta->pgid) return {"the file is shorter than its high-water mark"};

  std::vector<bool> reached(meta->pgid, false), free(meta->pgid, false);
  // Marks the span at `id`; its page header when it is new and in range.
  auto reach = [&](PageId id) -> const std::uint8_t* {
    if (id < 2 || id >= meta->pgid) {
      faults.push_back(fmt::format("page {} is out of range", id));
      return nullptr;
    }
    const std::uint8_t* p = bytes + id * kPageSize;
    const std::uint32_t overflow = GetU32(p + 12);
    for (PageId q = id; q <= id + overflow && q < meta->pgid; ++q) {
      if (reached[q]) {
        faults.push_back(fmt::format("page {} is reached twice", q));
        return nullptr;
      }
      reached[q] = true;
    }
    return p;
  };

  reached[0] = reached[1] = true;
  if (const std::uint8_t* p = reach(meta->freelist)) {
    const std::uint32_t overflow = GetU32(p + 12);
    auto ids = DecodeFreelist({p, (std::size_t{overflow} + 1) * kPageSize});
    if (!ids.ok()) return {"freelist: " + ids.error().text()};
    for (PageId id : *ids) {
      if (id < meta->pgid) free[id] = true;
    }
  }

  std::vector<PageId> trees{meta->root};
  while (!trees.empty()) {
    const PageId id = trees.back();
    trees.pop_back();
    const std::uint8_t* p = reach(id);
    if (p == nullptr) continue;
    const std::uint16_t flags = GetU16(p + 8), count = GetU16(p + 10);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = p + kPageHeaderSize + i * kElementSize;
      if (flags == kBranchPageFlag) {
        trees.push_back(GetU64(e + 8));
        continue;
      }
      if ((GetU32(e) & kBucketLeafFlag) == 0) continue;
      const std::uint8_t* header = e + GetU32(e + 4) + GetU32(e + 8);
      if (PageId root = GetU64(header); root != 0) {
        trees.push_back(root);
        continue;
      }
      // An inline bucket: its embedded leaf may hold keys and values only.
      const std::uint8_t* page = header + kBucketHeaderSize;
      for (std::size_t j = 0; j < GetU16(page + 10); ++j) {
        if ((GetU32(page + kPageHeaderSize + j * kElementSize) & kBucketLeafFlag) != 0) {
          faults.push_back(fmt::format("page {}: an inline bucket holds a sub-bucket", id));
        }
      }
    }
  }

  for (PageId id = 0; id < meta->pgid; ++id) {
    if (reached[id] && free[id]) faults.push_back(fmt::format("page {} is both reached and free", id));
    if (!reached[id] && !free[id]) faults.push_back(fmt::format("page {} is neither reached nor free", id));
  }
  return faults;
}

}  // namespace norvale::msdk::kv::testing
