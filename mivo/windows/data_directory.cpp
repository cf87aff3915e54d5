#include "mivo/windows/data_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "mivo/windows/unique_fd.h"

namespace mivo::windows {
namespace {

using Kind = DataDirectoryErrorKind;

DataDirectoryError fail(Kind kind) { return {.kind = kind, .io_code = 0}; }
DataDirectoryError io(int error) { return {.kind = Kind::io, .io_code = error}; }


// One folder of the path, held open; `path` is its absolute text.
struct HeldFolder {
  std::string path;
  Fd fd;
};

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `name` in `parent` as a folder, never through a symbolic link.
Checked<Fd, DataDirectoryError> open_folder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), kFolderOpenFlags);
  if (fd >= 0) return Fd(fd);
  if (errno == ELOOP) return fail(Kind::redirected_path);
  if (errno == ENOTDIR) return fail(Kind::not_a_directory);
  return io(errno);
}

// The path the kernel holds for an open descriptor.
Checked<std::string, DataDirectoryError> final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return io(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Final-path comparison: a descriptor that the kernel names by another path
// than the one it was opened by is redirected (a bind mount, a renamed or
// removed folder).
Checked<void, DataDirectoryError> final_path_matches(int fd, const std::string& expected) {
  Checked<std::string, DataDirectoryError> got = final_path(fd);
  if (!got) return got.failure();
  if (*got != expected) return fail(Kind::redirected_path);
  return {};
}

Checked<void, DataDirectoryError> local_filesystem(const DataDirectorySeams& seams, int fd) {
  std::uint64_t type = 0;
  if (const int rc = seams.filesystem_type(fd, type); rc != 0) return io(rc);
  if (filesystem_is_remote(type)) return fail(Kind::remote_path);
  return {};
}

bool ancestor_passes(int fd, const PrincipalMap& principals) {
  int error = 0;
  const std::optional<FolderFacts> facts = read_folder_facts(fd, error);
  if (!facts || !S_ISDIR(facts->mode)) return false;
  return ancestor_rule_passes(folder_security_model(*facts, principals));
}

// Directory check of the held data directory: still a folder, still named by
// its canonical path, and in machine scope its own owner and access list and
// those of every folder above it.
Checked<void, DataDirectoryError> directory_check(const std::vector<HeldFolder>& chain, bool machine_scope,
                                                  const DataDirectorySeams& seams) {
  const HeldFolder& directory = chain.back();
  struct stat st {};
  if (::fstat(directory.fd.get(), &st) != 0) return io(errno);
  if (S_ISLNK(st.st_mode)) return fail(Kind::redirected_path);
  if (!S_ISDIR(st.st_mode)) return fail(Kind::not_a_directory);
  if (auto same = final_path_matches(directory.fd.get(), directory.path); !same) return same;
  if (!machine_scope) return {};
  int error = 0;
  const std::optional<FolderFacts> facts = read_folder_facts(directory.fd.get(), error);
  if (!facts) return io(error);
  if (const auto broken = directory_rule_failure(folder_security_model(*facts, seams.principals))) {
    return fail(*broken == DirectoryRuleFailure::untrusted_owner ? Kind::untrusted_owner : Kind::untrusted_acl);
  }
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!ancestor_passes(chain[i].fd.get(), seams.principals)) return fail(Kind::unsafe_ancestor);
  }
  return {};
}

// The access list a new folder inherited from its parent's default ACL goes,
// and it becomes root's alone: the protected list of SYSTEM and Administrators.
Checked<void, DataDirectoryError> protect_created_folder(int fd) {
  if (::fchown(fd, 0, 0) != 0) return io(errno);
  for (const char* attribute : {"system.posix_acl_default", "system.posix_acl_access"}) {
    if (::fremovexattr(fd, attribute) != 0 && errno != ENODATA && errno != ENOTSUP) return io(errno);
  }
  if (::fchmod(fd, 0700) != 0) return io(errno);
  return {};
}

