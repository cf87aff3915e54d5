// The management connection loop, dialogue and stop (see management_dialogue.h).
#include "internal/vpn/openvpn/management_dialogue.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/vpn/openvpn/management_lines.h"
#include "internal/vpn/openvpn/owner_check.h"

namespace norvale::vpn::openvpn {
namespace {

// Limits the whole connecting phase, while kTryLimit bounds a single try and kTryPause separates
// failed ones. Tries that are refused at once leave room for about 200, 30 s over 150 ms.
constexpr Duration kDialLimit = std::chrono::seconds(30);
constexpr Duration kTryLimit = std::chrono::milliseconds(500);
constexpr Duration kTryPause = std::chrono::milliseconds(150);
constexpr Duration kWriteLimit = std::chrono::seconds(5);
constexpr Duration kConnectLimit = std::chrono::seconds(45);
constexpr Duration kSigtermWriteLimit = std::chrono::seconds(1);
// Stop waits this long after the polite signal, then up to kKillWait after the kill: 15 seconds of
// waiting at most, besides the write before it.
constexpr Duration kStopWait = std::chrono::seconds(5);
constexpr Duration kKillWait = std::chrono::seconds(10);
// After the program exits, how long its last management lines may take to
// arrive: the exit notice and the stream's end race each other, and a refused
// password is only told by the lines.
constexpr Duration kExitDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kLineQueue = 32;

// The reader's lines for the dialogue: at most 32 waiting; the reader blocks
// while it is full until a line is taken, the attempt is cancelled or the
// connection is closed.
class LineQueue final : public Waitable {
 public:
  LineQueue() : listeners_(std::make_shared<ListenerList>()) {}

  // False when it gave up (cancelled or closed) without queueing.
  bool Push(std::string line, const Context& ctx, const ManagementConn& conn) {
    Subscription done = ctx.OnDone([this] { Wake(); });
    {
      std::unique_lock lock(mu_);
      // With 32 lines waiting, the 33rd blocks here. The flag also ends the wait for a Wake that
      // came before this call.
      space_.wait(lock, [&] { return lines_.size() < kLineQueue || ctx.Done() || conn.Closed() || woken_; });
      woken_ = false;
      // Room decides, not the reason for waking: a woken Push still queues its line if there is
      // space, and gives up only when the queue is full.
      if (lines_.size() >= kLineQueue) return false;
      lines_.push_back(std::move(line));
    }
    // Called without the lock, because a listener may come back through TryConsume, which takes
    // it.
    listeners_->NotifyAll();
    return true;
  }
  std::optional<std::string> Pop() {
    std::optional<std::string> out;
    {
      std::lock_guard lock(mu_);
      if (lines_.empty()) return std::nullopt;
      out = std::move(lines_.front());
      lines_.pop_front();
    }
    space_.notify_all();
    return out;
  }
  // Wakes a blocked Push so it looks at the context and the connection again.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a wake cannot fall between a Push testing its condition and going
      // to sleep.
      woken_ = true;
    }
    space_.notify_all();
  }

  // Only reports that a line is waiting and removes nothing. The dialogue takes the line with Pop.
  bool TryConsume() override {
    std::lock_guard lock(mu_);
    return !lines_.empty();
  }
  Subscription Subscribe(std::function<void()> fn) override {
    return Subscription(listeners_, listeners_->Add(std::move(fn)));
  }

 private:
  std::mutex mu_;
  std::condition_variable space_;
  std::deque<std::string> lines_;
  bool woken_ = false;
  std::shared_ptr<ListenerList> listeners_;
};

struct ReaderShared {
  LineQueue lines;
  ExitQueue end;  // the reason reading ended; empty at a clean end of the stream
};

// Empty fields are kept: "a,,b" gives three and an empty string gives one. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Runs on the reader thread. Each way out first puts a reason into `end`, otherwise the dialogue
// would not learn that no more lines are coming.
void ReadLines(const Context& ctx, const std::shared_ptr<ManagementConn>& conn, ReaderShared& shared) {
  ManagementLines lines;
  std::vector<char> chunk(4096);
  for (;;) {
    auto n = conn->Read(chunk.data(), chunk.size());
    if (!n.ok()) {
      shared.end.Put(n.error());
      return;
    }
    if (*n == 0) {
      shared.end.Put(Error());
      return;
    }
    lines.Append(std::string_view(chunk.data(), *n));
    // One chunk may complete several lines, so they are drained before the next read.
    for (;;) {
      auto line = lines.Next();
      if (!line.ok()) {
        shared.end.Put(line.error());
        return;
      }
      if (!*line) break;
      if (!shared.lines.Push(std::move(**line), ctx, *conn)) {
        shared.end.Put(ctx.Err() ? ctx.Err() : Error::New("use of closed network connection"));
        return;
      }
    }
  }
}

}  // namespace

