// The send callback against the HTTPS fixture, over a loopback network pinned
// to "lo" the way the service pins the physical adapter.
#include "internal/mivo/transport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::mivo {
namespace {

using network::Header;

// One request record and the response buffers it is answered into.
struct Exchange {
  // The defaults make a plain GET without headers or body, with limits well above what a loopback
  // answer needs, so a case sets only the fields it is about.
  std::string method = "GET";
  std::string url;
  std::string headers;
  std::string body;
  std::uint32_t timeout_ms = 10'000;
  std::uint32_t connect_ms = 5'000;
  std::uint32_t read_write_ms = 5'000;
  std::vector<std::uint8_t> header_buf = std::vector<std::uint8_t>(64 * 1024);
  std::vector<std::uint8_t> body_buf = std::vector<std::uint8_t>(64 * 1024);
  cTransportResponse resp{};

  // Builds both records afresh from the fields and passes them through the C callback, as the
  // library would. The request record only points into this object's strings, so they must stay
  // unchanged until the call returns.
  std::int32_t Send(std::uintptr_t id) {
    cTransportRequest req{};
    req.structSize = sizeof req;
    req.timeoutMS = timeout_ms;
    req.connectTimeoutMS = connect_ms;
    req.readWriteTimeoutMS = read_write_ms;
    req.method = method.c_str();
    req.url = url.c_str();
    req.headers = headers.c_str();
    // A request without a body goes out as a null pointer with size 0, not as a pointer to an
    // empty string.
    req.body = body.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(body.data());
    req.bodySize = body.size();
    resp = cTransportResponse{};
    resp.structSize = sizeof resp;
    // 999 and the two 777 sizes below are markers no reply here produces, so a test can tell a
    // field the callback left alone from one it wrote.
    resp.status = 999;
    resp.headers = header_buf.data();
    resp.headersCapacity = header_buf.size();
    resp.headersSize = 777;
    resp.body = body_buf.data();
    resp.bodyCapacity = body_buf.size();
    resp.bodySize = 777;
    // The number itself travels in the pointer argument; it is not an address and must not be
    // dereferenced.
    return norvale_mivo_send(reinterpret_cast<void*>(id), &req, &resp);
  }
  // Meaningful only after MIVO_SEND_COMPLETE: before that headersSize still holds the 777 from
  // Send, not the length of a real header block. The same goes for Body.
  std::string Headers() const { return std::string(header_buf.begin(), header_buf.begin() + resp.headersSize); }
  std::string Body() const { return std::string(body_buf.begin(), body_buf.begin() + resp.bodySize); }
};

class TransportTest : public ::testing::Test {
 protected:
  // The server and the network are member initialisers, so both exist before the transport that
  // needs the server's CA is registered.
  void SetUp() override { host = HostTransport::Register(BaseTransport{net.Source(), server->ca_pem()}); }
  void TearDown() override {
    // A test may already have closed the transport, so Close has to bear a second call.
    if (host) host->Close();
  }
  std::uintptr_t id() const { return host->id(); }

  std::unique_ptr<testing::TestServer> server = testing::TestServer::Start();
  testing::LoopbackNetwork net;
  std::shared_ptr<HostTransport> host;
};

// "X-No-Blank:dropped" has no ": " and is left out without failing the request, while both X-Multi
// lines must arrive separately and in order.
TEST_F(TransportTest, SendsOnlyTheLibrarysHeaders) {
  server->Handle("/v1/x", testing::Reply(201, "made", {{"content-type", "application/json"}}));
  Exchange ex{.method = "POST",
              .url = server->URL("/v1/x"),
              .headers = "Content-Type: application/json\r\nX-Referral-Nonce: n1\r\nX-No-Blank:dropped\r\n"
                         "X-Multi: a\r\nX-Multi: b",
              .body = R"({"a":1})"};
  ASSERT_EQ(ex.Send(id()), MIVO_SEND_COMPLETE);
  EXPECT_EQ(ex.resp.status, 201u);
  EXPECT_EQ(ex.Body(), "made");
  // The reply's lower-case "content-type" comes back in canonical form and sorted after
  // Content-Length, whose 4 is the length of "made".
  EXPECT_EQ(ex.Headers(), "Content-Length: 4\r\nContent-Type: application/json");
  EXPECT_EQ(ex.resp.interfaceIndex, static_cast<std::uint32_t>(net.interface_index()));
  EXPECT_EQ(ex.resp.interfaceIndex, ::if_nametoindex("lo"));

  auto got = server->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers.Fields()) names.push_back(name);
  // The whole list is compared, so a default such as User-Agent or Accept-Encoding added by the
  // client would fail here. Host and Content-Length are the two names the request text did not
  // supply.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "X-Referral-Nonce", "X-Multi", "X-Multi",
                                             "Content-Length"}));
  EXPECT_EQ(got[0].headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
}

