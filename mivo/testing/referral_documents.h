// Test support: builds the back end's referral documents (candidates, attribution
// decisions and touch claim answers) as JSON text in the object form and in the
// array form, with nlohmann's ordered_json rather than the library's writers, so
// that a reader test does not trust the code it checks. Each document can be
// generated at random and can be made to break one reading or checking rule.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core/referral/attribution_decision.h"

namespace mivo::testing {

using OrderedJson = nlohmann::ordered_json;

// In array form a member is known only by its position, so the order of the list each builder
// hands to `assemble` is part of the format; in object form the name identifies it.
enum class DocForm { object, array };
// With `name` a link candidate's kind is written as "link"; with `tagged` it is an object with one
// member, {"link": null}.
enum class KindForm { name, tagged };

inline std::string_view candidate_kind_name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::link: return "link";
    case CandidateKind::code: return "code";
    case CandidateKind::qr: return "qr";
    default: return "pairing";
  }
}

// One member of a document being built: its name, its value, whether it is
// optional and absent.
struct GenMember {
  std::string name;
  OrderedJson value;
  // Absent is not the same as a null value: an absent member's `value` is ignored, while a null
  // value with `absent` false is written as null in both forms and stops the trimming of the
  // array's end.
  bool absent = false;
};

// The object form leaves absent members out; the array form gives them as null,
// except a run of absent members at the end, which it leaves out.
inline OrderedJson assemble(const std::vector<GenMember>& members, DocForm form) {
  if (form == DocForm::object) {
    OrderedJson out = OrderedJson::object();
    for (const GenMember& m : members) {
      if (!m.absent) out[m.name] = m.value;
    }
    return out;
  }
  // For a candidate without reason and disposition the array ends after five elements. With only
  // the reason missing it keeps all seven, with null at index 5, because the disposition behind it
  // must stay at index 6.
  std::size_t end = members.size();
  while (end > 0 && members[end - 1].absent) --end;
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < end; ++i) out.push_back(members[i].absent ? OrderedJson(nullptr) : members[i].value);
  return out;
}

// The null for a missing text is only a placeholder; callers also pass the matching `absent` flag,
// and that flag decides whether the member is left out.
inline OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

inline OrderedJson candidate_json(const Candidate& c, DocForm form = DocForm::object,
                                  KindForm kind_form = KindForm::name) {
  const std::string kind(candidate_kind_name(c.kind));
  OrderedJson kind_value = kind;
  if (kind_form == KindForm::tagged) {
    kind_value = OrderedJson::object();
    kind_value[kind] = nullptr;
  }
  return assemble({{"kind", kind_value},
                   {"parent_installation_id", c.parent_installation_id},
                   {"occurred_at", c.occurred_at},
                   {"receipt_sequence", c.receipt_sequence},
                   {"valid", c.valid},
                   {"reason", optional_text(c.reason), !c.reason},
                   {"disposition", optional_text(c.disposition), !c.disposition}},
                  form);
}

inline OrderedJson candidate_list_json(const std::vector<Candidate>& list, DocForm form, KindForm kind_form) {
  OrderedJson out = OrderedJson::array();
  for (const Candidate& c : list) out.push_back(candidate_json(c, form, kind_form));
  return out;
}

