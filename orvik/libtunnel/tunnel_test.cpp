// The session facade's states, on a stand-in for MaintainTunnel that runs the
// callbacks the test asks for on the session task: starts refused in states
// 1, 2 and 3, a document that is not JSON, a loss after the handshake, stale
// callbacks, Stop without a session, StopAndWait on an ended context, and the
// byte counters of the device chain.
#include "orvik/libtunnel/tunnel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "orvik/api/base64.h"
#include "orvik/api/ec_key.h"
#include "orvik/config/credentials.h"
#include "orvik/libtunnel/socket_handle.h"
#include "testing/masque/test_pki.h"

namespace norvale::orvik::libtunnel {
namespace {

using tunnel::MaintainTunnelConfig;

// A TUN device whose reads hand out injected packets and which records its
// close.
class FakeTun final : public platform::tun::Device {
 public:
  // Waits until a packet is injected or the device is closed, then hands out one packet per call.
  // It goes to bufs[0] starting at `offset`, so that buffer must have room for `offset` plus the
  // packet's length.
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    // Checked before the queue, so a close wins and packets still queued are not delivered.
    if (closed_) return platform::tun::ErrDeviceClosed;
    std::vector<std::uint8_t> p = std::move(in_.front());
    in_.pop_front();
    std::copy(p.begin(), p.end(), bufs[0].begin() + static_cast<std::ptrdiff_t>(offset));
    sizes[0] = p.size();
    return std::size_t{1};
  }
  // Drops the data and reports all buffers as written; the byte counts a test checks therefore
  // come from the layer above this device.
  Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t) override {
    std::lock_guard lock(mu_);
    if (closed_) return platform::tun::ErrDeviceClosed;
    return bufs.size();
  }
  std::size_t BatchSize() const override { return 1; }
  // The notify matters as much as the flag: a Read with an empty queue sleeps on cv_ and would
  // otherwise not see the close.
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Inject(std::vector<std::uint8_t> p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_;
  bool closed_ = false;
};

// MaintainTunnel's stand-in: runs until the session's context ends (or, when
// held, until released), running the test's commands on the session task.
class FakeMaintain {
 public:
  using Command = std::function<void(const MaintainTunnelConfig&)>;

  void Run(const Context& ctx, const MaintainTunnelConfig& config) {
    // The end of the context is not guarded by mu_, so the callback takes the lock before it
    // notifies; otherwise the wake-up could fall between the wait's check and its sleep. The
    // subscription is made before the lock is taken and destroyed after it is released, which lets
    // the callback get mu_ at either end.
    Subscription sub = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++runs_;
    last_ = config;
    cv_.notify_all();
    for (;;) {
      // A pending command counts even after the context has ended, so the queue is drained before
      // Run returns. While hold_ is set, the end of the context alone does not satisfy the wait.
      cv_.wait(lock, [&] { return !commands_.empty() || (ctx.Done() && !hold_); });
      if (commands_.empty()) return;
      Command c = std::move(commands_.front());
      commands_.pop_front();
      // The command runs unlocked because the callbacks it triggers may end the context, whose
      // callback above needs mu_.
      lock.unlock();
      c(config);
      lock.lock();
      // Counted only after the command has returned, which is what lets Do's caller look at the
      // effects at once.
      ++done_;
      cv_.notify_all();
    }
  }

  // Runs `c` on the session task and waits for it.
  void Do(Command c) {
    std::unique_lock lock(mu_);
    commands_.push_back(std::move(c));
    // The target includes whatever is still queued ahead: with one command done and none pending,
    // the new one makes it 2. The wait has no time limit, so a run must be active; the tests call
    // WaitRuns first.
    std::size_t want = done_ + commands_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= want; });
  }
  // Setting it false must notify, since a Run whose context has already ended is asleep and has to
  // test its condition again.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Counts runs started since the fixture was built, not runs active now: a second session is
  // awaited with 2. Gives up after ten seconds and returns false.
  bool WaitRuns(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Returns a copy, so a test can keep a session's callbacks and device and use them after that
  // session has ended.
  MaintainTunnelConfig last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> commands_;
  std::size_t done_ = 0;
  int runs_ = 0;
  bool hold_ = false;
  MaintainTunnelConfig last_;
};

