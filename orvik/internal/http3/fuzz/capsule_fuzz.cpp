// Capsule reading: the same capsules whole or in pieces, each within the bound,
// and each re-encodes to bytes that read back the same.
#include <cstdlib>
#include <vector>

#include "orvik/internal/http3/capsule.h"

using namespace norvale::orvik::http3;

namespace {

constexpr std::size_t kLimit = 256;

bool Run(std::span<const std::uint8_t> in, std::size_t piece, std::vector<Capsule>& out) {
  CapsuleReader r(kLimit);
  for (std::size_t i = 0; i < in.size(); i += piece) {
    norvale::Error err = r.Feed(in.subspan(i, std::min(piece, in.size() - i)),
                                [&](std::uint64_t type, std::span<const std::uint8_t> p) {
                                  if (p.size() > kLimit) std::abort();
                                  out.push_back({.type = type, .payload = Bytes(p.begin(), p.end())});
                                  return norvale::Error();
                                });
    if (err) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs add nothing but time: pieces are at most 13 bytes.
  if (size < 1 || size > 1024) return 0;
  std::size_t piece = 1 + data[0] % 11;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<Capsule> whole, split;
  bool ok_whole = Run(in, in.size() + 1, whole);
  bool ok_split = Run(in, piece, split);
  if (ok_whole != ok_split || (ok_whole && whole != split)) std::abort();
  for (const Capsule& c : whole) {
    Bytes wire;
    AppendCapsule(wire, c.type, c.payload);
    std::vector<Capsule> back;
    if (!Run(wire, wire.size() + 1, back) || back.size() != 1 || back[0] != c) std::abort();
  }
  return 0;
}
