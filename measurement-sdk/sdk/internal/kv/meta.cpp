/*
 * Turns meta pages into Meta values and back, and picks which of two copies governs. A copy that
 * fails its checks decodes to nothing, so ChooseMeta compares transaction numbers only between
 * copies that passed.
 */
#include "measurement-sdk/sdk/internal/kv/meta.h"

#include <algorithm>

namespace norvale::msdk::kv {

std::optional<Meta> DecodeMeta(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMetaSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (GetU32(p + kMetaMagic) != kMagic || GetU32(p + kMetaVersion) != kVersion) return std::nullopt;
  // The sum covers bytes 16 to 71, leaving out the page header and the checksum field itself.
  if (GetU64(p + kMetaChecksum) != Fnv1a64(bytes.subspan(kMetaMagic, kMetaChecksum - kMetaMagic))) {
    return std::nullopt;
  }
  return Meta{
      .page_size = GetU32(p + kMetaPageSize),
      .root = GetU64(p + kMetaRoot),
      .root_sequence = GetU64(p + kMetaRootSequence),
      .freelist = GetU64(p + kMetaFreelist),
      .pgid = GetU64(p + kMetaPgid),
      .txid = GetU64(p + kMetaTxid),
  };
}

void EncodeMeta(const Meta& meta, std::span<std::uint8_t> out) {
  // Clearing first gives the bytes after the fields a fixed value.
  std::fill(out.begin(), out.end(), 0);
  std::uint8_t* p = out.data();
  PutPageHeader(p, meta.txid % 2, kMetaPageFlag, 0, 0);
  PutU32(p + kMetaMagic, kMagic);
  PutU32(p + kMetaVersion, kVersion);
  PutU32(p + kMetaPageSize, meta.page_size);
  PutU32(p + kMetaFlags, 0);
  PutU64(p + kMetaRoot, meta.root);
  PutU64(p + kMetaRootSequence, meta.root_sequence);
  PutU64(p + kMetaFreelist, meta.freelist);
  PutU64(p + kMetaPgid, meta.pgid);
  PutU64(p + kMetaTxid, meta.txid);
  // Written last, because it sums the fields stored above.
  PutU64(p + kMetaChecksum, Fnv1a64(out.subspan(kMetaMagic, kMetaChecksum - kMetaMagic)));
}

std::optional<Meta> ChooseMeta(const std::optional<Meta>& first, const std::optional<Meta>& second) {
  if (first && second) return second->txid > first->txid ? second : first;
  return first ? first : second;
}

}  // namespace norvale::msdk::kv
