/*
 * Tests the signed text by itself and then whole requests against a scripted back end. The first
 * tests compare `canonical_request_text` with fixed strings and run a table of accepted and
 * refused paths and queries. The `SignedRequestTest` fixture registers a key through an unsigned
 * bootstrap, since the back end needs the public key and an installation ID before it can verify a
 * signature. Its tests then call `build_signed_request` and look at both ends: the variant it
 * returns, and the requests the back end recorded with its note on each signature.
 */
#include "mivo/core/requests/signed_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mivo/core/wire/bootstrap/bootstrap_request.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::ScriptedBackend;
using testing::SignatureNote;

// As long as the nonces `build_signed_request` makes, and fixed so that the expected texts can be
// written out whole.
constexpr std::string_view kNonce = "AAAAAAAAAAAAAAAAAAAAAAAA";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pins the version 1 text byte for byte. The installation ID is given but does not appear in the
// expected lines; the last line is the lower-case SHA-256 of the seven body bytes.
TEST(CanonicalRequestText, VersionOneGolden) {
  const windows::OpensslHostCrypto crypto;
  const Bytes body = bytes_of(R"({"a":1})");
  const Checked<std::string> text = canonical_request_text(
      crypto, {.installation_id = "ins_0123456789abcdef0123456789abcdef",
               .method = HttpMethod::post,
               .path = "/v1/installations/activate",
               .body = body,
               .query = std::nullopt,
               .timestamp = 1'700'000'000,
               .nonce = kNonce});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "REFERRAL-SIGNATURE-V1\n1700000000\nAAAAAAAAAAAAAAAAAAAAAAAA\nPOST\n/v1/installations/activate\n"
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

// The raw query gets its own line between path and digest. The body is empty, and the text still
// ends in a digest, the SHA-256 of no bytes.
TEST(CanonicalRequestText, VersionTwoGoldenCoversTheQuery) {
  const windows::OpensslHostCrypto crypto;
  const Checked<std::string> text = canonical_request_text(crypto, {.installation_id = "ins_x",
                                                                    .method = HttpMethod::get,
                                                                    .path = "/v1/referral-status",
                                                                    .body = {},
                                                                    .query = "a=1&b=2",
                                                                    .timestamp = 1'700'000'123,
                                                                    .nonce = kNonce});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "REFERRAL-SIGNATURE-V2\n1700000123\nAAAAAAAAAAAAAAAAAAAAAAAA\nGET\n/v1/referral-status\na=1&b=2\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CanonicalRequestText, PathAndQueryGrammars) {
  const windows::OpensslHostCrypto crypto;
  struct Case {
    std::string path;
    std::optional<std::string> query;
    std::string_view refusal;  // empty: accepted
  };
  // The two grammars differ on purpose in the cases: "%2f" passes in a path but not in a query,
  // which takes upper-case digits only, and '?' passes inside a query but not in a path.
  // "a=1&&b=2" fails on its empty middle part. A query that is present but empty is refused, while
  // an absent one selects the version 1 text.
  const std::vector<Case> cases = {
      {"/v1/x", "a=1", ""},
      {"/v1/x", "a=%2F", ""},
      {"/v1/x", "a=1&b=x?y/z:@", ""},
      {"/v1/x", "?a=1", kQueryRefused},
      {"/v1/x", "a=1&", kQueryRefused},
      {"/v1/x", "a", kQueryRefused},
      {"/v1/x", "a=", kQueryRefused},
      {"/v1/x", "=1", kQueryRefused},
      {"/v1/x", "a=1=2", kQueryRefused},
      {"/v1/x", "a=1&a=2", kQueryRefused},
      {"/v1/x", "a=%2f", kQueryRefused},
      {"/v1/x", "a=%2", kQueryRefused},
      {"/v1/x", "", kQueryRefused},
      {"/v1/x", "a=1&&b=2", kQueryRefused},
      {"/v1/x", "a=b c", kQueryRefused},
      {"/v1/x", "a=[1]", kQueryRefused},
      {"/v1/%2f", std::nullopt, ""},
      {"/v1/%2F", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"/v1/-._~!$&'()*+,;=:@", std::nullopt, ""},
      {"v1/x", std::nullopt, kPathRefused},
      {"/v1/x y", std::nullopt, kPathRefused},
      {"/v1/%zz", std::nullopt, kPathRefused},
      {"/v1/%2", std::nullopt, kPathRefused},
      {"", std::nullopt, kPathRefused},
      {"/v1/x?a=1", std::nullopt, kPathRefused},
      {"/v1/x#f", std::nullopt, kPathRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " ? " + c.query.value_or("(none)"));
    // No installation ID or body is set, since neither can cause a refusal here.
    const Checked<std::string> text = canonical_request_text(
        crypto, {.path = c.path,
                 .query = c.query ? std::optional<std::string_view>(*c.query) : std::nullopt,
                 .timestamp = 1,
                 .nonce = kNonce});
    // An accepted case expects an empty failure text, so one comparison serves both outcomes; the
    // composed text itself is not compared.
    EXPECT_EQ(failure_text(text), c.refusal);
  }
}

// A client with the installation key and the scripted back end behind the
// checking transport, the installation registered at the back end.
class SignedRequestTest : public ::testing::Test {
 protected:
  // The key and the transport must exist before `register_key`, which reads the public point and
  // sends through `transport_`.
  void SetUp() override {
    opened_ = *keys_.create_key();
    transport_ = backend_.checked_transport();
    register_key(*opened_.key);
  }

  // Bootstraps with the key's public point and keeps the ID the back end added last. The request
  // is unsigned because there is no installation ID to sign with yet. A second call with a new key
  // replaces `installation_id_`.
  void register_key(const InstallationKey& key) {
    const P256Bytes point = *key.public_key();
    Checked<BootstrapRequest> body =
        check_bootstrap_request("pk_test_config", SdkEnvironment::production, point, "generation-1");
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(body);
    const SignedRequestResult result =
        build_signed_request(sender(nullptr), json_request_new("/v1/installations/bootstrap",
                                                                write_bootstrap_request(*body), {200, 201},
                                                                SigningMode::none));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
    installation_id_ = backend_.installations().back();
  }

  // The sender holds references and views into the fixture, so build a new one after
  // `register_key` changes `installation_id_` or after `opened_` is replaced. With no ID given it
  // stands for a client that has not bootstrapped.
  RequestSender sender(const InstallationKey* key, std::optional<std::string_view> id = std::nullopt) {
    return RequestSender{.crypto = crypto_,
                         .clock = clock_,
                         .transport = *transport_,
                         .server_origin = backend_.origin(),
                         .installation_id = id,
                         .key = key};
  }
  RequestSender signing_sender() { return sender(opened_.key.get(), installation_id_); }

  static ApiRequest get(std::string path, std::optional<std::string> query, SigningMode mode) {
    ApiRequest r;
    r.method = HttpMethod::get;
    r.path = std::move(path);
    r.query = std::move(query);
    r.accepted = {200};
    r.signing = mode;
    return r;
  }

  void answer_everything_with_200(std::string_view method, std::string_view path) {
    backend_.route(method, path, [](const testing::BackendRequest&) { return testing::BackendReply{.status = 200}; },
                   true);
  }

  testing::SeededCrypto crypto_{7};
  testing::ScriptedHostClock clock_;
  testing::MemoryKeyProvider keys_;
  OpenedInstallationKey opened_;
  ScriptedBackend backend_{"com.norvale.app"};
  // Declared after `backend_`, and so destroyed before the back end it was made from.
  std::unique_ptr<HttpTransport> transport_;
  std::string installation_id_;
};

// Checks the exact set of headers a version 1 request carries, as the back end receives them.
TEST_F(SignedRequestTest, ModeOneCarriesFourHeadersAndVerifies) {
  answer_everything_with_200("POST", "/v1/installations/activate");
  const ApiRequest request = json_request_new("/v1/installations/activate", R"({"a":1})", {200}, SigningMode::v1);
  const SignedRequestResult result = build_signed_request(signing_sender(), request);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));

  const testing::BackendRequest seen = backend_.requests().back();
  EXPECT_EQ(seen.signature, SignatureNote::verified);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-referral-installation-id"), installation_id_);
  EXPECT_EQ(seen.header("x-referral-timestamp"), "1700000000");
  // 18 random bytes make 24 base64url characters.
  EXPECT_EQ(seen.header("x-referral-nonce")->size(), 24u);
  // A 64-byte signature makes 86 base64url characters without padding: 63 bytes give 84, and the
  // last byte gives two more.
  EXPECT_EQ(seen.header("x-referral-signature")->size(), 86u);
  EXPECT_FALSE(seen.header("x-referral-signature-version"));
  // The caller's header first, then the four in their order.
  std::vector<std::string> names;
  // The names arrive in lower case although the request was built with mixed-case names, hence the
  // spelling in the expected list.
  for (const HttpHeader& h : seen.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-referral-installation-id", "x-referral-timestamp",
                                             "x-referral-nonce", "x-referral-signature"}));
}

