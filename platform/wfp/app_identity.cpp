// Application identities and their program groups (see app_identity.h).
#include "platform/wfp/app_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/wfp/records.h"

namespace norvale::platform::wfp {
namespace {

// Gives each program file an identity string and each identity a cgroup v2 folder, at
// <mount>/norvale-<hash>/app-<hash>. ProgramGroups::Open finds the mount and derives the folder
// for a platform root; the other methods build paths below it, create them and move processes in.
// Nothing is stored: the names are recomputed from the same strings each time, so removal finds
// the groups only when given the same root text. A hash here is the first 8 digest bytes, written
// as 16 hex digits.
std::string Sha256Hex16(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The cgroup v2 mount point and whether it is read-only, from mountinfo.
std::optional<std::pair<std::string, bool>> FindCgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // A mountinfo line has a varying number of optional fields before the " - " separator, so the
    // file system type can only be found by looking behind it.
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, devno, root, mount, options;
    head >> id >> parent >> devno >> root >> mount >> options;
    // The option must be the whole first entry: "ro" and "ro,nosuid" count as read-only,
    // "rw,nosuid" does not.
    bool ro = options == "ro" || options.starts_with("ro,");
    return std::make_pair(mount, ro);
  }
  return std::nullopt;
}

// Sends the text in one write, as a kernel control file expects. There is no O_CREAT, so a missing
// file is an error.
Error WriteSmall(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + path);
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(text.size())) return Error::Sys(n < 0 ? e : EIO, "write " + path);
  return {};
}

}  // namespace

std::string GroupName(std::string_view identity) { return "app-" + Sha256Hex16(identity); }

Result<std::string> AppIdentityOf(const std::string& path) {
  char buf[PATH_MAX];
  // Resolves symbolic links and relative parts, so different paths to one file share an identity
  // and therefore a group.
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::Platform(ERROR_FILE_NOT_FOUND, "file not found");
    return Error::Sys(errno, "application identity");
  }
  std::string id(buf);
  // The NUL counts towards the string's size: "/usr/bin/curl" becomes 14 bytes. It is hashed too,
  // so a bare path without it would name another group.
  id.push_back('\0');
  return id;
}

Result<ProgramGroups> ProgramGroups::Open(const std::string& root) {
  auto mount = FindCgroup2Mount();
  if (!mount) return Error::New("no cgroup v2 file system");
  if (mount->second) return Error::New("the cgroup v2 file system is read-only");
  if (::access(mount->first.c_str(), W_OK) != 0) return Error::Sys(errno, "cgroup v2 file system");
  ProgramGroups g;
  g.mount_ = mount->first;
  g.root_name_ = "norvale-" + Sha256Hex16(root);
  g.root_dir_ = g.mount_ + "/" + g.root_name_;
  return g;
}

std::string ProgramGroups::Dir(std::string_view identity) const { return root_dir_ + "/" + GroupName(identity); }

std::string ProgramGroups::NftPath(std::string_view identity) const {
  constexpr std::string_view kBase = "/sys/fs/cgroup";
  std::string rel;
  if (mount_ == kBase) {
    // With the mount at the base itself the result is "norvale-<hash>/app-<hash>"; a mount at
    // /sys/fs/cgroup/unified puts "unified/" in front. The slash in the second test keeps a
    // sibling such as /sys/fs/cgroup2 from matching.
    rel = root_name_;
  } else if (mount_.starts_with(std::string(kBase) + "/")) {
    rel = mount_.substr(kBase.size() + 1) + "/" + root_name_;
  } else {
    return "";
  }
  return rel + "/" + GroupName(identity);
}

Error ProgramGroups::Ensure(std::string_view identity) const {
  // mkdir makes one level at a time, so the root folder comes first. An existing folder is fine,
  // which makes repeated calls harmless.
  if (::mkdir(root_dir_.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys(errno, "create program groups");
  std::string dir = Dir(identity);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys(errno, "create program group");
  return {};
}

Error ProgramGroups::Join(std::string_view identity, pid_t pid) const {
  if (auto err = Ensure(identity)) return err;
  return WriteSmall(Dir(identity) + "/cgroup.procs", std::to_string(pid));
}

Error RemoveProgramGroups(const std::string& root) {
  auto groups = ProgramGroups::Open(root);
  // Without a usable cgroup mount there is taken to be nothing to remove, so this counts as
  // success, as does a missing root folder.
  if (!groups.ok()) return {};
  const std::string& dir = groups->RootDir();
  if (::access(dir.c_str(), F_OK) != 0) return {};
  // Only folders sit here; cgroupfs removes a group with rmdir.
  std::vector<std::string> children;
  if (auto* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The folder also holds the kernel's control files, which are skipped. Names are collected
      // first so that the listing is not altered while it is being read.
      if (e->d_type == DT_DIR && name.starts_with("app-")) children.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  std::vector<Error> errs;
  for (const auto& c : children)
    if (::rmdir(c.c_str()) != 0 && errno != ENOENT) errs.push_back(Error::Sys(errno, "remove " + c));
  // The root folder goes last because rmdir refuses one that still has child groups. A child that
  // fails does not stop the rest, and all failures are returned together.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) errs.push_back(Error::Sys(errno, "remove " + dir));
  return Join(errs);
}

}  // namespace norvale::platform::wfp
