/*
 * Checks a downloaded SDK configuration, the binding that ties it to an installation, app and
 * server, and the identifiers both carry. A body passes through validate_sdk_config, which parses
 * it, tests document-wide values, then each module, then the module list as a whole, and returns
 * the parsed configuration or the first failure. Later steps rely on earlier ones, so their order
 * matters for correctness as well as for the message. Nothing here keeps state: the small text
 * rules are shared by the configuration and the binding checks, and hashing goes through the
 * caller's HostCrypto.
 */
#include "mivo/core/config/contract.h"

#include <algorithm>

#include "mivo/core/json/bounded.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/writer.h"

namespace mivo {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale, and bytes above 0x7F fail
// whether char is signed or not.
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_base64url_char(char c) {
  return is_lower(c) || is_upper(c) || is_digit(c) || c == '-' || c == '_';
}

bool scope_text_valid(std::string_view text) { return text_is_clean(text, 1, 128); }

// Buckets start at 0 and the comparison is strict, so basis points count the admitted buckets: 1
// admits bucket 0 alone, and 10,000 admits 0 to 9,999.
bool in_rollout(const SdkConfigModule& m) { return m.rule_enabled && m.rollout_bucket < m.rollout_basis_points; }

}  // namespace

bool config_module_name_known(std::string_view name) {
  return std::find(kCanonicalModules.begin(), kCanonicalModules.end(), name) != kCanonicalModules.end();
}

bool config_module_name_valid(std::string_view name) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (name.empty() || name.size() > 64 || !is_lower(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool config_digest_text_valid(std::string_view text) {
  // A SHA-256 digest has 256 bits; at 6 bits per character that takes 43 characters without
  // padding, so "=" is refused along with "+" and "/".
  return text.size() == 43 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

bool config_check_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) rest = origin.substr(8);
  else if (origin.starts_with("http://")) rest = origin.substr(7);
  else return false;
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    // The cast gives bytes above 0x7F the same value on every platform, so the range test does not
    // depend on the signedness of char.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
    return c != '\\' && c != '@' && c != '#' && c != '/' && c != '?' && !is_upper(c);
  });
}

