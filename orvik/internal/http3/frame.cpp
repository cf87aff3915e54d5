/*
 * Encodes frames and decodes them from a byte stream cut at arbitrary points. Feed gathers the
 * type and length varints in head_, and StartPayload then picks how the payload is treated:
 * buffered for on_frame, streamed to on_data, or dropped. When remaining_ reaches 0 the state
 * returns to kType and the next frame begins. Since progress is held in members, a call may end in
 * the middle of a varint or a payload.
 */
#include "orvik/internal/http3/frame.h"

#include <algorithm>

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

namespace {

// Frame types of HTTP/2 that HTTP/3 reserves; receiving one is an error.
bool IsReservedHttp2Type(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

bool IsBufferedType(std::uint64_t type) {
  switch (type) {
    case kFrameHeaders:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoaway:
    case kFrameMaxPushId:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendFrameHeader(Bytes& out, std::uint64_t type, std::uint64_t payload_len) {
  AppendVarint(out, type);
  AppendVarint(out, payload_len);
}

void AppendFrame(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Runs once per frame, when type_ and remaining_ are both known. Reserved types are refused first,
// because the default branch of IsBufferedType would otherwise have them skipped like unknown
// ones.
Error FrameReader::StartPayload() {
  if (IsReservedHttp2Type(type_)) return Errorf("{}: reserved frame type {:#x}", ErrFrameUnexpected, type_);
  if (type_ == kFrameData) {
    state_ = State::kData;
    return {};
  }
  if (!IsBufferedType(type_)) {
    state_ = State::kSkip;
    return {};
  }
  std::size_t limit = (type_ == kFrameHeaders || type_ == kFramePushPromise) ? limits_.max_field_section
                                                                               : limits_.max_control_frame;
  // The length is the peer's claim, so it is checked before the reserve below allocates for it.
  // With the default limits a 5000-byte SETTINGS frame fails while a 5000-byte HEADERS frame
  // passes.
  if (remaining_ > limit) {
    return Errorf("{}: frame {:#x} of {} bytes exceeds {}", ErrExcessiveLoad, type_, remaining_, limit);
  }
  payload_.clear();
  payload_.reserve(remaining_);
  state_ = State::kPayload;
  return {};
}

Error FrameReader::Feed(std::span<const std::uint8_t> in, const OnFrame& on_frame, const OnData& on_data) {
  std::size_t i = 0;
  for (;;) {
    if (state_ == State::kType || state_ == State::kLength) {
      // Gather one varint byte by byte across pieces.
      bool done = false;
      while (!done) {
        if (head_len_ > 0) {
          // The top two bits of the first byte give the size: 0x80 >> 6 is 2, so the varint takes
          // 4 bytes.
          std::size_t need = std::size_t{1} << (head_[0] >> 6);
          if (head_len_ == need) {
            std::size_t pos = 0;
            std::uint64_t v = *ReadVarint(std::span(head_, head_len_), &pos);
            head_len_ = 0;
            if (state_ == State::kType) {
              type_ = v;
              state_ = State::kLength;
            } else {
              remaining_ = v;
              if (Error err = StartPayload()) return err;
              done = true;
            }
            continue;
          }
        }
        if (i == in.size()) return {};
        head_[head_len_++] = in[i++];
      }
    }
    // A frame with an empty payload completes without input.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
    auto chunk = in.subspan(i, take);
    i += take;
    remaining_ -= take;
    switch (state_) {
      case State::kPayload:
        payload_.insert(payload_.end(), chunk.begin(), chunk.end());
        if (remaining_ == 0) {
          state_ = State::kType;
          // The span points into payload_, which the next buffered frame overwrites; a callback
          // that needs the bytes later must copy them.
          if (Error err = on_frame(type_, payload_)) return err;
        }
        break;
      case State::kData:
        // An empty DATA frame causes no on_data call.
        if (!chunk.empty()) {
          if (Error err = on_data(chunk)) return err;
        }
        if (remaining_ == 0) state_ = State::kType;
        break;
      case State::kSkip:
        if (remaining_ == 0) state_ = State::kType;
        break;
      default:
        break;
    }
    // A payload is left unfinished only when the input is used up, so going round again means a
    // new frame header follows.
    if (state_ != State::kType && i == in.size()) return {};
    if (state_ == State::kType && i == in.size()) return {};
  }
}

}  // namespace norvale::orvik::http3
