/*
 * Reads the version key of the local machine hive and combines it with the callbacks a caller
 * supplies, producing either a version record or a wider set of device facts. Both entry points
 * open their own CurrentVersion, whose lookups yield an absent value on failure, and then choose
 * the fallback themselves. The build passes through text() and parse_build_number on both routes,
 * so the two results agree on it for the same registry content. The session reader at the end is
 * independent of the registry.
 */
#include "mivo/windows/device_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "mivo/core/text/utf8.h"

namespace mivo::windows {
namespace {

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::size_t kMaxRegistryTextUnits = 63;  // a 128-byte buffer with its NUL

// UTF-16 code units of a UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  // Works on well-formed UTF-8 only: "é" (two bytes) counts 1, while a four-byte character counts
  // once for its lead byte and once more as a pair, giving 2.
  std::size_t units = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte
    if ((c & 0xF8) == 0xF0) ++units;  // beyond the BMP: a surrogate pair
  }
  return units;
}

class CurrentVersion {
 public:
  // A null source and a key that fails to open end the same way: key_ stays empty and every lookup
  // returns nullopt.
  explicit CurrentVersion(norvale::platform::SystemFacts* hklm) {
    if (hklm == nullptr) return;
    auto opened = hklm->OpenLocalMachineKey(kCurrentVersion);
    if (opened.ok()) key_ = std::move(opened).value();
  }
  std::optional<std::uint32_t> number(std::string_view name) const {
    if (!key_) return std::nullopt;
    auto value = key_->IntegerValue(name);
    if (!value.ok()) return std::nullopt;
    return *value;
  }
  std::optional<std::string> text(std::string_view name) const {
    if (!key_) return std::nullopt;
    auto value = key_->TextValue(name);
    if (!value.ok()) return std::nullopt;
    std::string text = std::move(value).value();
    // The cut comes before the checks, so bytes after the first NUL count neither towards the
    // length nor against the UTF-8 validity.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (!mivo::utf8_valid(text) || utf16_units(text) > kMaxRegistryTextUnits) return std::nullopt;
    return text;
  }

 private:
  std::unique_ptr<norvale::platform::RegistryKey> key_;
};

// A fixed ASCII set: std::isspace depends on the locale and is undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // One sign at most is dropped: "+22631" gives 22631, while the second plus of "++1" fails the
  // digit test. A lone "+" becomes empty and gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

OsFacts host_read_os_facts(norvale::platform::SystemFacts& local_machine) {
  const CurrentVersion cv(&local_machine);
  const std::uint32_t major = cv.number("CurrentMajorVersionNumber").value_or(10);
  const std::uint32_t minor = cv.number("CurrentMinorVersionNumber").value_or(0);
  const auto build_text = cv.text("CurrentBuildNumber");
  const std::uint32_t build = build_text ? parse_build_number(*build_text).value_or(0) : 0;
  const std::uint32_t ubr = cv.number("UBR").value_or(0);
  OsFacts out;
  out.build = build;
  // Rebuilt from the number, not copied from the registry, so " 22631 " becomes "22631" and an
  // unusable text becomes "0".
  out.build_text = std::to_string(build);
  out.os_version = std::to_string(major) + "." + std::to_string(minor) + "." + out.build_text + "." +
                   std::to_string(ubr);
  return out;
}

DeviceFacts host_device_signals(const DeviceFactSources& s) {
  DeviceFacts out;
  // 1. Privilege.
  const ProcessPrivilege privilege = s.privilege ? s.privilege() : ProcessPrivilege{};
  out.region_scope = privilege.local_system ? RegionScope::system_default : RegionScope::user;
  // 2. Version: the build as the registry reader gives it; this machine has no
  //    product information and is a workstation.
  const CurrentVersion cv(s.local_machine);
  const auto build_text = cv.text("CurrentBuildNumber");
  out.build = build_text ? parse_build_number(*build_text).value_or(0) : 0;
  out.product_type = ProductType::workstation;
  // 3. Registry.
  out.ubr = cv.number("UBR");
  out.edition_id = cv.text("EditionID");
  // An exact, case-sensitive comparison; an absent value differs from the engaged optional and
  // gives false.
  out.server_core = cv.text("InstallationType") == std::optional<std::string>("Server Core");
  // 4, 5. Sessions.
  out.host_kind = s.machine_scope ? HostKind::service : HostKind::interactive;
  // Calling an empty std::function throws, so each optional callback is tested first and its facts
  // otherwise keep their defaults.
  if (s.session) {
    const SessionFacts session = s.session();
    out.remote_session = session.remote_session;
    out.protocol = session.protocol;
  }
  // 6. TPM: the manufacturer is asked only of a TPM 1.2 or 2.0.
  if (s.tpm != nullptr) {
    const auto version = s.tpm->tpm_version();
    // A failed version query counts as no TPM.
    if (version.ok() && version.value() != TpmPresence::none) {
      out.tpm_present = true;
      out.tpm_version = version.value() == TpmPresence::tpm12 ? TpmVersion::v1_2 : TpmVersion::v2_0;
      // May be absent while tpm_present stays true.
      out.tpm_manufacturer_id = s.tpm->manufacturer_id();
    }
  }
  // 7, 8. Region and time zone.
  if (s.region) out.region = s.region();
  if (s.time_zone) out.time_zone = s.time_zone();
  return out;
}

SessionFacts system_session_facts(bool machine_scope) {
  constexpr const char* kUtmp = "/var/run/utmp";
  if (machine_scope) return machine_session_facts(kUtmp);
  const char* ssh = std::getenv("SSH_CONNECTION");
  // A string_view cannot be built from a null pointer, hence the test. The view refers to the
  // environment's own storage.
  return user_session_facts(kUtmp, static_cast<int>(::getsid(0)),
                            ssh != nullptr ? std::optional<std::string_view>(ssh) : std::nullopt);
}

}  // namespace mivo::windows
