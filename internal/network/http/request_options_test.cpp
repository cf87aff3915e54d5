// The per-request options of the client: no redirects, any status, a cut body,
// a connection of its own, the connection and header flags, the head check,
// the stall limit and the local address of the answer.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/network/http/client_fixture.h"

namespace norvale::network {
namespace {

class RequestOptionsTest : public ClientTest {};

TEST_F(RequestOptionsTest, NoRedirectsAnswersTheRedirect) {
  server->Handle("/r", testing::ReplyRedirect(302, "/x"));
  server->Handle("/x", testing::Reply(200, "x"));
  // The default policy would follow this redirect, so a 302 as the result shows that the request's
  // option wins over the client's policy.
  Client client = MakeClient(DefaultRedirectPolicy());
  Collect got;
  Request req{.url = server->URL("/r"), .no_redirects = true, .any_status = true};
  Response resp = client.Do(Context::Background(), req, 100, got.Sink());
  EXPECT_FALSE(resp.error) << resp.error.text();
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(RequestOptionsTest, AnyStatusReadsEveryBodyWithoutFailing) {
  Client client = MakeClient();
  for (int status : {204, 201, 404, 503}) {
    // A 204 answer carries no body, so that round expects an empty one. Setting /s again replaces
    // the reply of the round before.
    server->Handle("/s", testing::Reply(status, status == 204 ? "" : "why"));
    Collect got;
    Request req{.url = server->URL("/s"), .any_status = true};
    Response resp = client.Do(Context::Background(), req, 100, got.Sink());
    EXPECT_FALSE(resp.error) << status << ": " << resp.error.text();
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(got.body, status == 204 ? "" : "why");
    EXPECT_EQ(resp.failure, FailureClass::kNone);
  }
  // Without any_status even a 201 is an error: by default only 200 counts as success.
  server->Handle("/s", testing::Reply(201));
  Response plain = client.Do(Context::Background(), Request{.url = server->URL("/s")}, 100, Collect().Sink());
  EXPECT_TRUE(Is(plain.error, ErrUpstreamStatus));
}

TEST_F(RequestOptionsTest, CutAtLimitEndsTheBodyThere) {
  Client client = MakeClient();
  server->Handle("/sized", testing::ReplySized(100000));
  // This body has no end, so the call returning at all shows that the client stops reading at the
  // limit.
  server->Handle("/endless", testing::ReplyEndless());
  for (const char* path : {"/sized", "/endless"}) {
    Collect got;
    Request req{.url = server->URL(path), .cut_at_limit = true};
    Response resp = client.Do(Context::Background(), req, 1000, got.Sink());
    EXPECT_FALSE(resp.error) << path << ": " << resp.error.text();
    EXPECT_EQ(got.body, testing::PatternBody(1000)) << path;
    EXPECT_EQ(resp.body_bytes, 1000);
  }
  // The same 100000 bytes against the same limit of 1000, but without the cut: the call fails
  // instead of returning a shortened body.
  Response strict = client.Do(Context::Background(), Request{.url = server->URL("/sized")}, 1000, Collect().Sink());
  EXPECT_TRUE(Is(strict.error, ErrResponseTooLarge));
}

TEST_F(RequestOptionsTest, FreshConnectionIsNeverShared) {
  server->Handle("/c", testing::Reply(200, "ok"));
  Client client = MakeClient();
  for (int i = 0; i < 2; ++i) {
    Request req{.url = server->URL("/c"), .fresh_connection = true};
    EXPECT_FALSE(client.Do(Context::Background(), req, 100, Collect().Sink()).error);
  }
  // The client is the same for both calls, so two connections mean the second call did not pick up
  // the first one's.
  EXPECT_EQ(server->Connections(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(client.Do(Context::Background(), Request{.url = server->URL("/c")}, 100, Collect().Sink()).error);
  }
  // The first ordinary call has to open a third connection, because the fresh ones were not left
  // in the pool; the second ordinary call reuses it.
  EXPECT_EQ(server->Connections(), 3);  // the pooled connection serves both
}

TEST_F(RequestOptionsTest, FlagsAndFailureClasses) {
  server->Handle("/c", testing::Reply(200, "ok"));
  Client client = MakeClient();
  std::atomic<bool> conn{false}, head{false};
  Request req{.url = server->URL("/c"), .connection_flag = &conn, .header_flag = &head};
  EXPECT_FALSE(client.Do(Context::Background(), req, 100, Collect().Sink()).error);
  EXPECT_TRUE(conn.load());
  EXPECT_TRUE(head.load());

  // Starting a server and stopping it again yields a well-formed URL at which nothing listens any
  // more.
  auto closed = testing::TestServer::Start();
  std::string url = closed->URL("/c");
  closed->Stop();
  // The client only ever raises these flags, so they must be lowered by hand before they are used
  // again.
  conn = false;
  head = false;
  Request refused{.url = url, .connection_flag = &conn, .header_flag = &head};
  Response r = client.Do(Context::Background(), refused, 100, Collect().Sink());
  EXPECT_EQ(r.failure, FailureClass::kConnect) << r.error.text();
  // The connection flag goes up when a socket is asked for, not when the connection succeeds. The
  // header flag stays down because no request went out.
  EXPECT_TRUE(conn.load());
  EXPECT_FALSE(head.load());

  net.Fail("gone.test");
  Response unresolved = client.Do(Context::Background(), Request{.url = "https://gone.test/c"}, 100, Collect().Sink());
  EXPECT_EQ(unresolved.failure, FailureClass::kResolve);

  Response bad = client.Do(Context::Background(), Request{.url = "ftp://x/"}, 100, Collect().Sink());
  // An unsupported scheme in the first URL is a fault of the request itself and is classed apart
  // from network failures.
  EXPECT_EQ(bad.failure, FailureClass::kRequest);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  EXPECT_EQ(client.Do(ctx, Request{.url = server->URL("/c")}, 100, Collect().Sink()).failure, FailureClass::kCanceled);
}

TEST_F(RequestOptionsTest, HeadCheckStallLimitAndLocalAddress) {
  server->Handle("/c", testing::Reply(200, "ok", {{"X-Mark", "v"}}));
  auto gate = std::make_shared<testing::Gate>();
  server->Handle("/stall", testing::ReplyStalled(100, 10, gate));
  Client client = MakeClient();

  // The final answer's head is seen before its body, which it may refuse.
  int seen_status = 0;
  std::string seen;
  Collect got;
  Request req{.url = server->URL("/c"), .on_head = [&](int status, const Header& h) {
                seen_status = status;
                seen = h.Get("X-Mark");
                return Error();
              }};
  Response ok = client.Do(Context::Background(), req, 100, got.Sink());
  EXPECT_FALSE(ok.error) << ok.error.text();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(seen, "v");
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(ok.local_ip, "127.0.0.1");
  Collect none;
  // The same request is sent again with a callback that refuses, so the only difference from the
  // call above is the verdict on the head.
  req.on_head = [](int, const Header&) { return Error::New("refused by the caller"); };
  Response refused = client.Do(Context::Background(), req, 100, none.Sink());
  EXPECT_EQ(refused.error.text(), "refused by the caller");
  // The refusal comes before the body is handed on, so not one byte reaches the sink.
  EXPECT_EQ(none.body, "");

  // No byte for longer than the stall limit after the head: a time-out.
  Request stall{.url = server->URL("/stall"), .stall_limit = std::chrono::milliseconds(200)};
  Response stalled = client.Do(Context::Background(), stall, 1000, Collect().Sink());
  EXPECT_EQ(stalled.failure, FailureClass::kTimeout) << stalled.error.text();
  // Releases the reply that is still waiting at the gate.
  gate->Open();
}

}  // namespace
}  // namespace norvale::network