// Accepts an optional sign and decimal digits. Empty text or any other character gives 0, and a
// number out of range is clamped to the nearest limit. Scanning goes on after an overflow, so a
// stray character later still gives 0.
std::int64_t ParseByteCount(std::string_view field) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying whether the result would pass 2^63, the size of the lowest negative
    // value. After 922337203685477580, a digit 8 still fits exactly, while a 9 overflows.
    if (value > (static_cast<std::uint64_t>(kMax) + 1 - static_cast<std::uint64_t>(c - '0')) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (overflow || value > static_cast<std::uint64_t>(kMax) + 1) return kMin;
    // 2^63 has no positive int64 counterpart to negate, so it is mapped to kMin directly.
    return value == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(value);
  }
  if (overflow || value > static_cast<std::uint64_t>(kMax)) return kMax;
  return static_cast<std::int64_t>(value);
}

OpenVPNManagement::OpenVPNManagement(ManagementOptions options) : options_(std::move(options)) {
  if (!options_.ownerCheck) options_.ownerCheck = CheckManagementOwner;
}

OpenVPNManagement::~OpenVPNManagement() { CloseConnection(); }

// A reader may be blocked in Read or in a Push on a full queue. Close wakes the first and
// wake_reader_ the second, and both must come before the join or it could wait forever. Repeating
// the call does no harm, as the destructor does after Stop.
void OpenVPNManagement::CloseConnection() {
  if (conn_) conn_->Close();
  if (wake_reader_) wake_reader_();
  if (reader_.joinable()) reader_.join();
}

Error OpenVPNManagement::Run(const Context& ctx, const ManagementSession& s) {
  clock_ = &ctx.clock();
  Clock& clock = ctx.clock();
  const SteadyTime deadline = clock.Steady() + kDialLimit;
  Error last;
  std::shared_ptr<ManagementConn> conn;
  while (!conn && clock.Steady() < deadline) {
    auto dialled = ManagementConn::Dial(ctx, s.port, kTryLimit);
    if (dialled.ok()) {
      // Asked anew on each try, with -1 standing for an unknown process.
      pid_t program = s.program_pid ? s.program_pid() : -1;
      if (Error owner = options_.ownerCheck((*dialled)->fd(), program)) {
        // Not the program's listener: it gets no byte, and the loop goes on.
        (*dialled)->Close();
        last = owner;
      } else {
        conn = *dialled;
        continue;
      }
    } else {
      if (ctx.Done()) return ctx.Err();
      last = dialled.error();
    }
    // Shared with the timer, whose callback may still run after Stop.
    auto pause = std::make_shared<Signal>();
    auto timer = clock.AfterFunc(kTryPause, [pause] { pause->Raise(); });
    // The pause ends early if the program exits (index 1) or the context ends (negative), so a
    // dead program is not dialled until the deadline.
    int which = WaitAny(ctx, {pause.get(), s.exits});
    timer->Stop();
    if (which < 0) return ctx.Err();
    if (which == 1) {
      std::optional<Error> exit = s.exits->Take();
      if (exit) {
        // Put back so that Stop finds the program already ended and does not wait for it.
        s.exits->Put(*exit);
        return Errorf("OpenVPN exited before management connection: {}", *exit);
      }
    }
  }
  if (!conn) return Errorf("OpenVPN management connection: {}", last);
  // Kept only after the owner check has passed, so Stop sends its signal to an accepted connection
  // or to none.
  conn_ = conn;
  if (s.timing) s.timing->mark("start");
  return runOpenVPNManagement(ctx, conn, s.password, *s.exits, s.connected, s.update, *s.server);
}

