/*
 * Damages small page files in chosen places and compares the exact error text, which pins the
 * order of the checks as well as their wording. A test usually starts from PageFileBuilder::Sound,
 * overwrites pages, writes the bytes to a temporary directory and calls checkFile; read failures
 * are tested by handing the bytes to checkSource through a MemorySource. In the sound file the
 * cases rely on six pages of 4096 bytes, with the freelist on page 2, the tree on 3 and 4, and
 * page 5 outside the tree.
 */
#include "measurement-sdk/sdk/internal/store/check_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "measurement-sdk/sdk/internal/store/page_file_builder.h"

namespace norvale::msdk::store {
namespace {

using testing::BucketValue;
using testing::LeafBytes;
using testing::MemorySource;
using testing::PageFileBuilder;

// Owns a fresh directory and deletes it with its contents, so it has to outlive every use of a
// path from File.
class TempDir {
 public:
  TempDir() {
    // A named, writable string, because mkdtemp replaces the X characters in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "checkfile-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

constexpr const char* kDamaged = "store: the queue file is damaged: ";

// One way to damage the sound file and the text expected for it. `want` leaves out the common
// damage prefix, except for faults found by leaf, where it is the whole text.
struct Case {
  const char* name;
  std::function<void(PageFileBuilder&)> build;
  std::string want;  // empty: the file passes
};

TEST(CheckFile, EachRuleHasItsMessage) {
  // The capacity cases go just past a limit: 511 ids where (4096 - 16) / 8 = 510 fit, and 510
  // where an extended count leaves 509. With pgid 6, an overflow of 4 from page 2 or of 2 from
  // page 4 ends one page too far. The 300 elements need 16 + 300 * 16 = 4816 bytes of a 4096-byte
  // page.
  const Case cases[] = {
      {.name = "sound", .build = [](PageFileBuilder&) {}, .want = ""},
      {.name = "no valid meta",
       .build =
           [](PageFileBuilder& b) {
             // Each meta page fails for its own reason, the first by its checksum and the second
             // by its magic number, so neither can replace the other.
             b.Meta(0, {.pgid = 6, .txid = 2, .bad_checksum = true});
             b.Meta(4096, {.magic = 0xED0CDAEE, .pgid = 6});
           },
       .want = "no valid meta page"},
      {.name = "wrong version",
       .build =
           [](PageFileBuilder& b) {
             // Versions on both sides of the accepted 2, so that a newer one is refused like an
             // older one.
             b.Meta(0, {.version = 1, .pgid = 6, .txid = 2});
             b.Meta(4096, {.version = 3, .pgid = 6});
           },
       .want = "no valid meta page"},
      {.name = "file shorter than pgid",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.pgid = 7, .txid = 2}); },
       .want = "the file has 24576 bytes, its meta page needs 7 pages of 4096"},
      {.name = "page size 64",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.page_size = 64, .pgid = 1, .txid = 2}); },
       .want = "the file has 24576 bytes, its meta page needs 1 pages of 64"},
      {.name = "page size 0 is tested before dividing",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.page_size = 0, .pgid = 6, .txid = 2}); },
       .want = "the file has 24576 bytes, its meta page needs 6 pages of 0"},
      {.name = "freelist id 1",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.freelist = 1, .pgid = 6, .txid = 2}); },
       .want = "freelist page 1 is out of range"},
      {.name = "freelist not stored",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.freelist = 6, .pgid = 6, .txid = 2}); },
       .want = "freelist page 6 is out of range"},
      {.name = "freelist names another page",
       .build = [](PageFileBuilder& b) { b.Raw(2, std::string(1, '\x09')); },
       .want = "freelist page 2 is damaged"},
      {.name = "freelist with leaf flags",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {5}, 0, false, 0x02); },
       .want = "freelist page 2 is damaged"},
      {.name = "freelist overflowing the file",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {}, 4); },
       .want = "freelist page 2 is damaged"},
      {.name = "freelist ids beyond capacity",
       .build = [](PageFileBuilder& b) { b.Freelist(2, std::vector<std::uint64_t>(511, 5)); },
       .want = "freelist page 2 is damaged"},
      {.name = "extended count beyond capacity",
       .build = [](PageFileBuilder& b) { b.Freelist(2, std::vector<std::uint64_t>(510, 5), 0, true); },
       .want = "freelist page 2 is damaged"},
      {.name = "root below 2",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.root = 1, .pgid = 6, .txid = 2}); },
       .want = "page 1 is out of range or reached twice"},
      {.name = "root at pgid",
       .build = [](PageFileBuilder& b) { b.Meta(0, {.root = 6, .pgid = 6, .txid = 2}); },
       .want = "page 6 is out of range or reached twice"},
      {.name = "header names another page",
       .build = [](PageFileBuilder& b) { b.Raw(4, std::string(1, '\x05')); },
       .want = "page 4's header names another page"},
      {.name = "overflow past pgid",
       .build = [](PageFileBuilder& b) { b.Leaf(4, {}, 2); },
       .want = "page 4 overflows the file"},
      {.name = "more elements than fit",
       .build = [](PageFileBuilder& b) { b.Raw(4, LeafBytes(std::vector<testing::LeafElem>(300), 0x02, 4)); },
       .want = "page 4 has more elements than fit it"},
      {.name = "empty branch",
       .build = [](PageFileBuilder& b) { b.Branch(4, {}); },
       .want = "branch page 4 is empty"},
      {.name = "branch key outside its page",
       .build =
           [](PageFileBuilder& b) {
             // Both children are page 5, but the key fault is reported first, because the branch's
             // elements are tested before any child is popped.
             b.Branch(4, {{.key = "a", .child = 5}, {.key = "b", .child = 5}});
             // Past the 16-byte header and the 16 bytes of element 0, offset 4 is the key size of
             // element 1. A key of 5000 bytes cannot end inside a page of 4096.
             testing::Put32(b.bytes(), 4 * 4096 + 16 + 16 + 4, 5000);
           },
       .want = "page 4: key 1 is outside its page"},
      {.name = "branch child reached twice",
       .build = [](PageFileBuilder& b) { b.Branch(4, {{.key = "a", .child = 3}}); },
       .want = "page 3 is out of range or reached twice"},
      {.name = "neither branch nor leaf",
       .build = [](PageFileBuilder& b) { b.Raw(4, LeafBytes({}, 0x10, 4)); },
       .want = "page 4 is not a branch or leaf page"},
      {.name = "leaf element outside its page",
       .build =
           [](PageFileBuilder& b) {
             b.Leaf(4, {{.key = "k", .value = "v"}});
             // Offset 12 in element 0 is its value size; 4096 bytes of value leave no room for the
             // header, the element and the key.
             testing::Put32(b.bytes(), 4 * 4096 + 16 + 12, 4096);
           },
       .want = "page 4: store: the queue file is damaged: element 0 is outside its page"},
      {.name = "bucket with a 12-byte value",
       .build = [](PageFileBuilder& b) { b.Leaf(4, {{.key = "a"}, {.flags = 1, .key = "b", .value = "123456789012"}}); },
       .want = "page 4: store: the queue file is damaged: bucket 1 has no header"},
      {.name = "inline bucket with the branch flag",
       .build =
           [](PageFileBuilder& b) {
             // A root of 0 makes the bucket inline, so leaf goes on to test the flags of the
             // embedded page.
             b.Leaf(4, {{.flags = 1, .key = "in", .value = BucketValue(0, 0, LeafBytes({}, 0x01))}});
           },
       .want = "page 4: store: the queue file is damaged: inline bucket 0 is not a leaf page"},
      {.name = "inline bucket shorter than a page header",
       .build = [](PageFileBuilder& b) { b.Leaf(4, {{.flags = 1, .key = "in", .value = BucketValue(0, 0, "xy")}}); },
       .want = "page 4: store: the queue file is damaged: inline bucket 0 is not a leaf page"},
      {.name = "inline bucket whose elements do not fit",
       .build =
           [](PageFileBuilder& b) {
             std::string page = LeafBytes({{.key = "k"}});
             // A count of 1 needs 16 + 16 = 32 bytes, and 20 are left.
             page.resize(20);  // keeps the count of 1, drops the element
             b.Leaf(4, {{.flags = 1, .key = "in", .value = BucketValue(0, 0, page)}});
           },
       .want = "page 4: store: the queue file is damaged: inline bucket 0 is not a leaf page"},
      {.name = "fault inside a nested inline bucket names the inner element",
       .build =
           [](PageFileBuilder& b) {
             // The value "short" has 5 bytes where a bucket header needs 16. The top-level bucket
             // is element 0, so the 1 in the message cannot be its index.
             std::string inner = LeafBytes({{.key = "x"}, {.flags = 1, .key = "y", .value = "short"}});
             std::string outer = LeafBytes({{.key = "a"}, {.flags = 1, .key = "n", .value = BucketValue(0, 0, inner)}});
             b.Leaf(4, {{.flags = 1, .key = "o", .value = BucketValue(0, 0, outer)}});
           },
       .want = "page 4: store: the queue file is damaged: bucket 1 has no header"},
      {.name = "freelist lists a meta page",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {1}); },
       .want = "the freelist lists page 1, which is not free"},
      {.name = "freelist lists a reached page",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {5, 4}); },
       .want = "the freelist lists page 4, which is not free"},
      {.name = "freelist lists itself",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {2}); },
       .want = "the freelist lists page 2, which is not free"},
      {.name = "freelist lists a page twice",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {5, 5}); },
       .want = "the freelist lists page 5, which is not free"},
      {.name = "freelist lists the second page of an overflow",
       .build =
           [](PageFileBuilder& b) {
             // An overflow of 1 makes page 4 span page 5 as well, so 5 is in use although no
             // element names it.
             b.Leaf(4, {{.key = "k", .value = "v"}}, 1);
             b.Freelist(2, {5});
           },
       .want = "the freelist lists page 5, which is not free"},
      {.name = "freelist lists a page at pgid",
       .build = [](PageFileBuilder& b) { b.Freelist(2, {6}); },
       .want = "the freelist lists page 6, which is not free"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage cannot leak into the next.
    PageFileBuilder b = PageFileBuilder::Sound();
    c.build(b);
    Error err = checkFile(b.WriteTo(dir.File("q" + std::to_string(n++))));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    // tree puts "page N: " in front of an error from leaf, which moves the damage prefix to the
    // middle of the text. Other messages begin with the prefix, so it is added here.
    const bool leaf_fault = c.want.starts_with("page ") && c.want.find(kDamaged) != std::string::npos;
    EXPECT_EQ(err.text(), leaf_fault ? c.want : kDamaged + c.want);
    EXPECT_TRUE(Is(err, ErrDamaged));
  }
}

