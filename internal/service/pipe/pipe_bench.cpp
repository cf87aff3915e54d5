// How much the pipe's protocol and server cost over the bare socket: the
// "status" round trip as the health check makes it (connect, check the server's
// process, one request, one answer) beside an echo over a plain Unix socket that
// also takes one connection per request, both measured in the same run; and
// "status" throughput with 16 clients at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/pipe_call.h"
#include "internal/service/pipe/pipe_doubles.h"
#include "internal/service/pipe/serve_pipe.h"
#include "internal/service/pipe/test_root.h"

namespace norvale::service::pipe {
namespace {

using controller::Snapshot;

// The newline ends the request. Without it the echo server would keep reading while the client,
// which never shuts down its sending side, waits for the answer.
constexpr std::string_view kStatusLine = R"({"version":1,"id":"health","method":"status","params":{}})" "\n";

// Sorts the caller's samples in place and picks by truncated index, without interpolation. With 10
// samples p50 is index 4 (0.50 * 9 = 4.5) and p99 is index 8 (8.91), so the largest sample is left
// out.
void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// A plain echo server: accept, read one line, write it back, close.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The socket listens before the thread starts and the constructor returns, so a client may
    // connect at once; early connections wait in the backlog.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    thread_ = std::thread([this] { Run(); });
  }
  // The descriptor is closed only after the join, because Run still polls and accepts on it. An
  // idle server notices the flag within about 100 ms, when its poll times out.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void Run() {
    char buf[16384];
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The timeout lets the loop look at stop_ again when no client comes; a timeout and a failed
      // poll are handled alike.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        // Searches everything gathered so far, so a request split over several reads still ends at
        // its newline. Waiting for end of stream instead would hang, as the client holds its side
        // open for the echo.
        if (line.find('\n') != std::string::npos) break;
      }
      (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string EchoCall(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  (void)::send(fd, kStatusLine.data(), kStatusLine.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // The server closes after one answer, and that end of stream is what finishes this loop; the
  // text itself is not examined.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

void BM_BareEcho(benchmark::State& state) {
  testing::TempRoot root;
  EchoServer server(root.path() + "/echo");
  std::vector<double> micros;
  for (auto _ : state) {
    // The sample spans socket creation, connect, send and reading until the close. Its duration is
    // taken before push_back stores it, so growth of the vector counts in the benchmark's mean but
    // not in the percentiles.
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(EchoCall(server.path()));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ReportPercentiles(state, micros);
}
// Wall time is needed because the answering work runs on another thread, which the calling
// thread's CPU time would not show.
BENCHMARK(BM_BareEcho)->UseRealTime();

// Reports this process as the running service, which is true of the benchmark since the pipe is
// served from one of its own threads. PipeCall's process check therefore passes, and no real
// service manager adds to the measured time.
class ThisProcess : public ServiceStatusQuery {
 public:
  Result<platform::scm::ServiceStatus> QueryServiceStatus(std::string_view) override {
    return platform::scm::ServiceStatus{.state = platform::scm::kStateRunning, .process_id = ::getpid()};
  }
};

// The service's pipe server over the handler and service doubles.
struct RunningService {
  // The snapshot is filled in before the server thread exists, so the handler never sees it half
  // written. The wait on listening keeps the first call from dialling before the server has
  // reported itself ready.
  RunningService() {
    services.controller.snapshot = Snapshot{.state = "connected", .mode = "fastest", .protocol = "masque",
                                            .country_code = "NL", .country_name = "Netherlands",
                                            .server_name = "relay-1", .session_id = std::string(32, 'a'),
                                            .connected_at = 1767225600000, .bytes_in = 123456, .bytes_out = 65432};
    auto [c, cancel] = WithCancel(Context::Background());
    stop = cancel;
    thread = std::thread([this, c = c] { (void)servePipe(c, handler, root.path(), kPipeName, &listening); });
    listening.Wait(Context::Background());
  }
  // Cancelling makes the server return so that the join can finish. The join must come before the
  // members are destroyed, as the thread uses handler, root and listening.
  ~RunningService() {
    stop();
    thread.join();
  }
  testing::TempRoot root;
  testing::Services services;
  // Built from the doubles in services, so it has to be declared after them and is destroyed
  // before them.
  Handler handler{services.controller, services.provider, &services.analytics, services.configuration,
                  services.network};
  Event listening;
  CancelFunc stop;
  std::thread thread;
};

// Server start and stop lie outside the loop. A sample holds the dial, the process check, the
// request and the decoded reply, which is one more step than the echo's connect, send and read.
void BM_StatusRoundTrip(benchmark::State& state) {
  RunningService service;
  ThisProcess scm;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = PipeCall(Context::Background(), "status", service.root.path(), scm);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!got.ok()) state.SkipWithError("status call failed");
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// Owned by thread 0 of the throughput run, which creates it before the loop and deletes it after;
// the other threads just read the pointer inside the loop.
RunningService* g_shared = nullptr;

void BM_StatusThroughput(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = new RunningService();
  ThisProcess scm;
  // Other threads wait for the server at the first iteration's barrier.
  for (auto _ : state) {
    auto got = PipeCall(Context::Background(), "status", g_shared->root.path(), scm);
    if (!got.ok()) state.SkipWithError("status call failed");
  }
  // The iteration count is per thread and the library adds the threads' items up: 16 threads of
  // 1000 calls report 16000 items, so the rate is that of the whole server.
  state.SetItemsProcessed(state.iterations());
  // The loop ends with a barrier as well, so no other thread is still calling when the server is
  // deleted.
  if (state.thread_index() == 0) {
    delete g_shared;
    g_shared = nullptr;
  }
}
// One client gives the base figure for the run with kMaxConnections clients, where each thread has
// at most one connection open at a time.
BENCHMARK(BM_StatusThroughput)->Threads(1)->Threads(kMaxConnections)->UseRealTime();

}  // namespace
}  // namespace norvale::service::pipe

BENCHMARK_MAIN();