// fcntl fails on a closed descriptor. The answer is about the number, so ask before another open
// can reuse it.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class TunnelFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogOutput(
        [this](std::string_view line) {
          // Lines can arrive from the session task while the test thread searches the log, hence a
          // mutex of its own.
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        LogZone::kUtc);
    config::ResetConfigForTesting();
    SetMaintainTunnelForTesting([this](const Context& ctx, const MaintainTunnelConfig& c) { fake_.Run(ctx, c); });
    auto client = api::GenerateEcKeyPair();
    auto endpoint = api::GenerateEcKeyPair();
    ASSERT_TRUE(client.ok() && endpoint.ok());
    nlohmann::json doc = {{"private_key", api::EncodeBase64(client->private_key)},
                          {"endpoint_v4", "127.0.0.1"},
                          {"endpoint_pub_key", norvale::testing::Pem("PUBLIC KEY", endpoint->public_key)},
                          {"ipv4", "172.16.0.2"}};
    document_ = doc.dump();
  }
  void TearDown() override {
    // Comes first, so that a session left over by a failed assertion is stopped while the hook and
    // the log sink still point at this fixture.
    Stop();
    SetMaintainTunnelForTesting(nullptr);
    config::ResetConfigForTesting();
    ResetLogOutput();
  }

  // What a start was given, kept by the test: the shared device can be asked whether it was
  // closed, and the descriptor's number checked, after the facade has let go of them.
  struct Started {
    std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Error err;
  };
  Started Start(std::string_view document) {
    Started s;
    s.err = StartDevice(document, s.tun, s.fd);
    return s;
  }
  std::size_t LogCount() {
    std::lock_guard lock(log_mu_);
    return log_.size();
  }
  bool HasLog(std::string_view text) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  FakeMaintain fake_;
  std::string document_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

void Handshake(const MaintainTunnelConfig& c) { c.on_handshake_complete(nullptr); }

TEST_F(TunnelFacadeTest, StartConnectStop) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(StateNow(), StateConnecting);
  ASSERT_TRUE(fake_.WaitRuns(1));
  MaintainTunnelConfig c = fake_.last();
  EXPECT_EQ(c.keepalive_period, 30s);
  EXPECT_EQ(c.initial_packet_size, 1200);
  EXPECT_EQ(c.mtu, 1200);
  EXPECT_EQ(c.reconnect_delay, 1s);
  EXPECT_EQ(c.pre_opened_udp_conn, a.fd);
  // Do returns after the callback has finished, so the state can be read next without polling.
  fake_.Do(Handshake);
  EXPECT_EQ(StateNow(), StateConnected);
  EXPECT_EQ(LastError(), "");
  Stop();
  EXPECT_EQ(StateNow(), StateDisconnected);
  EXPECT_TRUE(a.tun->closed());
  EXPECT_FALSE(FdOpen(a.fd));
  EXPECT_TRUE(HasLog("[libtunnel] Stop: canceling context and closing tun device"));
}

TEST_F(TunnelFacadeTest, AStartIsRefusedUnlessDisconnected) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(fake_.WaitRuns(1));
  // One session serves both passes: the first finds it connecting, the second completes the
  // handshake before trying again.
  for (std::int32_t state : {StateConnecting, StateConnected}) {
    if (state == StateConnected) fake_.Do(Handshake);
    Started b = Start(document_);
    EXPECT_EQ(b.err.text(), fmt::format("tunnel not in disconnected state: {}", state));
    EXPECT_TRUE(b.tun->closed()) << "the device it was given is closed";
    EXPECT_FALSE(FdOpen(b.fd)) << "and the socket";
    EXPECT_FALSE(a.tun->closed()) << "the running session is left alone";
    EXPECT_TRUE(FdOpen(a.fd));
    EXPECT_EQ(StateNow(), state);
  }
  Stop();

  // State 3: a document that is not JSON. Its text never shows.
  const std::string secret = R"({"private_key": "U0VDUkVULUtFWS1NQVRFUklBTA==", oops)";
  Started bad = Start(secret);
  ASSERT_TRUE(bad.err);
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(bad.err.text().rfind("parse config: ", 0), 0u) << bad.err.text();
  // Looks for just the first eight characters of the key, so an error quoting a shortened piece of
  // the document fails too.
  EXPECT_EQ(bad.err.text().find("U0VDUkVU"), std::string::npos) << bad.err.text();
  EXPECT_EQ(StateNow(), StateError);
  EXPECT_EQ(LastError(), bad.err.text());
  EXPECT_TRUE(bad.tun->closed());
  EXPECT_FALSE(FdOpen(bad.fd));
  EXPECT_TRUE(HasLog("[libtunnel] error: parse config: "));

  // A good document does not help here: the error state lasts until Stop, and the refusal must not
  // replace the stored error.
  Started c = Start(document_);
  EXPECT_EQ(c.err.text(), "tunnel not in disconnected state: 3");
  EXPECT_TRUE(c.tun->closed());
  EXPECT_EQ(LastError(), bad.err.text()) << "untouched";
  Stop();
  EXPECT_EQ(StateNow(), StateDisconnected);
  Started d = Start(document_);
  EXPECT_FALSE(d.err) << d.err.text();
}

TEST_F(TunnelFacadeTest, ALossAfterTheHandshakeEndsTheSession) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(fake_.WaitRuns(1));
  fake_.Do(Handshake);
  fake_.Do([](const MaintainTunnelConfig& c) { c.on_connection_lost(Error::New("pump failed")); });
  EXPECT_EQ(StateNow(), StateDisconnected);
  // The loss carried an error, yet it is not kept as the last one: a lost connection ends in the
  // disconnected state, not the error state.
  EXPECT_EQ(LastError(), "");
  EXPECT_TRUE(a.tun->closed());
  EXPECT_TRUE(FdOpen(a.fd)) << "the socket stays open until a stop";
  EXPECT_TRUE(HasLog("[libtunnel] connection lost post-handshake (gen "));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  // The state is already disconnected, but the stop still has work to do: it closes the socket.
  EXPECT_FALSE(StopAndWait(ctx));
  EXPECT_FALSE(FdOpen(a.fd));
  EXPECT_EQ(StateNow(), StateDisconnected);
  EXPECT_EQ(fake_.runs(), 1) << "no reconnection";
}