TEST(CheckFile, WalksLastInFirstOut) {
  // Branch 3 names pages 4 and 5, and page 4 spans page 5 as well. Taking the
  // last child first reaches 5, then finds 4's span running into it.
  PageFileBuilder b = PageFileBuilder::Sound();
  b.Meta(0, {.root = 3, .freelist = 2, .pgid = 6, .txid = 2});
  // Emptied because the tree now uses page 5, which must not be listed as free as well.
  b.Freelist(2, {});
  b.Branch(3, {{.key = "a", .child = 4}, {.key = "b", .child = 5}});
  b.Leaf(4, {{.key = "a", .value = "1"}}, 1);
  b.Leaf(5, {{.key = "b", .value = "2"}});
  TempDir dir;
  // Visiting page 4 first would mark 4 and 5, and page 5 would then fail as "out of range or
  // reached twice". The different wording is what proves the order.
  EXPECT_EQ(checkFile(b.WriteTo(dir.File("q"))).text(), std::string(kDamaged) + "page 5 is reached twice");
}

TEST(CheckFile, PassingShapes) {
  TempDir dir;
  EXPECT_FALSE(checkFile(dir.File("missing")));
  // A builder without pages stands for the empty file, which passes before a meta page is looked
  // for.
  EXPECT_FALSE(checkFile(PageFileBuilder().WriteTo(dir.File("empty"))));

  {
    SCOPED_TRACE("torn first meta falls back to the one at 4096, whose page size governs");
    PageFileBuilder b = PageFileBuilder::Sound(512);
    // 5120 bytes are ten pages of 512. Page 8 starts at 8 * 512 = 4096 and holds the second meta
    // page, and page 9 is the root.
    b.bytes().resize(4096 + 512 * 2);
    // The higher transaction id does not help this meta page: with a bad checksum it is dropped
    // before ids are compared.
    b.Meta(0, {.page_size = 512, .pgid = 10, .txid = 9, .bad_checksum = true});
    b.Meta(4096, {.page_size = 512, .root = 9, .freelist = 2, .pgid = 10, .txid = 3});
    // Page 8 is neither listed nor in the tree, and the file still passes: a page that nothing
    // refers to is not a fault.
    b.Freelist(2, {3, 4, 5, 6, 7});
    b.Leaf(9, {{.key = "k", .value = "v"}});
    EXPECT_FALSE(checkFile(b.WriteTo(dir.File("fallback")))) << "second meta governs";
  }
  {
    SCOPED_TRACE("equal transaction ids: the first meta governs");
    PageFileBuilder b = PageFileBuilder::Sound();
    // A root of 1 would fail the walk, so a pass shows that this meta page was not chosen.
    b.Meta(4096, {.root = 1, .freelist = 2, .pgid = 6, .txid = 2});  // broken tree, same txid
    EXPECT_FALSE(checkFile(b.WriteTo(dir.File("tie-first"))));
    PageFileBuilder c = PageFileBuilder::Sound();
    // The reverse of the case above: the broken root is now in the first meta page, and the error
    // shows that it governs even though the second is valid.
    c.Meta(0, {.root = 1, .freelist = 2, .pgid = 6, .txid = 2});
    c.Meta(4096, {.root = 3, .freelist = 2, .pgid = 6, .txid = 2});
    EXPECT_EQ(checkFile(c.WriteTo(dir.File("tie-broken"))).text(),
              std::string(kDamaged) + "page 1 is out of range or reached twice");
  }
  {
    SCOPED_TRACE("a higher transaction on the second meta wins");
    PageFileBuilder b = PageFileBuilder::Sound();
    // The newer meta page governs although its tree is broken; the check does not fall back to an
    // older one that would pass.
    b.Meta(4096, {.root = 1, .freelist = 2, .pgid = 6, .txid = 3});
    EXPECT_EQ(checkFile(b.WriteTo(dir.File("higher"))).text(),
              std::string(kDamaged) + "page 1 is out of range or reached twice");
  }
  {
    SCOPED_TRACE("count 0xFFFF: the real count follows the header and capacity is one id smaller");
    PageFileBuilder b = PageFileBuilder::Sound(128);
    std::vector<std::uint64_t> ids;
    // The ids 5 to 17 fill all 13 slots, and a pgid of 18 puts the last one just in range.
    for (std::uint64_t id = 5; id < 5 + 13; ++id) ids.push_back(id);  // (128 - 16) / 8 - 1 = 13
    b.Meta(0, {.page_size = 128, .root = 3, .freelist = 2, .pgid = 18, .txid = 2});
    b.Meta(128, {.page_size = 128, .root = 3, .freelist = 2, .pgid = 18, .txid = 1});
    b.Freelist(2, ids, 0, true);
    // The file has to cover page 17, or it would fail as shorter than its 18 pages.
    b.Raw(17, "");
    EXPECT_FALSE(checkFile(b.WriteTo(dir.File("extended"))));
    // With pgid raised to 19 the id 18 is in range, so the 14th id can only fail on capacity: 14
    // against 13.
    ids.push_back(18);
    b.Meta(0, {.page_size = 128, .root = 3, .freelist = 2, .pgid = 19, .txid = 2});
    b.Freelist(2, ids, 0, true);
    b.Raw(18, "");
    EXPECT_EQ(checkFile(b.WriteTo(dir.File("extended-full"))).text(),
              std::string(kDamaged) + "freelist page 2 is damaged");
  }
  {
    SCOPED_TRACE("inline buckets nested deeper than any stack allows");
    const std::string page = testing::NestedInline(100000);
    PageFileBuilder b = PageFileBuilder::Sound();
    // The extra 1 covers the part page that the division drops.
    const std::uint32_t overflow = static_cast<std::uint32_t>((16 + 16 + 1 + 16 + page.size()) / 4096 + 1);
    // Page 4 and its overflow pages end at 4 + overflow, so the first id not in use is 5 +
    // overflow.
    b.Meta(0, {.root = 3, .freelist = 2, .pgid = 5 + overflow, .txid = 2});
    // Page 5 now lies inside the span of page 4, so it can no longer be listed.
    b.Freelist(2, {});
    b.Leaf(4, {{.flags = 1, .key = "deep", .value = BucketValue(0, 0, page)}}, overflow);
    EXPECT_FALSE(checkFile(b.WriteTo(dir.File("deep"))));
  }
}

