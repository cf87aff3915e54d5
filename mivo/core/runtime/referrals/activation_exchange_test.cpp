/*
 * Runs the activation exchange against a scripted back end, first through a bare request sender
 * and then through a worker context. The fixture creates a key, registers its public half under
 * one installation and installs the activation route, so a request is accepted when key,
 * installation and variant all match. The tests then change one of these, or the scripted reply,
 * and check both the returned alternative and what the back end saw.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "mivo/core/runtime/referrals/referral_commands.h"
#include "mivo/testing/backend/activation_route.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::ActivationRoute;
using testing::BackendReply;
using testing::RouteScript;
using testing::ScriptedBackend;

const std::string kInstallationId = "ins_0123456789abcdef0123456789abcdef";
const std::string kVariant = "avr_variant";
constexpr std::string_view kActivatedAtText = "2026-01-01T00:00:00Z";
// The same moment as the text above: 1,767,225,600 seconds after the Unix epoch is midnight UTC on
// 1 January 2026. The two must change together, because the body check compares the formatted
// text.
UtcInstant activated_at() { return *UtcInstant::make(1'767'225'600, 0); }

// A signing client for one installation that the scripted back end knows.
class ActivationTest : public ::testing::Test {
 protected:
  // The key has to exist before the installation is registered, since the back end is given its
  // public half to verify signatures with.
  void SetUp() override {
    opened_ = *keys_.create_key();
    transport_ = backend_.checked_transport();
    backend_.register_installation(kInstallationId, *opened_.key->public_key());
    route_ = ActivationRoute::install(backend_, kVariant);
  }

  // The sender borrows the key as a raw pointer, so the caller keeps the key alive for the whole
  // exchange. A null pointer stands for an installation without a usable key.
  RequestSender sender(const InstallationKey* key) {
    return RequestSender{.crypto = crypto_,
                         .clock = clock_,
                         .transport = *transport_,
                         .server_origin = backend_.origin(),
                         .installation_id = kInstallationId,
                         .key = key};
  }
  ActivationExchangeResult activate(std::string_view variant = kVariant) {
    return activation_exchange(sender(opened_.key.get()), variant, kInstallationId, activated_at());
  }

  testing::SeededCrypto crypto_{9};
  testing::ScriptedHostClock clock_;
  testing::MemoryKeyProvider keys_;
  OpenedInstallationKey opened_;
  ScriptedBackend backend_{"com.norvale.app"};
  std::unique_ptr<HttpTransport> transport_;
  std::shared_ptr<ActivationRoute> route_;
};

TEST_F(ActivationTest, SignedRequestGetsTheDecision) {
  const ActivationExchangeResult result = activate();
  ASSERT_TRUE(std::holds_alternative<AttributionDecision>(result));
  // The size is asserted first because the next line indexes the list, and it also shows that one
  // call led to one decision.
  ASSERT_EQ(route_->decisions().size(), 1u);
  EXPECT_EQ(std::get<AttributionDecision>(result), route_->decisions()[0]);
  EXPECT_EQ(std::get<AttributionDecision>(result).installation_id, kInstallationId);

  const testing::BackendRequest seen = backend_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/installations/activate");
  EXPECT_TRUE(seen.verified());
  // The body is compared as exact text, so field order, spacing and the form of the timestamp are
  // all part of the check.
  EXPECT_EQ(seen.body, R"({"installation_id":")" + kInstallationId + R"(","activated_at":")" +
                           std::string(kActivatedAtText) + R"("})");
  EXPECT_EQ(seen.header("x-referral-app-variant-id"), kVariant);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_TRUE(route_->refusals().empty());
}

// The request is signed with the registered key, so the variant header is what the route objects
// to. Its refusal list names the check that failed, which the plain 400 answer does not.
TEST_F(ActivationTest, WrongVariantIsRefusedByTheRoute) {
  const ActivationExchangeResult result = activate("avr_other");
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
  EXPECT_EQ(std::get<RequestFailure>(result), (RequestFailure{.code = "invalid_request", .status = 400}));
  EXPECT_EQ(route_->refusals(), std::vector<std::string>{"app variant header"});
}

// Only 200 is taken; the other answers are the exchange's failures.
TEST_F(ActivationTest, OtherStatusesAreFailures) {
  struct Case {
    std::string name;
    BackendReply reply;
    RequestFailure want;
  };
  // The wanted values show three rules. An error word in the body becomes the code, and an empty
  // 503 falls back to http_error. Statuses 429 and 503 may be retried while 201 and 400 may not. A
  // 200 whose body is no decision is a final invalid_response, since the status itself was
  // accepted.
  const Case cases[] = {
      {"201", {.status = 201, .body = R"({"error":"created"})"}, {.code = "created", .status = 201, .retryable = false}},
      {"400", {.status = 400, .body = R"({"error":"invalid_request"})"},
       {.code = "invalid_request", .status = 400, .retryable = false}},
      {"429", {.status = 429, .body = R"({"error":"rate_limited"})"},
       {.code = "rate_limited", .status = 429, .retryable = true}},
      {"503 without a word", {.status = 503, .body = ""}, {.code = "http_error", .status = 503, .retryable = true}},
      {"200 not a decision", {.status = 200, .body = R"({"installation_id":"x"})"},
       {.code = "invalid_response", .status = 200, .retryable = false}},
      {"200 empty", {.status = 200, .body = ""}, {.code = "invalid_response", .status = 200, .retryable = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is replaced on each turn, so the cases share one back end and one installation.
    backend_.script("POST", testing::kActivationRoute, RouteScript{.reply = c.reply});
    const ActivationExchangeResult result = activate();
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
    EXPECT_EQ(std::get<RequestFailure>(result), c.want);
  }
}

// The route's own status and body scripting: a decision that fails the
// library's checks is an invalid answer.
TEST_F(ActivationTest, BrokenDecisionIsInvalidResponse) {
  // The body is valid JSON with the right installation ID but lacks the rest of a decision, so
  // parsing has to look further than the ID.
  route_->set_script({.status = 200, .body = R"({"installation_id":")" + kInstallationId + R"("})"});
  const ActivationExchangeResult result = activate();
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
  EXPECT_EQ(std::get<RequestFailure>(result), (RequestFailure{.code = "invalid_response", .status = 200}));
  // The second script replaces the first and sets just the status, which shows that the route
  // recovers from an earlier scripted body.
  route_->set_script({.status = 503});
  const ActivationExchangeResult unavailable = activate();
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(unavailable));
  EXPECT_TRUE(std::get<RequestFailure>(unavailable).retryable);
}

// The missing key has its own alternative, distinct from a RequestFailure, and the empty request
// list proves that the exchange stopped before the transport.
TEST_F(ActivationTest, MissingKeySendsNothing) {
  const ActivationExchangeResult result = activation_exchange(sender(nullptr), kVariant, kInstallationId, activated_at());
  EXPECT_TRUE(std::holds_alternative<KeyUnavailable>(result));
  EXPECT_TRUE(backend_.requests().empty());
}

// The key is real but comes from another provider, so the request is signed and sent under a known
// installation ID, and its signature does not match the registered public key.
TEST_F(ActivationTest, UnknownInstallationIsRejectedUnsigned) {
  testing::MemoryKeyProvider other;
  const OpenedInstallationKey stranger = *other.create_key();
  const ActivationExchangeResult result = activation_exchange(sender(stranger.key.get()), kVariant, kInstallationId,
                                                      activated_at());
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
  EXPECT_EQ(std::get<RequestFailure>(result).code, "invalid_signature");
  EXPECT_TRUE(route_->decisions().empty());
}

// The identity of the worker form: the opened key, if any.
class KeyedIdentity final : public LocalIdentity {
 public:
  explicit KeyedIdentity(std::shared_ptr<const InstallationKey> key) : key_(std::move(key)) {}
  // Answers with a failure because the exchange needs the key alone; a test that came to depend on
  // loading would notice.
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  std::shared_ptr<const InstallationKey> installation_key() const override { return key_; }

 private:
  std::shared_ptr<const InstallationKey> key_;
};

// Over the worker: the installation's key signs and its app variant ID goes
// in the header; without a key nothing is sent.
TEST_F(ActivationTest, WorkerFormUsesTheInstallation) {
  // Both passes build a complete worker context and differ in the identity's key, so the different
  // result can be put down to the key.
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed);
    WorkerContext c;
    auto crypto = std::make_shared<testing::SeededCrypto>(keyed ? 3 : 4);
    auto clock = std::make_shared<testing::ScriptedHostClock>();
    c.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    c.host.crypto = crypto;
    c.host.clock = clock;
    c.host.transport = backend_.checked_transport();
    c.host.identity = std::make_unique<KeyedIdentity>(keyed ? opened_.key : nullptr);
    c.settings.server_origin = backend_.origin();
    c.installation = testing::test_installation_state();
    // The exchange takes the variant for its header from this record, so it has to equal the
    // variant the route was installed with.
    c.installation->installation = InstallationRecord{.installation_id = kInstallationId,
                                                      .product_family_id = "pf",
                                                      .app_variant_id = kVariant,
                                                      .personal_link = "https://r.example.test/r/ABCDEFGH",
                                                      .referral_code = "ABCDEFGH"};
    // The back end outlives both passes and keeps its requests, so each pass counts from its own
    // starting point. The keyed pass must add one and the keyless pass none.
    const std::size_t before = backend_.requests().size();
    const ActivationExchangeResult result = activation_exchange(c, kInstallationId, activated_at());
    if (keyed) {
      ASSERT_TRUE(std::holds_alternative<AttributionDecision>(result));
      EXPECT_TRUE(backend_.requests().back().verified());
      EXPECT_EQ(backend_.requests().size(), before + 1);
    } else {
      EXPECT_TRUE(std::holds_alternative<KeyUnavailable>(result));
      EXPECT_EQ(backend_.requests().size(), before);
    }
  }
}

}  // namespace
}  // namespace mivo
