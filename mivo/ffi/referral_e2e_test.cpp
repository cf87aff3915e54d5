// The referral programme end to end through the C interface: each case starts
// the library on a fresh platform root with the software key against the
// scripted referral back end and drives it through the exports: activation
// with referrals on and off, typed codes, personal links with their claims,
// installer tokens, the status view and a restart on the same folder. The
// first configuration already runs the delivery, so evidence meant to come
// before the activation is given as start-up evidence. Every wait runs on the
// fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mivo/testing/referral_library_fixture.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

using testing::BackendRequest;
using testing::kLongWaitMs;
using testing::ReferralLibrary;

const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kParent = "ins_fedcba9876543210fedcba9876543210";
const std::string kSecondParent = "ins_00112233445566778899aabbccddeeff";
const std::string kCampaign = "cmp_" + kHex;
const std::string kRouteId = "rte_" + kHex + kHex;

std::string token(char fill) { return std::string(43, fill); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string candidate(const std::string& parent, int receipt) {
  return R"({"kind":"link","parent_installation_id":")" + parent +
         R"(","occurred_at":"2025-12-31T00:00:00Z","receipt_sequence":)" + std::to_string(receipt) +
         R"(,"valid":true})";
}
const std::string kSafeRoute = R"({"delivery_id":")" + kRouteId + R"(","name":"open_offer","parameters":{"a":"1"}})";
const std::string kAcquisition =
    R"({"source":"newsletter","medium":"email","campaign":"winter","campaign_id":")" + kCampaign + R"("})";

std::string schema_2_claim(const std::string& parent, int receipt, bool route) {
  return R"({"schema_version":2,"candidate":)" + candidate(parent, receipt) + R"(,"safe_route":)" +
         (route ? kSafeRoute : "null") + "}";
}
std::string schema_4_claim(const std::string& parent, int receipt, bool route = false) {
  return R"({"schema_version":4,"touch_kind":"referral","candidate":)" + candidate(parent, receipt) +
         R"(,"safe_route":)" + (route ? kSafeRoute : "null") + R"(,"paid":null,"acquisition":)" + kAcquisition + "}";
}

std::string evidence(const std::string& member, const std::string& value) {
  return R"({"schema_version":1,")" + member + R"(":")" + value + R"("})";
}

// The library is up and activated (`activations` activation requests sent).
::testing::AssertionResult activated(ReferralLibrary& lib, std::size_t activations = 1) {
  if (lib.handle == 0) return ::testing::AssertionFailure() << "start failed: " << lib.start_status;
  if (!lib.run_until([&] { return lib.activations() >= activations && lib.ready(); })) {
    return ::testing::AssertionFailure() << "never ready: " << lib.startup_state() << "\n" << lib.snapshot();
  }
  return ::testing::AssertionSuccess();
}

std::size_t link_gets(const ReferralLibrary& lib) {
  std::size_t n = 0;
  for (const BackendRequest& r : lib.backend.requests())
    n += r.method == "GET" && (r.path.starts_with("/r/") || r.path.starts_with("/c/"));
  return n;
}

std::optional<std::string> parent_of_decision(const ReferralLibrary& lib, std::size_t index) {
  const std::vector<AttributionDecision> decisions = lib.activation->decisions();
  if (index >= decisions.size()) return "<no decision>";
  return decisions[index].parent_installation_id;
}

// Activation from the first configuration, with referrals on and off.
TEST(ReferralLibraryEndToEnd, ActivationWithReferralsOnAndOff) {
  struct Case {
    std::string name;
    bool referrals;
  };
  for (const Case& c : {Case{"referrals on", true}, Case{"referrals off", false}}) {
    SCOPED_TRACE(c.name);
    ReferralLibrary lib;
    lib.set_modules({.referrals = c.referrals});
    lib.start();
    ASSERT_TRUE(activated(lib));
    EXPECT_EQ(lib.activations(), 1u);
    EXPECT_TRUE(has(lib.startup_state(), "\"activated_at\":\"2026-01-01T")) << lib.startup_state();

    // The activation event is stored once and delivered; tracked events follow it.
    ASSERT_EQ(mivo_track(lib.handle, "after.activation", "{\"n\":1}"), MIVO_OK);
    ASSERT_EQ(mivo_request_delivery(lib.handle), MIVO_OK);
    ASSERT_TRUE(lib.run_until([&] { return lib.delivered("after.activation") == 1; }));
    const std::vector<std::string> names = lib.delivered_events();
    EXPECT_EQ(lib.delivered("app.activation"), 1u);
    const auto activation = std::find(names.begin(), names.end(), "app.activation");
    const auto tracked = std::find(names.begin(), names.end(), "after.activation");
    EXPECT_LT(activation, tracked);
    std::vector<std::string> all_ids;
    for (const testing::ReceivedBatch& b : lib.events.batches())
      all_ids.insert(all_ids.end(), b.event_ids.begin(), b.event_ids.end());
    std::sort(all_ids.begin(), all_ids.end());
    EXPECT_EQ(std::unique(all_ids.begin(), all_ids.end()), all_ids.end());

    if (c.referrals) {
      const std::string plain = lib.share_assets(nullptr);
      EXPECT_TRUE(has(plain, "\"personal_link\":\"https://backend.test/r/")) << plain;
      EXPECT_TRUE(has(plain, "\"campaign_id\":null")) << plain;
      const std::string campaign = lib.share_assets(kCampaign.c_str());
      EXPECT_TRUE(has(campaign, "\"personal_link\":\"https://backend.test/c/" + kCampaign + "/r/")) << campaign;
      EXPECT_TRUE(has(campaign, "\"campaign_id\":\"" + kCampaign + "\"")) << campaign;
    } else {
      char* text = nullptr;
      EXPECT_EQ(mivo_get_share_assets(lib.handle, nullptr, &text), MIVO_MODULE_DISABLED);
      mivo_string_free(text);
    }
    EXPECT_EQ(lib.sent("POST", testing::kRedeemRoute), 0u);
    EXPECT_EQ(lib.sent("POST", testing::kClaimRoute), 0u);
    EXPECT_EQ(link_gets(lib), 0u);
    EXPECT_EQ(lib.activations(), 1u);
  }
}

// Typed codes: one at start-up before the activation, then codes redeemed
// through the waiting export after it.
TEST(ReferralLibraryEndToEnd, CodesAtStartUpAndAfterActivation) {
  ReferralLibrary lib;
  lib.referral->add_code("ABCD2345", kParent);
  lib.referral->add_code("EFGH6789", kSecondParent);
  lib.start(evidence("referral_code", " abcd2345 "));
  ASSERT_TRUE(activated(lib));
  const std::vector<BackendRequest> redeems = lib.requests_to(testing::kRedeemRoute);
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_TRUE(has(redeems[0].body, "\"code\":\"ABCD2345\"")) << redeems[0].body;
  EXPECT_TRUE(redeems[0].verified());
  ASSERT_EQ(lib.referral->redeemed_keys().size(), 1u);
  EXPECT_TRUE(lib.referral->redeemed_keys()[0].starts_with("redeem-"));
  EXPECT_EQ(lib.activations(), 1u);
  EXPECT_EQ(parent_of_decision(lib, 0), kParent);
  // The redemption comes before the activation.
  std::vector<std::string> order;
  for (const BackendRequest& r : lib.backend.requests())
    if (r.path == testing::kRedeemRoute || r.path == testing::kActivationRoute) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{std::string(testing::kRedeemRoute), std::string(testing::kActivationRoute)}));

  struct Case {
    std::string code;
    std::uint32_t answered;         // 404 "not_found" for a code without an owner
    std::size_t activations_after;  // an unknown code sends no activation
  };
  const Case cases[] = {{"EFGH6789", 200, 2}, {"JKMN2345", 404, 2}};
  std::size_t redeemed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::int32_t status =
        lib.call_and_wait([&] { return mivo_redeem_referral_code_and_wait(lib.handle, c.code.c_str(), kLongWaitMs); });
    EXPECT_EQ(status, MIVO_OK) << lib.snapshot();
    EXPECT_EQ(lib.sent("POST", testing::kRedeemRoute), ++redeemed);
    const std::vector<BackendRequest> all = lib.requests_to(testing::kRedeemRoute);
    EXPECT_TRUE(has(all.back().body, "\"code\":\"" + c.code + "\"")) << all.back().body;
    EXPECT_EQ(all.back().answered, c.answered);
    EXPECT_EQ(lib.activations(), c.activations_after);
  }
  EXPECT_EQ(parent_of_decision(lib, 1), kSecondParent);
  const std::vector<std::string> keys = lib.referral->redeemed_keys();
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

