// Start to CONNECTED and SIGTERM to exit of one OpenVPN server attempt against
// a real relay, beside the baseline of the same openvpn program started by hand
// with the same configuration and driven over its management port with the
// fewest commands (password, "state on", "hold release" at the hold; "signal
// SIGTERM").
// Both run in the same process and namespaces, one after the other.
//
// Needs a network namespace of its own: run it as
//   unshare -n build/<dir>/internal/vpn/openvpn/vpn_openvpn_connect_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/vpn/openvpn/attempt.h"
#include "internal/vpn/openvpn/management_dialogue.h"
#include "testing/openvpn/relay.h"

// Handed to posix_spawn, so that the hand-started program gets the same environment as this
// process.
extern char** environ;

namespace norvale::vpn::openvpn {
namespace {

namespace fs = std::filesystem;
namespace lab = norvale::testing::openvpn;
using Clock = std::chrono::steady_clock;

// Must be the same name in both places that use it: BuildClientSide sets the device up under it,
// and the attempt's configuration refers to it.
constexpr char kTun[] = "nvtun7";

// The relay is started with the namespace and the CA, so it is declared after them and destroyed
// before them.
struct Lab {
  std::unique_ptr<norvale::testing::netns::PeerNamespace> peer;
  std::unique_ptr<norvale::testing::TestCA> ca;
  std::unique_ptr<lab::Relay> relay;
  std::string dir;
  catalogue::Server server;
};
// Points at a local of main and owns nothing. It is set before the benchmarks run, as their
// functions have no parameter through which to receive it.
Lab* g_lab = nullptr;

// The real management side; Stop (which begins with "signal SIGTERM") is timed.
class TimedManagement final : public Management {
 public:
  // The target must outlive the attempt. It is written on the attempt's thread and read only after
  // that thread has been joined, so it needs no lock.
  explicit TimedManagement(std::optional<Clock::duration>* stop_took) : stop_took_(stop_took) {}
  Error Run(const Context& ctx, const ManagementSession& s) override { return inner_.Run(ctx, s); }
  bool Stop(const ManagementSession& s) override {
    // The span covers the whole of Stop, the request as well as the wait for the program to end.
    const auto start = Clock::now();
    bool ended = inner_.Stop(s);
    *stop_took_ = Clock::now() - start;
    return ended;
  }

 private:
  OpenVPNManagement inner_;
  std::optional<Clock::duration>* stop_took_;
};

// The two times count only when error is empty; callers check it first.
struct AttemptRun {
  Clock::duration to_connected{};
  Clock::duration stop{};
  std::map<std::string, std::string> files;  // what the attempt wrote, by base name
  // PrepareHandFiles needs it to find the attempt's paths inside the configuration.
  std::string attempt_dir;
  std::string error;
};

// Runs one complete attempt on a thread of its own, waits for the first "connected", then cancels
// and joins. A single run thus yields both times: start to connected from the update, and the stop
// time from TimedManagement.
AttemptRun RunAttempt() {
  AttemptRun out;
  std::optional<Clock::duration> stop_took;
  OpenVPNDeps d;
  // Just the addresses of the lab matter here. Filters, routes and DNS are replaced by functions
  // that succeed at once, so the times show the program and the management dialogue and not the
  // cost of system changes.
  d.physicalAdapter = [](const Context&) -> Result<network::Adapter> {
    return network::Adapter{.index = norvale::testing::netns::IndexOf(lab::kClientLink),
                            .address = lab::kClientAddress,
                            .gateway = lab::kRelayAddress};
  };
  // Merely a number to pass around: the functions below that receive it ignore it.
  d.ownedAdapter = [](std::string_view) -> Result<std::uint64_t> { return std::uint64_t{0x1000000}; };
  d.deviceName = [](std::uint64_t) -> Result<std::string> { return std::string(kTun); };
  d.protectAdapter = [](std::uint64_t) { return Error(); };
  d.protectConnectedAdapter = [](const Context&, std::uint64_t) { return Error(); };
  d.cleanupProtection = [] { return Error(); };
  d.setOwnedInterface = [](std::uint64_t, int) { return Error(); };
  d.prepareEndpointRoute = [](const Context&, const std::string&, const network::Adapter&) { return Error(); };
  d.recoverEndpointRoute = [] { return Error(); };
  d.cleanupRoute = [](const Context&, std::uint64_t) { return Error(); };
  d.sendDNSThroughTunnel = [] {};
  d.newManagement = [&stop_took] { return std::make_unique<TimedManagement>(&stop_took); };
  d.dataDir = g_lab->dir + "/data";
  d.programPath = []() -> Result<std::string> { return std::string(lab::kOpenVpnProgram); };
  // Keeps a copy of what is written, because the attempt's own folder does not outlive the
  // attempt, while the baseline needs the same contents later.
  d.files.writeFile = [&out](const std::string& path, std::string_view data) {
    out.files[fs::path(path).filename().string()] = std::string(data);
    out.attempt_dir = fs::path(path).parent_path().string();
    return WritePrivateFile(path, data);
  };

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> connected_at;
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct NoTiming final : Timing {
    void mark(std::string_view) override {}
    std::string line(std::string_view) const override { return {}; }
    std::string failed(const Error&) const override { return {}; }
  } timing;
  const auto start = Clock::now();
  std::thread attempt([&] {
    Error err = openVPNServer(d, ctx, store::Settings{}, timing, [&](const controller::Update& u) {
      if (u.state != "connected") return;
      std::lock_guard lock(mu);
      // Further updates also carry the state "connected", for instance those with new byte counts,
      // so only the first one may set the time.
      if (!connected_at) connected_at = Clock::now();
      cv.notify_all();
    }, g_lab->server);
    std::lock_guard lock(mu);
    // The cancel further down ends a good run with this very text, so it does not count as a
    // failure. Any other error is stored and also wakes the waiting thread before the 60 seconds
    // are up.
    if (err.text() != "context canceled") out.error = err.text();
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return connected_at.has_value() || !out.error.empty(); });
  }
  // Needed on each path, the timeout included: an attempt still in session would otherwise keep
  // join waiting.
  cancel();
  attempt.join();
  if (!connected_at) {
    if (out.error.empty()) out.error = "no CONNECTED within 60 s";
    return out;
  }
  out.to_connected = *connected_at - start;
  // Without a value Stop never ran, and there is no stop time to report.
  if (!stop_took) {
    out.error = "the program was not stopped";
    return out;
  }
  out.stop = *stop_took;
  return out;
}

// Each iteration runs a full attempt, its stop included, but hands only the first part to the
// library as its time.
void BM_AttemptStartToConnected(benchmark::State& state) {
  for (auto _ : state) {
    AttemptRun r = RunAttempt();
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.to_connected).count());
  }
}

