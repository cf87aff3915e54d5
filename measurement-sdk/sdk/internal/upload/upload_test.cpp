/*
 * Runs the sender against a loopback HTTPS server and checks which Outcome each kind of answer or
 * failure gives. The fixture starts a server for each test and builds clients that are given its
 * CA; a test scripts the next answer where it needs one, then calls Send. The server's record of
 * uploads, requests and connections shows whether anything was sent, replayed or followed. The
 * rule tests at the end need no server and check the helper functions directly.
 */
#include "measurement-sdk/sdk/internal/upload/upload.h"

#include <gtest/gtest.h>

#include "internal/network/dns/dns_fixture.h"
#include "internal/network/resolvers.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::msdk::upload {
namespace {

using testing::UploadStep;

// The values are fixed, so a test can build the batch again and compare its bytes with what the
// server received.
measurementpb::Batch SmallBatch() {
  measurementpb::Batch batch;
  auto* bundle = batch.add_bundle();
  bundle->set_protocol_version(1);
  auto* ev = bundle->add_event();
  ev->set_name("connect");
  ev->set_timestamp_millis(1234);
  return batch;
}

class UploadTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::MeasurementServer> server = testing::MeasurementServer::Start();
  testing::LoopbackNetwork net;

  // Without a source the client uses the loopback network; a test passes its own to change how
  // names resolve.
  network::Client MakeClient(network::TransportSource source = {}) {
    return network::Client::ForTesting(source ? std::move(source) : net.Source(),
                                       network::ClientOptions{.timeout = std::chrono::seconds(60)}, server->ca_pem());
  }
  AppMeasurement Sender(std::string url = {}) {
    return AppMeasurement{MakeClient(), url.empty() ? server->Origin() + "/a" : url,
                          UploadHeaders()};
  }
  Outcome Send(AppMeasurement& up) { return up.Send(Context::Background(), SmallBatch()); }
};

TEST_F(UploadTest, OutcomeTexts) {
  EXPECT_EQ(String(Outcome::kDelivered), "delivered");
  EXPECT_EQ(String(Outcome::kRejected), "rejected");
  EXPECT_EQ(String(Outcome::kNotSent), "not sent");
  EXPECT_EQ(String(Outcome::kUnknown), "unknown");
  EXPECT_EQ(String(static_cast<Outcome>(0)), "");
  EXPECT_EQ(String(static_cast<Outcome>(5)), "");
}

TEST_F(UploadTest, StatusDecidesTheOutcome) {
  // The table sits on the edges: 299 is the last delivered status, 499 the last rejected and 500
  // the first unknown.
  struct Case {
    int status;
    Outcome want;
  } cases[] = {{200, Outcome::kDelivered}, {204, Outcome::kDelivered}, {299, Outcome::kDelivered},
               {404, Outcome::kRejected},  {400, Outcome::kRejected},  {499, Outcome::kRejected},
               {500, Outcome::kUnknown},   {503, Outcome::kUnknown}};
  AppMeasurement up = Sender();
  for (const auto& c : cases) {
    server->Script({UploadStep::Status(c.status)});
    EXPECT_EQ(Send(up), c.want) << c.status;
  }
  // Eight cases must leave eight uploads, so a 5xx answer is not retried within Send.
  EXPECT_EQ(server->Uploads().size(), std::size(cases));
}

TEST_F(UploadTest, RedirectIsRejectedNotFollowed) {
  // Following the redirect would reach the 204 and turn the outcome into kDelivered, with two
  // requests on record.
  server->server().Handle("/a", testing::ReplyRedirect(307, "/b"));
  server->server().Handle("/b", testing::Reply(204));
  AppMeasurement up = Sender();
  EXPECT_EQ(Send(up), Outcome::kRejected);
  EXPECT_EQ(server->server().Requests().size(), 1u);
}

TEST_F(UploadTest, ConnectionClosedAfterTheRequestIsUnknownAndNotReplayed) {
  server->Script({UploadStep::Reset()});
  AppMeasurement up = Sender();
  // The server has the request on record, so the sender cannot claim that nothing was sent; one
  // request on one connection shows there was no replay.
  EXPECT_EQ(Send(up), Outcome::kUnknown);
  EXPECT_EQ(server->server().Requests().size(), 1u);
  EXPECT_EQ(server->server().Connections(), 1);
}

TEST_F(UploadTest, HeadersAndBodyAsSent) {
  AppMeasurement up = Sender();
  ASSERT_EQ(Send(up), Outcome::kDelivered);
  ASSERT_EQ(Send(up), Outcome::kDelivered);
  auto uploads = server->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const auto& first = uploads[0];
  std::vector<std::pair<std::string, std::string>> fields(first.headers.Fields().begin(), first.headers.Fields().end());
  // Host and the five fields below make six; the check also keeps begin() + 1 within the vector.
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[0].first, "Host");
  std::vector<std::pair<std::string, std::string>> rest(fields.begin() + 1, fields.end());
  // Taken from the request itself, so the comparison checks that the field is present and comes
  // last, not its number.
  std::string length = first.headers.Get("Content-Length");
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, std::string>>{
                      {"Accept", "*/*"},
                      {"Content-Encoding", "gzip"},
                      {"Accept-Encoding", "gzip"},
                      {"Content-Type", "application/x-www-form-urlencoded"},
                      {"Content-Length", length},
                  }));
  EXPECT_FALSE(first.headers.Has("User-Agent"));
  EXPECT_FALSE(first.headers.Has("Expect"));
  ASSERT_TRUE(first.parsed);
  EXPECT_EQ(first.batch.SerializeAsString(), SmallBatch().SerializeAsString());
  // Each upload opens its own connection, as fresh_connection asks, even right after a successful
  // one.
  EXPECT_NE(uploads[0].connection, uploads[1].connection);
}

