/*
 * Builds the random attempt keys of subjects and flattens a subject into plain strings for
 * display. Both take their words from the wire spellings, so a key or view changes whenever a
 * spelling does. The view is a copy and holds no reference to the subject.
 */
#include "mivo/core/paid/schedule/attempt_key.h"

#include <array>

#include "mivo/core/text/identifiers.h"

namespace mivo {

namespace {

template <wire::Enumeration E>
std::optional<std::string> optional_spelling(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(wire::spelling(*value));
}

}  // namespace

std::string paid_new_attempt_key(const HostCrypto& crypto, SubjectPurpose purpose) {
  // Sixteen bytes make a UUID of 36 characters; with "paid-", "install" and a dash that is 5 + 7 +
  // 1 + 36 = 49.
  std::array<std::uint8_t, 16> bytes{};
  crypto.fill_random(bytes);
  return "paid-" + std::string(wire::spelling(purpose)) + "-" + uuid_v4_from_bytes(bytes);
}

PaidSubjectView paid_subject_view(const Subject& subject) {
  PaidSubjectView view;
  view.purpose = std::string(wire::spelling(subject.purpose));
  view.event_name = subject.event_name;
  // The active phase is the one phase whose text here differs from its wire spelling.
  view.phase = subject.phase == SubjectPhase::active ? "scheduled" : std::string(wire::spelling(subject.phase));
  view.collections = subject.collections;
  view.decision_state = optional_spelling(subject.decision_state);
  view.decision_states.reserve(subject.decision_states.size());
  for (const DecisionState state : subject.decision_states) view.decision_states.emplace_back(wire::spelling(state));
  view.route_gate = optional_spelling(subject.route_gate);
  view.lookup_status = optional_spelling(subject.lookup_status);
  view.last_failure_code = subject.failure_code;
  return view;
}

}  // namespace mivo
