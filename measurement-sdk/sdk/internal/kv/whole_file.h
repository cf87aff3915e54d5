// Test fixture: a store file is whole when the queue file's consistency check
// passes and every page below the high-water mark is a meta page, the freelist
// page, reached from the root or listed free, with none in two roles.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/store/check_file.h"
#include "measurement-sdk/sdk/internal/store/page_file_builder.h"

namespace norvale::msdk::kv::testing {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds a failure naming `what` unless `image` is whole.
inline void ExpectWholeImage(const std::string& image, const std::string& what) {
  store::testing::MemorySource src(image);
  Error err = store::checkSource(src, image.size());
  ASSERT_FALSE(err) << what << ": " << err.text();
  if (image.empty()) return;
  auto meta = store::current(src);
  ASSERT_TRUE(meta.has_value()) << what;
  store::Walker walker(src, *meta);
  ASSERT_FALSE(walker.tree(meta->root)) << what;
  const auto* p = reinterpret_cast<const std::uint8_t*>(image.data()) + meta->freelist * meta->pageSize;
  auto u64 = [](const std::uint8_t* q) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | q[i];
    return v;
  };
  const std::uint64_t overflow = p[12] | p[13] << 8 | p[14] << 16 | std::uint64_t{p[15]} << 24;
  const std::uint16_t count = static_cast<std::uint16_t>(p[10] | p[11] << 8);
  const bool extended = count == 0xFFFF;
  const std::uint64_t number = extended ? u64(p + 16) : count;
  ASSERT_FALSE(walker.free(meta->freelist, overflow, meta->freelist * meta->pageSize + (extended ? 24 : 16), number))
      << what;
  for (std::uint64_t id = 2; id < meta->pgid; ++id) {
    if (id >= meta->freelist && id <= meta->freelist + overflow) continue;
    EXPECT_TRUE(walker.reached(id)) << what << ": page " << id << " is neither in use nor free";
  }
}

inline void ExpectWholeFile(const std::string& path) { ExpectWholeImage(ReadFileBytes(path), path); }

}  // namespace norvale::msdk::kv::testing
