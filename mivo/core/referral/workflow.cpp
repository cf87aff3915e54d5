/*
 * Turns the stored referral document into checked values and back. A read probes the schema
 * version, decodes the text and runs the same validation that a write runs before it serializes,
 * so both directions accept one set of rules. The binding decides what a caller sees: loading
 * treats a document with another binding as none, while load-or-create replaces it with an empty
 * one. No state is kept between calls; the document store holds it all, and failures come back as
 * values.
 */
#include "mivo/core/referral/workflow.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "mivo/core/json/stored_document.h"
#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/referral_failpoint.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/writer.h"

namespace mivo {
namespace {

constexpr Failure kBootstrapInvalid{"bootstrap generation is invalid"};
constexpr Failure kThumbprintInvalid{"installation key thumbprint is invalid"};

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Takes exactly 43 characters, so a text with '=' padding or one character more fails.
bool binding_thumbprint_valid(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

bool bootstrap_generation_valid(std::string_view text) { return text_is_clean(text, 1, 128); }

// The four places an installer hand-off token is found.
bool handoff_source_known(std::string_view word) {
  return word == "signature_tag" || word == "installer_filename" || word == "mark_of_the_web" ||
         word == "launch_argument";
}

// The empty test is needed because std::all_of is true for an empty range. Besides the base64url
// characters, '.' and '~' are accepted.
bool idempotency_key_valid(std::string_view key) {
  return !key.empty() && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
    return is_base64url_char(c) || c == '.' || c == '~';
  });
}

// The view borrows the buffer, so the bytes must outlive it; read_stored keeps them in `read`
// until decoding is done.
std::string_view bytes_as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The stored document as the two-stage reader sees it: none when nothing is stored.
WorkflowResult<std::optional<PersistedWorkflow>> read_stored(const DocumentStore& store) {
  Checked<std::optional<Bytes>, StoreError> read = store.read(kWorkflowDocumentName, kWorkflowDocumentLimit);
  if (!read) {
    // An oversized document exists but cannot be used, so it is reported as unreadable; other
    // store failures keep their own detail.
    if (read.failure().kind == StoreErrorKind::document_too_large) {
      return WorkflowError::of(WorkflowErrorKind::unreadable);
    }
    return WorkflowError::store_failed(read.failure());
  }
  if (!read->has_value()) return std::optional<PersistedWorkflow>();
  const std::string_view text = bytes_as_text(**read);
  // The version is probed before the full decode, so that a document from a newer schema is
  // reported as newer_schema even if its other members would not decode here. A version of 0 is
  // not caught by the comparison with 2; validation demands exactly 1, so it ends as unreadable.
  const Checked<std::uint32_t> version = stored_document_schema_version(text, kWorkflowDocumentLimit);
  if (!version) return WorkflowError::of(WorkflowErrorKind::unreadable);
  if (*version >= 2) return WorkflowError::of(WorkflowErrorKind::newer_schema);
  Checked<PersistedWorkflow> workflow = wire::json_decode_document<PersistedWorkflow>(text, kWorkflowDocumentLimit);
  // Decoding proves the shape and validation the rules between members. The sentence of the broken
  // rule is dropped here; callers learn only that the document is unreadable.
  if (!workflow || !validate_persisted_workflow(*workflow)) return WorkflowError::of(WorkflowErrorKind::unreadable);
  return std::optional<PersistedWorkflow>(std::move(workflow).value());
}

}  // namespace

// Serves both as a check, when validation discards the value, and as the conversion for the
// summary, which needs the timestamp as an instant.
Checked<PendingCode> pending_code_from_persisted(const PersistedCode& code) {
  if (!check_referral_code(code.code)) return Failure{"pending referral code is invalid"};
  if (!idempotency_key_valid(code.idempotency_key)) return Failure{"redemption idempotency key is invalid"};
  Checked<UtcInstant> at = check_canonical_timestamp(code.occurred_at);
  if (!at) return at.failure();
  return PendingCode{.code = code.code, .idempotency_key = code.idempotency_key, .occurred_at = *at};
}

