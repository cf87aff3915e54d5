// The referral status checks and equality, the referral state cache on the
// in-memory store (failures injected per operation) and once on the file store,
// and the synchronisation rules.
#include "mivo/core/referral/referral_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo/testing/host_doubles.h"
#include "mivo/windows/document_store.h"

namespace mivo {
namespace {

using testing::CallLog;
using testing::MemoryDocumentStore;
using testing::StoreOp;
using K = ReferralStateErrorKind;

const std::string kIns = "ins_0123456789abcdef0123456789abcdef";
const std::string kOther = "ins_fedcba9876543210fedcba9876543210";
// A thumbprint of the accepted length; BindingCheck drops the last character and expects a
// refusal.
const std::string kThumb = "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk";  // 43
// The tests copy this binding and alter a single field, so a changed result can be traced to that
// field.
const ReferralStateBinding kBinding{"gen-1", kThumb, kIns, "family", "https://api.example"};

// Gives a well-formed id of 44 characters, 'c' plus 43 fill characters. Different fill characters
// give different ids.
std::string row_id(char fill) { return "c" + std::string(43, fill); }

// The least that passes validation: the child counts stay at zero, while the required count and
// both versions have to be at least 1. Most table cases start here and break one rule.
ReferralStatus minimal() {
  ReferralStatus s;
  s.installation_id = kIns;
  s.required_direct_children = 1;
  s.policy_version = 1;
  s.state_version = 1;
  return s;
}

AttributionDecision decision() {
  AttributionDecision d;
  d.installation_id = kIns;
  d.evidence = "code";
  d.decided_at = "2024-05-01T10:00:00Z";
  d.reason = "first_touch";
  // Makes 64 lowercase hex characters, mixing letters and digits.
  d.decision_hash = std::string(32, 'a') + std::string(32, '0');
  d.policy_version = 1;
  d.config_version = 2;
  d.parent_installation_id = kOther;
  d.candidates = {Candidate{.kind = CandidateKind::link, .parent_installation_id = kOther,
                            .occurred_at = "2024-01-01T00:00:00Z", .receipt_sequence = 1, .valid = true}};
  return d;
}

ReferralStatus full() {
  ReferralStatus s = minimal();
  s.parent_installation_id = kOther;
  // Two children match the two rows of the page below, which is marked complete and so has to list
  // both. One active child stays within the two.
  s.direct_children = 2;
  s.active_direct_children = 1;
  s.state = QualificationState::grace;
  s.grace_deadline = "2024-06-01T00:00:00Z";
  s.decision = decision();
  s.anonymous_direct_children = AnonymousDirectChildren{
      .complete = true,
      .rows = {{.row_id = row_id('a'), .activity_bucket = ActivityBucket::within_activity_window,
                .lifecycle_state = LifecycleState::active, .evidence_confidence = EvidenceConfidence::high,
                .contributing = true, .held = false},
               {.row_id = row_id('b'), .held = true}}};
  // Counter keys are in ascending order, as validation demands, and the last weighted score is the
  // largest value accepted, 2^63 - 1.
  s.policy_evaluation = PolicyEvaluation{.definition_sha256 = std::string(64, 'e'), .score = "12",
                                         .threshold_key = "gold", .tier_key = "tier.1",
                                         .counters = {{"a", "1", "2"}, {"b", "0", "9223372036854775807"}}};
  return s;
}

// Success becomes the empty string, so one text comparison in a table covers both accepted and
// refused values.
std::string failure_of(const Checked<void>& c) { return c ? std::string() : std::string(c.failure().text()); }

// ---------------------------------------------------------------- status checks

TEST(ReferralStatusRules, ValidationTable) {
  // The change function edits a fresh minimal() status, and the expected text is empty where the
  // result must pass. Several cases break two rules at once: the message they expect fixes the
  // order in which the rules are checked.
  struct Case {
    std::string name;
    void (*change)(ReferralStatus&);
    std::string_view want;
  };
  const Case cases[] = {
      {"minimal", [](ReferralStatus&) {}, ""},
      {"full", [](ReferralStatus& s) { s = full(); }, ""},
      {"required 0", [](ReferralStatus& s) { s.required_direct_children = 0; }, "referral counts are invalid"},
      {"active above direct, version 0 too",
       [](ReferralStatus& s) {
         // Both 3 active of 2 direct children and version 0 are wrong. The count message is
         // expected, so counts are checked before versions.
         s.direct_children = 2;
         s.active_direct_children = 3;
         s.state_version = 0;
       },
       "referral counts are invalid"},
      {"negative direct", [](ReferralStatus& s) { s.direct_children = -1; }, "referral counts are invalid"},
      {"policy version 0", [](ReferralStatus& s) { s.policy_version = 0; }, "status versions must be positive"},
      {"decision checked", [](ReferralStatus& s) {
         // A fault inside the decision must surface with the decision check's own text. The
         // expected value is only a marker, replaced in the loop below.
         s = full();
         s.decision->decision_hash = "x";
       }, "__decision__"},
      {"101 rows whatever they hold",
       [](ReferralStatus& s) {
         // The 101 default rows also share one empty, malformed id. The size message must still
         // win, so the bound is tested before the rows are looked at. With 200 children the
         // aggregate count is not exceeded.
         s.direct_children = 200;
         s.anonymous_direct_children = AnonymousDirectChildren{.complete = false,
                                                               .rows = std::vector<AnonymousDirectChild>(101)};
       },
       "anonymous direct child page exceeds its bound"},
      {"duplicate before form",
       [](ReferralStatus& s) {
         // The malformed id comes first and the duplicates after it, yet the duplicate is
         // reported. Uniqueness is therefore settled for the whole page before the form of any id.
         s.direct_children = 3;
         s.anonymous_direct_children = AnonymousDirectChildren{
             .rows = {{.row_id = "bad"}, {.row_id = row_id('a')}, {.row_id = row_id('a')}}};
       },
       "anonymous direct child row IDs must be unique"},
      {"row id form",
       [](ReferralStatus& s) {
         // The length is right, 44 characters, and only the leading 'd' in place of 'c' makes the
         // id invalid.
         s.direct_children = 1;
         s.anonymous_direct_children = AnonymousDirectChildren{.rows = {{.row_id = "d" + std::string(43, 'a')}}};
       },
       "anonymous direct child row ID is invalid"},
      {"held and contributing",
       [](ReferralStatus& s) {
         s.direct_children = 1;
         s.anonymous_direct_children =
             AnonymousDirectChildren{.rows = {{.row_id = row_id('a'), .contributing = true, .held = true}}};
       },
       "a held child cannot contribute to qualification"},
      {"page above count",
       [](ReferralStatus& s) {
         // minimal() has no direct children, so a single well-formed row is already more than the
         // aggregate allows.
         s.anonymous_direct_children = AnonymousDirectChildren{.rows = {{.row_id = row_id('a')}}};
       },
       "anonymous direct child page exceeds the aggregate count"},
      {"complete short",
       [](ReferralStatus& s) {
         // One row is within the count of 2, so the page is refused only because it claims to be
         // complete.
         s.direct_children = 2;
         s.anonymous_direct_children = AnonymousDirectChildren{.complete = true, .rows = {{.row_id = row_id('a')}}};
       },
       "complete anonymous direct child page must account for every direct child"},
      {"score 01", [](ReferralStatus& s) { s = full(); s.policy_evaluation->score = "01"; },
       "policy progress integer is not canonical"},
      {"hash upper", [](ReferralStatus& s) { s = full(); s.policy_evaluation->definition_sha256 = std::string(64, 'E'); },
       "policy definition hash is invalid"},
      {"tier key", [](ReferralStatus& s) { s = full(); s.policy_evaluation->tier_key = "Tier"; },
       "policy evaluation keys are invalid"},
      {"no counter", [](ReferralStatus& s) { s = full(); s.policy_evaluation->counters.clear(); },
       "policy counter progress must contain 1..16 rows"},
      {"17 counters",
       [](ReferralStatus& s) {
         // The 17 rows also repeat the key \"a\", but the row count is reported, so it is checked
         // before the keys.
         s = full();
         s.policy_evaluation->counters.assign(17, {"a", "1", "1"});
       },
       "policy counter progress must contain 1..16 rows"},
      {"numbers before key",
       [](ReferralStatus& s) {
         // Both the key and the weighted score are wrong; the score is 2^63, one above the largest
         // accepted value. The number is reported, so a counter's numbers are checked before its
         // key.
         s = full();
         s.policy_evaluation->counters[0] = {"BAD", "1", "9223372036854775808"};
       },
       "policy progress integer exceeds the supported exact range"},
      {"counter key", [](ReferralStatus& s) { s = full(); s.policy_evaluation->counters[0].key = "9"; },
       "policy counter key is invalid"},
      {"equal keys", [](ReferralStatus& s) { s = full(); s.policy_evaluation->counters[1].key = "a"; },
       "policy counter progress must be sorted with unique keys"},
      {"descending keys",
       [](ReferralStatus& s) {
         s = full();
         std::swap(s.policy_evaluation->counters[0], s.policy_evaluation->counters[1]);
       },
       "policy counter progress must be sorted with unique keys"},
  };
  for (const Case& c : cases) {
    ReferralStatus s = minimal();
    c.change(s);
    std::string want(c.want);
    // The expected text is taken from the decision validator itself, so rewording its messages
    // does not break this table.
    if (want == "__decision__") want = failure_of(validate_attribution_decision(*s.decision));
    if (c.name == "decision checked") {
      // Without this, a decision validator that accepted the bad hash would give an empty
      // expectation, and the case would pass although nothing was refused.
      EXPECT_FALSE(want.empty());
    }
    EXPECT_EQ(failure_of(validate_referral_status(s)), want) << c.name;
  }
}

// Stops right after the state key, so a case supplies the state value and whatever fields follow
// it.
std::string head() {
  return R"({"installation_id":")" + kIns +
         R"(","direct_children":0,"active_direct_children":0,"required_direct_children":1,"state":)";
}
HttpResponse response(std::uint16_t status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

TEST(ReferralStatusRules, ParseResponseTable) {
  // Leaves the closing brace to the cases, so that more fields can be added after the versions.
  const std::string tail = R"(,"policy_version":1,"state_version":1)";
  const std::string eval = R"({"definition_sha256":")" + std::string(64, 'e') +
                           R"(","score":"1","threshold_key":"t","tier_key":"k","counters":[{"key":"a","distinct_count":"1","weighted_score":"2"}]})";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // The state may be a plain string or an object with that one name holding null, and its case
  // matters. A null parent or decision counts as absent, whereas a null page or evaluation is
  // refused. Scores have to be strings, and 2147483648 is 2^31, one past a signed 32-bit integer.
  // JSON that parses but breaks a status rule is refused too.
  const Case cases[] = {
      {"minimal", head() + R"("held")" + tail + "}", true},
      {"object form", head() + R"({"held":null})" + tail + "}", true},
      {"Grace", head() + R"("Grace")" + tail + "}", false},
      {"state missing", R"({"installation_id":")" + kIns +
                            R"(","direct_children":0,"active_direct_children":0,"required_direct_children":1)" +
                            tail + "}",
       false},
      {"parent and decision null", head() + R"("held","parent_installation_id":null)" + tail + R"(,"decision":null})",
       true},
      {"null page", head() + R"("held")" + tail + R"(,"anonymous_direct_children":null})", false},
      {"null evaluation", head() + R"("held")" + tail + R"(,"policy_evaluation":null})", false},
      {"evaluation", head() + R"("held")" + tail + R"(,"policy_evaluation":)" + eval + "}", true},
      {"numeric score", head() + R"("held")" + tail + R"(,"policy_evaluation":{"definition_sha256":")" +
                            std::string(64, 'e') +
                            R"(","score":1,"threshold_key":"t","tier_key":"k","counters":[{"key":"a","distinct_count":"1","weighted_score":"2"}]}})",
       false},
      {"policy_version 2147483648", head() + R"("held","policy_version":2147483648,"state_version":1})", false},
      {"valid JSON, invalid status", head() + R"("held","policy_version":0,"state_version":1})", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    const auto got = parse_referral_status_response(response(200, c.body));
    EXPECT_EQ(std::holds_alternative<ReferralStatus>(got), c.ok) << c.name;
    // A refused body keeps the HTTP status, 200, and is not retryable, so the sync rules treat it
    // as a rejection and do not schedule another attempt.
    if (const auto* f = std::get_if<RequestFailure>(&got)) {
      EXPECT_EQ(f->code, "invalid_response") << c.name;
      EXPECT_EQ(f->status, 200) << c.name;
      EXPECT_FALSE(f->retryable) << c.name;
    }
  }
  // Over 1 MiB fails whatever it holds.
  std::string big = head() + R"("held")" + tail + "}";
  // 1 MiB is 1,048,576 bytes, so the padding brings the body to one byte over. The text before the
  // spaces is the accepted minimal case and trailing spaces are legal JSON, which leaves the size
  // as the only ground for refusal.
  big.append(1'048'577 - big.size(), ' ');
  EXPECT_TRUE(std::holds_alternative<RequestFailure>(parse_referral_status_response(response(200, big))));
}