inline OrderedJson decision_json(const AttributionDecision& d, DocForm form = DocForm::object,
                                 KindForm kind_form = KindForm::name) {
  const CandidateTraceSummary& s = d.candidate_summary;
  // The summary follows the same form as the decision around it. With counts 2 and 1 and neither
  // time the array is [2, null, 1]: the first time holds its place, the last is trimmed.
  const OrderedJson summary = assemble({{"expired_count", s.expired_count},
                                        {"latest_expired_at", optional_text(s.latest_expired_at), !s.latest_expired_at},
                                        {"future_count", s.future_count},
                                        {"earliest_future_at", optional_text(s.earliest_future_at), !s.earliest_future_at}},
                                       form);
  OrderedJson trace = nullptr;
  if (d.post_decision_candidate_trace) {
    const PostDecisionCandidateTrace& t = *d.post_decision_candidate_trace;
    trace = assemble({{"candidates", candidate_list_json(t.candidates, form, kind_form)},
                      {"total_count", t.total_count},
                      {"omitted_count", t.omitted_count}},
                     form);
  }
  // The two members that come last are both optional, so an array without correction hash and
  // trace has 11 elements. A trace without a correction hash gives 13, with null at index 11.
  return assemble({{"installation_id", d.installation_id},
                   {"parent_installation_id", optional_text(d.parent_installation_id), !d.parent_installation_id},
                   {"evidence", d.evidence},
                   {"decided_at", d.decided_at},
                   {"corrected", d.corrected},
                   {"reason", d.reason},
                   {"candidates", candidate_list_json(d.candidates, form, kind_form)},
                   {"candidate_summary", summary},
                   {"decision_hash", d.decision_hash},
                   {"policy_version", d.policy_version},
                   {"config_version", d.config_version},
                   {"correction_of_decision_hash", optional_text(d.correction_of_decision_hash),
                    !d.correction_of_decision_hash},
                   {"post_decision_candidate_trace", trace, !d.post_decision_candidate_trace}},
                  form);
}

// The version-2 touch claim answer; `safe_route` is given as JSON text or left out.
inline OrderedJson claim_v2_json(std::int32_t schema_version, const Candidate& c, std::optional<std::string> safe_route,
                                 DocForm form = DocForm::object, KindForm kind_form = KindForm::name) {
  // The text must be valid JSON, since `parse` throws otherwise; a plain string needs its own
  // quotes inside the text. The text "null" gives a route that is present and null, unlike one
  // left out.
  const OrderedJson route = safe_route ? OrderedJson::parse(*safe_route) : OrderedJson(nullptr);
  return assemble({{"schema_version", schema_version},
                   {"candidate", candidate_json(c, form, kind_form)},
                   {"safe_route", route, !safe_route}},
                  form);
}

// Random documents that pass every rule.
class ReferralDocumentGenerator {
 public:
  // The same seed and the same order of calls give the same documents. Each draw advances the one
  // engine, so adding or moving a draw changes everything generated after it.
  explicit ReferralDocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string hex(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kHex[pick(16)];
    return out;
  }
  std::string installation_id() { return "ins_" + hex(32); }
  std::string text() {
    // The texts include an empty one and ones with quotes, a backslash, a line break and two-byte
    // UTF-8, so string escaping is exercised. A present optional can therefore hold an empty
    // string, which differs from an absent one.
    static constexpr std::string_view kTexts[] = {"", "2024-01-01T00:00:00Z", "expired", "a\"b\\c", "\xC3\xA9t\xC3\xA9",
                                                  "line\nbreak", "policy"};
    return std::string(kTexts[pick(std::size(kTexts))]);
  }
  std::optional<std::string> maybe_text() {
    if (pick(2) == 0) return std::nullopt;
    return text();
  }
  bool coin() { return pick(2) == 1; }