// The data directory may be spelled with a trailing "/", "//" or "./": the
// event queue lives at the folder's one canonical path all the same, and a
// damaged queue file found there is set aside before a fresh queue delivers.
// A spelling far longer than the folder's real path is handled as the folder.
TEST(ReferralLibraryEndToEnd, EventQueueAtTheCanonicalPathHoweverTheFolderIsSpelled) {
  std::string long_spelling;
  while (long_spelling.size() < 4200) long_spelling += "/.";
  const std::string spellings[] = {"/", "//", "/./", "/.", long_spelling};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling.substr(0, 8) + " (" + std::to_string(spelling.size()) + " bytes)");
    ReferralLibrary lib({.data_dir_spelling = spelling});
    const std::filesystem::path folder = lib.data_dir();
    {
      std::ofstream damaged(folder / "event_queue.sqlite3", std::ios::binary);
      damaged << std::string(4096, 'x');
    }
    lib.start();
    ASSERT_TRUE(activated(lib));
    ASSERT_EQ(mivo_track(lib.handle, "spelled.folder", nullptr), MIVO_OK);
    ASSERT_EQ(mivo_request_delivery(lib.handle), MIVO_OK);
    ASSERT_TRUE(lib.run_until([&] { return lib.delivered("spelled.folder") == 1; })) << lib.snapshot();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("event_queue")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "event_queue.sqlite3");
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with("event_queue.sqlite3.corrupt-"); }),
              1)
        << ::testing::PrintToString(names);
  }
}

