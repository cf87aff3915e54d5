// What a transport's connections share with it: the socket, the wake-up
// descriptor, the clock, the table from connection id to connection, and the
// means for a waiting reader to receive on its own thread.
//
// Receiving where the packets are wanted: a thread that waits for what a
// connection receives (the reader of a tunnel's datagrams) may take the lead
// and wait on the socket itself. It then reads and handles the packets on its
// own thread, so a datagram for it reaches it without a hand-off from the
// transport's thread. While the lead is held the socket leaves the transport
// thread's poll set, also while the leader is back with its caller for a
// moment (what arrives meanwhile waits in the socket for the leader's next
// wait); a leader away for longer than its lease loses the socket to the
// transport's thread until it comes back. The socket is registered for an
// exclusive wake-up, the leader's poll set first, so that a hand-over never
// wakes both. One thread at a time drives the receive path (reads the socket,
// hands the packets to their connections and writes what they answer); the
// transport's thread keeps the timers.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "orvik/internal/quic/send_batch.h"

namespace norvale::orvik::quic {

class Connection;

// Length of the connection ids we choose.
inline constexpr std::size_t kCidLength = 16;

// Reads what the socket holds and hands it over: the transport, for a leader.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  // With the drive lock held: reads and hands over what has arrived.
  virtual void ReceiveAsLeader() = 0;
  // With the drive lock held: writes what those packets asked for.
  virtual void FlushAsLeader() = 0;
};

class TransportCore {
 public:
  static Result<std::shared_ptr<TransportCore>> New(int udp_fd, Clock& clock);
  ~TransportCore();
  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  int fd() const { return fd_; }
  int wake_fd() const { return wake_fd_; }
  // The transport thread's poll set: the socket, registered after the
  // leader's, and the wake-up descriptor.
  int loop_poll_fd() const { return loop_epfd_; }
  // Held by whichever thread reads the socket and services connections.
  std::mutex& drive_mu() { return drive_mu_; }
  // Set by the transport while it lives, under the drive lock.
  void SetReceiver(PacketReceiver* r) { receiver_ = r; }

