#include "internal/logfile/run_marker.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "base/log.h"
#include "platform/fs/atomic_file.h"

namespace norvale::logfile {
namespace {

constexpr const char* kMarkerName = "running";
// A marker holds one boot identity; anything longer is not ours.
constexpr std::size_t kMarkerLimit = 4096;

std::optional<std::string> ReadMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMarkerLimit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

MarkRunningResult MarkRunning(const std::string& data_dir, std::string_view boot_id, const DataFileWriter& write) {
  MarkRunningResult out;
  if (auto previous = ReadMarker(data_dir + "/" + kMarkerName)) {
    out.previous = std::move(*previous);
    out.existed = true;
  }
  out.err = write(kMarkerName, boot_id);
  return out;
}

Error ClearRunning(const std::string& data_dir) {
  const std::string path = data_dir + "/" + kMarkerName;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Error::Sys(errno, "remove " + path);
  }
  // The removal is what tells the next start that this run stopped cleanly;
  // flushed, it survives the machine going down. It has taken effect either
  // way, so a failed flush is only logged.
  if (Error err = platform::SyncFolder(data_dir)) Logf("run marker: {}", err);
  return {};
}

}  // namespace norvale::logfile
