#include "internal/service/store/data_directory.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/service/store/store_security.h"
#include "platform/fs/root.h"

namespace norvale::store {
namespace {

// The tree holds links and mounted volumes of no kind: either could carry the
// service's writes to a place the check never saw.
Error ReparsePoint() { return Error::New("service data tree must not contain reparse points"); }

Result<std::vector<std::string>> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Sys(errno, "open " + dir);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Error::Sys(read_errno, "read " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Checks one entry; sets `is_dir` when the walk should descend into it.
Error CheckEntry(const std::string& path, dev_t tree_device, bool& is_dir) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys(errno, "lstat " + path);
  if (S_ISLNK(st.st_mode) || st.st_dev != tree_device) return ReparsePoint();
  is_dir = S_ISDIR(st.st_mode);
  auto security = ReadStoreSecurity(path, is_dir);
  if (!security) return security.error();
  return ValidateStoreSecurity(*security);
}

Error CheckTree(const std::string& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return Error::Sys(errno, "lstat " + root);
  if (S_ISLNK(st.st_mode)) return ReparsePoint();
  if (!S_ISDIR(st.st_mode)) return Error::Sys(ENOTDIR, root);
  // Depth first, pre-order: each directory before its entries, entries in
  // lexical order (pushed in reverse so the smallest name comes off first).
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    bool is_dir = false;
    NV_RETURN_IF_ERROR(CheckEntry(path, st.st_dev, is_dir));
    if (!is_dir) continue;
    auto names = ListSorted(path);
    if (!names) return names.error();
    for (auto it = names->rbegin(); it != names->rend(); ++it) pending.push_back(path + "/" + *it);
  }
  return {};
}

// Makes a new data directory private: mode 0700 and no access entries inherited
// from the parent's default list, as a protected access list does.
Error MakePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + path);
  Error err;
  acl_t acl = acl_from_mode(0700);
  if (acl == nullptr || acl_set_fd(fd, acl) != 0) err = Error::Sys(errno, "set access list of " + path);
  if (acl != nullptr) acl_free(acl);
  if (!err && acl_delete_def_file(path.c_str()) != 0 && errno != ENOTSUP) {
    err = Error::Sys(errno, "clear inherited access list of " + path);
  }
  ::close(fd);
  return err;
}

Error CreateDirectory(const std::string& path) {
  // %ProgramData% itself always exists on Windows; here it may not yet.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Error::Sys(ec.value(), "mkdir " + std::filesystem::path(path).parent_path().string());
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // an existing directory is only checked
    return Error::Sys(errno, "mkdir " + path);
  }
  return MakePrivate(path);
}

}  // namespace

Result<std::string> DataDirectory() {
  auto root = platform::PlatformRoot();
  if (!root) return root.error();
  return platform::ProgramDataDir(*root);
}

Error NewStoreDirectory(const std::string& path) {
  NV_RETURN_IF_ERROR(CreateDirectory(path));
  if (Error err = CheckTree(path)) return Errorf("untrusted service data directory: {}", err);
  return {};
}

}  // namespace norvale::store