// A typed code reads the same wherever the host hands it over: characters
// whose full upper case is ASCII (the sharp s, the "st" ligature) are accepted
// at start-up and through the export alike, and the normalised code is sent.
TEST(ReferralLibraryEndToEnd, TypedCodesReadTheSameAtStartUpAndThroughTheExport) {
  ReferralLibrary lib;
  lib.referral->add_code("ABCD23ST", kParent);
  lib.referral->add_code("EFGH67SS", kSecondParent);
  lib.start(evidence("referral_code", " abcd23\uFB06 "));
  ASSERT_TRUE(activated(lib));
  const std::int32_t status = lib.call_and_wait(
      [&] { return mivo_redeem_referral_code_and_wait(lib.handle, " efgh67\u00DF", kLongWaitMs); });
  EXPECT_EQ(status, MIVO_OK) << lib.snapshot();
  const std::vector<BackendRequest> redeems = lib.requests_to(testing::kRedeemRoute);
  ASSERT_EQ(redeems.size(), 2u);
  EXPECT_TRUE(has(redeems[0].body, "\"code\":\"ABCD23ST\"")) << redeems[0].body;
  EXPECT_TRUE(has(redeems[1].body, "\"code\":\"EFGH67SS\"")) << redeems[1].body;
  EXPECT_EQ(lib.activations(), 2u);
  EXPECT_EQ(parent_of_decision(lib, 1), kSecondParent);
}

