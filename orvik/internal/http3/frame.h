// HTTP/3 frames (RFC 9114 §7): writing them, and reading them incrementally off
// a stream whose bytes arrive in arbitrary pieces. Control frames are buffered
// whole up to a bound; DATA payload is streamed through in chunks; unknown and
// grease frame types are skipped without being buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::http3 {

inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameCancelPush = 0x03;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFramePushPromise = 0x05;
inline constexpr std::uint64_t kFrameGoaway = 0x07;
inline constexpr std::uint64_t kFrameMaxPushId = 0x0d;

struct FrameLimits {
  // Largest HEADERS or PUSH_PROMISE payload (a QPACK field section).
  std::size_t max_field_section = 64 * 1024;
  // Largest payload of the other buffered frames (SETTINGS, GOAWAY, ...).
  std::size_t max_control_frame = 4 * 1024;
};

// Appends a frame header (type, length) for a payload of `payload_len` bytes.
void AppendFrameHeader(Bytes& out, std::uint64_t type, std::uint64_t payload_len);
// Appends a whole frame.
void AppendFrame(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> payload);

class FrameReader {
 public:
  // A complete buffered frame (any type but DATA).
  using OnFrame = std::function<Error(std::uint64_t type, std::span<const std::uint8_t> payload)>;
  // A piece of a DATA frame's payload.
  using OnData = std::function<Error(std::span<const std::uint8_t> chunk)>;

  explicit FrameReader(FrameLimits limits = {}) : limits_(limits) {}

  // Consumes all of `in`. Stops at the first error, which a callback returned or
  // which carries the HTTP/3 code of the violation (h3_error.h); the reader must
  // not be fed again after an error.
  Error Feed(std::span<const std::uint8_t> in, const OnFrame& on_frame, const OnData& on_data);

  // True between frames: a stream may end here and nowhere else.
  bool AtBoundary() const { return state_ == State::kType && head_len_ == 0; }

 private:
  enum class State { kType, kLength, kPayload, kData, kSkip };
  Error StartPayload();

  FrameLimits limits_;
  State state_ = State::kType;
  std::uint8_t head_[kMaxVarintLength] = {};
  std::size_t head_len_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  Bytes payload_;
};

}  // namespace norvale::orvik::http3
