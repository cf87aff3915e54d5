/*
 * Pins the stored text of the paid-evidence document, the rules it must meet and the difference
 * between what reads and what validates. The tests build on two documents: `minimal`, the least
 * that passes the checks, and `at_limits`, which fills the bounds so that one more item breaks a
 * rule. Golden text fixes the member order and the omission of absent members, and round trips
 * compare both the value and the bytes. The last test drives the schedule's outcomes through a
 * document close to the upper time bound and validates after each accepted step.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "mivo/core/paid/schedule/schedule.h"
#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/text/base64.h"

namespace mivo {
namespace {

constexpr std::string_view kIns = "ins_0123456789abcdef0123456789abcdef";
// Position 14 holds '4', inside the accepted version range of 1 to 5.
constexpr std::string_view kUuid = "0b7e4d2c-1f3a-4c5d-8e9f-0123456789ab";

// No paid touch, binding, names or subjects: these may all be missing or empty in a valid
// document.
PaidEvidenceDocument minimal() {
  return PaidEvidenceDocument{.bootstrap_generation = "gen-1",
                              .key_thumbprint = std::string(43, 'A'),
                              .installation_id = std::string(kIns)};
}

Subject install_subject() {
  // 1'709'280'000'000 ms is 2024-03-01T08:00:00Z, the `created_at` that the golden text expects.
  return *paid_new_subject(SubjectPurpose::install, std::string(kIns), std::nullopt, 1'709'280'000'000,
                           "paid-install-k");
}

// The last two hex digits carry `i`, so values 0 to 255 give distinct IDs: 200 is 12 * 16 + 8 and
// ends in "c8". The event is "purchase", which `minimal` does not list, so a document has to add
// that name before such a subject passes.
Subject conversion_subject(int i) {
  std::string id(kUuid);
  id[35] = "0123456789abcdef"[i % 16];
  id[34] = "0123456789abcdef"[i / 16];
  return *paid_new_subject(SubjectPurpose::conversion, id, "purchase", 1'709'280'000'250, "paid-conversion-k");
}

// Every limit at once: 16 subjects, 10 + 10 names, 10 history entries, 2,048-byte binding.
PaidEvidenceDocument at_limits() {
  PaidEvidenceDocument d = minimal();
  // The zero fraction is deliberate input: the window expiry needs to parse but not to be
  // canonical.
  d.paid_touch = PaidTouchRecord{.conversion_window_expires_at = "2024-04-01T00:00:00.000Z"};
  for (int i = 0; i < 10; ++i) {
    // A name with a slash and a non-ASCII letter, such as "pay/é0", has to pass the checks and
    // survive the round trip.
    d.paid_touch->payable_event_names.push_back("pay/\u00e9" + std::to_string(i));
    // "purchase" comes first because every conversion subject below refers to it.
    d.conversion_event_names.push_back(i == 0 ? "purchase" : "event_" + std::to_string(i));
  }
  d.attestation_key_binding = base64url_encode(Bytes(2048, 0xAB));
  d.subjects.push_back(install_subject());
  for (int i = 0; i < 15; ++i) d.subjects.push_back(conversion_subject(i));
  // Taken after the last `push_back`, since growth of the vector would leave an earlier reference
  // dangling.
  Subject& s = d.subjects[1];
  // Subject 1 gets the optional members and the highest permitted history and counts; the other
  // subjects stay fresh. The rule cases below depend on this layout.
  s.decision_states.assign(10, DecisionState::recheck);
  s.collections = 8;
  s.failures = 12;
  s.decision_state = DecisionState::pending;
  s.route_gate = RouteGate::vpn;
  s.lookup_status = LookupStatus::skipped_route_vpn;
  s.failure_code = "collection_limit";
  s.not_before = "2024-03-01T08:01:00Z";
  return d;
}

std::string write(const PaidEvidenceDocument& d) {
  std::string text;
  paid_write_evidence_document(d, text);
  return text;
}

TEST(PaidDocument, GoldenAndRoundTrip) {
  // Shows both sides of the omission rule: the absent paid touch and binding leave no trace, while
  // the empty lists are still written as `[]`.
  const std::string golden_minimal =
      R"({"schema_version":1,"bootstrap_generation":"gen-1","key_thumbprint":")" + std::string(43, 'A') +
      R"(","installation_id":"ins_0123456789abcdef0123456789abcdef","conversion_event_names":[],"subjects":[]})";
  EXPECT_EQ(write(minimal()), golden_minimal);
  PaidEvidenceDocument with_subject = minimal();
  with_subject.subjects.push_back(install_subject());
  // An install subject has no event name, so the member is missing rather than null. The time has
  // no fraction because the milliseconds are zero.
  EXPECT_NE(write(with_subject).find(
                R"("subjects":[{"purpose":"install","subject_id":"ins_0123456789abcdef0123456789abcdef","created_at":"2024-03-01T08:00:00Z","attempt_key":"paid-install-k","phase":"active","collections":0,"failures":0,"decision_states":[]}]})"),
            std::string::npos)
      << write(with_subject);

  // Validated first, so that the round trip covers documents which a save would accept.
  for (const PaidEvidenceDocument& d : {minimal(), with_subject, at_limits()}) {
    ASSERT_TRUE(paid_validate_document(d).ok()) << paid_validate_document(d).failure().text();
    const std::string text = write(d);
    const wire::ReadResult<PaidEvidenceDocument> back = paid_read_evidence_document(text);
    ASSERT_TRUE(back.ok()) << back.failure().description;
    EXPECT_EQ(*back, d);
    // Writing the value again must give the same bytes, which would catch a writer whose output
    // depends on more than the value.
    EXPECT_EQ(write(*back), text);
  }
  EXPECT_NE(write(at_limits()).find("\"pay/\u00e9" "0\""), std::string::npos);
  // The writer's escapes (such a name never passes the checks, but the writer
  // must still give JSON that reads back).
  PaidEvidenceDocument controls = minimal();
  // The length is passed explicitly and has to match the 13 characters of the literal, from 'q' to
  // the final slash.
  controls.bootstrap_generation = std::string("q\"b\\s\b\t\n\f\r\x01\x1f/", 13);
  EXPECT_NE(write(controls).find(R"("q\"b\\s\b\t\n\f\r\u0001\u001f/")"), std::string::npos) << write(controls);
  // Reading succeeds although validation would refuse this name, because the reader does not run
  // the checks.
  EXPECT_EQ(paid_read_evidence_document(write(controls))->bootstrap_generation, controls.bootstrap_generation);
}

TEST(PaidDocument, Rules) {
  using Edit = std::function<void(PaidEvidenceDocument&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: passes
  };
  // Each edit breaks one rule of a document that otherwise passes, so the message points to that
  // rule. Index 0 is the install subject, 1 the one with a full history, and 2 an ordinary
  // conversion. The "eleven" and "seventeen" cases add one item to a full list. Cases with an
  // empty message mark the near side of a rule, such as "_syste" beside "_system".
  const Case cases[] = {
      {"schema", [](auto& d) { d.schema_version = 2; }, "paid evidence schema is unsupported"},
      {"generation", [](auto& d) { d.bootstrap_generation = " g"; }, "bootstrap generation is invalid"},
      {"thumbprint", [](auto& d) { d.key_thumbprint.pop_back(); }, "key thumbprint is invalid"},
      {"installation", [](auto& d) { d.installation_id[4] = 'A'; }, "installation ID is invalid"},
      {"_system", [](auto& d) { d.paid_touch->payable_event_names[1] = "_system"; }, "payable event names are invalid"},
      {"_systemx", [](auto& d) { d.paid_touch->payable_event_names[1] = "_systemx"; }, "payable event names are invalid"},
      {"_syste", [](auto& d) { d.paid_touch->payable_event_names[1] = "_syste"; }, ""},
      {"x_system", [](auto& d) { d.paid_touch->payable_event_names[1] = "x_system"; }, ""},
      {"case differs", [](auto& d) { d.conversion_event_names = {"purchase", "Purchase"}; }, ""},
      {"eleven payable", [](auto& d) { d.paid_touch->payable_event_names.push_back("more"); }, "payable event names are invalid"},
      {"window", [](auto& d) { d.paid_touch->conversion_window_expires_at = "soon"; }, "paid conversion window expiry is invalid"},
      {"empty binding", [](auto& d) { d.attestation_key_binding = ""; }, "attestation key binding is invalid"},
      {"binding 2049", [](auto& d) { d.attestation_key_binding = base64url_encode(Bytes(2049, 1)); }, "attestation key binding is invalid"},
      {"eleven conversion names", [](auto& d) { d.conversion_event_names.push_back("more"); }, "paid conversion event names are invalid"},
      {"seventeen subjects", [](auto& d) { d.subjects.push_back(conversion_subject(200)); }, "paid evidence subjects exceed their bound"},
      {"repeated subject", [](auto& d) { d.subjects[2].subject_id = d.subjects[3].subject_id; }, "paid evidence subjects must be unique"},
      {"capital uuid", [](auto& d) { d.subjects[2].subject_id[0] = 'B'; }, "conversion evidence subject is invalid"},
      {"version 6", [](auto& d) { d.subjects[2].subject_id[14] = '6'; }, "conversion evidence subject is invalid"},
      {"unlisted event", [](auto& d) { d.subjects[2].event_name = "refund"; }, "conversion evidence subject is invalid"},
      {"install with event", [](auto& d) { d.subjects[0].event_name = "purchase"; }, "install evidence subject must be the installation"},
      {"attempt key", [](auto& d) { d.subjects[2].attempt_key = "a b"; }, "paid evidence attempt key is invalid"},
      {".000Z created", [](auto& d) { d.subjects[2].created_at = "2024-03-01T08:00:00.000Z"; }, "paid evidence times must be canonical instants"},
      {"collections 9", [](auto& d) { d.subjects[2].collections = 9; }, "paid evidence counts are invalid"},
      {"failures 13", [](auto& d) { d.subjects[2].failures = 13; }, "paid evidence counts are invalid"},
      {"failure code", [](auto& d) { d.subjects[2].failure_code = "Bad"; }, "paid evidence failure code is invalid"},
      {"eleven history", [](auto& d) { d.subjects[1].decision_states.push_back(DecisionState::decided); }, "paid evidence decision history exceeds its bound"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no edit leaks into the next one.
    PaidEvidenceDocument d = at_limits();
    c.edit(d);
    const Checked<void> r = paid_validate_document(d);
    // Success is mapped to the empty string, so one comparison covers both passing and failing
    // cases.
    EXPECT_EQ(r.ok() ? std::string() : std::string(r.failure().text()), c.want) << c.name;
  }
}

TEST(PaidDocument, Reading) {
  // The source for the cases that damage a whole document: dropping its final brace lets them
  // append a member.
  const std::string base = write(minimal());
  // Ends inside the open `subjects` array; each case adds a subject and then "]}". Values such as
  // "t" and "i" would fail validation, but they are enough for the reader, which looks at form and
  // types.
  const std::string subject_head = R"({"schema_version":1,"bootstrap_generation":"g","key_thumbprint":"t","installation_id":"i","conversion_event_names":[],"subjects":[)";
  // Forms that the writer does not produce but the reader takes: an explicit null for an absent
  // member, an enum value as an object holding null, and spaces within an array.
  const std::string subject_object =
      R"({"purpose":"install","subject_id":"i","event_name":null,"created_at":"c","attempt_key":"k","phase":{"active":null},"collections":0,"failures":0,"decision_states":[ "pending" ]})";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // A subject may also come as an array of its members in order. All 14 places must be filled,
  // with null for absent ones, so the case with 13 fails. Unknown and repeated members are
  // refused, and numbers must be plain integers: "1" as text and 0.0 both fail.
  const Case cases[] = {
      {"event_name null", subject_head + subject_object + "]}", true},
      {"purpose null", subject_head + std::string(subject_object).replace(12, 9, "null") + "]}", false},
      {"array subject",
       subject_head + R"(["install","i",null,"c","k","active",null,0,0,null,null,null,null,[]]]})", true},
      {"short array subject", subject_head + R"(["install","i",null,"c","k","active",null,0,0,null,null,null,[]]]})", false},
      {"unknown member", base.substr(0, base.size() - 1) + R"(,"x":1})", false},
      {"repeated member", base.substr(0, base.size() - 1) + R"(,"subjects":[]})", false},
      {"string schema", R"({"schema_version":"1")" + base.substr(base.find(',')), false},
      {"float collections", subject_head + std::string(subject_object).replace(subject_object.find(":0,"), 3, ":0.0,") + "]}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(paid_read_evidence_document(c.text).ok(), c.ok) << c.name;
  // Trailing spaces are harmless to the JSON but count towards the size, which allows a test of
  // the exact bound: 65,537 bytes fail, and the same text with one space less passes.
  const std::string too_long = base + std::string(kPaidDocumentLimit + 1 - base.size(), ' ');
  ASSERT_EQ(too_long.size(), 65'537u);
  EXPECT_FALSE(paid_read_evidence_document(too_long).ok());
  EXPECT_TRUE(paid_read_evidence_document(too_long.substr(0, kPaidDocumentLimit)).ok());
}

TEST(PaidDocument, NewSubjectAndBinding) {
  // "ins" is no valid installation ID; making a subject does not check it.
  const Subject a = *paid_new_subject(SubjectPurpose::install, "ins", std::nullopt, 1'709'280'000'250, "k");
  // 250 ms past the second gives a three-digit fraction, while the whole second further down gives
  // none.
  EXPECT_EQ(a.created_at, "2024-03-01T08:00:00.250Z");
  EXPECT_EQ(a.phase, SubjectPhase::active);
  EXPECT_TRUE(a.decision_states.empty());
  EXPECT_EQ(paid_new_subject(SubjectPurpose::install, "ins", std::nullopt, 1'709'280'000'000, "k")->created_at,
            "2024-03-01T08:00:00Z");
  // The bound is exclusive, so the first refused value is `kPaidTimeEndMs` itself.
  EXPECT_EQ(paid_new_subject(SubjectPurpose::install, "ins", std::nullopt, kPaidTimeEndMs, "k").failure().text(),
            kPaidTimeOutOfRange);
  PaidEvidenceDocument d = minimal();
  EXPECT_FALSE(paid_attestation_key_binding_bytes(d));
  // "AQID" is the base64url form of the bytes 1, 2, 3; the same text with '=' added below is
  // refused because padding is not accepted.
  d.attestation_key_binding = "AQID";
  EXPECT_EQ(paid_attestation_key_binding_bytes(d), (Bytes{1, 2, 3}));
  d.attestation_key_binding = "AQID=";
  EXPECT_FALSE(paid_attestation_key_binding_bytes(d));
}


// Any sequence of round outcomes near the year-9999 bound leaves a document
// that passes its checks, or is refused as out of range; nothing overflows.
TEST(PaidDocument, ScheduledSubjectsStayValid) {
  // A fixed seed, so a failing run can be repeated.
  std::mt19937_64 rng(7);
  for (int run = 0; run < 200; ++run) {
    PaidEvidenceDocument d = minimal();
    d.subjects.push_back(install_subject());
    for (int step = 0; step < 30; ++step) {
      // The time falls within 20,000,000 ms (about five and a half hours) before the bound. Every
      // fifth run shifts it by 19'999'990, so that nearly all of its times lie at or past the
      // bound and the refusal path is exercised.
      const std::int64_t now = kPaidTimeEndMs - static_cast<std::int64_t>(rng() % 20'000'000) + (run % 5 == 0 ? 19'999'990 : 0);
      RoundOutcome o{.kind = static_cast<RoundOutcomeKind>(rng() % 5),
                     .decision_state = static_cast<DecisionState>(rng() % 3),
                     .route_gate = RouteGate::vpn,
                     .lookup_status = LookupStatus::ok,
                     .code = "network_failure"};
      // About half the steps carry a delay. The signed cast allows negative values, and dividing
      // by 997 still leaves magnitudes up to about 9.2e15, large enough to strain the time
      // arithmetic.
      if (rng() % 2) o.recollect_after = RecollectAfter{static_cast<std::int64_t>(rng()) / 997, 0};
      Subject& s = d.subjects[0];
      // Once the subject has left the active phase, the run has nothing more to apply.
      if (s.phase != SubjectPhase::active) break;
      const Checked<Subject> next = schedule_apply_outcome(s, o, now, "paid-install-" + std::to_string(step));
      if (!next) {
        EXPECT_EQ(next.failure().text(), kPaidTimeOutOfRange);
        // A refusal returns no subject, so the document keeps its last valid state and the next
        // step tries another time.
        continue;
      }
      s = *next;
      // The whole document is validated, so the new times, counts, history and attempt key are all
      // covered after each step.
      const Checked<void> valid = paid_validate_document(d);
      ASSERT_TRUE(valid.ok()) << valid.failure().text();
    }
  }
}

}  // namespace
}  // namespace mivo