TEST_F(SignedRequestTest, ModeTwoCoversTheQueryAndModeOneSendsItUncovered) {
  answer_everything_with_200("GET", "/v1/referral-status");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(
      build_signed_request(signing_sender(), get("/v1/referral-status", "a=1&b=2", SigningMode::v2))));
  testing::BackendRequest seen = backend_.requests().back();
  EXPECT_EQ(seen.query, "a=1&b=2");
  EXPECT_EQ(seen.header("x-referral-signature-version"), "2");
  EXPECT_TRUE(seen.verified());

  // Mode 1 sends a query the text rules would refuse, since it is not signed.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(
      build_signed_request(signing_sender(), get("/v1/referral-status", "a=%2f&a=%2f", SigningMode::v1))));
  // The query arrives byte for byte, with the lower-case escape and the repeated name that mode 2
  // would refuse. The signature still verifies because the version 1 text leaves the query out.
  seen = backend_.requests().back();
  EXPECT_EQ(seen.query, "a=%2f&a=%2f");
  EXPECT_FALSE(seen.header("x-referral-signature-version"));
  EXPECT_TRUE(seen.verified());
}

// Each case must end in the same retryable "client_error" with status 0, and the back end's
// request count must not move.
TEST_F(SignedRequestTest, LocalRefusalsSendNothing) {
  struct Case {
    std::string name;
    ApiRequest request;
    bool bootstrapped = true;
  };
  ApiRequest big = json_request_new("/v1/x", "", {200}, SigningMode::v1);
  // One byte over the limit, the smallest body that must fail.
  big.body.assign(kHttpBodyLimit + 1, 'a');
  // Mode 2 without a query fails because `build_signed_request` passes an empty query to the text
  // rules. The last case alone clears `bootstrapped`; its path is valid, so the missing ID is what
  // refuses it.
  std::vector<Case> cases = {
      {"query with a leading mark", get("/v1/x", "?a=1", SigningMode::v2)},
      {"query with a trailing ampersand", get("/v1/x", "a=1&", SigningMode::v2)},
      {"query with a lower-case escape", get("/v1/x", "a=%2f", SigningMode::v2)},
      {"repeated query name", get("/v1/x", "a=1&a=2", SigningMode::v2)},
      {"mode 2 without a query", get("/v1/x", std::nullopt, SigningMode::v2)},
      {"relative path", get("v1/x", std::nullopt, SigningMode::v1)},
      {"path with a space", get("/v1/x y", std::nullopt, SigningMode::v1)},
      {"path with a broken escape", get("/v1/%zz", std::nullopt, SigningMode::v1)},
      {"empty path", get("", std::nullopt, SigningMode::v1)},
      {"body over 1 MiB", big},
      {"signed before bootstrap", get("/v1/x", std::nullopt, SigningMode::v1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bootstrap in `SetUp` is already recorded, so the count is compared with its value before
    // the call rather than with zero.
    const std::size_t before = backend_.requests().size();
    // The sender without an ID still has the key, which keeps the missing ID apart from a missing
    // key.
    const RequestSender s = c.bootstrapped ? signing_sender() : sender(opened_.key.get());
    const SignedRequestResult result = build_signed_request(s, c.request);
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
    EXPECT_EQ(std::get<RequestFailure>(result), (RequestFailure{"client_error", 0, true}));
    EXPECT_EQ(backend_.requests().size(), before);
  }
}

// Pins the order of steps: the body limit is applied when the HTTP request is built, after the
// headers are signed, so the key is used once even though nothing is sent.
TEST_F(SignedRequestTest, OversizedBodyFailsAfterSigning) {
  auto log = std::make_shared<testing::CallLog>();
  // This key is not registered at the back end, which does not matter because the request never
  // gets there.
  testing::MemoryKeyProvider keys(KeyStorageKind::software, log);
  const OpenedInstallationKey opened = *keys.create_key();
  // Drops whatever creating the key logged, so the entries checked below come from the request
  // alone.
  log->clear();
  ApiRequest big = json_request_new("/v1/x", "", {200}, SigningMode::v1);
  big.body.assign(kHttpBodyLimit + 1, 'a');
  const SignedRequestResult result = build_signed_request(sender(opened.key.get(), installation_id_), big);
  EXPECT_EQ(std::get<RequestFailure>(result).code, "client_error");
  EXPECT_EQ(log->entries(), std::vector<std::string>{"key.sign"});
}

// Mode `none` skips the whole signing branch, so neither an ID nor a key is needed; the query is
// still appended to the URL.
TEST_F(SignedRequestTest, UnsignedRequestsGoOutBeforeBootstrap) {
  backend_.route("GET", "/v1/open", [](const testing::BackendRequest&) { return testing::BackendReply{.status = 200}; },
                 false);
  const SignedRequestResult result = build_signed_request(sender(nullptr), get("/v1/open", "x=1", SigningMode::none));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  const testing::BackendRequest seen = backend_.requests().back();
  EXPECT_EQ(seen.signature, SignatureNote::unsigned_request);
  EXPECT_EQ(seen.query, "x=1");
}

// Follows the two ways a key can fail: a passing trouble becomes the retryable "signing_busy",
// while a key that is gone becomes `KeyUnavailable`, which tells the caller to reload the
// identity.
TEST_F(SignedRequestTest, KeyFailuresAreBusyOrUnavailable) {
  answer_everything_with_200("GET", "/v1/x");
  const ApiRequest request = get("/v1/x", std::nullopt, SigningMode::v1);
  const std::size_t before = backend_.requests().size();

  // Arms a failure for the next signing. `key_failure` maps to `SigningFailureKind::other`, and so
  // to "signing_busy".
  keys_.fail_next(testing::KeyOp::sign, KeyError::key_failure);
  SignedRequestResult result = build_signed_request(signing_sender(), request);
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
  EXPECT_EQ(std::get<RequestFailure>(result), (RequestFailure{"signing_busy", 0, true}));

  // The same call with `key_not_found` takes the other branch, and no failure code is reported.
  keys_.fail_next(testing::KeyOp::sign, KeyError::key_not_found);
  result = build_signed_request(signing_sender(), request);
  EXPECT_TRUE(std::holds_alternative<KeyUnavailable>(result));

  // A key deleted behind the library's back, and no key object at all.
  ASSERT_TRUE(keys_.delete_key());
  // `opened_` still holds its key object, so it is the signing attempt that finds the key gone.
  // The next call passes no key object at all and ends at the null check, after the path has been
  // found valid.
  EXPECT_TRUE(std::holds_alternative<KeyUnavailable>(build_signed_request(signing_sender(), request)));
  EXPECT_TRUE(std::holds_alternative<KeyUnavailable>(build_signed_request(sender(nullptr, installation_id_), request)));
  // None of the four calls above reached the back end.
  EXPECT_EQ(backend_.requests().size(), before);

  // The transient failure passed: signing works again with a new key.
  opened_ = *keys_.create_key();
  // The new key needs its own registration, because the old installation ID belongs to the old
  // public point. This also updates `installation_id_`, which `signing_sender()` reads again
  // below.
  register_key(*opened_.key);
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(build_signed_request(signing_sender(), request)));
}

// Changes each request on its way to the back end.
class TamperingTransport final : public HttpTransport {
 public:
  // `inner` is kept by reference and must outlive this object.
  TamperingTransport(HttpTransport& inner, std::function<void(std::string&, Bytes&)> change)
      : inner_(inner), change_(std::move(change)) {}
  // Changes copies of the URL and body and passes the headers on as they were, so the signature
  // still belongs to the original content. The rebuilt request is used without a check, so a
  // change must leave a valid URL and a body within the limit.
  TransportResult send(const HttpRequest& request) override {
    std::string url = request.url();
    Bytes body = request.body();
    change_(url, body);
    return inner_.send(*http_request_new(request.method(), url, request.headers(), body));
  }

 private:
  HttpTransport& inner_;
  std::function<void(std::string&, Bytes&)> change_;
};

// Shows that the signature binds the body, the covered query and the key: altering one of them
// after signing, or signing with a foreign key, must make the back end refuse.
TEST_F(SignedRequestTest, TheCheckerRefusesWhatWasNotSigned) {
  answer_everything_with_200("POST", "/v1/x");
  answer_everything_with_200("GET", "/v1/q");
  struct Case {
    std::string name;
    ApiRequest request;
    std::function<void(std::string&, Bytes&)> change;
  };
  // In {"a":1} byte 2 is the letter a, and flipping its lowest bit turns 0x61 into 0x60. The
  // second change makes the query end in b=3 where b=2 was signed.
  const std::vector<Case> cases = {
      {"flipped body byte", json_request_new("/v1/x", R"({"a":1})", {200}, SigningMode::v1),
       [](std::string&, Bytes& body) { body[2] ^= 0x01; }},
      {"changed covered query", get("/v1/q", "a=1&b=2", SigningMode::v2),
       [](std::string& url, Bytes&) { url.back() = '3'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TamperingTransport tampering(*transport_, c.change);
    RequestSender s = signing_sender();
    // The sender has reference members, which cannot be pointed elsewhere, so a new one is built
    // with only the transport swapped.
    RequestSender tampered{s.crypto, s.clock, tampering, s.server_origin, s.installation_id, s.key};
    const SignedRequestResult result = build_signed_request(tampered, c.request);
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(result));
    // Status 401 and no retry mark this as the back end's answer; a local refusal would carry
    // status 0 and be retryable.
    EXPECT_EQ(std::get<RequestFailure>(result), (RequestFailure{"invalid_signature", 401, false}));
    EXPECT_EQ(backend_.requests().back().signature, SignatureNote::bad_signature);
  }

  // Another key signing for this installation.
  testing::MemoryKeyProvider other;
  // This key comes from a separate provider and is never registered, so its signature is checked
  // against the fixture key's public point and fails, although the request was not altered.
  const OpenedInstallationKey other_key = *other.create_key();
  const SignedRequestResult result =
      build_signed_request(sender(other_key.key.get(), installation_id_), get("/v1/q", "a=1", SigningMode::v2));
  EXPECT_EQ(std::get<RequestFailure>(result).code, "invalid_signature");
  EXPECT_EQ(backend_.requests().back().signature, SignatureNote::bad_signature);
}

TEST_F(SignedRequestTest, TheCheckerRefusesARepeatedNonce) {
  answer_everything_with_200("GET", "/v1/x");
  // Gives the same random bytes on each call, so both requests below carry the same nonce.
  const testing::FixedRandomCrypto fixed(0x42);
  RequestSender s = signing_sender();
  RequestSender repeating{fixed, s.clock, s.transport, s.server_origin, s.installation_id, s.key};
  const ApiRequest request = get("/v1/x", std::nullopt, SigningMode::v1);
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(build_signed_request(repeating, request)));
  // The first request with this nonce was accepted, so its reuse is the ground for refusal. The
  // caller sees the same "invalid_signature" as for a bad signature; only the back end's note
  // tells the two apart.
  const SignedRequestResult again = build_signed_request(repeating, request);
  EXPECT_EQ(std::get<RequestFailure>(again).code, "invalid_signature");
  EXPECT_EQ(backend_.requests().back().signature, SignatureNote::repeated_nonce);
}

}  // namespace
}  // namespace mivo
