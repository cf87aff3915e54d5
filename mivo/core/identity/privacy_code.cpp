/*
 * Turns 16 random bytes into a code that a person can type back, and keeps it sealed in a stored
 * document. Creation encodes, seals under entropy built from the root's binding, then writes;
 * recovery decodes, unseals with the same entropy and runs the result through the parser used for
 * user input. Registration rewrites the document with its flag set. No state is kept between
 * calls: crypto, protector and store come from the caller.
 */
#include "mivo/core/identity/privacy_code.h"

#include <algorithm>
#include <vector>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/wire/json_writer.h"

namespace mivo {
namespace {

// Part of every check digest, so changing it makes codes already handed out fail the checksum.
constexpr std::string_view kCheckLabel = "MIVO-PRIVACY-SUPPORT-CODE-V1";

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds case first, so lower case input passes here and is only converted once the whole shape is
// accepted.
bool in_alphabet(char c) { return kPrivacyCodeAlphabet.find(upper(c)) != std::string_view::npos; }

bool all_in_alphabet(std::string_view text) { return std::all_of(text.begin(), text.end(), in_alphabet); }

// Seven groups of four alphabet characters joined by single `separator`s.
bool split_groups(std::string_view input, char separator, std::string& out) {
  // 28 characters and six separators make 34; the separators fall on indexes 4, 9, 14, 19, 24 and
  // 29. On a later mismatch `out` keeps the characters read so far, so the caller has to clear it.
  if (input.size() != 7 * 4 + 6) return false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i % 5 == 4) {
      if (input[i] != separator) return false;
    } else {
      if (!in_alphabet(input[i])) return false;
      out.push_back(input[i]);
    }
  }
  return true;
}

PrivacyCodeFailure privacy_failure_from_write(const DocumentWriteError& e) {
  // A set `store_error` is what tells a failed store from a document that was refused; the message
  // is passed on in both cases.
  if (e.store_error) return {PrivacyCodeFailureKind::storage, *e.store_error, e.message};
  return {PrivacyCodeFailureKind::invalid, StoreError{}, e.message};
}

}  // namespace

