/*
 * Checks the views mostly by comparing whole JSON strings, so member order, nulls, escaping and
 * number format are fixed together. A test fills a state by hand, calls a snapshot function and
 * matches the text. Where a view has several outcomes, a table pairs a function that changes a
 * default object with the text expected, and a loop builds a new object for each case. Adding,
 * renaming or moving a member in a view therefore means editing the strings here as well. The
 * percentage calculation is tested through the referral status view, not by direct calls.
 */
#include "mivo/core/runtime/views.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace mivo {
namespace {

// The common starting point for the status cases. The parent, deadline, page and policy evaluation
// stay unset, so a case has to set just what it is about.
ReferralStatus base_status() {
  ReferralStatus s;
  s.installation_id = "ins_0123456789abcdef0123456789abcdef";
  // The three counts differ (4, 1 and 3), so writing one under another's key would show up in the
  // text.
  s.direct_children = 4;
  s.active_direct_children = 1;
  s.required_direct_children = 3;
  s.policy_version = 2;
  // Larger than 32 bits can hold, so a narrowing on the way to the text would fail the comparison.
  s.state_version = 9'000'000'000;
  return s;
}

// Walks through the precedence of the startup words, including states where several conditions
// hold at once. The wanted text also shows the underlying fields, so a block reason stays visible
// even when the word is "needs_bootstrap".
TEST(StartupStateView, RulesInOrder) {
  struct Case {
    std::string name;
    // A std::function, because each lambda has its own type and the array needs a common one.
    std::function<void(RuntimeState&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"fresh start", [](RuntimeState&) {},
       R"({"schema_version":1,"change_sequence":0,"state":"needs_bootstrap","block_reason":null,"installation_id":null,"activated_at":null,"root_reset_reason":null,"last_error_code":null})"},
      {"bootstrapped, not activated",
       [](RuntimeState& s) {
         s.identity.installation_id = "ins_a";
         // With an id but no activation time the third rule applies. The reset reason is set as an
         // enum value and must come out as its spelling.
         s.identity.root_reset_reason = RootResetReason::key_lost;
       },
       R"({"schema_version":1,"change_sequence":0,"state":"needs_bootstrap","block_reason":null,"installation_id":"ins_a","activated_at":null,"root_reset_reason":"key_lost","last_error_code":null})"},
      {"block reason wins over activation",
       [](RuntimeState& s) {
         s.identity.installation_id = "ins_a";
         s.identity.activated_at = "2026-01-01T00:00:00Z";
         s.startup_block_reason = "explicit_code_fallback_required";
         // Id, activation, block reason and ready are all set here, so the result depends purely
         // on the order of the rules.
         s.ready = true;
       },
       R"({"schema_version":1,"change_sequence":0,"state":"awaiting_referral_evidence","block_reason":"explicit_code_fallback_required","installation_id":"ins_a","activated_at":"2026-01-01T00:00:00Z","root_reset_reason":null,"last_error_code":null})"},
      {"block reason before bootstrap",
       [](RuntimeState& s) { s.startup_block_reason = "explicit_code_fallback_required"; },
       R"({"schema_version":1,"change_sequence":0,"state":"needs_bootstrap","block_reason":"explicit_code_fallback_required","installation_id":null,"activated_at":null,"root_reset_reason":null,"last_error_code":null})"},
      {"activated, initializing, configuration error shown",
       [](RuntimeState& s) {
         s.identity.installation_id = "ins_a";
         s.identity.activated_at = "2026-01-01T00:00:00Z";
         // With no startup error set, this one must fall through to last_error_code. The ready
         // flag stays false, which gives "initializing".
         s.config_last_error_code = "api_retryable";
         // A value other than 0 shows that change_sequence really comes from the counter.
         s.change_counter = 7;
       },
       R"({"schema_version":1,"change_sequence":7,"state":"initializing","block_reason":null,"installation_id":"ins_a","activated_at":"2026-01-01T00:00:00Z","root_reset_reason":null,"last_error_code":"api_retryable"})"},
      {"ready, startup error wins",
       [](RuntimeState& s) {
         s.identity.installation_id = "ins_a";
         s.identity.activated_at = "2026-01-01T00:00:00Z";
         s.ready = true;
         // Both errors are set from here on, and the startup error must be the one shown.
         s.last_error_code = "network_error";
         s.config_last_error_code = "api_retryable";
       },
       R"({"schema_version":1,"change_sequence":0,"state":"ready","block_reason":null,"installation_id":"ins_a","activated_at":"2026-01-01T00:00:00Z","root_reset_reason":null,"last_error_code":"network_error"})"},
  };
  for (const Case& c : cases) {
    // A new state for each case, so that no setting leaks into the next.
    RuntimeState state;
    c.change(state);
    EXPECT_EQ(snapshot_startup_state(state), c.want) << c.name;
    // Building the view twice from one state must give the same text.
    EXPECT_EQ(snapshot_startup_state(state), snapshot_startup_state(state)) << c.name;
  }
}

// Covers the empty list first, then one route whose name and values need escaping.
TEST(SafeRoutesView, ParametersInByteOrderAndEscapes) {
  RuntimeState state;
  state.change_counter = 3;
  // No routes gives an empty array, not null.
  EXPECT_EQ(snapshot_safe_routes(state), R"({"schema_version":1,"change_sequence":3,"routes":[]})");
  // The quote in the name must come out escaped. The id is built with 64 repeated letters, and the
  // wanted text below is split to insert the same run.
  SafeRouteDelivery route{.delivery_id = "rte_" + std::string(64, 'a'), .name = "open\"tab", .parameters = {}};
  // Added in the order b, Z, a but expected as Z, a, b: in byte order capital letters come before
  // small ones.
  route.parameters["b"] = "2";
  // A real line break, which the text must show as a backslash followed by n.
  route.parameters["Z"] = "\n";
  route.parameters["a"] = "1";
  state.safe_routes.push_back(route);
  EXPECT_EQ(snapshot_safe_routes(state),
            R"({"schema_version":1,"change_sequence":3,"routes":[{"delivery_id":"rte_)" + std::string(64, 'a') +
                R"(","name":"open\"tab","parameters":{"Z":"\n","a":"1","b":"2"}}]})");
}

