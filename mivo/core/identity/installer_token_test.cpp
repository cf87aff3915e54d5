/*
 * Checks the token rules and the three searches with one fixed token, mostly through tables of
 * inputs and expected results. The signature tests build installer files in memory, serve them
 * through a reader lambda and run the full path from PE header to token with OpenSSL-backed
 * hashing. Damaged files start from a copy of one good file, so a refusal can be traced to the
 * single change made. The name and zone tables pair accepted spellings with near misses that break
 * one rule at a time.
 */
#include "mivo/core/identity/installer_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mivo/testing/installer/installer_files.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo {
namespace {

// Exactly 43 characters: 26 letters, 10 digits, "-_" and 5 more letters. The "_" inside it matters
// to the file name table, where splitting at the last "_" would return just "abcde".
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const windows::OpensslHostCrypto kCrypto;

// The lambda holds the file by reference, so the vector must outlive the reader. Near the end it
// returns fewer bytes than asked, which the code under test has to treat as a failed read.
InstallerFileReader memory_reader(const std::vector<std::uint8_t>& file) {
  return [&file](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= file.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), file.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), file.data() + offset, n);
    return n;
  };
}

// A temporary file may be passed here, since it lives until the whole call has finished.
std::optional<std::string> tag_of(const std::vector<std::uint8_t>& file) {
  return installer_tag_from_reader(memory_reader(file), kCrypto);
}

TEST(InstallerTokenTest, Validate) {
  EXPECT_TRUE(installer_token_validate(kToken).ok());
  // The first two and the empty text break the length rule. The other three have 43 characters and
  // fail only on "+", "/" or "=", which ordinary base64 uses but the token form does not.
  for (const std::string& bad : {kToken.substr(1), kToken + "A", "+" + kToken.substr(1), "/" + kToken.substr(1),
                                 kToken.substr(1) + "=", std::string()}) {
    const auto checked = installer_token_validate(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.failure().text(), "installer token must be 43 base64url characters");
  }
}

TEST(InstallerTokenTest, CheckHandoff) {
  auto none = installer_token_check_handoff(kToken, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), (InstallerHandoff{kToken, std::nullopt}));
  auto tag = installer_token_check_handoff(kToken, std::string("mark_of_the_web"));
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(tag.value().source, HandoffSource::mark_of_the_web);
  // The capital "S" is enough for a refusal, because source words are compared with their letter
  // case.
  EXPECT_EQ(installer_token_check_handoff(kToken, std::string("Signature_tag")).failure().text(),
            "installer handoff source is unknown");
  // The token rule comes first.
  EXPECT_EQ(installer_token_check_handoff("x", std::string("?")).failure().text(),
            "installer token must be 43 base64url characters");
}

TEST(InstallerTagTest, SignedFiles) {
  using testing::InstallerFileOptions;
  struct Case {
    std::string name;
    InstallerFileOptions options;
    std::optional<std::string> token;
  };
  const std::vector<std::uint8_t> blob = testing::installer_tag_blob(kToken);
  // Stops the test before end() - 1 and index 53 below are applied to an empty blob.
  ASSERT_FALSE(blob.empty());
  // One byte short of a whole tag.
  const std::vector<std::uint8_t> short_blob(blob.begin(), blob.end() - 1);
  std::vector<std::uint8_t> bad_check = blob;
  // Byte 53 is the first check byte, so the magic, length and token stay intact and the digest
  // comparison has to refuse the blob.
  bad_check[53] ^= 1;
  std::vector<std::uint8_t> bad_token = testing::installer_tag_blob("+" + kToken.substr(1));
  const std::vector<Case> cases = {
      {"PE32", {.tag = blob}, kToken},
      {"PE32+", {.pe32_plus = true, .tag = blob}, kToken},
      {"second certificate", {.tag = blob, .tag_certificate = 1, .certificates = 2}, kToken},
      {"critical flag", {.pe32_plus = true, .tag = blob, .critical = true}, kToken},
      {"no extension", {.certificates = 2}, std::nullopt},
      {"8205 bytes", {.tag = short_blob}, std::nullopt},
      {"check bytes", {.tag = bad_check}, std::nullopt},
      {"token form", {.tag = bad_token}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tag_of(testing::make_installer_file(c.options)), c.token);
  }
}

