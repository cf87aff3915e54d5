/*
 * Turns referral statuses into JSON text, reads them back from an HTTP answer and compares two of
 * them. On the way in, a body is decoded first and then checked, from the plain counts down to the
 * nested decision, page and evaluation, so that later checks can rely on earlier ones. On the way
 * out no range or format is checked: the writers append what the record holds to the caller's
 * string. Comparison is split so that the core members can be compared apart from the page and the
 * evaluation. No state is kept between calls.
 */
#include "mivo/core/referral/referral_status.h"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "mivo/core/json/bounded.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

// Goes member by member, since the decision needs a hook that can fail. The order of the calls is
// the order of the members in the text and matches wire_members(); a member added there needs a
// line here too, or it is read but not written.
Checked<void> write_referral_status(const ReferralStatus& s, std::string& out, AttributionDecisionWriter write_decision) {
  wire::JsonWriter w(out);
  w.begin_object();
  wire::write_member(w, "installation_id", s.installation_id);
  if (s.parent_installation_id) wire::write_member(w, "parent_installation_id", *s.parent_installation_id);
  wire::write_member(w, "direct_children", s.direct_children);
  wire::write_member(w, "active_direct_children", s.active_direct_children);
  wire::write_member(w, "required_direct_children", s.required_direct_children);
  wire::write_member(w, "state", s.state);
  if (s.grace_deadline) wire::write_member(w, "grace_deadline", *s.grace_deadline);
  wire::write_member(w, "policy_version", s.policy_version);
  wire::write_member(w, "state_version", s.state_version);
  if (s.decision) {
    // Reached only with a decision present, so a status without one can be written with a null
    // hook. The object is already open here, so this failure leaves partial text in out.
    if (write_decision == nullptr) return Failure{"attribution decision writer is missing"};
    w.key("decision");
    // The key is already out, so the hook has to write exactly one value to keep the object well
    // formed.
    if (Checked<void> c = write_decision(w, *s.decision); !c) return c;
  }
  if (s.anonymous_direct_children) wire::write_member(w, "anonymous_direct_children", *s.anonymous_direct_children);
  if (s.policy_evaluation) wire::write_member(w, "policy_evaluation", *s.policy_evaluation);
  w.end_object();
  return {};
}

void write_referral_state_binding(const ReferralStateBinding& binding, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, binding);
}

void write_anonymous_direct_children(const AnonymousDirectChildren& page, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, page);
}

void write_policy_evaluation(const PolicyEvaluation& evaluation, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, evaluation);
}

