// norvale-network: downloads one file over HTTPS for an elevated caller, its
// sockets bound to the physical adapter (past the tunnel) or following the
// ordinary routes, as the user's app-bypass setting says.
//
//   norvale-network fetch --url HTTPS_URL --output PATH
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/http/transports_seam.h"
#include "internal/service/store/persistent.h"
#include "platform/privilege/privilege.h"

namespace norvale::nethelper {

// The largest download: 512 MiB; one byte more is refused.
inline constexpr std::int64_t kMaxDownload = std::int64_t{512} << 20;
// Everything after the option checks runs under this deadline, and the client's
// own time limit is raised to it.
inline constexpr Duration kDeadline = std::chrono::minutes(15);
// The temporary file's name in the output's folder: this prefix and a random suffix.
inline constexpr std::string_view kTempPrefix = ".download-";

inline constexpr std::string_view kUsage = "usage: norvale-network fetch --url HTTPS_URL --output PATH";

// What the helper reaches outside itself; the defaults are the machine's.
struct Environment {
  platform::AdministratorQuery is_administrator = platform::IsAdministrator;
  // The service's saved state; a missing state file gives the defaults.
  std::function<Result<store::Persistent>()> load_state;  // empty: the service's store
  network::Transports via = network::DefaultTransports();
  // Where the option parser's own message and option list go.
  std::FILE* parser_output = stderr;
};

// Runs the command line `args` (without the program name). `ctx` carries the
// clock of the 15-minute deadline.
Error Run(const Context& ctx, const std::vector<std::string>& args, const Environment& env);

// Run, then the error's text and a newline on standard error; the exit code.
int Main(const Context& ctx, const std::vector<std::string>& args, const Environment& env);

}  // namespace norvale::nethelper
