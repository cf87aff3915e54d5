/*
 * Numbers the machine's boots with a counter kept in a small file next to the kernel identifier of
 * the boot it was last raised for. Open checks the folder; Value then takes a lock, compares the
 * kernel's current identifier with the saved one, and either returns the saved count or stores the
 * next. Calls within one boot therefore agree, across processes too. A file that cannot be trusted
 * or parsed is an error and does not restart the count.
 */
#include "platform/boot/boot_counter.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs/atomic_file.h"
#include "platform/fs/root.h"

namespace norvale::platform {
namespace {

constexpr const char* kCounterName = "boot-counter";
constexpr const char* kLockName = "boot-counter.lock";
constexpr std::size_t kFileLimit = 256;

struct Saved {
  std::uint64_t counter = 0;
  std::string boot_id;
};

// Only printable ASCII without spaces, 1 to 64 characters, because the space and the newline
// delimit the saved line.
bool ValidBootId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Reads a small private file; absent gives an empty text and `missing`.
Result<std::string> ReadPrivate(const std::string& path, bool& missing) {
  missing = false;
  // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the type check below can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Error::Sys(errno, "open " + path);
  }
  struct stat st{};
  Error err;
  // Checks the open descriptor, not the path, so the file examined is the file read.
  if (::fstat(fd, &st) != 0) {
    err = Error::Sys(errno, "stat " + path);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    err = Error::New(path + " is not a private root-owned file");
  }
  std::string text;
  // One byte over the limit, so a file of 257 bytes is noticed as too large while 256 still pass.
  char buf[kFileLimit + 1];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::Sys(errno, "read " + path);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kFileLimit) err = Error::New(path + " is too large");
  }
  ::close(fd);
  if (err) return err;
  return text;
}

// "<counter> <kernel boot id>\n"
Result<Saved> Parse(const std::string& text, const std::string& path) {
  Error damaged = Error::New(path + " is damaged");
  auto space = text.find(' ');
  if (space == std::string::npos || text.empty() || text.back() != '\n') return damaged;
  Saved s;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, s.counter);
  // The digits must reach exactly to the space, so "7x id" is refused, as is a number too big for
  // 64 bits. Zero is refused because the first count stored is 1.
  if (ec != std::errc() || end != text.data() + space || s.counter == 0) return damaged;
  // The 2 stands for the space and the final newline: "7 abc\n" has length 6 with the space at 1,
  // which leaves 3 characters, "abc".
  s.boot_id = text.substr(space + 1, text.size() - space - 2);
  if (!ValidBootId(s.boot_id)) return damaged;
  return s;
}

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { ::close(fd_); }  // closing the descriptor releases the lock

 private:
  int fd_;
};

}  // namespace

Result<std::string> KernelBootId() {
  const char* path = "/proc/sys/kernel/random/boot_id";
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, fmt::format("open {}", path));
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Saved because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Error::Sys(read_errno, fmt::format("read {}", path));
  std::string id(buf, static_cast<std::size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (!ValidBootId(id)) return Error::New(fmt::format("{} holds no boot identifier", path));
  return id;
}

Result<BootCounter> BootCounter::Open(std::string dir, KernelBootIdSource source) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "mkdir " + dir);
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test. Others may
  // read the folder but not write to it: 0755 passes, 0775 does not.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Sys(errno, "lstat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return Error::New(dir + " is not a private root-owned folder");
  }
  return BootCounter(std::move(dir), std::move(source));
}

Result<BootCounter> BootCounter::OpenMachine() {
  auto root = PlatformRoot();
  if (!root) return root.error();
  return Open(*root + "/boot");
}

Result<std::uint64_t> BootCounter::Value() const {
  const std::string lock_path = dir_ + "/" + kLockName;
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return Error::Sys(errno, "open " + lock_path);
  // Holds the lock through every return below, so reading, comparing and writing are one step and
  // two callers cannot both raise the count for the same boot.
  FileLock held(lock);
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::Sys(errno, "lock " + lock_path);
  }

  auto current = source_();
  if (!current) return current.error();
  if (!ValidBootId(*current)) return Error::New("kernel boot identifier is malformed");

  const std::string path = dir_ + "/" + kCounterName;
  bool missing = false;
  auto text = ReadPrivate(path, missing);
  if (!text) return text.error();
  Saved saved;
  if (!missing) {
    auto parsed = Parse(*text, path);
    if (!parsed) return parsed.error();
    saved = std::move(*parsed);
    if (saved.boot_id == *current) return saved.counter;
  }
  // With no file yet the saved count is 0 and this gives 1; a saved 7 from another boot gives 8.
  Saved next{.counter = saved.counter + 1, .boot_id = *current};
  // The new count is returned only once it has been stored; if the write fails, the caller gets
  // the error instead.
  NV_RETURN_IF_ERROR(WriteFileAtomic(path, fmt::format("{} {}\n", next.counter, next.boot_id), ".boot-counter-"));
  return next.counter;
}

}  // namespace norvale::platform
