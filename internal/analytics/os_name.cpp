// The OS name for the "os_name" user property, read from the local machine
// hive's CurrentVersion key.
#include <charconv>

#include "internal/analytics/countries.h"
#include "platform/sysinfo/local_machine_facts.h"

namespace norvale::analytics {

namespace {

constexpr std::uint64_t kFirstWindows11Build = 22000;

}  // namespace

std::string ReadOSName(platform::SystemFacts& facts) {
  auto key = facts.OpenLocalMachineKey(platform::kCurrentVersionKey);
  if (!key.ok()) return {};
  auto build_text = (*key)->TextValue("CurrentBuildNumber");
  if (!build_text.ok() || build_text->empty()) return {};
  std::uint64_t build = 0;
  const char* end = build_text->data() + build_text->size();
  auto [ptr, ec] = std::from_chars(build_text->data(), end, build);
  if (ec != std::errc() || ptr != end) return {};
  std::string name = build < kFirstWindows11Build ? "Windows 10" : "Windows 11";
  if (auto display = (*key)->TextValue("DisplayVersion"); display.ok() && !display->empty()) {
    name += " " + *display;
  }
  return name;  // the key closes as it goes out of scope
}

std::string ReadOSName() { return ReadOSName(*platform::MachineLocalMachineFacts()); }

}  // namespace norvale::analytics
