// The one reader of the local machine hive: a value the registry stand-in
// holds wins; otherwise its Linux counterpart answers (LinuxSystemFacts). A
// value present in the stand-in with another type fails as RegGetValueW would
// (1630), rather than falling through to a different source.
#pragma once

#include <memory>

#include "platform/registry/registry.h"
#include "platform/sysinfo/system_facts.h"

namespace norvale::platform {

inline constexpr std::uint32_t kErrorUnsupportedType = 1630;

// `stand_in` may be null (no platform root): then only `linux_facts` answers.
// Languages come from `linux_facts`.
std::unique_ptr<SystemFacts> LocalMachineFacts(const registry::Registry* stand_in,
                                               std::unique_ptr<SystemFacts> linux_facts);

// The machine's reader: the machine registry when the platform root is set,
// over LinuxSystemFacts().
std::unique_ptr<SystemFacts> MachineLocalMachineFacts();

}  // namespace norvale::platform
