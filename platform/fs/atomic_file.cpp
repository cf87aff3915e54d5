/*
 * Replaces a file by writing a randomly named temporary file beside it, flushing it, renaming it
 * over the target and then flushing the folder. Both WriteFileAtomic overloads share
 * WriteAndRename and differ only in how they treat a folder flush that fails after the rename.
 * Test hooks, kept in globals under one mutex, can fail a step before its system call runs.
 */
#include "platform/fs/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/fs/random.h"

namespace norvale::platform {
namespace {

std::mutex g_hook_mu;
AtomicFaultHook g_hook;
FolderSyncHook g_folder_hook;

Error Inject(AtomicStep step) {
  std::lock_guard lock(g_hook_mu);
  return g_hook ? g_hook(step) : Error();
}

// Copies the hook under the lock and calls it after the release, so a hook that is slow or sets
// hooks itself does not hold the mutex.
Error InjectFolder(const std::string& folder) {
  FolderSyncHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_folder_hook;
  }
  return hook ? hook(folder) : Error();
}

// Gives "/a" for "/a/b", "/" for "/b" and "." for a bare "b", so the result is never empty.
std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The write up to and including the rename: no error once the new content
// is in place.
Error WriteAndRename(const std::string& path, std::string_view data, std::string_view temp_prefix, mode_t mode);

}  // namespace

Error SyncFolder(const std::string& folder) {
  if (Error err = InjectFolder(folder)) return err;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + folder);
  Error err;
  // The error is built before close, which may overwrite errno.
  if (::fsync(fd) != 0) err = Error::Sys(errno, "sync " + folder);
  ::close(fd);
  return err;
}

void SetFolderSyncHookForTest(FolderSyncHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_folder_hook = std::move(hook);
}

void SetAtomicFaultHookForTest(AtomicFaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix, mode_t mode) {
  NV_RETURN_IF_ERROR(WriteAndRename(path, data, temp_prefix, mode));
  // The new content is in place; a failed folder flush is reported but the
  // target already holds the new data.
  if (Error err = Inject(AtomicStep::kSyncDir)) return err;
  return SyncFolder(Folder(path));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix, mode_t mode,
                      const FolderNotFlushed& not_flushed) {
  NV_RETURN_IF_ERROR(WriteAndRename(path, data, temp_prefix, mode));
  Error err = Inject(AtomicStep::kSyncDir);
  if (!err) err = SyncFolder(Folder(path));
  if (err && not_flushed) not_flushed(err);
  return {};
}

namespace {

Error WriteAndRename(const std::string& path, std::string_view data, std::string_view temp_prefix, mode_t mode) {
  const std::string folder = Folder(path);
  std::uint8_t suffix_bytes[8];
  if (Error err = FillRandom(suffix_bytes)) return err;
  std::string suffix;
  for (auto b : suffix_bytes) suffix += fmt::format("{:02x}", b);
  // Same folder as the target, because rename cannot cross file systems; eight random bytes give
  // sixteen hex digits.
  const std::string temp = folder + "/" + std::string(temp_prefix) + suffix;

  int fd = -1;
  if (Error err = Inject(AtomicStep::kCreate)) return err;
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Returns without fail(): O_EXCL refuses a name that exists, and that file is not this call's to
  // unlink.
  if (fd < 0) return Error::Sys(errno, "create " + temp);

  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };

  if (Error err = Inject(AtomicStep::kWrite)) return fail(err);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys(errno, "write " + temp));
    }
    // write may take fewer bytes than asked, so the next round goes on from where this one
    // stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (Error err = Inject(AtomicStep::kSync)) return fail(err);
  // Flushed before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(Error::Sys(errno, "sync " + temp));
  if (Error err = Inject(AtomicStep::kClose)) return fail(err);
  int rc = ::close(fd);
  // Cleared even when close failed, so fail() does not close a number that may already belong to
  // another file.
  fd = -1;
  if (rc != 0) return fail(Error::Sys(errno, "close " + temp));
  if (Error err = Inject(AtomicStep::kRename)) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error::Sys(errno, "rename " + temp));
  return {};
}

}  // namespace

}  // namespace norvale::platform