// One fault per case: a space in a header name, a lone LF, a lone CR, a bell character, a space in
// the method, a URL that does not parse and a scheme other than HTTP. In the fourth case the tab
// is legal, so the bell in the next header is what gets it refused.
TEST_F(TransportTest, MalformedRequestsAreNeverSent) {
  struct Case {
    std::string method, url, headers;
  };
  const std::string url = server->URL("/x");
  const Case cases[] = {
      {"GET", url, "Bad Name: x"},
      {"GET", url, "X-A: one\nX-B: two"},
      {"GET", url, "X-A: a\rb"},
      {"GET", url, "X-A: tab\tok\r\nX-B: bell\x07"},
      {"GE T", url, ""},
      {"GET", "not a url", ""},
      {"GET", "ftp://127.0.0.1/x", ""},
  };
  for (const auto& c : cases) {
    Exchange ex{.method = c.method, .url = c.url, .headers = c.headers};
    EXPECT_EQ(ex.Send(id()), MIVO_SEND_FAILED) << c.method << " " << c.url << " " << c.headers;
    EXPECT_EQ(ex.resp.status, 999u);
  }
  // No connection at all, so the refusal comes before dialing and not merely before the request is
  // written.
  EXPECT_EQ(server->Connections(), 0);
}

// Runs each reply through buffers of a chosen size. An oversized body answers TOO_LARGE with the
// status filled in, while an oversized header block answers FAILED and leaves even the status
// alone.
TEST_F(TransportTest, AnswersAndTheirLimits) {
  constexpr std::size_t kCap = 1000;
  server->Handle("/exact", testing::ReplySized(kCap));
  server->Handle("/over", testing::ReplySized(kCap + 1));
  server->Handle("/redirect", testing::ReplyRedirect(302, "/elsewhere"));
  server->Handle("/fail", testing::Reply(503, "down"));
  // The interim 100 must be passed over and the final 200 reported. The two spellings of
  // Set-Cookie count as one name and keep their order, a=1 before b=2.
  server->Handle("/interim", testing::ReplyRaw("HTTP/1.1 100 Continue\r\n\r\n"
                                               "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nx-b: 2\r\nSet-Cookie: b=2\r\n"
                                               "Content-Length: 2\r\n\r\nok"));
  const std::string big(300, 'v');
  server->Handle("/big-head", testing::Reply(200, "b", {{"X-Big", big}}));

  struct Case {
    std::string path;
    std::size_t header_cap;
    std::int32_t want;
    std::uint32_t status;
    std::string headers;
    std::string body;
  };
  // The big header's block: "Content-Length: 1" CRLF "X-Big: " + 300 bytes.
  const std::size_t big_block = 17 + 2 + 7 + big.size();
  const Case cases[] = {
      {"/exact", 4096, MIVO_SEND_COMPLETE, 200, "Content-Length: 1000", testing::PatternBody(kCap)},
      {"/over", 4096, MIVO_SEND_TOO_LARGE, 200, "", ""},
      {"/redirect", 4096, MIVO_SEND_COMPLETE, 302, "", ""},
      {"/fail", 4096, MIVO_SEND_COMPLETE, 503, "Content-Length: 4", "down"},
      {"/interim", 4096, MIVO_SEND_COMPLETE, 200, "Content-Length: 2\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-B: 2",
       "ok"},
      {"/big-head", big_block, MIVO_SEND_COMPLETE, 200, "Content-Length: 1\r\nX-Big: " + big, "b"},
      {"/big-head", big_block - 1, MIVO_SEND_FAILED, 999, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Exchange ex{.url = server->URL(c.path)};
    ex.header_buf.assign(c.header_cap, 0);
    // The body capacity is exactly 1000 bytes in each case, so /exact just fits and /over misses
    // by one. The header capacity works the same way for /big-head: 17 + 2 + 7 + 300 = 326 bytes
    // fit, 325 do not.
    ex.body_buf.assign(kCap, 0);
    ASSERT_EQ(ex.Send(id()), c.want);
    EXPECT_EQ(ex.resp.status, c.status);
    if (c.want != MIVO_SEND_COMPLETE) {
      // Nothing but the status is written when the answer does not fit.
      EXPECT_EQ(ex.resp.headersSize, 777u);
      EXPECT_EQ(ex.resp.bodySize, 777u);
      continue;
    }
    // Only Location is checked for the redirect; the empty header and body texts in its row are
    // not compared.
    if (c.path == "/redirect") {
      EXPECT_NE(ex.Headers().find("Location: /elsewhere"), std::string::npos) << ex.Headers();
      continue;
    }
    EXPECT_EQ(ex.Headers(), c.headers);
    EXPECT_EQ(ex.Body(), c.body);
  }
  // Never followed, and one connection per request.
  EXPECT_EQ(server->Requests().size(), std::size(cases));
  // The cases that answered TOO_LARGE or FAILED count too: their requests reached the server, and
  // only the answer did not fit.
  EXPECT_EQ(server->Connections(), static_cast<int>(std::size(cases)));
}

// A listener that completes TCP handshakes in its backlog and never speaks.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // With `listening` false the constructor learns a free port and closes the socket again, which
  // leaves a port number where a connection is refused.
  explicit SilentListener(bool listening = true) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port, and getsockname below reads it
    // back.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      // Nothing ever calls accept; the kernel finishes the TCP handshake by itself, so a client
      // gets as far as waiting for the TLS answer.
      EXPECT_EQ(::listen(fd, 8), 0);
    } else {
      ::close(fd);
      // Marks the socket as closed so that the destructor does not close a descriptor number that
      // may since belong to something else.
      fd = -1;
    }
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

