/*
 * Writes capsules as two varints and a payload, and reads them back with a resumable loop. Feed
 * gathers the type varint, then the length varint, then counts remaining_ down through the
 * payload. Progress is kept in members, so a capsule may be split between calls at any byte.
 */
#include "orvik/internal/http3/capsule.h"

#include <algorithm>

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

void AppendCapsule(Bytes& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Error CapsuleReader::Feed(std::span<const std::uint8_t> in, const OnCapsule& on_capsule) {
  std::size_t i = 0;
  for (;;) {
    if (!in_payload_) {
      // The top two bits of the first byte give the varint's size: 0x40 means 1 << 1 = 2 bytes.
      // Testing this before reading input lets a completed varint be decoded when the input has
      // just run out.
      if (head_len_ > 0 && head_len_ == (std::size_t{1} << (head_[0] >> 6))) {
        std::size_t pos = 0;
        std::uint64_t v = *ReadVarint(std::span(head_, head_len_), &pos);
        head_len_ = 0;
        if (!have_type_) {
          type_ = v;
          have_type_ = true;
          continue;
        }
        have_type_ = false;
        skipping_ = wanted_ && !wanted_(type_);
        if (!skipping_ && v > max_payload_) {
          return Errorf("{}: capsule {:#x} of {} bytes exceeds {}", ErrExcessiveLoad, type_, v, max_payload_);
        }
        remaining_ = v;
        payload_.clear();
        in_payload_ = true;
      } else {
        if (i == in.size()) return {};
        head_[head_len_++] = in[i++];
        continue;
      }
    }
    // A zero-length payload takes 0 bytes and is delivered at once, even with no input left.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
    if (!skipping_) {
      payload_.insert(payload_.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                      in.begin() + static_cast<std::ptrdiff_t>(i + take));
    }
    i += take;
    remaining_ -= take;
    if (remaining_ > 0) return {};
    in_payload_ = false;
    if (skipping_) continue;
    if (Error err = on_capsule(type_, payload_)) return err;
  }
}

}  // namespace norvale::orvik::http3
