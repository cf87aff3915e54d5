#include "mivo/core/events/upload/queue_files_recovery.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "mivo/core/text/utf8.h"

namespace mivo {
namespace {

constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::uint64_t events_backoff_ms(std::uint32_t failures) {
  constexpr std::uint64_t kBase = 250;
  constexpr std::uint64_t kCap = 30'000;
  const std::uint32_t n = failures == 0 ? 1 : failures;
  if (n > 64) return kCap;
  const std::uint32_t shift = n - 1;
  if (shift >= 63 || (kBase << shift) >> shift != kBase) return kCap;
  return std::min(kBase << shift, kCap);
}

Checked<void> quarantine_corrupt_queue(const std::string& path, std::uint64_t now_ms) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || !utf8_valid(name)) return Failure{"queue path has no valid file name"};
  const std::string prefix = name + ".corrupt-";

  std::vector<std::string> old;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) return Failure{"queue directory cannot be listed"};
    while (true) {
      errno = 0;
      const dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return Failure{"queue directory cannot be listed"};
        break;
      }
      const std::string_view entry_name(entry->d_name);
      if (entry_name.starts_with(prefix) && utf8_valid(entry_name)) old.emplace_back(entry_name);
    }
  }
  for (const std::string& entry : old) {
    if (unlink((directory + "/" + entry).c_str()) != 0 && errno != ENOENT) {
      return Failure{"an older quarantined queue file cannot be deleted"};
    }
  }
  const std::string target = directory + "/" + prefix + std::to_string(now_ms);
  for (const char* suffix : kCompanions) {
    const std::string from = directory + "/" + name + suffix;
    if (std::rename(from.c_str(), (target + suffix).c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Failure{"the damaged queue file cannot be set aside"};
    }
  }
  return {};
}

void delete_queue_files(const std::string& path) {
  for (const char* suffix : kCompanions) (void)unlink((path + suffix).c_str());
}

}  // namespace mivo
