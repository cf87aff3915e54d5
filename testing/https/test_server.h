// A local HTTP/1.1 server for tests of every client that talks to a back end:
// plain or TLS (certificate from the run-time test CA, valid for localhost,
// 127.0.0.1 and the fake provider and back-end host names), answering each path
// with a scripted handler and recording every request it reads. It listens on
// loopback with an ephemeral port, so tests run in parallel.
//
//   auto server = TestServer::Start();
//   server->Handle("/catalogue", Reply(200, "[]", {{"Content-Type", "application/json"}}));
//   fetch(server->URL("/catalogue"));
//   EXPECT_EQ(server->Requests()[0].method, "GET");
//
// Canned handlers (exact-size and endless bodies, stalls, redirects, early
// close, raw bytes) are in replies.h; a handler may also write by hand through
// its ResponseWriter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/network/http/header.h"
#include "testing/https/test_ca.h"

namespace norvale::testing {

using network::Header;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string path;
  std::string query;    // without the '?'
  std::string version;  // "HTTP/1.1"
  Header headers;       // names as sent, in order
  std::string body;
  bool tls = false;
  int connection = 0;   // which accepted connection carried it, from 1
  std::string peer;     // the client's IPv4 address, empty for other families
};

// A latch a handler can wait on and a test opens (from any thread).
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void Open();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Stream;

class ResponseWriter {
 public:
  // Writes the status line and headers. With a length, Content-Length is added
  // and the connection may carry further requests; without one the body runs
  // until the connection closes. An empty reason is sent as "HTTP/1.1 429" alone.
  bool WriteHead(int status, const Header& headers = {}, std::optional<std::size_t> content_length = std::nullopt,
                 std::optional<std::string_view> reason = std::nullopt);
  // Body bytes; false once the client has gone or the server is stopping.
  bool Write(std::string_view data);
  // Bytes exactly as given, no framing (for malformed answers).
  bool WriteRaw(std::string_view bytes);
  // Blocks until `gate` opens (true), or the client closes, sends more or the
  // server stops (false).
  bool WaitFor(const Gate& gate);
  // Blocks until the client closes or the server stops.
  void WaitForClientClose();
  // Closes the connection after this answer.
  void CloseConnection() { close_ = true; }

  bool head_written() const { return head_written_; }

 private:
  friend class TestServer;
  ResponseWriter(Stream& stream, int stop_fd) : stream_(stream), stop_fd_(stop_fd) {}
  Stream& stream_;
  int stop_fd_;
  bool head_written_ = false;
  bool close_ = false;
  std::optional<std::size_t> declared_;
  std::size_t written_ = 0;
};

using Handler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

// Names every fixture certificate carries besides "localhost" and 127.0.0.1.
const std::vector<std::string>& FixtureHostNames();

struct TestServerOptions {
  bool tls = true;
  // Address to listen on; loopback unless a test runs in its own namespace.
  std::string bind_address = "127.0.0.1";
  std::vector<std::string> host_names = FixtureHostNames();
  const TestCA* ca = nullptr;  // TestCA::Shared() when empty
};

class TestServer {
 public:
  // Starts listening at once; aborts the test process when it cannot.
  static std::unique_ptr<TestServer> Start(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers requests for `path` (exact, without the query) with `handler`;
  // replaces an earlier handler. Unknown paths get 404.
  void Handle(std::string path, Handler handler);

  std::uint16_t port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "https://host:port" (or http), host defaulting to the listening address.
  std::string Origin(std::string_view host = {}) const;
  std::string URL(std::string_view path, std::string_view host = {}) const;
  // The CA certificate clients must trust.
  const std::string& ca_pem() const;

  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Waits (in real time, at most `limit`) until `n` requests were read.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes every connection and joins every thread; idempotent.
  void Stop();

 private:
  struct Connection;
  explicit TestServer(TestServerOptions options);
  bool Listen();
  void AcceptLoop();
  void Serve(Connection* conn);
  void ReapFinished();
  Handler Find(const std::string& path) const;

  TestServerOptions options_;
  const TestCA* ca_ = nullptr;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::unique_ptr<Connection>> live_;
};

}  // namespace norvale::testing
