// The namespace's resolver configuration (see namespace_resolver.h).
#include "platform/iphelper/namespace_resolver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"
#include "platform/dialguard/dial_guard.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/read_file.h"

namespace norvale::iphelper {
namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr std::size_t kLimit = 64 * 1024;
// The first line of the kept configuration, naming the mount namespace it
// belongs to; the configuration itself follows.
constexpr std::string_view kKeptMark = "norvale-resolver-before ";

std::atomic<bool> g_said_unconfigurable{false};

std::string KeptDir(const std::string& root) { return root + "/dnsclient"; }
std::string KeptFile(const std::string& root) { return KeptDir(root) + "/resolv.conf.before"; }

// "<dev>:<inode>" of this process's mount namespace; empty when unreadable.
std::string MountNamespaceStamp() {
  struct stat st{};
  if (::stat("/proc/self/ns/mnt", &st) != 0) return {};
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The device and root of the topmost mount at `mount_point` in the mount
// table `mountinfo`; nullopt when nothing is mounted there.
std::optional<std::string> MountAt(const std::string& mountinfo, const std::string& mount_point) {
  std::ifstream in(mountinfo);
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (Unescape(point) == mount_point) found = device + " " + Unescape(root);
  }
  return found;
}

// The real path of /etc/resolv.conf when it is a mount of this mount
// namespace's own: the namespace was made for the process (its maker's
// differs), and the topmost mount there is not one the maker's namespace
// has as well (an inherited bind mount, such as a container's, is the
// machine's file).
std::optional<std::string> OwnResolverFile() {
  if (!platform::InPrivateNetworkNamespace()) return std::nullopt;
  const pid_t maker = platform::AncestorOutsideNamespace("mnt");
  if (maker == 0) return std::nullopt;
  char real[PATH_MAX];
  if (::realpath(kResolvConf, real) == nullptr) return std::nullopt;
  const std::string path = real;
  // The maker's table must be readable: one that cannot be read proves nothing.
  const std::string makers = fmt::format("/proc/{}/mountinfo", maker);
  if (::access(makers.c_str(), R_OK) != 0) return std::nullopt;
  auto own = MountAt("/proc/self/mountinfo", path);
  if (!own) return std::nullopt;
  auto outside = MountAt(makers, path);
  if (outside && *outside == *own) return std::nullopt;
  return path;
}

std::optional<std::string> Configurable() {
  auto path = OwnResolverFile();
  if (!path && !g_said_unconfigurable.exchange(true))
    LogLine("DNS client: the tunnel's DNS servers are recorded but not applied outside a test's own namespaces");
  return path;
}

// The kept configuration of this mount namespace; nullopt when none is kept.
// `stale` is set when one of another namespace lies there.
Result<std::optional<std::string>> ReadKept(const std::string& root, bool* stale = nullptr) {
  bool missing = false;
  auto text = platform::ReadFileBounded(KeptFile(root), kLimit + 256, missing);
  if (!text.ok()) return Errorf("resolver configuration: read the kept configuration: {}", text.error());
  if (missing) return std::optional<std::string>();
  const std::string mark = std::string(kKeptMark) + MountNamespaceStamp() + "\n";
  if (!text->starts_with(mark)) {
    if (stale) *stale = true;
    return std::optional<std::string>();
  }
  return std::optional<std::string>(text->substr(mark.size()));
}

// Rewrites the file in place (a mount point cannot be renamed over).
Error WriteInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::Sys(errno, "resolver configuration: open " + path);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error::Sys(e, "resolver configuration: write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!synced) return Error::Sys(e, "resolver configuration: sync " + path);
  return {};
}

// Serialises the changes of every process of the root.
class KeptLock {
 public:
  static Result<KeptLock> Take(const std::string& root) {
    const std::string dir = KeptDir(root);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "resolver configuration: " + dir);
    int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::Sys(errno, "resolver configuration: lock");
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error::Sys(e, "resolver configuration: lock");
    }
    return KeptLock(fd);
  }
  KeptLock(KeptLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  KeptLock(const KeptLock&) = delete;
  KeptLock& operator=(const KeptLock&) = delete;
  KeptLock& operator=(KeptLock&&) = delete;
  ~KeptLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit KeptLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

bool ResolverConfigurable() { return Configurable().has_value(); }

Error ProjectResolverServers(const std::string& root, const std::vector<std::string>& servers) {
  auto path = Configurable();
  if (!path) return {};
  auto lock = KeptLock::Take(root);
  if (!lock.ok()) return lock.error();
  bool stale = false;
  auto kept = ReadKept(root, &stale);
  if (!kept.ok()) return kept.error();

  if (servers.empty()) {
    if (!*kept) {
      // A configuration kept in a namespace that is gone has no file to go back to.
      if (stale && ::unlink(KeptFile(root).c_str()) != 0 && errno != ENOENT)
        return Error::Sys(errno, "resolver configuration: forget the kept configuration");
      return {};
    }
    NV_RETURN_IF_ERROR(WriteInPlace(*path, **kept));
    if (::unlink(KeptFile(root).c_str()) != 0 && errno != ENOENT)
      return Error::Sys(errno, "resolver configuration: forget the kept configuration");
    return {};
  }

  if (!*kept) {
    // Kept first, so that the configuration survives whatever happens next.
    bool missing = false;
    auto current = platform::ReadFileBounded(*path, kLimit, missing);
    if (!current.ok()) return Errorf("resolver configuration: read {}: {}", *path, current.error());
    if (current->size() > kLimit) return Error::New("resolver configuration: " + *path + " is too large to keep");
    const std::string text = std::string(kKeptMark) + MountNamespaceStamp() + "\n" + *current;
    NV_RETURN_IF_ERROR(platform::WriteFileAtomic(KeptFile(root), text, ".resolv-"));
  }
  std::string text = "# Name resolution through the tunnel; the previous configuration returns when it ends.\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return WriteInPlace(*path, text);
}

std::string AdaptersResolverFile(const std::string& root) {
  if (!root.empty()) {
    auto kept = ReadKept(root);
    if (kept.ok() && *kept) return KeptFile(root);
  }
  return kResolvConf;
}

}  // namespace norvale::iphelper
