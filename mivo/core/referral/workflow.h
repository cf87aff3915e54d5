// The referral workflow document: the library's durable memory of referral
// evidence (a staged personal-link code, installer hand-off touches, a typed
// code, what was processed and accepted, the activation time and the safe routes
// the host has not acknowledged yet), bound to one installation by three texts
// and kept whole in the document store as "referral_workflow".
//
// Reading is strict and in two stages (schema probe, then the full decode and
// every invariant); a document of a newer schema or one that cannot be used is
// reported and never overwritten or removed here. Every write checks the whole
// document first. Runs on the worker thread only; nothing here holds a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/time/utc_instant.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/checks/safe_route.h"
#include "mivo/core/wire/failures/api_failure.h"
#include "mivo/core/wire/record.h"

namespace mivo {

inline constexpr std::string_view kWorkflowDocumentName = "referral_workflow";
inline constexpr std::size_t kWorkflowDocumentLimit = 1'048'576;
inline constexpr std::size_t kMaxPendingTouches = 8;

struct PersistedTouch {
  std::string token;
  std::optional<std::string> installer_handoff;

  static constexpr std::string_view wire_name = "PersistedTouch";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("token", &PersistedTouch::token),
                      member("installer_handoff", &PersistedTouch::installer_handoff, wire::WhenAbsent::left_out)};
  }
  friend bool operator==(const PersistedTouch&, const PersistedTouch&) = default;
};

struct PersistedCode {
  std::string code;
  std::string occurred_at;
  std::string idempotency_key;

  static constexpr std::string_view wire_name = "PersistedCode";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("code", &PersistedCode::code), member("occurred_at", &PersistedCode::occurred_at),
                      member("idempotency_key", &PersistedCode::idempotency_key)};
  }
  friend bool operator==(const PersistedCode&, const PersistedCode&) = default;
};

struct PersistedWorkflow {
  std::uint32_t schema_version = 1;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string installation_id;
  std::optional<std::string> pending_personal_link_code;
  std::optional<std::string> pending_personal_link_campaign_id;
  std::optional<std::string> personal_link_fallback_code;
  std::vector<PersistedTouch> pending_touches;
  TextMap personal_link_touch_codes;
  std::vector<std::string> processed_touch_tokens;
  std::vector<std::string> delivered_touch_tokens;
  std::optional<PersistedCode> pending_code;
  bool code_processed = false;
  bool code_delivered = false;
  std::optional<std::string> activation_time;
  std::vector<SafeRouteDelivery> pending_safe_routes;

  static constexpr std::string_view wire_name = "PersistedWorkflow";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using W = PersistedWorkflow;
    return std::tuple{member("schema_version", &W::schema_version),
                      member("bootstrap_generation", &W::bootstrap_generation),
                      member("key_thumbprint", &W::key_thumbprint),
                      member("installation_id", &W::installation_id, InstallationIdRule{}),
                      member("pending_personal_link_code", &W::pending_personal_link_code, WhenAbsent::left_out),
                      member("pending_personal_link_campaign_id", &W::pending_personal_link_campaign_id,
                             WhenAbsent::left_out),
                      member("personal_link_fallback_code", &W::personal_link_fallback_code, WhenAbsent::left_out),
                      member("pending_touches", &W::pending_touches),
                      member("personal_link_touch_codes", &W::personal_link_touch_codes),
                      member("processed_touch_tokens", &W::processed_touch_tokens),
                      member("delivered_touch_tokens", &W::delivered_touch_tokens),
                      member("pending_code", &W::pending_code, WhenAbsent::left_out),
                      member("code_processed", &W::code_processed),
                      member("code_delivered", &W::code_delivered),
                      member("activation_time", &W::activation_time, WhenAbsent::left_out),
                      member("pending_safe_routes", &W::pending_safe_routes)};
  }
  friend bool operator==(const PersistedWorkflow&, const PersistedWorkflow&) = default;
};

// The installation a document belongs to; a document with other texts counts as absent.
struct WorkflowBinding {
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string installation_id;
  friend bool operator==(const WorkflowBinding&, const WorkflowBinding&) = default;
};

