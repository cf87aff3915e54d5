// The typed client calls on the attribution library: the start options and
// their C record, the startup evidence carried inside them, the shutdown
// time-out, and the records the library's JSON results are read into.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "internal/mivo/binding.h"
#include "internal/mivo/notifier.h"
#include "internal/mivo/transport.h"

namespace norvale::mivo {

// How an installer token reached the program; written and read by name.
using HandoffSource = std::uint32_t;
// "installer_filename", ... or "handoff_source_<value>".
std::string HandoffSourceText(HandoffSource s);
// The name for JSON; another value fails wrapping invalid_argument.
Result<std::string> HandoffSourceName(HandoffSource s);
// The value of an exact name; anything else fails without a status.
Result<HandoffSource> ParseHandoffSource(std::string_view name);

// "startup_state", "referral_status", "safe_routes", "attribution_touch" or
// "change_<value>".
std::string ChangeKindText(std::uint32_t kind);

struct InstallerHandoff {
  std::string token;
  HandoffSource source = 0;
};

struct PaidEvidenceOverrides {
  std::string device_signals;  // raw JSON; empty for none
  std::string route_gate;
  std::string tpm_attestation;
  std::string lookup_address;
};

struct StartupEvidence {
  std::string incoming_link;
  std::string referral_code;
  std::optional<InstallerHandoff> installer_token;
  std::optional<PaidEvidenceOverrides> paid_evidence_overrides;
};

// The evidence's JSON: schema_version first, then only the members that are
// set, in declared order. device_signals keeps its own member order and
// number texts; only white space outside strings is dropped.
Result<std::string> StartupEvidenceJSON(const StartupEvidence& e);

struct Options {
  std::string server_origin;
  std::string app_key;
  std::string app_id;
  std::string app_version;
  std::string data_dir;
  std::uint32_t environment = 0;
  std::uint32_t key_scope = 0;
  bool allow_insecure_loopback = false;
  std::optional<StartupEvidence> startup_evidence;
  std::string initial_customer_user_id;
  // Called on the notifier's thread with each changed view's kind; it must
  // own whatever it touches, since it may run after Shutdown returns.
  std::function<void(std::uint32_t kind)> on_change;
};

// A cOptions record and the texts it points into; valid while it lives and is
// not moved (the record points into the object itself).
class COptions {
 public:
  COptions() = default;
  COptions(const COptions&) = delete;
  COptions& operator=(const COptions&) = delete;
  const cOptions* get() const { return &c_; }

