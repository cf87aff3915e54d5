// The queue file's consistency check. Before the measurement client hands
// queue.db to the key-value store it reads the file itself and tests that the
// page structure is whole: a valid meta page, a file long enough for it, a
// freelist that fits its page, and a page tree in which every page is in range,
// reached once, names itself and holds its elements within its bounds, with no
// page both in use and listed free. A file that fails is reported as damaged so
// that it is set aside instead of reaching the store.
//
// The check reads the page layout on its own (it shares no code with the store)
// so that a fault in the store's layout code cannot hide from it. Bounds are
// computed in 64 bits, every read is positional and bounded by the file's size,
// and nothing recurses on file contents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::msdk::store {

// What the check keeps of a valid meta page.
struct Meta {
  std::uint32_t pageSize = 0;
  std::uint64_t root = 0;
  std::uint64_t freelist = 0;
  std::uint64_t pgid = 0;  // the first page id not in use
  std::uint64_t txid = 0;
};

// Positional reads of the file under check: a seam through which tests make a
// read fail, which no file contents can do.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Reads up to buf.size() bytes at `offset`; the count is short only at the
  // end of the file.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
};

// No error when the file at `path` does not exist, is empty or is whole; a
// damage error that wraps ErrDamaged, or a file-system failure unchanged.
Error checkFile(const std::string& path);

// The check of an open file of `size` bytes (checkFile after open and stat).
Error checkSource(PageSource& file, std::uint64_t size);

// The meta page at `offset`, or an internal error when it is not one.
Result<Meta> readMeta(PageSource& file, std::uint64_t offset);

// The governing meta page: the valid one with the higher transaction id, the
// first on a tie; none when neither is valid.
std::optional<Meta> current(PageSource& file);

// The root page ids of the sub-buckets in a leaf page (or in the embedded page
// of an inline bucket), in the order met; inline buckets are descended into.
Result<std::vector<std::uint64_t>> leaf(std::span<const std::uint8_t> page);

// Walks the page tree and the freelist, remembering every page it reaches.
class Walker {
 public:
  Walker(PageSource& file, const Meta& meta);

  // Walks the tree from `root`, last in first out.
  Error tree(std::uint64_t root);
  // The bytes of page `id`'s whole span, marking the span reached.
  Result<std::vector<std::uint8_t>> page(std::uint64_t id);
  // Tests the freelist's `number` ids stored at byte `offset` and marks them.
  Error free(std::uint64_t freelist, std::uint64_t overflow, std::uint64_t offset, std::uint64_t number);

  bool reached(std::uint64_t id) const { return id < reached_.size() && reached_[id]; }

 private:
  PageSource& file_;
  Meta meta_;
  std::uint64_t pageSize_;
  std::vector<bool> reached_;  // one entry a page below pgid
};

}  // namespace norvale::msdk::store
