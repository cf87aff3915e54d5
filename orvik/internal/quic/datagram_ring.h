// A bounded first-in first-out queue of datagrams that recycles the storage
// of the datagrams it has given out, most recent first, so that queuing and
// taking datagrams allocates nothing once the queue has been as deep as it
// is now. Not thread-safe: the owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvale::orvik::quic {

class DatagramRing {
 public:
  // Storage a slot takes the first time it is used: room for any datagram of
  // an Ethernet-sized path.
  static constexpr std::size_t kSlotReserve = 1500;

  // Storage for the first `prepared` datagrams is made now, so that a reader
  // falling that far behind once costs no allocation on the data path.
  explicit DatagramRing(std::size_t capacity, std::size_t prepared = 0) : slots_(capacity) {
    spare_.reserve(capacity);
    for (std::size_t i = 0; i < std::min(prepared, capacity); ++i) spare_.emplace_back().reserve(kSlotReserve);
  }

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == slots_.size(); }
  std::size_t size() const { return count_; }

  // Appends one datagram made of `parts`; false (nothing queued) when full.
  bool Push(std::span<const std::span<const std::uint8_t>> parts) {
    if (full()) return false;
    std::vector<std::uint8_t>& slot = slots_[(head_ + count_) % slots_.size()];
    std::size_t size = 0;
    for (auto p : parts) size += p.size();
    if (slot.capacity() < size && !spare_.empty()) {
      slot.swap(spare_.back());
      spare_.pop_back();
    }
    if (slot.capacity() < size) slot.reserve(std::max(size, kSlotReserve));
    slot.clear();
    for (auto p : parts) slot.insert(slot.end(), p.begin(), p.end());
    ++count_;
    return true;
  }
  bool Push(std::span<const std::uint8_t> data) {
    std::span<const std::uint8_t> parts[] = {data};
    return Push(parts);
  }

  // The oldest datagram; only when not empty.
  std::span<const std::uint8_t> Front() const { return slots_[head_]; }
  void Pop() {
    if (empty()) return;
    std::vector<std::uint8_t>& slot = slots_[head_];
    if (slot.capacity() > 0 && spare_.size() < spare_.capacity()) spare_.push_back(std::move(slot));
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

  // Drops every datagram and gives back the slots' storage.
  void Clear() {
    for (auto& slot : slots_) std::vector<std::uint8_t>().swap(slot);
    for (auto& slot : spare_) std::vector<std::uint8_t>().swap(slot);
    spare_.clear();
    head_ = count_ = 0;
  }

 private:
  std::vector<std::vector<std::uint8_t>> slots_;
  // Storage of datagrams already taken, reused most recent first.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace norvale::orvik::quic
