/*
 * Converts tree pages between their byte form and a Node with its own copies of keys and values.
 * Both directions use the same layout: a header, a row of fixed-size elements, then the key and
 * value bytes, found through offsets relative to each element. DecodeNode checks sizes before it
 * reads, while EncodeNode relies on its caller to supply a large enough buffer, which PageBytes
 * can measure.
 */
#include "measurement-sdk/sdk/internal/kv/node.h"

#include <cassert>

#include "base/error.h"

namespace norvale::msdk::kv {

std::size_t PageBytes(bool leaf, std::span<const Element> elements) {
  std::size_t n = kPageHeaderSize;
  for (const auto& e : elements) n += kElementSize + e.key.size() + (leaf ? e.value.size() : 0);
  return n;
}

std::size_t Node::Size() const { return PageBytes(leaf, elements); }

Result<std::unique_ptr<Node>> DecodeNode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPageHeaderSize) return Error::New("page is shorter than its header");
  const std::uint8_t* p = bytes.data();
  const std::uint16_t flags = GetU16(p + 8);
  const std::uint64_t count = GetU16(p + 10);
  const std::uint64_t len = bytes.size();
  if (flags != kBranchPageFlag && flags != kLeafPageFlag) return Error::New("not a branch or leaf page");
  // Checked before the loop, so reading the fixed-size elements cannot run past the page.
  if (kPageHeaderSize + count * kElementSize > len) return Error::New("more elements than fit the page");
  auto node = std::make_unique<Node>();
  node->leaf = flags == kLeafPageFlag;
  node->overflow = GetU32(p + 12);
  node->elements.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = kPageHeaderSize + i * kElementSize;
    const std::uint8_t* e = p + at;
    Element& out = node->elements[i];
    if (node->leaf) {
      const std::uint64_t pos = GetU32(e + 4), ksize = GetU32(e + 8), vsize = GetU32(e + 12);
      // The 32-bit fields are widened to 64 bits first, so large stored values cannot wrap the sum
      // and slip under the limit.
      if (at + pos + ksize + vsize > len) return Error::New(fmt::format("element {} is outside its page", i));
      out.flags = GetU32(e);
      out.key.assign(reinterpret_cast<const char*>(e + pos), ksize);
      out.value.assign(reinterpret_cast<const char*>(e + pos + ksize), vsize);
    } else {
      const std::uint64_t pos = GetU32(e), ksize = GetU32(e + 4);
      if (at + pos + ksize > len) return Error::New(fmt::format("key {} is outside its page", i));
      out.key.assign(reinterpret_cast<const char*>(e + pos), ksize);
      out.child = GetU64(e + 8);
    }
  }
  // A leaf may be empty, but a branch without children leads nowhere.
  if (!node->leaf && count == 0) return Error::New("empty branch page");
  return node;
}

void EncodeNode(bool leaf, std::span<const Element> elements, std::span<std::uint8_t> out, PageId id,
                std::uint32_t overflow) {
  assert(out.size() >= PageBytes(leaf, elements));
  // A count of 0xFFFF is the extended-count marker, so it is excluded here.
  assert(elements.size() < kExtendedCount);
  std::uint8_t* p = out.data();
  const std::size_t count = elements.size();
  PutPageHeader(p, id, leaf ? kLeafPageFlag : kBranchPageFlag, static_cast<std::uint16_t>(count), overflow);
  std::size_t data = kPageHeaderSize + count * kElementSize;
  for (std::size_t i = 0; i < count; ++i) {
    const Element& e = elements[i];
    std::uint8_t* el = p + kPageHeaderSize + i * kElementSize;
    // The offset counts from this element, not from the page. With two leaf elements the data
    // starts at 48, so the first offset is 32. If that key and value take one byte each, the
    // second is 50 - 32 = 18.
    const auto pos = static_cast<std::uint32_t>(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      PutU32(el, e.flags);
      PutU32(el + 4, pos);
      PutU32(el + 8, static_cast<std::uint32_t>(e.key.size()));
      PutU32(el + 12, static_cast<std::uint32_t>(e.value.size()));
    } else {
      PutU32(el, pos);
      PutU32(el + 4, static_cast<std::uint32_t>(e.key.size()));
      PutU64(el + 8, e.child);
    }
    std::memcpy(p + data, e.key.data(), e.key.size());
    data += e.key.size();
    if (leaf) {
      std::memcpy(p + data, e.value.data(), e.value.size());
      data += e.value.size();
    }
  }
}

}  // namespace norvale::msdk::kv
