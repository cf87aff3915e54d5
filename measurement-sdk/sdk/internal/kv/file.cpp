/*
 * Wraps POSIX calls on one descriptor as Result and Error values. OsFile::Open obtains the
 * descriptor and the object owns it until its destructor closes it. Reads and writes pass their
 * own offset, so they share no file position. Interrupted reads, writes and lock attempts are
 * repeated.
 */
#include "measurement-sdk/sdk/internal/kv/file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "measurement-sdk/sdk/internal/kv/errors.h"

namespace norvale::msdk::kv {
namespace {
constexpr Duration kLockRetry = 50ms;
}  // namespace

OsFile::~OsFile() { ::close(fd_); }

Result<std::unique_ptr<OsFile>> OsFile::Open(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Error::Sys(errno, "open " + path);
  return std::make_unique<OsFile>(fd);
}

Result<std::size_t> OsFile::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read");
    }
    // Zero means the end of the file. That is a success with a short count, so callers must
    // compare the result with the size they asked for.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error OsFile::WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error OsFile::Sync() {
  if (::fdatasync(fd_) != 0) return Error::Sys(errno, "sync");
  return {};
}

Result<std::uint64_t> OsFile::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::Sys(errno, "stat");
  return static_cast<std::uint64_t>(st.st_size);
}

Error OsFile::Lock(Clock& clock, Duration timeout) {
  const SteadyTime deadline = clock.Steady() + timeout;
  for (;;) {
    // The zeroed l_len stretches the lock to the end of the file however far it grows, and OFD
    // locks require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return Error::Sys(errno, "lock");
    const SteadyTime now = clock.Steady();
    if (now >= deadline) return ErrTimeout;
    // With 20ms left this sleeps 20ms rather than 50ms, then tries once more before giving up.
    Context::Background(clock).Sleep(std::min<Duration>(kLockRetry, deadline - now));
  }
}

Error SyncParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  // "q.db" gives ".", "/q.db" gives "/" and "/a/q.db" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open " + dir);
  Error err;
  if (::fsync(fd) != 0) err = Error::Sys(errno, "sync " + dir);
  ::close(fd);
  return err;
}

}  // namespace norvale::msdk::kv