// The order of the steps matters: the pending set is filled first, the processed tokens are
// checked against it, and the delivered ones against the processed. Every delivered token is
// therefore also processed and pending.
Checked<void> validate_persisted_workflow(const PersistedWorkflow& w) {
  if (w.schema_version != 1) return Failure{"referral workflow schema is unsupported"};
  if (!bootstrap_generation_valid(w.bootstrap_generation)) return kBootstrapInvalid;
  if (!binding_thumbprint_valid(w.key_thumbprint)) return kThumbprintInvalid;
  if (w.pending_personal_link_code && !check_referral_code(*w.pending_personal_link_code)) {
    return Failure{"staged link code is invalid"};
  }
  // A campaign cannot stand alone: clearing the staged code means clearing its campaign in the
  // same update.
  if (w.pending_personal_link_campaign_id &&
      (!is_owned_campaign_id(*w.pending_personal_link_campaign_id) || !w.pending_personal_link_code)) {
    return Failure{"staged link campaign must belong to the staged link"};
  }
  // This compares two optionals. With a marker set and no staged code they differ, so a leftover
  // marker is refused as well.
  if (w.personal_link_fallback_code && w.personal_link_fallback_code != w.pending_personal_link_code) {
    return Failure{"link fallback marker must reference the staged link"};
  }
  if (w.pending_touches.size() > kMaxPendingTouches) return Failure{"too many pending referral touches"};
  // The sets here hold views into the strings of `w`, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> pending;
  for (const PersistedTouch& touch : w.pending_touches) {
    if (Checked<void> token = installer_token_validate(touch.token); !token) return token;
    if (touch.installer_handoff && !handoff_source_known(*touch.installer_handoff)) {
      return Failure{"installer handoff source is unknown"};
    }
    if (!pending.insert(touch.token).second) return Failure{"duplicate pending referral touch"};
  }
  // A pending touch needs no entry in this map, but an entry whose touch is no longer pending
  // fails.
  for (const auto& [token, code] : w.personal_link_touch_codes) {
    if (!pending.contains(token) || !check_referral_code(code)) {
      return Failure{"link touch provenance must reference pending touches"};
    }
  }
  std::unordered_set<std::string_view> processed;
  for (const std::string& token : w.processed_touch_tokens) {
    // With pending tokens {a, b}, the list [a, b] passes, [a, a] fails at the second insert and
    // [c] fails the lookup.
    if (!pending.contains(token) || !processed.insert(token).second) {
      return Failure{"processed referral touches must be unique and pending"};
    }
  }
  std::unordered_set<std::string_view> delivered;
  for (const std::string& token : w.delivered_touch_tokens) {
    if (!processed.contains(token) || !delivered.insert(token).second) {
      return Failure{"accepted referral touches must be unique and processed"};
    }
  }
  if (w.code_processed && !w.pending_code) {
    return Failure{"processed referral code must remain pending until activation"};
  }
  if (w.pending_code) {
    if (Checked<PendingCode> code = pending_code_from_persisted(*w.pending_code); !code) return code.failure();
  }
  // Together with the check of code_processed above, a code can be pending, then processed, then
  // delivered; a flag without its earlier stage is refused.
  if (w.code_delivered && !(w.pending_code && w.code_processed)) {
    return Failure{"accepted referral code must also be processed"};
  }
  if (w.activation_time) {
    if (Checked<UtcInstant> at = check_canonical_timestamp(*w.activation_time); !at) return at.failure();
  }
  return check_pending_safe_routes(w.pending_safe_routes);
}

bool workflow_binding_matches(const PersistedWorkflow& w, const WorkflowBinding& b) {
  return w.bootstrap_generation == b.bootstrap_generation && w.key_thumbprint == b.key_thumbprint &&
         w.installation_id == b.installation_id;
}

// The members not set here keep their defaults, among them schema version 1, which validation
// requires.
PersistedWorkflow workflow_empty(const WorkflowBinding& binding) {
  PersistedWorkflow w;
  w.bootstrap_generation = binding.bootstrap_generation;
  w.key_thumbprint = binding.key_thumbprint;
  w.installation_id = binding.installation_id;
  return w;
}

// Validates first because the document may come straight from a caller and not from the store.
WorkflowResult<WorkflowSummary> workflow_summary_from_document(const PersistedWorkflow& w) {
  if (Checked<void> c = validate_persisted_workflow(w); !c) return WorkflowError::invalid(c.failure());
  WorkflowSummary s;
  s.binding = {w.bootstrap_generation, w.key_thumbprint, w.installation_id};
  s.staged_link_code = w.pending_personal_link_code;
  s.staged_link_campaign_id = w.pending_personal_link_campaign_id;
  // After validation a set marker already equals the staged code, so this is true exactly when the
  // marker is present.
  s.link_fallback_in_effect = w.personal_link_fallback_code && w.pending_personal_link_code &&
                              *w.personal_link_fallback_code == *w.pending_personal_link_code;
  if (w.pending_code) {
    Checked<PendingCode> code = pending_code_from_persisted(*w.pending_code);
    if (!code) return WorkflowError::invalid(code.failure());
    s.pending_code = std::move(code).value();
  }
  // The counts overlap: three pending touches, two of them processed and one of those delivered,
  // give 3, 2 and 1.
  s.pending_touch_count = w.pending_touches.size();
  s.processed_touch_count = w.processed_touch_tokens.size();
  s.delivered_touch_count = w.delivered_touch_tokens.size();
  s.code_processed = w.code_processed;
  s.code_delivered = w.code_delivered;
  if (w.activation_time) {
    Checked<UtcInstant> at = parse_utc_timestamp(*w.activation_time);
    if (!at) return WorkflowError::invalid(at.failure());
    s.activation_time = *at;
  }
  s.pending_safe_routes = w.pending_safe_routes;
  return s;
}

