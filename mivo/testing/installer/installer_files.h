// Installer files for tests: a minimal PE32 or PE32+ image whose certificate
// table holds PKCS#7 signed data (made with OpenSSL) with self-signed
// certificates, one of which may carry the installer tag extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::testing {

// The 8,206-byte tag blob for `token`, with its check bytes.
std::vector<std::uint8_t> installer_tag_blob(const std::string& token);

struct InstallerFileOptions {
  bool pe32_plus = false;
  std::optional<std::vector<std::uint8_t>> tag;  // the extension's value; none leaves it out
  std::size_t tag_certificate = 0;               // which of the certificates carries it
  std::size_t certificates = 1;
  bool critical = false;                          // the extension carries the critical flag
};

// The whole file.
std::vector<std::uint8_t> make_installer_file(const InstallerFileOptions& options);

// Offsets into a file made above, for tests that damage one field.
inline constexpr std::size_t kPeHeaderOffset = 64;
inline constexpr std::size_t kOptionalHeaderOffset = kPeHeaderOffset + 24;
std::size_t security_entry_offset(bool pe32_plus);

}  // namespace mivo::testing
