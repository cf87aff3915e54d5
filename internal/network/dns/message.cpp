// DNS query building and reply reading (see message.h).
#include "internal/network/dns/message.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

namespace norvale::network::dns {

const Error ErrInvalidName = Error::Sentinel("invalid domain name");
const Error ErrMalformed = Error::Sentinel("malformed DNS message");
const Error ErrMismatch = Error::Sentinel("DNS reply does not match the query");

namespace {

constexpr std::size_t kHeader = 12;
// Counted in wire form: each label with its length byte, plus the closing zero byte.
constexpr std::size_t kMaxName = 255;
// Bounds a CNAME cycle such as a to b to a, which would otherwise keep finding a next record.
constexpr int kMaxCnameHops = 16;

// A name as its lower-cased labels.
using Labels = std::vector<std::string>;

// Gives nullopt for a name that cannot be sent: empty, with an empty or over-long label, with a
// character outside letters, digits, '-' and '_', or too long in total.
std::optional<Labels> SplitName(std::string_view name) {
  // Drops a single dot only. "." becomes empty and is refused on the next line, and "a.." keeps
  // one dot and is refused in the loop.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  Labels labels;
  // Starts at 1 for the closing zero byte. "a.io" comes to 1 + 2 + 3 = 6.
  std::size_t wire = 1;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    std::string lower;
    for (char c : label) {
      auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '_') return std::nullopt;
      lower.push_back(static_cast<char>(std::tolower(u)));
    }
    wire += label.size() + 1;
    labels.push_back(std::move(lower));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // "a..b" ends in an empty label
  }
  if (wire > kMaxName) return std::nullopt;
  return labels;
}

// A bounds-checked read position over a message it does not own. U16 and Skip return false and
// leave the position where it was when too few bytes remain.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> m) : m_(m) {}

  bool U16(std::uint16_t& v) {
    if (pos_ + 2 > m_.size()) return false;
    v = static_cast<std::uint16_t>(m_[pos_] << 8 | m_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool Skip(std::size_t n) {
    if (pos_ + n > m_.size()) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }

  // A possibly compressed name at the read position; the position moves past
  // its in-place part. Pointers must point before the label that holds them.
  bool Name(Labels& out) { return NameAt(pos_, out, &pos_); }
  // Reads a name at any offset without moving the reader. `end`, which may be null, receives the
  // offset after the name's in-place part. On false, `out` may hold the labels read so far.
  bool NameAt(std::size_t at, Labels& out, std::size_t* end) const {
    out.clear();
    std::size_t p = at;
    std::size_t total = 1;
    bool jumped = false;
    for (;;) {
      if (p >= m_.size()) return false;
      std::uint8_t len = m_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= m_.size()) return false;
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | m_[p + 1];
        if (target >= p) return false;  // forward or self pointer: could loop
        // Only the first pointer ends the in-place part; later ones lie elsewhere in the message
        // and must not move `end`.
        if (!jumped && end) *end = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if (len & 0xC0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped && end) *end = p + 1;
        return true;
      }
      if (p + 1 + len > m_.size()) return false;
      total += len + 1;
      // This also ends a loop that passes through labels. With a label at 20 and a pointer at 22
      // back to 20, the pointer does aim backwards, but each round adds to the total until it
      // exceeds 255.
      if (total > kMaxName) return false;
      // Labels stay separate strings because a received label may hold any byte: one label "a.b"
      // must not equal the two labels "a" and "b".
      std::string label;
      for (std::size_t i = 0; i < len; ++i) {
        label.push_back(static_cast<char>(std::tolower(m_[p + 1 + i])));
      }
      out.push_back(std::move(label));
      p += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> m_;
  std::size_t pos_ = 0;
};

// `rdata` is an offset into the message and not a copy, because a CNAME's data may hold pointers
// that need the whole message to resolve.
struct Record {
  Labels owner;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::size_t rdata = 0;
  std::uint16_t rdlength = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name) {
  auto labels = SplitName(name);
  if (!labels) return ErrInvalidName;
  std::vector<std::uint8_t> q = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,  // RD
      0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& l : *labels) {
    // SplitName keeps labels at 63 bytes or fewer, so the top two bits stay clear and the length
    // cannot be taken for a pointer.
    q.push_back(static_cast<std::uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.push_back(0);
  q.insert(q.end(), {0, kTypeA, 0, kClassIN});
  return q;
}

// Checks run from the header to the question to the flags, and records are read last. The
// authority and additional sections are left unread.
Result<Reply> ParseReply(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view name) {
  auto want = SplitName(name);
  if (!want) return ErrInvalidName;
  if (msg.size() < kHeader) return ErrMalformed;
  Reader r(msg);
  std::uint16_t got_id, flags, qd, an, ns, ar;
  // The results can be ignored because the size check above guarantees the 12 bytes these six
  // reads take.
  r.U16(got_id), r.U16(flags), r.U16(qd), r.U16(an), r.U16(ns), r.U16(ar);
  if (got_id != id || !(flags & 0x8000) || qd != 1) return ErrMismatch;
  if (((flags >> 11) & 0xF) != 0) return ErrMismatch;  // not a standard query's answer
  Labels qname;
  std::uint16_t qtype, qclass;
  if (!r.Name(qname) || !r.U16(qtype) || !r.U16(qclass)) return ErrMalformed;
  if (qname != *want || qtype != kTypeA || qclass != kClassIN) return ErrMismatch;

  Reply reply{.truncated = (flags & 0x0200) != 0, .rcode = flags & 0xF};
  // Returns before the records, since a truncated reply may be cut in the middle of one. Any
  // answers it does hold are not reported.
  if (reply.truncated || reply.rcode != kRcodeNoError) return reply;

  std::vector<Record> records;
  for (std::uint16_t i = 0; i < an; ++i) {
    Record rec;
    std::uint16_t ttl_hi, ttl_lo;
    // The four-byte TTL is read as two halves only to get past it; its value is not used.
    if (!r.Name(rec.owner) || !r.U16(rec.type) || !r.U16(rec.cls) || !r.U16(ttl_hi) || !r.U16(ttl_lo) ||
        !r.U16(rec.rdlength)) {
      return ErrMalformed;
    }
    rec.rdata = r.pos();
    if (!r.Skip(rec.rdlength)) return ErrMalformed;
    // Records of every type are kept until all are read, so a CNAME may come after the A record it
    // leads to.
    records.push_back(std::move(rec));
  }

  // Follow the CNAME chain from the question, then take the A records of the
  // name it ends at.
  Labels target = *want;
  for (int hop = 0; hop < kMaxCnameHops; ++hop) {
    bool moved = false;
    for (const auto& rec : records) {
      if (rec.type != kTypeCNAME || rec.cls != kClassIN || rec.owner != target) continue;
      Labels next;
      std::size_t end = 0;
      // The target name must fill the record's data exactly; a shorter or longer one is malformed.
      if (!Reader(msg).NameAt(rec.rdata, next, &end) || end != rec.rdata + rec.rdlength) return ErrMalformed;
      target = std::move(next);
      moved = true;
      break;
    }
    if (!moved) break;
  }
  for (const auto& rec : records) {
    if (rec.type != kTypeA || rec.cls != kClassIN || rec.owner != target) continue;
    // Checked only for records of the final name, so an odd-sized A record of another owner does
    // not spoil the reply.
    if (rec.rdlength != 4) return ErrMalformed;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, msg.data() + rec.rdata, buf, sizeof buf);
    reply.addresses.push_back(buf);
  }
  return reply;
}

}  // namespace norvale::network::dns