// Each case lets one limit run out, the overall deadline, the connect limit or the read/write
// limit, and expects the same timed-out answer. The refused connection is the contrast: it fails
// well within its limits and must not be reported as a time-out.
TEST_F(TransportTest, TimeOutsAnswerTwoAndFailuresOne) {
  auto never = std::make_shared<testing::Gate>();
  // The handler holds its own reference to the gate, so the gate lives as long as the handler may
  // wait on it.
  server->Handle("/slow", [never](const testing::RecordedRequest&, testing::ResponseWriter& w) { w.WaitFor(*never); });
  server->Handle("/stall", testing::ReplyStalled(100, 10, never));
  SilentListener silent;
  SilentListener closed(false);

  struct Case {
    std::string name;
    std::string url;
    std::uint32_t timeout_ms, connect_ms, read_write_ms;
    std::int32_t want;
  };
  const Case cases[] = {
      {"zero deadline is already over", server->URL("/slow"), 0, 5000, 5000, MIVO_SEND_TIMED_OUT},
      {"no answer within the deadline", server->URL("/slow"), 300, 5000, 0, MIVO_SEND_TIMED_OUT},
      {"stall after the headers", server->URL("/stall"), 10'000, 5000, 200, MIVO_SEND_TIMED_OUT},
      {"TLS handshake never finishes", "https://127.0.0.1:" + std::to_string(silent.port) + "/", 10'000, 200, 0,
       MIVO_SEND_TIMED_OUT},
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed.port) + "/", 10'000, 5000, 0,
       MIVO_SEND_FAILED},
  };
  for (const auto& c : cases) {
    Exchange ex{.url = c.url, .timeout_ms = c.timeout_ms, .connect_ms = c.connect_ms, .read_write_ms = c.read_write_ms};
    EXPECT_EQ(ex.Send(id()), c.want) << c.name;
    // This holds for the stall as well: a status line that has arrived is not passed on while the
    // rest of the answer is missing.
    EXPECT_EQ(ex.resp.status, 999u) << c.name;
  }
  // Lets the handlers still parked on the gate finish; otherwise they would go on waiting after
  // the cases are done.
  never->Open();
  // The zero deadline sent nothing: only the deadline and stall cases reached the server.
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST_F(TransportTest, UnknownClosedOrBrokenTransportsAnswerOne) {
  server->Handle("/x", testing::Reply(200, "x"));
  Exchange ex{.url = server->URL("/x")};
  // Neither 0 nor a number far beyond the registered one names a transport, so the lookup must
  // fail without using the value as a pointer.
  EXPECT_EQ(ex.Send(0), MIVO_SEND_FAILED);
  EXPECT_EQ(ex.Send(host->id() + 1000), MIVO_SEND_FAILED);
  EXPECT_EQ(norvale_mivo_send(reinterpret_cast<void*>(id()), nullptr, &ex.resp), MIVO_SEND_FAILED);

  // A source that throws: the fault stays inside the callback.
  auto throwing = HostTransport::Register(BaseTransport{
      [](const Context&) -> Result<network::Transport> { throw std::runtime_error("boom"); }, server->ca_pem()});
  // The callback is a C function called by the library, so an exception has to become an ordinary
  // failure before it returns.
  EXPECT_EQ(ex.Send(throwing->id()), MIVO_SEND_FAILED);
  throwing->Close();

  // The same exchange succeeds just before Close, so the failure after it can only come from the
  // transport having left the registry.
  ASSERT_EQ(ex.Send(id()), MIVO_SEND_COMPLETE);
  host->Close();
  EXPECT_EQ(ex.Send(id()), MIVO_SEND_FAILED);
  EXPECT_EQ(server->Requests().size(), 1u);
}

