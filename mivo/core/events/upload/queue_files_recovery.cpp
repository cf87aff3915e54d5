/*
 * Sets the files of an unusable queue aside or deletes them, and computes the delay between
 * attempts. Both ways of setting aside split the path, list the folder for earlier quarantine
 * names, rename through the injected calls and flush the folder last. They depend on one order:
 * the quarantine moves the main file first, so an interruption leaves companions with no main
 * file, which is the state the orphan step looks for before the next open.
 */
#include "mivo/core/events/upload/queue_files_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "mivo/core/text/utf8.h"

namespace mivo {
namespace {

// The empty suffix is the queue file itself and must stay first. Were a companion moved earlier,
// an interruption could leave the main file in place without its log, and the orphan step would
// not act.
constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The queue file's folder and name; the name empty or not UTF-8 is refused.
struct QueueFileName {
  std::string directory;
  std::string name;
};

Checked<QueueFileName> split_queue_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "/a/q" gives "/a" and "q", "/q" keeps "/" as its folder, and a bare "q" gives ".". A path
  // ending in a slash has an empty name and is refused below.
  QueueFileName out{.directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash),
                    .name = slash == std::string::npos ? path : path.substr(slash + 1)};
  if (out.name.empty() || !utf8_valid(out.name)) return Failure{"queue path has no valid file name"};
  return out;
}

// The folder's entries (valid UTF-8) that begin with `prefix`.
Checked<std::vector<std::string>> entries_with_prefix(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return Failure{"queue directory cannot be listed"};
  while (true) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it is
    // cleared before the call.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Failure{"queue directory cannot be listed"};
      break;
    }
    const std::string_view entry_name(entry->d_name);
    // The name is copied because the entry's memory may be reused by the next readdir.
    if (entry_name.starts_with(prefix) && utf8_valid(entry_name)) found.emplace_back(entry_name);
  }
  return found;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link without a target still counts as present.
  return lstat(path.c_str(), &st) == 0;
}

// The renames are done whatever the flush gives; a failure only means they may
// not survive a power loss, so it is logged and the files are used as moved.
void flush_folder(const QueueFileCalls& calls, const std::string& directory) {
  if (const int error = calls.sync_folder(directory); error != 0) {
    norvale::Logf("event queue: flushing the folder after setting queue files aside failed ({})", std::strerror(error));
  }
}

}  // namespace

const QueueFileCalls& system_queue_file_calls() {
  // Allocated once and not freed, so the returned reference stays valid even while static objects
  // are being destroyed.
  static const auto* calls = new QueueFileCalls{
      .rename = [](const std::string& from, const std::string& to) {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      .sync_folder = [](const std::string& folder) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        // The error is saved before close, which may overwrite errno.
        const int error = fsync(fd) == 0 ? 0 : errno;
        close(fd);
        return error;
      }};
  return *calls;
}

std::uint64_t events_backoff_ms(std::uint32_t failures) {
  constexpr std::uint64_t kBase = 250;
  constexpr std::uint64_t kCap = 30'000;
  const std::uint32_t n = failures == 0 ? 1 : failures;
  // Keeps the shift at 63 or less; shifting a 64-bit value by 64 or more is undefined.
  if (n > 64) return kCap;
  const std::uint32_t shift = n - 1;
  // Shifting back reveals lost high bits: 250 needs 8 bits, so it survives a shift of 56 but not
  // 57. For small n, n = 7 gives 16,000 and n = 8 gives 32,000, cut to 30,000.
  if (shift >= 63 || (kBase << shift) >> shift != kBase) return kCap;
  return std::min(kBase << shift, kCap);
}

Checked<void> quarantine_corrupt_queue(const std::string& path, std::uint64_t now_ms, const QueueFileCalls& calls) {
  Checked<QueueFileName> file = split_queue_path(path);
  if (!file) return file.failure();
  const std::string prefix = file->name + ".corrupt-";

  Checked<std::vector<std::string>> old = entries_with_prefix(file->directory, prefix);
  if (!old) return old.failure();
  // Older generations go before anything is moved, so a failure here leaves the damaged queue
  // where it was. A file that has vanished meanwhile is fine.
  for (const std::string& entry : *old) {
    if (unlink((file->directory + "/" + entry).c_str()) != 0 && errno != ENOENT) {
      return Failure{"an older quarantined queue file cannot be deleted"};
    }
  }
  const std::string target = file->directory + "/" + prefix + std::to_string(now_ms);
  for (const char* suffix : kCompanions) {
    const int error = calls.rename(file->directory + "/" + file->name + suffix, target + suffix);
    if (error == ENOENT) continue;
    // Files renamed before the failure stay moved; there is no rollback.
    if (error != 0) return Failure{"the damaged queue file cannot be set aside"};
  }
  flush_folder(calls, file->directory);
  return {};
}

Checked<void> set_aside_orphaned_companions(const std::string& path, std::uint64_t now_ms,
                                            const QueueFileCalls& calls) {
  Checked<QueueFileName> file = split_queue_path(path);
  if (!file) return file.failure();
  const std::string base = file->directory + "/" + file->name;
  // Companions beside an existing queue file may hold its data, so they must stay.
  if (file_exists(base)) return {};
  bool orphans = false;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) orphans = orphans || file_exists(base + suffix);
  if (!orphans) return {};

  // The newest generation is the one the cut-short quarantine was making.
  const std::string prefix = file->name + ".corrupt-";
  Checked<std::vector<std::string>> aside = entries_with_prefix(file->directory, prefix);
  if (!aside) return aside.failure();
  std::optional<std::uint64_t> newest;
  for (const std::string& entry : *aside) {
    const std::string_view digits = std::string_view(entry).substr(prefix.size());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest of the name must be a number, so "1700" counts while "1700-wal" is skipped.
    // Comparing numbers rather than text puts 1000 after 999.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    if (!newest || value > *newest) newest = value;
  }
  // With 1700 as the newest, "-wal" joins its main file as "1700-wal"; now_ms serves when no
  // generation is found.
  const std::string target = file->directory + "/" + prefix + std::to_string(newest.value_or(now_ms));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const int error = calls.rename(base + suffix, target + suffix);
    if (error == ENOENT) continue;
    if (error != 0) return Failure{"a stale queue companion file cannot be set aside"};
  }
  flush_folder(calls, file->directory);
  return {};
}

void delete_queue_files(const std::string& path) {
  for (const char* suffix : kCompanions) (void)unlink((path + suffix).c_str());
}

}  // namespace mivo