bool config_check_app_id(std::string_view app_id) {
  if (app_id.size() > 255) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  // Each pass takes the text up to the next dot. For "a.b." the third pass starts at the end of
  // the text, where substr still yields an empty part, so a trailing dot is refused like a leading
  // or doubled one.
  while (true) {
    const std::size_t dot = app_id.find('.', start);
    const std::string_view part =
        app_id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto alpha = [](char c) { return is_lower(c) || is_upper(c); };
    if (part.empty() || !alpha(part.front())) return false;
    if (!std::all_of(part.begin(), part.end(), [&](char c) { return alpha(c) || is_digit(c) || c == '_'; })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An ID without a dot, such as "nodot", leaves the loop with one part and fails here.
  return parts >= 2;
}

Checked<std::string> config_app_key_fingerprint(const HostCrypto& crypto, std::string_view app_key) {
  if (!text_is_clean(app_key, 1, 128)) return Failure{"public app key is invalid"};
  // Copying by iterator keeps the label's final zero byte, which separates the label from the key
  // in the hashed input.
  Bytes input(kAppKeyFingerprintLabel.begin(), kAppKeyFingerprintLabel.end());
  input.insert(input.end(), app_key.begin(), app_key.end());
  return base64url_encode(crypto.sha256(input));
}

Checked<std::int32_t> config_rollout_bucket(const HostCrypto& crypto, const WindowsSdkConfig& config,
                                           std::string_view module_name) {
  if (!config_module_name_valid(module_name)) return Failure{"SDK config module name is invalid"};
  constexpr std::string_view kLabel = "MIVO-ROLLOUT-V1";
  Bytes input;
  input.reserve(kLabel.size() + config.installation_id.size() + module_name.size() + 2);
  input.insert(input.end(), kLabel.begin(), kLabel.end());
  // The zero bytes mark where each field ends. Without them, installation "ab" with module "c"
  // would hash the same as "a" with "bc". A valid module name cannot contain a zero byte, so the
  // last one is always the boundary before the name.
  input.push_back(0);
  input.insert(input.end(), config.installation_id.begin(), config.installation_id.end());
  input.push_back(0);
  input.insert(input.end(), module_name.begin(), module_name.end());
  const Sha256Digest d = crypto.sha256(input);
  // Each byte is widened to unsigned before shifting, so a high first byte cannot give a negative
  // number. Bytes 00 01 00 00 make 65,536, and modulo 10,000 that is bucket 5,536.
  const std::uint32_t head = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                             (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return static_cast<std::int32_t>(head % static_cast<std::uint32_t>(kRolloutBuckets));
}

Checked<WindowsSdkConfig> validate_sdk_config(const HostCrypto& crypto, ByteView body) {
  return validate_sdk_config(crypto, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

Checked<WindowsSdkConfig> validate_sdk_config(const HostCrypto& crypto, std::string_view body) {
  // 1-2. Size, then the bounded frame and the typed reader.
  if (body.empty() || body.size() > limits::kSdkConfig) return Failure{"SDK config response size is invalid"};
  Checked<WindowsSdkConfig> read = json_decode_windows_sdk_config(body);
  if (!read) return read.failure();
  // A reference into read, which stays untouched until it is returned, so the views and iterators
  // taken below remain valid.
  const WindowsSdkConfig& c = *read;

  // 3-10. Document-wide values.
  if (c.schema_version != 1) return Failure{"unsupported SDK config schema"};
  if (!config_digest_text_valid(c.public_app_key_fingerprint)) {
    return Failure{"SDK config app-key fingerprint is invalid"};
  }
  if (!scope_text_valid(c.product_family_id) || !scope_text_valid(c.app_variant_id)) {
    return Failure{"SDK config scope identifiers are invalid"};
  }
  if (!config_check_app_id(c.app_id)) return Failure{"SDK config app ID is invalid"};
  if (c.config_version < 1) return Failure{"SDK config version must be positive"};
  if (c.refresh_after_seconds < 60 || c.refresh_after_seconds > 86'400) {
    return Failure{"SDK config refresh interval is outside the supported range"};
  }
  // The lower bound is the refresh interval itself, so a configuration cannot go stale before its
  // refresh is due: refresh 120 with staleness 119 fails, while equal values pass.
  if (c.max_stale_seconds < c.refresh_after_seconds || c.max_stale_seconds > 604'800) {
    return Failure{"SDK config maximum staleness is outside the supported range"};
  }
  // The minimum is one above the eight canonical names. Together with steps 12 and 13 it means a
  // passing document also carries at least one module this library does not know.
  if (c.modules.size() < kSdkConfigMinModules || c.modules.size() > kSdkConfigMaxModules) {
    return Failure{"SDK config module count is invalid"};
  }

  // 11. Each module on its own, in document order.
  for (const SdkConfigModule& m : c.modules) {
    if (!config_module_name_valid(m.name)) return Failure{"SDK config module name is invalid"};
    if (m.rollout_bucket < 0 || m.rollout_bucket >= kRolloutBuckets) {
      return Failure{"SDK config rollout bucket must be in 0..9999"};
    }
    // A disabled rule must carry exactly 0 basis points, and an enabled one must admit at least
    // one bucket.
    const bool basis_ok = m.rule_enabled ? (m.rollout_basis_points >= 1 && m.rollout_basis_points <= kRolloutBuckets)
                                         : m.rollout_basis_points == 0;
    if (!basis_ok) return Failure{"SDK config rule and rollout basis points are inconsistent"};
    // The bucket is recomputed from the document's own installation ID, so a document cannot
    // choose its own rollout position.
    Checked<std::int32_t> bucket = config_rollout_bucket(crypto, c, m.name);
    if (!bucket || *bucket != m.rollout_bucket) {
      return Failure{"SDK config rollout bucket does not match the installation"};
    }
  }

  // 12. Unique names (at most 4,950 comparisons).
  for (std::size_t i = 1; i < c.modules.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // A second "sdk" would also fail step 13, but a repeated unknown name would be caught only
      // here.
      if (c.modules[i].name == c.modules[j].name) return Failure{"SDK config module names must be unique"};
    }
  }

  // 13. The known modules appear exactly once each, in canonical relative order.
  const std::vector<std::string_view> known = collect_module_names(c.modules);
  // The four-iterator form compares lengths too, so a missing module fails instead of reading past
  // the end. Unknown modules were filtered out and may stand anywhere in the list.
  if (!std::equal(known.begin(), known.end(), kCanonicalModules.begin(), kCanonicalModules.end())) {
    return Failure{"SDK config canonical modules are missing or out of order"};
  }

  // 14. The resolved answers follow from the rules and the buckets.
  const auto sdk = std::find_if(c.modules.begin(), c.modules.end(),
                                [](const SdkConfigModule& m) { return m.name == "sdk"; });
  const bool sdk_on = in_rollout(*sdk);  // present: step 13 passed
  for (const SdkConfigModule& m : c.modules) {
    // The sdk module is a master switch: with basis points 1 and bucket 5 it is out, and then
    // every module must be marked off, even one whose own rule admits it.
    const bool expected = sdk_on && in_rollout(m);
    if (m.enabled != expected) return Failure{"SDK config module resolution is inconsistent"};
  }

  // 15. Modules with no counterpart on this platform stay off.
  for (const SdkConfigModule& m : c.modules) {
    // Step 14 has already tied enabled to the rule, so while sdk is on, these two pass only if
    // their own rule leaves the installation out.
    if ((m.name == "push_registration" || m.name == "integrity_evidence") && m.enabled) {
      return Failure{"SDK config enables a module with no Windows counterpart"};
    }
  }
  return read;
}

Checked<void> config_check_binding(const SdkConfigBinding& b) {
  if (!scope_text_valid(b.bootstrap_generation)) return Failure{"SDK config binding generation is invalid"};
  // Only the form is tested; neither digest is recomputed or compared here.
  if (!config_digest_text_valid(b.key_thumbprint) || !config_digest_text_valid(b.public_app_key_fingerprint)) {
    return Failure{"SDK config binding digests are invalid"};
  }
  if (!scope_text_valid(b.product_family_id) || !scope_text_valid(b.app_variant_id)) {
    return Failure{"SDK config binding scope identifiers are invalid"};
  }
  if (!config_check_app_id(b.app_id)) return Failure{"SDK config binding app ID is invalid"};
  if (!config_check_origin(b.server_origin)) return Failure{"SDK config binding server origin is invalid"};
  return {};
}

Checked<void> config_binding_matches_config(const SdkConfigBinding& b, const WindowsSdkConfig& c) {
  // The generation, key thumbprint and server origin take no part, so bindings that differ only in
  // those match the same configuration.
  const bool same = c.installation_id == b.installation_id &&
                    c.public_app_key_fingerprint == b.public_app_key_fingerprint &&
                    c.product_family_id == b.product_family_id && c.app_variant_id == b.app_variant_id &&
                    c.environment == b.environment && c.app_id == b.app_id;
  if (!same) return Failure{"SDK config binding does not match"};
  return {};
}

// The defaulted operator compares all nine members, including the three that
// config_binding_matches_config leaves out.
bool config_binding_equal(const SdkConfigBinding& a, const SdkConfigBinding& b) { return a == b; }

void config_binding_write_json(const SdkConfigBinding& binding, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, binding);
}

std::vector<std::string_view> collect_module_names(const std::vector<SdkConfigModule>& modules) {
  std::vector<std::string_view> names;
  for (const SdkConfigModule& m : modules) {
    // The views point into the strings of the given list, so the result must not outlive that list
    // or be used after it changes.
    if (config_module_name_known(m.name)) names.emplace_back(m.name);
  }
  return names;
}

}  // namespace mivo