Checked<std::int64_t> policy_progress_integer(std::string_view text) {
  static constexpr Failure kNotCanonical{"policy progress integer is not canonical"};
  // The largest int64 has 19 digits, so a longer text is refused as not canonical instead of as
  // out of range: 10000000000000000000 has 20 digits and does not reach the range check.
  if (text.empty() || text.size() > 19) return kNotCanonical;
  for (const char c : text) {
    if (c < '0' || c > '9') return kNotCanonical;
  }
  if (text[0] == '0') {
    if (text.size() == 1) return std::int64_t{0};
    return kNotCanonical;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With value
    // 922337203685477580, a last digit 7 gives the limit 922337203685477580 and passes, while 8
    // gives 922337203685477579 and fails.
    if (value > (kMax - digit) / 10) return Failure{"policy progress integer exceeds the supported exact range"};
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool row_id_valid(std::string_view id) {
  // The length is tested first, so id[0] is not read from an empty view. The 'c' must be followed
  // by exactly 43 characters of the set below.
  if (id.size() != 44 || id[0] != 'c') return false;
  for (const char c : id.substr(1)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool sha256_hex_valid(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Upper-case digits are refused, so a hash has one accepted spelling and can be compared as
    // plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Checked<void> validate_page(const AnonymousDirectChildren& page, std::int32_t direct_children) {
  const std::size_t n = page.rows.size();
  if (n > 100) return Failure{"anonymous direct child page exceeds its bound"};
  // The views point into page.rows, which outlives the set, so no ID is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  // Duplicates are sought over the whole page before the form of any row is looked at: two equal
  // malformed IDs are reported as a duplicate, not as an invalid ID.
  for (const AnonymousDirectChild& row : page.rows) {
    if (!seen.insert(row.row_id).second) return Failure{"anonymous direct child row IDs must be unique"};
  }
  for (const AnonymousDirectChild& row : page.rows) {
    if (!row_id_valid(row.row_id)) return Failure{"anonymous direct child row ID is invalid"};
    if (row.held && row.contributing) return Failure{"a held child cannot contribute to qualification"};
  }
  // direct_children is at least 0 here, checked first.
  const auto count = static_cast<std::size_t>(direct_children);
  if (n > count) return Failure{"anonymous direct child page exceeds the aggregate count"};
  // With 3 direct children, 4 rows have failed above, 2 rows pass only if the page is not marked
  // complete, and 3 rows pass either way. An installation with more than 100 children can't have a
  // complete page, as the row bound comes first.
  if (page.complete && n != count) {
    return Failure{"complete anonymous direct child page must account for every direct child"};
  }
  return {};
}

Checked<void> validate_evaluation(const PolicyEvaluation& e) {
  if (Checked<std::int64_t> score = policy_progress_integer(e.score); !score) return score.failure();
  if (!sha256_hex_valid(e.definition_sha256)) return Failure{"policy definition hash is invalid"};
  if (!catalog_key_is_valid(e.threshold_key) || !catalog_key_is_valid(e.tier_key)) {
    return Failure{"policy evaluation keys are invalid"};
  }
  if (e.counters.empty() || e.counters.size() > 16) return Failure{"policy counter progress must contain 1..16 rows"};
  for (const PolicyCounterProgress& c : e.counters) {
    if (Checked<std::int64_t> v = policy_progress_integer(c.distinct_count); !v) return v.failure();
    if (Checked<std::int64_t> v = policy_progress_integer(c.weighted_score); !v) return v.failure();
    if (!catalog_key_is_valid(c.key)) return Failure{"policy counter key is invalid"};
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  for (std::size_t i = 1; i < e.counters.size(); ++i) {
    // Strictly less catches disorder and repeats in one pass: "a", "b" passes, while "b", "a" and
    // "a", "a" fail. A single counter has no neighbour and passes.
    if (!(std::string_view(e.counters[i - 1].key) < std::string_view(e.counters[i].key))) {
      return Failure{"policy counter progress must be sorted with unique keys"};
    }
  }
  return {};
}

}  // namespace

Checked<void> validate_referral_status(const ReferralStatus& s) {
  // Has to come before the page check, which casts direct_children to an unsigned size: -1 would
  // turn into a huge count that no page could exceed.
  if (s.direct_children < 0 || s.active_direct_children < 0 || s.active_direct_children > s.direct_children ||
      s.required_direct_children < 1) {
    return Failure{"referral counts are invalid"};
  }
  if (s.policy_version < 1 || s.state_version < 1) return Failure{"status versions must be positive"};
  if (s.decision) {
    if (Checked<void> c = validate_attribution_decision(*s.decision); !c) return c;
  }
  if (s.anonymous_direct_children) {
    if (Checked<void> c = validate_page(*s.anonymous_direct_children, s.direct_children); !c) return c;
  }
  if (s.policy_evaluation) return validate_evaluation(*s.policy_evaluation);
  return {};
}

std::variant<ReferralStatus, RequestFailure> parse_referral_status_response(const HttpResponse& response) {
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  Checked<ReferralStatus> status = wire::json_decode_document<ReferralStatus>(body, limits::kBackEndResponse);
  // The || keeps a status that failed to decode from being dereferenced. The sentence of the
  // failed check is dropped here, so the caller can't tell a malformed body from a refused one.
  if (!status || !validate_referral_status(*status)) return invalid_response_failure(response.status);
  return std::move(status).value();
}

bool referral_status_core_equal(const ReferralStatus& a, const ReferralStatus& b) {
  // Presence is settled first, so a decision in a means one in b, and both can be dereferenced on
  // the next line.
  if (a.decision.has_value() != b.decision.has_value()) return false;
  if (a.decision && !attribution_decision_equal(*a.decision, *b.decision)) return false;
  return a.installation_id == b.installation_id && a.parent_installation_id == b.parent_installation_id &&
         a.direct_children == b.direct_children && a.active_direct_children == b.active_direct_children &&
         a.required_direct_children == b.required_direct_children && a.state == b.state &&
         a.grace_deadline == b.grace_deadline && a.policy_version == b.policy_version &&
         a.state_version == b.state_version;
}

// Looks at neither size, so an n beyond either list would read past its end; n of 0 gives true.
// referral_status_equal compares the sizes before it calls this.
bool anonymous_children_equal(const std::vector<AnonymousDirectChild>& a, const std::vector<AnonymousDirectChild>& b,
                              std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool policy_counters_equal(const std::vector<PolicyCounterProgress>& a, const std::vector<PolicyCounterProgress>& b,
                           std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool policy_evaluation_equal(const PolicyEvaluation& a, const PolicyEvaluation& b) {
  // The size comparison must stay ahead of the counters call: && stops there on a mismatch, and
  // the call indexes both lists up to a's size.
  return a.definition_sha256 == b.definition_sha256 && a.score == b.score && a.threshold_key == b.threshold_key &&
         a.tier_key == b.tier_key && a.counters.size() == b.counters.size() &&
         policy_counters_equal(a.counters, b.counters, a.counters.size());
}

bool referral_status_equal(const ReferralStatus& a, const ReferralStatus& b) {
  if (!referral_status_core_equal(a, b)) return false;
  const auto& pa = a.anonymous_direct_children;
  const auto& pb = b.anonymous_direct_children;
  if (pa.has_value() != pb.has_value()) return false;
  if (pa && (pa->complete != pb->complete || pa->rows.size() != pb->rows.size() ||
             !anonymous_children_equal(pa->rows, pb->rows, pa->rows.size()))) {
    return false;
  }
  const auto& ea = a.policy_evaluation;
  const auto& eb = b.policy_evaluation;
  if (ea.has_value() != eb.has_value()) return false;
  // Presence already matches, so an empty ea means that both evaluations are absent and nothing is
  // left to differ.
  return !ea || policy_evaluation_equal(*ea, *eb);
}

}  // namespace mivo