TEST(ReferralStatusRules, EqualityTable) {
  // Two answers are expected per case: core equality leaves out the anonymous page and the policy
  // evaluation, full equality includes them. referral_apply_status relies on the difference when
  // versions are equal.
  struct Case {
    std::string name;
    void (*change)(ReferralStatus&);
    bool core_equal;
    bool equal;
  };
  // Comparison is exact and does not normalize: \"012\" differs from \"12\", counter order counts,
  // and an empty reason differs from an absent one.
  const Case cases[] = {
      {"same", [](ReferralStatus&) {}, true, true},
      {"rows only", [](ReferralStatus& s) { s.anonymous_direct_children->rows[1].held = false; }, true, false},
      {"page absent", [](ReferralStatus& s) { s.anonymous_direct_children.reset(); }, true, false},
      {"evaluation score 012 vs 12", [](ReferralStatus& s) { s.policy_evaluation->score = "012"; }, true, false},
      {"counters in another order",
       [](ReferralStatus& s) { std::swap(s.policy_evaluation->counters[0], s.policy_evaluation->counters[1]); }, true,
       false},
      {"state", [](ReferralStatus& s) { s.state = QualificationState::held; }, false, false},
      {"grace deadline", [](ReferralStatus& s) { s.grace_deadline.reset(); }, false, false},
      {"empty reason in a candidate", [](ReferralStatus& s) { s.decision->candidates[0].reason = ""; }, false, false},
      {"decision absent", [](ReferralStatus& s) { s.decision.reset(); }, false, false},
      {"state_version", [](ReferralStatus& s) { s.state_version = 2; }, false, false},
  };
  const ReferralStatus base = full();
  for (const Case& c : cases) {
    ReferralStatus other = full();
    c.change(other);
    // Both argument orders are tried, so a field that is present on one side only must be noticed
    // from either side.
    EXPECT_EQ(referral_status_core_equal(base, other), c.core_equal) << c.name;
    EXPECT_EQ(referral_status_core_equal(other, base), c.core_equal) << c.name;
    EXPECT_EQ(referral_status_equal(base, other), c.equal) << c.name;
    EXPECT_EQ(referral_status_equal(other, base), c.equal) << c.name;
  }
}

