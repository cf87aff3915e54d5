// The library's data directory on this machine: an absolute path, created 0700
// when missing, refused when it is not a directory, is a symbolic link, belongs
// to another user or can be written by group or others, and held for the
// runtime's life by an exclusive `flock` on its "instance.lock" (0600), which
// also refuses a second runtime of the same process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo::windows {

enum class DataDirectoryError : std::uint8_t {
  invalid_path,   // status 1
  unsafe,         // status 15: not a directory, a symlink, another owner, group or other write
  locked,         // status 4
  io,             // status 8
};

class DataDirectory {
 public:
  DataDirectory(DataDirectory&& other) noexcept;
  DataDirectory& operator=(DataDirectory&&) = delete;
  ~DataDirectory();

  const std::string& path() const { return path_; }
  int directory_fd() const { return directory_fd_; }

 private:
  friend Checked<DataDirectory, DataDirectoryError> store_open_data_directory(std::string_view path);
  DataDirectory(std::string path, int directory_fd, int lock_fd)
      : path_(std::move(path)), directory_fd_(directory_fd), lock_fd_(lock_fd) {}
  std::string path_;
  int directory_fd_ = -1;
  int lock_fd_ = -1;
};

Checked<DataDirectory, DataDirectoryError> store_open_data_directory(std::string_view path);

}  // namespace mivo::windows
