// Test fixture: builds queue files page by page in memory, with any page size,
// so each rule of the consistency check can be broken one at a time.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "measurement-sdk/sdk/internal/store/check_file.h"

namespace norvale::msdk::store::testing {

// Serves a file image from memory, failing reads that touch byte `fail_at`.
class MemorySource final : public PageSource {
 public:
  explicit MemorySource(std::string bytes, std::uint64_t fail_at = UINT64_MAX)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (fail_at_ >= offset && fail_at_ - offset < buf.size()) return Error::Sys(EIO, "read");
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  std::uint64_t fail_at_;
};

struct LeafElem {
  std::uint32_t flags = 0;
  std::string key;
  std::string value;
};

struct BranchElem {
  std::string key;
  std::uint64_t child = 0;
};

struct MetaFields {
  std::uint32_t magic = 0xED0CDAED;
  std::uint32_t version = 2;
  std::uint32_t page_size = 4096;
  std::uint64_t root = 3;
  std::uint64_t freelist = 2;
  std::uint64_t pgid = 4;
  std::uint64_t txid = 1;
  bool bad_checksum = false;
};

inline void Put16(std::string& b, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void Put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A page header followed by leaf elements, their keys and values, as one string
// (a leaf page's start, or an inline bucket's embedded page).
inline std::string LeafBytes(const std::vector<LeafElem>& elems, std::uint16_t page_flags = 0x02,
                             std::uint64_t id = 0, std::uint32_t overflow = 0) {
  std::string b(16 + 16 * elems.size(), '\0');
  Put64(b, 0, id);
  Put16(b, 8, page_flags);
  Put16(b, 10, static_cast<std::uint16_t>(elems.size()));
  Put32(b, 12, overflow);
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const std::size_t at = 16 + 16 * i;
    Put32(b, at, elems[i].flags);
    Put32(b, at + 4, static_cast<std::uint32_t>(b.size() - at));
    Put32(b, at + 8, static_cast<std::uint32_t>(elems[i].key.size()));
    Put32(b, at + 12, static_cast<std::uint32_t>(elems[i].value.size()));
    b += elems[i].key;
    b += elems[i].value;
  }
  return b;
}

// A bucket header value: root, sequence and, for an inline bucket, its page.
inline std::string BucketValue(std::uint64_t root, std::uint64_t sequence, const std::string& inline_page = "") {
  std::string b(16, '\0');
  Put64(b, 0, root);
  Put64(b, 8, sequence);
  return b + inline_page;
}

// `levels` inline buckets nested one inside the other around a leaf holding one
// key, built in linear time: the embedded page of the outermost bucket.
inline std::string NestedInline(std::size_t levels) {
  const std::string inner = LeafBytes({{.key = "leaf", .value = "v"}});
  constexpr std::size_t kLevel = 16 + 16 + 1 + 16;  // page header, element, key "b", bucket header
  std::string out;
  out.reserve(levels * kLevel + inner.size());
  for (std::size_t k = levels; k > 0; --k) {
    const std::size_t below = (k - 1) * kLevel + inner.size();  // the page this level embeds
    std::string level(kLevel, '\0');
    Put16(level, 8, 0x02);
    Put16(level, 10, 1);
    Put32(level, 16, 1);
    Put32(level, 20, 16);
    Put32(level, 24, 1);
    Put32(level, 28, static_cast<std::uint32_t>(16 + below));
    level[32] = 'b';
    out += level;
  }
  return out + inner;
}

class PageFileBuilder {
 public:
  explicit PageFileBuilder(std::uint32_t page_size = 4096) : ps_(page_size) {}

  std::uint32_t page_size() const { return ps_; }
  std::string& bytes() { return bytes_; }

  // Writes `data` at the start of page `id`, growing the file to hold `pages` pages from it.
  void Raw(std::uint64_t id, const std::string& data, std::uint64_t pages = 1) {
    const std::size_t at = id * ps_;
    Grow(std::max<std::size_t>(at + pages * ps_, at + data.size()));
    bytes_.replace(at, data.size(), data);
  }