// A start-up campaign link: resolved with the variant header, claimed in the
// first form the back end takes, a safe route kept until acknowledged.
TEST(ReferralLibraryEndToEnd, StartUpLinkClaimedAtTheThirdFormWithASafeRoute) {
  ReferralLibrary lib;
  const std::string path = "/c/" + kCampaign + "/r/ABCD2345";
  lib.referral->add_link(path, token('T'));
  lib.referral->add_claim(token('T'), schema_2_claim(kParent, 1, true));
  lib.referral->refuse_forms({4, 3});
  lib.start(evidence("incoming_link", lib.backend.origin() + path));
  ASSERT_TRUE(activated(lib));
  ASSERT_TRUE(lib.run_until([&] { return lib.changes_of(MIVO_CHANGE_SAFE_ROUTES) == 1; }));

  const std::vector<BackendRequest> gets = lib.requests_to(path);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].header("x-referral-app-variant-id"), std::string(testing::kLibraryAppVariant));
  EXPECT_EQ(gets[0].answered, 302u);
  EXPECT_EQ(lib.referral->claim_forms(), (std::vector<int>{4, 3, 2}));
  std::vector<std::uint32_t> answers;
  for (const BackendRequest& r : lib.requests_to(testing::kClaimRoute)) {
    EXPECT_TRUE(r.verified());
    EXPECT_TRUE(has(r.body, "\"token\":\"" + token('T') + "\"")) << r.body;
    answers.push_back(r.answered);
  }
  EXPECT_EQ(answers, (std::vector<std::uint32_t>{400, 400, 200}));
  EXPECT_EQ(lib.activations(), 1u);
  EXPECT_EQ(parent_of_decision(lib, 0), kParent);

  const std::string routes = lib.view_of(mivo_get_safe_routes);
  EXPECT_TRUE(has(routes, "\"delivery_id\":\"" + kRouteId + "\"")) << routes;
  EXPECT_TRUE(has(routes, "\"name\":\"open_offer\"")) << routes;
  // Still listed on a second look (the change sequence moves with whatever
  // else the worker publishes); gone once acknowledged.
  const auto listed = [](const std::string& view) {
    const std::size_t at = view.find("\"routes\":");
    return at == std::string::npos ? view : view.substr(at);
  };
  EXPECT_EQ(listed(lib.view_of(mivo_get_safe_routes)), listed(routes));
  ASSERT_EQ(mivo_acknowledge_safe_route(lib.handle, kRouteId.c_str()), MIVO_OK);
  // The acknowledgement is published as one more change of the routes.
  ASSERT_TRUE(lib.run_until([&] { return lib.changes_of(MIVO_CHANGE_SAFE_ROUTES) == 2; }));
  EXPECT_TRUE(has(lib.view_of(mivo_get_safe_routes), "\"routes\":[]")) << lib.view_of(mivo_get_safe_routes);
}

// A start-up link the back end answers without a token leaves the user to
// type a code; continuing without one activates.
TEST(ReferralLibraryEndToEnd, StartUpLinkWithoutTokenWaitsForTheUser) {
  ReferralLibrary lib;
  lib.referral->add_link("/r/ABCD2345", std::nullopt);
  lib.start(evidence("incoming_link", lib.backend.origin() + "/r/ABCD2345"));
  ASSERT_NE(lib.handle, 0u);
  ASSERT_TRUE(lib.run_until([&] { return has(lib.startup_state(), "\"state\":\"awaiting_referral_evidence\""); }))
      << lib.startup_state();
  EXPECT_TRUE(has(lib.startup_state(), "\"block_reason\":\"explicit_code_fallback_required\"")) << lib.startup_state();
  EXPECT_EQ(lib.activations(), 0u);
  EXPECT_EQ(lib.requests_to("/r/ABCD2345").size(), 1u);
  EXPECT_EQ(lib.sent("POST", testing::kClaimRoute), 0u);

  EXPECT_EQ(lib.call_and_wait([&] { return mivo_continue_without_referral_code_and_wait(lib.handle, kLongWaitMs); }),
            MIVO_OK);
  ASSERT_TRUE(activated(lib));
  EXPECT_EQ(lib.activations(), 1u);
  EXPECT_EQ(parent_of_decision(lib, 0), std::nullopt);
}

// A link handed over after the activation is claimed and activates again.
TEST(ReferralLibraryEndToEnd, LinkAfterActivation) {
  ReferralLibrary lib;
  lib.referral->add_link("/r/EFGH6789", token('L'));
  lib.referral->add_claim(token('L'), schema_4_claim(kSecondParent, 2));
  lib.start();
  ASSERT_TRUE(activated(lib));
  const std::string link = lib.backend.origin() + "/r/EFGH6789";
  EXPECT_EQ(lib.call_and_wait([&] { return mivo_handle_incoming_link_and_wait(lib.handle, link.c_str(), kLongWaitMs); }),
            MIVO_OK);
  EXPECT_EQ(lib.requests_to("/r/EFGH6789").size(), 1u);
  EXPECT_EQ(lib.sent("POST", testing::kClaimRoute), 1u);
  EXPECT_EQ(lib.activations(), 2u);
  EXPECT_EQ(parent_of_decision(lib, 1), kSecondParent);
}