void wipe_secret(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void wipe_secret(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  // Has to follow the loop, which takes its bound from the size that clear() resets.
  text.clear();
}

std::array<char, 2> privacy_code_check_chars(std::string_view payload, const HostCrypto& crypto) {
  std::vector<std::uint8_t> input(kCheckLabel.begin(), kCheckLabel.end());
  input.push_back(0);
  input.insert(input.end(), payload.begin(), payload.end());
  const Sha256Digest digest = crypto.sha256(input);
  // The buffer holds a copy of the payload, which is the secret part of the code.
  wipe_secret(input);
  const std::uint8_t d0 = digest[0];
  const std::uint8_t d1 = digest[1];
  // The first index is the top five bits of d0, the second its low three bits followed by the top
  // two of d1. With d0 = 0xB5 and d1 = 0xC0 the indexes are 22 and 23, giving "YZ".
  return {kPrivacyCodeAlphabet[d0 >> 3], kPrivacyCodeAlphabet[((d0 & 7u) << 2) | (d1 >> 6)]};
}

std::string generate_privacy_support_code(std::span<const std::uint8_t, 16> random, const HostCrypto& crypto) {
  // The 128-bit number in 26 base-32 digits: a 130-bit stream whose first two
  // bits are zero, read five bits at a time.
  auto bit = [&](std::size_t j) -> unsigned {
    if (j < 2) return 0;
    const std::size_t k = j - 2;
    // Bytes are read most significant bit first. For bytes 0, 1, 2 and so on, digit 3 covers
    // stream bits 15 to 19: the last three bits of byte 1 and the first two of byte 2, 00100,
    // which is 4 or 'E'.
    return (random[k / 8] >> (7 - k % 8)) & 1u;
  };
  std::string code;
  code.reserve(kPrivacyCodeLength);
  for (std::size_t digit = 0; digit < kPrivacyCodePayloadLength; ++digit) {
    unsigned value = 0;
    for (std::size_t b = 0; b < 5; ++b) value = (value << 1) | bit(digit * 5 + b);
    code.push_back(kPrivacyCodeAlphabet[value]);
  }
  const auto check = privacy_code_check_chars(code, crypto);
  code.push_back(check[0]);
  code.push_back(check[1]);
  return code;
}

Checked<std::string> parse_privacy_support_code(std::string_view input, const HostCrypto& crypto) {
  std::string code;
  // Reserving the full length keeps the appends from reallocating and leaving an unwiped partial
  // copy behind.
  code.reserve(kPrivacyCodeLength);
  if (input.size() == kPrivacyCodeLength && all_in_alphabet(input)) {
    code.assign(input);
  } else if (!split_groups(input, '-', code) && (wipe_secret(code), !split_groups(input, ' ', code))) {
    wipe_secret(code);
    return Failure{"privacy support code format is invalid"};
  }
  for (char& c : code) c = upper(c);
  // The two leading zero bits limit the first digit to 0..7, that is 'A'..'H'. A larger digit
  // would need more than 128 bits. The test relies on the upper-casing above.
  if (code[0] < 'A' || code[0] > 'H') {
    wipe_secret(code);
    return Failure{"privacy support code payload is outside the 128-bit domain"};
  }
  // The check is computed over upper case characters, as at generation, so the case the user typed
  // cannot change it.
  const auto check = privacy_code_check_chars(std::string_view(code).substr(0, kPrivacyCodePayloadLength), crypto);
  if (check[0] != code[26] || check[1] != code[27]) {
    wipe_secret(code);
    return Failure{"privacy support code checksum is invalid"};
  }
  return code;
}

Bytes privacy_code_protection_entropy(const IdentityBinding& binding) {
  Bytes entropy(kPrivacyCodeProtectionLabel.begin(), kPrivacyCodeProtectionLabel.end());
  // The zero bytes mark where each field ends; without them "ab" with "c" and "a" with "bc" would
  // give the same entropy.
  entropy.push_back(0);
  entropy.insert(entropy.end(), binding.bootstrap_generation.begin(), binding.bootstrap_generation.end());
  entropy.push_back(0);
  entropy.insert(entropy.end(), binding.key_thumbprint.begin(), binding.key_thumbprint.end());
  return entropy;
}

Checked<CreatedPrivacyCode, PrivacyCodeFailure> privacy_code_create(const PrivacyCodeHost& host,
                                                                    const IdentityBinding& binding) {
  std::array<std::uint8_t, 16> random{};
  host.crypto.fill_random(random);
  std::string code = generate_privacy_support_code(random, host.crypto);
  // The code can be rebuilt from these bytes, so they are as secret as the code itself.
  wipe_secret(random);
  auto sealed = host.protector.protect(as_bytes(code), privacy_code_protection_entropy(binding));
  if (!sealed.ok()) {
    wipe_secret(code);
    return PrivacyCodeFailure{PrivacyCodeFailureKind::secret_protection, StoreError{},
                              Failure{"privacy support code cannot be protected"}};
  }
  PrivacyCodeDocument document{.schema_version = 1,
                               .bootstrap_generation = binding.bootstrap_generation,
                               .key_thumbprint = binding.key_thumbprint,
                               .protection = std::string(host.protector.name()),
                               .protected_code = base64url_encode(sealed.value()),
                               .registered = false};
  // The plain code is returned only after this write succeeds, so a caller never holds a new code
  // that was not stored.
  if (auto written = privacy_code_write(host.store, document); !written.ok()) {
    wipe_secret(code);
    return privacy_failure_from_write(written.failure());
  }
  return CreatedPrivacyCode{std::move(document), std::move(code)};
}

Checked<std::string, PrivacyCodeRecovery> privacy_code_recover(const PrivacyCodeHost& host,
                                                               const PrivacyCodeDocument& document) {
  auto sealed = base64url_decode(document.protected_code);
  if (!sealed.ok()) return PrivacyCodeRecovery::unreadable;
  // The binding comes from the document itself, so a changed generation or thumbprint gives other
  // entropy than the one used for sealing.
  const IdentityBinding binding{document.bootstrap_generation, document.key_thumbprint};
  auto plain = host.protector.unprotect(sealed.value(), privacy_code_protection_entropy(binding));
  if (!plain.ok()) {
    // Keeps data that cannot be unsealed apart from a protector that failed for another reason.
    return plain.failure() == SecretError::secret_unreadable ? PrivacyCodeRecovery::unreadable
                                                              : PrivacyCodeRecovery::secret_protection;
  }
  Bytes& bytes = plain.value();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Checked<std::string> parsed = utf8_valid(text) ? parse_privacy_support_code(text, host.crypto)
                                                 : Checked<std::string>(Failure{"not UTF-8"});
  // `text` is a view into these bytes, so they can be wiped only after parsing; `parsed` owns its
  // own string.
  wipe_secret(bytes);
  if (!parsed.ok()) return PrivacyCodeRecovery::unreadable;
  return std::move(parsed).value();
}

Checked<PrivacyCodeDocument, PrivacyCodeFailure> privacy_code_mark_registered(const DocumentStore& store,
                                                                              const PrivacyCodeDocument& document) {
  // Works on a copy, so a failed write leaves the caller's document unregistered.
  PrivacyCodeDocument registered = document;
  registered.registered = true;
  if (auto written = privacy_code_write(store, registered); !written.ok()) return privacy_failure_from_write(written.failure());
  return registered;
}

// The body contains the code in plain form, so the returned string is a secret too.
std::string privacy_code_write_json(std::string_view installation_id, std::string_view code) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("installation_id");
  w.string(installation_id);
  w.key("support_code");
  w.string(code);
  w.end_object();
  return out;
}

}  // namespace mivo
