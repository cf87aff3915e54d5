#include "internal/mivo/client.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace norvale::mivo {

namespace {

constexpr std::array<std::string_view, 4> kSourceNames = {
    "installer_filename", "mark_of_the_web", "launch_argument", "signature_tag"};

// The JSON text with white space outside strings removed; everything else,
// member order and number texts included, stays as written.
std::string StripWhiteSpace(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

void Member(std::string& out, std::string_view name, const std::string& value) {
  out += ',';
  out += json::Write(std::string(name));
  out += ':';
  out += value;
}

struct InstallerTokenDoc {
  static constexpr std::string_view kTypeName = InstallerToken::kTypeName;
  std::int64_t schema_version = 0;
  std::string token;
  std::string source;
};
void DescribeJson(json::Members& m, InstallerTokenDoc& r) {
  m.Field("schema_version", r.schema_version).Field("token", r.token).Field("source", r.source);
}

}  // namespace

std::string HandoffSourceText(HandoffSource s) {
  if (s >= 1 && s <= kSourceNames.size()) return std::string(kSourceNames[s - 1]);
  return fmt::format("handoff_source_{}", s);
}

Result<std::string> HandoffSourceName(HandoffSource s) {
  if (s >= 1 && s <= kSourceNames.size()) return std::string(kSourceNames[s - 1]);
  return Errorf("{}: unknown handoff source {}", StatusError(MIVO_INVALID_ARGUMENT), s);
}

Result<HandoffSource> ParseHandoffSource(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<HandoffSource>(i + 1);
  }
  return Errorf("mivo: unknown handoff source {}", Quote(name));
}

std::string ChangeKindText(std::uint32_t kind) {
  switch (kind) {
    case MIVO_CHANGE_STARTUP_STATE: return "startup_state";
    case MIVO_CHANGE_REFERRAL_STATUS: return "referral_status";
    case MIVO_CHANGE_SAFE_ROUTES: return "safe_routes";
    case MIVO_CHANGE_ATTRIBUTION_TOUCH: return "attribution_touch";
    default: return fmt::format("change_{}", kind);
  }
}

Result<std::string> StartupEvidenceJSON(const StartupEvidence& e) {
  std::string out = R"({"schema_version":1)";
  if (!e.incoming_link.empty()) Member(out, "incoming_link", json::Write(e.incoming_link));
  if (!e.referral_code.empty()) Member(out, "referral_code", json::Write(e.referral_code));
  if (e.installer_token) {
    auto source = HandoffSourceName(e.installer_token->source);
    if (!source.ok()) return source.error();
    Member(out, "installer_token",
           fmt::format(R"({{"token":{},"source":{}}})", json::Write(e.installer_token->token), json::Write(*source)));
  }
  if (e.paid_evidence_overrides) {
    const PaidEvidenceOverrides& p = *e.paid_evidence_overrides;
    std::string obj;
    if (!p.device_signals.empty()) {
      auto parsed = json::Parse(p.device_signals);
      if (!parsed.ok()) return Errorf("device_signals: {}", parsed.error());
      Member(obj, "device_signals", StripWhiteSpace(p.device_signals));
    }
    if (!p.route_gate.empty()) Member(obj, "route_gate", json::Write(p.route_gate));
    if (!p.tpm_attestation.empty()) Member(obj, "tpm_attestation", json::Write(p.tpm_attestation));
    if (!p.lookup_address.empty()) Member(obj, "lookup_address", json::Write(p.lookup_address));
    obj = obj.empty() ? "{}" : "{" + obj.substr(1) + "}";
    Member(out, "paid_evidence_overrides", obj);
  }
  out += '}';
  return out;
}

Error BuildCOptions(const Options& o, mivo_on_change on_change, std::uintptr_t user_data, COptions& out) {
  out.c_ = cOptions{};
  out.c_.structSize = sizeof(cOptions);
  out.c_.flags = o.allow_insecure_loopback ? MIVO_FLAG_ALLOW_INSECURE_LOOPBACK : 0u;
  out.c_.environment = o.environment;
  out.c_.keyScope = o.key_scope;
  out.c_.onChange = on_change;
  out.c_.userData = reinterpret_cast<void*>(user_data);

  std::string evidence;
  if (o.startup_evidence) {
    auto json = StartupEvidenceJSON(*o.startup_evidence);
    if (!json.ok()) return Errorf("{}: startup evidence: {}", StatusError(MIVO_INVALID_ARGUMENT), json.error());
    evidence = std::move(*json);
  }
  const std::string_view texts[7] = {o.server_origin, o.app_key,  o.app_id, o.app_version,
                                     o.data_dir,      evidence,   o.initial_customer_user_id};
  for (std::size_t i = 0; i < 7; ++i) {
    auto c = CString(texts[i]);
    if (!c.ok()) return c.error();
    out.texts_[i] = std::move(*c);
  }
  out.c_.serverOrigin = out.texts_[0].c_str();
  out.c_.appKey = out.texts_[1].c_str();
  out.c_.appID = out.texts_[2].c_str();
  out.c_.appVersion = out.texts_[3].c_str();
  out.c_.dataDir = out.texts_[4].c_str();
  out.c_.startupEvidenceJSON = o.startup_evidence ? out.texts_[5].c_str() : nullptr;
  out.c_.initialCustomerUserID = out.texts_[6].empty() ? nullptr : out.texts_[6].c_str();
  return {};
}

std::uint32_t ShutdownMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  constexpr std::int64_t kPerMilli = 1'000'000;
  std::int64_t ns = d.count();
  std::int64_t ms = ns / kPerMilli + (ns % kPerMilli != 0 ? 1 : 0);
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

void DescribeJson(json::Members& m, StartupState& r) {
  m.Field("schema_version", r.schema_version)
      .Field("change_sequence", r.change_sequence)
      .Field("state", r.state)
      .Field("block_reason", r.block_reason)
      .Field("installation_id", r.installation_id)
      .Field("activated_at", r.activated_at)
      .Field("root_reset_reason", r.root_reset_reason)
      .Field("last_error_code", r.last_error_code);
}

void DescribeJson(json::Members& m, Acquisition& r) {
  m.Field("source", r.source).Field("medium", r.medium).Field("campaign", r.campaign).Field("campaign_id", r.campaign_id);
}

void DescribeJson(json::Members& m, AttributionTouch& r) {
  m.Field("schema_version", r.schema_version)
      .Field("change_sequence", r.change_sequence)
      .Field("touch_kind", r.touch_kind)
      .Field("paid_network_id", r.paid_network_id)
      .Field("paid_campaign_id", r.paid_campaign_id)
      .Field("acquisition", r.acquisition);
}

Result<InstallerToken> InstallerTokenFromFile(const Library& lib, std::string_view installer_path) {
  auto path = CString(installer_path);
  if (!path.ok()) return path.error();
  char* out = nullptr;
  Status s = lib.Proc<PathTextFn>(Entry::InstallerTokenFromFile)(path->c_str(), &out);
  auto text = lib.Take(s, out);
  if (!text.ok()) return text.error();

  auto doc = Decode<InstallerTokenDoc>(*text);
  if (!doc.ok()) return doc.error();
  auto source = ParseHandoffSource(doc->source);
  if (!source.ok()) return detail::DecodeFailed(InstallerToken::kTypeName, source.error());
  return InstallerToken{.schema_version = doc->schema_version, .token = doc->token, .source = *source};
}

}  // namespace norvale::mivo
