// The installer token: 43 base64url characters that tie an installation to the
// download that produced it. It is found in an installer file's Authenticode
// signature (a certificate extension holding a fixed tag blob), in the file's
// name, or in the download URL its mark of the web records. The file format
// walks here are hand-written: they read only the few PE header fields and DER
// elements on the way to one certificate extension, check every offset and
// length (in 64-bit arithmetic) before use, and never read more than 1 MiB of
// signature data. Discovery never fails; it finds a token or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/runtime/startup_evidence.h"  // HandoffSource, InstallerHandoff (types only)

namespace mivo {

inline constexpr std::size_t kInstallerTokenLength = 43;
inline constexpr std::size_t kInstallerTagBlobLength = 8206;
inline constexpr std::uint64_t kMaxSignatureContent = 1'048'576;
inline constexpr std::size_t kMaxZoneIdentifierBytes = 65'536;
// The certificate extension that carries the tag blob: 1.3.6.1.4.1.11129.2.1.9999.
inline constexpr std::uint8_t kInstallerTagOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6, 0x79, 0x02, 0x01, 0xCE, 0x0F};

// 43 characters of A-Z, a-z, 0-9, "-" and "_", else
// "installer token must be 43 base64url characters".
Checked<void> installer_token_validate(std::string_view token);

// A stored pending touch's token and optional source spelling: the token rule,
// then "installer handoff source is unknown".
Checked<InstallerHandoff> installer_token_check_handoff(std::string_view token,
                                                        const std::optional<std::string>& source);

// Reads up to `out.size()` bytes at `offset` of the installer file; returns how
// many were read (fewer at the end of the file, 0 on a failure).
using InstallerFileReader = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Step 1: the token in the first certificate table entry's PKCS#7 signed data.
std::optional<std::string> installer_tag_from_reader(const InstallerFileReader& read, const HostCrypto& crypto);
// The DER part of step 1 alone: the tag blob's value in signed-data content.
std::optional<ByteView> installer_tag_blob_from_signed_data(ByteView content);
// The blob's checks: length, magic, length byte, check bytes and the token.
std::optional<std::string> installer_token_from_tag_blob(ByteView blob, const HostCrypto& crypto);

// Step 2: "<anything>_<token>[ (N)].exe|msi" as the path's last component.
std::optional<std::string> installer_token_from_file_name(std::string_view path);

// Step 3: the "attribution_token" of the HostUrl, else the ReferrerUrl, in the
// "[ZoneTransfer]" section of a Zone.Identifier text (valid UTF-8 only).
std::optional<std::string> installer_token_from_zone_identifier(std::string_view text);

struct FoundInstallerToken {
  std::string token;
  HandoffSource source = HandoffSource::signature_tag;
  friend bool operator==(const FoundInstallerToken&, const FoundInstallerToken&) = default;
};

}  // namespace mivo