// ---------------------------------------------------------------- cache

std::string text_of(const std::optional<Bytes>& bytes) {
  // The marker keeps a missing document apart from one that is stored but empty.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}
void put(MemoryDocumentStore& store, std::string_view text) {
  ASSERT_TRUE(store.write(kReferralStateDocumentName, as_bytes(text)).ok());
}
std::string stored(const MemoryDocumentStore& store) { return text_of(store.document(kReferralStateDocumentName)); }
// A null status leaves the field unset, which gives the document that a first load writes.
std::string serialized(const ReferralStatus* status, const ReferralStateBinding& b = kBinding) {
  PersistedReferralState p{.binding = b};
  if (status) p.status = *status;
  return *referral_state_serialize(p);
}
K kind_of(const ReferralStateError& e) { return e.kind; }

TEST(ReferralStateCache, GoldenBytes) {
  // Spelled out by hand so that a change in field names or order shows up here. Documents already
  // stored depend on this layout.
  const std::string binding = R"({"bootstrap_generation":"gen-1","installation_key_thumbprint":")" + kThumb +
                              R"(","installation_id":")" + kIns +
                              R"(","product_family_id":"family","server_origin":"https://api.example"})";
  // Without a status the key is left out altogether, not written as null.
  EXPECT_EQ(serialized(nullptr), R"({"schema_version":1,"binding":)" + binding + "}");
  const ReferralStatus s = full();
  std::string status;
  ASSERT_TRUE(write_referral_status(s, status).ok());
  const std::string with = serialized(&s);
  EXPECT_EQ(with, R"({"schema_version":1,"binding":)" + binding + R"(,"status":)" + status + "}");
  // Pins the grace deadline between the state and the policy version, independently of the writer
  // used to build the expected text above.
  EXPECT_NE(status.find(R"("state":"grace","grace_deadline":"2024-06-01T00:00:00Z","policy_version":1)"),
            std::string::npos);
  // And it reads back equal.
  MemoryDocumentStore store;
  put(store, with);
  auto read = referral_state_read(store);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(referral_status_equal(*(*read)->status, s));
}

