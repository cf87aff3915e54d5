// The Linux side of SystemFacts (see system_facts.h).
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "platform/sysinfo/system_facts.h"

namespace norvale::platform {
namespace {

Error NotFound() { return Error::Platform(2, "The system cannot find the file specified."); }

// The leading decimal digits of `s` from `pos`, moving `pos` past them and one
// following separator; empty when there are none.
std::string Digits(const std::string& s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::string out = s.substr(start, pos - start);
  // Only a dot lets the next call continue. Another character moves `pos` to the end, so later
  // calls return empty: "6.8-rc1" yields "6", "8" and then nothing, and the 1 of "rc1" is never
  // taken for a third number.
  if (pos < s.size() && s[pos] == '.') ++pos;
  else pos = s.size();
  return out;
}

std::optional<std::uint32_t> Number(const std::string& digits) {
  // Nine digits reach at most 999,999,999, which fits 32 bits and keeps stoul from throwing.
  // Longer runs are treated as no number.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(digits));
}

// Holds what was found when the key was opened; reads touch no file. A field left unset answers as
// not found, so one class can serve the three supported keys.
class ValuesKey final : public RegistryKey {
 public:
  std::optional<std::uint32_t> major, minor;
  std::optional<std::string> build, product, machine_guid;

  Result<std::uint32_t> IntegerValue(std::string_view name) override {
    if (name == "CurrentMajorVersionNumber" && major) return *major;
    if (name == "CurrentMinorVersionNumber" && minor) return *minor;
    return NotFound();
  }
  Result<std::string> TextValue(std::string_view name) override {
    if (name == "CurrentBuildNumber" && build) return *build;
    if (name == "SystemProductName" && product) return *product;
    if (name == "MachineGuid" && machine_guid) return *machine_guid;
    return NotFound();
  }
};

class LinuxFacts final : public SystemFacts {
 public:
  explicit LinuxFacts(LinuxFactsOptions o) : o_(std::move(o)) {}

  // A supported path opens even when its source file is absent, and then its values are missing;
  // only an unsupported path fails here. Paths are compared exactly, case included.
  Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    auto key = std::make_unique<ValuesKey>();
    if (path == kCurrentVersionKey) {
      std::string release = Release();
      std::size_t pos = 0;
      // The three Digits calls share `pos` and must stay in this order: each one starts where the
      // previous one stopped.
      key->major = Number(Digits(release, pos));
      key->minor = Number(Digits(release, pos));
      std::string build = Digits(release, pos);
      if (!build.empty()) key->build = build;
    } else if (path == kBiosKey) {
      // With the default root "/" the path begins with two slashes, which Linux resolves like one.
      std::ifstream in(o_.root + "/sys/class/dmi/id/product_name");
      std::string line;
      if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        key->product = line;
      }
    } else if (path == kCryptographyKey) {
      std::ifstream in(o_.root + "/etc/machine-id", std::ios::binary);
      if (in) {
        std::string raw(4096, '\0');
        in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
        // A file shorter than the buffer ends the read early, so gcount gives the true length. The
        // text is kept as it stands, trailing newline included.
        raw.resize(static_cast<std::size_t>(in.gcount()));
        key->machine_guid = std::move(raw);
      }
    } else {
      return NotFound();
    }
    return std::unique_ptr<RegistryKey>(std::move(key));
  }

  Result<std::vector<std::string>> PreferredUILanguages() override {
    std::string language = Env("LANGUAGE");
    if (!language.empty()) {
      // LANGUAGE is a colon-separated list: "pt_BR:en" gives "pt_BR". An empty first entry, as in
      // ":en", falls through to the locale variables.
      std::string first = language.substr(0, language.find(':'));
      if (!first.empty()) return std::vector<std::string>{first};
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string v = Env(name);
      if (!v.empty()) return std::vector<std::string>{v};
    }
    return std::vector<std::string>{};
  }

 private:
  std::string Release() const {
    if (o_.kernel_release) return o_.kernel_release();
    utsname u{};
    // If uname fails, the empty release leaves the version key without values.
    if (::uname(&u) != 0) return {};
    return u.release;
  }
  std::string Env(const char* name) const {
    // An unset variable becomes an empty string, so unset and empty are handled alike.
    const char* v = o_.getenv ? o_.getenv(name) : std::getenv(name);
    return v ? v : "";
  }

  LinuxFactsOptions o_;
};

}  // namespace

std::unique_ptr<SystemFacts> LinuxSystemFacts(LinuxFactsOptions options) {
  return std::make_unique<LinuxFacts>(std::move(options));
}

}  // namespace norvale::platform