Checked<Fd, DataDirectoryError> take_instance_lock(const HeldFolder& directory, const DataDirectorySeams& seams) {
  const std::string name(kInstanceLockName);
  // Never truncated: nothing is ever written to it, and another holder's file
  // must not change under it.
  const long opened = retry_file_call(seams.retry, [&] {
    return seams.calls->openat(directory.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
  if (opened == -ELOOP) return fail(Kind::redirected_path);
  if (opened < 0) return io(static_cast<int>(-opened));
  Fd lock(static_cast<int>(opened));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return io(errno);
  if (!S_ISREG(st.st_mode)) return io(EINVAL);
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(Kind::locked);
    return io(errno);
  }
  return lock;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool filesystem_is_remote(std::uint64_t type) {
  constexpr std::array<std::uint64_t, 11> kRemote = {
      NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,  CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC, FUSE_SUPER_MAGIC, V9FS_MAGIC,
      CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC,  AFS_FS_MAGIC,     CODA_SUPER_MAGIC, 0x65735543 /* FUSE control */};
  for (std::uint64_t remote : kRemote) {
    if (type == remote) return true;
  }
  return false;
}

DataDirectorySeams system_data_directory_seams() {
  return {.principals = root_principal_map(),
          .filesystem_type =
              [](int fd, std::uint64_t& type) {
                struct statfs s {};
                if (::fstatfs(fd, &s) != 0) return errno;
                type = static_cast<std::uint64_t>(s.f_type);
                return 0;
              },
          .calls = system_document_file_calls(),
          .retry = system_retry_policy()};
}

Checked<std::string, DataDirectoryError> normalize_data_directory_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return fail(Kind::invalid_path);
  if (path.front() != '/') return fail(Kind::invalid_path);
  if (path.size() > 2 && path[1] == '/' && path[2] != '/') return fail(Kind::remote_path);
  if (path == "//") return fail(Kind::remote_path);
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return fail(Kind::invalid_path);
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

DataDirectory::DataDirectory(DataDirectory&& other) noexcept
    : path_(std::move(other.path_)),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      machine_scope_(other.machine_scope_),
      documents_(std::move(other.documents_)) {}

DataDirectory::~DataDirectory() {
  // The lock first, then the folder.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  documents_.reset();
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

Checked<DataDirectory, DataDirectoryError> store_open_data_directory(std::string_view text, bool machine_scope,
                                                                     const DataDirectorySeams& seams) {
  // 1-2. Normalise and check the form.
  Checked<std::string, DataDirectoryError> normalized = normalize_data_directory_path(text);
  if (!normalized) return normalized.failure();
  const std::string& path = *normalized;
  std::vector<std::string> parts;
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }

  // 4. Walk down from the root without following links; the last folder that
  //    exists is the anchor.
  std::vector<HeldFolder> chain;
  chain.reserve(parts.size() + 1);
  {
    const int root = ::open("/", kFolderOpenFlags);
    if (root < 0) return io(errno);
    chain.push_back({"/", Fd(root)});
  }
  std::size_t existing = 0;
  for (; existing < parts.size(); ++existing) {
    struct stat st {};
    if (::fstatat(chain.back().fd.get(), parts[existing].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;
      return io(errno);
    }
    if (S_ISLNK(st.st_mode)) return fail(Kind::redirected_path);
    if (!S_ISDIR(st.st_mode)) return fail(Kind::not_a_directory);
    Checked<Fd, DataDirectoryError> next = open_folder(chain.back().fd.get(), parts[existing]);
    if (!next) return next.failure();
    chain.push_back({join(chain.back().path, parts[existing]), std::move(*next)});
  }

  // 3 and 5. The anchor lies on a local file system and is named by its path.
  if (auto local = local_filesystem(seams, chain.back().fd.get()); !local) return local.failure();
  if (auto same = final_path_matches(chain.back().fd.get(), chain.back().path); !same) return same.failure();

  // 6. Machine scope: every folder above the data directory (the anchor itself
  //    too when the data directory is still missing).
  if (machine_scope) {
    const std::size_t checked = existing == parts.size() ? chain.size() - 1 : chain.size();
    for (std::size_t i = 0; i < checked; ++i) {
      if (!ancestor_passes(chain[i].fd.get(), seams.principals)) return fail(Kind::unsafe_ancestor);
    }
  }

  // 7. Create what is missing, outermost first.
  for (std::size_t i = existing; i < parts.size(); ++i) {
    const int parent = chain.back().fd.get();
    bool created = true;
    if (::mkdirat(parent, parts[i].c_str(), 0700) != 0) {
      if (errno != EEXIST) return errno == ENOTDIR ? fail(Kind::not_a_directory) : io(errno);
      created = false;
    }
    Checked<Fd, DataDirectoryError> next = open_folder(parent, parts[i]);
    if (!next) return next.failure();
    if (machine_scope && created) {
      if (auto protect = protect_created_folder(next->get()); !protect) return protect.failure();
    }
    chain.push_back({join(chain.back().path, parts[i]), std::move(*next)});
    const bool is_data_directory = i + 1 == parts.size();
    if (machine_scope && !is_data_directory && !ancestor_passes(chain.back().fd.get(), seams.principals)) {
      return fail(Kind::unsafe_ancestor);
    }
  }

  // 8-11. The held data directory: local, canonical and, in machine scope,
  //       trusted together with every folder above it.
  if (auto local = local_filesystem(seams, chain.back().fd.get()); !local) return local.failure();
  if (auto checked = directory_check(chain, machine_scope, seams); !checked) return checked.failure();

  // 12-13. The instance lock, named by the path it was opened through.
  Checked<Fd, DataDirectoryError> lock = take_instance_lock(chain.back(), seams);
  if (!lock) return lock.failure();
  if (auto same = final_path_matches(lock->get(), join(path, kInstanceLockName)); !same) return same.failure();

  // 14. The directory again, now that it is locked.
  if (auto checked = directory_check(chain, machine_scope, seams); !checked) return checked.failure();

  // 15. Leftover temporary documents.
  auto documents = std::make_shared<FileDocumentStore>(chain.back().fd.get(), seams.calls, seams.retry);
  if (auto cleaned = documents->remove_leftover_documents(); !cleaned) return io(cleaned.failure().io_code);

  return DataDirectory(path, chain.back().fd.release(), lock->release(), machine_scope, std::move(documents));
}

}  // namespace mivo::windows