TEST(ReferralStateCache, BindingCheck) {
  struct Case {
    void (*change)(ReferralStateBinding&);
    std::string_view want;
  };
  const Case cases[] = {
      {[](ReferralStateBinding& b) { b.bootstrap_generation = " gen"; }, "bootstrap generation is invalid"},
      {[](ReferralStateBinding& b) { b.installation_key_thumbprint.pop_back(); },
       "installation key thumbprint is invalid"},
      {[](ReferralStateBinding& b) { b.product_family_id = ""; }, "product family is invalid"},
      {[](ReferralStateBinding& b) { b.server_origin = std::string(2049, 'o'); }, "server origin is invalid"},
  };
  for (const Case& c : cases) {
    ReferralStateBinding b = kBinding;
    c.change(b);
    EXPECT_EQ(failure_of(referral_state_binding_check(b)), c.want);
    auto log = std::make_shared<CallLog>();
    MemoryDocumentStore store(log);
    // The binding is checked before the store is written: an invalid one fails with the checker's
    // message and leaves no document behind.
    auto got = referral_state_load_for_binding(store, b);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().message, c.want);
    EXPECT_EQ(stored(store), "<none>");
  }
  EXPECT_TRUE(referral_state_binding_check(kBinding).ok());
}

TEST(ReferralStateCache, LoadTable) {
  const ReferralStatus s = full();
  // Has neither a binding nor a known shape, so it can be recognised as newer from schema_version
  // alone, before the rest is interpreted.
  const std::string newer = R"({"schema_version":2,"anything":[]})";
  ReferralStatus foreign = minimal();
  foreign.installation_id = kOther;
  // A cached status of another installation, written past the writer's checks.
  std::string foreign_doc = serialized(nullptr);
  // Drops the closing brace so that a status field can be appended by hand. The binding names kIns
  // and the status kOther, a pair that the cache validation refuses.
  foreign_doc.pop_back();
  std::string foreign_status;
  ASSERT_TRUE(write_referral_status(foreign, foreign_status).ok());
  foreign_doc += R"(,"status":)" + foreign_status + "}";

  // One changed character in the thumbprint is enough to make the stored document belong to
  // another binding.
  ReferralStateBinding new_key = kBinding;
  new_key.installation_key_thumbprint[0] = 'Z';
  ReferralStateBinding new_origin = kBinding;
  new_origin.server_origin = "https://other.example";
  ReferralStateBinding new_family = kBinding;
  new_family.product_family_id = "other";

  // First load creates the document.
  {
    MemoryDocumentStore store;
    auto v = referral_state_load_for_binding(store, kBinding);
    ASSERT_TRUE(v.ok());
    // Loading from an empty store is not read-only: it writes a document that holds the binding
    // and no status.
    EXPECT_EQ(stored(store), serialized(nullptr));
    EXPECT_FALSE(v->status);
  }
  // A bound document loads as it is.
  {
    MemoryDocumentStore store;
    put(store, serialized(&s));
    auto v = referral_state_load_for_binding(store, kBinding);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->status, s);
  }
  // Another key, origin or family replaces it, dropping the status.
  for (const ReferralStateBinding& b : {new_key, new_origin, new_family}) {
    MemoryDocumentStore store;
    put(store, serialized(&s));
    auto v = referral_state_load_for_binding(store, b);
    ASSERT_TRUE(v.ok()) << b.server_origin;
    // The old status was obtained under another binding, so the new document starts without one.
    EXPECT_EQ(stored(store), serialized(nullptr, b));
    // A failing write keeps the old document.
    MemoryDocumentStore failing;
    put(failing, serialized(&s));
    // Set after put(), since put() itself writes to this store and would otherwise hit the
    // injected failure.
    failing.fail(StoreOp::write, std::string(kReferralStateDocumentName), 0, StoreError{});
    auto f = referral_state_load_for_binding(failing, b);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(kind_of(f.failure()), K::store_failed);
    EXPECT_EQ(stored(failing), serialized(&s));
  }
  // A newer schema is untouched by load, apply and load_or_discard.
  {
    MemoryDocumentStore store;
    put(store, newer);
    EXPECT_EQ(kind_of(referral_state_load_for_binding(store, kBinding).failure()), K::newer_schema);
    EXPECT_EQ(kind_of(referral_apply_status(store, kBinding, s).failure()), K::newer_schema);
    auto d = referral_state_load_or_discard(store, kBinding);
    ASSERT_TRUE(d.ok());
    // load_or_discard reports a newer schema as a successful outcome, not as an error, and must
    // not delete the document.
    EXPECT_EQ(d->outcome, ReferralStateLoadOutcome::newer_schema);
    EXPECT_EQ(stored(store), newer);
  }
  // Not JSON, or a foreign cached status: unreadable; load_or_discard deletes it.
  for (const std::string& bad : {std::string("not json"), foreign_doc}) {
    MemoryDocumentStore store;
    put(store, bad);
    // A plain load only reports the unreadable document and leaves the bytes in place. Removing
    // them is left to load_or_discard.
    EXPECT_EQ(kind_of(referral_state_load_for_binding(store, kBinding).failure()), K::unreadable);
    EXPECT_EQ(stored(store), bad);
    MemoryDocumentStore failing;
    put(failing, bad);
    // If the removal fails, the caller gets store_failed instead of the discarded outcome, and the
    // bad document is still there.
    failing.fail(StoreOp::remove, std::string(kReferralStateDocumentName), 0, StoreError{});
    auto f = referral_state_load_or_discard(failing, kBinding);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(kind_of(f.failure()), K::store_failed);
    EXPECT_EQ(stored(failing), bad);
    auto d = referral_state_load_or_discard(store, kBinding);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->outcome, ReferralStateLoadOutcome::discarded);
    // Discarding ends with no document at all; a fresh one is not written until a later load.
    EXPECT_EQ(stored(store), "<none>");
  }
  {
    // The same mismatch built in memory, to pin the exact message that the load above reduces to
    // unreadable.
    PersistedReferralState p{.binding = kBinding, .status = foreign};
    EXPECT_EQ(failure_of(validate_cached_referral_state(p)), "cached status installation mismatch");
  }
  // A failing read is a store failure.
  {
    MemoryDocumentStore store;
    // A read error must not pass for a missing or damaged document, because those lead to writing
    // or deleting.
    store.fail(StoreOp::read, std::string(kReferralStateDocumentName), 0, StoreError{});
    EXPECT_EQ(kind_of(referral_state_load_for_binding(store, kBinding).failure()), K::store_failed);
  }
}

