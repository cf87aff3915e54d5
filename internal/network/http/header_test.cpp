// Header fields: names without case, several values, spelling kept.
#include "internal/network/http/header.h"

#include <gtest/gtest.h>

#include "internal/network/http/status_text.h"

namespace norvale::network {
namespace {

// Checks that header names match in any case while order and spelling are kept, and that a status
// line falls back to the standard reason when the server sent none.
TEST(Header, NamesIgnoreCaseAndKeepSpellingAndOrder) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("x-custom", "v");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("X-Custom"), "v");
  EXPECT_EQ(h.Get("missing"), "");
  // Both earlier spellings are replaced by one field, which moves behind x-custom.
  h.Set("set-cookie", std::vector<std::string>{"c=3"});
  EXPECT_EQ(h.Fields(), (std::vector<Header::Field>{{"x-custom", "v"}, {"set-cookie", "c=3"}}));
  h.Del("X-CUSTOM");
  EXPECT_FALSE(h.Has("x-custom"));
}

TEST(StatusText, ServerReasonElseStandard) {
  EXPECT_EQ(StatusText(429, "Too Many Requests"), "429 Too Many Requests");
  EXPECT_EQ(StatusText(429, "Slow Down"), "429 Slow Down");
  EXPECT_EQ(StatusText(429, ""), "429 Too Many Requests");
  // 599 has no standard reason, so the code stands alone.
  EXPECT_EQ(StatusText(599, ""), "599");
}

}  // namespace
}  // namespace norvale::network
