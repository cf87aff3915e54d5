// The canonical text of a paid-evidence object, its digest and the TPM statement
// hash, and the address comparison of the evidence (its parser is the wire
// layer's, shared with the overriding look-up address). The canonical writer is
// written by hand because its order and escapes are fixed here (they give the
// same text as JSON Canonicalization, RFC 8785, for every value they accept);
// no library call decides either.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/paid/ip_literal.h"

namespace mivo {

// The two labels shared with the back end; each ends in a line feed.
#ifndef MIVO_EVIDENCE_DIGEST_LABEL
#define MIVO_EVIDENCE_DIGEST_LABEL "mivo-evidence-digest-v1"
#endif
#ifndef MIVO_TPM_STATEMENT_LABEL
#define MIVO_TPM_STATEMENT_LABEL "mivo-tpm-statement-1"
#endif
inline constexpr std::string_view kEvidenceDigestLabel = MIVO_EVIDENCE_DIGEST_LABEL "\n";
inline constexpr std::string_view kTpmStatementLabel = MIVO_TPM_STATEMENT_LABEL "\n";
static_assert(kEvidenceDigestLabel.size() == 24 && kEvidenceDigestLabel.back() == '\n',
              "the evidence-digest label is 24 bytes ending in a line feed");
static_assert(kTpmStatementLabel.size() == 21 && kTpmStatementLabel.back() == '\n',
              "the TPM-statement label is 21 bytes ending in a line feed");

inline constexpr Failure kEvidenceTooDeep{"evidence nesting is too deep"};
inline constexpr Failure kEvidenceNumberUnsafe{"evidence numbers must be JavaScript-safe integers"};
inline constexpr int kEvidenceMaxDepth = 16;
inline constexpr std::int64_t kEvidenceMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Appends the canonical form of `value`, which sits at `depth`, to `out`. On a
// failure `out` holds a partial text that the caller must drop.
Checked<void> evidence_canonical_json(std::string& out, const JsonValue& value, int depth);
// The whole canonical text of `value`, or one of the two failures above.
Checked<std::string> evidence_canonical_text(const JsonValue& value);

// SHA-256 over the digest label and the text, as 43 base64url characters.
std::string evidence_digest(const HostCrypto& crypto, std::string_view canonical_text);
// The statement text: label, nonce, a line feed, the digest (108 bytes for a
// 43-character nonce and digest).
std::string evidence_tpm_statement_text(std::string_view nonce, std::string_view digest);
// SHA-256 of the statement text, kept as raw bytes.
Sha256Digest evidence_tpm_statement(const HostCrypto& crypto, std::string_view nonce, std::string_view digest);

// True when both texts are valid and denote the same address after folding.
bool ip_text_equal(std::string_view a, std::string_view b);

}  // namespace mivo
