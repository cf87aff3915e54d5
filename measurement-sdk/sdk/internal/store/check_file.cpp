/*
 * Decides whether a queue file's pages are whole by reading them piece by piece through a
 * PageSource. checkFile opens the path and passes the size to checkSource, which picks the
 * governing meta page, holds its page count and the freelist's length against that size, and then
 * runs one Walker. The tree pass marks the pages in use and the free pass marks the listed ones in
 * the same bitmap, so an overlap shows up as a second mark. The walk computes offsets from ids
 * that the earlier tests have bounded, so the order matters.
 */
#include "measurement-sdk/sdk/internal/store/check_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk::store {
namespace {

constexpr std::uint32_t kMagic = 0xED0CDAED;
constexpr std::uint32_t kVersion = 2;
constexpr std::uint64_t kMetaBytes = 80;
constexpr std::uint64_t kHeaderBytes = 16;
constexpr std::uint64_t kElementBytes = 16;
// Where the second meta page is sought when the first is invalid and so gives no page size.
constexpr std::uint64_t kDefaultSecondMeta = 4096;
constexpr std::uint64_t kMinPageSize = 80;

constexpr std::uint16_t kBranchPage = 0x01;
constexpr std::uint16_t kLeafPage = 0x02;
constexpr std::uint16_t kFreelistPage = 0x10;
constexpr std::uint32_t kBucketLeafFlag = 0x01;
constexpr std::uint16_t kExtendedCount = 0xFFFF;

const Error ErrNotMeta = Error::Sentinel("store: not a meta page of the queue file's format");
const Error ErrShortRead = Error::Sentinel("unexpected end of file");

// These readers build little-endian integers byte by byte, so neither the host's byte order nor
// the alignment of p matters: the bytes 34 12 give 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// FNV-1a: each byte is xored in before the multiplication, whose unsigned overflow wraps modulo
// 2^64 as the hash requires.
std::uint64_t Fnv1a64(std::span<const std::uint8_t> data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Reads exactly buf.size() bytes; a short read is a failure.
Error ReadFull(PageSource& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  auto n = file.ReadAt(buf, offset);
  if (!n.ok()) return n.error();
  if (*n < buf.size()) return ErrShortRead;
  return {};
}

// Borrows the descriptor: checkFile opens and closes it, and the source must not be used
// afterwards.
class FdSource final : public PageSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      // pread may return fewer bytes than asked for, so the loop resumes at `done`; only a return
      // of 0 means the end of the file.
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Sys(errno, "read");
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

Result<Meta> readMeta(PageSource& file, std::uint64_t offset) {
  std::uint8_t buf[kMetaBytes] = {};
  auto n = file.ReadAt(buf, offset);
  if (!n.ok()) return n.error();  // a short read that ends the file leaves zero bytes
  // The checksum at 72 covers the 56 bytes from 16 to 71, including those that Meta does not keep.
  if (U32(buf + 16) != kMagic || U32(buf + 20) != kVersion ||
      U64(buf + 72) != Fnv1a64(std::span<const std::uint8_t>(buf + 16, 56))) {
    return ErrNotMeta;
  }
  return Meta{
      .pageSize = U32(buf + 24),
      .root = U64(buf + 32),
      .freelist = U64(buf + 48),
      .pgid = U64(buf + 56),
      .txid = U64(buf + 64),
  };
}

std::optional<Meta> current(PageSource& file) {
  auto first = readMeta(file, 0);
  // The second meta page lies one page in, so a valid first one tells where. A page size of 0
  // reads the first again, and the tie below keeps it for checkSource to reject.
  std::uint64_t second_offset = first.ok() ? first->pageSize : kDefaultSecondMeta;
  auto second = readMeta(file, second_offset);
  if (first.ok() && second.ok()) return second->txid > first->txid ? *second : *first;
  if (first.ok()) return *first;
  if (second.ok()) return *second;
  return std::nullopt;
}

Result<std::vector<std::uint64_t>> leaf(std::span<const std::uint8_t> page) {
  // Inline buckets nest one level per few dozen bytes, so the descent keeps its
  // own stack instead of recursing; frames are visited in the order a recursive
  // descent would visit them, so the first fault reported is the same.
  struct Frame {
    std::span<const std::uint8_t> bytes;
    std::uint64_t count;
    std::uint64_t next;
  };
  std::vector<std::uint64_t> ids;
  std::vector<Frame> stack;
  auto push = [&stack](std::span<const std::uint8_t> bytes) {
    // A span too small for a header gets a count of 0 and is popped without being read.
    std::uint64_t count = bytes.size() >= kHeaderBytes ? U16(bytes.data() + 10) : 0;
    stack.push_back({.bytes = bytes, .count = count, .next = 0});
  };
  push(page);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.count) {
      stack.pop_back();
      continue;
    }
    // Advanced before any descent, so that the parent resumes at its next element once the nested
    // frame is popped.
    const std::uint64_t i = f.next++;
    const std::uint64_t len = f.bytes.size();
    if (kHeaderBytes + (i + 1) * kElementBytes > len) {
      // Not reachable through the check, whose callers size the page first.
      return Errorf("{}: element {} is outside its page", ErrDamaged, i);
    }
    const std::uint8_t* e = f.bytes.data() + kHeaderBytes + i * kElementBytes;
    const std::uint64_t flags = U32(e), pos = U32(e + 4), ksize = U32(e + 8), vsize = U32(e + 12);
    // pos counts from the element's own start, so 16 * i and the header turn it into a page
    // offset. With i = 1, pos = 20, ksize = 3 and vsize = 5 the element ends at 16 + 20 + 3 + 5 +
    // 16 = 60.
    if (kElementBytes * i + pos + ksize + vsize + kHeaderBytes > len) {
      return Errorf("{}: element {} is outside its page", ErrDamaged, i);
    }
    if ((flags & kBucketLeafFlag) == 0) continue;
    if (vsize < 16) return Errorf("{}: bucket {} has no header", ErrDamaged, i);
    const std::uint8_t* value = e + pos + ksize;
    const std::uint64_t root = U64(value);
    // A nonzero root names a page of its own for tree to visit; zero means that the bucket's page
    // is embedded behind the 16-byte bucket header.
    if (root != 0) {
      ids.push_back(root);
      continue;
    }
    // The first test guards the other two, which read the embedded page's flags at 24 and count at
    // 26. A count of 1 needs a vsize of at least 16 + 16 + 16 = 48.
    if (vsize < 32 || U16(value + 16 + 8) != kLeafPage ||
        vsize - 16 < kHeaderBytes + U16(value + 16 + 10) * kElementBytes) {
      return Errorf("{}: inline bucket {} is not a leaf page", ErrDamaged, i);
    }
    push(std::span<const std::uint8_t>(value + 16, vsize - 16));  // invalidates f
  }
  return ids;
}

