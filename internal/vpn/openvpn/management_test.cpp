// The management connection loop, the dialogue and the stop against the
// scripted management server, on a fake clock, with exact texts.
#include "internal/vpn/openvpn/management_dialogue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>

#include "internal/vpn/openvpn/attempt_files.h"
#include "internal/vpn/openvpn/management_conn.h"
#include "internal/vpn/openvpn/owner_check.h"
#include "platform/job/job.h"
#include "testing/openvpn/management_server.h"

namespace norvale::vpn::openvpn {
namespace {

using testing::openvpn::ScriptedManagementServer;

// Runs the management code on a worker thread while the test thread plays its two counterparts:
// the program's management port, as a scripted server on loopback, and the program's process, as
// an exit queue and a kill hook. In the fixture's tests time moves only when a test advances the
// fake clock, and each advance first waits for a pending timer, since a timer armed after the
// advance would count from the later time. The outcome comes back through a future, the updates
// and counters through fields under a mutex. The plain tests beside the fixture need no fake clock
// and work on real sockets.
const std::string kPassword(64, 'a');
const catalogue::Server kServer = {.id = "relay-1", .host = "relay-1", .ip = "203.0.113.7", .country_code = "JP",
                                   .country_name = "Japan"};

class ManagementTest : public ::testing::Test {
 protected:
  // Picks a port but opens no listener on it, so a test decides with Serve() when, if ever, the
  // program's side appears. Tests that need a fresh server per round listen on port 0 and
  // overwrite session_.port.
  void SetUp() override {
    auto port = ChooseManagementPort();
    ASSERT_TRUE(port.ok());
    port_ = *port;
    session_.port = port_;
    session_.password = kPassword;
    session_.exits = &exits_;
    // Counts the kill and, while kill_ends_ is set, posts the exit that a killed program would
    // leave. With kill_ends_ false no exit arrives, so the stop has to run out its last limit.
    session_.kill = [this] {
      std::lock_guard lock(mu_);
      ++kills_;
      if (kill_ends_) exits_.Put(Error::New("signal: killed"));
      return Error();
    };
    // No process stands behind the session by default; the owner check that Start() installs
    // ignores the pid.
    session_.program_pid = [] { return pid_t{-1}; };
    // Called from the management side's thread, hence the lock. Each update is flattened to "state
    // in out", such as "connected 300 0", so a whole sequence compares as plain strings.
    session_.update = [this](const controller::Update& u) {
      std::lock_guard lock(mu_);
      updates_.push_back(u.state + " " + std::to_string(u.bytes_in) + " " + std::to_string(u.bytes_out));
    };
    session_.server = &kServer;
    session_.connected = [this] {
      std::lock_guard lock(mu_);
      ++callbacks_;
      return Error();
    };
  }

  void TearDown() override {
    // A failed expectation must not leave the loop parked on the fake clock.
    cancel_.second();
    // Result() empties the future, and waiting on an empty one is undefined, so only a run whose
    // result was not taken is waited for.
    if (result_.valid()) result_.wait();
  }

