/*
 * Checks that errors keep their text, identity and codes however they are wrapped, joined or
 * marked, and that Result carries either a value or such an error. Sentinels are placed at known
 * depths and then looked up with Is, next to a second sentinel or a lookalike that must not match.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace norvale {
namespace {

const Error ErrSentinel = Error::Sentinel("sentinel failure");
const Error ErrOther = Error::Sentinel("other failure");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(Wrap(e, "ctx"));
  EXPECT_FALSE(Join(Error(), Error()));
}

// Errorf picks causes by argument type, so the sentinel is wrapped in any position, while the
// integer 3 and the string only add to the text.
TEST(Error, FormatPositionsWrapTheCause) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  Case cases[] = {
      {.name = "end", .err = Errorf("load service state: {}", ErrSentinel), .want = "load service state: sentinel failure"},
      {.name = "start", .err = Errorf("{}: {}", ErrSentinel, "detail 7"), .want = "sentinel failure: detail 7"},
      {.name = "middle",
       .err = Errorf("start the service: {} attempts failed: {}", 3, ErrSentinel),
       .want = "start the service: 3 attempts failed: sentinel failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.want);
    EXPECT_TRUE(Is(c.err, ErrSentinel));
    EXPECT_FALSE(Is(c.err, ErrOther));
  }
}

TEST(Error, IsThroughThreeLevelsOfWrapAndJoin) {
  Error level1 = Errorf("read: {}", ErrSentinel);
  // Join puts each text on its own line, and Wrap then prefixes the whole, so "outer: " stands
  // before the first line only.
  Error level2 = Join(Error::New("primary"), level1);
  Error level3 = Wrap(level2, "outer");
  EXPECT_TRUE(Is(level3, ErrSentinel));
  EXPECT_EQ(level3.text(), "outer: primary\nread: sentinel failure");

  // The empty error in the middle adds neither a cause nor a blank line. The sentinel now sits
  // below a join, a wrap, another wrap, another join and an Errorf.
  Error joined = Join(ErrOther, Error(), Wrap(level3, "clean-up"));
  EXPECT_TRUE(Is(joined, ErrOther));
  EXPECT_TRUE(Is(joined, ErrSentinel));
  EXPECT_EQ(joined.text(), "other failure\nclean-up: outer: primary\nread: sentinel failure");
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // The text is equal but the node is new, so Is must not match it.
  Error lookalike = Error::New("sentinel failure");
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
}

TEST(Error, NotExistThroughWrapping) {
  EXPECT_TRUE(IsNotExist(Wrap(Error::Sys(ENOENT, "open /x"), "read state")));
  EXPECT_FALSE(IsNotExist(Error::Sys(EACCES, "open /x")));
  // Platform code 2 means a missing file and is found through the wrapper; 1060, a missing
  // service, does not count as not-exist.
  EXPECT_TRUE(IsNotExist(Errorf("query: {}", Error::Platform(2, "The system cannot find the file specified."))));
  EXPECT_FALSE(IsNotExist(Error::Platform(1060, "The specified service does not exist as an installed service.")));
  EXPECT_EQ(Wrap(Error::Platform(1056, "already running"), "start").PlatformCode(), 1056u);
  // The part after the colon is the C library's own message for ENOENT.
  EXPECT_EQ(Error::Sys(ENOENT, "open /x").text(), "open /x: No such file or directory");
}

TEST(Error, BusyMarkKeepsText) {
  Error busy = MarkBusy(Errorf("connect: {}", ErrSentinel));
  EXPECT_EQ(busy.text(), "connect: sentinel failure");
  EXPECT_TRUE(IsBusy(Wrap(busy, "pipe")));
  EXPECT_TRUE(Is(busy, ErrSentinel));
  // MarkBusy builds a new node around the error, so the sentinel it wraps does not become busy
  // itself.
  EXPECT_FALSE(IsBusy(ErrSentinel));
}

Result<int> Parse(bool good) {
  // Both returns convert implicitly: an Error makes a failed Result, an int a successful one.
  if (!good) return Errorf("parse: {}", ErrSentinel);
  return 42;
}

TEST(Result, ValueOrError) {
  auto good = Parse(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  // A successful Result reports an empty error, which tests false.
  EXPECT_FALSE(good.error());
  auto bad = Parse(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSentinel));
  EXPECT_EQ(bad.value_or(7), 7);
}

// A Result whose value type a Result converts to (bool, through its explicit
// test) must still copy as itself: an error stays an error, false stays false.
TEST(Result, OfBoolCopiesAsItself) {
  Result<bool> failed = Error::New("query failed");
  Result<bool> no = false;
  Result<bool> copy_failed = failed;
  Result<bool> copy_no = no;
  // Starting from true means the assignment has to replace a held value with an error, not just
  // copy over another error.
  Result<bool> assigned = true;
  assigned = failed;
  ASSERT_FALSE(copy_failed.ok());
  EXPECT_EQ(copy_failed.error().text(), "query failed");
  // ok() tells whether a value is present, not what it is, so a Result holding false is still a
  // success.
  ASSERT_TRUE(copy_no.ok());
  EXPECT_FALSE(*copy_no);
  EXPECT_FALSE(assigned.ok());
}

}  // namespace
}  // namespace norvale
