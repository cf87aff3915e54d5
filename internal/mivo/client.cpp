/*
 * Turns typed options and calls into C calls on the library, and its statuses and JSON back into
 * errors and records. A start builds the C options, registers the notifier and the host transport,
 * and passes their ids as user data beside fixed callback functions. Later calls first check the
 * client's shut-down flag, then go through the resolved entry table; the reading calls pass the
 * result on to Take and Decode. The DescribeJson functions supply the member lists that decoding
 * follows. Shutdown sets the flag before its library call and closes both registrations after it.
 */
#include "internal/mivo/client.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/json_value.h"

namespace norvale::mivo {

namespace {

// The position is the mapping: value 1 is the first name and value 4 the last, in both directions.
// Zero, the default of InstallerHandoff, has no name, so reordering or inserting names changes
// what existing values mean.
constexpr std::array<std::string_view, 4> kSourceNames = {
    "installer_filename", "mark_of_the_web", "launch_argument", "signature_tag"};

// The JSON text with white space outside strings removed; everything else,
// member order and number texts included, stays as written.
std::string StripWhiteSpace(std::string_view raw) {
  // Expects text that has already parsed as JSON, since it tracks only strings and escapes. For
  // example, {"a b": 1.0} becomes {"a b":1.0}, keeping the space in the name and the number's
  // digits.
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      // An escape covers just the next character, so an escaped quote does not end the string,
      // while the quote after an escaped backslash does.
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

// Appends a member with a leading comma, so the caller must have text before it or cut the comma
// off later. The value must already be JSON; only the name is quoted here.
void Member(std::string& out, std::string_view name, const std::string& value) {
  out += ',';
  out += json::Write(std::string(name));
  out += ':';
  out += value;
}

// The token as the library writes it, with the source as a name. InstallerToken holds the source
// as a number, and sharing its type name makes decode errors speak of the public record.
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

// Meant for display, so it cannot fail: 2 gives "mark_of_the_web" and 5 gives "handoff_source_5".
std::string HandoffSourceText(HandoffSource s) {
  if (s >= 1 && s <= kSourceNames.size()) return std::string(kSourceNames[s - 1]);
  return fmt::format("handoff_source_{}", s);
}

Result<std::string> HandoffSourceName(HandoffSource s) {
  if (s >= 1 && s <= kSourceNames.size()) return std::string(kSourceNames[s - 1]);
  // The status error is passed as a value and not as text, because a status cannot be recovered
  // from text alone.
  return Errorf("{}: unknown handoff source {}", StatusError(MIVO_INVALID_ARGUMENT), s);
}

// The match is exact, case included, and i + 1 undoes the s - 1 used when names are looked up.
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
  // Starting with the version means the comma that Member writes is valid for whichever member
  // comes first.
  std::string out = R"({"schema_version":1)";
  if (!e.incoming_link.empty()) Member(out, "incoming_link", json::Write(e.incoming_link));
  if (!e.referral_code.empty()) Member(out, "referral_code", json::Write(e.referral_code));
  if (e.installer_token) {
    auto source = HandoffSourceName(e.installer_token->source);
    if (!source.ok()) return source.error();
    // Doubled braces are literal braces to fmt. Both values go through json::Write, so quotes in a
    // token cannot break the object.
    Member(out, "installer_token",
           fmt::format(R"({{"token":{},"source":{}}})", json::Write(e.installer_token->token), json::Write(*source)));
  }
  if (e.paid_evidence_overrides) {
    const PaidEvidenceOverrides& p = *e.paid_evidence_overrides;
    std::string obj;
    if (!p.device_signals.empty()) {
      // The parsed value is used only as a check. The original text is what gets inserted, which
      // keeps its order and numbers, and malformed text there would spoil the whole document.
      auto parsed = json::Parse(p.device_signals);
      if (!parsed.ok()) return Errorf("device_signals: {}", parsed.error());
      Member(obj, "device_signals", StripWhiteSpace(p.device_signals));
    }
    if (!p.route_gate.empty()) Member(obj, "route_gate", json::Write(p.route_gate));
    if (!p.tpm_attestation.empty()) Member(obj, "tpm_attestation", json::Write(p.tpm_attestation));
    if (!p.lookup_address.empty()) Member(obj, "lookup_address", json::Write(p.lookup_address));
    // Drops the comma before the first member, so ,"route_gate":"x" becomes {"route_gate":"x"}.
    // Overrides that are present but have nothing set are still sent, as an empty object.
    obj = obj.empty() ? "{}" : "{" + obj.substr(1) + "}";
    Member(out, "paid_evidence_overrides", obj);
  }
  out += '}';
  return out;
}

Error BuildCOptions(const Options& o, mivo_on_change on_change, std::uintptr_t user_data, COptions& out) {
  // Clearing the record first keeps its text pointers null until all seven texts have been
  // converted, so a failed build leaves no pointer to a half-filled text.
  out.c_ = cOptions{};
  out.c_.structSize = sizeof(cOptions);
  out.c_.flags = o.allow_insecure_loopback ? MIVO_FLAG_ALLOW_INSECURE_LOOPBACK : 0u;
  out.c_.environment = o.environment;
  out.c_.keyScope = o.key_scope;
  out.c_.onChange = on_change;
  // The number is an id carried in a pointer-sized field, not an address to read from.
  out.c_.userData = reinterpret_cast<void*>(user_data);

  std::string evidence;
  if (o.startup_evidence) {
    auto json = StartupEvidenceJSON(*o.startup_evidence);
    // Wrapping here gives every evidence failure the invalid_argument status, including a
    // device_signals parse error.
    if (!json.ok()) return Errorf("{}: startup evidence: {}", StatusError(MIVO_INVALID_ARGUMENT), json.error());
    evidence = std::move(*json);
  }
  // The order must match the indexes used below. The evidence view refers to a local string, which
  // is why each text is copied into the record's own storage.
  const std::string_view texts[7] = {o.server_origin, o.app_key,  o.app_id, o.app_version,
                                     o.data_dir,      evidence,   o.initial_customer_user_id};
  for (std::size_t i = 0; i < 7; ++i) {
    auto c = CString(texts[i]);
    if (!c.ok()) return c.error();
    out.texts_[i] = std::move(*c);
  }
  // Pointers are taken only once all texts are in place. A short string may keep its characters
  // inside the string object, so moving the texts afterwards could leave these pointers dangling.
  out.c_.serverOrigin = out.texts_[0].c_str();
  out.c_.appKey = out.texts_[1].c_str();
  out.c_.appID = out.texts_[2].c_str();
  out.c_.appVersion = out.texts_[3].c_str();
  out.c_.dataDir = out.texts_[4].c_str();
  // Null means no evidence was given, whereas evidence with nothing set still sends
  // {"schema_version":1}. An empty customer ID also becomes null, but the first five texts are
  // passed as empty strings.
  out.c_.startupEvidenceJSON = o.startup_evidence ? out.texts_[5].c_str() : nullptr;
  out.c_.initialCustomerUserID = out.texts_[6].empty() ? nullptr : out.texts_[6].c_str();
  return {};
}

std::uint32_t ShutdownMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  constexpr std::int64_t kPerMilli = 1'000'000;
  std::int64_t ns = d.count();
  // Rounds up so that a short wait does not become 0: 1 ns gives 1 ms and 1,500,000 ns gives 2 ms.
  // Adding after the division avoids overflow near the largest duration.
  std::int64_t ms = ns / kPerMilli + (ns % kPerMilli != 0 ? 1 : 0);
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The cap is reachable, since 64-bit nanoseconds can hold over nine trillion milliseconds.
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

// The strings are the member names in the library's JSON. Each is tied to its field's C++ type, so
// changing a field's width changes which numbers are accepted.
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

// A nested record without a schema version of its own; Decode checks the version once, on the
// enclosing document.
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
  // This entry takes a path and no handle, so it works without a started runtime.
  Status s = lib.Proc<PathTextFn>(Entry::InstallerTokenFromFile)(path->c_str(), &out);
  auto text = lib.Take(s, out);
  if (!text.ok()) return text.error();