// The binding is compared only after the read has succeeded, so an unreadable or newer document is
// an error here even if it belongs to another installation.
WorkflowResult<std::optional<PersistedWorkflow>> workflow_load(const DocumentStore& store,
                                                               const WorkflowBinding& binding) {
  WorkflowResult<std::optional<PersistedWorkflow>> read = read_stored(store);
  if (!read) return read;
  if (read->has_value() && !workflow_binding_matches(**read, binding)) return std::optional<PersistedWorkflow>();
  return read;
}

WorkflowResult<WorkflowSummary> workflow_load_or_create(const DocumentStore& store, const WorkflowBinding& binding) {
  if (!bootstrap_generation_valid(binding.bootstrap_generation)) return WorkflowError::invalid(kBootstrapInvalid);
  if (!binding_thumbprint_valid(binding.key_thumbprint)) return WorkflowError::invalid(kThumbprintInvalid);
  WorkflowResult<std::optional<PersistedWorkflow>> read = read_stored(store);
  // Returning here keeps an unreadable or newer document from being replaced by the empty one
  // below.
  if (!read) return read.failure();
  if (read->has_value() && workflow_binding_matches(**read, binding)) return workflow_summary_from_document(**read);
  const PersistedWorkflow empty = workflow_empty(binding);
  // The summary is returned only once the empty document has been stored, so a caller never gets
  // one for a document that failed to persist.
  if (WorkflowResult<std::monostate> stored = workflow_store(store, empty); !stored) return stored.failure();
  return workflow_summary_from_document(empty);
}

std::optional<std::string> workflow_serialize(const PersistedWorkflow& workflow) {
  return wire::write_document(workflow);
}

// The store is touched last: a broken rule, a failed serialization or an oversized text returns
// before the write and leaves the stored document as it was.
WorkflowResult<std::monostate> workflow_store_with(const DocumentStore& store, const PersistedWorkflow& workflow,
                                                   WorkflowSerializer serialize) {
  if (Checked<void> c = validate_persisted_workflow(workflow); !c) return WorkflowError::invalid(c.failure());
  const std::optional<std::string> text = serialize(workflow);
  if (!text) return WorkflowError::invalid(Failure{"referral workflow does not serialize"});
  // This is the limit read_stored passes to the store, so a document that is written can be read
  // back. A text of 1,048,576 bytes passes, one byte more does not.
  if (text->size() > kWorkflowDocumentLimit) {
    return WorkflowError::invalid(Failure{"referral workflow exceeds its size bound"});
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // Placed after the checks and just before the write, so it is reached only with a document that
  // is about to be stored.
  referral_failpoint_hit("inside_workflow_write");
  if (Checked<void, StoreError> written = store.write(kWorkflowDocumentName, bytes); !written) {
    return WorkflowError::store_failed(written.failure());
  }
  return std::monostate{};
}

WorkflowResult<std::monostate> workflow_store(const DocumentStore& store, const PersistedWorkflow& workflow) {
  return workflow_store_with(store, workflow, &workflow_serialize);
}

// `delivery_id` must not point into an element of `routes`, because erasing moves elements while
// the comparison still uses it.
void remove_safe_routes_by_id(std::vector<SafeRouteDelivery>& routes, std::string_view delivery_id) {
  std::erase_if(routes, [&](const SafeRouteDelivery& r) { return r.delivery_id == delivery_id; });
}

// Changes this list alone. Processed and delivered tokens and link provenance that name a removed
// touch must go too, or validation refuses the document at the next store.
void retain_not_in_set(std::vector<PersistedTouch>& touches, const std::unordered_set<std::string>& tokens) {
  std::erase_if(touches, [&](const PersistedTouch& t) { return tokens.contains(t.token); });
}

}  // namespace mivo