// Counts the writes that reach the store.
class RecordingStore final : public DocumentStore {
 public:
  Checked<std::optional<Bytes>, StoreError> read(std::string_view n, std::uint64_t m) const override {
    return inner.read(n, m);
  }
  Checked<void, StoreError> write(std::string_view n, ByteView b) const override {
    // Counted before forwarding, so a write that the inner store fails is counted as well; the
    // failing write case expects 1.
    ++writes;
    return inner.write(n, b);
  }
  Checked<void, StoreError> remove(std::string_view n) const override { return inner.remove(n); }
  MemoryDocumentStore inner;
  // Mutable because the store interface declares write as const.
  mutable int writes = 0;
};

TEST(ReferralStateCache, ApplyTable) {
  // Describes the stored document, the change to the incoming status and the expected result. The
  // write count tells a skipped write from one that stored identical bytes.
  struct Case {
    std::string name;
    bool bound;            // a document bound to kBinding is stored
    bool cached;           // with full() as its status
    void (*change)(ReferralStatus&);
    bool fail_write;
    std::optional<K> error;
    std::string_view message;
    bool replaced;
    int writes;
  };
  // The cached version is 3. Version 2 is ignored and the cached status returned. At version 3 an
  // equal status costs no write, a different core is equivocation, and a difference in the rows
  // alone replaces the cache. Version 5 replaces it even with another state. An invalid or foreign
  // status and an unbound store fail before any write.
  const Case cases[] = {
      {"older", true, true, [](ReferralStatus& s) { s.state_version = 2; }, false, std::nullopt, "", false, 0},
      {"same", true, true, [](ReferralStatus&) {}, false, std::nullopt, "", false, 0},
      {"core different", true, true, [](ReferralStatus& s) { s.state = QualificationState::qualified; }, false,
       K::equivocation, "", false, 0},
      {"rows different", true, true, [](ReferralStatus& s) { s.anonymous_direct_children->rows[1].held = false; },
       false, std::nullopt, "", true, 1},
      {"higher", true, true, [](ReferralStatus& s) { s.state_version = 5; s.state = QualificationState::held; },
       false, std::nullopt, "", true, 1},
      {"first status", true, false, [](ReferralStatus&) {}, false, std::nullopt, "", true, 1},
      {"another installation", true, true, [](ReferralStatus& s) { s.installation_id = kOther; }, false, K::invalid,
       "referral status does not match the installation", false, 0},
      {"invalid", true, true, [](ReferralStatus& s) { s.required_direct_children = 0; }, false, K::invalid,
       "referral counts are invalid", false, 0},
      {"no document", false, false, [](ReferralStatus&) {}, false, K::unbound, "", false, 0},
      {"failing write", true, true, [](ReferralStatus& s) { s.state_version = 9; }, true, K::store_failed, "", false,
       1},
  };
  for (const Case& c : cases) {
    RecordingStore store;
    ReferralStatus cached = full();
    cached.state_version = 3;
    std::string before = "<none>";
    if (c.bound) {
      before = serialized(c.cached ? &cached : nullptr);
      // Goes straight to the inner store, so that this seeding is not counted among the writes.
      put(store.inner, before);
    }
    // Starts from the cached status at version 3, so a case changes only what it is about. In the
    // first status case the same value is sent although the document holds none.
    ReferralStatus s = cached;
    c.change(s);
    if (c.fail_write) store.inner.fail(StoreOp::write, std::string(kReferralStateDocumentName), 0, StoreError{});
    auto got = referral_apply_status(store, kBinding, s);
    EXPECT_EQ(store.writes, c.writes) << c.name;
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.failure().kind, *c.error) << c.name;
      EXPECT_EQ(got.failure().message, c.message) << c.name;
      // Whatever the error, the stored bytes must be the same as before the call.
      EXPECT_EQ(stored(store.inner), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    if (c.replaced) {
      EXPECT_EQ(got->status, s) << c.name;
      EXPECT_EQ(stored(store.inner), serialized(&s)) << c.name;
    } else {
      // Success without replacement returns what is cached, not the status that was passed in.
      EXPECT_EQ(got->status, cached) << c.name;
      EXPECT_EQ(stored(store.inner), before) << c.name;
    }
  }
}

