// Installation key names (see installation_key.h).
#include "platform/keyname/installation_key.h"

#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace norvale::platform {

namespace {

// Splits at '/' and puts a '/' before each part kept: "/a//./b/" gives "/a/b". A ".." stays,
// because dropping it by text could name another folder when a symlink comes before it. Text that
// is not absolute comes back unchanged.
std::string Lexical(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CanonicalDataDirectory(std::string_view path) {
  std::string lexical = Lexical(path);
  if (lexical.empty() || lexical.front() != '/') return lexical;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(lexical.c_str(), nullptr), &std::free);
  // Any failure of realpath leads here, not just a missing folder: a parent that may not be
  // searched, for instance.
  if (!real) return lexical;
  return std::string(real.get());
}

std::string InstallationKeyName(std::string_view app_key, std::string_view environment,
                                std::string_view data_directory, std::optional<std::string_view> machine_guid) {
  std::string text(machine_guid ? "REFERRAL-KEY-V2" : "REFERRAL-KEY-V1");
  for (std::string_view field : {app_key, environment, data_directory}) {
    // The NUL keeps the field borders in the hash: without it "ab", "c" and "a", "bc" would give
    // one name.
    text.push_back('\0');
    text.append(field);
  }
  if (machine_guid) {
    text.push_back('\0');
    text.append(*machine_guid);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kInstallationKeyPrefix);
  // 18 bytes give 36 digits, high half first: 0x4f becomes "4f".
  for (std::size_t i = 0; i < 18; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  return name;
}

}  // namespace norvale::platform
