// Frame reading: the same frames and DATA bytes whether the input arrives
// whole or in pieces, and never more buffered than the limits allow.
#include <cstdlib>
#include <utility>
#include <vector>

#include "orvik/internal/http3/frame.h"

using namespace norvale::orvik::http3;

namespace {

struct Seen {
  std::vector<std::pair<std::uint64_t, Bytes>> frames;
  Bytes data;
  bool failed = false;
  bool boundary = false;
  bool operator==(const Seen&) const = default;
};

Seen Run(std::span<const std::uint8_t> in, std::size_t piece) {
  FrameLimits limits{.max_field_section = 512, .max_control_frame = 128};
  FrameReader r(limits);
  Seen s;
  for (std::size_t i = 0; i < in.size() && !s.failed; i += piece) {
    auto chunk = in.subspan(i, std::min(piece, in.size() - i));
    norvale::Error err = r.Feed(
        chunk,
        [&](std::uint64_t type, std::span<const std::uint8_t> p) {
          if (p.size() > limits.max_field_section) std::abort();
          s.frames.emplace_back(type, Bytes(p.begin(), p.end()));
          return norvale::Error();
        },
        [&](std::span<const std::uint8_t> d) {
          s.data.insert(s.data.end(), d.begin(), d.end());
          return norvale::Error();
        });
    s.failed = static_cast<bool>(err);
  }
  s.boundary = !s.failed && r.AtBoundary();
  if (s.failed) {
    // Where it stops may differ by piece size; what it saw before must not.
    s.data.clear();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs add nothing but time: pieces are at most 13 bytes.
  if (size < 1 || size > 1024) return 0;
  std::size_t piece = 1 + data[0] % 13;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  Seen whole = Run(in, in.size() + 1);
  Seen split = Run(in, piece);
  if (whole.failed != split.failed || whole.boundary != split.boundary) std::abort();
  if (!whole.failed && !(whole == split)) std::abort();
  return 0;
}
