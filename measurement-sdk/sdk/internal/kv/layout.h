// The on-disk page layout of the key-value file: the page header, meta page,
// freelist page, branch and leaf elements and bucket headers, all little-endian.
// The layout is fixed by the queue file's consistency check, which reads it
// independently; this header is the store's own side of that contract.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace norvale::msdk::kv {

using PageId = std::uint64_t;

inline constexpr std::uint32_t kPageSize = 4096;
inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;

inline constexpr std::size_t kPageHeaderSize = 16;   // id u64, flags u16, count u16, overflow u32
inline constexpr std::size_t kElementSize = 16;      // branch and leaf elements alike
inline constexpr std::size_t kBucketHeaderSize = 16;  // root u64, sequence u64
inline constexpr std::size_t kMetaSize = 80;

inline constexpr std::uint16_t kBranchPageFlag = 0x01;
inline constexpr std::uint16_t kLeafPageFlag = 0x02;
inline constexpr std::uint16_t kMetaPageFlag = 0x04;
inline constexpr std::uint16_t kFreelistPageFlag = 0x10;
inline constexpr std::uint32_t kBucketLeafFlag = 0x01;
inline constexpr std::uint16_t kExtendedCount = 0xFFFF;

// Meta page field offsets.
inline constexpr std::size_t kMetaMagic = 16, kMetaVersion = 20, kMetaPageSize = 24, kMetaFlags = 28,
                             kMetaRoot = 32, kMetaRootSequence = 40, kMetaFreelist = 48, kMetaPgid = 56,
                             kMetaTxid = 64, kMetaChecksum = 72;

inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t GetU64(const std::uint8_t* p) { return GetU32(p) | std::uint64_t{GetU32(p + 4)} << 32; }
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 64-bit FNV-1a, the meta page's checksum over bytes 16 to 71.
inline std::uint64_t Fnv1a64(std::span<const std::uint8_t> data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

inline void PutPageHeader(std::uint8_t* p, PageId id, std::uint16_t flags, std::uint16_t count,
                          std::uint32_t overflow) {
  PutU64(p, id);
  PutU16(p + 8, flags);
  PutU16(p + 10, count);
  PutU32(p + 12, overflow);
}

}  // namespace norvale::msdk::kv
