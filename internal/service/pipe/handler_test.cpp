/*
 * Drives the request handler with raw request texts against doubles of its services and compares
 * the encoded answers as whole strings. Most tests set up the doubles, send requests through Call
 * and then look at what the doubles recorded, such as controller calls, probe addresses or fetch
 * limits. The two concurrency tests instead hold requests inside the doubles with a gate, so that
 * a class is full at a known moment. Because answers are compared as text, the order of JSON
 * members and the exact error wording are part of what is checked.
 */
#include "internal/service/pipe/handler.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/pipe_doubles.h"
#include "internal/service/pipe/serve_pipe.h"

namespace norvale::service::pipe {
namespace {

using controller::Snapshot;
using store::Intent;

using testing::Gate;
using testing::Services;

// The method is written as an escaped JSON string, but params are pasted in as they stand, so a
// case can send any JSON value there. Empty params leave the member out altogether, which is a
// different request from one with {}.
std::string Request(std::string_view method, std::string_view params = "") {
  std::string out = R"({"version":1,"id":"r1","method":)" + json::Write(std::string(method));
  if (!params.empty()) out += R"(,"params":)" + std::string(params);
  return out + "}";
}

// Pastes the result in unparsed, so the expected text must match the encoder's member order and
// spacing.
std::string Answer(std::string_view result) { return R"({"version":1,"id":"r1","result":)" + std::string(result) + "}"; }

// Goes through the same ErrorResponse as the handler, so escaping in messages agrees on both
// sides. An empty id stands for a request whose id was missing or could not be read.
std::string Failure(std::string_view code, std::string_view message, std::string_view id = "r1") {
  return json::Write(ErrorResponse(std::string(id), code, message));
}

// GoogleTest builds a new fixture for each test, so recorded calls and injected failures do not
// carry over between tests; within one test they stay until they are changed.
class HandlerTest : public ::testing::Test {
 protected:
  // Encodes the response as well as handling it, so the tests also cover what encoding does to a
  // result, such as replacing invalid UTF-8. A failed encoding yields a fixed text that matches
  // none of the expected answers.
  std::string Call(std::string_view request) {
    auto line = encodeAnswer(handler.Handle(Context::Background(), request));
    return line.ok() ? *line : "encode failed";
  }
  // Reads the double's snapshot at the moment of the call, so a test must change the snapshot
  // first and build its expected text afterwards.
  std::string SnapshotJson() { return json::Write(s.controller.snapshot); }

