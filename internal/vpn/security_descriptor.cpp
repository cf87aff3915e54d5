// SDDL to a self-relative security descriptor, for the one form used (see
// security_descriptor.h). Layout: a 20-byte header (revision 1, control
// SE_SELF_RELATIVE|SE_DACL_PROTECTED|SE_DACL_PRESENT, no owner, group or SACL,
// the DACL at offset 20), then the ACL (revision 2) with one
// ACCESS_ALLOWED_ACE per entry.
#include "internal/vpn/security_descriptor.h"

#include <atomic>

namespace norvale::vpn {
namespace {

// Turns a narrow form of SDDL text into descriptor bytes and wraps them for use by a filter
// condition. newPrivilegedUserSecurityDescriptor runs the fixed text through whichever converter
// g_converter holds, reports a failed or empty result as an error, and moves the bytes into a
// WfpSecurityDescriptor. The built-in converter gathers all entries before it writes any header,
// because the ACL header states their total size and count.
constexpr std::uint16_t kSeDaclPresent = 0x0004;
constexpr std::uint16_t kSeDaclProtected = 0x1000;
constexpr std::uint16_t kSeSelfRelative = 0x8000;
constexpr std::uint8_t kAccessAllowedAceType = 0;

const Error ErrUnsupportedSddl = Error::New("unsupported security descriptor text");

// Low byte first whatever the host's byte order, as the descriptor format requires: 0x9004 becomes
// 04 90.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// The binary SID of an SDDL alias: S-1-5-18 (SY) or S-1-5-32-544 (BA).
std::optional<std::vector<std::uint8_t>> AliasSid(std::string_view alias) {
  std::vector<std::uint32_t> subs;
  if (alias == "SY") subs = {18};
  else if (alias == "BA") subs = {32, 544};
  else return std::nullopt;
  // Revision, sub-authority count, then the six-byte authority 5, which is big-endian unlike the
  // sub-authorities after it. SY comes to 12 bytes and BA to 16.
  std::vector<std::uint8_t> sid = {1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, 5};
  for (auto s : subs) Put32(sid, s);
  return sid;
}

std::optional<std::uint32_t> HexMask(std::string_view t) {
  // At most eight digits may follow the prefix, so the shifts below cannot push bits out of the
  // 32-bit value.
  if (!t.starts_with("0x") || t.size() < 3 || t.size() > 10) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t.substr(2)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return std::nullopt;
  }
  return v;
}

std::atomic<SddlConverter> g_converter{&ConvertSddlToSecurityDescriptor};

}  // namespace

WfpSecurityDescriptor::WfpSecurityDescriptor(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  blob_.Size = static_cast<std::uint32_t>(bytes_.size());
  blob_.Data = bytes_.data();
}

// A memberwise assignment would leave blob_.Data pointing into the other object's vector, so the
// blob is rebuilt from this object's own bytes.
WfpSecurityDescriptor& WfpSecurityDescriptor::operator=(const WfpSecurityDescriptor& other) {
  bytes_ = other.bytes_;
  blob_.Size = static_cast<std::uint32_t>(bytes_.size());
  blob_.Data = bytes_.data();
  return *this;
}

Result<std::vector<std::uint8_t>> ConvertSddlToSecurityDescriptor(std::string_view sddl) {
  if (!sddl.starts_with("D:P")) return ErrUnsupportedSddl;
  sddl.remove_prefix(3);
  std::vector<std::uint8_t> aces;
  std::uint16_t count = 0;
  while (!sddl.empty()) {
    if (sddl.front() != '(') return ErrUnsupportedSddl;
    auto close = sddl.find(')');
    if (close == std::string_view::npos) return ErrUnsupportedSddl;
    std::string_view ace = sddl.substr(1, close - 1);
    sddl.remove_prefix(close + 1);
    // type;flags;mask;object;inherited object;account
    std::vector<std::string_view> f;
    // Empty fields are kept, since the check below counts on position: "A;;0x1;;;SY" yields "A",
    // "", "0x1", "", "", "SY".
    for (std::size_t start = 0;;) {
      auto semi = ace.find(';', start);
      f.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (f.size() != 6 || f[0] != "A" || !f[1].empty() || !f[3].empty() || !f[4].empty()) return ErrUnsupportedSddl;
    auto mask = HexMask(f[2]);
    auto sid = AliasSid(f[5]);
    if (!mask || !sid) return ErrUnsupportedSddl;
    aces.push_back(kAccessAllowedAceType);
    aces.push_back(0);
    // Four bytes of ACE header, four of mask, then the SID: 20 for SY, 24 for BA.
    Put16(aces, static_cast<std::uint16_t>(8 + sid->size()));
    Put32(aces, *mask);
    aces.insert(aces.end(), sid->begin(), sid->end());
    ++count;
  }
  // A bare "D:P" would otherwise give an empty DACL, which grants access to nobody.
  if (count == 0) return ErrUnsupportedSddl;
  std::vector<std::uint8_t> sd = {1, 0};
  Put16(sd, kSeSelfRelative | kSeDaclProtected | kSeDaclPresent);
  Put32(sd, 0);   // owner
  Put32(sd, 0);   // group
  Put32(sd, 0);   // SACL
  Put32(sd, 20);  // DACL
  sd.push_back(2);  // ACL revision
  sd.push_back(0);
  // The size includes the ACL's own 8-byte header: the SY and BA entries together give 8 + 44 =
  // 52.
  Put16(sd, static_cast<std::uint16_t>(8 + aces.size()));
  Put16(sd, count);
  Put16(sd, 0);
  sd.insert(sd.end(), aces.begin(), aces.end());
  return sd;
}

Result<WfpSecurityDescriptor> newPrivilegedUserSecurityDescriptor() {
  auto bytes = g_converter.load()(kPrivilegedUserSddl);
  if (!bytes.ok()) return Errorf("build privileged user security descriptor: {}", bytes.error());
  if (bytes->empty()) return Error::New("build privileged user security descriptor: empty descriptor");
  return WfpSecurityDescriptor(std::move(*bytes));
}

// A null converter restores the built-in one.
void SetSddlConverterForTest(SddlConverter converter) {
  g_converter = converter ? converter : &ConvertSddlToSecurityDescriptor;
}

}  // namespace norvale::vpn
