// The typed client calls on the attribution library: the start options and
// their C record, the startup evidence carried inside them, the shutdown
// time-out, and the records the library's JSON results are read into.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "internal/mivo/binding.h"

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

}  // namespace norvale::mivo
