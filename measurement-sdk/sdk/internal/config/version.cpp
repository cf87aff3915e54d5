// Reading the configuration version from the answer's protocol-buffer message.
// Hand-written: only top-level fields are walked and only the first varint
// field 1 is wanted, with every bound checked, instead of parsing the whole
// message with the protocol library.
#include "measurement-sdk/sdk/internal/config/config.h"

namespace norvale::msdk::config {

const Error ErrNoField1 = Error::Sentinel("config response has no field 1");
const Error ErrTruncated = Error::Sentinel("proto: truncated message");
const Error ErrOverlongVarint = Error::Sentinel("proto: over-long varint");
const Error ErrFieldZero = Error::Sentinel("proto: field number 0");
const Error ErrBadWireType = Error::Sentinel("proto: bad wire type");
const Error ErrUnmatchedEndGroup = Error::Sentinel("proto: unmatched end-group");
const Error ErrGroupsTooDeep = Error::Sentinel("proto: groups nested too deep");

namespace {

struct Reader {
  std::string_view in;
  std::size_t pos = 0;

  // A varint of at most 10 bytes whose 10th byte is 0 or 1.
  Error Varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= in.size()) return ErrTruncated;
      auto b = static_cast<std::uint8_t>(in[pos++]);
      if (i == 9 && b > 1) return ErrOverlongVarint;
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return {};
    }
    return ErrOverlongVarint;
  }

  Error Skip(std::uint64_t n) {
    if (n > in.size() - pos) return ErrTruncated;
    pos += static_cast<std::size_t>(n);
    return {};
  }

  Error Tag(std::uint64_t& number, int& type) {
    std::uint64_t tag = 0;
    NV_RETURN_IF_ERROR(Varint(tag));
    // A tag is a 32-bit value; a longer one is over-long (field numbers end at 2^29 - 1).
    if (tag > 0xffff'ffffu) return ErrOverlongVarint;
    number = tag >> 3;
    type = static_cast<int>(tag & 7);
    if (number == 0) return ErrFieldZero;
    if (type > 5) return ErrBadWireType;
    return {};
  }

  // The value of a field of wire type `type` (not a group end).
  Error SkipValue(int type) {
    std::uint64_t v = 0;
    switch (type) {
      case 0: return Varint(v);
      case 1: return Skip(8);
      case 2:
        NV_RETURN_IF_ERROR(Varint(v));
        return Skip(v);
      case 5: return Skip(4);
      default: return ErrBadWireType;
    }
  }

  // The rest of a group opened by field `number`, nested groups included,
  // without recursion: `open` holds the field numbers of the open groups.
  Error SkipGroup(std::uint64_t number) {
    std::vector<std::uint64_t> open{number};
    while (!open.empty()) {
      if (pos >= in.size()) return ErrTruncated;
      std::uint64_t n = 0;
      int type = 0;
      NV_RETURN_IF_ERROR(Tag(n, type));
      if (type == 3) {
        if (open.size() >= static_cast<std::size_t>(kMaxGroupDepth)) return ErrGroupsTooDeep;
        open.push_back(n);
      } else if (type == 4) {
        if (open.back() != n) return ErrUnmatchedEndGroup;
        open.pop_back();
      } else {
        NV_RETURN_IF_ERROR(SkipValue(type));
      }
    }
    return {};
  }
};

}  // namespace

Result<std::int64_t> Version(std::string_view body) {
  Reader r{body};
  while (r.pos < body.size()) {
    std::uint64_t number = 0;
    int type = 0;
    NV_RETURN_IF_ERROR(r.Tag(number, type));
    if (number == 1 && type == 0) {
      std::uint64_t v = 0;
      NV_RETURN_IF_ERROR(r.Varint(v));
      return static_cast<std::int64_t>(v);
    }
    if (type == 3) {
      NV_RETURN_IF_ERROR(r.SkipGroup(number));
    } else if (type == 4) {
      return ErrUnmatchedEndGroup;
    } else {
      NV_RETURN_IF_ERROR(r.SkipValue(type));
    }
  }
  return ErrNoField1;
}

}  // namespace norvale::msdk::config
