// The pool of packet buffers the pumps share, so that moving a packet costs no
// allocation once the pool has warmed up. Every buffer is exactly `capacity`
// bytes; a buffer of any other capacity is not taken back.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace norvale::orvik::tunnel {

class NetBuffer {
 public:
  using Buffer = std::vector<std::uint8_t>;

  // Refuses a capacity below 1 with "capacity must be greater than 0".
  static Result<std::shared_ptr<NetBuffer>> NewNetBuffer(int capacity);

  // A buffer of length `capacity`, from the pool when it has one.
  Buffer Get();
  // Returns a buffer to the pool when its capacity equals `capacity`.
  void Put(Buffer buf);

  std::size_t capacity() const { return capacity_; }

 private:
  explicit NetBuffer(std::size_t capacity) : capacity_(capacity) {}

  const std::size_t capacity_;
  std::mutex mu_;
  std::vector<Buffer> buf_;
};

}  // namespace norvale::orvik::tunnel