TEST(CheckFile, ReadFailuresThatNoFileCanProduce) {
  PageFileBuilder b = PageFileBuilder::Sound();
  {
    // The failing offset lies in the stored id of the freelist page, so the first read of that
    // page fails.
    MemorySource src(b.bytes(), 2 * 4096 + 4);
    EXPECT_EQ(checkSource(src, b.bytes().size()).text(), std::string(kDamaged) + "freelist: read: Input/output error");
  }
  {
    MemorySource src(b.bytes(), 2 * 4096 + 17);  // past the freelist's header: its ids
    Error err = checkSource(src, b.bytes().size());
    EXPECT_EQ(err.text(), std::string(kDamaged) + "freelist: read: Input/output error");
    // A failed read during the check counts as damage, unlike a failure to open the file.
    EXPECT_TRUE(Is(err, ErrDamaged));
  }
  {
    MemorySource src(b.bytes(), 4 * 4096 + 100);  // the page body, after its header was read
    EXPECT_EQ(checkSource(src, b.bytes().size()).text(), std::string(kDamaged) + "page 4: read: Input/output error");
  }
  {
    // Offset 2 of the root page lies in its header, so the failure comes before the page is marked
    // or its buffer allocated.
    MemorySource src(b.bytes(), 3 * 4096 + 2);  // the header itself
    EXPECT_EQ(checkSource(src, b.bytes().size()).text(), std::string(kDamaged) + "page 3: read: Input/output error");
  }
  {
    // A meta page that cannot be read counts as invalid.
    MemorySource src(b.bytes(), 10);
    // Only the read at offset 0 fails. Without a page size from it the second meta page is sought
    // at 4096, where this file has it.
    EXPECT_FALSE(checkSource(src, b.bytes().size())) << "the second meta should govern";
  }
}

TEST(CheckFile, FileSystemFailuresPassUnchanged) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("sub"));
  // The link's target exists, so the failure comes from the link itself and not from a missing
  // file, which would pass.
  std::filesystem::create_symlink(dir.File("sub"), dir.File("link"));
  Error err = checkFile(dir.File("link"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrDamaged));
  // The original errno value survives in the error, so a caller can tell it from damage.
  EXPECT_EQ(err.SysCode(), ELOOP);
}

}  // namespace
}  // namespace norvale::msdk::store
