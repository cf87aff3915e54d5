// The machine facts of the host layer: the operating-system version the host
// record carries (read once at composition) and the raw device facts behind
// the platform's device-signals operation. Registry values come through the
// one reader of the local machine hive (the registry stand-in first, then the
// Linux counterparts) and keep RegGetValueW's rules: a number that is not a
// REG_DWORD, or a text longer than 63 characters, is absent. Nothing here
// fails: each refused fact gives its fixed fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/host/device_facts.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/windows/session_facts.h"
#include "mivo/windows/tpm_attestor.h"
#include "platform/sysinfo/system_facts.h"

namespace mivo::windows {

struct OsFacts {
  std::string os_version;  // major.minor.build.UBR
  std::string build_text;
  std::uint32_t build = 0;
  friend bool operator==(const OsFacts&, const OsFacts&) = default;
};

// A CurrentBuildNumber text: white space trimmed, an optional "+", decimal
// digits within 32 bits; anything else is none.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

// Major and minor (fallbacks 10 and 0), build (0) and UBR (0).
OsFacts host_read_os_facts(norvale::platform::SystemFacts& local_machine);

// Where the device facts come from; each source is replaceable for tests.
struct DeviceFactSources {
  norvale::platform::SystemFacts* local_machine = nullptr;  // none: every registry value absent
  bool machine_scope = false;
  std::function<ProcessPrivilege()> privilege = process_privilege;
  const TpmAttestor* tpm = nullptr;  // none: no TPM
  std::function<SessionFacts()> session;
  std::function<std::optional<std::string>()> region;
  std::function<std::optional<std::string>()> time_zone;
};

// The facts in the order the device signals read them; never fails.
DeviceFacts host_device_signals(const DeviceFactSources& sources);

// This machine's sessions for the scope: every live utmp session for the
// machine scope, this process's own for the user scope.
SessionFacts system_session_facts(bool machine_scope);

}  // namespace mivo::windows