// Repeats the same full attempt and reports the stop alone; the time to connect is not part of the
// result.
void BM_AttemptSigtermToExit(benchmark::State& state) {
  for (auto _ : state) {
    AttemptRun r = RunAttempt();
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.stop).count());
  }
}

// The baseline's files: the attempt's own, moved to a folder of the baseline's
// with a management port of its own.
struct HandFiles {
  std::string config_path;
  std::string password;
  int port = 0;
};

// Runs one attempt just to obtain its files, so the baseline uses the very configuration that the
// attempt generates. Gives nothing if that attempt fails or its configuration has no management
// line.
std::optional<HandFiles> PrepareHandFiles() {
  AttemptRun r = RunAttempt();
  if (!r.error.empty() || !r.files.contains("connection.ovpn")) return std::nullopt;
  const std::string dir = g_lab->dir + "/hand";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto port = ChooseManagementPort();
  if (!port.ok()) return std::nullopt;
  std::string config = r.files["connection.ovpn"];
  // The search goes on from the place just replaced. It comes to an end because the new folder's
  // path does not contain the old one.
  for (std::size_t at = config.find(r.attempt_dir); at != std::string::npos; at = config.find(r.attempt_dir, at))
    config.replace(at, r.attempt_dir.size(), dir);
  const std::string management = "management 127.0.0.1 ";
  const std::size_t line = config.find(management);
  if (line == std::string::npos) return std::nullopt;
  const std::size_t port_end = config.find(' ', line + management.size());
  config.replace(line + management.size(), port_end - line - management.size(), std::to_string(*port));
  std::ofstream(dir + "/connection.ovpn") << config;
  std::ofstream(dir + "/auth.txt") << r.files["auth.txt"];
  std::ofstream(dir + "/management.txt") << r.files["management.txt"];
  // The file ends in a newline, and the baseline adds its own when sending. Left in place, it
  // would send an empty line between the password and the first command.
  std::string password = r.files["management.txt"];
  while (!password.empty() && password.back() == '\n') password.pop_back();
  return HandFiles{.config_path = dir + "/connection.ovpn", .password = password, .port = *port};
}

