/*
 * Produces configuration answers for tests, from binding to finished HTTP response. A binding
 * becomes a specification, the specification is optionally damaged in one place, and a single
 * writer turns it into JSON text, computing buckets and module states on the way. The serve
 * functions then wrap the text in headers. The JSON is written by hand so that a test can also
 * express documents that are wrong. The digest helpers at the top feed the fingerprints, buckets
 * and tags alike.
 */
#include "mivo/core/config/testing/config_generator.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace mivo::testing {
namespace {

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  // The length is passed explicitly, so zero bytes inside the input are hashed too; the bucket and
  // fingerprint inputs contain them.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string base64url(const std::array<unsigned char, 32>& digest) {
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a zero byte, so 45 of the 48 bytes
  // are used. The returned count leaves out the zero byte. One "=" is then removed, which leaves
  // 43 characters.
  std::array<unsigned char, 48> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string text(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // The cast prevents that, so UTF-8 text passes through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

void member(std::string& out, std::string_view name) {
  // A comma is written unless the object has just been opened. The text must not be empty, since
  // back() needs a last character.
  if (out.back() != '{') out += ',';
  json_string(out, name);
  out += ':';
}

}  // namespace

std::string openssl_digest_text(std::string_view data) { return base64url(sha256(data)); }

std::int32_t openssl_rollout_bucket(std::string_view installation_id, std::string_view module_name) {
  std::string input = "MIVO-ROLLOUT-V1";
  // The zero byte is added as a character because appending the literal "\0" would add nothing.
  // The zero bytes mark where the installation ends and the module name begins.
  input += '\0';
  input += installation_id;
  input += '\0';
  input += module_name;
  const auto d = sha256(input);
  // The first four digest bytes are read with the highest first, whatever the machine's byte
  // order. Bytes 00 01 86 A3 give 100003, and the remainder by 10,000 is bucket 3, so results run
  // from 0 to 9999.
  const std::uint32_t head = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
                             std::uint32_t{d[3]};
  return static_cast<std::int32_t>(head % 10'000);
}

std::string openssl_app_key_fingerprint(std::string_view app_key) {
  // 22 is the exact length of the label, so the terminator is not taken in here; the separator is
  // added on the next line. A changed label needs a changed count.
  std::string input("MIVO-PUBLIC-APP-KEY-V1", 22);
  input += '\0';
  input += app_key;
  return openssl_digest_text(input);
}

std::string openssl_config_etag(std::string_view body) { return "\"sdkcfg-v1-" + openssl_digest_text(body) + "\""; }

// Two bindings made here differ only in the installation, so a mismatch between them has one
// cause.
SdkConfigBinding test_binding(std::string_view installation_id) {
  return SdkConfigBinding{.installation_id = std::string(installation_id),
                          .bootstrap_generation = "gen-1",
                          .key_thumbprint = openssl_digest_text("installation key"),
                          .public_app_key_fingerprint = openssl_app_key_fingerprint(kTestAppKey),
                          .product_family_id = "norvale",
                          .app_variant_id = "norvale-windows",
                          .environment = SdkEnvironment::production,
                          .app_id = "com.norvale.client",
                          .server_origin = "https://api.norvale.test"};
}

// The bootstrap generation, key thumbprint and server origin are not carried over, as the document
// has no members for them.
ConfigSpec config_spec_for(const SdkConfigBinding& b) {
  ConfigSpec spec;
  spec.installation_id = b.installation_id;
  spec.public_app_key_fingerprint = b.public_app_key_fingerprint;
  spec.product_family_id = b.product_family_id;
  spec.app_variant_id = b.app_variant_id;
  spec.environment = std::string(wire::spelling(b.environment));
  spec.app_id = b.app_id;
  for (const std::string_view name : kCanonicalModules) {
    // Rule and share are switched off together, because a disabled rule with a share above 0
    // breaks the basis_points rule.
    const bool no_counterpart = name == "push_registration" || name == "integrity_evidence";
    spec.modules.push_back(ModuleSpec{.name = std::string(name),
                                      .rule_enabled = !no_counterpart,
                                      .basis_points = no_counterpart ? 0 : 10'000});
    // With a share of 5,000 the bucket decides: 4999 is on, 5000 is off.
    if (name == "activity") spec.modules.push_back(ModuleSpec{.name = "feature.extra", .basis_points = 5'000});
  }
  return spec;
}

std::string generate_config(const ConfigSpec& spec) {
  const std::string& bucket_owner = spec.bucket_installation_id ? *spec.bucket_installation_id : spec.installation_id;
  // The wider type holds a bucket set by hand, which may lie outside the normal range.
  const auto bucket_of = [&](const ModuleSpec& m) -> std::int64_t {
    return m.bucket ? *m.bucket : openssl_rollout_bucket(bucket_owner, m.name);
  };
  // The comparison is strict: 10,000 points include every computed bucket up to 9999, and 0 points
  // include none.
  const auto in_rollout = [&](const ModuleSpec& m) { return m.rule_enabled && bucket_of(m) < m.basis_points; };
  const auto sdk = std::find_if(spec.modules.begin(), spec.modules.end(), [](const ModuleSpec& m) { return m.name == "sdk"; });
  // A missing or disabled "sdk" module turns off each module whose state is not set by hand.
  const bool sdk_on = sdk != spec.modules.end() && in_rollout(*sdk);

  std::string out = "{";
  member(out, "schema_version");
  out += std::to_string(spec.schema_version);
  member(out, "installation_id");
  json_string(out, spec.installation_id);
  member(out, "public_app_key_fingerprint");
  json_string(out, spec.public_app_key_fingerprint);
  member(out, "product_family_id");
  json_string(out, spec.product_family_id);
  member(out, "app_variant_id");
  json_string(out, spec.app_variant_id);
  member(out, "environment");
  json_string(out, spec.environment);
  member(out, "platform");
  json_string(out, spec.platform);
  member(out, "app_id");
  json_string(out, spec.app_id);
  member(out, "config_version");
  out += std::to_string(spec.config_version);
  member(out, "refresh_after_seconds");
  out += std::to_string(spec.refresh_after_seconds);
  member(out, "max_stale_seconds");
  out += std::to_string(spec.max_stale_seconds);
  member(out, "modules");
  out += '[';
  for (std::size_t i = 0; i < spec.modules.size(); ++i) {
    const ModuleSpec& m = spec.modules[i];
    if (i > 0) out += ',';
    const bool enabled = m.enabled ? *m.enabled : (sdk_on && in_rollout(m));
    const std::string flag = m.rule_enabled ? "true" : "false";
    const std::string on = enabled ? "true" : "false";
    // The array form holds the same five values in the same order, without their names.
    if (spec.modules_as_arrays) {
      out += '[';
      json_string(out, m.name);
      out += "," + flag + "," + std::to_string(m.basis_points) + "," + std::to_string(bucket_of(m)) + "," + on + "]";
    } else {
      out += "{\"name\":";
      json_string(out, m.name);
      out += ",\"rule_enabled\":" + flag + ",\"rollout_basis_points\":" + std::to_string(m.basis_points) +
             ",\"rollout_bucket\":" + std::to_string(bucket_of(m)) + ",\"enabled\":" + on + "}";
    }
  }
  out += "]}";
  // The trailer is part of the body, so a tag made for the result covers it.
  out += spec.trailer;
  return out;
}

std::string break_config(const ConfigSpec& valid, ConfigRule rule) {
  // The change is made on a copy, and buckets and states are computed from it afterwards. An added
  // or altered module therefore stays consistent except where a value is set by hand.
  ConfigSpec s = valid;
  const auto find = [&](std::string_view name) {
    // The result is used without a check for the end, so the given specification must contain the
    // modules looked up below.
    return std::find_if(s.modules.begin(), s.modules.end(), [&](const ModuleSpec& m) { return m.name == name; });
  };
  switch (rule) {
    // No specification can give an empty body, since the writer always adds the braces.
    case ConfigRule::size: return std::string();
    case ConfigRule::schema_mismatch: s.platform = "macos"; break;
    case ConfigRule::schema_version: s.schema_version = 2; break;
    case ConfigRule::fingerprint: s.public_app_key_fingerprint = s.public_app_key_fingerprint.substr(1); break;
    case ConfigRule::scope: s.app_variant_id = " padded"; break;
    case ConfigRule::app_id: s.app_id = "nodot"; break;
    case ConfigRule::version: s.config_version = 0; break;
    case ConfigRule::refresh: s.refresh_after_seconds = 59; break;
    case ConfigRule::max_stale: s.max_stale_seconds = 604'801; break;
    case ConfigRule::module_count: s.modules.resize(8); break;
    case ConfigRule::module_name: s.modules.push_back(ModuleSpec{.name = "Upper"}); break;
    // 10,000 is one above the highest bucket. It also differs from the computed bucket, but the
    // range is checked earlier.
    case ConfigRule::bucket_range: s.modules.push_back(ModuleSpec{.name = "feature.range", .bucket = 10'000}); break;
    case ConfigRule::basis_points:
      s.modules.push_back(ModuleSpec{.name = "feature.basis", .rule_enabled = false, .basis_points = 1});
      break;
    case ConfigRule::bucket_mismatch: s.bucket_installation_id = std::string(kOtherInstallationId); break;
    case ConfigRule::unique_names: s.modules.push_back(s.modules[1]); break;
    // Whole entries are swapped, so each name keeps its own values and only the order is wrong.
    case ConfigRule::canonical_order: std::iter_swap(find("sdk"), find("referrals")); break;
    case ConfigRule::resolution: {
      // Marked on although its own rule keeps it off.
      auto m = find("campaign_share_assets");
      m->rule_enabled = false;
      // The share goes to 0 with the rule, so the earlier basis_points rule still holds.
      m->basis_points = 0;
      m->enabled = true;
      break;
    }
    case ConfigRule::windows_counterpart: {
      auto m = find("push_registration");
      m->rule_enabled = true;
      // Every computed bucket is below 10,000, so the module resolves to on whenever "sdk" is on.
      m->basis_points = 10'000;
      break;
    }
  }
  return generate_config(s);
}

std::string_view config_rule_message(ConfigRule rule) {
  // Without a default label a compiler can warn about a rule that has no message. The empty text
  // is returned only for a value outside the enumeration.
  switch (rule) {
    case ConfigRule::size: return "SDK config response size is invalid";
    case ConfigRule::schema_mismatch: return "JSON does not match its schema";
    case ConfigRule::schema_version: return "unsupported SDK config schema";
    case ConfigRule::fingerprint: return "SDK config app-key fingerprint is invalid";
    case ConfigRule::scope: return "SDK config scope identifiers are invalid";
    case ConfigRule::app_id: return "SDK config app ID is invalid";
    case ConfigRule::version: return "SDK config version must be positive";
    case ConfigRule::refresh: return "SDK config refresh interval is outside the supported range";
    case ConfigRule::max_stale: return "SDK config maximum staleness is outside the supported range";
    case ConfigRule::module_count: return "SDK config module count is invalid";
    case ConfigRule::module_name: return "SDK config module name is invalid";
    case ConfigRule::bucket_range: return "SDK config rollout bucket must be in 0..9999";
    case ConfigRule::basis_points: return "SDK config rule and rollout basis points are inconsistent";
    case ConfigRule::bucket_mismatch: return "SDK config rollout bucket does not match the installation";
    case ConfigRule::unique_names: return "SDK config module names must be unique";
    case ConfigRule::canonical_order: return "SDK config canonical modules are missing or out of order";
    case ConfigRule::resolution: return "SDK config module resolution is inconsistent";
    case ConfigRule::windows_counterpart: return "SDK config enables a module with no Windows counterpart";
  }
  return "";
}

HttpResponse serve_config(std::string_view body) {
  HttpResponse r;
  r.status = 200;
  // The tag is made from whatever body is given, so even a broken configuration gets past the tag
  // comparison and reaches the contract check.
  r.headers = {{"etag", openssl_config_etag(body)},
               {"cache-control", "private, no-cache, no-transform"},
               {"vary", "X-Referral-Installation-ID"},
               {"content-type", "application/json"}};
  r.body.assign(body.begin(), body.end());
  return r;
}

HttpResponse serve_not_modified(std::string_view etag) {
  HttpResponse r;
  r.status = 304;
  // There is no content type and the body stays empty, since the check refuses a 304 with either.
  r.headers = {{"etag", std::string(etag)},
               {"cache-control", "private, no-cache, no-transform"},
               {"vary", "X-Referral-Installation-ID"}};
  return r;
}

}  // namespace mivo::testing