// An installer token from each source: the claim names the source, and a
// schema-4 answer's acquisition shows in the attribution touch.
TEST(ReferralLibraryEndToEnd, InstallerTokenFromEachSource) {
  struct Case {
    std::uint32_t source;
    std::string word;
  };
  const Case cases[] = {{MIVO_SOURCE_INSTALLER_FILENAME, "installer_filename"},
                        {MIVO_SOURCE_MARK_OF_THE_WEB, "mark_of_the_web"},
                        {MIVO_SOURCE_LAUNCH_ARGUMENT, "launch_argument"},
                        {MIVO_SOURCE_SIGNATURE_TAG, "signature_tag"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ReferralLibrary lib;
    lib.referral->add_claim(token('H'), schema_4_claim(kParent, 3));
    lib.start();
    ASSERT_TRUE(activated(lib));
    const std::size_t touches_before = lib.changes_of(MIVO_CHANGE_ATTRIBUTION_TOUCH);
    EXPECT_EQ(lib.call_and_wait([&] {
      return mivo_claim_installer_token_and_wait(lib.handle, token('H').c_str(), c.source, kLongWaitMs);
    }),
              MIVO_OK);
    const std::vector<BackendRequest> claims = lib.requests_to(testing::kClaimRoute);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_TRUE(has(claims[0].body, "\"installer_handoff\":{\"source\":\"" + c.word + "\"}")) << claims[0].body;
    EXPECT_TRUE(has(claims[0].body, "\"response_schema_version\":4")) << claims[0].body;
    ASSERT_TRUE(lib.run_until([&] { return lib.changes_of(MIVO_CHANGE_ATTRIBUTION_TOUCH) > touches_before; }));
    const std::string touch = lib.view_of(mivo_get_attribution_touch);
    EXPECT_TRUE(has(touch, "\"source\":\"newsletter\"")) << touch;
    EXPECT_TRUE(has(touch, "\"medium\":\"email\"")) << touch;
    EXPECT_TRUE(has(touch, "\"campaign_id\":\"" + kCampaign + "\"")) << touch;
    EXPECT_EQ(lib.activations(), 2u);
  }
}

// The text with every occurrence of `id` replaced by "ID" and the change
// sequence by 0, so a golden text holds for any installation.
std::string normalized(std::string text, const std::string& id) {
  for (std::size_t at = text.find(id); !id.empty() && at != std::string::npos; at = text.find(id, at + 2)) {
    text.replace(at, id.size(), "ID");
  }
  const std::string key = "\"change_sequence\":";
  if (const std::size_t at = text.find(key); at != std::string::npos) {
    std::size_t end = at + key.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at + key.size(), end - at - key.size(), "0");
  }
  return text;
}

// The object that follows `"name":` in a snapshot (objects without nesting).
std::string section(const std::string& snapshot, const std::string& name) {
  const std::size_t at = snapshot.find("\"" + name + "\":{");
  if (at == std::string::npos) return "<no " + name + ">";
  const std::size_t open = snapshot.find('{', at);
  return snapshot.substr(open, snapshot.find('}', open) - open + 1);
}

// A status in its grace period with a partial page of rows and a policy
// evaluation, at state version 2.
ReferralStatus grace_status(const std::string& id) {
  ReferralStatus s;
  s.installation_id = id;
  s.parent_installation_id = kParent;
  s.direct_children = 3;
  s.active_direct_children = 1;
  s.required_direct_children = 2;
  s.state = QualificationState::grace;
  s.grace_deadline = "2026-02-01T00:00:00Z";
  s.policy_version = 3;
  s.state_version = 2;
  s.anonymous_direct_children = AnonymousDirectChildren{
      .complete = false,
      .rows = {AnonymousDirectChild{.row_id = "c" + std::string(43, 'A'),
                                    .activity_bucket = ActivityBucket::within_activity_window,
                                    .lifecycle_state = LifecycleState::active,
                                    .evidence_confidence = EvidenceConfidence::high,
                                    .contributing = true,
                                    .held = false},
               AnonymousDirectChild{.row_id = "c" + std::string(43, 'b'),
                                    .activity_bucket = ActivityBucket::outside_activity_window,
                                    .lifecycle_state = LifecycleState::inactive,
                                    .evidence_confidence = EvidenceConfidence::medium,
                                    .contributing = false,
                                    .held = true}}};
  s.policy_evaluation = PolicyEvaluation{.definition_sha256 = kHex + kHex,
                                         .score = "1500",
                                         .threshold_key = "tier.silver",
                                         .tier_key = "bronze",
                                         .counters = {{.key = "active_children", .distinct_count = "1", .weighted_score = "1000"},
                                                      {.key = "installs", .distinct_count = "3", .weighted_score = "500"}}};
  return s;
}

