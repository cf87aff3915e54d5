// norvale-scm: the service manager's supervisor program. Callers with
// administrator rights start it on demand with the platform root as its only
// argument; it leaves its caller at once, in a session of its own (so a
// terminal's Ctrl+C never reaches it), and serves that root until no service
// is registered.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/fs/root.h"
#include "platform/scm/paths.h"
#include "platform/scm/supervisor.h"

int main(int argc, char** argv) {
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: norvale-scm <platform root>\n");
    return 2;
  }
  auto root = norvale::platform::ResolvePlatformRoot(argv[1]);
  if (!root.ok()) {
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return 1;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "norvale-scm: must run as root\n");
    return 1;
  }
  // Leave the caller: the parent ends at once, the child leads a new session.
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  if (::chdir("/") != 0) _exit(1);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  // Its own messages go to a root-only file beside its database.
  const std::string log = norvale::platform::scm::ManagerDir(*root) + "/manager.log";
  ::mkdir(norvale::platform::scm::ManagerDir(*root).c_str(), 0755);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(out);
  }
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  _exit(norvale::platform::scm::RunSupervisor(*root));
}
