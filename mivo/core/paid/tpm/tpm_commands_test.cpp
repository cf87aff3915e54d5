/*
 * Checks the TPM command builders against exact bytes and the response parsers against tables of
 * good and malformed input. Small helpers assemble responses from the inside out, a body first and
 * then the header, and let a test state a size that disagrees with the bytes present. Each table
 * row gives the expected success or failure code, and a separate check after each table compares
 * the parsed contents.
 */
#include "mivo/core/paid/tpm/tpm_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "mivo/core/paid/tpm/tpm_test_bytes.h"

namespace mivo {
namespace {

using tpm_test::append;
using tpm_test::put16;
using tpm_test::put32;
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// A response: tag, size field (the length unless given), response code, body.
Bytes response(std::uint16_t tag, std::uint32_t rc, const Bytes& body, std::optional<std::uint32_t> size = {}) {
  // The size argument replaces only the field, not the real length, so a mismatch can be produced.
  Bytes out;
  put16(out, tag);
  put32(out, size.value_or(static_cast<std::uint32_t>(10 + body.size())));
  put32(out, rc);
  append(out, body);
  return out;
}

// ReadPublic's parameters: three sized fields and any trailing bytes.
Bytes read_public_body(const Bytes& area, std::uint64_t name_size = 34, std::size_t name_bytes = 34,
                       std::size_t trailing = 0) {
  // The name's stated size and its real byte count are separate arguments, so it can be made to
  // overrun. With a 4-byte area and the defaults the body is 6 + 36 + 4 = 46 bytes.
  Bytes body;
  put16(body, area.size());
  append(body, area);
  put16(body, name_size);
  append(body, filled(name_bytes, 0x22));
  put16(body, 2);
  append(body, filled(2, 0x33));
  append(body, filled(trailing, 0x44));
  return body;
}

// Certify's parameter size, then certifyInfo and the signature, then a session area.
Bytes certify_body(const Bytes& info, const Bytes& signature, std::optional<std::uint64_t> parameters = {},
                   std::optional<std::uint64_t> info_size = {}) {
  Bytes body;
  // The default counts the 2-byte certifyInfo size and both parts, but not the session area: 30
  // for a certifyInfo of 20 and a signature of 8.
  put32(body, parameters.value_or(2 + info.size() + signature.size()));
  put16(body, info_size.value_or(info.size()));
  append(body, info);
  append(body, signature);
  append(body, Bytes{0x00, 0x00, 0x01, 0x00, 0x00});  // one response session, never read
  return body;
}

TEST(TpmCommands, ReadPublicGoldenBytes) {
  EXPECT_EQ(tpm_read_public_command(0x80000001),
            (Bytes{0x80, 0x01, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x01, 0x73, 0x80, 0x00, 0x00, 0x01}));
}

TEST(TpmCommands, CertifyGoldenBytes) {
  Sha256Digest hash{};
  // Every byte differs, so a hash copied in the wrong order or cut short would show.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::optional<Bytes> command =
      tpm_certify_command(TpmKeyReference{{}, 0x80000001}, TpmKeyReference{{}, 0x80000002}, hash);
  ASSERT_TRUE(command.has_value());
  // The size byte 0x4c is 76, the full command, and 0x12 is 18, two empty sessions of 9 bytes.
  Bytes want = {0x80, 0x02, 0x00, 0x00, 0x00, 0x4c, 0x00, 0x00, 0x01, 0x48, 0x80, 0x00, 0x00, 0x01,
                0x80, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x12};
  for (int i = 0; i < 2; ++i) append(want, Bytes{0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00});
  append(want, Bytes{0x00, 0x20});
  append(want, Bytes(hash.begin(), hash.end()));
  append(want, Bytes{0x00, 0x10});
  EXPECT_EQ(want.size(), 76u);
  EXPECT_EQ(*command, want);

  // Authorization values go into their sessions and the sizes follow them.
  const std::optional<Bytes> with_auth =
      tpm_certify_command(TpmKeyReference{{1, 2, 3}, 1}, TpmKeyReference{{4}, 2}, hash);
  ASSERT_TRUE(with_auth.has_value());
  // 76 bytes plus authorization values of 3 and 1.
  EXPECT_EQ(with_auth->size(), 80u);
  EXPECT_EQ((*with_auth)[5], 80);
  // Offset 21 is the low byte of the authorization size, which starts at 18 after the header and
  // the two handles.
  EXPECT_EQ((*with_auth)[21], 18 + 4);
  // The first session starts at 22; its handle, nonce size and attribute byte take 7 bytes, so the
  // 2-byte length is at 29 and the value follows it.
  EXPECT_EQ(Bytes(with_auth->begin() + 29, with_auth->begin() + 34), (Bytes{0x00, 0x03, 1, 2, 3}));
  // One byte over the 64-byte limit.
  EXPECT_FALSE(tpm_certify_command(TpmKeyReference{Bytes(65, 1), 1}, TpmKeyReference{{}, 2}, hash).has_value());
}

TEST(TpmCommands, ReadPublicResponses) {
  const Bytes area = {0x00, 0x23, 0x00, 0x0b};
  struct Case {
    std::string name;
    Bytes in;
    std::uint32_t code;  // the failure's code; ignored when `ok`
    bool ok = false;
  };
  // The trailing bytes fill the response to exactly the largest accepted length: 10 for the
  // header, 46 for the fields and the rest padding.
  Bytes long_ok = response(0x8001, 0, read_public_body(area, 34, 34, 4096 - 10 - 46));
  // The outPublic of 1,025 bytes makes a response of 1,077, well under the response limit, so the
  // part limit is what rejects it. In the overrun case the name starts at 16 and claims 40 bytes,
  // which ends at 58 in a response of 56.
  const Case cases[] = {
      {"well formed", response(0x8001, 0, read_public_body(area)), 0, true},
      {"9 bytes", Bytes(9, 0), 0},
      {"10 bytes carrying a response code", response(0x8001, 0x18B, {}), 0x18B},
      {"10 bytes without fields", response(0x8001, 0, {}), 0},
      {"4,096 bytes with trailing bytes", long_ok, 0, true},
      {"4,097 bytes", [&] { Bytes b = response(0x8001, 0, read_public_body(area, 34, 34, 4096 - 10 - 46 + 1)); return b; }(), 0},
      {"wrong tag", response(0x8002, 0, read_public_body(area)), 0},
      {"size field differs", response(0x8001, 0, read_public_body(area), 11), 0},
      {"empty outPublic", response(0x8001, 0, read_public_body({})), 0},
      {"outPublic of 1,025", response(0x8001, 0, read_public_body(filled(1025, 1))), 0},
      {"outPublic of 1,024", response(0x8001, 0, read_public_body(filled(1024, 1))), 0, true},
      {"name overruns", response(0x8001, 0, read_public_body(area, 40, 34)), 0},
  };
  EXPECT_EQ(long_ok.size(), 4096u);
  for (const Case& c : cases) {
    const Checked<Bytes, std::uint32_t> got = tpm_read_public_response(c.in);
    // Stops the test on a mismatch, so failure() isn't asked of a success.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.failure(), c.code) << c.name;
    }
  }
  // The table tests only success and codes; this shows that the area comes back without its size
  // field or the name.
  EXPECT_EQ(*tpm_read_public_response(response(0x8001, 0, read_public_body(area))), area);
}

TEST(TpmCommands, CertifyResponses) {
  const Bytes info = filled(20, 0x11);
  const Bytes signature = filled(8, 0x22);
  struct Case {
    std::string name;
    Bytes in;
    std::uint32_t code;
    bool ok = false;
  };
  // The well-formed response has 49 bytes and its parameters end at 44. A certifyInfo claiming 40
  // bytes would end at 56, past the parameters. The size 0xFFFFFFFF would pass the length test if
  // the sum were made in 32 bits, where adding 14 wraps to 13. The bare error response is shorter
  // than the 14 bytes a success needs, yet must still give its code.
  const Case cases[] = {
      {"well formed", response(0x8002, 0, certify_body(info, signature)), 0, true},
      {"error response", response(0x8002, 0x921, {}), 0x921},
      {"13 bytes", response(0x8002, 0, Bytes{0, 0, 0}), 0},
      {"no-sessions tag", response(0x8001, 0, certify_body(info, signature)), 0},
      {"size field differs", response(0x8002, 0, certify_body(info, signature), 70), 0},
      {"parameter size 1", response(0x8002, 0, certify_body(info, signature, 1)), 0},
      {"parameters overrun", response(0x8002, 0, certify_body(info, signature, 4000)), 0},
      {"parameter size beyond 32 bits of room", response(0x8002, 0, certify_body(info, signature, 0xFFFFFFFF)), 0},
      {"empty certifyInfo", response(0x8002, 0, certify_body({}, signature)), 0},
      {"certifyInfo of 1,025", response(0x8002, 0, certify_body(filled(1025, 1), signature)), 0},
      {"certifyInfo overruns", response(0x8002, 0, certify_body(info, signature, {}, 40)), 0},
      {"empty signature", response(0x8002, 0, certify_body(info, {})), 0},
      {"signature of 1,025", response(0x8002, 0, certify_body(info, filled(1025, 2))), 0},
  };
  for (const Case& c : cases) {
    const Checked<TpmCertifyParts, std::uint32_t> got = tpm_certify_response(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.failure(), c.code) << c.name;
    }
  }
  // Also shows that the 5 session bytes after the parameters don't end up in the signature.
  EXPECT_EQ(*tpm_certify_response(response(0x8002, 0, certify_body(info, signature))),
            (TpmCertifyParts{info, signature}));
}

}  // namespace
}  // namespace mivo