  // Runs the management side on its own thread, the owner check replaced.
  void Start(std::function<Error(int, pid_t)> owner = [](int, pid_t) { return Error(); }) {
    // Replaces the object of an earlier round, which destroys it; that round's Run must have
    // returned by then.
    management_ = std::make_unique<OpenVPNManagement>(ManagementOptions{.ownerCheck = std::move(owner)});
    // The async policy is needed: a deferred task would run only inside get(), and the polls for
    // readiness would never see it ready.
    result_ = std::async(std::launch::async, [this] { return management_->Run(ctx_, session_); });
  }
  std::unique_ptr<ScriptedManagementServer> Serve() {
    auto s = ScriptedManagementServer::Listen(port_, kPassword);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Advances the pauses between tries until the loop connected or ended.
  int AdvancePauses(int limit) {
    int n = 0;
    while (n < limit && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // No pending timer within 200 ms means that the loop is no longer pausing, so the count
      // stops here instead of hanging the test.
      if (!clock_.WaitForTimers(1, std::chrono::milliseconds(200))) break;
      // Exactly one pause between tries, so the count returned is the number of pauses the loop
      // took.
      clock_.Advance(std::chrono::milliseconds(150));
      ++n;
    }
    return n;
  }
  // Blocks until Run returns. It can be called once per Start(), because get() gives up the
  // future's state.
  std::string Result() { return result_.get().text(); }
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  FakeClock clock_;
  // Built on clock_, which must therefore be declared before it.
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background(clock_));
  Context ctx_ = cancel_.first;
  int port_ = 0;
  ExitQueue exits_;
  ManagementSession session_;
  // Guards updates_, callbacks_ and kills_, which the session's hooks change from other threads.
  std::mutex mu_;
  std::vector<std::string> updates_;
  int callbacks_ = 0;
  int kills_ = 0;
  bool kill_ends_ = true;
  std::unique_ptr<OpenVPNManagement> management_;
  // Declared last so that it is destroyed first: the future of std::async waits for its thread,
  // which still uses the members above.
  std::future<Error> result_;
};

TEST_F(ManagementTest, NoListenerTriesEvery150msFor30s) {
  Start();
  // 200 pauses of 150 ms make the 30 s; refused dials take no fake time. The limit of 1000 only
  // bounds a loop that fails to end.
  EXPECT_EQ(AdvancePauses(1000), 200);
  EXPECT_EQ(Result(), "OpenVPN management connection: dial tcp 127.0.0.1:" + std::to_string(port_) +
                          ": Connection refused");
}

TEST_F(ManagementTest, AListenerThatAppearsAt10sIsUsed) {
  Start();
  EXPECT_EQ(AdvancePauses(67), 67);  // 10.05 s
  auto server = Serve();
  // The next try connects.
  for (int i = 0; i < 20 && !server->WaitAccepted(std::chrono::milliseconds(50)); ++i) {
    // Steps only when a pause is pending, as the try under way may already have reached the new
    // listener.
    if (clock_.WaitForTimers(1, std::chrono::milliseconds(200))) clock_.Advance(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(server->WaitAccepted());
  ASSERT_TRUE(server->WaitForRead("bytecount 1\n"));
  // The three lines in one read.
  EXPECT_EQ(server->Reads().front(), kPassword + "\nstate on\nbytecount 1\n");
  EXPECT_TRUE(server->PasswordMatched());
  server->CloseConnection();
  // A stream that ends without an error is reported as "<nil>".
  EXPECT_EQ(Result(), "OpenVPN management disconnected: <nil>");
}

TEST_F(ManagementTest, TheProgramExitsFirst) {
  Start();
  EXPECT_EQ(AdvancePauses(3), 3);
  // The loop is now inside its fourth pause. The clock is not advanced again, so the exit alone
  // has to wake it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  exits_.Put(Error::New("exit status 1"));
  EXPECT_EQ(Result(), "OpenVPN exited before management connection: exit status 1");
  EXPECT_TRUE(exits_.Ready());  // put back for the stop
}

TEST_F(ManagementTest, AListenerOfAnotherProcessReceivesNoByte) {
  auto server = Serve();
  // A real program that does not hold the port.
  auto job = platform::job::Job::Start({.path = "/bin/sleep", .args = {"60"}, .identity_group = false},
                                       [](const Error&) {});
  ASSERT_TRUE(job.ok()) << job.error().text();
  pid_t program = (*job)->pid();
  session_.program_pid = [program] { return program; };
  // The real check replaces the one that always passes. The listener belongs to the test process,
  // not to the sleep program, so each connection must be refused.
  Start(CheckManagementOwner);
  // The dial succeeds each time, yet the loop pauses and tries again, just as it does after a
  // refused dial.
  EXPECT_EQ(AdvancePauses(5), 5);
  exits_.Put(Error::New("exit status 1"));
  EXPECT_EQ(Result(), "OpenVPN exited before management connection: exit status 1");
  EXPECT_EQ(server->AllRead(), "");
  (*job)->Close();
}

TEST(OwnerCheckTest, TheHoldingProcessPasses) {
  // The server lives in this process, so getpid() names the holder of the port and pid 1 does not.
  auto server = ScriptedManagementServer::Listen(0, kPassword);
  ASSERT_TRUE(server.ok());
  auto conn = ManagementConn::Dial(Context::Background(), (*server)->port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(CheckManagementOwner((*conn)->fd(), ::getpid()));
  EXPECT_EQ(CheckManagementOwner((*conn)->fd(), 1).text(), "management port is not held by OpenVPN");
}

// One scripted conversation. Without close_after, the lines sent must end the dialogue by
// themselves; an empty want_read skips that check.
struct DialogueCase {
  std::string name;
  std::vector<std::string> sends;      // each sent whole, in order
  bool close_after = false;            // the server closes after sending
  std::string want_result;
  std::vector<std::string> want_updates;
  int want_callbacks = 0;
  std::string want_read;               // the server also read this
};

TEST_F(ManagementTest, DialogueTable) {
  const std::string connected = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,203.0.113.7,1194,,\n";
  // In the byte count case, 10,20 comes before the connection is up and is dropped, so the first
  // update shows 0 0. The line with three fields is ignored, "x" counts as 0, and the figure of
  // twenty nines is held at the 64-bit maximum. For the line limit, 65537 bytes fail, while 65536
  // bytes followed by CR LF pass because the CR is not counted.
  const std::vector<DialogueCase> cases = {
      {.name = "every hold answered",
       .sends = {">HOLD:Waiting for hold release:0\n", ">HOLD:Waiting for hold release:10\n"},
       .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>",
       .want_read = "hold release\nhold release\n"},
      {.name = "password prompt", .sends = {">PASSWORD:Need 'Auth' username/password\n"},
       .want_result = "OpenVPN authentication failed"},
      {.name = "verification failed after connected",
       .sends = {connected, ">PASSWORD:Verification Failed: 'Auth'\n"},
       .want_result = "OpenVPN authentication failed",
       .want_updates = {"connected 0 0"},
       .want_callbacks = 1},
      {.name = "state with two fields ignored", .sends = {">STATE:1700000000,CONNECTED\n"}, .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>"},
      {.name = "bytecount before connected and with three fields",
       .sends = {">BYTECOUNT:10,20\n", connected, ">BYTECOUNT:1,2,3\n", ">BYTECOUNT:300,x\n",
                 ">BYTECOUNT:99999999999999999999,-5\n"},
       .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>",
       .want_updates = {"connected 0 0", "connected 300 0", "connected 9223372036854775807 -5"},
       .want_callbacks = 1},
      {.name = "second connected updates without a second callback",
       .sends = {connected, ">BYTECOUNT:5,6\n", connected},
       .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>",
       .want_updates = {"connected 0 0", "connected 5 6", "connected 5 6"},
       .want_callbacks = 1},
      {.name = "reconnecting", .sends = {connected, ">STATE:1700000001,RECONNECTING,ping-restart,,,,,\n"},
       .want_result = "OpenVPN session ended: ping-restart", .want_updates = {"connected 0 0"}, .want_callbacks = 1},
      {.name = "exiting", .sends = {">STATE:1700000001,EXITING,auth-failure,,,,,\r\n"},
       .want_result = "OpenVPN session ended: auth-failure"},
      {.name = "case matters", .sends = {">STATE:1,connected,SUCCESS\n", ">hold:x\n"}, .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>"},
      {.name = "first line of the real program ignored",
       .sends = {"ENTER PASSWORD:SUCCESS: password is correct\n", ">INFO:OpenVPN Management Interface\n"},
       .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>"},
      {.name = "line of 65537 bytes", .sends = {std::string(65537, 'x') + "\n"},
       .want_result = "OpenVPN management disconnected: management line exceeds 65536 bytes"},
      {.name = "line of 65536 bytes is read", .sends = {std::string(65536, 'x') + "\r\n"}, .close_after = true,
       .want_result = "OpenVPN management disconnected: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      updates_.clear();
      callbacks_ = 0;
    }
    auto server = ScriptedManagementServer::Listen(0, kPassword);
    ASSERT_TRUE(server.ok());
    session_.port = (*server)->port();
    Start();
    // The last of the opening commands has arrived, so the scripted lines follow a finished
    // handshake.
    ASSERT_TRUE((*server)->WaitForRead("bytecount 1\n"));
    for (const auto& s : c.sends) ASSERT_TRUE((*server)->Send(s));
    // Waits for the replies before the server closes, as a close could otherwise overtake them.
    if (!c.want_read.empty()) {
      EXPECT_TRUE((*server)->WaitForRead(c.want_read));
    }
    if (c.close_after) (*server)->CloseConnection();
    EXPECT_EQ(Result(), c.want_result);
    EXPECT_EQ(Updates(), c.want_updates);
    EXPECT_EQ(callbacks_, c.want_callbacks);
    // The stop after the program had ended: no kill.
    exits_.Put(Error());
    // The exit is already queued, so the stop succeeds without any step of the clock.
    EXPECT_TRUE(management_->Stop(session_));
    EXPECT_TRUE((*server)->WaitForClose());
    // Shows that the stop put the exit back, and removes it so that the next case does not start
    // with a program that has already ended.
    ASSERT_TRUE(exits_.Take().has_value());
  }
  EXPECT_EQ(kills_, 0);
}

TEST_F(ManagementTest, NoConnectedWithin45s) {
  auto server = Serve();
  Start();
  ASSERT_TRUE(server->WaitForRead("bytecount 1\n"));
  // The first write's own limit is on the clock too, and may still be armed
  // when the server has read it: step on until the connect limit has fired.
  while (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A step of 45 s covers the whole connect limit; a step that came before that timer was armed
    // is made up for by the next round.
    if (clock_.WaitForTimers(1, std::chrono::milliseconds(200))) clock_.Advance(std::chrono::seconds(45));
  }
  EXPECT_EQ(Result(), "OpenVPN connection timed out");
}

TEST_F(ManagementTest, TheProgramExitsDuringTheDialogue) {
  auto server = Serve();
  Start();
  ASSERT_TRUE(server->WaitForRead("bytecount 1\n"));
  exits_.Put(Error::New("exit status 1"));
  // The stream stays open: the exit is reported once its last lines have had
  // their time (the connect timer and that limit are pending).
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // 2 s is far below the 45 s connect limit, so only the wait for the last lines can have ended
  // here.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Result(), "OpenVPN process exited: exit status 1");
  EXPECT_TRUE(exits_.Ready());
}

// The exit notice can beat the program's last management lines: what they say
// still decides the result, and the end of the stream ends the wait at once.
TEST_F(ManagementTest, TheLinesAfterAnExitAreStillRead) {
  struct Case {
    const char* name;
    const char* last_lines;
    const char* want;
  } cases[] = {
      {"a refused password", ">PASSWORD:Verification Failed: 'Auth'\n", "OpenVPN authentication failed"},
      {"the session's own end", ">STATE:1,EXITING,SIGTERM,,\n", "OpenVPN session ended: SIGTERM"},
      {"nothing more", "", "OpenVPN process exited: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve();
    Start();
    ASSERT_TRUE(server->WaitForRead("bytecount 1\n"));
    exits_.Put(Error::New("exit status 1"));
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the exit was seen
    if (*c.last_lines) {
      ASSERT_TRUE(server->Send(c.last_lines));
    }
    // The clock is never advanced in this test, so the end of the stream has to finish the wait.
    server->CloseConnection();
    EXPECT_EQ(Result(), c.want);
    (void)exits_.Take();
  }
}

TEST_F(ManagementTest, CancelWhileUpThenStop) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the kill ends it" : "it never ends");
    // A canceled context stays canceled, so each round needs its own.
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    ctx_ = ctx;
    kill_ends_ = ends;
    kills_ = 0;
    auto server = ScriptedManagementServer::Listen(0, kPassword);
    ASSERT_TRUE(server.ok());
    session_.port = (*server)->port();
    Start();
    ASSERT_TRUE((*server)->WaitForRead("bytecount 1\n"));
    ASSERT_TRUE((*server)->Send(">STATE:1,CONNECTED,SUCCESS,10.8.0.2\n"));
    ASSERT_TRUE(clock_.WaitForTimers(0));
    while (Updates().empty()) std::this_thread::yield();
    cancel();
    EXPECT_EQ(Result(), "context canceled");
    // The stop waits on the fake clock, which this thread has to advance, so it runs on another
    // one.
    auto stopped = std::async(std::launch::async, [this] { return management_->Stop(session_); });
    EXPECT_TRUE((*server)->WaitForRead("signal SIGTERM\n"));
    // The connection closes before the clock moves, so the stop does not hold it open while
    // waiting for the program.
    EXPECT_TRUE((*server)->WaitForClose());
    // 5 s for the program, then the kill, then 10 s.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(std::chrono::seconds(5));
    if (!ends) {
      // The kill brought no exit, so a second wait is armed; once its 10 s are over the stop
      // returns false.
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(stopped.get(), ends);
    EXPECT_EQ(kills_, 1);
    // Clears the exit left by the round that ended, or the next Run would see it; the other round
    // has none to take.
    exits_.Take();
    std::lock_guard lock(mu_);
    // Otherwise the next round's wait for a first update would be met by this round's.
    updates_.clear();
  }
}

// The program answers earlier commands while our last one, "signal SIGTERM",
// is still unread on its side. Closing our end must not turn those answers
// into a reset, which would make the program's side drop the command unread.
TEST(ManagementConnTest, ThePeerStillReadsTheLastWriteWhenItSendsAfterOurClose) {
  // A bare socket, because the peer must leave the command unread until the end.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero, so the kernel picks one, and getsockname below reads it back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // Completes before the accept below, since the kernel finishes the handshake for a listening
  // socket.
  auto conn = ManagementConn::Dial(Context::Background(), ntohs(addr.sin_port), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_FALSE((*conn)->Write(SystemClock(), "signal SIGTERM\n", std::chrono::seconds(1)));
  (*conn)->Close();

  // Our end of the stream has reached the peer, which has read nothing yet.
  pollfd p{.fd = peer, .events = POLLRDHUP, .revents = 0};
  // POLLRDHUP reports the end of our stream without reading, so the command stays in the peer's
  // receive queue.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  // Sent twice because a send into a closed connection can succeed locally; the reset it provokes
  // would show only afterwards.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(peer, "SUCCESS: x\n", 11, MSG_NOSIGNAL), 11) << i << ": " << std::strerror(errno);
    // With no events requested, poll still reports errors and hang-ups, so it waits only for a
    // reset.
    pollfd err{.fd = peer, .events = 0, .revents = 0};
    (void)::poll(&err, 1, 200);  // a reset, if one comes, arrives here
    EXPECT_EQ(err.revents & (POLLERR | POLLHUP), 0) << i;
  }
  std::string got;
  char buf[64];
  // Reads to the end of the stream; a reset would end the loop early with bytes missing.
  for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "signal SIGTERM\n");
  ::close(peer);
  ::close(listener);
}

TEST(ByteCountTest, Parse) {
  EXPECT_EQ(ParseByteCount("12345"), 12345);
  EXPECT_EQ(ParseByteCount("-7"), -7);
  // A leading plus is accepted, which std::from_chars alone would refuse.
  EXPECT_EQ(ParseByteCount("+7"), 7);
  EXPECT_EQ(ParseByteCount(""), 0);
  // The whole field must be a number: the leading 1 is not kept.
  EXPECT_EQ(ParseByteCount("1.5"), 0);
  EXPECT_EQ(ParseByteCount("9223372036854775807"), INT64_MAX);
  // One above the maximum is held at the limit, while the two exact limits are ordinary values.
  EXPECT_EQ(ParseByteCount("9223372036854775808"), INT64_MAX);
  EXPECT_EQ(ParseByteCount("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseByteCount("-99999999999999999999"), INT64_MIN);
}

}  // namespace
}  // namespace norvale::vpn::openvpn
