/*
 * Builds two TPM commands as big-endian byte strings and takes the needed parts out of their
 * responses. The builders append fields in wire order and fill in sizes that depend on later
 * fields at the end. Both parsers first pass the shared header check, then walk the sized fields
 * with 64-bit offsets and copy the parts out, so the results don't refer to the input. There is no
 * shared state, and sending a command is left to the caller.
 */
#include "mivo/core/paid/tpm/tpm_commands.h"

namespace mivo {
namespace {

constexpr std::uint16_t kNoSessions = 0x8001;
constexpr std::uint16_t kSessions = 0x8002;
constexpr std::uint32_t kReadPublic = 0x00000173;
constexpr std::uint32_t kCertify = 0x00000148;
constexpr std::uint32_t kPasswordSession = 0x40000009;
constexpr std::uint16_t kAlgNull = 0x0010;
constexpr std::size_t kLargestAuth = 64;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Overwrites four bytes that must already exist; the callers reserve them with a zero put32.
void patch32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Does no bounds check: the caller must have made sure that at + 1 lies inside the input. The
// 64-bit result keeps later sums of offsets and sizes from wrapping.
std::uint64_t get16(ByteView in, std::uint64_t at) {
  return (std::uint64_t{in[at]} << 8) | in[at + 1];
}
std::uint64_t get32(ByteView in, std::uint64_t at) {
  return (get16(in, at) << 16) | get16(in, at + 2);
}

// Adds 9 bytes plus the authorization value. The caller's limit of 64 bytes keeps the size within
// its 16-bit field.
void put_password_session(Bytes& out, ByteView auth) {
  put32(out, kPasswordSession);
  put16(out, 0);     // nonce
  out.push_back(1);  // continueSession
  put16(out, static_cast<std::uint16_t>(auth.size()));
  out.insert(out.end(), auth.begin(), auth.end());
}

// The common checks: length, response code, tag and size field. 0 and the
// length when they pass; otherwise the failure's code in `code`.
bool response_header(ByteView in, std::size_t shortest, std::uint16_t tag, std::uint32_t& code) {
  code = 0;
  // 10 bytes are the tag (2), the size (4) and the response code (4), so the reads below stay
  // inside the input.
  if (in.size() < 10 || in.size() > kTpmLargestResponse) return false;
  // Tested before the shortest length and the tag, because an error response may be just the
  // 10-byte header. A Certify failure would otherwise be lost as malformed, as that parser asks
  // for 14 bytes.
  if (const std::uint64_t rc = get32(in, 6); rc != 0) {
    code = static_cast<std::uint32_t>(rc);
    return false;
  }
  if (in.size() < shortest) return false;
  return get16(in, 0) == tag && get32(in, 2) == in.size();
}

bool part_in_bounds(std::uint64_t size) { return size >= 1 && size <= kTpmLargestPart; }

}  // namespace

Bytes tpm_read_public_command(std::uint32_t handle) {
  Bytes out;
  out.reserve(14);
  put16(out, kNoSessions);
  put32(out, 14);
  put32(out, kReadPublic);
  put32(out, handle);
  return out;
}

std::optional<Bytes> tpm_certify_command(const TpmKeyReference& key, const TpmKeyReference& ak,
                                         const Sha256Digest& statement_hash) {
  if (key.blob.size() > kLargestAuth || ak.blob.size() > kLargestAuth) return std::nullopt;
  Bytes out;
  put16(out, kSessions);
  put32(out, 0);  // the command size, set below
  put32(out, kCertify);
  put32(out, key.handle);
  put32(out, ak.handle);
  const std::size_t auth_size_at = out.size();
  put32(out, 0);  // the authorization size, set below
  // The sessions must follow the order of the handles above, the key first and then the AK.
  put_password_session(out, key.blob);
  put_password_session(out, ak.blob);
  // The size leaves out its own 4 bytes. With two empty authorization values it starts at 18 and
  // the output ends at 40, giving 40 - 18 - 4 = 18.
  patch32(out, auth_size_at, static_cast<std::uint32_t>(out.size() - auth_size_at - 4));
  put16(out, static_cast<std::uint16_t>(statement_hash.size()));
  out.insert(out.end(), statement_hash.begin(), statement_hash.end());
  put16(out, kAlgNull);
  // Must come last, since it counts the whole command: 76 bytes with empty authorization values.
  patch32(out, 2, static_cast<std::uint32_t>(out.size()));
  return out;
}

Checked<Bytes, std::uint32_t> tpm_read_public_response(ByteView in) {
  std::uint32_t code = 0;
  if (!response_header(in, 10, kNoSessions, code)) return code;
  // outPublic, name and qualifiedName must all fit.
  std::uint64_t at = 10;
  std::uint64_t public_at = 0;
  std::uint64_t public_size = 0;
  for (int field = 0; field < 3; ++field) {
    // The size field itself must fit before it is read, and then its contents. A bare 10-byte
    // success response stops here, as 12 is more than 10.
    if (at + 2 > in.size()) return 0u;
    const std::uint64_t size = get16(in, at);
    if (at + 2 + size > in.size()) return 0u;
    if (field == 0) {
      public_at = at + 2;
      public_size = size;
    }
    at += 2 + size;
  }
  if (!part_in_bounds(public_size)) return 0u;
  const auto begin = in.begin() + static_cast<std::ptrdiff_t>(public_at);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(public_size));
}

Checked<TpmCertifyParts, std::uint32_t> tpm_certify_response(ByteView in) {
  std::uint32_t code = 0;
  if (!response_header(in, 14, kSessions, code)) return code;
  const std::uint64_t parameters = get32(in, 10);
  // Leaves room for the 2-byte certifyInfo size read below.
  if (parameters < 2 || parameters + 14 > in.size()) return 0u;
  const std::uint64_t end = 14 + parameters;
  const std::uint64_t info_size = get16(in, 14);
  // Must precede the subtraction, which would wrap for an oversized certifyInfo.
  if (16 + info_size > end) return 0u;
  // The signature has no size of its own here; it is what remains. With 30 parameter bytes and a
  // certifyInfo of 20, the end is 44 and the signature has 44 - 36 = 8.
  const std::uint64_t signature_size = end - (16 + info_size);
  if (!part_in_bounds(info_size) || !part_in_bounds(signature_size)) return 0u;
  const auto info = in.begin() + 16;
  const auto signature = info + static_cast<std::ptrdiff_t>(info_size);
  return TpmCertifyParts{Bytes(info, signature), Bytes(signature, signature + static_cast<std::ptrdiff_t>(signature_size))};
}

}  // namespace mivo
