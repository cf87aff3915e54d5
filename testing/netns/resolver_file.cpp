// The test's resolver file (see resolver_file.h).
#include "testing/netns/resolver_file.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvale::testing::netns {
namespace {

// Gives a test its own resolver configuration by bind-mounting a temporary file over the system
// path, after checking that the mount namespace is separate from the parent's and, where readable,
// process 1's. The returned object owns the mount and the folder, and its destructor undoes both.
// Reads and lookups go through the system path, so they see whatever was written there since.
constexpr char kResolvConf[] = "/etc/resolv.conf";

Result<ino_t> MountNamespace(const std::string& proc) {
  struct stat st{};
  if (::stat((proc + "/ns/mnt").c_str(), &st) != 0) return Error::Sys(errno, "stat " + proc + "/ns/mnt");
  return st.st_ino;
}

}  // namespace

Result<std::unique_ptr<ResolverFile>> ResolverFile::Mount(const std::string& text) {
  auto own = MountNamespace("/proc/self");
  if (!own.ok()) return own.error();
  // The parent's must be readable; process 1's may be hidden (a sandbox).
  for (const std::string& other : {"/proc/" + std::to_string(::getppid()), std::string("/proc/1")}) {
    auto theirs = MountNamespace(other);
    if (!theirs.ok()) {
      // Not being able to inspect process 1 is tolerated, since the parent has already been
      // compared by this point.
      if (other == "/proc/1") continue;
      return theirs.error();
    }
    if (*theirs == *own)
      return Error::New("resolver file: the test shares its mount namespace with " + other +
                        " (run it under unshare -m); /etc/resolv.conf is left alone");
  }
  // Mounts made here must not propagate back to the namespace it came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Error::Sys(errno, "make mounts private");
  // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
  char tmpl[] = "/tmp/norvale-resolver-file-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::Sys(errno, "mkdtemp");
  std::unique_ptr<ResolverFile> file(new ResolverFile());
  // Recorded at once, so that any later error return removes the folder through the destructor.
  // mkdtemp creates it with mode 0700; the chmod lets other users' processes reach the file.
  file->dir_ = tmpl;
  ::chmod(tmpl, 0755);
  const std::string path = file->dir_ + "/resolv.conf";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Error::Sys(errno, "create " + path);
    // A short write counts as a failure, so a partial configuration is not mounted.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return Error::New("write " + path);
  }
  if (::mount(path.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) != 0)
    return Error::Sys(errno, "bind-mount " + path + " over /etc/resolv.conf");
  // Set only after the bind mount succeeded; otherwise the destructor would try to unmount
  // something this object did not mount.
  file->mounted_ = true;
  file->original_ = text;
  return file;
}

ResolverFile::~ResolverFile() {
  // The detaching unmount succeeds even while a process still has the file open. It comes before
  // the folder is deleted, so the system path shows the underlying file again first.
  if (mounted_) (void)::umount2(kResolvConf, MNT_DETACH);
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string ResolverFile::LookUp(const std::string& name) {
  // A fresh local state makes res_ninit read the configuration on each call, so a change since the
  // last lookup takes effect. res_nquery asks for the name as given, without applying the search
  // list.
  struct __res_state state{};
  if (res_ninit(&state) != 0) return {};
  unsigned char answer[512];
  const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  res_nclose(&state);
  ns_msg msg;
  ns_rr rr;
  // Examines the first answer record alone: if that is a CNAME, the result is empty. The length
  // check ensures the four bytes inet_ntop reads are there.
  if (n <= 0 || ns_initparse(answer, n, &msg) != 0 || ns_msg_count(msg, ns_s_an) < 1 ||
      ns_parserr(&msg, ns_s_an, 0, &rr) != 0 || ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
  return text;
}

// Yields an empty string when the file cannot be opened.
std::string ResolverFile::Current() {
  std::ifstream in(kResolvConf);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace norvale::testing::netns
