// Program paths (see program_files.h).
#include "platform/programs/program_files.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace norvale::platform {
namespace {

// Finds sibling programs by cutting the last component off the running program's path and joining
// the translated Windows name to what remains. The path is the process-wide override when one is
// set, otherwise the link read anew on each call; the mutex guards the override alone.
std::mutex g_mu;
std::string g_override;

}  // namespace

Result<std::string> OwnProgramPath() {
  {
    std::lock_guard lock(g_mu);
    if (!g_override.empty()) return g_override;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Error::Sys(errno, "own program path");
  // readlink cuts a long path without an error, so a completely filled buffer counts as too long.
  if (static_cast<std::size_t>(n) >= sizeof buf) return Error::New("own program path: too long");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ProgramFileIn(const std::string& folder, std::string_view windows_name) {
  std::string rel(windows_name);
  for (auto& c : rel)
    if (c == '\\') c = '/';
  // The length test keeps a bare ".exe" from becoming an empty name.
  if (rel.size() > 4 && rel.ends_with(".exe")) rel.resize(rel.size() - 4);
  return folder + "/" + rel;
}

Result<std::string> ProgramFile(std::string_view windows_name) {
  auto self = OwnProgramPath();
  if (!self.ok()) return self.error();
  auto slash = self->rfind('/');
  std::string folder = slash == std::string::npos ? "." : self->substr(0, slash);
  return ProgramFileIn(folder, windows_name);
}

void SetOwnProgramPathForTest(std::string path) {
  std::lock_guard lock(g_mu);
  g_override = std::move(path);
}

}  // namespace norvale::platform