  void Meta(std::uint64_t offset, const MetaFields& m) {
    std::string b(80, '\0');
    Put64(b, 0, offset / (m.page_size ? m.page_size : 1));
    Put16(b, 8, 0x04);
    Put32(b, 16, m.magic);
    Put32(b, 20, m.version);
    Put32(b, 24, m.page_size);
    Put64(b, 32, m.root);
    Put64(b, 48, m.freelist);
    Put64(b, 56, m.pgid);
    Put64(b, 64, m.txid);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 16; i < 72; ++i) {
      h ^= static_cast<std::uint8_t>(b[i]);
      h *= 0x100000001b3ULL;
    }
    Put64(b, 72, m.bad_checksum ? h + 1 : h);
    Grow(offset + 80);
    bytes_.replace(offset, 80, b);
  }

  void Leaf(std::uint64_t id, const std::vector<LeafElem>& elems, std::uint32_t overflow = 0) {
    Raw(id, LeafBytes(elems, 0x02, id, overflow), overflow + 1);
  }

  void Branch(std::uint64_t id, const std::vector<BranchElem>& elems, std::uint32_t overflow = 0) {
    std::string b(16 + 16 * elems.size(), '\0');
    Put64(b, 0, id);
    Put16(b, 8, 0x01);
    Put16(b, 10, static_cast<std::uint16_t>(elems.size()));
    Put32(b, 12, overflow);
    for (std::size_t i = 0; i < elems.size(); ++i) {
      const std::size_t at = 16 + 16 * i;
      Put32(b, at, static_cast<std::uint32_t>(b.size() - at));
      Put32(b, at + 4, static_cast<std::uint32_t>(elems[i].key.size()));
      Put64(b, at + 8, elems[i].child);
      b += elems[i].key;
    }
    Raw(id, b, overflow + 1);
  }

  // A freelist page; `extended` stores the count in the 8 bytes after the header.
  void Freelist(std::uint64_t id, const std::vector<std::uint64_t>& ids, std::uint32_t overflow = 0,
                bool extended = false, std::uint16_t flags = 0x10) {
    std::string b(16, '\0');
    Put64(b, 0, id);
    Put16(b, 8, flags);
    Put16(b, 10, extended ? 0xFFFF : static_cast<std::uint16_t>(ids.size()));
    Put32(b, 12, overflow);
    if (extended) {
      b.resize(24);
      Put64(b, 16, ids.size());
    }
    for (std::uint64_t v : ids) {
      const std::size_t at = b.size();
      b.resize(at + 8);
      Put64(b, at, v);
    }
    Raw(id, b, overflow + 1);
  }

  // The usual sound file: metas 0 and 1, freelist 2, root leaf 3 holding one
  // bucket "events" whose tree is leaf 4, and a free page 5.
  static PageFileBuilder Sound(std::uint32_t ps = 4096) {
    PageFileBuilder b(ps);
    b.Meta(0, {.page_size = ps, .root = 3, .freelist = 2, .pgid = 6, .txid = 2});
    b.Meta(ps, {.page_size = ps, .root = 3, .freelist = 2, .pgid = 6, .txid = 1});
    b.Freelist(2, {5});
    b.Leaf(3, {{.flags = 1, .key = "events", .value = BucketValue(4, 7)}});
    b.Leaf(4, {{.key = "k1", .value = "v1"}, {.key = "k2", .value = "v2"}});
    b.Raw(5, "");
    return b;
  }

  std::string WriteTo(const std::string& path) const {
    std::ofstream(path, std::ios::binary) << bytes_;
    return path;
  }

 private:
  void Grow(std::size_t n) {
    if (bytes_.size() < n) bytes_.resize(n, '\0');
  }
  std::uint32_t ps_;
  std::string bytes_;
};

}  // namespace norvale::msdk::store::testing
