#include "mivo/windows/data_directory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace mivo::windows {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Splits an absolute path into components, dropping empty and "." ones;
// false for a ".." component.
bool components(std::string_view path, std::vector<std::string>& out) {
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

DataDirectory::DataDirectory(DataDirectory&& other) noexcept
    : path_(std::move(other.path_)),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

DataDirectory::~DataDirectory() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

Checked<DataDirectory, DataDirectoryError> store_open_data_directory(std::string_view path) {
  if (path.empty() || path.front() != '/') return DataDirectoryError::invalid_path;
  std::vector<std::string> parts;
  if (!components(path, parts)) return DataDirectoryError::invalid_path;
  std::string normalized;
  for (const std::string& part : parts) {
    normalized.push_back('/');
    normalized.append(part);
  }
  if (normalized.empty()) normalized.push_back('/');

  // Create the missing folders, outermost first; each is made 0700.
  std::string prefix;
  for (const std::string& part : parts) {
    prefix.push_back('/');
    prefix.append(part);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return errno == ENOTDIR ? DataDirectoryError::unsafe : DataDirectoryError::io;
    }
  }

  Fd dir(::open(normalized.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return DataDirectoryError::unsafe;
    return DataDirectoryError::io;
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return DataDirectoryError::io;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return DataDirectoryError::unsafe;
  }

  Fd lock(::openat(dir.get(), "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return errno == ELOOP ? DataDirectoryError::unsafe : DataDirectoryError::io;
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0) return DataDirectoryError::io;
  if (!S_ISREG(lock_st.st_mode)) return DataDirectoryError::unsafe;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? DataDirectoryError::locked : DataDirectoryError::io;
  }
  return DataDirectory(std::move(normalized), dir.release(), lock.release());
}

}  // namespace mivo::windows
