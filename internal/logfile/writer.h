// The service log's writer: the sink of the process-wide logger during a service
// run. It keeps "service.log" under a size limit by moving it aside to ".1" before
// a write would pass the limit, and keeps the tunnel layer's per-packet "dropping
// proxied packet" lines out of the file, counting them and writing one summary
// line at most once a minute, so a flood of dropped packets neither fills the disk
// nor buries the lines that matter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace norvale::logfile {

// The size limit of "service.log": 5 MiB.
inline constexpr std::int64_t kLogLimit = 5'242'880;
// Lines containing this phrase are counted instead of written.
inline constexpr std::string_view kFilterPhrase = "dropping proxied packet";
// How often at most a summary of filtered lines is written.
inline constexpr Duration kSummaryInterval = std::chrono::seconds(60);

// "file already closed": a write after Close.
extern const Error ErrFileClosed;

// The file operations the writer performs. The defaults are plain POSIX calls;
// tests replace single operations to make them fail or block.
struct LogFileOps {
  struct Opened {
    int fd = -1;
    std::int64_t size = 0;
  };
  // Opens `path` for appending (created 0600 when absent, never through a
  // symbolic link), truncated when `truncate`; returns it with its size.
  std::function<Result<Opened>(const std::string& path, bool truncate)> open;
  // Writes all of `text`; returns the bytes written and the failure, if any.
  std::function<std::pair<std::size_t, Error>(int fd, std::string_view text)> write;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  std::function<Error(int fd)> close;

  static LogFileOps Posix();
};

class Writer {
 public:
  // Opens `path` for appending and takes its current size.
  static Result<std::shared_ptr<Writer>> Open(std::string path, std::int64_t limit, Clock& clock,
                                              LogFileOps ops = LogFileOps::Posix());

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Writes one whole line (or counts it, when it holds the filter phrase).
  // A counted line always reports its full length as written.
  Result<std::size_t> Write(std::string_view line);

  // Writes the pending summary and closes the file. Later calls do nothing.
  Error Close();

 private:
  Writer(std::string path, std::int64_t limit, Clock& clock, LogFileOps ops, LogFileOps::Opened file);

  Error WriteText(std::string_view text);
  void Rotate();
  void WriteSummary(WallTime now);

  std::mutex mu_;
  const std::string path_;
  const std::int64_t limit_;
  Clock& clock_;
  const LogFileOps ops_;
  int fd_ = -1;
  bool closed_ = false;
  std::int64_t size_ = 0;
  std::int64_t dropped_ = 0;
  WallTime since_{};
  std::optional<WallTime> summary_;
};

}  // namespace norvale::logfile
