// Facts about the machine and its user that Windows keeps in the local machine
// registry hive and the user's language settings: values under HKLM keys and
// the preferred user-interface languages. On Linux the few values the product
// reads come from their Linux counterparts (the kernel release, the firmware's
// product name, the locale environment); tests use the fake beside this file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvale::platform {

// "SOFTWARE\Microsoft\Windows NT\CurrentVersion" and "HARDWARE\DESCRIPTION\System\BIOS".
inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";
// "SOFTWARE\Microsoft\Cryptography" (MachineGuid).
inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

// One open key, for reading values. Closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // A REG_DWORD value.
  virtual Result<std::uint32_t> IntegerValue(std::string_view name) = 0;
  // A REG_SZ value.
  virtual Result<std::string> TextValue(std::string_view name) = 0;
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // Opens `path` under the local machine hive for reading values.
  virtual Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) = 0;
  // The user's preferred user-interface languages by name, most preferred first.
  virtual Result<std::vector<std::string>> PreferredUILanguages() = 0;
};

struct LinuxFactsOptions {
  // Where /sys is looked for ("/" for the machine's own).
  std::string root = "/";
  // The kernel release ("6.1.0-18-amd64"); uname's when empty.
  std::function<std::string()> kernel_release;
  // The environment; the process's when empty.
  std::function<const char*(const char*)> getenv;
};

// CurrentVersion: CurrentMajorVersionNumber and CurrentMinorVersionNumber are
// the kernel release's first two numbers, CurrentBuildNumber its third as text
// ("6.1.0-18-amd64" gives 6, 1, "0"). BIOS: SystemProductName from
// sys/class/dmi/id/product_name. Cryptography: MachineGuid is the text of
// etc/machine-id as stored (its first 4,096 bytes). Languages: the first entry of LANGUAGE, else
// the first set of LC_ALL, LC_MESSAGES and LANG.
std::unique_ptr<SystemFacts> LinuxSystemFacts(LinuxFactsOptions options = {});

}  // namespace norvale::platform
