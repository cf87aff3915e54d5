// Device facts (see device.h).
#include "measurement-sdk/sdk/internal/device/device.h"

#include <fmt/format.h>

namespace norvale::msdk::device {

Info detect(platform::SystemFacts& facts) {
  Info info;
  info.platform = "windows";
  if (auto key = facts.OpenLocalMachineKey(platform::kCurrentVersionKey); key.ok()) {
    auto major = (*key)->IntegerValue("CurrentMajorVersionNumber");
    auto minor = (*key)->IntegerValue("CurrentMinorVersionNumber");
    auto build = (*key)->TextValue("CurrentBuildNumber");
    // The version is set whole or not at all, so one unreadable value leaves it empty.
    if (major.ok() && minor.ok() && build.ok()) info.os_version = fmt::format("{}.{}.{}", *major, *minor, *build);
  }
  if (auto key = facts.OpenLocalMachineKey(platform::kBiosKey); key.ok()) {
    info.model = (*key)->TextValue("SystemProductName").value_or("");
  }
  if (auto langs = facts.PreferredUILanguages(); langs.ok() && !langs->empty()) info.locale = langs->front();
  return info;
}

Info Detect(platform::SystemFacts& facts) {
  Info info = detect(facts);
  info.locale = normalizeLocale(info.locale);
  return info;
}

Info Detect() {
  // `facts` has to outlive the call; the returned Info holds its own strings.
  auto facts = platform::LinuxSystemFacts();
  return Detect(*facts);
}

std::string normalizeLocale(std::string_view text) {
  // find gives npos when there is no dot, and substr then keeps the whole text.
  std::string s(text.substr(0, text.find('.')));
  for (char& c : s) {
    // ASCII ranges do not depend on the process locale, as tolower would.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  // Tested after lower-casing, so "C.UTF-8" has become "c" here.
  if (s.empty() || s == "c" || s == "posix") return "en-us";
  return s;
}

}  // namespace norvale::msdk::device
