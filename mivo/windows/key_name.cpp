/*
 * Turns an app key, environment, data directory and scope into the installation key's name, and
 * supplies the machine GUID that a user-scope name also needs. The file source and the registry
 * source end in the same text rules, and both read when called, not when built. The derivation
 * checks path, GUID and app key in that order and returns the first failure.
 */
#include "mivo/windows/key_name.h"

#include <fstream>
#include <iterator>

#include "mivo/core/config/contract.h"
#include "mivo/core/text/utf8.h"
#include "platform/keyname/installation_key.h"
#include "platform/sysinfo/local_machine_facts.h"

namespace mivo::windows {

// These words go into the derived name, so changing one would leave existing keys unfindable under
// their old names.
std::string_view key_environment_name(SdkEnvironment environment) {
  switch (environment) {
    case SdkEnvironment::development: return "DEVELOPMENT";
    case SdkEnvironment::staging: return "STAGING";
    case SdkEnvironment::production: break;
  }
  return "PRODUCTION";
}

// Cuts at the first NUL before checking anything, so later bytes do not matter here. Length is
// counted before trimming: 62 letters and two spaces make 64 units and are refused.
std::optional<std::string> machine_guid_from_text(std::string_view raw) {
  if (const std::size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  if (!utf8_valid(raw)) return std::nullopt;
  // 63 UTF-16 code units and the terminating NUL fill the 128-byte buffer.
  std::size_t units = 0;
  for (unsigned char c : raw) {
    // Continuation bytes add nothing, and a four-byte sequence adds two units, its surrogate pair.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  if (units > 63) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = raw.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = raw.find_last_not_of(kSpace);
  return std::string(raw.substr(first, last - first + 1));
}

MachineGuidSource machine_id_file_source(std::string path) {
  return [path = std::move(path)]() -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // More than the registry's 128 bytes cannot fit anyway.
    std::string raw(129, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    // A shorter file ends the read early, but gcount still gives the bytes received; a 129th byte
    // proves the file too long.
    raw.resize(static_cast<std::size_t>(in.gcount()));
    if (raw.size() > 128) return std::nullopt;
    return machine_guid_from_text(raw);
  };
}

MachineGuidSource local_machine_guid_source(std::shared_ptr<norvale::platform::SystemFacts> facts) {
  return [facts = std::move(facts)]() -> std::optional<std::string> {
    if (!facts) return std::nullopt;
    auto key = facts->OpenLocalMachineKey(norvale::platform::kCryptographyKey);
    if (!key.ok()) return std::nullopt;
    norvale::Result<std::string> raw = (*key)->TextValue("MachineGuid");
    if (!raw.ok()) return std::nullopt;
    // The whole stored text must fit the 128-byte buffer, whatever follows a NUL.
    std::size_t units = 0;
    // A 36-character GUID, a NUL and 40 more characters make 77 units: refused here, though
    // machine_guid_from_text alone would accept the first 36.
    for (unsigned char c : *raw) {
      if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
    }
    if (units > 63) return std::nullopt;
    return machine_guid_from_text(*raw);
  };
}

MachineGuidSource machine_guid_source() {
  return local_machine_guid_source(std::shared_ptr<norvale::platform::SystemFacts>(
      norvale::platform::MachineLocalMachineFacts()));
}

Checked<std::string, KeyNameFailure> key_derive_installation_key_name(const HostCrypto& crypto,
                                                                      std::string_view app_key,
                                                                      SdkEnvironment environment,
                                                                      std::string_view data_directory,
                                                                      bool machine_scope,
                                                                      const MachineGuidSource& machine_guid) {
  if (!utf8_valid(data_directory)) return KeyNameFailure::path_not_unicode;
  std::optional<std::string> guid;
  if (!machine_scope) {
    if (machine_guid) guid = machine_guid();
    if (!guid || guid->empty()) return KeyNameFailure::machine_guid_unreadable;
  }
  // The fingerprint itself is dropped; the call serves to validate the app key.
  if (!config_app_key_fingerprint(crypto, app_key).ok()) return KeyNameFailure::app_key_invalid;
  // The one rule the service also uses to find these keys again at uninstall.
  const std::string folder = norvale::platform::CanonicalDataDirectory(data_directory);
  // An absent GUID selects the machine-scope form. The view borrows from guid, which outlives the
  // call.
  return norvale::platform::InstallationKeyName(app_key, key_environment_name(environment), folder,
                                                guid ? std::optional<std::string_view>(*guid) : std::nullopt);
}

}  // namespace mivo::windows
