// The local HTTP/1.1 test server (see test_server.h): one thread accepts, one
// thread per connection reads requests and runs the handlers. Blocking sockets;
// Stop shuts every socket down so blocked threads return, then joins them.
#include "testing/https/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/network/http/status_text.h"

namespace norvale::testing {

namespace {

// Serves recorded HTTP/1.1 exchanges over plain or TLS sockets. Start prepares the certificate and
// listening socket before launching the accept thread, which gives each connection a thread
// running Serve. Serve reads a request, records it, runs the handler found for its path, and then
// reuses or closes the connection according to what the ResponseWriter noted. One mutex guards the
// handlers, the recorded requests and the list of live connections. Setup failures abort the
// process here instead of being returned.
[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "test server: {}\n", what);
  std::abort();
}

constexpr std::size_t kMaxHead = 64 * 1024;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS state but not the descriptor, which Serve closes afterwards.
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  int fd() const { return fd_; }

  // Bytes read into `buf`; 0 at the end of the stream or on failure.
  std::size_t Read(char* buf, std::size_t n) {
    if (ssl_) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        // SSL_write takes an int length, so each call is capped at 1 MiB and the loop sends the
        // rest.
        int put = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      } else {
        // MSG_NOSIGNAL makes a vanished client an ordinary error instead of a SIGPIPE.
        ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      }
    }
    return true;
  }

  bool Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  void Shutdown() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Owned by live_ until ReapFinished or Stop moves it out and joins its thread. Serve holds a raw
// pointer to it, so it must not be destroyed before that join.
struct TestServer::Connection {
  // Set to -1 under the server's mutex once closed, so Stop skips it.
  int fd = -1;
  int id = 0;
  std::string peer;  // the client's IPv4 address
  std::thread thread;
  // Stored as Serve's last act, which tells ReapFinished that a join will not wait long.
  std::atomic<bool> done{false};
};

// ---- Gate ----

