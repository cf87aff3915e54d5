/*
 * Finds an installer token in signature data inside a PE file, in a file name or in
 * Zone.Identifier text. For the signature, the PE headers lead to the first certificate table
 * entry, its content is loaded into memory, a DER walk narrows it to one extension value, and that
 * blob passes a SHA-256 check before the token is copied out. The walk hands around views into the
 * loaded buffer, so the buffer has to outlive them. The three searches share one token form test
 * and answer a miss or malformed input with an empty optional.
 */
#include "mivo/core/identity/installer_token.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "mivo/core/text/utf8.h"

namespace mivo {
namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The length test also turns away empty text, for which all_of alone would be true.
bool token_form(std::string_view text) {
  return text.size() == kInstallerTokenLength && std::all_of(text.begin(), text.end(), token_char);
}

// Each byte is widened before its shift, because a promoted p[3] of 0x80 or more would not fit a
// signed int after << 24. The caller provides four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads exactly `out.size()` bytes at `offset`, or fails.
bool read_exact(const InstallerFileReader& read, std::uint64_t offset, std::span<std::uint8_t> out) {
  // A short count, as at the end of the file, is a failure, so callers do not parse a half-filled
  // buffer.
  return read(offset, out) == out.size();
}

// One DER element: its tag and the bytes of its content.
struct Der {
  std::uint8_t tag = 0;
  // A view into the walked buffer, not a copy; it is usable as long as that buffer lives.
  ByteView content;
};

// The elements of one constructed element's content, read front to back. Every
// length is checked against what is left before it is used; an indefinite
// length, a multi-byte tag or more than four length bytes stops the walk.
class DerCursor {
 public:
  explicit DerCursor(ByteView bytes) : rest_(bytes) {}
  // Tells an exhausted cursor from one stopped by a malformed element, since next() returns
  // nullopt for both.
  bool empty() const { return rest_.empty(); }

  // On failure rest_ stays where it was, so another call fails again and a loop over next() ends
  // at the first bad element.
  std::optional<Der> next() {
    if (rest_.size() < 2) return std::nullopt;
    const std::uint8_t tag = rest_[0];
    if ((tag & 0x1F) == 0x1F) return std::nullopt;
    const std::uint8_t first = rest_[1];
    std::uint64_t length = 0;
    std::uint64_t header = 2;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the big-endian
    // length bytes that follow. For 30 82 01 05, count is 2, length becomes 0x105 = 261 and header
    // becomes 4.
    if (first < 0x80) {
      length = first;
    } else {
      const unsigned count = first & 0x7F;
      if (count == 0 || count > 4) return std::nullopt;  // indefinite, or beyond 32 bits
      if (rest_.size() < 2 + static_cast<std::uint64_t>(count)) return std::nullopt;
      for (unsigned i = 0; i < count; ++i) length = length << 8 | rest_[2 + i];
      header += count;
    }
    // The size checks above ensure that header is at most rest_.size(), so the subtraction cannot
    // wrap.
    if (length > rest_.size() - header) return std::nullopt;
    Der out{tag, rest_.subspan(static_cast<std::size_t>(header), static_cast<std::size_t>(length))};
    rest_ = rest_.subspan(static_cast<std::size_t>(header + length));
    return out;
  }