struct PendingCode {
  std::string code;
  std::string idempotency_key;
  UtcInstant occurred_at;
  friend bool operator==(const PendingCode&, const PendingCode&) = default;
};

struct WorkflowSummary {
  WorkflowBinding binding;
  std::optional<std::string> staged_link_code;
  std::optional<std::string> staged_link_campaign_id;
  bool link_fallback_in_effect = false;
  std::optional<PendingCode> pending_code;
  std::size_t pending_touch_count = 0;
  std::size_t processed_touch_count = 0;
  std::size_t delivered_touch_count = 0;
  bool code_processed = false;
  bool code_delivered = false;
  std::optional<UtcInstant> activation_time;
  std::vector<SafeRouteDelivery> pending_safe_routes;  // a copy of the document's
  friend bool operator==(const WorkflowSummary&, const WorkflowSummary&) = default;
};

enum class WorkflowErrorKind : std::uint8_t {
  invalid,        // `message` says which rule
  newer_schema,   // the stored document has a schema above 1
  unreadable,     // the stored document exists but cannot be used
  store_failed,   // `store` carries the store's failure
  missing,
  code_conflict,
  touch_limit,
  safe_route_limit,
  safe_route_conflict,
  request,        // `request` carries the exchange's failure
};

struct WorkflowError {
  WorkflowErrorKind kind = WorkflowErrorKind::invalid;
  std::string_view message;  // a fixed sentence, for `invalid`
  StoreError store;          // for `store_failed`
  RequestFailure request;    // for `request`

  static WorkflowError invalid(Failure f) { return {.kind = WorkflowErrorKind::invalid, .message = f.text()}; }
  static WorkflowError of(WorkflowErrorKind kind) { return {.kind = kind}; }
  static WorkflowError store_failed(StoreError e) { return {.kind = WorkflowErrorKind::store_failed, .store = e}; }
  friend bool operator==(const WorkflowError&, const WorkflowError&) = default;
};

template <class T>
using WorkflowResult = Checked<T, WorkflowError>;

// The checks of a document, in their fixed order; the first failing one's sentence.
Checked<void> validate_persisted_workflow(const PersistedWorkflow& workflow);

// "pending referral code is invalid", "redemption idempotency key is invalid",
// "timestamp is not canonical UTC".
Checked<PendingCode> pending_code_from_persisted(const PersistedCode& code);

bool workflow_binding_matches(const PersistedWorkflow& workflow, const WorkflowBinding& binding);

// The empty document of an installation: no evidence, every list empty.
PersistedWorkflow workflow_empty(const WorkflowBinding& binding);

WorkflowResult<WorkflowSummary> workflow_summary_from_document(const PersistedWorkflow& workflow);

// The stored document bound to `binding`, or none (nothing stored, or stored for
// another installation, which stays untouched).
WorkflowResult<std::optional<PersistedWorkflow>> workflow_load(const DocumentStore& store,
                                                               const WorkflowBinding& binding);

// The bound document's summary, storing the empty document first when nothing is
// stored or the stored one belongs to another installation. The binding texts are
// checked before the store is touched.
WorkflowResult<WorkflowSummary> workflow_load_or_create(const DocumentStore& store, const WorkflowBinding& binding);

// The compact text of a checked document; none when it cannot be produced.
using WorkflowSerializer = std::optional<std::string> (*)(const PersistedWorkflow& workflow);
std::optional<std::string> workflow_serialize(const PersistedWorkflow& workflow);

// Checks, writes compactly, bounds the size, then replaces the stored document.
WorkflowResult<std::monostate> workflow_store(const DocumentStore& store, const PersistedWorkflow& workflow);
// The same with the serialising step given, so that its failures can be shown.
WorkflowResult<std::monostate> workflow_store_with(const DocumentStore& store, const PersistedWorkflow& workflow,
                                                   WorkflowSerializer serialize);

// Removes every route with that delivery ID; the others keep their order.
void remove_safe_routes_by_id(std::vector<SafeRouteDelivery>& routes, std::string_view delivery_id);
// Keeps the touches whose token is not in `tokens`, in order.
void retain_not_in_set(std::vector<PersistedTouch>& touches, const std::unordered_set<std::string>& tokens);

}  // namespace mivo