  auto doc = Decode<InstallerTokenDoc>(*text);
  if (!doc.ok()) return doc.error();
  auto source = ParseHandoffSource(doc->source);
  // An unknown source name counts as a decode failure and carries no status, unlike an error
  // returned by the library call.
  if (!source.ok()) return detail::DecodeFailed(InstallerToken::kTypeName, source.error());
  return InstallerToken{.schema_version = doc->schema_version, .token = doc->token, .source = *source};
}

}  // namespace norvale::mivo

namespace norvale::mivo {

void DescribeJson(json::Members& m, DiagnosticIdentity& r) {
  m.Field("installation_id", r.installation_id)
      .Field("key_thumbprint", r.key_thumbprint)
      .Field("credential_protection", r.credential_protection)
      .Field("fraud_confidence", r.fraud_confidence)
      .Field("root_reset_reason", r.root_reset_reason)
      .Field("activated_at", r.activated_at)
      .Field("sequence_reserved", r.sequence_reserved);
}

void DescribeJson(json::Members& m, DiagnosticStartup& r) {
  m.Field("block_reason", r.block_reason).Field("last_error_code", r.last_error_code);
}

void DescribeJson(json::Members& m, DiagnosticConfig& r) {
  m.Field("config_version", r.config_version)
      .Field("freshness", r.freshness)
      .Field("effective_modules", r.effective_modules)
      .Field("last_error_code", r.last_error_code);
}

void DescribeJson(json::Members& m, DiagnosticEventRuntime& r) {
  m.Field("active", r.active)
      .Field("status", r.status)
      .Field("code", r.code)
      .Field("pending_persistence", r.pending_persistence)
      .Field("pending_persistence_capacity", r.pending_persistence_capacity)
      .Field("queued_events", r.queued_events)
      .Field("blocked_events", r.blocked_events)
      .Field("last_sequence", r.last_sequence)
      .Field("last_delivery_code", r.last_delivery_code)
      .Field("storage_incident", r.storage_incident);
}

void DescribeJson(json::Members& m, DiagnosticReferralCommands& r) {
  m.Field("pending", r.pending)
      .Field("last_failure_code", r.last_failure_code)
      .Field("incoming_link_rejected", r.incoming_link_rejected);
}

void DescribeJson(json::Members& m, DiagnosticReferralStateSync& r) {
  m.Field("active", r.active).Field("pending", r.pending).Field("last_failure_code", r.last_failure_code);
}

void DescribeJson(json::Members& m, DiagnosticPrivacySupportCode& r) {
  m.Field("protection", r.protection)
      .Field("registered", r.registered)
      .Field("last_registration_error_code", r.last_registration_error_code);
}

void DescribeJson(json::Members& m, DiagnosticPaidSubject& r) {
  m.Field("purpose", r.purpose)
      .Field("event_name", r.event_name)
      .Field("phase", r.phase)
      .Field("collections", r.collections)
      .Field("decision_state", r.decision_state)
      .Field("decision_states", r.decision_states)
      .Field("route_gate", r.route_gate)
      .Field("lookup_status", r.lookup_status)
      .Field("last_failure_code", r.last_failure_code);
}

void DescribeJson(json::Members& m, DiagnosticPaidEvidence& r) {
  m.Field("active", r.active)
      .Field("debug_overrides", r.debug_overrides)
      .Field("subjects", r.subjects)
      .Field("last_failure_code", r.last_failure_code);
}

// The top of the diagnostic tree and the only diagnostic record with a schema version. Its
// sections are read through their own DescribeJson, and paid_evidence alone is optional as a
// whole.
void DescribeJson(json::Members& m, DiagnosticSnapshot& r) {
  m.Field("schema_version", r.schema_version)
      .Field("change_sequence", r.change_sequence)
      .Field("sdk_version", r.sdk_version)
      .Field("identity", r.identity)
      .Field("startup", r.startup)
      .Field("sdk_config", r.sdk_config)
      .Field("event_runtime", r.event_runtime)
      .Field("referral_commands", r.referral_commands)
      .Field("referral_state_sync", r.referral_state_sync)
      .Field("privacy_support_code", r.privacy_support_code)
      .Field("paid_evidence", r.paid_evidence);
}

Result<Client> StartWithTransport(const Library& lib, const BaseTransport* transport, const Options& o) {
  // Checked before anything is registered, so this return has nothing to undo. A transport whose
  // source is empty counts as missing.
  if (transport == nullptr || !transport->source) {
    return Errorf("{}: the transport is nil", StatusError(MIVO_INVALID_ARGUMENT));
  }
  // The notifier has to exist before the options are built, because its id goes into them. Without
  // a change function, both the callback and the id stay empty.
  std::shared_ptr<Notifier> changes;
  if (o.on_change) {
    auto n = Notifier::Start(o.on_change);
    if (!n.ok()) return n.error();
    changes = std::move(*n);
  }
  COptions options;
  if (Error err = BuildCOptions(o, changes ? &norvale_mivo_change_callback : nullptr, changes ? changes->id() : 0,
                                options)) {
    if (changes) changes->Close();
    return err;
  }
  // Registered only after the options are complete, so the failure path above has just the
  // notifier to close.
  std::shared_ptr<HostTransport> host = HostTransport::Register(*transport);
  cTransport c_transport{};
  c_transport.structSize = sizeof(cTransport);
  c_transport.userData = reinterpret_cast<void*>(host->id());
  c_transport.send = &norvale_mivo_send;
  mivo_handle handle = 0;
  Status s = lib.Proc<StartWithTransportFn>(Entry::StartWithTransport)(options.get(), &c_transport, &handle);
  // Both registrations were made for this start, and no client will exist to close them later, so
  // they are closed here.
  if (s != MIVO_OK) {
    if (changes) changes->Close();
    host->Close();
    return StatusError(s);
  }
  return Client(lib, handle, std::move(changes), std::move(host));
}

Error Client::Shutdown(std::chrono::nanoseconds timeout) {
  if (shut_down_) return StatusError(MIVO_SHUTDOWN);
  // Set before the call, so a shutdown that times out or fails still ends the client: a second
  // attempt returns the shutdown status without reaching the library.
  shut_down_ = true;
  Status s = lib_.Proc<ShutdownFn>(Entry::Shutdown)(handle_, ShutdownMillis(timeout));
  // Closed after the library call, so both stay registered while the runtime winds down, and
  // before the status check, so a failure cannot skip them.
  if (changes_) changes_->Close();
  if (transport_) transport_->Close();
  if (s != MIVO_OK) return StatusError(s);
  return {};
}

Error Client::Track(std::string_view name, const std::map<std::string, json::Value>* properties) {
  if (shut_down_) return StatusError(MIVO_SHUTDOWN);
  auto c_name = CString(name);
  if (!c_name.ok()) return c_name.error();
  // Keeps "no properties" apart from "no entries": a null pointer sends null, while an empty map
  // sends an empty JSON object.
  std::optional<std::string> props;
  if (properties != nullptr) {
    std::string text = json::Write(*properties);
    auto c_props = CString(text);
    if (!c_props.ok()) return c_props.error();
    props = std::move(*c_props);
  }
  Status s = lib_.Proc<TrackFn>(Entry::Track)(handle_, c_name->c_str(), props ? props->c_str() : nullptr);
  if (s != MIVO_OK) return StatusError(s);
  return {};
}

// The shared path of the reading calls. Take runs whatever the status, since it both reports a
// failure and frees a successful result; Decode then reads the copied text.
template <typename T>
Result<T> Client::View(Entry e) const {
  if (shut_down_) return StatusError(MIVO_SHUTDOWN);
  char* out = nullptr;
  Status s = lib_.Proc<HandleTextFn>(e)(handle_, &out);
  auto text = lib_.Take(s, out);
  if (!text.ok()) return text.error();
  return Decode<T>(*text);
}

// The mivo:: prefix is needed because, inside the class, the method of the same name hides the
// record type.
Result<StartupState> Client::StartupState() const { return View<mivo::StartupState>(Entry::GetStartupState); }

Result<AttributionTouch> Client::AttributionTouch() const {
  return View<mivo::AttributionTouch>(Entry::GetAttributionTouch);
}

Result<DiagnosticSnapshot> Client::DiagnosticSnapshot() const {
  return View<mivo::DiagnosticSnapshot>(Entry::DiagnosticSnapshot);
}

}  // namespace norvale::mivo
