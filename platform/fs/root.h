// Where the Windows paths of the system live on this machine. All state sits
// under one platform root (NORVALE_PLATFORM_ROOT) so that restarts and crashes can
// be tested against a tree a test owns: %ProgramData%\Norvale maps to
// <root>/ProgramData/Norvale and the service's named pipe to <root>/pipe/<name>.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvale::platform {

// The environment variable that names the platform root.
inline constexpr const char* kPlatformRootVariable = "NORVALE_PLATFORM_ROOT";

// The platform root: NORVALE_PLATFORM_ROOT, which must be set and absolute,
// resolved with realpath.
Result<std::string> PlatformRoot();
// Resolves an explicit root the same way (absolute, realpath'd).
Result<std::string> ResolvePlatformRoot(std::string_view value);

// <root>/ProgramData/Norvale: the service's data directory.
std::string ProgramDataDir(const std::string& root);
// <root>/pipe: the folder that holds the service's pipe sockets.
std::string PipeDir(const std::string& root);
// <root>/pipe/<name>: the socket standing in for \\.\pipe\<name>.
std::string PipePath(const std::string& root, std::string_view name);

// The install root: the parent of the folder that holds the running program.
Result<std::string> InstallRoot();
// The same for an explicit program path (tests give their own layout).
std::string InstallRootOf(const std::string& program_path);

}  // namespace norvale::platform