// The program opens its port some time after the start, so a refused connection is tried again
// every 10 ms with a fresh socket. That pause is also the most a late retry adds to the measured
// time, apart from scheduling. The caller owns the returned descriptor; -1 means that time ran
// out.
int ConnectManagement(int port, Clock::time_point until) {
  while (Clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Reads until a line holds `needle`; false on end of stream or at `until`.
bool ReadUntil(int fd, std::string_view needle, Clock::time_point until) {
  // Collects all reads of this call, so a needle split over two of them is still found. Whatever
  // was read past the needle is lost on return, so the next needle must be one that can arrive
  // only after the next command.
  std::string buffer;
  char chunk[4096];
  while (buffer.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides whether
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Does the same complete run for both benchmarks; time_stop merely selects which of the two spans
// is reported. The files are prepared once, outside the measured loop.
void BM_HandStartedStartToConnectedAndSigterm(benchmark::State& state, bool time_stop) {
  auto files = PrepareHandFiles();
  if (!files) {
    state.SkipWithError("the attempt did not connect, so there is no configuration to start by hand");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    pid_t pid = -1;
    const std::string log = g_lab->dir + "/hand/openvpn.log";
    const char* argv[] = {"openvpn", "--config", files->config_path.c_str(), "--log", log.c_str(), nullptr};
    if (::posix_spawn(&pid, lab::kOpenVpnProgram, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("posix_spawn");
      return;
    }
    // One limit for connecting, the hold and the connection together, counted from the start and
    // not renewed for each step.
    const auto until = start + std::chrono::seconds(60);
    int fd = ConnectManagement(files->port, until);
    // The password and "state on"; "hold release" once the program holds.
    const std::string hello = files->password + "\nstate on\n";
    const std::string release = "hold release\n";
    // Stops at the first step that fails. The order matters: the release goes out only after the
    // program has reported its hold, and CONNECTED can come only after the release.
    const bool connected = fd >= 0 && ::write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()) &&
                           ReadUntil(fd, ">HOLD:", until) &&
                           ::write(fd, release.data(), release.size()) == static_cast<ssize_t>(release.size()) &&
                           ReadUntil(fd, ",CONNECTED,SUCCESS", until);
    // Ends the first span and begins the second, so it is taken before the signal is sent.
    const auto connected_at = Clock::now();
    const std::string term = "signal SIGTERM\n";
    if (fd >= 0) (void)::write(fd, term.data(), term.size());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The second span ends when waitpid has collected the process, not when the management
    // connection closes.
    const auto exited_at = Clock::now();
    if (fd >= 0) ::close(fd);
    // Looked at only after waitpid, so a run that failed leaves no zombie process behind.
    if (!connected) {
      state.SkipWithError("the hand-started program did not connect");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(time_stop ? exited_at - connected_at : connected_at - start).count());
  }
}

// Manual time makes the library use the spans set above instead of timing the loop. The iteration
// count is fixed because each one is a real connection, and attempt and baseline are registered in
// pairs so that their results stand next to each other.
BENCHMARK(BM_AttemptStartToConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandStartedStartToConnectedAndSigterm, start_to_connected, false)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttemptSigtermToExit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandStartedStartToConnectedAndSigterm, sigterm_to_exit, true)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The namespaces, the relay and the persistent TUN device, once for the run.
Error BuildLab(Lab& l) {
  if (!fs::exists(lab::kOpenVpnProgram)) return Error::New("openvpn is installed by scripts/setup");
  auto peer = norvale::testing::netns::PeerNamespace::Create();
  if (!peer.ok()) return peer.error();
  l.peer = std::move(*peer);
  // Runs before the relay is started, as the relay is reached over the link set up here.
  NV_RETURN_IF_ERROR(lab::BuildClientSide(*l.peer, kTun));
  char tmpl[] = "/tmp/norvale-openvpn-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::Sys(errno, "mkdtemp");
  l.dir = tmpl;
  fs::create_directories(l.dir + "/data");
  fs::create_directories(l.dir + "/relay");
  auto ca = norvale::testing::TestCA::Create();
  if (!ca.ok()) return ca.error();
  l.ca = std::move(*ca);
  // Takes the namespace and the CA by reference; both already sit in the lab and stay there as
  // long as the relay.
  auto relay = lab::Relay::Start(*l.peer, *l.ca, {.dir = l.dir + "/relay"});
  if (!relay.ok()) return relay.error();
  l.relay = std::move(*relay);
  // The profile comes from the running relay, so it can be asked for only after a successful
  // start.
  l.server = {.id = "relay-1", .host = "relay-1", .ip = lab::kRelayAddress, .country_code = "JP",
              .country_name = "Japan", .profile = l.relay->Profile()};
  return {};
}

}  // namespace
}  // namespace norvale::vpn::openvpn

int main(int argc, char** argv) {
  using namespace norvale::vpn::openvpn;
  benchmark::Initialize(&argc, argv);
  // Comes before anything is built, because the lab creates links and a TUN device that must not
  // appear in the host's own network.
  if (norvale::Error err = norvale::testing::netns::CheckNotHostNamespace()) {
    std::fprintf(stderr, "run this benchmark in a network namespace of its own (unshare -n): %s\n",
                 err.text().c_str());
    return 1;
  }
  Lab l;
  if (norvale::Error err = BuildLab(l)) {
    std::fprintf(stderr, "lab: %s\n", err.text().c_str());
    return 1;
  }
  g_lab = &l;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The relay goes first, as it works in a folder below the one removed next.
  l.relay.reset();
  fs::remove_all(l.dir);
  // The TUN device is persistent and does not vanish with the programs that used it, so it has to
  // be taken down explicitly.
  norvale::testing::openvpn::TearDownClientSide(kTun);
  return 0;
}
