// The catalogue's CSV rules, one case per rule, over lines as the parser hands
// them to the reader.
#include "internal/service/catalogue/lenient_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::catalogue {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Runs each rule's input through the reader and compares the records or the error text. The input
// is first cut at line feeds, then handed over one line at a time by a callback, as the reader
// expects. Records are gathered until the reader reports the end or fails. The text after the last
// line feed counts as a line even when empty, so "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

// An error discards the records read before it, so a failing case can check only the error text.
Result<Records> ReadAll(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  // The callback keeps its own position and goes on returning nothing once the lines run out. It
  // refers to `lines`, which is declared before the reader and so outlives it.
  LenientCsvReader reader([&lines, i = std::size_t{0}]() mutable -> std::optional<std::string_view> {
    if (i == lines.size()) return std::nullopt;
    return lines[i++];
  });
  Records out;
  std::vector<std::string_view> fields;
  for (;;) {
    auto more = reader.Next(fields);
    if (!more.ok()) return more.error();
    if (!*more) return out;
    // Copies the fields into owned strings, because the next call to the reader clears the buffer
    // that some views point into.
    out.emplace_back(fields.begin(), fields.end());
  }
}

TEST(LenientCsvTest, Rules) {
  struct Case {
    const char* name;
    std::string_view input;
    Records want;
    // Empty when the input must parse; otherwise `want` is left unset and not compared.
    std::string want_err;
  };
  const Case cases[] = {
      {.name = "plain", .input = "a,b,c\n1,2,3", .want = {{"a", "b", "c"}, {"1", "2", "3"}}},
      {.name = "spaces are kept", .input = " a , b\n1 ,\t2", .want = {{" a ", " b"}, {"1 ", "\t2"}}},
      {.name = "empty fields", .input = "a,b,c\n,,\n\"\",x,", .want = {{"a", "b", "c"}, {"", "", ""}, {"", "x", ""}}},
      {.name = "doubled quote in a quoted field", .input = "\"x\"\"y\",z", .want = {{"x\"y", "z"}}},
      {.name = "quote inside an unquoted field", .input = "a\"b,c\"", .want = {{"a\"b", "c\""}}},
      {.name = "lone quote inside a quoted field", .input = "\"a\"b\",c", .want = {{"a\"b", "c"}}},
      {.name = "quoted comma", .input = "\"a,b\",c", .want = {{"a,b", "c"}}},
      {.name = "quoted field over a line feed", .input = "h1,h2\n\"a\nb\",c\nd,e",
       .want = {{"h1", "h2"}, {"a\nb", "c"}, {"d", "e"}}},
      {.name = "open quote runs to the end", .input = "h1,h2\nx,\"abc\ndef,g",
       .want = {{"h1", "h2"}, {"x", "abc\ndef,g"}}},
      {.name = "closing quote then text at the end", .input = "\"a\"b", .want = {{"a\"b"}}},
      {.name = "carriage return at a line end", .input = "a,b\r\n1,\"2\"\r", .want = {{"a", "b"}, {"1", "2"}}},
      {.name = "carriage return inside a field", .input = "a\rb,c", .want = {{"a\rb", "c"}}},
      {.name = "empty lines skipped", .input = "a,b\n\n\r\n1,2", .want = {{"a", "b"}, {"1", "2"}}},
      {.name = "a field fewer", .input = "a,b\n1,2\n3", .want_err = "record on line 3: wrong number of fields"},
      {.name = "a field more", .input = "a,b\n1,2,3", .want_err = "record on line 2: wrong number of fields"},
      {.name = "line of a record that began on an earlier line", .input = "a,b\n\"1\n2\",3\n4",
       .want_err = "record on line 4: wrong number of fields"},
      {.name = "line counts skipped empty lines", .input = "a,b\n\n1", .want_err = "record on line 3: wrong number of fields"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = ReadAll(c.input);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_err);
      continue;
    }
    // A failed assertion here leaves the whole test, as reading the value of a failed result must
    // not happen; a mismatch below lets later cases run.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace norvale::catalogue
