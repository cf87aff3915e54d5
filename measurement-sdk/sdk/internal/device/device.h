// The device facts every upload carries: platform, operating-system version,
// device model and locale, read once when the client is built. A fact that
// cannot be read stays empty; detection never fails.
#pragma once

#include <string>
#include <string_view>

#include "platform/sysinfo/system_facts.h"

namespace norvale::msdk::device {

struct Info {
  std::string platform;
  std::string os_version;
  std::string model;
  std::string locale;
  bool operator==(const Info&) const = default;
};

// detect on the machine's own facts, the locale normalised.
Info Detect();
// detect on `facts`, the locale normalised.
Info Detect(platform::SystemFacts& facts);

// The raw facts: "windows", "<major>.<minor>.<build>" when all three values are
// read, the firmware's product name, the first preferred UI language.
Info detect(platform::SystemFacts& facts);

// The part before the first ".", lower case, "_" as "-"; "en-us" for an empty
// text, "c" and "posix".
std::string normalizeLocale(std::string_view text);

}  // namespace norvale::msdk::device