// The caller must have bounded pgid by the file's size, because the bitmap is allocated from it.
// That bound also keeps id * pageSize_ from overflowing.
Walker::Walker(PageSource& file, const Meta& meta)
    : file_(file), meta_(meta), pageSize_(meta.pageSize), reached_(meta.pgid, false) {}

// Reads the 16-byte header first, because its overflow count decides how much to allocate. The
// span is marked before the body is read, so a Walker yields a page only once.
Result<std::vector<std::uint8_t>> Walker::page(std::uint64_t id) {
  if (id < 2 || id >= meta_.pgid || reached_[id]) {
    return Errorf("{}: page {} is out of range or reached twice", ErrDamaged, id);
  }
  std::uint8_t header[kHeaderBytes];
  if (Error err = ReadFull(file_, header, id * pageSize_)) {
    return Errorf("{}: page {}: {}", ErrDamaged, id, err.text());
  }
  if (U64(header) != id) return Errorf("{}: page {}'s header names another page", ErrDamaged, id);
  const std::uint64_t overflow = U32(header + 12);
  // id is below pgid here, so the subtraction cannot wrap. With pgid 6, page 4 may overflow by 1
  // at most, covering pages 4 and 5.
  if (overflow >= meta_.pgid - id) return Errorf("{}: page {} overflows the file", ErrDamaged, id);
  for (std::uint64_t p = id; p <= id + overflow; ++p) {
    if (reached_[p]) return Errorf("{}: page {} is reached twice", ErrDamaged, p);
    reached_[p] = true;
  }
  std::vector<std::uint8_t> bytes((overflow + 1) * pageSize_);
  if (Error err = ReadFull(file_, bytes, id * pageSize_)) {
    return Errorf("{}: page {}: {}", ErrDamaged, id, err.text());
  }
  // After this tree can read the whole element table by its count; only the keys and values still
  // need bounds.
  if (bytes.size() < kHeaderBytes + std::uint64_t{U16(bytes.data() + 10)} * kElementBytes) {
    return Errorf("{}: page {} has more elements than fit it", ErrDamaged, id);
  }
  return bytes;
}

