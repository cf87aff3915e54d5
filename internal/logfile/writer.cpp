/*
 * Appends log lines to one file through replaceable operations, under a single mutex. Write sends
 * a plain line to WriteText, which rotates or reopens the file as needed; a line with the filter
 * phrase raises a counter that WriteSummary turns into one line, at once the first time and later
 * when the interval has passed or at Close. A negative fd_ means no open file and makes WriteText
 * open one, so a failed write does not end the writer.
 */
#include "internal/logfile/writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/format.h"

namespace norvale::logfile {

const Error ErrFileClosed = Error::Sentinel("file already closed");

LogFileOps LogFileOps::Posix() {
  LogFileOps ops;
  ops.open = [](const std::string& path, bool truncate) -> Result<Opened> {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return Error::Sys(errno, "open " + path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      // Built before the close, which may change errno.
      Error err = Error::Sys(errno, "stat " + path);
      ::close(fd);
      return err;
    }
    return Opened{.fd = fd, .size = static_cast<std::int64_t>(st.st_size)};
  };
  ops.write = [](int fd, std::string_view text) -> std::pair<std::size_t, Error> {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Error::Sys(errno, "write service log")};
      }
      // write may accept a part: with 10 bytes to go and 4 taken, the next call starts at offset 4
      // with 6 left.
      done += static_cast<std::size_t>(n);
    }
    return {done, Error()};
  };
  ops.rename = [](const std::string& from, const std::string& to) -> Error {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys(errno, "rename " + from);
    return {};
  };
  ops.close = [](int fd) -> Error {
    if (::close(fd) != 0) return Error::Sys(errno, "close service log");
    return {};
  };
  return ops;
}

Result<std::shared_ptr<Writer>> Writer::Open(std::string path, std::int64_t limit, Clock& clock, LogFileOps ops) {
  auto opened = ops.open(path, false);
  if (!opened) return opened.error();
  return std::shared_ptr<Writer>(new Writer(std::move(path), limit, clock, std::move(ops), *opened));
}

Writer::Writer(std::string path, std::int64_t limit, Clock& clock, LogFileOps ops, LogFileOps::Opened file)
    : path_(std::move(path)), limit_(limit), clock_(clock), ops_(std::move(ops)), fd_(file.fd), size_(file.size) {}

Writer::~Writer() {
  if (fd_ >= 0) (void)ops_.close(fd_);
}

Result<std::size_t> Writer::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrFileClosed;
  const WallTime now = clock_.Now();
  if (line.find(kFilterPhrase) == std::string_view::npos) {
    if (Error err = WriteText(line)) return err;
    return line.size();
  }
  // since_ marks the first line of a batch; WriteSummary sets the count back to 0, so the next
  // filtered line starts a new one.
  if (dropped_ == 0) since_ = now;
  ++dropped_;
  if (!summary_ || now - *summary_ >= kSummaryInterval) WriteSummary(now);
  return line.size();
}

Error Writer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Comes before fd_ is given up, since the summary still needs the file.
  WriteSummary(clock_.Now());
  closed_ = true;
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  return ops_.close(fd);
}

// The caller holds mu_. With a limit of 12 and 8 bytes in the file, 4 more fit exactly, while 5
// make 13 and rotate first.
Error Writer::WriteText(std::string_view text) {
  const auto len = static_cast<std::int64_t>(text.size());
  // A text larger than the limit still goes whole into an empty file.
  if (fd_ >= 0 && size_ > 0 && size_ + len > limit_) Rotate();
  if (fd_ < 0) {
    auto opened = ops_.open(path_, false);
    if (!opened) return opened.error();
    fd_ = opened->fd;
    size_ = opened->size;
  }
  auto [written, err] = ops_.write(fd_, text);
  size_ += static_cast<std::int64_t>(written);
  if (err) {
    // The descriptor may be broken for good (a removed disk, a revoked file):
    // start over with a fresh open at the next write.
    (void)ops_.close(std::exchange(fd_, -1));
  }
  return err;
}

void Writer::Rotate() {
  (void)ops_.close(std::exchange(fd_, -1));
  Error renamed = ops_.rename(path_, path_ + ".1");
  // When the old log cannot be moved aside it is emptied instead, so the log
  // still starts over and stays under the limit.
  auto opened = ops_.open(path_, static_cast<bool>(renamed));
  if (opened) fd_ = opened->fd;
  // Fits a renamed and an emptied log alike. If the open failed, fd_ stays -1 and WriteText opens
  // again and takes the real size.
  size_ = 0;
}

// The caller holds mu_. The text goes through WriteText, so a summary counts toward the limit and
// can itself cause a rotation.
void Writer::WriteSummary(WallTime now) {
  if (dropped_ == 0) return;
  std::string text = fmt::format("{} log filter: {} {} lines since {}\n", FormatLogTime(now), dropped_,
                                 Quote(kFilterPhrase), FormatClockTime(since_));
  (void)WriteText(text);
  dropped_ = 0;
  summary_ = now;
}

}  // namespace norvale::logfile
