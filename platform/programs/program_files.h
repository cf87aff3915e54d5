// Where the product's programs are on this machine. The service names them as
// on Windows, relative to its own folder ("norvale-network.exe",
// "openvpn\openvpn.exe"); here they sit at the same place without ".exe"
// beside or below the running program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvale::platform {

// The running program's own path (/proc/self/exe), or the override of a test.
Result<std::string> OwnProgramPath();

// The path of a program named as on Windows relative to the running
// program's folder: backslashes become slashes and a final ".exe" goes.
Result<std::string> ProgramFile(std::string_view windows_name);

// The same for an explicit program folder.
std::string ProgramFileIn(const std::string& folder, std::string_view windows_name);

// Tests: makes OwnProgramPath return `path` (empty: the real one again).
void SetOwnProgramPathForTest(std::string path);

}  // namespace norvale::platform
