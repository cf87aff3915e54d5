// Capsules (RFC 9297 §3.2): type-length-value records carried in the DATA of a
// request stream that uses the Capsule Protocol, read incrementally and bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::http3 {

inline constexpr std::uint64_t kCapsuleDatagram = 0x00;
// Largest capsule payload accepted; an IP packet capsule is far smaller.
inline constexpr std::size_t kMaxCapsulePayload = 64 * 1024;

struct Capsule {
  std::uint64_t type = 0;
  Bytes payload;
  bool operator==(const Capsule&) const = default;
};

void AppendCapsule(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> payload);

class CapsuleReader {
 public:
  using OnCapsule = std::function<Error(std::uint64_t type, std::span<const std::uint8_t> payload)>;
  // Whether the reader's owner handles capsules of a type.
  using Wanted = std::function<bool(std::uint64_t type)>;

  // Capsules of types `wanted` declines are skipped as they arrive, whatever
  // their length, and never buffered (RFC 9297 §3.2); without `wanted` every
  // capsule is read.
  explicit CapsuleReader(std::size_t max_payload = kMaxCapsulePayload, Wanted wanted = {})
      : max_payload_(max_payload), wanted_(std::move(wanted)) {}

  // Consumes all of `in`; a wanted capsule longer than the bound fails with
  // H3_EXCESSIVE_LOAD. The reader must not be fed again after an error.
  Error Feed(std::span<const std::uint8_t> in, const OnCapsule& on_capsule);
  // True between capsules: the stream may end here and nowhere else.
  bool AtBoundary() const { return !in_payload_ && head_len_ == 0; }

 private:
  std::size_t max_payload_;
  Wanted wanted_;
  bool skipping_ = false;  // the current capsule's payload is passed over
  std::uint8_t head_[kMaxVarintLength] = {};
  std::size_t head_len_ = 0;
  bool have_type_ = false;
  bool in_payload_ = false;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  Bytes payload_;
};

}  // namespace norvale::orvik::http3