std::optional<std::string> no_text(const PersistedReferralState&) { return std::nullopt; }
// One byte over the limit. The content does not matter, as the size must be refused before
// writing.
std::optional<std::string> huge_text(const PersistedReferralState&) {
  return std::string(kReferralStateDocumentLimit + 1, ' ');
}
// Pads a real document with spaces to exactly the limit. Trailing spaces are legal JSON, so the
// result can still be read back.
std::optional<std::string> limit_text(const PersistedReferralState& p) {
  std::string text = *referral_state_serialize(p);
  text.append(kReferralStateDocumentLimit - text.size(), ' ');
  return text;
}

TEST(ReferralStateCache, SerialisingSeam) {
  MemoryDocumentStore store;
  // Binds the store first, because applying a status without a document fails as unbound and would
  // not reach the serializer.
  ASSERT_TRUE(referral_state_load_for_binding(store, kBinding).ok());
  const std::string before = stored(store);
  const ReferralStatus s = full();
  auto none = referral_apply_status_with(store, kBinding, s, &no_text);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.failure().message, "referral state cache does not serialize");
  auto big = referral_apply_status_with(store, kBinding, s, &huge_text);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.failure().message, "referral state cache exceeds its size bound");
  // Both serializer failures come before the write, so the earlier document survives.
  EXPECT_EQ(stored(store), before);
  // Exactly at the bound is written and read back.
  ASSERT_TRUE(referral_apply_status_with(store, kBinding, s, &limit_text).ok());
  EXPECT_EQ(stored(store).size(), kReferralStateDocumentLimit);
  auto read = referral_state_read(store);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->status, s);
}

