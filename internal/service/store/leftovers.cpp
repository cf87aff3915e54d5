#include "internal/service/store/leftovers.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fnmatch.h>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace norvale::store {
namespace {

struct Pattern {
  std::string folder;  // relative to the data directory; empty for itself
  const char* name;
};

// Entries of `dir` whose names match `pattern`, in lexical order. The pattern is
// matched against names only, so nothing in the folder's own path acts as one.
std::vector<std::string> Match(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern, e->d_name, FNM_PERIOD) == 0) out.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void RemoveLeftovers(const std::string& data_dir, const LogFunc& log) {
  const Pattern patterns[] = {{"", "openvpn-*"}, {"", ".state-*"}, {"analytics", ".state-*"}};
  for (const auto& pattern : patterns) {
    const std::string dir = pattern.folder.empty() ? data_dir : data_dir + "/" + pattern.folder;
    for (const auto& name : Match(dir, pattern.name)) {
      const std::string path = dir + "/" + name;
      if (name.starts_with("openvpn-")) {
        // Only an attempt folder: a file someone named so is not ours to remove.
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      }
      std::error_code ec;
      std::filesystem::remove_all(path, ec);  // never follows symbolic links
      if (ec) log(fmt::format("remove leftover {}: {}", name, Error::Sys(ec.value(), "remove " + path)));
    }
  }
}

}  // namespace norvale::store
