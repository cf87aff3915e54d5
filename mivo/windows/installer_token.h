// Installer token discovery on this machine: the installer file is read with
// pread through a descriptor opened without blocking and without becoming a
// controlling terminal, and only a regular file is read at all, so a FIFO or a
// device cannot hang the export. The mark of the web comes from the first of:
// the "user.Zone.Identifier" attribute, a regular sibling file
// "<path>:Zone.Identifier", or a "[ZoneTransfer]" text made from the origin and
// referrer attributes that Linux browsers set on a download.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/identity/installer_token.h"

namespace mivo::windows {

using FoundInstallerToken = mivo::FoundInstallerToken;

// The signature tag, then the file name, then the mark of the web; the first
// token found.
std::optional<FoundInstallerToken> installer_token_from_file(std::string_view path, const HostCrypto& crypto);

// The same, each step on its own path, with the built-in crypto.
std::optional<FoundInstallerToken> installer_token_from_file(std::string_view signature_tag_path,
                                                             std::string_view filename_path,
                                                             std::string_view mark_of_the_web_path);

// The text of the file's mark of the web (at most 64 KiB), from the first
// source that has one.
std::optional<std::string> read_zone_identifier(std::string_view path);

// The same, telling a file without a mark from one whose mark could not be
// read: a source that exists but fails to open or read, or a read cut short,
// makes the whole mark unreadable.
struct ZoneIdentifierRead {
  enum class State { absent, found, unreadable };
  State state = State::absent;
  std::string text;  // with `found`
};
ZoneIdentifierRead read_zone_identifier_checked(std::string_view path);

}  // namespace mivo::windows
