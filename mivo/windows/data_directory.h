// The library's data directory on this machine, opened and held for a runtime's
// life. Opening checks that the path is absolute, local and free of symbolic
// links (this system's reparse points), creates the missing folders, proves in
// machine scope that only SYSTEM and the Administrators (uid 0 and gid 0 by
// default) can change the folder or any folder above it, holds the folder open,
// takes an exclusive lock on its "instance.lock" and removes the temporary
// documents of writes that never finished.
//
// Every folder is reached from the one above it through a held descriptor with
// *at() calls and O_NOFOLLOW, so nothing can be swapped in between a check and
// its use; the held descriptors stand in for Windows' missing delete sharing.
// The lock is an `flock`, which conflicts between two opens in one process too
// and is released only when the lock file's own descriptor closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/windows/document_store.h"
#include "mivo/windows/folder_security.h"

namespace mivo::windows {

enum class DataDirectoryErrorKind : std::uint8_t {
  invalid_path,     // status 1: not absolute, a ".." component, an embedded NUL
  remote_path,      // status 15: "//" (UNC) or a network file system
  redirected_path,  // status 15: a symbolic link, or the final path differs
  not_a_directory,  // status 15
  untrusted_owner,  // status 15, machine scope
  untrusted_acl,    // status 15, machine scope
  unsafe_ancestor,  // status 15, machine scope
  locked,           // status 4
  io,               // status 8; `io_code` holds the error number
};

struct DataDirectoryError {
  DataDirectoryErrorKind kind = DataDirectoryErrorKind::io;
  int io_code = 0;
  friend bool operator==(const DataDirectoryError&, const DataDirectoryError&) = default;
};

// The seams of opening: who counts as SYSTEM and Administrators, what file
// system a folder lies on, and the file calls and retry rule of the lock and
// the document store.
struct DataDirectorySeams {
  PrincipalMap principals = root_principal_map();
  // The folder's file-system type (statfs f_type) into `type`; 0 or an errno.
  std::function<int(int fd, std::uint64_t& type)> filesystem_type;
  std::shared_ptr<DocumentFileCalls> calls;
  RetryPolicy retry;
};

// The real statfs, the system file calls and the system retry rule.
DataDirectorySeams system_data_directory_seams();

// NFS, SMB/CIFS, FUSE, 9P, Ceph, AFS and Coda: what Windows calls a remote drive.
bool filesystem_is_remote(std::uint64_t type);

class DataDirectory {
 public:
  DataDirectory(DataDirectory&& other) noexcept;
  DataDirectory& operator=(DataDirectory&&) = delete;
  DataDirectory(const DataDirectory&) = delete;
  ~DataDirectory();

  // The canonical path: absolute, no repeated or trailing separator, no "."
  // component, no symbolic link.
  const std::string& path() const { return path_; }
  int directory_fd() const { return directory_fd_; }
  bool machine_scope() const { return machine_scope_; }
  // The document store of this directory.
  const std::shared_ptr<FileDocumentStore>& documents() const { return documents_; }

 private:
  friend Checked<DataDirectory, DataDirectoryError> store_open_data_directory(std::string_view,
                                                                              bool,
                                                                              const DataDirectorySeams&);
  DataDirectory(std::string path, int directory_fd, int lock_fd, bool machine_scope,
                std::shared_ptr<FileDocumentStore> documents)
      : path_(std::move(path)),
        directory_fd_(directory_fd),
        lock_fd_(lock_fd),
        machine_scope_(machine_scope),
        documents_(std::move(documents)) {}
  std::string path_;
  int directory_fd_ = -1;
  int lock_fd_ = -1;
  bool machine_scope_ = false;
  std::shared_ptr<FileDocumentStore> documents_;
};

// The name of the lock file inside the data directory.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

// Splits an absolute path on "/" and rebuilds it without repeated or trailing
// separators and "." components. A leading "//" is a UNC path (`remote_path`);
// an empty or relative path, a ".." component or an embedded NUL is
// `invalid_path`.
Checked<std::string, DataDirectoryError> normalize_data_directory_path(std::string_view path);

Checked<DataDirectory, DataDirectoryError> store_open_data_directory(
    std::string_view path, bool machine_scope, const DataDirectorySeams& seams = system_data_directory_seams());

}  // namespace mivo::windows