TEST(ReferralStateCache, FileStore) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-refstate-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real directory path.
  // It therefore needs a writable string.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Opens the directory itself: O_DIRECTORY refuses other file types, O_NOFOLLOW refuses a
  // symbolic link as the last path component, and O_CLOEXEC keeps the descriptor from programs
  // started by exec.
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Works through the directory descriptor, so the enclosing block ends the store's life before
    // the descriptor is closed.
    windows::FileDocumentStore store(fd);
    ASSERT_TRUE(referral_state_load_for_binding(store, kBinding).ok());
    const ReferralStatus s = full();
    ASSERT_TRUE(referral_apply_status(store, kBinding, s).ok());
    auto again = referral_state_load_for_binding(store, kBinding);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, s);
    ASSERT_TRUE(store.write(kReferralStateDocumentName, as_bytes(std::string_view("junk"))).ok());
    auto d = referral_state_load_or_discard(store, kBinding);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->outcome, ReferralStateLoadOutcome::discarded);
    auto gone = referral_state_read(store);
    // A missing document is a successful read with an empty value, unlike a store failure.
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  }
  ::close(fd);
  std::filesystem::remove_all(pattern);
}

// ---------------------------------------------------------------- synchronisation

TEST(StatusSync, RoundPhases) {
  MemoryDocumentStore store;
  auto round = sync_start(store, kBinding);
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->phase, StatusSyncPhase::awaiting_status);
  ReferralStatus bad = full();
  bad.installation_id = kOther;
  // A refused response leaves the round waiting, so a valid one can still be applied to it
  // afterwards.
  ASSERT_FALSE(sync_apply_status_response(*round, store, bad).ok());
  EXPECT_EQ(round->phase, StatusSyncPhase::awaiting_status);
  const ReferralStatus s = full();
  auto view = sync_apply_status_response(*round, store, s);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(round->phase, StatusSyncPhase::status_applied);
  EXPECT_EQ(round->view.status, s);
  // The same status would be harmless to the cache, but the round has moved on and accepts one
  // response only. The phase alone decides this.
  auto again = sync_apply_status_response(*round, store, s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.failure().message, "the synchronization is not waiting for this response");
  EXPECT_EQ(sync_failure_word(again.failure()), "state_sync_failure");
  const std::string before = stored(store);
  // Finishing changes the phase and leaves the stored document as it was.
  sync_finish(*round);
  EXPECT_EQ(round->phase, StatusSyncPhase::finished);
  EXPECT_EQ(stored(store), before);

  EXPECT_EQ(sync_failure_word(ReferralStateError::of(K::newer_schema)), "cache_newer_schema");
  EXPECT_EQ(sync_failure_word(ReferralStateError::of(K::unreadable)), "cache_unreadable");
  EXPECT_EQ(sync_failure_word(ReferralStateError::of(K::equivocation)), "state_equivocation");
  // Errors without a word of their own, such as unbound or the wrong phase above, share the
  // general state_sync_failure.
  EXPECT_EQ(sync_failure_word(ReferralStateError::of(K::unbound)), "state_sync_failure");
  // For request failures the retryable flag decides: a retryable one that is reported has used up
  // its attempts, another was rejected outright.
  EXPECT_EQ(sync_failure_word(RequestFailure{.code = "network_error", .retryable = true}), "retry_exhausted");
  EXPECT_EQ(sync_failure_word(RequestFailure{.code = "invalid_response", .retryable = false}), "api_rejected");
}