 private:
  ByteView rest_;
};

// Content bytes alone, without tag and length, because that is what Der::content holds when the
// two are compared.
constexpr std::array<std::uint8_t, 9> kSignedDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

bool equals(ByteView bytes, std::span<const std::uint8_t> want) {
  return bytes.size() == want.size() && std::equal(bytes.begin(), bytes.end(), want.begin());
}

// The extension's value when `extension` is the tag extension.
std::optional<ByteView> tag_extension_value(ByteView extension) {
  DerCursor fields(extension);
  const auto oid = fields.next();
  if (!oid || oid->tag != 0x06 || !equals(oid->content, kInstallerTagOid) || fields.empty()) return std::nullopt;
  auto value = fields.next();
  // DER leaves this flag out when it is false, so the value is either the second or the third
  // element.
  if (value && value->tag == 0x01) value = fields.next();  // the critical flag
  if (!value || value->tag != 0x04) return std::nullopt;
  return value->content;
}

// The tag extension's value in one certificate, if it has one.
std::optional<ByteView> tag_in_certificate(ByteView certificate) {
  DerCursor parts(certificate);
  const auto tbs = parts.next();
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  DerCursor fields(tbs->content);
  // Fields are skipped by tag rather than by position, since some certificate fields are optional.
  // The first 0xA3 field settles the result: if it holds no usable tag extension, the search of
  // this certificate ends.
  while (const auto field = fields.next()) {
    if (field->tag != 0xA3) continue;
    DerCursor wrapper(field->content);
    const auto list = wrapper.next();
    if (!list || list->tag != 0x30) return std::nullopt;
    DerCursor extensions(list->content);
    while (const auto extension = extensions.next()) {
      if (extension->tag != 0x30) continue;
      if (auto value = tag_extension_value(extension->content)) return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A text after the last "\" or "/".
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The value of `key` in the [ZoneTransfer] section: the first line whose text
// before its first "=" is the key, ignoring letter case.
std::optional<std::string_view> zone_value(std::string_view text, std::string_view key) {
  bool in_section = false;
  std::size_t start = 0;
  // With "<=", a text ending in a newline yields one last empty line at start == size; the break
  // below then ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A bracketed line switches the section on or off, so keys under another header are ignored
    // and a repeated [ZoneTransfer] resumes the search.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      in_section = iequals_ascii(line, "[ZoneTransfer]");
    } else if (in_section) {
      const std::size_t eq = line.find('=');
      // Nothing is trimmed, so a key with a leading space does not match. The value may itself
      // contain "=", as URLs with a query do.
      if (eq != std::string_view::npos && iequals_ascii(line.substr(0, eq), key)) return line.substr(eq + 1);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The "attribution_token" query parameter of a URL: exactly once, and in token form.
std::optional<std::string> token_in_url(std::string_view url) {
  // The fragment is cut first, so a "?" or a parameter behind "#" is not taken for part of the
  // query.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  std::optional<std::string_view> found;
  int count = 0;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    const std::size_t eq = parameter.find('=');
    const std::string_view name = parameter.substr(0, eq);
    if (name == "attribution_token") {
      ++count;
      // A bare name without "=" still counts as an occurrence, with an empty value that the form
      // test refuses.
      found = eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // The count is tested first because found is empty when it is zero. Values are not
  // percent-decoded, so one containing "%41" fails the form test.
  if (count != 1 || !token_form(*found)) return std::nullopt;
  return std::string(*found);
}

}  // namespace

Checked<void> installer_token_validate(std::string_view token) {
  if (!token_form(token)) return Failure{"installer token must be 43 base64url characters"};
  return {};
}

Checked<InstallerHandoff> installer_token_check_handoff(std::string_view token,
                                                        const std::optional<std::string>& source) {
  if (auto valid = installer_token_validate(token); !valid.ok()) return valid.failure();
  InstallerHandoff out{std::string(token), std::nullopt};
  // An absent source is accepted and stays empty in the result; a present one must match a word
  // exactly, including letter case.
  if (source) {
    constexpr std::array<std::pair<std::string_view, HandoffSource>, 4> kWords = {{
        {"signature_tag", HandoffSource::signature_tag},
        {"installer_filename", HandoffSource::installer_filename},
        {"mark_of_the_web", HandoffSource::mark_of_the_web},
        {"launch_argument", HandoffSource::launch_argument},
    }};
    const auto it = std::find_if(kWords.begin(), kWords.end(), [&](const auto& w) { return w.first == *source; });
    if (it == kWords.end()) return Failure{"installer handoff source is unknown"};
    out.source = it->second;
  }
  return out;
}

// Descends through a SEQUENCE, the signed-data OID, a [0] wrapper and another SEQUENCE to the [0]
// field holding the certificates. The returned view points into `content`.
std::optional<ByteView> installer_tag_blob_from_signed_data(ByteView content) {
  DerCursor top(content);
  const auto outer = top.next();
  if (!outer || outer->tag != 0x30) return std::nullopt;
  DerCursor info(outer->content);
  const auto type = info.next();
  if (!type || type->tag != 0x06 || !equals(type->content, kSignedDataOid)) return std::nullopt;
  const auto explicit0 = info.next();
  if (!explicit0 || explicit0->tag != 0xA0) return std::nullopt;
  DerCursor wrapper(explicit0->content);
  const auto signed_data = wrapper.next();
  if (!signed_data || signed_data->tag != 0x30) return std::nullopt;
  DerCursor fields(signed_data->content);
  for (int skipped = 0; skipped < 3; ++skipped) {
    if (!fields.next()) return std::nullopt;  // version, digest algorithms, encapsulated content
  }
  const auto certificates = fields.next();
  if (!certificates || certificates->tag != 0xA0 || certificates->content.empty()) return std::nullopt;
  DerCursor list(certificates->content);
  // The first certificate that yields a value decides. The value is not verified here, so a bad
  // blob does not lead on to the next certificate.
  while (const auto certificate = list.next()) {
    if (certificate->tag != 0x30) continue;
    if (auto value = tag_in_certificate(certificate->content)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> installer_token_from_tag_blob(ByteView blob, const HostCrypto& crypto) {
  static constexpr std::string_view kMagic = "AttrTag1";
  // The exact size makes the fixed indexes below valid: magic in bytes 0-7, big-endian length in
  // 8-9, token in 10-52, check bytes in 53-56.
  if (blob.size() != kInstallerTagBlobLength) return std::nullopt;
  if (std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  if (blob[8] != 0x00 || blob[9] != kInstallerTokenLength) return std::nullopt;
  // The digest covers magic, length and token, 8 + 2 + 43 = 53 bytes; its first four bytes must
  // equal the check bytes.
  const Sha256Digest digest = crypto.sha256(blob.first(53));
  if (!std::equal(digest.begin(), digest.begin() + 4, blob.begin() + 53)) return std::nullopt;
  const std::string_view token(reinterpret_cast<const char*>(blob.data() + 10), kInstallerTokenLength);
  if (!utf8_valid(token) || !token_form(token)) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> installer_tag_from_reader(const InstallerFileReader& read, const HostCrypto& crypto) {
  std::array<std::uint8_t, 64> dos{};
  if (!read_exact(read, 0, dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  // Held in 64 bits so that adding 24 cannot wrap: 0xFFFFFFF0 + 24 gives 0x100000008 instead of 8.
  const std::uint64_t pe_offset = le32(&dos[60]);

  std::array<std::uint8_t, 24> pe{};
  if (!read_exact(read, pe_offset, pe) || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
    return std::nullopt;
  }
  const std::uint64_t optional_size = le16(&pe[20]);
  if (optional_size < 2) return std::nullopt;

  // 152 is 144 + 8, the end of the wanted directory entry in PE32+, the larger layout. A shorter
  // header is read as far as it goes.
  std::array<std::uint8_t, 152> optional{};
  const std::size_t optional_read = static_cast<std::size_t>(std::min<std::uint64_t>(optional_size, optional.size()));
  if (!read_exact(read, pe_offset + 24, std::span(optional).first(optional_read))) return std::nullopt;
  const std::uint16_t magic = le16(optional.data());
  std::size_t count_at = 0;
  std::size_t entry_at = 0;
  // Directories start at 96 in PE32 and 112 in PE32+, with their count four bytes earlier. The
  // certificate table is entry 4 at eight bytes each: 96 + 32 = 128, and 112 + 32 = 144.
  if (magic == 0x10B && optional_size >= 96) {
    count_at = 92;
    entry_at = 128;
  } else if (magic == 0x20B && optional_size >= 112) {
    count_at = 108;
    entry_at = 144;
  } else {
    return std::nullopt;
  }
  // Entry 4 needs a count of at least five, and its bytes must lie in the part read: 136 bytes for
  // PE32, 152 for PE32+.
  if (le32(&optional[count_at]) < 5 || entry_at + 8 > optional_read) return std::nullopt;
  // Unlike the other directories, this one gives a file offset rather than a virtual address, so
  // it goes to the reader unchanged.
  const std::uint64_t table_offset = le32(&optional[entry_at]);
  const std::uint64_t table_size = le32(&optional[entry_at + 4]);

  std::array<std::uint8_t, 8> header{};
  if (!read_exact(read, table_offset, header)) return std::nullopt;
  const std::uint64_t length = le32(header.data());
  if (le16(&header[4]) != 0x0200 || le16(&header[6]) != 2) return std::nullopt;
  // The length includes its own 8-byte header. Testing for less than 8 first keeps length - 8 from
  // wrapping, and the cap applies before the vector is allocated.
  if (length < 8 || length > table_size || length - 8 > kMaxSignatureContent) return std::nullopt;
  std::vector<std::uint8_t> content(static_cast<std::size_t>(length - 8));
  if (!read_exact(read, table_offset + 8, content)) return std::nullopt;

  const auto blob = installer_tag_blob_from_signed_data(content);
  if (!blob) return std::nullopt;
  return installer_token_from_tag_blob(*blob, crypto);
}

std::optional<std::string> installer_token_from_file_name(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!iequals_ascii(extension, "exe") && !iequals_ascii(extension, "msi")) return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (stem.ends_with(')')) {
    const std::size_t open = stem.rfind('(');
    if (open != std::string_view::npos) {
      // For "X(17)", the size is 5 and open is 1, so two characters are taken from index 2. The
      // closing ")" keeps the count from going below zero.
      const std::string_view digits = stem.substr(open + 1, stem.size() - open - 2);
      if (!digits.empty() && digits.size() <= 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        stem = stem.substr(0, open);
        if (stem.ends_with(' ')) stem.remove_suffix(1);
        if (stem.empty()) return std::nullopt;
      }
    }
  }
  if (stem.size() <= kInstallerTokenLength) return std::nullopt;
  // Cut by length from the end, because a token may contain "_" itself and a split at the last one
  // could fall inside it.
  const std::string_view token = stem.substr(stem.size() - kInstallerTokenLength);
  if (stem[stem.size() - kInstallerTokenLength - 1] != '_' || !token_form(token)) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> installer_token_from_zone_identifier(std::string_view text) {
  if (text.size() > kMaxZoneIdentifierBytes || !utf8_valid(text)) return std::nullopt;
  // A missing key, or a URL without a usable token, moves on to the next key; HostUrl wins when
  // both carry one.
  for (const std::string_view key : {"HostUrl", "ReferrerUrl"}) {
    const auto value = zone_value(text, key);
    if (!value) continue;
    if (auto token = token_in_url(*value)) return token;
  }
  return std::nullopt;
}

}  // namespace mivo