TEST_F(TunnelFacadeTest, StaleCallbacksChangeNothing) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(fake_.WaitRuns(1));
  // Copied before Stop; these callbacks belong to the first session and are called below while the
  // second one is connecting.
  MaintainTunnelConfig old = fake_.last();
  Stop();
  Started b = Start(document_);
  ASSERT_FALSE(b.err);
  ASSERT_TRUE(fake_.WaitRuns(2));
  old.on_handshake_complete(nullptr);
  EXPECT_TRUE(HasLog("[libtunnel] setHandshakeComplete: stale (gen "));
  EXPECT_EQ(StateNow(), StateConnecting);
  old.on_connection_lost(Error::New("late"));
  EXPECT_TRUE(HasLog("; skipping teardown"));
  EXPECT_FALSE(b.tun->closed());
  EXPECT_EQ(StateNow(), StateConnecting);
}

TEST_F(TunnelFacadeTest, StopWithoutASessionIsSilent) {
  // Comparing counts catches any line at all, whatever its text.
  std::size_t before = LogCount();
  Stop();
  EXPECT_EQ(LogCount(), before);
  EXPECT_EQ(StateNow(), StateDisconnected);
}

TEST_F(TunnelFacadeTest, StopAndWaitOnAnEndedContextKeepsTheSession) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(fake_.WaitRuns(1));
  fake_.Do(Handshake);
  fake_.Hold(true);  // the task outlives the cancellation
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The wait gives up at once, but the stop has begun: the device is closed while the state stays
  // connected until the task exits. That is why the next start is still refused.
  Error err = StopAndWait(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  EXPECT_EQ(StateNow(), StateConnected);
  EXPECT_TRUE(a.tun->closed());
  Started b = Start(document_);
  EXPECT_EQ(b.err.text(), "tunnel not in disconnected state: 2");
  fake_.Hold(false);  // the task ends: its exit sets 0
  auto [wait, cancel_wait] = WithTimeout(Context::Background(), 15s);
  EXPECT_FALSE(StopAndWait(wait));
  EXPECT_EQ(StateNow(), StateDisconnected);
  EXPECT_FALSE(FdOpen(a.fd));
}

TEST_F(TunnelFacadeTest, CountsTheCurrentSessionsBytes) {
  Started a = Start(document_);
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(fake_.WaitRuns(1));
  a.tun->Inject(std::vector<std::uint8_t>(100, 0x45));
  // Directions are seen from the tunnel: a packet read from the device leaves, so its 100 bytes
  // count as out, and the 60 written to it count as in.
  fake_.Do([](const MaintainTunnelConfig& c) {
    std::vector<std::uint8_t> buf(1200);
    // A failed assertion here leaves only the lambda; the counter checks below then fail as well.
    ASSERT_TRUE(c.device->ReadPacket(buf).ok());
    ASSERT_FALSE(c.device->WritePacket(std::vector<std::uint8_t>(60, 0x45)));
  });
  EXPECT_EQ(BytesOut(), 100);
  EXPECT_EQ(BytesIn(), 60);
  // Keeps the first session's device chain alive past Stop, to write through it once the second
  // session has reset the counters.
  MaintainTunnelConfig old = fake_.last();
  Stop();
  Started b = Start(document_);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(BytesIn(), 0) << "reset at start";
  EXPECT_EQ(BytesOut(), 0);
  (void)old.device->WritePacket(std::vector<std::uint8_t>(60, 0x45));
  EXPECT_EQ(BytesIn(), 0) << "an old session's device counts nothing";
}

TEST(SocketHandleTest, CloseWakesAtOnceAndReleasesTheNumberAfterTheLastUser) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one and parallel runs do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SocketHandle handle(fd);
  // Enter hands out the descriptor and registers a user; the number cannot be released until the
  // matching Leave.
  ASSERT_EQ(handle.Enter(), fd);
  std::thread reader([&] {
    char b[16];
    (void)recv(fd, b, sizeof b, 0);  // blocks until the close shuts the socket down
  });
  EXPECT_FALSE(handle.Close());
  // Would hang if Close did not wake the blocked recv, since nothing sends to this socket.
  reader.join();
  EXPECT_TRUE(FdOpen(fd)) << "a user is still inside";
  EXPECT_EQ(handle.Enter(), -1) << "no new users once closed";
  EXPECT_FALSE(handle.Close()) << "closing twice is harmless";
  handle.Leave();
  EXPECT_TRUE(handle.released());
  EXPECT_FALSE(FdOpen(fd));
}

}  // namespace
}  // namespace norvale::orvik::libtunnel