// "a--b" has an empty word between its hyphens and keeps both. In "x-1a" the word starts with a
// digit, so the letter after it stays lower case.
TEST(HeaderRulesTest, CanonicalNamesAndBlocks) {
  const std::pair<std::string, std::string> names[] = {
      {"content-type", "Content-Type"}, {"X-REFERRAL-NONCE", "X-Referral-Nonce"}, {"etag", "Etag"},
      {"a--b", "A--B"},                 {"bad name", "bad name"},                 {"x-1a", "X-1a"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(CanonicalHeaderKey(in), want);
  Header h;
  h.Add("x-b", "1");
  h.Add("Set-Cookie", "a");
  h.Add("x-B", "2");
  h.Add("set-cookie", "b");
  // "x-b" and "x-B" fold into one name whose values keep the order 1, 2, although Set-Cookie was
  // added between them.
  EXPECT_EQ(HeaderBlock(h), "Set-Cookie: a\r\nSet-Cookie: b\r\nX-B: 1\r\nX-B: 2");
  EXPECT_EQ(HeaderBlock(Header{}), "");
  EXPECT_EQ(InterfaceIndexOf("127.0.0.1"), ::if_nametoindex("lo"));
  EXPECT_EQ(InterfaceIndexOf("127.0.0.1%lo"), ::if_nametoindex("lo"));
  // An address from a range reserved for documentation, which no interface should own. 0 can stand
  // for "none" because real interface indexes start at 1.
  EXPECT_EQ(InterfaceIndexOf("192.0.2.77"), 0u);
  EXPECT_EQ(InterfaceIndexOf(""), 0u);
  EXPECT_EQ(InterfaceIndexOf("nonsense"), 0u);
}

}  // namespace
}  // namespace norvale::mivo