  Candidate candidate() {
    Candidate c;
    c.kind = static_cast<CandidateKind>(pick(4));
    c.parent_installation_id = installation_id();
    c.occurred_at = text();
    // The range is 1 to 2^53 - 1, the positive integers a double can hold without two of them
    // falling together.
    c.receipt_sequence = 1 + static_cast<std::int64_t>(rng_() % 9'007'199'254'740'991ULL);
    c.valid = coin();
    c.reason = maybe_text();
    c.disposition = maybe_text();
    return c;
  }
  std::vector<Candidate> candidates(std::size_t max) {
    // The size is 0 to `max` inclusive, so empty lists occur too.
    std::vector<Candidate> out(pick(max + 1));
    for (Candidate& c : out) c = candidate();
    return out;
  }

  // `optionals` decides whether each optional member is present: bit 0 parent,
  // bit 1 correction hash, bit 2 trace, bit 3 the summary's two times.
  AttributionDecision decision(unsigned optionals) {
    // For example, `optionals` 5 sets the parent and the trace but neither the correction hash nor
    // the summary's times; 0 to 15 covers every combination.
    AttributionDecision d;
    d.installation_id = installation_id();
    if (optionals & 1U) d.parent_installation_id = installation_id();
    d.evidence = text();
    d.decided_at = text();
    d.corrected = coin();
    d.reason = text();
    d.candidates = candidates(4);
    d.candidate_summary.expired_count = static_cast<std::int32_t>(pick(3));
    d.candidate_summary.future_count = static_cast<std::int32_t>(pick(3));
    if (optionals & 8U) {
      d.candidate_summary.latest_expired_at = text();
      d.candidate_summary.earliest_future_at = text();
    }
    d.decision_hash = hex(64);
    d.policy_version = 1 + static_cast<std::int32_t>(pick(5));
    d.config_version = 1 + static_cast<std::int32_t>(pick(5));
    if (optionals & 2U) d.correction_of_decision_hash = hex(64);
    if (optionals & 4U) {
      PostDecisionCandidateTrace t;
      t.candidates = candidates(3);
      // Both counts are drawn without looking at the trace's list: the total is 1 to 100 and never
      // zero, the omitted count 0 to 99.
      t.total_count = 1 + static_cast<std::int64_t>(pick(100));
      t.omitted_count = static_cast<std::int64_t>(pick(100));
      d.post_decision_candidate_trace = std::move(t);
    }
    return d;
  }

 private:
  // `n` must not be zero. The plain remainder keeps the sequence the same across standard
  // libraries, which a standard distribution would not promise.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::mt19937_64 rng_;
};

// The checks of a decision, each broken once by `break_decision`, in check order.
enum class DecisionBreak {
  too_many_candidates,
  receipt_not_positive,
  negative_summary,
  bad_hash,
  bad_correction_hash,
  version_not_positive,
  trace_invalid,
  trace_receipt_not_positive,
};

// Changes the decision in place and leaves the other members as they were, so a decision that
// passed every check before should fail for the chosen reason.
inline void break_decision(AttributionDecision& d, DecisionBreak b) {
  switch (b) {
    case DecisionBreak::too_many_candidates: {
      Candidate c{.kind = CandidateKind::code, .parent_installation_id = "ins_" + std::string(32, 'a'),
                  .occurred_at = "t", .receipt_sequence = 1, .valid = true};
      // Replaces the list with 65 copies whose receipt is positive, so that the length is at fault
      // and not the receipt.
      d.candidates.assign(65, c);
      break;
    }
    case DecisionBreak::receipt_not_positive:
      d.candidates.push_back(Candidate{.parent_installation_id = "ins_" + std::string(32, 'b'), .receipt_sequence = 0});
      break;
    case DecisionBreak::negative_summary: d.candidate_summary.future_count = -1; break;
    // `hex` writes lower-case digits only, so the capital letter is always a change while the
    // length stays the same. The hash must not be empty beforehand.
    case DecisionBreak::bad_hash: d.decision_hash[0] = 'A'; break;
    // Sets a hash that is present but empty; clearing the optional would merely make the member
    // absent.
    case DecisionBreak::bad_correction_hash: d.correction_of_decision_hash = ""; break;
    case DecisionBreak::version_not_positive: d.config_version = 0; break;
    case DecisionBreak::trace_invalid:
      // A decision generated without a trace gets one here, so the case works for every
      // `optionals` value; an existing trace keeps its candidates.
      if (!d.post_decision_candidate_trace) d.post_decision_candidate_trace.emplace();
      d.post_decision_candidate_trace->total_count = 0;
      break;
    case DecisionBreak::trace_receipt_not_positive:
      // The new trace starts with a total of 1 because a total of 0 is what `trace_invalid` uses,
      // and the receipt of -1 has to be the only thing wrong.
      if (!d.post_decision_candidate_trace) d.post_decision_candidate_trace = PostDecisionCandidateTrace{.total_count = 1};
      d.post_decision_candidate_trace->candidates.push_back(
          Candidate{.parent_installation_id = "ins_" + std::string(32, 'c'), .receipt_sequence = -1});
      break;
  }
}

}  // namespace mivo::testing