TEST(StatusSync, RetryDelays) {
  const RequestFailure retryable{.code = "network_error", .retryable = true};
  // The delay doubles from one second and is capped at 30: the sixth step would be 32,000 ms and
  // becomes 30,000. There are eight delays in total.
  const std::uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  std::uint32_t a = 0;
  for (std::uint64_t ms : want) {
    // The counter is passed by reference and advanced by the call, so one variable walks through
    // the whole series. A random value of 0 removes the jitter.
    const auto d = sync_retry_delay(a, retryable, 0);
    ASSERT_TRUE(d.has_value()) << ms;
    EXPECT_EQ(*d, (SyncDelay{ms / 1000, 0})) << ms;
  }
  EXPECT_EQ(a, 8u);
  // The ninth request gets no delay, and the counter stays at 8 instead of growing further.
  EXPECT_FALSE(sync_retry_delay(a, retryable, 0).has_value());
  EXPECT_EQ(a, 8u);

  // Jitter stays below a quarter of the delay; 1000 + (2^64-1) mod 250 = 1000 + 115.
  std::uint32_t b = 0;
  // The 115 ms of jitter appear as 115,000,000 ns beside the whole second.
  EXPECT_EQ(sync_retry_delay(b, retryable, UINT64_MAX), (SyncDelay{1, 115'000'000}));
  // Five earlier attempts lead to the capped delay. A quarter of 30,000 is 7,500, and 2^64 - 1
  // leaves 6,615 when divided by it, so the delay is 36,615 ms.
  std::uint32_t c = 5;
  const auto top = sync_retry_delay(c, retryable, UINT64_MAX);  // 30,000 + (2^64-1) mod 7,500
  ASSERT_TRUE(top.has_value());
  EXPECT_LT(top->seconds * 1000 + top->nanoseconds / 1'000'000, 37'500u);
  EXPECT_EQ(top->seconds * 1000 + top->nanoseconds / 1'000'000, 30'000 + UINT64_MAX % 7'500);

  // A failure that is not retryable gives no delay even though attempts are left, and it does not
  // use one up.
  std::uint32_t d = 2;
  EXPECT_FALSE(sync_retry_delay(d, RequestFailure{.code = "invalid_response", .retryable = false}, 0).has_value());
  EXPECT_EQ(d, 2u);
}

TEST(StatusSync, Cooldown) {
  const SyncRequestKey key{kIns, "https://api.example", "family", "gen-1", 7};
  std::optional<RememberedSyncRequest> remembered;
  // With nothing remembered there is nothing to wait for.
  EXPECT_EQ(sync_cooldown_remaining(remembered, key, 1000), 0u);
  sync_remember_request(remembered, key, 100'000);
  // The cooldown lasts 60,000 ms from the remembered time: 15,000 have passed here, which leaves
  // 45,000. At 160,000 it has just run out.
  EXPECT_EQ(sync_cooldown_remaining(remembered, key, 115'000), 45'000u);
  EXPECT_EQ(sync_cooldown_remaining(remembered, key, 160'000), 0u);
  // The clock reads earlier than the remembered time. The result is the full 60,000, neither an
  // unsigned wrap-around nor a wait longer than the cooldown.
  EXPECT_EQ(sync_cooldown_remaining(remembered, key, 50'000), 60'000u);
  // One change for each field of the key. Altering any of them makes it a different request, so it
  // need not wait, although the original key would still have 45,000 ms left at this time.
  const std::vector<void (*)(SyncRequestKey&)> changes = {
      [](SyncRequestKey& k) { k.installation_id += "x"; }, [](SyncRequestKey& k) { k.server_origin += "x"; },
      [](SyncRequestKey& k) { k.product_family_id += "x"; }, [](SyncRequestKey& k) { k.bootstrap_generation += "x"; },
      [](SyncRequestKey& k) { k.config_version += 1; }};
  for (auto change : changes) {
    SyncRequestKey other = key;
    change(other);
    EXPECT_EQ(sync_cooldown_remaining(remembered, other, 115'000), 0u);
  }
}

}  // namespace
}  // namespace mivo
