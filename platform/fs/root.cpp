/*
 * Works out paths from two starting points: the root named in the environment, which is checked
 * and resolved, and the location of the running executable. The remaining helpers only rework
 * strings and touch no disk.
 */
#include "platform/fs/root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace norvale::platform {

Result<std::string> ResolvePlatformRoot(std::string_view value) {
  if (value.empty()) return Errorf("platform root: {} is not set", kPlatformRootVariable);
  if (value.front() != '/') return Errorf("platform root: {} must be an absolute path", kPlatformRootVariable);
  std::string raw(value);
  char resolved[PATH_MAX];
  // realpath needs the path to exist, so a missing root is reported here and not at its first use.
  if (::realpath(raw.c_str(), resolved) == nullptr) {
    return Errorf("platform root: {}", Error::Sys(errno, "resolve " + raw));
  }
  return std::string(resolved);
}

Result<std::string> PlatformRoot() {
  const char* v = std::getenv(kPlatformRootVariable);
  // An unset variable becomes an empty view and so gets the same error as an empty one.
  return ResolvePlatformRoot(v ? std::string_view(v) : std::string_view());
}

std::string ProgramDataDir(const std::string& root) { return root + "/ProgramData/Norvale"; }

std::string PipeDir(const std::string& root) { return root + "/pipe"; }

std::string PipePath(const std::string& root, std::string_view name) {
  return PipeDir(root) + "/" + std::string(name);
}

std::string InstallRootOf(const std::string& program_path) {
  std::filesystem::path p(program_path);
  return p.parent_path().parent_path().string();
}

Result<std::string> InstallRoot() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Errorf("install root: {}", Error::Sys(errno, "readlink /proc/self/exe"));
  buf[n] = '\0';
  return InstallRootOf(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace norvale::platform
