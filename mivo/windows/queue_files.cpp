/*
 * Deletes the queue database in two passes over one directory descriptor: the four fixed names
 * first, then the listed names that is_queue_file_name accepts. Both passes go through remove_one,
 * so they share the retry policy and the tolerance of absent names. The first failure ends the run
 * and leaves later names in place; a further call can pick up from there, since names already gone
 * count as removed.
 */
#include "mivo/windows/queue_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mivo/core/identity/queue_files.h"
#include "mivo/core/text/utf8.h"

namespace mivo::windows {
namespace {

Checked<void, StoreError> remove_one(int directory_fd, const std::string& name, const RetryPolicy& policy) {
  const long rc = retry_file_call(policy, [&]() -> long {
    return unlinkat(directory_fd, name.c_str(), 0) == 0 ? 0 : -static_cast<long>(errno);
  });
  if (rc >= 0 || rc == -ENOENT) return {};
  return StoreError{StoreErrorKind::io, static_cast<int>(-rc)};
}

}  // namespace

Checked<void, StoreError> remove_queue_files(int directory_fd, std::string_view database,
                                             const RetryPolicy& policy) {
  const std::string base(database);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto removed = remove_one(directory_fd, base + suffix, policy); !removed.ok()) return removed;
  }
  // The listing gets a descriptor of its own because closedir closes the one given to fdopendir,
  // and directory_fd belongs to the caller.
  const int listing_fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return StoreError{StoreErrorKind::io, errno};
  DIR* dir = fdopendir(listing_fd);
  if (dir == nullptr) {
    const int error = errno;
    close(listing_fd);
    return StoreError{StoreErrorKind::io, error};
  }
  // Collected first: removing entries while listing may skip others.
  std::vector<std::string> damaged;
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (utf8_valid(name) && is_queue_file_name(name, database) && name.size() > database.size()) {
      damaged.emplace_back(name);
    }
    errno = 0;
  }
  const int list_error = errno;
  closedir(dir);
  if (list_error != 0) return StoreError{StoreErrorKind::io, list_error};
  for (const std::string& name : damaged) {
    if (auto removed = remove_one(directory_fd, name, policy); !removed.ok()) return removed;
  }
  return {};
}

}  // namespace mivo::windows