const std::string kGraceStatusView =
    R"({"schema_version":1,"change_sequence":0,"status":{"installation_id":"ID",)"
    R"("parent_installation_id":"ins_fedcba9876543210fedcba9876543210","state":"grace","direct_children":3,)"
    R"("active_direct_children":1,"required_direct_children":2,"grace_deadline":"2026-02-01T00:00:00Z",)"
    R"("policy_version":3,"state_version":2,"progress":{"active_direct_children":1,"required_direct_children":2,)"
    R"("direct_children":3,"remaining_active_direct_children":1,"completion_basis_points":5000,)"
    R"("threshold_reached":false},"at_risk":true,"warnings":[{"code":"grace_period_active",)"
    R"("deadline":"2026-02-01T00:00:00Z"}],"direct_child_rows_availability":"partial",)"
    R"("anonymous_direct_children":[{"row_id":"cAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
    R"("activity_bucket":"within_activity_window","lifecycle_state":"active","evidence_confidence":"high",)"
    R"("contributing":true,"held":false},{"row_id":"cbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("activity_bucket":"outside_activity_window","lifecycle_state":"inactive","evidence_confidence":"medium",)"
    R"("contributing":false,"held":true}],"policy_evaluation":{"definition_sha256":")" +
    kHex + kHex +
    R"(","score":1500,"threshold_key":"tier.silver","tier_key":"bronze","counters":[{"key":"active_children",)"
    R"("distinct_count":1,"weighted_score":1000},{"key":"installs","distinct_count":3,"weighted_score":500}]}}})";

bool shows_version(ReferralLibrary& lib, int version) {
  return has(lib.view_of(mivo_get_referral_status), "\"state_version\":" + std::to_string(version));
}

// The status view of a synchronised status, and the referral sections of the
// diagnostic snapshot after a rejected start-up link and a refused status GET.
TEST(ReferralLibraryEndToEnd, StatusViewAndDiagnosticSections) {
  ReferralLibrary lib;
  // A start-up link from another origin than the personal link's is dropped.
  lib.start(evidence("incoming_link", "https://elsewhere.test/r/ABCD2345"));
  ASSERT_TRUE(activated(lib));
  // The change the first status publication sends comes at the end of the
  // worker's pass: the count below starts after it.
  ASSERT_TRUE(lib.run_until([&] {
    return shows_version(lib, 1) && lib.changes_of(MIVO_CHANGE_REFERRAL_STATUS) >= 1;
  })) << lib.view_of(mivo_get_referral_status);
  EXPECT_EQ(link_gets(lib), 0u);
  const std::string id = lib.installation_id();

  const std::size_t status_changes = lib.changes_of(MIVO_CHANGE_REFERRAL_STATUS);
  lib.referral->set_status(grace_status(id));
  ASSERT_EQ(mivo_app_foreground(lib.handle), MIVO_OK);
  ASSERT_TRUE(lib.run_until([&] { return shows_version(lib, 2); })) << lib.view_of(mivo_get_referral_status);
  EXPECT_EQ(normalized(lib.view_of(mivo_get_referral_status), id), kGraceStatusView);
  // The round that published the status ends on the worker's next pass.
  ASSERT_TRUE(lib.run_until([&] {
    return lib.changes_of(MIVO_CHANGE_REFERRAL_STATUS) == status_changes + 1 &&
           has(section(lib.snapshot(), "referral_state_sync"), R"("active":false)");
  })) << lib.snapshot();

  std::string snapshot = lib.snapshot();
  EXPECT_EQ(section(snapshot, "referral_commands"),
            R"({"pending":0,"last_failure_code":null,"incoming_link_rejected":true})");
  EXPECT_EQ(section(snapshot, "referral_state_sync"), R"({"active":false,"pending":false,"last_failure_code":null})");

  // A refused status request is not retried; its word shows and the
  // published status stays.
  const std::size_t gets = lib.sent("GET", testing::kStatusRoute);
  lib.backend.script("GET", testing::kStatusRoute,
                     testing::RouteScript{.reply = testing::BackendReply{
                                              .status = 400, .headers = {}, .body = R"({"error":"invalid_request"})"}});
  ASSERT_EQ(mivo_app_background(lib.handle), MIVO_OK);
  ASSERT_EQ(mivo_app_foreground(lib.handle), MIVO_OK);
  ASSERT_TRUE(lib.run_until([&] { return has(section(lib.snapshot(), "referral_state_sync"), "api_rejected"); }))
      << lib.snapshot();
  snapshot = lib.snapshot();
  EXPECT_EQ(section(snapshot, "referral_state_sync"),
            R"({"active":false,"pending":false,"last_failure_code":"api_rejected"})");
  EXPECT_EQ(lib.sent("GET", testing::kStatusRoute), gets + 1);
  EXPECT_EQ(normalized(lib.view_of(mivo_get_referral_status), id), kGraceStatusView);
}

// A restart on the same folder keeps the installation: nothing is bootstrapped,
// redeemed or activated again, the cached status shows while the status
// request is still out, and a safe route not acknowledged is still listed.
TEST(ReferralLibraryEndToEnd, RestartKeepsStatusAndSafeRoutes) {
  ReferralLibrary lib;
  lib.referral->add_code("ABCD2345", kParent);
  lib.referral->add_link("/r/EFGH6789", token('R'));
  lib.referral->add_claim(token('R'), schema_4_claim(kSecondParent, 5, true));
  lib.start(evidence("referral_code", "ABCD2345"));
  ASSERT_TRUE(activated(lib));
  const std::string link = lib.backend.origin() + "/r/EFGH6789";
  ASSERT_EQ(lib.call_and_wait([&] { return mivo_handle_incoming_link_and_wait(lib.handle, link.c_str(), kLongWaitMs); }),
            MIVO_OK);
  ASSERT_TRUE(lib.run_until([&] { return has(lib.view_of(mivo_get_safe_routes), kRouteId) && shows_version(lib, 1); }))
      << lib.view_of(mivo_get_safe_routes) << lib.view_of(mivo_get_referral_status);
  const std::string id = lib.installation_id();
  lib.referral->set_status(grace_status(id));
  ASSERT_EQ(mivo_app_foreground(lib.handle), MIVO_OK);
  ASSERT_TRUE(lib.run_until([&] { return shows_version(lib, 2); }));
  const std::string routes = lib.view_of(mivo_get_safe_routes);
  lib.shutdown();

  const std::size_t bootstraps = lib.sent("POST", testing::kBootstrapRoute);
  const std::size_t redeems = lib.sent("POST", testing::kRedeemRoute);
  const std::size_t activations = lib.activations();
  const std::size_t status_gets = lib.sent("GET", testing::kStatusRoute);
  EXPECT_EQ(bootstraps, 1u);
  EXPECT_EQ(redeems, 1u);
  EXPECT_EQ(activations, 2u);

  // The status request of the restart is held until the cached status shows.
  lib.referral->move_status_version(id, 1);
  lib.backend.script("GET", testing::kStatusRoute, testing::RouteScript{.hold = true});
  ASSERT_NE(lib.start(), 0u) << lib.start_status;
  {
    // Lets the held request go however this block ends.
    struct Release {
      testing::ScriptedBackend& backend;
      ~Release() { backend.release(); }
    } release{lib.backend};
    ASSERT_TRUE(lib.run_until([&] { return lib.sent("GET", testing::kStatusRoute) == status_gets + 1; }));
    lib.backend.wait_until_held();
    EXPECT_TRUE(shows_version(lib, 2)) << lib.view_of(mivo_get_referral_status);
    EXPECT_EQ(normalized(lib.view_of(mivo_get_referral_status), id), kGraceStatusView);
    EXPECT_EQ(normalized(lib.view_of(mivo_get_safe_routes), id), normalized(routes, id));
  }
  ASSERT_TRUE(lib.run_until([&] { return shows_version(lib, 3); })) << lib.view_of(mivo_get_referral_status);
  EXPECT_TRUE(has(lib.view_of(mivo_get_safe_routes), kRouteId));

  EXPECT_EQ(lib.sent("POST", testing::kBootstrapRoute), bootstraps);
  EXPECT_EQ(lib.sent("POST", testing::kRedeemRoute), redeems);
  EXPECT_EQ(lib.activations(), activations);
  EXPECT_EQ(lib.sent("GET", testing::kStatusRoute), status_gets + 1);
  // Event delivery comes after the status step in the worker's pass: the
  // activation event goes out after the status the restart fetched, once.
  ASSERT_TRUE(lib.run_until([&] { return lib.delivered("app.activation") >= 1; })) << lib.snapshot();
  EXPECT_EQ(lib.delivered("app.activation"), 1u);
}

}  // namespace
}  // namespace mivo