// Each case supplies the part of the text from "progress" onwards, and the loop builds the part
// before it from the status itself.
TEST(ReferralStatusView, ProgressWarningsAndPage) {
  struct Case {
    std::string name;
    std::function<void(ReferralStatus&)> change;
    std::string want;  // the text after "policy_version":2,"state_version":9000000000,
  };
  const Case cases[] = {
      {"R=3 A=1, no page", [](ReferralStatus&) {},
       R"("progress":{"active_direct_children":1,"required_direct_children":3,"direct_children":4,"remaining_active_direct_children":2,"completion_basis_points":3333,"threshold_reached":false},"at_risk":false,"warnings":[],"direct_child_rows_availability":"unavailable","anonymous_direct_children":[],"policy_evaluation":null})"},
      {"R=0 A=0",
       [](ReferralStatus& s) {
         // The denominator is raised to 1, so completion is 0 / 1 = 0, while 0 >= 0 still counts
         // as reached.
         s.required_direct_children = 0;
         s.active_direct_children = 0;
       },
       R"("progress":{"active_direct_children":0,"required_direct_children":0,"direct_children":4,"remaining_active_direct_children":0,"completion_basis_points":0,"threshold_reached":true},"at_risk":false,"warnings":[],"direct_child_rows_availability":"unavailable","anonymous_direct_children":[],"policy_evaluation":null})"},
      {"R=3 A=5, grace without deadline",
       [](ReferralStatus& s) {
         // The numerator is cut from 5 to 3, giving 3 x 10000 / 3 = 10000, and 3 - 5 = -2
         // remaining becomes 0.
         s.active_direct_children = 5;
         // Grace with no deadline still produces the warning, with a null deadline.
         s.state = QualificationState::grace;
       },
       R"("progress":{"active_direct_children":5,"required_direct_children":3,"direct_children":4,"remaining_active_direct_children":0,"completion_basis_points":10000,"threshold_reached":true},"at_risk":true,"warnings":[{"code":"grace_period_active","deadline":null}],"direct_child_rows_availability":"unavailable","anonymous_direct_children":[],"policy_evaluation":null})"},
      {"negative A, held, partial page",
       [](ReferralStatus& s) {
         // The raw count is shown as -2 and leaves 3 - (-2) = 5 remaining, while completion treats
         // it as 0.
         s.active_direct_children = -2;
         // Held adds its own warning but leaves at_risk false.
         s.state = QualificationState::held;
         // A page marked incomplete reads as "partial", and the row it has is still listed. Its
         // three enum fields must appear as their spellings.
         s.anonymous_direct_children = AnonymousDirectChildren{
             .complete = false,
             .rows = {{.row_id = "r1", .activity_bucket = ActivityBucket::stale_window,
                       .lifecycle_state = LifecycleState::push_unreachable,
                       .evidence_confidence = EvidenceConfidence::medium, .contributing = true, .held = false}}};
       },
       R"("progress":{"active_direct_children":-2,"required_direct_children":3,"direct_children":4,"remaining_active_direct_children":5,"completion_basis_points":0,"threshold_reached":false},"at_risk":false,"warnings":[{"code":"contribution_held","deadline":null}],"direct_child_rows_availability":"partial","anonymous_direct_children":[{"row_id":"r1","activity_bucket":"stale_window","lifecycle_state":"push_unreachable","evidence_confidence":"medium","contributing":true,"held":false}],"policy_evaluation":null})"},
      {"largest counts do not overflow",
       [](ReferralStatus& s) {
         s.active_direct_children = std::numeric_limits<std::int32_t>::max();
         // One below the active count, so the numerator is cut to 2147483646. Multiplied by 10000
         // that needs 64 bits, and the division brings it back to exactly 10000.
         s.required_direct_children = std::numeric_limits<std::int32_t>::max() - 1;
         s.state = QualificationState::grace;
         s.grace_deadline = "2026-02-01T00:00:00Z";
         // An empty page that is complete reads as "complete", where the first case, with no page,
         // reads as "unavailable"; the array is empty in both.
         s.anonymous_direct_children = AnonymousDirectChildren{.complete = true, .rows = {}};
       },
       R"("progress":{"active_direct_children":2147483647,"required_direct_children":2147483646,"direct_children":4,"remaining_active_direct_children":0,"completion_basis_points":10000,"threshold_reached":true},"at_risk":true,"warnings":[{"code":"grace_period_active","deadline":"2026-02-01T00:00:00Z"}],"direct_child_rows_availability":"complete","anonymous_direct_children":[],"policy_evaluation":null})"},
      {"policy texts: leading zero and out of range read as 0",
       [](ReferralStatus& s) {
         // "9223372036854775808" is one above the largest signed 64-bit value and becomes 0, while
         // the value just below it must survive in full. "07" is refused for its leading zero, and
         // "0" is a true zero that looks the same in the output.
         s.policy_evaluation = PolicyEvaluation{
             .definition_sha256 = "ab",
             .score = "42",
             .threshold_key = "t",
             .tier_key = "k",
             .counters = {{.key = "c", .distinct_count = "07", .weighted_score = "9223372036854775808"},
                          {.key = "d", .distinct_count = "0", .weighted_score = "9223372036854775807"}}};
       },
       R"("progress":{"active_direct_children":1,"required_direct_children":3,"direct_children":4,"remaining_active_direct_children":2,"completion_basis_points":3333,"threshold_reached":false},"at_risk":false,"warnings":[],"direct_child_rows_availability":"unavailable","anonymous_direct_children":[],"policy_evaluation":{"definition_sha256":"ab","score":42,"threshold_key":"t","tier_key":"k","counters":[{"key":"c","distinct_count":0,"weighted_score":0},{"key":"d","distinct_count":0,"weighted_score":9223372036854775807}]}})"},
  };
  // One state serves all the cases. The loop replaces the whole status each time, and the counter
  // stays at 5.
  RuntimeState state;
  state.change_counter = 5;
  // Checked before the loop, while no status has been set.
  EXPECT_EQ(snapshot_referral_status(state), R"({"schema_version":1,"change_sequence":5,"status":null})");
  for (const Case& c : cases) {
    ReferralStatus status = base_status();
    c.change(status);
    // Taken from the same spelling function the view uses, so this test does not fix the wording
    // of the state itself.
    const std::string state_word(wire::spelling(status.state));
    state.referral_status = status;
    // The active count, the required count and the deadline are read from the changed status,
    // because the cases alter them. The wanted tail already closes the status object, so the last
    // brace added here closes the outer one.
    EXPECT_EQ(snapshot_referral_status(state),
              R"({"schema_version":1,"change_sequence":5,"status":{"installation_id":"ins_0123456789abcdef0123456789abcdef","parent_installation_id":null,"state":")" +
                  state_word + R"(","direct_children":4,"active_direct_children":)" +
                  std::to_string(status.active_direct_children) + R"(,"required_direct_children":)" +
                  std::to_string(status.required_direct_children) + R"(,"grace_deadline":)" +
                  (status.grace_deadline ? "\"" + *status.grace_deadline + "\"" : std::string("null")) +
                  R"(,"policy_version":2,"state_version":9000000000,)" + c.want + "}")
        << c.name;
  }
}

