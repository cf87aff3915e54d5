/*
 * Checks the old crash.log and sets it aside before opening the path with truncation, which would
 * destroy the evidence, then passes the new descriptor to the registrar.
 */
#include "internal/logfile/crash_output.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash/fatal_output.h"

namespace norvale::logfile {

CrashOutputResult CrashOutput(const std::string& data_dir) {
  return CrashOutput(data_dir, platform::RegisterFatalOutput);
}

CrashOutputResult CrashOutput(const std::string& data_dir, const FatalOutputRegistrar& registrar) {
  const std::string path = data_dir + "/crash.log";
  CrashOutputResult out;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A failed rename is not fatal: the truncation below empties the file anyway.
    (void)::rename(path.c_str(), (path + ".1").c_str());
    // Set before the open, so the finding survives a later failure.
    out.crashed = true;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.err = Error::Sys(errno, "open " + path);
    return out;
  }
  // The descriptor is closed right after this call, so a registrar that needs it longer must
  // duplicate it.
  out.err = registrar(fd);
  ::close(fd);
  return out;
}

}  // namespace norvale::logfile
