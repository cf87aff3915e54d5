// What a transport's connections share with it: the socket, the wake-up
// descriptor, the clock and the table from connection id to connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "orvik/internal/quic/send_batch.h"

namespace norvale::orvik::quic {

class Connection;

// Length of the connection ids we choose.
inline constexpr std::size_t kCidLength = 16;

class TransportCore {
 public:
  static Result<std::shared_ptr<TransportCore>> New(int udp_fd, Clock& clock);
  ~TransportCore();
  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  int fd() const { return fd_; }
  int wake_fd() const { return wake_fd_; }
  Clock& clock() const { return clock_; }
  const sockaddr_storage& local() const { return local_; }

  // Makes the transport's thread look again at timers and pending writes.
  void Wake();
  // How many times Wake was called.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  void Send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len);
  // The transport thread's own batch of packets to send together.
  SendBatch& batch() { return batch_; }

  void Register(const std::string& cid, const std::shared_ptr<Connection>& c);
  void Unregister(const std::string& cid);
  std::shared_ptr<Connection> Find(std::string_view cid);

  // The expiry the transport's thread sleeps until (ngtcp2 time).
  std::atomic<std::uint64_t> loop_expiry{UINT64_MAX};

 private:
  TransportCore(int fd, int wake_fd, Clock& clock, sockaddr_storage local)
      : fd_(fd), wake_fd_(wake_fd), clock_(clock), local_(local) {}
  int fd_;
  int wake_fd_;
  Clock& clock_;
  sockaddr_storage local_;
  SendBatch batch_;
  std::atomic<std::uint64_t> wakeups_{0};
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Connection>, std::less<>> by_cid_;
};

}  // namespace norvale::orvik::quic
