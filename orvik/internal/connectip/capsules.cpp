// Reading and writing ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT payloads with the
// checks RFC 9484 requires of a receiver.
#include "orvik/internal/connectip/capsules.h"

#include <tuple>

namespace norvale::orvik::connectip {

// Turns the payload bytes of the two capsules into lists of values, and such lists back into
// bytes. Each parser walks its payload with a Reader until no byte is left, so an empty payload
// gives an empty list, and the first bad entry fails the whole payload with no partial result. The
// append functions add the same layouts to the end of a buffer but check nothing, so their input
// has to keep the parsers' rules already.
const Error ErrMalformedCapsule = Error::Sentinel("malformed capsule");

namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Done() const { return pos_ == in_.size(); }
  std::optional<std::uint64_t> Varint() { return http3::ReadVarint(in_, &pos_); }
  std::optional<std::uint8_t> Byte() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  // The caller must have checked the version, since anything but 4 is read as 16 bytes. Input that
  // is too short leaves the position where it was.
  std::optional<IpAddress> Address(std::uint8_t version) {
    std::size_t n = version == 4 ? 4 : 16;
    if (in_.size() - pos_ < n) return std::nullopt;
    IpAddress a = IpAddress::FromBytes(version, in_.subspan(pos_, n));
    pos_ += n;
    return a;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The sentinel goes in as an Error, not as text, so that callers can match it with Is. A bad
// length reads "malformed capsule: ADDRESS_ASSIGN: prefix length 33".
Error Malformed(std::string_view capsule, std::string_view why) {
  return Errorf("{}: {}: {}", ErrMalformedCapsule, capsule, why);
}

void AppendAddress(http3::Bytes& out, const IpAddress& a) {
  out.push_back(a.version);
  out.insert(out.end(), a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.size()));
}

}  // namespace

Result<std::vector<AssignedAddress>> ParseAddressAssign(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kName = "ADDRESS_ASSIGN";
  std::vector<AssignedAddress> out;
  Reader r(payload);
  while (!r.Done()) {
    auto id = r.Varint();
    auto version = r.Byte();
    if (!id || !version) return Malformed(kName, "truncated");
    if (*version != 4 && *version != 6) return Malformed(kName, fmt::format("IP version {}", *version));
    auto address = r.Address(*version);
    auto length = r.Byte();
    if (!address || !length) return Malformed(kName, "truncated");
    // The limit is 32 for IPv4 and 128 for IPv6, so 0x21 (33) after an IPv4 address fails and 0x20
    // passes.
    if (*length > address->size() * 8) return Malformed(kName, fmt::format("prefix length {}", *length));
    out.push_back({.request_id = *id, .prefix = {.address = *address, .length = *length}});
  }
  return out;
}

Result<std::vector<IpAddressRange>> ParseRouteAdvertisement(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kName = "ROUTE_ADVERTISEMENT";
  std::vector<IpAddressRange> out;
  Reader r(payload);
  while (!r.Done()) {
    auto version = r.Byte();
    if (!version) return Malformed(kName, "truncated");
    if (*version != 4 && *version != 6) return Malformed(kName, fmt::format("IP version {}", *version));
    auto start = r.Address(*version);
    auto end = r.Address(*version);
    auto protocol = r.Byte();
    if (!start || !end || !protocol) return Malformed(kName, "truncated");
    if (*end < *start) return Malformed(kName, "range ends before it starts");
    IpAddressRange range{.start = *start, .end = *end, .protocol = *protocol};
    if (!out.empty()) {
      // Sorted by version, then protocol, then start; same version and
      // protocol never overlapping.
      const IpAddressRange& prev = out.back();
      auto key = [](const IpAddressRange& x) { return std::tie(x.start.version, x.protocol); };
      if (key(range) < key(prev)) return Malformed(kName, "ranges out of order");
      if (key(range) == key(prev) && range.start <= prev.end) return Malformed(kName, "ranges overlap or out of order");
    }
    out.push_back(range);
  }
  return out;
}

void AppendAddressAssign(http3::Bytes& out, std::span<const AssignedAddress> addresses) {
  for (const AssignedAddress& a : addresses) {
    http3::AppendVarint(out, a.request_id);
    AppendAddress(out, a.prefix.address);
    out.push_back(a.prefix.length);
  }
}

void AppendRouteAdvertisement(http3::Bytes& out, std::span<const IpAddressRange> ranges) {
  for (const IpAddressRange& r : ranges) {
    AppendAddress(out, r.start);
    // The end has no version byte of its own. The parser reads it with the start's version, so
    // both must have the same one.
    out.insert(out.end(), r.end.bytes.begin(), r.end.bytes.begin() + static_cast<std::ptrdiff_t>(r.end.size()));
    out.push_back(r.protocol);
  }
}

}  // namespace norvale::orvik::connectip