TEST_F(UploadTest, NothingSentIsNotSent) {
  // A closed port.
  auto closed = testing::TestServer::Start();
  // The address is taken while the server still runs; once it stops, the port refuses connections.
  std::string closed_url = closed->URL("/a");
  closed->Stop();
  AppMeasurement to_closed = Sender(closed_url);
  EXPECT_EQ(Send(to_closed), Outcome::kNotSent);

  // A name that does not exist, from a loopback resolver.
  auto dns = network::dns::DnsFixture::Start({});
  ASSERT_TRUE(dns.ok());
  network::Transport t = net.transport();
  // Only the resolver differs from the loopback transport. The fixture has no records, and
  // "invalid" is a reserved top-level domain, so the lookup fails before any connection.
  t.resolve = network::RotatingResolver(0, {(*dns)->Address()});
  AppMeasurement unresolved{
      MakeClient([t](const Context&) -> Result<network::Transport> { return t; }),
      "https://nowhere.invalid:" + std::to_string(server->server().port()) + "/a",
      UploadHeaders()};
  EXPECT_EQ(Send(unresolved), Outcome::kNotSent);

  // A server whose certificate comes from another authority.
  auto other_ca = testing::TestCA::Create();
  ASSERT_TRUE(other_ca.ok());
  auto stranger = testing::TestServer::Start({.ca = other_ca->get()});
  stranger->Handle("/a", testing::Reply(204));
  AppMeasurement to_stranger = Sender(stranger->URL("/a"));
  // The handshake fails before the header block is written. kTLS is not a preWrite failure, so the
  // outcome rests on the flags in Send.
  EXPECT_EQ(Send(to_stranger), Outcome::kNotSent);
  EXPECT_TRUE(stranger->Requests().empty());

  // A context that has already ended.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  AppMeasurement up = Sender();
  // Send sees the ended context in its own check and never calls the client.
  EXPECT_EQ(up.Send(ctx, SmallBatch()), Outcome::kNotSent);

  // No host in the build.
  AppMeasurement no_host{MakeClient(), "", UploadHeaders()};
  EXPECT_EQ(Send(no_host), Outcome::kNotSent);

  // The fixture's own server must have seen nothing from the five cases above.
  EXPECT_TRUE(server->Uploads().empty());
}

TEST_F(UploadTest, HeldAnswerEndedByTheContextIsUnknown) {
  server->Script({UploadStep::Hold()});
  AppMeasurement up = Sender();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Send blocks this thread until the answer comes, so the cancellation has to come from another
  // one.
  std::thread canceller([&, cancel = cancel] {
    // Cancelling before the upload has arrived could end Send before its header block is out,
    // which would give kNotSent instead.
    server->WaitForUploads(1);
    cancel();
  });
  EXPECT_EQ(up.Send(ctx, SmallBatch()), Outcome::kUnknown);
  canceller.join();
}

// The expected addresses come from the same host functions, so the test holds whether or not the
// build sets hosts.
TEST(UploadRulesTest, NewPicksTheHostByAppType) {
  // The default build sets no hosts: nothing can leave the machine.
  EXPECT_EQ(New(std::nullopt, "1:2:android:3", {}).url, AndroidHost().empty() ? "" : "https://" + AndroidHost() + "/a");
  EXPECT_EQ(New(std::nullopt, "1:2:ios:3", {}).url, AppleHost().empty() ? "" : "https://" + AppleHost() + "/a");
  EXPECT_EQ(AppleOrigin(), AppleHost().empty() ? "" : "https://" + AppleHost());
}

TEST(UploadRulesTest, SetHeadersCanonicalisesAndDropsAnEmptyUserAgent) {
  network::Request req;
  req.headers.Set("User-Agent", "");
  req.headers.Set("Accept", "text/html");
  SetHeaders(req, {{"accept", "*/*"}, {"x-some-thing", "1"}});
  EXPECT_EQ(req.headers.Get("Accept"), "*/*");
  EXPECT_EQ(req.headers.Values("Accept").size(), 1u);
  EXPECT_TRUE(req.headers.Has("X-Some-Thing"));
  EXPECT_FALSE(req.headers.Has("User-Agent"));

  network::Request ua;
  ua.headers.Set("User-Agent", "norvale");
  SetHeaders(ua, {});
  EXPECT_EQ(ua.headers.Get("User-Agent"), "norvale");
  EXPECT_EQ(CanonicalHeaderName("content-TYPE"), "Content-Type");
}

TEST(UploadRulesTest, PreWrite) {
  using network::FailureClass;
  EXPECT_TRUE(preWrite(FailureClass::kResolve));
  EXPECT_TRUE(preWrite(FailureClass::kConnect));
  // kRequest is false here although Send counts it as not sent, because Send tests for it
  // separately.
  for (auto f : {FailureClass::kNone, FailureClass::kRequest, FailureClass::kTLS, FailureClass::kTimeout,
                 FailureClass::kCanceled, FailureClass::kTransport}) {
    EXPECT_FALSE(preWrite(f));
  }
}

}  // namespace
}  // namespace norvale::msdk::upload