 private:
  friend Error BuildCOptions(const Options& o, mivo_on_change on_change, std::uintptr_t user_data, COptions& out);
  cOptions c_{};
  std::string texts_[7];
};

// Fills `out` for one start call: on_change and user_data are passed as
// given (null and 0 without a change function).
Error BuildCOptions(const Options& o, mivo_on_change on_change, std::uintptr_t user_data, COptions& out);

// The shutdown time-out in milliseconds: rounded up, 0 for zero or less,
// at most 4294967295.
std::uint32_t ShutdownMillis(std::chrono::nanoseconds d);

struct StartupState {
  static constexpr std::string_view kTypeName = "mivo.StartupState";
  std::int64_t schema_version = 0;
  std::uint64_t change_sequence = 0;
  std::string state;
  std::optional<std::string> block_reason;
  std::optional<std::string> installation_id;
  std::optional<std::string> activated_at;
  std::optional<std::string> root_reset_reason;
  std::optional<std::string> last_error_code;
};
void DescribeJson(json::Members& m, StartupState& r);

struct Acquisition {
  std::string source;
  std::string medium;
  std::optional<std::string> campaign;
  std::optional<std::string> campaign_id;
};
void DescribeJson(json::Members& m, Acquisition& r);

struct AttributionTouch {
  static constexpr std::string_view kTypeName = "mivo.AttributionTouch";
  std::int64_t schema_version = 0;
  std::uint64_t change_sequence = 0;
  std::string touch_kind;
  std::optional<std::string> paid_network_id;
  std::optional<std::string> paid_campaign_id;
  std::optional<Acquisition> acquisition;
};
void DescribeJson(json::Members& m, AttributionTouch& r);

struct InstallerToken {
  static constexpr std::string_view kTypeName = "mivo.InstallerToken";
  std::int64_t schema_version = 0;
  std::string token;
  HandoffSource source = 0;
};

// The installer token embedded in an installer file; not_found when it
// carries none.
Result<InstallerToken> InstallerTokenFromFile(const Library& lib, std::string_view installer_path);

struct DiagnosticIdentity {
  std::optional<std::string> installation_id;
  std::string key_thumbprint;
  std::string credential_protection;
  std::string fraud_confidence;
  std::optional<std::string> root_reset_reason;
  std::optional<std::string> activated_at;
  std::uint64_t sequence_reserved = 0;
};
void DescribeJson(json::Members& m, DiagnosticIdentity& r);

struct DiagnosticStartup {
  std::optional<std::string> block_reason;
  std::optional<std::string> last_error_code;
};
void DescribeJson(json::Members& m, DiagnosticStartup& r);

struct DiagnosticConfig {
  std::optional<std::int32_t> config_version;
  std::string freshness;
  std::vector<std::string> effective_modules;
  std::optional<std::string> last_error_code;
};
void DescribeJson(json::Members& m, DiagnosticConfig& r);

struct DiagnosticEventRuntime {
  bool active = false;
  std::string status;
  std::optional<std::string> code;
  std::uint64_t pending_persistence = 0;
  std::uint64_t pending_persistence_capacity = 0;
  std::uint64_t queued_events = 0;
  std::uint64_t blocked_events = 0;
  std::uint64_t last_sequence = 0;
  std::optional<std::string> last_delivery_code;
  std::optional<std::string> storage_incident;
};
void DescribeJson(json::Members& m, DiagnosticEventRuntime& r);

struct DiagnosticReferralCommands {
  std::uint64_t pending = 0;
  std::optional<std::string> last_failure_code;
  bool incoming_link_rejected = false;
};
void DescribeJson(json::Members& m, DiagnosticReferralCommands& r);

struct DiagnosticReferralStateSync {
  bool active = false;
  bool pending = false;
  std::optional<std::string> last_failure_code;
};
void DescribeJson(json::Members& m, DiagnosticReferralStateSync& r);

struct DiagnosticPrivacySupportCode {
  std::string protection;
  bool registered = false;
  std::optional<std::string> last_registration_error_code;
};
void DescribeJson(json::Members& m, DiagnosticPrivacySupportCode& r);

struct DiagnosticPaidSubject {
  std::string purpose;
  std::optional<std::string> event_name;
  std::string phase;
  std::uint32_t collections = 0;
  std::optional<std::string> decision_state;
  std::vector<std::string> decision_states;
  std::optional<std::string> route_gate;
  std::optional<std::string> lookup_status;
  std::optional<std::string> last_failure_code;
};
void DescribeJson(json::Members& m, DiagnosticPaidSubject& r);

struct DiagnosticPaidEvidence {
  bool active = false;
  std::optional<std::string> debug_overrides;
  std::vector<DiagnosticPaidSubject> subjects;
  std::optional<std::string> last_failure_code;
};
void DescribeJson(json::Members& m, DiagnosticPaidEvidence& r);

struct DiagnosticSnapshot {
  static constexpr std::string_view kTypeName = "mivo.DiagnosticSnapshot";
  std::int64_t schema_version = 0;
  std::uint64_t change_sequence = 0;
  std::string sdk_version;
  DiagnosticIdentity identity;
  DiagnosticStartup startup;
  DiagnosticConfig sdk_config;
  DiagnosticEventRuntime event_runtime;
  DiagnosticReferralCommands referral_commands;
  DiagnosticReferralStateSync referral_state_sync;
  DiagnosticPrivacySupportCode privacy_support_code;
  std::optional<DiagnosticPaidEvidence> paid_evidence;
};
void DescribeJson(json::Members& m, DiagnosticSnapshot& r);

// A started runtime of the library. Made by StartWithTransport; after
// Shutdown its handle is never used again.
class Client {
 public:
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  // Shuts the runtime down, waiting at most `timeout` (see ShutdownMillis).
  // The notifier and the host transport are closed whatever the status.
  Error Shutdown(std::chrono::nanoseconds timeout);
  // Tracks an event; without properties the library gets null.
  Error Track(std::string_view name, const std::map<std::string, json::Value>* properties = nullptr);

  Result<mivo::StartupState> StartupState() const;
  Result<mivo::AttributionTouch> AttributionTouch() const;
  Result<mivo::DiagnosticSnapshot> DiagnosticSnapshot() const;

  mivo_handle handle() const { return handle_; }

 private:
  friend Result<Client> StartWithTransport(const Library& lib, const BaseTransport* transport, const Options& o);
  Client(Library lib, mivo_handle handle, std::shared_ptr<Notifier> changes, std::shared_ptr<HostTransport> transport)
      : lib_(std::move(lib)), handle_(handle), changes_(std::move(changes)), transport_(std::move(transport)) {}
  template <typename T>
  Result<T> View(Entry e) const;

  Library lib_;
  mivo_handle handle_ = 0;
  std::shared_ptr<Notifier> changes_;
  std::shared_ptr<HostTransport> transport_;
  bool shut_down_ = false;
};

// Starts a runtime whose HTTP goes through `transport`; a missing transport
// fails wrapping invalid_argument. A failed start leaves no notifier and no
// host transport registered.
Result<Client> StartWithTransport(const Library& lib, const BaseTransport* transport, const Options& o);

}  // namespace norvale::mivo