Gate::Gate() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (fd_ < 0) Die("eventfd");
}
Gate::~Gate() { ::close(fd_); }
// Nothing reads the counter back, so the descriptor stays readable: an opened gate stays open, for
// later waiters as well.
void Gate::Open() {
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// ---- ResponseWriter ----

bool ResponseWriter::WriteHead(int status, const Header& headers, std::optional<std::size_t> content_length,
                               std::optional<std::string_view> reason) {
  // An explicit reason wins over the standard one. If the result is empty, the status line ends
  // right after the number, without a trailing space.
  std::string why = reason ? std::string(*reason) : std::string(network::StandardReason(status));
  std::string head = why.empty() ? fmt::format("HTTP/1.1 {}\r\n", status) : fmt::format("HTTP/1.1 {} {}\r\n", status, why);
  for (const auto& [name, value] : headers.Fields()) head += fmt::format("{}: {}\r\n", name, value);
  if (content_length) {
    head += fmt::format("Content-Length: {}\r\n", *content_length);
  } else {
    head += "Connection: close\r\n";
    // Without a length, only the end of the connection tells the client where the body stops.
    close_ = true;
  }
  head += "\r\n";
  // Set even if the send below fails, so Serve does not try to add a 500.
  head_written_ = true;
  declared_ = content_length;
  return stream_.WriteAll(head);
}

bool ResponseWriter::Write(std::string_view data) {
  if (!stream_.WriteAll(data)) {
    close_ = true;
    return false;
  }
  // Counts body bytes for Serve to compare with the declared length. A failed write adds nothing,
  // but has already marked the connection for closing.
  written_ += data.size();
  return true;
}

bool ResponseWriter::WriteRaw(std::string_view bytes) {
  // Raw bytes may hold a whole answer or none, so Serve must neither add a 500 nor reuse the
  // connection.
  head_written_ = true;
  close_ = true;
  return stream_.WriteAll(bytes);
}

bool ResponseWriter::WaitFor(const Gate& gate) {
  // Watches the gate, the client and the server's stop signal. POLLIN is included for the client
  // because a TLS close notice arrives as data, so further bytes from the client also end the
  // wait.
  pollfd fds[3] = {{gate.fd(), POLLIN, 0}, {stream_.fd(), POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Checked first, so an open gate wins even if the client has left by then.
    if (fds[0].revents & POLLIN) return true;
    close_ = true;
    return false;
  }
}

void ResponseWriter::WaitForClientClose() {
  // Incoming data does not end this wait, only the client closing its side, a socket error or
  // Stop.
  pollfd fds[2] = {{stream_.fd(), POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  close_ = true;
}

// ---- TestServer ----

const std::vector<std::string>& FixtureHostNames() {
  // A wildcard covers exactly one label: a.norvale.test matches, a.b.norvale.test does not. A
  // plain name does not cover its subdomains, so those need entries of their own.
  static const std::vector<std::string> names = {
      "localhost",   "*.norvale.test", "ipify.test",  "ip-api.test",
      "ipinfo.test", "ipstack.test",   "dashboard.ipstack.test", "lookup.test",
  };
  return names;
}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {}

std::unique_ptr<TestServer> TestServer::Start(TestServerOptions options) {
  std::signal(SIGPIPE, SIG_IGN);  // a client may leave while a TLS write is under way
  std::unique_ptr<TestServer> s(new TestServer(std::move(options)));
  // A CA given in the options is borrowed and must outlive the server.
  s->ca_ = s->options_.ca ? s->options_.ca : &TestCA::Shared();
  if (s->options_.tls) {
    std::vector<std::string> ips = {"127.0.0.1"};
    if (s->options_.bind_address != "127.0.0.1" && s->options_.bind_address != "0.0.0.0") ips.push_back(s->options_.bind_address);
    auto issued = s->ca_->Issue(s->options_.host_names, ips);
    if (!issued.ok()) Die(issued.error().text());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) Die("SSL_CTX_new");
    s->ssl_ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    BIO* cb = BIO_new_mem_buf(issued->cert_pem.data(), static_cast<int>(issued->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issued->key_pem.data(), static_cast<int>(issued->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      Die("load server certificate");
    }
    // The context holds its own references, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Listening first means port_ is set and clients can connect once Start returns, even if the
  // accept thread has yet to run.
  if (!s->Listen()) Die("listen");
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

TestServer::~TestServer() {
  // Connection threads use the TLS context, so they must be joined before it is freed.
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

bool TestServer::Listen() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stop_fd_ < 0 || listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, and getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options_.bind_address.c_str(), &addr.sin_addr) != 1) return false;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::listen(listen_fd_, 64) != 0) return false;
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

std::string TestServer::Origin(std::string_view host) const {
  // Any other host must resolve to this server in the client, for example through LoopbackNetwork.
  std::string h = host.empty() ? options_.bind_address : std::string(host);
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", h, port_);
}

std::string TestServer::URL(std::string_view path, std::string_view host) const { return Origin(host) + std::string(path); }

const std::string& TestServer::ca_pem() const { return ca_->cert_pem(); }

void TestServer::Handle(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler for the same path. The lock allows this while requests are being
  // served.
  handlers_[std::move(path)] = std::move(handler);
}

Handler TestServer::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(path);
  // Returns a copy, so the handler runs without the lock and may block, or be replaced meanwhile.
  // An empty Handler leads to the 404 in Serve.
  return it == handlers_.end() ? Handler() : it->second;
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Requests recorded before the call count too. They are recorded before their handler runs, so
  // true does not mean they were answered.
  return recorded_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void TestServer::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, so other threads can still use the server's tables.
  for (auto& c : finished) c->thread.join();
}

void TestServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Reaping on each accept keeps finished threads from piling up in a long test.
    ReapFinished();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    if (from.ss_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
      conn->peer = text;
    }
    conn->id = ++connections_;
    Connection* raw = conn.get();
    std::lock_guard lock(mu_);
    // If Stop began after the poll, the connection is dropped here and no thread is started for
    // it.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // live_ takes ownership before the thread starts, so `raw` stays valid for as long as Serve
    // runs.
    live_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

namespace {

// Reads one request from `stream` (with `buf` holding bytes already read);
// nothing when the client closed or sent something that is not HTTP/1.1.
std::optional<RecordedRequest> ReadRequest(Stream& stream, std::string& buf) {
  char chunk[16 * 1024];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass 64 KiB by up to one 16 KiB chunk.
    if (buf.size() > kMaxHead) return std::nullopt;
    std::size_t got = stream.Read(chunk, sizeof chunk);
    if (got == 0) return std::nullopt;
    buf.append(chunk, got);
  }
  std::string head = buf.substr(0, end);
  // What remains is the start of the body or of the next request, so `buf` must persist between
  // calls.
  buf.erase(0, end + 4);

  RecordedRequest r;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // Splitting at the first and last space keeps any spaces inside the target.
  std::size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b == a) return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  r.version = line.substr(b + 1);
  std::size_t q = r.target.find('?');
  // "/json?x=1" gives path "/json" and query "x=1". Without '?', `q` is npos and the whole target
  // is the path.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string field = head.substr(pos, next - pos);
    std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      r.headers.Add(field.substr(0, colon), value);
    }
    pos = next + 2;
  }

  // `want` is the total size `buf` must reach, not the number of bytes to add.
  auto fill = [&](std::size_t want) {
    while (buf.size() < want) {
      std::size_t got = stream.Read(chunk, sizeof chunk);
      if (got == 0) return false;
      buf.append(chunk, got);
    }
    return true;
  };
  if (Lower(r.headers.Get("Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t crlf;
      while ((crlf = buf.find("\r\n")) == std::string::npos) {
        if (!fill(buf.size() + 1)) return std::nullopt;
      }
      // Parsing stops at the first non-hex character, so a chunk extension is ignored: "1a;x=y"
      // gives 26.
      std::size_t size = std::strtoul(buf.substr(0, crlf).c_str(), nullptr, 16);
      buf.erase(0, crlf + 2);
      if (size == 0) {
        while ((crlf = buf.find("\r\n")) != 0) {  // trailers up to the empty line
          if (crlf == std::string::npos) {
            if (!fill(buf.size() + 1)) return std::nullopt;
            continue;
          }
          buf.erase(0, crlf + 2);
        }
        buf.erase(0, 2);
        break;
      }
      // The extra two bytes are the line break after the chunk's data, which is dropped along with
      // it.
      if (!fill(size + 2)) return std::nullopt;
      r.body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  } else if (std::string cl = r.headers.Get("Content-Length"); !cl.empty()) {
    std::size_t size = std::strtoul(cl.c_str(), nullptr, 10);
    if (!fill(size)) return std::nullopt;
    r.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return r;
}

}  // namespace

void TestServer::Serve(Connection* conn) {
  SSL* ssl = nullptr;
  if (options_.tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, conn->fd);
  }
  {
    // The inner scope destroys the Stream, and its TLS state, before the descriptor is closed
    // below.
    Stream stream(conn->fd, ssl);
    if (stream.Handshake()) {
      std::string buf;
      while (!stopping_.load()) {
        auto req = ReadRequest(stream, buf);
        if (!req) break;
        req->tls = options_.tls;
        req->connection = conn->id;
        req->peer = conn->peer;
        {
          std::lock_guard lock(mu_);
          // Recorded before the handler runs, so a test can see a request whose answer is still
          // held back by a Gate.
          requests_.push_back(*req);
        }
        recorded_cv_.notify_all();
        ResponseWriter w(stream, stop_fd_);
        if (Handler h = Find(req->path)) {
          h(*req, w);
        } else {
          std::string body = "no handler for " + req->path;
          w.WriteHead(404, {{"Content-Type", "text/plain"}}, body.size());
          w.Write(body);
        }
        if (!w.head_written()) {
          // A handler that wrote nothing still yields an answer, so the client is not left
          // waiting.
          w.WriteHead(500, {}, 0);
        }
        bool wants_close = Lower(req->headers.Get("Connection")) == "close";
        // Reuse requires the exact declared length. If 10 bytes were declared and 4 sent, the
        // client would read the next answer's head as the missing 6.
        if (w.close_ || wants_close || (w.declared_ && w.written_ != *w.declared_)) break;
      }
      stream.Shutdown();
    }
    ERR_clear_error();
  }
  {
    // Closing under the lock keeps Stop from shutting down a descriptor number that has already
    // been reused.
    std::lock_guard lock(mu_);
    ::shutdown(conn->fd, SHUT_RDWR);
    ::close(conn->fd);
    conn->fd = -1;
  }
  conn->done.store(true);
}

void TestServer::Stop() {
  // Only the first call does the work, so the destructor can call this after an explicit Stop.
  if (stopping_.exchange(true)) return;
  // The stop signal is never read back, so it wakes the accept loop and every handler waiting on
  // it.
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined first, so no connection can be added to live_ after it is emptied.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& c : live_) {
      // Wakes threads blocked in a read or write. Their owners still close the descriptors.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    all.swap(live_);
  }
  // Joined without the lock, which Serve needs in order to finish. The stop descriptor is closed
  // only afterwards, because handlers may still be polling it.
  for (auto& c : all) c->thread.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

}  // namespace norvale::testing
