// The tunnel adapter on this machine: a /dev/net/tun device (no packet
// information header) made in the calling thread's network namespace, named
// by its friendly name in the interface alias, given its MTU and brought up
// through rtnetlink. One thread may block reading while another writes or
// closes it: the descriptor is non-blocking, reads wait in poll together with
// an eventfd that Close raises, and the descriptor is closed only after the
// last reader or writer has left. The device is not persistent: it vanishes
// with its descriptor.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvale::platform::tun {

// "tun device closed": reads and writes after Close fail with it.
extern const Error ErrDeviceClosed;

// A TUN device as the packet pumps see it: lists of packets at an offset into
// each buffer, as the TUN driver binding moves them.
class Device {
 public:
  virtual ~Device() = default;
  // Reads at least one packet, waiting for it; packet i lands at
  // bufs[i][offset..] with its length in sizes[i]. Returns the count.
  virtual Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) = 0;
  // Reads the packets already waiting, as Read does, without waiting for one:
  // 0 when none waits. A device that cannot tell answers 0.
  virtual Result<std::size_t> ReadWaiting(std::span<const std::span<std::uint8_t>> /*bufs*/,
                                          std::span<std::size_t> /*sizes*/, std::size_t /*offset*/) {
    return std::size_t{0};
  }
  // Writes each bufs[i][offset..] as one packet; returns the count written.
  virtual Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) = 0;
  // Most packets one Read returns.
  virtual std::size_t BatchSize() const = 0;
  // Wakes blocked reads; later reads and writes fail with ErrDeviceClosed.
  virtual Error Close() = 0;
};

struct TunOptions {
  // Kernel name pattern, e.g. "nvtun%d".
  std::string name = "nvtun%d";
  // Friendly name, kept in the interface alias; empty: none.
  std::string alias;
  int mtu = 1200;
  // IPv4 prefix to assign, e.g. "10.77.0.2/32"; empty: none.
  std::string ipv4_prefix;
};

class TunDevice final : public Device {
 public:
  static Result<std::shared_ptr<TunDevice>> Create(const TunOptions& options);
  ~TunDevice() override;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  int index() const { return index_; }

  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override;
  Result<std::size_t> ReadWaiting(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                  std::size_t offset) override;
  Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override;
  std::size_t BatchSize() const override { return kBatchSize; }
  Error Close() override;

  static constexpr std::size_t kBatchSize = 16;

 private:
  TunDevice() = default;
  // Registers a user of the descriptor; false once closed.
  bool Enter();
  void Leave();
  // Read and ReadWaiting: the latter returns 0 where the former would wait.
  Result<std::size_t> ReadPackets(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                  std::size_t offset, bool wait);

  std::string name_;
  int index_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  int users_ = 0;
  bool closed_ = false;
};

// Link settings through rtnetlink, by interface index.
Error SetLinkAlias(int index, const std::string& alias);
Error SetLinkMtu(int index, int mtu);
Error SetLinkUp(int index);
// Adds an IPv4 address with its prefix length ("10.77.0.2/24").
Error AddIpv4Address(int index, const std::string& prefix);

}  // namespace norvale::platform::tun
