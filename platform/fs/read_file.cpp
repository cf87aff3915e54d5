/*
 * Reads small files into memory under a size bound. The two entry points differ in how they open
 * the path and what they accept there, then hand the descriptor to ReadOpenFile, which reads and
 * closes it.
 */
#include "platform/fs/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvale::platform {
namespace {

// Reads at most `limit` + 1 bytes of `fd`, then closes it.
Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Sys(e, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A chunk can overshoot: with limit 2 and a file of "1234", one read brings 4 bytes and the text
  // is cut to 3.
  if (data.size() > limit + 1) data.resize(limit + 1);
  return data;
}

}  // namespace

Result<std::string> ReadFileBounded(const std::string& path, std::size_t limit, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes open fail when the last part of the path is a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Error::Sys(errno, "open " + path);
  }
  return ReadOpenFile(fd, path, limit);
}

Result<std::string> ReadPlacedFileBounded(const std::string& path, std::size_t limit, bool& missing,
                                          bool& not_regular) {
  missing = false;
  not_regular = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Error::Sys(errno, "open " + path);
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file tested is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys(e, "stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    not_regular = true;
    return std::string();
  }
  return ReadOpenFile(fd, path, limit);
}

}  // namespace norvale::platform
