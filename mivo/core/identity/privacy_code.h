// The privacy support code: 128 random bits written as 26 characters of an
// alphabet without look-alike characters plus two check characters, sealed
// with the host's secret protector in the "privacy_support_code" document and
// bound to its root. The plain code is a secret: it never goes into a log or
// an error text, and every temporary copy made here is wiped after use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/secret_protector.h"
#include "mivo/core/identity/documents.h"

namespace mivo {

inline constexpr std::string_view kPrivacyCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Bound into every sealed code; changing it makes stored codes unreadable.
inline constexpr std::string_view kPrivacyCodeProtectionLabel = "MIVO-PRIVACY-SUPPORT-CODE-PROTECTION-V1";
inline constexpr std::size_t kPrivacyCodeLength = 28;
inline constexpr std::size_t kPrivacyCodePayloadLength = 26;

// The canonical 28-character code of 16 random bytes.
std::string generate_privacy_support_code(std::span<const std::uint8_t, 16> random, const HostCrypto& crypto);
// The two check characters of 26 payload characters (the first ten bits of a
// SHA-256 digest over a fixed label and the payload).
std::array<char, 2> privacy_code_check_chars(std::string_view payload, const HostCrypto& crypto);
// User input to the canonical form: 28 characters, or seven groups of four
// joined by single hyphens or single spaces, letter case ignored. Failures:
// "privacy support code format is invalid", "privacy support code payload is
// outside the 128-bit domain", "privacy support code checksum is invalid".
Checked<std::string> parse_privacy_support_code(std::string_view input, const HostCrypto& crypto);

// The entropy that binds a sealed code to its root: the label, 0, the
// generation, 0, the thumbprint.
Bytes privacy_code_protection_entropy(const IdentityBinding& binding);

// Overwrites a secret in place so the compiler cannot drop the stores.
void wipe_secret(std::span<std::uint8_t> bytes);
void wipe_secret(std::string& text);

// What creating and recovering a code reach of the host.
struct PrivacyCodeHost {
  const HostCrypto& crypto;
  const SecretProtector& protector;
  const DocumentStore& store;
};

enum class PrivacyCodeFailureKind : std::uint8_t {
  storage,            // the store failed; `store_error` says how
  invalid,            // the document broke a check; `message` says which
  secret_protection,  // the protector failed for another reason than unreadable data
};

struct PrivacyCodeFailure {
  PrivacyCodeFailureKind kind = PrivacyCodeFailureKind::storage;
  StoreError store_error{};
  Failure message{"privacy support code cannot be stored"};
};

struct CreatedPrivacyCode {
  PrivacyCodeDocument document;
  std::string code;  // canonical; the caller wipes it when done
};

// A new code for the root of `binding`, sealed and written unregistered.
Checked<CreatedPrivacyCode, PrivacyCodeFailure> privacy_code_create(const PrivacyCodeHost& host,
                                                                    const IdentityBinding& binding);

enum class PrivacyCodeRecovery : std::uint8_t { unreadable, secret_protection };

// The canonical code sealed in `document`.
Checked<std::string, PrivacyCodeRecovery> privacy_code_recover(const PrivacyCodeHost& host,
                                                               const PrivacyCodeDocument& document);

// Writes `document` with `registered` true and returns what was written; the
// caller replaces its own copy only on success.
Checked<PrivacyCodeDocument, PrivacyCodeFailure> privacy_code_mark_registered(const DocumentStore& store,
                                                                              const PrivacyCodeDocument& document);

// The registration body {"installation_id":…,"support_code":…}.
std::string privacy_code_write_json(std::string_view installation_id, std::string_view code);

}  // namespace mivo
