/*
 * Turns a queued event into its stored bytes and back. encode writes the flags byte, the varint
 * and the event in that order, and decode walks the same order, using the varint's length to find
 * where the event begins. The sequence number travels only in the key, so decode needs both key
 * and value to rebuild a record.
 */
#include "measurement-sdk/sdk/internal/store/record.h"

#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "measurement-sdk/sdk/measurementpb/log_route.h"

namespace norvale::msdk::store {
namespace {

constexpr std::uint8_t kBulk = 1;
constexpr std::uint8_t kKeep = 2;
constexpr std::size_t kMaxVarint = 10;

// Emits seven bits at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02. Zero still takes one byte, which decode relies on.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The varint at the start of `in` and its length in bytes; 0 when it does not
// end within `in`, runs past 10 bytes or overflows 64 bits.
std::size_t readVarint(std::string_view in, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxVarint; ++i) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    if (i == kMaxVarint - 1 && b > 1) return 0;  // a tenth byte holds bit 63 only
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return i + 1;
    }
  }
  // Reached only when the input runs out, since a tenth byte with its continuation bit set is
  // above 1 and was refused earlier.
  return 0;
}

}  // namespace

std::string keyOf(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(n >> (56 - 8 * i));
  return k;
}

std::uint64_t keyNumber(std::string_view key) {
  std::uint64_t n = 0;
  // The cast to unsigned keeps bytes from 0x80 up from sign-extending over the bits already
  // gathered.
  for (char c : key.substr(0, 8)) n = (n << 8) | static_cast<std::uint8_t>(c);
  return n;
}

Result<std::string> encode(const Record& record) {
  measurementpb::RouteLibraryLog();
  std::string out;
  out.push_back(static_cast<char>((record.bulk ? kBulk : 0) | (record.keep ? kKeep : 0)));
  putVarint(out, record.props);
  if (!record.event.AppendToString(&out)) return Error::New("encode event record: the event does not serialise");
  return out;
}

Result<Record> decode(std::string_view key, std::string_view value) {
  // Two bytes are the least a value can have, flags plus a one-byte varint; the check also keeps
  // substr(1) and value[0] in range.
  if (key.size() != 8 || value.size() < 2) return Errorf("{}: event record", ErrDamaged);
  Record r;
  const std::size_t n = readVarint(value.substr(1), r.props);
  if (n == 0) return Errorf("{}: event record", ErrDamaged);
  const std::string_view event = value.substr(1 + n);
  measurementpb::RouteLibraryLog();
  if (!r.event.ParseFromArray(event.data(), static_cast<int>(event.size()))) {
    return Errorf("{}: event record: {}", ErrDamaged, "the event is not a valid protocol-buffer message");
  }
  r.seq = keyNumber(key);
  const auto flags = static_cast<std::uint8_t>(value[0]);
  r.bulk = (flags & kBulk) != 0;
  r.keep = (flags & kKeep) != 0;
  return r;
}

}  // namespace norvale::msdk::store
