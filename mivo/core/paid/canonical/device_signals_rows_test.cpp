// The device-signal rows the evidence relies on, checked against the shared
// normalisation: invalid UTF-8 bytes, cuts and the all-absent written form.
#include <gtest/gtest.h>

#include "mivo/core/paid/canonical/canonical.h"
#include "mivo/core/wire/paid/device_signals.h"

namespace mivo {
namespace {

TEST(EvidenceDeviceSignals, CleanRows) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a\xff" "b", 64, "a?b"},            // one invalid byte, one "?"
      {"a\xe2\x82", 64, "a??"},            // a cut sequence: each byte
      {"\xc3\x28", 64, "?("},              // bad continuation
      {"\xC3\x89", 64, "?"},               // "É" is one character
      {"\xF0\x9F\x98\x80x", 64, "?x"},     // an astral character
      {std::string(70, 'x'), 64, std::string(64, 'x')},
      {std::string(130, 'y'), 128, std::string(128, 'y')},
      {"\u00A0\u2028 Pro \u3000", 64, "Pro"},
      {"\u00A0 \t", 64, std::nullopt},
      {std::string("\0", 1), 64, "?"},     // U+0000 is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(clean_signal_text(c.in, c.limit), c.want) << c.in;
}

TEST(EvidenceDeviceSignals, AllAbsentFactsCanonicalText) {
  const WindowsDeviceSignals signals = normalize_device_signals(DeviceFacts{});
  Checked<std::string> text = evidence_canonical_text(device_signals_to_value(signals));
  ASSERT_TRUE(text.ok());
  for (const char* absent : {R"("ubr":null)", R"("product_info":null)", R"("edition_id":null)", R"("version":null)",
                             R"("manufacturer_id":null)", R"("region":null)", R"("time_zone":null)",
                             R"("protocol":"unknown")"}) {
    EXPECT_NE(text->find(absent), std::string::npos) << absent << " in " << *text;
  }
}

}  // namespace
}  // namespace mivo
