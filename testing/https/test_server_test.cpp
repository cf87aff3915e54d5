// The fixture itself: it records requests as sent (chunked bodies decoded,
// header names as written) and keeps connections alive between answers.
#include "testing/https/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/https/replies.h"

namespace norvale::testing {
namespace {

// Sends raw bytes to a plain server and returns everything it answers until close.
std::string Exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a write to a closed peer into an error that this check reports, where
  // SIGPIPE would end the whole test process.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string out;
  char buf[4096];
  // The loop stops at 0, when the server closes, or at an error. The last request in bytes
  // therefore has to ask for Connection: close, or recv would keep waiting on a connection held
  // open for more.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(TestServer, RecordsPipelinedRequestsOnOneConnection) {
  auto server = TestServer::Start({.tls = false});
  server->Handle("/a", Reply(200, "first"));
  server->Handle("/b", Reply(429, "", {{"Retry-After", "7"}}));
  // Both requests leave in one send. The chunk sizes 3 and 2 give abc and de, and the 0 chunk ends
  // the body, so the server has to stop exactly there to find the GET behind it.
  std::string answer = Exchange(server->port(),
                                "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nx-Lower: v\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(answer.find("first"), std::string::npos);
  EXPECT_NE(answer.find("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\n"), std::string::npos);

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, "abcde");
  // Host is field 0, so x-Lower is field 1, with its case kept.
  EXPECT_EQ(reqs[0].headers.Fields()[1], (Header::Field{"x-Lower", "v"}));
  EXPECT_EQ(reqs[1].path, "/b");
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(server->Connections(), 1);
}

TEST(TestServer, UnknownPathIs404AndStopEndsStalledAnswers) {
  auto server = TestServer::Start({.tls = false});
  // No handler is set for /nothing, but the request is still recorded and counts towards the wait
  // below.
  EXPECT_NE(Exchange(server->port(), "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n").find("404 Not Found"),
            std::string::npos);

  auto gate = std::make_shared<Gate>();
  server->Handle("/stall", ReplyStalled(100, 10, gate));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /stall HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The /nothing request was the first, so 2 means that /stall has been read. Without this wait
  // Stop could run before the server had read it, and there would be no stalled answer to end.
  ASSERT_TRUE(server->WaitForRequests(2));
  server->Stop();  // returns although the handler waits on a gate nobody opens
  ::close(fd);
}

}  // namespace
}  // namespace norvale::testing