TEST(AttributionTouchView, NoneReferralAndPaid) {
  RuntimeState state;
  // With no touch stored, the view falls back to an empty one: the kind is "none" and the rest is
  // null.
  EXPECT_EQ(snapshot_attribution_touch(state),
            R"({"schema_version":1,"change_sequence":0,"touch_kind":"none","paid_network_id":null,"paid_campaign_id":null,"acquisition":null})");
  // The campaign name is left out but its id is set, so the two must land under separate keys.
  state.attribution_touch = PublishedTouch{.touch_kind = TouchKind::paid,
                                           .paid_network_id = "net",
                                           .paid_campaign_id = "cmp",
                                           .acquisition = Acquisition{.source = "s", .medium = "m", .campaign = {}, .campaign_id = "c"}};
  EXPECT_EQ(snapshot_attribution_touch(state),
            R"({"schema_version":1,"change_sequence":0,"touch_kind":"paid","paid_network_id":"net","paid_campaign_id":"cmp","acquisition":{"source":"s","medium":"m","campaign":null,"campaign_id":"c"}})");
}

TEST(ShareAssetsView, WithAndWithoutCampaign) {
  // The result has schema_version but no change_sequence, as this view is built without a runtime
  // state.
  EXPECT_EQ(snapshot_share_assets({.personal_link = "https://x.test/r/ABCDEFGH", .referral_code = "ABCDEFGH",
                                   .campaign_id = {}, .qr_payload = "https://x.test/r/ABCDEFGH"}),
            R"({"schema_version":1,"personal_link":"https://x.test/r/ABCDEFGH","referral_code":"ABCDEFGH","campaign_id":null,"qr_payload":"https://x.test/r/ABCDEFGH"})");
}

// Pins the default text of every section, so a changed default in the state types shows up here.
TEST(DiagnosticView, FreshStart) {
  RuntimeState state;
  // The other identity texts stay at their defaults and show the two forms of absence: plain
  // strings come out as "", optional ones as null. The "stopped" status is supplied by the view,
  // whereas "unavailable" is the state's own default.
  state.identity.key_thumbprint = "thumb";
  EXPECT_EQ(snapshot_diagnostic(state),
            R"({"schema_version":1,"change_sequence":0,"sdk_version":"1.4.0",)"
            R"("identity":{"installation_id":null,"key_thumbprint":"thumb","credential_protection":"","fraud_confidence":"","root_reset_reason":null,"activated_at":null,"sequence_reserved":0},)"
            R"("startup":{"block_reason":null,"last_error_code":null},)"
            R"("sdk_config":{"config_version":null,"freshness":"unavailable","effective_modules":[],"last_error_code":null},)"
            R"("event_runtime":{"active":false,"status":"stopped","code":null,"pending_persistence":0,"pending_persistence_capacity":513,"queued_events":0,"blocked_events":0,"last_sequence":0,"last_delivery_code":null,"storage_incident":null},)"
            R"("referral_commands":{"pending":0,"last_failure_code":null,"incoming_link_rejected":false},)"
            R"("referral_state_sync":{"active":false,"pending":false,"last_failure_code":null},)"
            R"("privacy_support_code":{"protection":"","registered":false,"last_registration_error_code":null},)"
            R"("paid_evidence":null})");
}

// Fills the sections with distinct values, then changes the modules alone for a second check.
TEST(DiagnosticView, SectionsFilled) {
  RuntimeState state;
  state.change_counter = 12;
  // Designated initializers must follow the order in which the fields are declared. The JSON has
  // its own order, with the installation id first.
  state.identity = {.key_thumbprint = "thumb", .installation_id = "ins_a", .personal_link = {}, .referral_code = {},
                    .activated_at = "2026-01-01T00:00:00Z", .root_reset_reason = RootResetReason::local_reset,
                    .credential_protection = "software", .fraud_confidence = "lower", .sequence_reserved = 1024};
  // Must appear under sdk_config alone: the startup section is expected to keep a null error.
  state.config_last_error_code = "api_retryable";
  // Negative on purpose: the version has to be written as a signed number.
  state.config_version = -1;
  state.config_word = "stale";
  // With all six on, the wanted array fixes the order in which modules are listed.
  state.modules = {.sdk = SdkSwitch::on, .referrals = true, .event_ingestion = true, .activity = true,
                   .campaign_share_assets = true, .paid_attribution = true};
  state.event_runtime = {.active = true, .status = "failed", .code = "event_sequence_exhausted",
                         .pending_persistence = 3, .queued_events = 4, .blocked_events = 5, .last_sequence = 6,
                         .last_delivery_code = "network_error", .storage_incident = "queue_set_aside"};
  state.referral_commands = {.pending = 2, .last_failure_code = "api_rejected", .incoming_link_rejected = true};
  // Inactive yet pending, so the two flags must be written independently.
  state.referral_sync = {.active = false, .pending = true, .last_failure_code = "retry_exhausted"};
  state.privacy_code = {.protection = "dpapi", .registered = true, .last_registration_error_code = {}};
  // A subject with nothing decided: its optional texts become null, but its list of states becomes
  // an empty array.
  PaidSubjectView fresh{.purpose = "install", .event_name = {}, .phase = "scheduled", .collections = 0,
                        .decision_state = {}, .decision_states = {}, .route_gate = {}, .lookup_status = {},
                        .last_failure_code = {}};
  // Fills all the optional fields. The list must keep its order, "pending" before "decided".
  PaidSubjectView decided{.purpose = "conversion", .event_name = "purchase", .phase = "decided", .collections = 2,
                          .decision_state = "decided", .decision_states = {"pending", "decided"},
                          .route_gate = "direct", .lookup_status = "skipped_route_vpn", .last_failure_code = "x"};
  // No failure code at this level although the second subject has one, which shows that the view
  // does not copy it upwards.
  state.paid_evidence = PaidEvidenceStatus{.active = true, .debug_overrides = "ignored", .subjects = {fresh, decided},
                                           .last_failure_code = {}};
  EXPECT_EQ(snapshot_diagnostic(state),
            R"({"schema_version":1,"change_sequence":12,"sdk_version":"1.4.0",)"
            R"("identity":{"installation_id":"ins_a","key_thumbprint":"thumb","credential_protection":"software","fraud_confidence":"lower","root_reset_reason":"local_reset","activated_at":"2026-01-01T00:00:00Z","sequence_reserved":1024},)"
            R"("startup":{"block_reason":null,"last_error_code":null},)"
            R"("sdk_config":{"config_version":-1,"freshness":"stale","effective_modules":["sdk","referrals","event_ingestion","activity","campaign_share_assets","paid_attribution"],"last_error_code":"api_retryable"},)"
            R"("event_runtime":{"active":true,"status":"failed","code":"event_sequence_exhausted","pending_persistence":3,"pending_persistence_capacity":513,"queued_events":4,"blocked_events":5,"last_sequence":6,"last_delivery_code":"network_error","storage_incident":"queue_set_aside"},)"
            R"("referral_commands":{"pending":2,"last_failure_code":"api_rejected","incoming_link_rejected":true},)"
            R"("referral_state_sync":{"active":false,"pending":true,"last_failure_code":"retry_exhausted"},)"
            R"("privacy_support_code":{"protection":"dpapi","registered":true,"last_registration_error_code":null},)"
            R"("paid_evidence":{"active":true,"debug_overrides":"ignored","subjects":[)"
            R"({"purpose":"install","event_name":null,"phase":"scheduled","collections":0,"decision_state":null,"decision_states":[],"route_gate":null,"lookup_status":null,"last_failure_code":null},)"
            R"({"purpose":"conversion","event_name":"purchase","phase":"decided","collections":2,"decision_state":"decided","decision_states":["pending","decided"],"route_gate":"direct","lookup_status":"skipped_route_vpn","last_failure_code":"x"}],"last_failure_code":null}})");

  // Only paid_attribution on; sdk at "no configuration" is not listed.
  state.modules = {.sdk = SdkSwitch::no_configuration, .paid_attribution = true};
  // The assignment above replaced all the switches, so those it does not name are back at their
  // defaults. Keeping the text in a variable lets the check below print it on failure.
  const std::string text = snapshot_diagnostic(state);
  // A substring is enough, since the full text was compared above and just the module list has
  // changed.
  EXPECT_NE(text.find(R"("effective_modules":["paid_attribution"])"), std::string::npos) << text;
}

}  // namespace
}  // namespace mivo
