#include "platform/power/power_source.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace norvale::power {
namespace {

// The first line of a small attribute file, or empty text when it is missing.
std::string Attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line, '\n');
  return line;
}

}  // namespace

Result<bool> OnBatteryAt(const std::string& supply_class) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(supply_class, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Error::Sys(ec.value(), "read power supplies");
  }
  bool any = false;
  bool online = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    // Batteries of attached devices (mice, keyboards) say nothing about the machine.
    if (Attribute(dir / "scope") == "Device") continue;
    any = true;
    if (Attribute(dir / "online") == "1") {
      online = true;
      if (Attribute(dir / "type") == "Mains") return false;
    }
  }
  if (ec) return Error::Sys(ec.value(), "read power supplies");
  return any && !online;
}

}  // namespace norvale::power
