// A branch or leaf page held in memory by a transaction, with its page form.
// Reading a page validates every element against the page's bounds before a
// byte of it is used; writing produces the layout the consistency check reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/layout.h"

namespace norvale::msdk::kv {

struct Node;

struct Element {
  std::uint32_t flags = 0;  // leaf elements: kBucketLeafFlag for a bucket header
  std::string key;
  std::string value;          // leaf elements
  PageId child = 0;           // branch elements: the child's page on disk
  Node* child_node = nullptr;  // branch elements: the child once loaded
};

struct Node {
  bool leaf = true;
  PageId pgid = 0;  // the page it was read from; 0 for a new or inline node
  std::uint32_t overflow = 0;
  bool dirty = false;
  Node* parent = nullptr;
  int depth = 0;
  std::vector<Element> elements;

  // Bytes of the page form: header, elements, keys and values.
  std::size_t Size() const;
};

// Parses a branch or leaf page (or an inline bucket's embedded page) whose
// header is at the start of `bytes`, refusing anything outside its bounds.
// Returns a description of the fault on failure, for the caller to wrap.
Result<std::unique_ptr<Node>> DecodeNode(std::span<const std::uint8_t> bytes);

// Bytes of the page form of `elements`.
std::size_t PageBytes(bool leaf, std::span<const Element> elements);

// Writes `elements` in page form into `out` (PageBytes at least, zeroed), with
// the header naming page `id` spanning `overflow` further pages.
void EncodeNode(bool leaf, std::span<const Element> elements, std::span<std::uint8_t> out, PageId id,
                std::uint32_t overflow);

}  // namespace norvale::msdk::kv
