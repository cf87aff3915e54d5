#include "mivo/windows/installer_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/unique_fd.h"

namespace mivo::windows {
namespace {

// A regular file opened for reading, or nothing: a FIFO, a device, a
// directory or a missing file give nothing, and opening never blocks.
std::optional<Fd> open_regular(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

std::size_t pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::string> attribute(int fd, const char* name) {
  std::string value(kMaxZoneIdentifierBytes, '\0');
  const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

std::optional<std::string> zone_from_fd(int fd, const std::string& path) {
  if (auto zone = attribute(fd, "user.Zone.Identifier")) return zone;
  if (auto sibling = open_regular(path + ":Zone.Identifier")) {
    std::string text(kMaxZoneIdentifierBytes, '\0');
    const std::size_t n =
        pread_full(sibling->get(), 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.resize(n);
    return text;
  }
  // An attribute holding a line break would add lines of its own to the text.
  const auto one_line = [](const std::optional<std::string>& v) {
    return v && v->find_first_of("\r\n") == std::string::npos;
  };
  const auto host = attribute(fd, "user.xdg.origin.url");
  const auto referrer = attribute(fd, "user.xdg.referrer.url");
  if (!one_line(host) && !one_line(referrer)) return std::nullopt;
  std::string text = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (one_line(host)) text += "HostUrl=" + *host + "\r\n";
  if (one_line(referrer)) text += "ReferrerUrl=" + *referrer + "\r\n";
  return text;
}

std::optional<std::string> tag_from_fd(int fd, const HostCrypto& crypto) {
  return installer_tag_from_reader(
      [fd](std::uint64_t offset, std::span<std::uint8_t> out) { return pread_full(fd, offset, out); }, crypto);
}

}  // namespace

std::optional<std::string> read_zone_identifier(std::string_view path) {
  const std::string p(path);
  const auto fd = open_regular(p);
  if (!fd) return std::nullopt;
  return zone_from_fd(fd->get(), p);
}

namespace {

using Read = ZoneIdentifierRead;

// No such attribute (or none on this file system) is an absent source.
bool absent_attribute(int err) { return err == ENODATA || err == ENOTSUP; }

// One attribute: absent, found, or unreadable (any other failure, or a value
// over the bound).
Read checked_attribute(int fd, const char* name) {
  std::string value(kMaxZoneIdentifierBytes, '\0');
  const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
  if (n < 0) return {.state = absent_attribute(errno) ? Read::State::absent : Read::State::unreadable};
  value.resize(static_cast<std::size_t>(n));
  return {.state = Read::State::found, .text = std::move(value)};
}

// Opens a regular file for reading: a missing path, or anything but a regular
// file, leaves the source absent; a failure to open or look at it makes it
// unreadable.
std::optional<Fd> open_checked(const std::string& path, Read::State& state) {
  state = Read::State::absent;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR) state = Read::State::unreadable;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    state = Read::State::unreadable;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// The sibling stream file, at most 64 KiB of it; a read that fails part way
// makes it unreadable.
Read checked_file(const std::string& path) {
  Read out;
  const auto fd = open_checked(path, out.state);
  if (!fd) return out;
  std::string text(kMaxZoneIdentifierBytes, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd->get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {.state = Read::State::unreadable};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return {.state = Read::State::found, .text = std::move(text)};
}

}  // namespace

ZoneIdentifierRead read_zone_identifier_checked(std::string_view path) {
  const std::string p(path);
  Read installer;
  const auto fd = open_checked(p, installer.state);
  if (!fd) return installer;
  // The same sources in the same order as read_zone_identifier.
  if (Read zone = checked_attribute(fd->get(), "user.Zone.Identifier"); zone.state != Read::State::absent) return zone;
  if (Read sibling = checked_file(p + ":Zone.Identifier"); sibling.state != Read::State::absent) return sibling;
  const Read host = checked_attribute(fd->get(), "user.xdg.origin.url");
  const Read referrer = checked_attribute(fd->get(), "user.xdg.referrer.url");
  if (host.state == Read::State::unreadable || referrer.state == Read::State::unreadable) {
    return {.state = Read::State::unreadable};
  }
  // An attribute holding a line break would add lines of its own to the text.
  const auto one_line = [](const Read& v) {
    return v.state == Read::State::found && v.text.find_first_of("\r\n") == std::string::npos;
  };
  if (!one_line(host) && !one_line(referrer)) return {};
  std::string text = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (one_line(host)) text += "HostUrl=" + host.text + "\r\n";
  if (one_line(referrer)) text += "ReferrerUrl=" + referrer.text + "\r\n";
  return {.state = Read::State::found, .text = std::move(text)};
}

namespace {

std::optional<FoundInstallerToken> installer_token_from_files(std::string_view signature_tag_path,
                                                              std::string_view filename_path,
                                                              std::string_view mark_of_the_web_path,
                                                              const HostCrypto& crypto) {
  if (const auto fd = open_regular(std::string(signature_tag_path))) {
    if (auto token = tag_from_fd(fd->get(), crypto)) return FoundInstallerToken{*token, HandoffSource::signature_tag};
  }
  if (auto token = installer_token_from_file_name(filename_path)) {
    return FoundInstallerToken{*token, HandoffSource::installer_filename};
  }
  if (const auto zone = read_zone_identifier(mark_of_the_web_path)) {
    if (auto token = installer_token_from_zone_identifier(*zone)) {
      return FoundInstallerToken{*token, HandoffSource::mark_of_the_web};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FoundInstallerToken> installer_token_from_file(std::string_view path, const HostCrypto& crypto) {
  return installer_token_from_files(path, path, path, crypto);
}

std::optional<FoundInstallerToken> installer_token_from_file(std::string_view signature_tag_path,
                                                             std::string_view filename_path,
                                                             std::string_view mark_of_the_web_path) {
  return installer_token_from_files(signature_tag_path, filename_path, mark_of_the_web_path, *builtin_host_crypto());
}

}  // namespace mivo::windows