// Roots of sub-buckets go on the same stack as branch children, so nested buckets need no separate
// walk. A cycle ends in an error, because page refuses an id that is already marked.
Error Walker::tree(std::uint64_t root) {
  std::vector<std::uint64_t> stack{root};
  while (!stack.empty()) {
    const std::uint64_t id = stack.back();
    stack.pop_back();
    auto bytes = page(id);
    if (!bytes.ok()) return bytes.error();
    const std::uint8_t* p = bytes->data();
    const std::uint64_t len = bytes->size();
    const std::uint16_t flags = U16(p + 8);
    const std::uint64_t count = U16(p + 10);
    if (flags == kBranchPage) {
      if (count == 0) return Errorf("{}: branch page {} is empty", ErrDamaged, id);
      for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint8_t* e = p + kHeaderBytes + j * kElementBytes;
        const std::uint64_t pos = U32(e), ksize = U32(e + 4);
        if (kElementBytes * j + pos + ksize + kHeaderBytes > len) {
          return Errorf("{}: page {}: key {} is outside its page", ErrDamaged, id, j);
        }
        stack.push_back(U64(e + 8));
      }
    } else if (flags == kLeafPage) {
      auto subs = leaf(*bytes);
      // Passes the error itself, not its text, so that Is still finds ErrDamaged in the result.
      if (!subs.ok()) return Errorf("page {}: {}", id, subs.error());
      stack.insert(stack.end(), subs->begin(), subs->end());
    } else {
      return Errorf("{}: page {} is not a branch or leaf page", ErrDamaged, id);
    }
  }
  return {};
}

// Runs after tree, so that pages in use are already marked. Accepted ids are marked too, which is
// how a duplicate is caught.
Error Walker::free(std::uint64_t freelist, std::uint64_t overflow, std::uint64_t offset, std::uint64_t number) {
  // Read in slices: the count is bounded by the file's size, not by memory.
  constexpr std::uint64_t kSlice = 8192;
  std::vector<std::uint8_t> buf;
  for (std::uint64_t done = 0; done < number;) {
    const std::uint64_t n = std::min(kSlice, number - done);
    buf.resize(n * 8);
    if (Error err = ReadFull(file_, buf, offset + done * 8)) {
      return Errorf("{}: freelist: {}", ErrDamaged, err.text());
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t id = U64(buf.data() + k * 8);
      // The freelist's own span is not marked beforehand and is tested by itself; `id >= freelist`
      // keeps the subtraction from wrapping.
      if (id < 2 || id >= meta_.pgid || reached_[id] || (id >= freelist && id - freelist <= overflow)) {
        return Errorf("{}: the freelist lists page {}, which is not free", ErrDamaged, id);
      }
      reached_[id] = true;
    }
    done += n;
  }
  return {};
}

Error checkSource(PageSource& file, std::uint64_t size) {
  if (size == 0) return {};
  std::optional<Meta> meta = current(file);
  if (!meta) return Errorf("{}: no valid meta page", ErrDamaged);
  const std::uint64_t ps = meta->pageSize;
  // The minimum is tested first so that a page size of 0 never reaches the division. Dividing
  // size, rather than multiplying pgid, cannot overflow.
  if (ps < kMinPageSize || size / ps < meta->pgid) {
    return Errorf("{}: the file has {} bytes, its meta page needs {} pages of {}", ErrDamaged, size, meta->pgid,
                  meta->pageSize);
  }
  if (meta->freelist < 2 || meta->freelist >= meta->pgid) {
    return Errorf("{}: freelist page {} is out of range", ErrDamaged, meta->freelist);
  }
  // Room for the header and the first 8-byte slot, which holds the real count in the extended
  // form.
  std::uint8_t head[24];
  if (Error err = ReadFull(file, head, meta->freelist * ps)) {
    return Errorf("{}: freelist: {}", ErrDamaged, err.text());
  }
  const std::uint64_t overflow = U32(head + 12);
  bool sound = U64(head) == meta->freelist && U16(head + 8) == kFreelistPage &&
               overflow < meta->pgid - meta->freelist;
  std::uint64_t number = 0;
  std::uint64_t start = kHeaderBytes;
  if (sound) {
    // A 4096-byte page without overflow holds (4096 - 16) / 8 = 510 ids, or 509 when the count
    // takes the first slot.
    std::uint64_t capacity = ((overflow + 1) * ps - kHeaderBytes) / 8;
    const std::uint16_t count = U16(head + 10);
    if (count == kExtendedCount) {
      capacity -= 1;
      number = U64(head + 16);
      start = kHeaderBytes + 8;
    } else {
      number = count;
    }
    sound = capacity >= number;
  }
  if (!sound) return Errorf("{}: freelist page {} is damaged", ErrDamaged, meta->freelist);

  Walker walker(file, *meta);
  if (Error err = walker.tree(meta->root)) return err;
  return walker.free(meta->freelist, overflow, meta->freelist * ps + start, number);
}

Error checkFile(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail with ELOOP, reported as a system
  // error and not as damage.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Error::Sys(errno, "open " + path);
  }
  struct stat st;
  Error err;
  // Asks the descriptor, not the path, so that the size belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = Error::Sys(errno, "stat " + path);
  } else {
    FdSource source(fd);
    err = checkSource(source, static_cast<std::uint64_t>(st.st_size));
  }
  ::close(fd);
  return err;
}

}  // namespace norvale::msdk::store