// One damaged field at a time: every one ends the step, and none reads out of bounds.
TEST(InstallerTagTest, DamagedHeaders) {
  const std::vector<std::uint8_t> good = testing::make_installer_file({.tag = testing::installer_tag_blob(kToken)});
  // Shows that the undamaged file yields its token; without this, the empty results below would
  // prove nothing.
  ASSERT_EQ(tag_of(good), kToken);
  const std::size_t entry = testing::security_entry_offset(false);
  std::uint32_t table = 0;
  // Reads the certificate table's file offset out of the directory entry, so the cases below can
  // damage the table in place.
  std::memcpy(&table, &good[entry], 4);
  const auto set32 = [](std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) { std::memcpy(&f[at], &v, 4); };
  const auto set16 = [](std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) { std::memcpy(&f[at], &v, 2); };
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The values sit at the edges of the checks. Size 130 covers the PE32 directory count but not
  // the entry, which ends at 136. Length 7 would wrap when 8 is subtracted. In "length above
  // table" both sizes are 0xFFFFFFFF, so the table comparison passes and the 1 MiB cap must refuse
  // it. Offset table + 8 is the first DER byte after the entry's header; in the byte after it,
  // 0x80 means an indefinite length and 0x85 five length bytes.
  const std::vector<Case> cases = {
      {"MZ", [](auto& f) { f[1] = 'X'; }},
      {"PE offset past the end", [&](auto& f) { set32(f, 60, 0xFFFFFFF0U); }},
      {"PE signature", [](auto& f) { f[testing::kPeHeaderOffset + 2] = 1; }},
      {"optional size 1", [&](auto& f) { set16(f, testing::kPeHeaderOffset + 20, 1); }},
      {"PE32 size 95", [&](auto& f) { set16(f, testing::kPeHeaderOffset + 20, 95); }},
      {"entry not covered", [&](auto& f) { set16(f, testing::kPeHeaderOffset + 20, 130); }},
      {"magic", [&](auto& f) { set16(f, testing::kOptionalHeaderOffset, 0x107); }},
      {"four directories", [&](auto& f) { set32(f, testing::kOptionalHeaderOffset + 92, 4); }},
      {"table past the end", [&](auto& f) { set32(f, entry, 0xFFFFFFF8U); }},
      {"revision", [&](auto& f) { set16(f, table + 4, 0x0100); }},
      {"type", [&](auto& f) { set16(f, table + 6, 1); }},
      {"length 7", [&](auto& f) { set32(f, table, 7); }},
      {"length above table", [&](auto& f) { set32(f, table, 0xFFFFFFFFU); set32(f, entry + 4, 0xFFFFFFFFU); }},
      {"truncated content", [&](auto& f) { f.resize(f.size() - 64); }},
      {"outer tag", [&](auto& f) { f[table + 8] = 0x31; }},
      {"indefinite length", [&](auto& f) { f[table + 9] = 0x80; }},
      {"five length bytes", [&](auto& f) { f[table + 9] = 0x85; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's damage out of the next.
    std::vector<std::uint8_t> file = good;
    c.damage(file);
    EXPECT_EQ(tag_of(file), std::nullopt);
  }
}

TEST(InstallerTagTest, DerWalkRefusesMultiByteTagsAndOverlongElements) {
  // SEQUENCE claiming more than there is.
  const std::vector<std::uint8_t> overlong = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x00};
  // 0x84 announces four length bytes, giving 0x7FFFFFFF with a header of 6. Two bytes are left of
  // the eight, so the element is refused before any content is viewed.
  EXPECT_EQ(installer_tag_blob_from_signed_data(overlong), std::nullopt);
  const std::vector<std::uint8_t> high_tag = {0x1F, 0x81, 0x01, 0x00};
  // The low five bits of 0x1F are all set, so the walk stops at the tag and does not look at the
  // length.
  EXPECT_EQ(installer_tag_blob_from_signed_data(high_tag), std::nullopt);
  EXPECT_EQ(installer_tag_blob_from_signed_data({}), std::nullopt);
}

TEST(InstallerFileNameTest, Table) {
  const std::optional<std::string> token = kToken;
  // " (2000)" has four digits, so it stays in the stem and its ")" spoils the token. The bare
  // token has 43 characters and no room for the "_" before it. With the 42-character token, the
  // last 43 characters begin at the "_" itself and the one before is "e", not "_". In the
  // "/setup.exe" case the token sits in a directory name, which is not searched.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Norvale_" + kToken + ".exe", token},
      {"C:\\Users\\a\\Downloads\\Norvale_" + kToken + " (2).exe", token},
      {"/home/a/Norvale_" + kToken + "(17).MSI", token},
      {"Norvale_" + kToken + ".ExE", token},
      {"_" + kToken + ".exe", token},
      {"Norvale_" + kToken + " (2000).exe", std::nullopt},
      {"Norvale_" + kToken + " (x).exe", std::nullopt},
      {"Norvale_" + kToken + ".zip", std::nullopt},
      {"Norvale_" + kToken + ".exe.txt", std::nullopt},
      {"Norvale_" + kToken + ".exee", std::nullopt},
      {kToken + ".exe", std::nullopt},
      {"Norvale-" + kToken + ".exe", std::nullopt},
      {"Norvale_" + kToken.substr(1) + ".exe", std::nullopt},
      {"Norvale_+" + kToken.substr(1) + ".exe", std::nullopt},
      {"(2).exe", std::nullopt},
      {"Norvale_" + kToken + "/setup.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(installer_token_from_file_name(name), want) << name;
}

TEST(ZoneIdentifierTest, Table) {
  const std::string q = "?attribution_token=" + kToken;
  const std::optional<std::string> token = kToken;
  // In the "%41" case, 42 characters plus the escape would decode to 43, but the raw 45 are
  // tested. The "\xff" follows a good URL and still rejects the text as a whole, since UTF-8 is
  // checked before any line is read.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://dl.example.test/a.exe" + q + "\r\n", token},
      {"[zonetransfer]\nhosturl=https://x/" + q + "&a=b#frag", token},
      {"[ZoneTransfer]\nReferrerUrl=https://x/?a=1&attribution_token=" + kToken, token},
      // HostUrl carries it twice: the referrer is tried.
      {"[ZoneTransfer]\nHostUrl=https://x/" + q + "&attribution_token=" + kToken +
           "\nReferrerUrl=https://r/" + q, token},
      {"[ZoneTransfer]\nHostUrl=https://x/" + q + "&attribution_token=" + kToken, std::nullopt},
      {"[ZoneTransfer]\nHostUrl=https://x/#" + q.substr(1), std::nullopt},
      {"[Other]\nHostUrl=https://x/" + q, std::nullopt},
      {"[ZoneTransfer]\n[Other]\nHostUrl=https://x/" + q, std::nullopt},
      {"[ZoneTransfer]\n HostUrl=https://x/" + q, std::nullopt},
      // Only the first HostUrl line counts.
      {"[ZoneTransfer]\nHostUrl=https://x/\nHostUrl=https://x/" + q, std::nullopt},
      {"[ZoneTransfer]\nHostUrl=https://x/?attribution_token=" + kToken.substr(1) + "%41", std::nullopt},
      {"[ZoneTransfer]\nHostUrl=https://x/?attribution_token", std::nullopt},
      {"[ZoneTransfer]\nHostUrl=https://x/" + q + "\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(installer_token_from_zone_identifier(text), want) << text;
  // The token stands at the front, so only the size limit can refuse this text: the newlines alone
  // reach the limit and the lines before them exceed it.
  EXPECT_EQ(installer_token_from_zone_identifier("[ZoneTransfer]\nHostUrl=https://x/" + q +
                                                 std::string(kMaxZoneIdentifierBytes, '\n')),
            std::nullopt);
}

}  // namespace
}  // namespace mivo