  // Declared before the handler, which keeps references to these services: members are built in
  // this order and destroyed in reverse, so the services outlive it.
  Services s;
  Handler handler{s.controller, s.provider, &s.analytics, s.configuration, s.network};
};

TEST_F(HandlerTest, Envelope) {
  const std::string id128(128, 'i');
  const std::string id129(129, 'i');
  std::string exactly_limit = Request("status");
  // JSON allows white space after the value, so padding with spaces brings a valid request to
  // exactly 1,048,576 bytes. One more space makes 1,048,577, and only the length can then explain
  // the refusal.
  exactly_limit.append(kMaxMessageBytes - exactly_limit.size(), ' ');
  const std::string over_limit = exactly_limit + " ";
  struct Case {
    std::string name, request, want;
  };
  // One expected text serves several cases, since none of the methods sent in this test changes
  // the snapshot.
  const std::string snapshot = SnapshotJson();
  // The cases follow the order of the checks. Text that cannot be read into a request answers with
  // an empty id, even where an id was written in it. A request that reads but breaks the version
  // or id rule gets its id back, including the 129-byte one that is too long to be accepted. JSON
  // null reads as a request with nothing set, so it fails at the second check and not the first.
  // An unknown method passes the envelope and fails only in dispatch, hence the other code.
  const Case cases[] = {
      {.name = "not JSON", .request = "{\"version\":1,", .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "array", .request = "[1]", .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "text", .request = "\"status\"", .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "version 1.0",
       .request = R"({"version":1.0,"id":"r1","method":"status"})",
       .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "numeric id",
       .request = R"({"version":1,"id":7,"method":"status"})",
       .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "params after the object", .request = Request("status") + "{}", .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "over the limit", .request = over_limit, .want = Failure(kCodeInvalidRequest, kTextInvalidJson, "")},
      {.name = "exactly the limit", .request = exactly_limit, .want = Answer(snapshot)},
      {.name = "null", .request = "null", .want = Failure(kCodeInvalidRequest, kTextVersionAndId, "")},
      {.name = "version 2 echoes the id",
       .request = R"({"version":2,"id":"r1","method":"status"})",
       .want = Failure(kCodeInvalidRequest, kTextVersionAndId)},
      {.name = "no id", .request = R"({"version":1,"method":"status"})", .want = Failure(kCodeInvalidRequest, kTextVersionAndId, "")},
      {.name = "null id reads as absent",
       .request = R"({"version":1,"id":null,"method":"status"})",
       .want = Failure(kCodeInvalidRequest, kTextVersionAndId, "")},
      {.name = "id of 128 bytes",
       .request = R"({"version":1,"id":")" + id128 + R"(","method":"status"})",
       .want = R"({"version":1,"id":")" + id128 + R"(","result":)" + snapshot + "}"},
      {.name = "id of 129 bytes is echoed",
       .request = R"({"version":1,"id":")" + id129 + R"(","method":"status"})",
       .want = Failure(kCodeInvalidRequest, kTextVersionAndId, id129)},
      {.name = "unknown and null members",
       .request = R"({"version":1,"id":"r1","method":"status","params":null,"extra":[1,{}]})",
       .want = Answer(snapshot)},
      {.name = "status ignores params", .request = Request("status", R"({"anything":[1,2]})"), .want = Answer(snapshot)},
      {.name = "diagnostics", .request = Request("diagnostics"), .want = Answer(snapshot)},
      {.name = "method names are case-sensitive",
       .request = Request("Status"),
       .want = Failure(kCodeOperationFailed, R"(unknown method "Status")")},
      {.name = "unknown method quoted with escapes",
       .request = Request("a\"b\n\x01"),
       .want = Failure(kCodeOperationFailed, R"(unknown method "a\"b\n\x01")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.request), c.want);
  }
}

TEST_F(HandlerTest, ControllerMethods) {
  // A state set by the test shows that the answers carry the controller's snapshot and not a state
  // worked out from the method name.
  s.controller.snapshot.state = "connecting";
  const std::string snapshot = SnapshotJson();
  struct Case {
    std::string name, request, want;
    // The controller calls the request should cause; an empty list means it was refused before
    // reaching the controller.
    std::vector<std::string> calls;
  };
  // Parameters are decoded strictly before the controller is called, so a wrong type or an
  // undeclared member leaves calls empty. Disconnect never looks at its params, which is why a
  // list is accepted there. Setup fails the same way for accepted=false and for no params, because
  // an absent member keeps its default of false.
  const Case cases[] = {
      {.name = "connect refuses unknown members",
       .request = Request("connect", R"({"mode":"fastest","extra":1})"),
       .want = Failure(kCodeOperationFailed, R"(unknown JSON member "extra")"),
       .calls = {}},
      {.name = "connect with a wrong type",
       .request = Request("connect", R"({"mode":5})"),
       .want = Failure(kCodeOperationFailed, R"(JSON value of the wrong type: member "mode" must be a string, not an integer)"),
       .calls = {}},
      {.name = "connect", .request = Request("connect", R"({"mode":"country","countryCode":"DE","protocol":"masque"})"), .want = Answer(snapshot), .calls = {"connect"}},
      {.name = "disconnect", .request = Request("disconnect", "[]"), .want = Answer(snapshot), .calls = {"disconnect"}},
      {.name = "setup refused",
       .request = Request("setup", R"({"accepted":false})"),
       .want = Failure(kCodeOperationFailed, kTextSetupNotAccepted),
       .calls = {}},
      {.name = "setup without params", .request = Request("setup"), .want = Failure(kCodeOperationFailed, kTextSetupNotAccepted), .calls = {}},
      {.name = "setup", .request = Request("setup", R"({"accepted":true})"), .want = Answer(snapshot), .calls = {"setup"}},
      {.name = "settings with a non-boolean",
       .request = Request("settings", R"({"killSwitch":"on"})"),
       .want = Failure(kCodeOperationFailed, R"(JSON value of the wrong type: member "killSwitch" must be a boolean, not a string)"),
       .calls = {}},
      {.name = "settings", .request = Request("settings", R"({"killSwitch":true,"autoConnect":false})"), .want = Answer(snapshot), .calls = {"settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the list would still hold the calls of the earlier cases.
    s.controller.calls.clear();
    EXPECT_EQ(Call(c.request), c.want);
    EXPECT_EQ(s.controller.calls, c.calls);
  }
  // The connect case sent "masque", and the expected intent has no protocol. The two refused
  // connects came first and left nothing here, as calls stayed empty for them.
  EXPECT_EQ(json::Write(s.controller.connected), json::Write(Intent{.mode = "country", .country_code = "DE"}));  // protocol cleared
  // A std::map keeps its keys sorted, so the order in which the request named the settings does
  // not matter.
  EXPECT_EQ(s.controller.settings, (std::map<std::string, bool>{{"autoConnect", false}, {"killSwitch", true}}));

  // The controller's own failures, busy ones by their marker anywhere in the chain.
  s.controller.fail = Error::New("initial setup is incomplete");
  // The controller's own text passes through unchanged, under the general code.
  EXPECT_EQ(Call(Request("connect", R"({"mode":"fastest"})")), Failure(kCodeOperationFailed, "initial setup is incomplete"));
  // The marker sits on the inner error and the wrapper only adds a prefix, so this checks that the
  // code is chosen from the whole chain while the message keeps both parts.
  s.controller.fail = Wrap(MarkBusy(Error::New("store is locked")), "persist connection intent");
  EXPECT_EQ(Call(Request("disconnect")), Failure(kCodeBusy, "persist connection intent: store is locked"));
}

TEST_F(HandlerTest, Analytics) {
  s.analytics.result = json::Value::parse(R"({"install":"abc"})");
  EXPECT_EQ(Call(Request("analytics", R"({"op":"install","x":[1, 2]})")), Answer(R"({"install":"abc"})"));
  // The request had a space in "[1, 2]"; the params are compact by the time the analytics double
  // records them. Otherwise they arrive whole, with no member checked or refused by the handler.
  EXPECT_EQ(s.analytics.params, R"({"op":"install","x":[1,2]})");

  // A null result is left out of the answer, which then has neither a result nor an error member.
  s.analytics.result = nullptr;  // neither result nor error
  EXPECT_EQ(Call(Request("analytics")), R"({"version":1,"id":"r1"})");

  // The busy code is not tied to the handler's own capacity check: a service that marks its error
  // as busy gets the same code, with its own text.
  s.analytics.fail = MarkBusy(Error::New("analytics work queue is full; retry later"));
  EXPECT_EQ(Call(Request("analytics")), Failure(kCodeBusy, "analytics work queue is full; retry later"));
  s.analytics.fail = Error::New("analytics is stopping");
  EXPECT_EQ(Call(Request("analytics")), Failure(kCodeOperationFailed, "analytics is stopping"));

  // A second handler over the same doubles, differing only in its null analytics service. The
  // request must end in an ordinary error response and not reach for the service.
  Handler without(s.controller, s.provider, nullptr, s.configuration, s.network);
  auto r = without.Handle(Context::Background(), Request("analytics"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, kTextAnalyticsUnavailable);
}

TEST_F(HandlerTest, Config) {
  // With app_bypass off, the fetch below is expected to be recorded as not bound.
  s.controller.saved.settings.app_bypass = false;
  s.configuration.fetched = {{"a", true}, {"abp", false}};
  // The answer is the controller's configuration after the change.
  EXPECT_EQ(Call(Request("config")), Answer(R"({"values":{"a":true,"abp":false,"applied":true},"cached":false})"));
  EXPECT_EQ(s.configuration.bounds, std::vector<bool>{false});
  // The controller received exactly the fetched values. The extra "applied" member in the answer
  // is therefore the controller's, which shows that the answer is not just the fetched map.
  EXPECT_EQ(s.controller.applied, s.configuration.fetched);

  // The fetch still succeeds here, yet failing to apply its values fails the whole request.
  s.controller.fail = Error::New("persist connection intent: disk full");
  EXPECT_EQ(Call(Request("config")), Failure(kCodeOperationFailed, "persist connection intent: disk full"));
  // Cleared so that the failures that follow come from the fetch alone.
  s.controller.fail = {};

  s.configuration.fail = Error::New("upstream HTTP request failed: 503 Service Unavailable");
  // With values saved earlier, a failed fetch is answered from them and marked "cached":true, and
  // the fetch error is not shown.
  s.controller.saved.config = {{"a", true}, {"sv", "1.2"}};
  EXPECT_EQ(Call(Request("config")), Answer(R"({"values":{"a":true,"sv":"1.2"},"cached":true})"));
  // With nothing saved there is no fallback, so the fetch error itself becomes the answer.
  s.controller.saved.config.clear();
  EXPECT_EQ(Call(Request("config")), Failure(kCodeOperationFailed, "upstream HTTP request failed: 503 Service Unavailable"));
}

// The catalogue answer must leave out the server's profile, so the first server has one that would
// show up in the compared text. The second has an invalid UTF-8 byte in its country name, expected
// back as the replacement character U+FFFD, and unset numbers, expected as 0. The replacement
// bytes stand in an ordinary string between the raw ones because raw strings do not process
// escapes.
TEST_F(HandlerTest, CatalogueAndProbe) {
  s.controller.saved.settings.app_bypass = false;
  s.provider.servers = {
      {.id = "relay-4", .host = "relay-4", .ip = "192.0.2.4", .country_code = "JP", .country_name = "Japan", .score = 9, .speed = 8, .ping = 7, .num_vpn_sessions = 6, .profile = "secret profile"},
      {.id = "relay-6", .host = "relay-6", .ip = "2001:db8::6", .country_code = "KR", .country_name = "Korea \xff"},
  };
  EXPECT_EQ(Call(Request("catalogue")),
            Answer(R"({"servers":[{"id":"relay-4","host":"relay-4","ip":"192.0.2.4","countryCode":"JP","countryName":"Japan","score":9,"speed":8,"ping":7,"numVpnSessions":6},)"
                   R"({"id":"relay-6","host":"relay-6","ip":"2001:db8::6","countryCode":"KR","countryName":"Korea )" "\xEF\xBF\xBD" R"(","score":0,"speed":0,"ping":0,"numVpnSessions":0}]})"));
  EXPECT_EQ(s.provider.bounds, std::vector<bool>{false});

  struct Case {
    std::string name, params;
    // What the network double returns for the probe; 0 stands for no measurement and must come out
    // as null.
    std::int64_t latency;
    // The address the probe should go to; empty means that no probe may be sent.
    std::string want, address;
  };
  // An unknown server is not an error but an answer of null, without any probe. The IPv6 address
  // is put in brackets because its own colons would otherwise run into the port. An undeclared
  // member is refused before any probe, even though the server id is valid.
  const Case cases[] = {
      {.name = "unknown server", .params = R"({"serverId":"nope"})", .latency = 50, .want = Answer(R"({"latencyMs":null})"), .address = ""},
      {.name = "IPv4", .params = R"({"serverId":"relay-4"})", .latency = 50, .want = Answer(R"({"latencyMs":50})"), .address = "192.0.2.4:443"},
      {.name = "IPv6 in brackets", .params = R"({"serverId":"relay-6"})", .latency = 1, .want = Answer(R"({"latencyMs":1})"), .address = "[2001:db8::6]:443"},
      {.name = "unreachable", .params = R"({"serverId":"relay-4"})", .latency = 0, .want = Answer(R"({"latencyMs":null})"), .address = "192.0.2.4:443"},
      {.name = "unknown member", .params = R"({"serverId":"relay-4","x":1})", .latency = 0, .want = Failure(kCodeOperationFailed, R"(unknown JSON member "x")"), .address = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the size check below counts only this case's probes.
    s.network.probes.clear();
    s.network.latency = c.latency;
    EXPECT_EQ(Call(Request("probe", c.params)), c.want);
    if (c.address.empty()) {
      EXPECT_TRUE(s.network.probes.empty());
    } else {
      // Stops the test if nothing was recorded, since the next line reads the first element.
      ASSERT_EQ(s.network.probes.size(), 1u);
      EXPECT_EQ(s.network.probes[0], std::make_pair(c.address, false));
    }
  }
  // A probe that fails with an error fails the request, unlike an unreachable server, which gives
  // a null latency.
  s.network.probe_fail = ErrCanceled;
  EXPECT_EQ(Call(Request("probe", R"({"serverId":"relay-4"})")), Failure(kCodeOperationFailed, "context canceled"));
  // The injected probe error is still set, yet the probe request reports the provider's error, so
  // the server list is consulted before anything is probed.
  s.provider.fail = Error::New("no physical adapter");
  EXPECT_EQ(Call(Request("catalogue")), Failure(kCodeOperationFailed, "no physical adapter"));
  EXPECT_EQ(Call(Request("probe", R"({"serverId":"relay-4"})")), Failure(kCodeOperationFailed, "no physical adapter"));
}

TEST_F(HandlerTest, Geo) {
  const Snapshot connected{.state = "connected", .protocol = "masque", .session_id = "5e55"};
  struct Case {
    std::string name, params;
    Snapshot first;
    // Only an egress lookup takes a second snapshot, so this matters only for the cases that
    // change the session or lose the connection.
    std::optional<Snapshot> second;  // the snapshot after the fetch, when it differs
    network::FetchResult answer;
    std::string want;
  };
  // A "sessionId" in the fetched body must be overwritten by the one from the first snapshot,
  // which is empty for a self lookup while disconnected. The 429 case answers although the fetch
  // carries an error, because that status is handled first; its answer has no sessionId. Of its
  // headers " 5 " is trimmed to "5", the 129-character value exceeds the limit of 128 and the
  // blank one is dropped. Headers come out in the handler's fixed order, whatever order the case
  // lists them in.
  const Case cases[] = {
      {.name = "egress with a timeout", .params = R"({"kind":"egress","timeoutMs":100})", .first = connected,
       .want = Failure(kCodeOperationFailed, kTextGeoEgressOnlySelf)},
      {.name = "egress with a provider", .params = R"({"kind":"egress","provider":"ipify"})", .first = connected,
       .want = Failure(kCodeOperationFailed, kTextGeoEgressOnlySelf)},
      {.name = "egress while disconnected", .params = R"({"kind":"egress"})", .first = {.state = "disconnected"},
       .want = Failure(kCodeOperationFailed, kTextGeoNoTunnel)},
      {.name = "egress without a session", .params = R"({"kind":"egress"})", .first = {.state = "connected", .protocol = "masque"},
       .want = Failure(kCodeOperationFailed, kTextGeoNoTunnel)},
      {.name = "egress", .params = R"({"kind":"egress"})", .first = connected,
       .answer = {.body = R"({"status":"success","countryCode":"NL","sessionId":"spoofed"})", .status = 200},
       .want = Answer(R"({"status":"success","countryCode":"NL","sessionId":"5e55"})")},
      {.name = "egress session changed", .params = R"({"kind":"egress"})", .first = connected,
       .second = Snapshot{.state = "connected", .session_id = "0the4"},
       .answer = {.body = R"({"status":"success"})", .status = 200},
       .want = Failure(kCodeOperationFailed, kTextGeoConnectionChanged)},
      {.name = "egress dropped", .params = R"({"kind":"egress"})", .first = connected,
       .second = Snapshot{.state = "reconnecting", .session_id = "5e55"},
       .answer = {.body = R"({"status":"success"})", .status = 200},
       .want = Failure(kCodeOperationFailed, kTextGeoConnectionChanged)},
      {.name = "self rate-limited", .params = R"({"provider":"ipify"})", .first = connected,
       .answer = {.status = 429, .headers = {{"X-Rl", " 5 "}, {"Retry-After", std::string(129, '9')}, {"x-ttl", "  "}},
                  .error = Error::New("upstream HTTP request failed: 429 Too Many Requests")},
       .want = Answer(R"({"_http":{"statusCode":429,"x-rl":"5"}})")},
      {.name = "self", .params = R"({"kind":"self","timeoutMs":75000})", .first = {.state = "disconnected"},
       .answer = {.body = R"({"country":"DE","sessionId":"x"})", .status = 200,
                  .headers = {{"retry-after", "7"}, {"x-ttl", "60\t"}, {"x-rl", "4\xff"}}},
       .want = Answer(R"({"country":"DE","sessionId":"","_http":{"statusCode":200,"x-rl":"4)" "\xEF\xBF\xBD" R"(","x-ttl":"60","retry-after":"7"}})")},
      {.name = "self upstream failure", .params = R"({})", .first = connected,
       .answer = {.status = 503, .error = Error::New("upstream HTTP request failed: 503 Service Unavailable")},
       .want = Failure(kCodeOperationFailed, "upstream HTTP request failed: 503 Service Unavailable")},
      {.name = "self body null", .params = R"({})", .first = connected, .answer = {.body = "null", .status = 200},
       .want = Failure(kCodeOperationFailed, kTextGeoNotObject)},
      {.name = "self body a list", .params = R"({})", .first = connected, .answer = {.body = "[1]", .status = 200},
       .want = Failure(kCodeOperationFailed, "JSON value of the wrong type: the document must be an object, not array")},
      {.name = "self body not JSON", .params = R"({})", .first = connected, .answer = {.body = "<html>", .status = 200},
       .want = Failure(kCodeOperationFailed, "invalid JSON: syntax error near byte 1")},
      {.name = "timeout 0", .params = R"({"timeoutMs":0})", .first = connected, .want = Failure(kCodeOperationFailed, kTextGeoTimeoutRange)},
      {.name = "timeout 75001", .params = R"({"timeoutMs":75001})", .first = connected, .want = Failure(kCodeOperationFailed, kTextGeoTimeoutRange)},
      {.name = "unknown provider", .params = R"({"provider":"nope"})", .first = connected, .want = Failure(kCodeOperationFailed, "unknown self geo provider")},
      {.name = "unknown kind", .params = R"({"kind":"moon"})", .first = connected, .want = Failure(kCodeOperationFailed, kTextGeoUnknownKind)},
  };
  // Turned off on purpose: the self lookup checked at the end must be bound all the same.
  s.controller.saved.settings.app_bypass = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.controller.snapshots = 0;
    // The count was just reset, so geo's snapshot at entry gets c.first and the one after an
    // egress fetch gets c.second where the case has one. The lambda keeps a reference to c, which
    // is valid because the cases array outlives the loop.
    s.controller.next_snapshot = [&c](int n) { return n > 1 && c.second ? *c.second : c.first; };
    s.network.fetches.clear();
    s.network.answer = c.answer;
    EXPECT_EQ(Call(Request("geo", c.params)), c.want);
  }

  // Where the lookups went.
  s.controller.next_snapshot = [&](int) { return connected; };
  // An empty object is the smallest body that passes the object check, which lets both lookups
  // below run to the end.
  s.network.answer = {.body = "{}", .status = 200};
  s.network.fetches.clear();
  // The answers are ignored here; what counts is the fetch each call leaves in the double, in this
  // order.
  Call(Request("geo", R"({"kind":"egress"})"));
  Call(Request("geo", R"({"provider":"ipstack","ip":"192.0.2.1"})"));
  ASSERT_EQ(s.network.fetches.size(), 2u);
  const auto& egress = s.network.fetches[0];
  EXPECT_EQ(egress.url, testing::FakeNetwork::kIpApiUrl);
  // Taken from the snapshot, not from the request, which has no protocol member.
  EXPECT_EQ(egress.protocol, "masque");
  // Egress bodies may be twice as large as self bodies, 65,536 against 32,768 bytes.
  EXPECT_EQ(egress.limit, 65'536u);
  const auto& self = s.network.fetches[1];
  EXPECT_EQ(self.url, "https://ipstack.test/iplookup/ipstack_api.php?ip=192.0.2.1");
  ASSERT_TRUE(self.headers.has_value());
  EXPECT_EQ(self.headers->Fields().size(), 2u);
  EXPECT_TRUE(self.bound) << "self geo is pinned whatever app bypass says";
  EXPECT_EQ(self.limit, 32'768u);
  ASSERT_TRUE(self.allow);
  // The filter compares whole addresses, so another path on the same host is refused as well.
  EXPECT_TRUE(self.allow(self.url));
  EXPECT_FALSE(self.allow("https://ipstack.test/elsewhere"));
}

TEST_F(HandlerTest, Resource) {
  // The opposite of the other tests: with app_bypass on, the fetch is expected to be bound.
  s.controller.saved.settings.app_bypass = true;
  EXPECT_EQ(Call(Request("resource", R"({"url":"https://evil.example/x"})")), Failure(kCodeOperationFailed, kTextResourceNotAllowed));
  // The address is checked before the fetch, so a refused one causes no network work at all.
  EXPECT_TRUE(s.network.fetches.empty());

  // The length is given because the body starts with a zero byte, at which a plain C string would
  // end. In base64 the bytes 00 ff 10 become "AP8Q" and the remaining "hi" becomes "aGk=".
  s.network.answer = {.body = std::string("\x00\xff\x10hi", 5), .content_type = "image/png", .status = 200};
  EXPECT_EQ(Call(Request("resource", R"({"url":"https://cdn.example/a.png"})")),
            Answer(R"({"bodyBase64":"AP8QaGk=","contentType":"image/png","statusCode":200})"));
  ASSERT_EQ(s.network.fetches.size(), 1u);
  const auto& f = s.network.fetches[0];
  EXPECT_TRUE(f.bound);
  EXPECT_EQ(f.limit, 409'600u);
  ASSERT_TRUE(f.allow);  // every redirect target is checked
  EXPECT_TRUE(f.allow("https://cdn.example/b.png"));
  EXPECT_FALSE(f.allow("https://evil.example/b.png"));

  // The fetch error decides the answer; the 302 does not come back as a result with a status code.
  s.network.answer = {.status = 302, .error = Error::New("resource redirect is not allowed")};
  EXPECT_EQ(Call(Request("resource", R"({"url":"https://cdn.example/a.png"})")), Failure(kCodeOperationFailed, "resource redirect is not allowed"));
}

// Runs `request` on its own thread; the answer lands in `out`.
std::thread Async(Handler& h, std::string request, std::string& out) {
  // The request is moved into the thread, but the handler and out are held by reference, so both
  // must outlive it and out may be read only after join.
  return std::thread([&h, request = std::move(request), &out] {
    out = json::Write(h.Handle(Context::Background(), request));
  });
}

TEST_F(HandlerTest, NetworkClassAdmitsFourAtOnce) {
  // Failed methods give their place back.
  s.configuration.fail = Error::New("offline");
  // Six failures are more than the four places. If a failed call kept its place, the class would
  // already be full and the requests below could not all enter.
  for (int i = 0; i < 6; ++i) Call(Request("config"));
  s.configuration.fail = {};

  Gate gate;
  s.configuration.gate = &gate;
  s.provider.gate = &gate;
  s.network.gate = &gate;
  s.network.answer = {.body = "{}", .status = 200};
  // One request of each network method, since all four draw on the same counter.
  const std::string mix[] = {Request("config"), Request("catalogue"), Request("geo", "{}"),
                             Request("resource", R"({"url":"https://cdn.example/x"})")};
  std::string answers[4];
  std::vector<std::thread> running;
  for (int i = 0; i < 4; ++i) running.push_back(Async(handler, mix[i], answers[i]));
  // Waits until all four are inside the doubles and so hold their places; without it the next call
  // might be admitted and block on the gate.
  gate.WaitEntered(4);
  // A refused call returns without reaching a gated double and gives its count back, so each of
  // the four methods can be tried in turn as the fifth request.
  for (const auto& fifth : mix) EXPECT_EQ(Call(fifth), Failure(kCodeBusy, kTextCapacityFull));
  // Other classes are not held up.
  EXPECT_EQ(Call(Request("status")), Answer(SnapshotJson()));
  s.network.latency = 3;
  s.provider.servers = {{.id = "r", .ip = "192.0.2.1"}};
  gate.Open();
  // Joined before the answers are read, because the threads write them.
  for (auto& t : running) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.find("busy"), std::string::npos) << a;
  // All places are free again once the four have finished, so a further request is admitted.
  EXPECT_EQ(Call(Request("catalogue")), Answer(R"({"servers":[{"id":"r","host":"","ip":"192.0.2.1","countryCode":"","countryName":"","score":0,"speed":0,"ping":0,"numVpnSessions":0}]})"));
}

TEST_F(HandlerTest, ProbeClassAdmitsEightAtOnce) {
  Gate gate;
  s.network.gate = &gate;
  s.network.latency = 9;
  s.provider.servers = {{.id = "r", .ip = "192.0.2.1"}};
  std::string answers[8];
  std::vector<std::thread> running;
  // Each thread writes to its own array element, so the answers need no lock.
  for (auto& a : answers) running.push_back(Async(handler, Request("probe", R"({"serverId":"r"})"), a));
  gate.WaitEntered(8);
  // The ninth probe is refused while eight hold their places.
  EXPECT_EQ(Call(Request("probe", R"({"serverId":"r"})")), Failure(kCodeBusy, kTextCapacityFull));
  // The network class is separate.
  s.network.gate = nullptr;
  s.provider.gate = nullptr;
  // All eight probe places are still taken here, yet a network request gets in, as it uses the
  // other counter.
  EXPECT_EQ(Call(Request("catalogue")).find("busy"), std::string::npos);
  gate.Open();
  for (auto& t : running) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, Answer(R"({"latencyMs":9})"));
  // Shows that the eight finished probes gave their places back.
  EXPECT_EQ(Call(Request("probe", R"({"serverId":"r"})")), Answer(R"({"latencyMs":9})"));
}

}  // namespace
}  // namespace norvale::service::pipe
