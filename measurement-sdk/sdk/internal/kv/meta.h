// The meta page: where the committed tree's root, the freelist page and the
// high-water mark are found. Two copies alternate (page txid % 2), each with an
// FNV-1a checksum, so a torn write of one leaves the other, older one standing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "measurement-sdk/sdk/internal/kv/layout.h"

namespace norvale::msdk::kv {

struct Meta {
  std::uint32_t page_size = kPageSize;
  PageId root = 0;
  std::uint64_t root_sequence = 0;
  PageId freelist = 0;
  PageId pgid = 0;  // the first page id not in use
  std::uint64_t txid = 0;
};

// The meta page's 80 bytes, or none when magic, version or checksum are wrong.
std::optional<Meta> DecodeMeta(std::span<const std::uint8_t> bytes);

// Writes a whole meta page (the page's own id is txid % 2) into `out`.
void EncodeMeta(const Meta& meta, std::span<std::uint8_t> out);

// The governing meta of two candidates: the higher transaction, the first on a tie.
std::optional<Meta> ChooseMeta(const std::optional<Meta>& first, const std::optional<Meta>& second);

}  // namespace norvale::msdk::kv