Error OpenVPNManagement::runOpenVPNManagement(const Context& ctx, std::shared_ptr<ManagementConn> conn,
                                              const std::string& password, ExitQueue& exits,
                                              const std::function<Error()>& connected_callback,
                                              const controller::ProgressFunc& update,
                                              const catalogue::Server& server) {
  clock_ = &ctx.clock();
  conn_ = conn;
  Clock& clock = ctx.clock();
  // 1. The password and the two subscriptions, in one write.
  if (auto err = conn->Write(clock, password + "\nstate on\nbytecount 1\n", kWriteLimit)) return err;

  // 2. The reader.
  auto shared = std::make_shared<ReaderShared>();
  if (reader_.joinable()) {
    conn->Close();
    reader_.join();
  }
  wake_reader_ = [shared] { shared->lines.Wake(); };
  // The thread holds its own copies of the context, connection and queues, because it may outlast
  // this function. CloseConnection joins it.
  reader_ = std::thread([ctx, conn, shared] { ReadLines(ctx, conn, *shared); });

  // 3. The connect timer.
  auto timed_out = std::make_shared<Signal>();
  auto timer = clock.AfterFunc(kConnectLimit, [timed_out] { timed_out->Raise(); });
  struct StopTimer {
    Timer& t;
    ~StopTimer() { t.Stop(); }
  } stop_timer{*timer};
  bool connected = false;
  std::int64_t bytes_in = 0, bytes_out = 0;
  auto send_connected = [&] {
    update({.state = "connected",
            .protocol = "openvpn",
            .country_code = server.country_code,
            .country_name = server.country_name,
            .server_name = server.host,
            .bytes_in = bytes_in,
            .bytes_out = bytes_out});
  };

  // Once the program has exited, the rest of its stream is read, up to its end
  // or kExitDrainLimit, before the exit is reported.
  std::optional<Error> exited;
  // Shared with the timer's callback, which may still run after this function has returned.
  auto drained = std::make_shared<Signal>();
  std::unique_ptr<Timer> drain_timer;
  struct StopDrainTimer {
    std::unique_ptr<Timer>& t;
    ~StopDrainTimer() {
      if (t) t->Stop();
    }
  } stop_drain_timer{drain_timer};
  auto exit_error = [&] { return Errorf("OpenVPN process exited: {}", *exited); };

  for (;;) {
    // Once the exit is known, `exits` must leave the wait: its value was put back and would wake
    // the loop again and again. The connect timer drops out too, and index 2 then means the drain
    // limit.
    int which = exited ? WaitAny(ctx, {&shared->lines, &shared->end, drained.get()})
                       : WaitAny(ctx, {&shared->lines, &shared->end, timed_out.get(), &exits});
    if (which < 0) return ctx.Err();
    if (which == 0) {
      auto line = shared->lines.Pop();
      if (!line) continue;
      std::string_view l = *line;
      // Tested before the `exited` branch, so a refused password is reported as such even when the
      // program's exit was noticed first.
      if (l.find("Verification Failed") != std::string_view::npos || l.starts_with(">PASSWORD:"))
        return Error::New("OpenVPN authentication failed");
      if (exited) {
        // Nothing is written to a program that has gone; only its own account
        // of the end is told apart from the exit.
        if (l.starts_with(">STATE:")) {
          auto f = SplitCommas(l.substr(7));
          if (f.size() >= 3 && (f[1] == "RECONNECTING" || f[1] == "EXITING"))
            return Error::New("OpenVPN session ended: " + std::string(f[2]));
        }
        continue;
      }
      if (l.starts_with(">HOLD:")) {
        if (auto err = ctx.Err()) return err;
        if (auto err = conn->Write(clock, "hold release\n", kWriteLimit))
          return Errorf("release OpenVPN management hold: {}", err);
        continue;
      }
      if (l.starts_with(">STATE:")) {
        // The prefix has 7 characters: ">STATE:1,CONNECTED,SUCCESS" splits into "1", "CONNECTED"
        // and "SUCCESS", so f[1] is the state and f[2] its detail.
        auto f = SplitCommas(l.substr(7));
        if (f.size() < 3) continue;
        if (f[1] == "CONNECTED" && f[2] == "SUCCESS") {
          // The callback comes before the update, so "connected" is reported only once it has
          // succeeded. A later CONNECTED line sends another update but does not run it again.
          if (!connected && connected_callback) {
            if (auto err = connected_callback()) return err;
          }
          timer->Stop();
          send_connected();
          connected = true;
        } else if (f[1] == "RECONNECTING" || f[1] == "EXITING") {
          return Error::New("OpenVPN session ended: " + std::string(f[2]));
        }
        continue;
      }
      // Counts that arrive before the tunnel is up are dropped, since send_connected would
      // announce a connection. ">BYTECOUNT:1200,3400" gives 1200 in and 3400 out.
      if (l.starts_with(">BYTECOUNT:") && connected) {
        auto f = SplitCommas(l.substr(11));
        if (f.size() != 2) continue;
        bytes_in = ParseByteCount(f[0]);
        bytes_out = ParseByteCount(f[1]);
        send_connected();
      }
      continue;
    }
    if (which == 1) {
      // The stream ended after the exit, so the last lines have been seen and the exit is the
      // reason to report, not the disconnect.
      if (exited) return exit_error();
      std::optional<Error> reason = shared->end.Take();
      return Errorf("OpenVPN management disconnected: {}", reason.value_or(Error()));
    }
    if (exited) return exit_error();  // the drain's limit
    if (which == 2) {
      if (!connected) return Error::New("OpenVPN connection timed out");
      // The timer can fire while the connected callback is still running. By now the tunnel is up,
      // so it is ignored.
      continue;
    }
    std::optional<Error> exit = exits.Take();
    if (!exit) continue;
    // Put back for Stop, while the local copy switches the loop to draining.
    exits.Put(*exit);
    exited = *exit;
    drain_timer = clock.AfterFunc(kExitDrainLimit, [drained] { drained->Raise(); });
  }
}

bool OpenVPNManagement::Stop(const ManagementSession& s) {
  // Run sets clock_, so Stop must not be called before it.
  Clock& clock = *clock_;
  // The result is ignored because the wait below decides. It must precede CloseConnection, after
  // which Write refuses to send.
  if (conn_ && !conn_->Closed()) (void)conn_->Write(clock, "signal SIGTERM\n", kSigtermWriteLimit);
  CloseConnection();
  // The attempt's own context may already be cancelled, which would cut these waits short, so they
  // run on a fresh one with the same clock.
  Context background = Context::Background(clock);
  if (auto exit = s.exits->WaitTake(background, kStopWait)) {
    s.exits->Put(*exit);
    return true;
  }
  if (s.kill) (void)s.kill();
  if (auto exit = s.exits->WaitTake(background, kKillWait)) {
    s.exits->Put(*exit);
    return true;
  }
  return false;
}

}  // namespace norvale::vpn::openvpn