  // The leader's side. A lead is one taking of the socket, named by its
  // generation. TryLead takes it when nobody holds it and the socket still
  // carries packets (never on a fake clock, whose tests drive every timer);
  // Unlead gives it back. WaitAsLeader sleeps until the socket has packets
  // (true), the leader is nudged or its lead was taken back (false);
  // DriveAsLeader reads and hands over what arrived, false once the
  // transport has stopped; FlushAsLeader sends what those packets asked for.
  // LeaveAsLeader marks the leader away, back with its caller: a leader away
  // for longer than kLeaderLease loses the socket to the transport's thread,
  // so that a reader that stops reading never stalls the connection.
  static constexpr std::uint64_t kLeaderLease = 5'000'000;  // nanoseconds
  bool TryLead(std::uint64_t* generation);
  void Unlead(std::uint64_t generation);
  bool Leads(std::uint64_t generation);
  bool WaitAsLeader(std::uint64_t generation);
  bool DriveAsLeader();
  void FlushAsLeader();
  void LeaveAsLeader();
  // Wakes the leader from WaitAsLeader: what it waits for came another way.
  void NudgeLeader();
  // True on the thread that holds the lead. What it sends in answer to what
  // it has read may wait in its connection's batch (Defer) until the last
  // answer or its next wait: answers to one read leave in one system call.
  bool OnLeaderThread() const { return leader_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // A connection whose deferred answers the next flush must send: the
  // leader's, or the transport thread's round should the leader be gone.
  void Defer(std::shared_ptr<Connection> c);
  // Moves the connections noted by Defer into `out`.
  void TakeDeferred(std::vector<std::shared_ptr<Connection>>& out);
  // The socket was shut down under us: no one waits on it any more.
  void StopLeading();
  // The transport's thread, in each round: takes the socket back from a
  // leader away too long, and returns when to look again (UINT64_MAX: no
  // need, the leader will say when it leaves).
  std::uint64_t CheckLeaderLease();
  Clock& clock() const { return clock_; }
  const sockaddr_storage& local() const { return local_; }

  // Makes the transport's thread look again at timers and pending writes.
  void Wake();
  // Makes the transport's thread run its connections' timers by `expiry`
  // (ngtcp2 time) at the latest. On the system clock this arms a timer
  // instead of waking the thread, and never for sooner than the timer
  // granularity from now: a deadline that close is the pacing of a datagram
  // just sent, which matters only for queued ones (queuing wakes the thread).
  // `precise` keeps a close deadline as it is: queued packets wait for it.
  void WakeBy(std::uint64_t expiry, bool precise = false);
  // The transport's thread, before a round: it will look at every timer, so
  // until EndRound what changes must arm the timer. `fired` says the armed
  // timer has expired.
  void BeginRound(bool fired);
  // After a round: the thread sleeps until `expiry` (UINT64_MAX for none) or
  // an earlier deadline armed meanwhile.
  void EndRound(std::uint64_t expiry);
  // The descriptor of the armed timer, in the transport thread's poll set;
  // -1 on a fake clock.
  int timer_fd() const { return timer_fd_; }
  // How many times Wake was called.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  void Send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len);
  // The batch of packets a round sends together (whoever drives).
  SendBatch& batch() { return batch_; }
  // Every packet sent over the socket, and the system calls that took them.
  SendCounters& sends() { return sends_; }

  void Register(const std::string& cid, const std::shared_ptr<Connection>& c);
  void Unregister(const std::string& cid);
  std::shared_ptr<Connection> Find(std::string_view cid);

  // The expiry the transport's thread sleeps until (ngtcp2 time); UINT64_MAX
  // while it runs a round. On a fake clock the thread arms the clock's timer
  // for it itself.
  std::atomic<std::uint64_t> loop_expiry{UINT64_MAX};

 private:
  TransportCore(int fd, int wake_fd, int lead_wake_fd, int lead_epfd, int loop_epfd, int timer_fd, Clock& clock,
                sockaddr_storage local)
      : fd_(fd),
        wake_fd_(wake_fd),
        lead_wake_fd_(lead_wake_fd),
        lead_epfd_(lead_epfd),
        loop_epfd_(loop_epfd),
        timer_fd_(timer_fd),
        clock_(clock),
        local_(local) {}
  void ArmLocked(std::uint64_t at);
  // With lead_mu_ held: the lead ends and the transport's thread polls the
  // socket again.
  void ReturnSocketLocked();
  int fd_;
  int wake_fd_;
  int lead_wake_fd_;
  int lead_epfd_;
  int loop_epfd_;
  int timer_fd_;
  std::mutex timer_mu_;
  std::uint64_t armed_ = UINT64_MAX;  // when timer_fd_ expires; guarded by timer_mu_
  // Guards the hand-over of the lead: the fields below up to lead_stopped_.
  std::mutex lead_mu_;
  bool lead_taken_ = false;
  std::uint64_t lead_generation_ = 0;
  std::atomic<bool> lead_stopped_{false};
  std::atomic<std::thread::id> leader_thread_{};
  // Since when the leader has been away (steady nanoseconds); 0 while it
  // waits or drives, or when there is none.
  std::atomic<std::uint64_t> leader_away_since_{0};
  // The transport's thread watches the lease (a leader is away, or was).
  std::atomic<bool> lease_watched_{false};
  std::mutex drive_mu_;
  PacketReceiver* receiver_ = nullptr;  // guarded by drive_mu_
  Clock& clock_;
  sockaddr_storage local_;
  SendCounters sends_;
  SendBatch batch_{&sends_};
  std::atomic<std::uint64_t> wakeups_{0};
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Connection>, std::less<>> by_cid_;
  std::mutex deferred_mu_;
  std::vector<std::shared_ptr<Connection>> deferred_;  // guarded by deferred_mu_
};

}  // namespace norvale::orvik::quic
