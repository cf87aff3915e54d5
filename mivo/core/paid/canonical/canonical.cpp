/*
 * Turns an evidence value into one fixed text and derives hashes from it. The writer walks the
 * value recursively, appends to a single output string and accepts only null, booleans, safe
 * integers, strings, arrays and objects. The digest hashes a label and that text and is encoded as
 * base64url; the statement hash then covers a second label, a nonce and the encoded digest. A
 * change to a single byte written here therefore changes the hashes.
 */
#include "mivo/core/paid/canonical/canonical.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/utf16_order.h"

namespace mivo {
namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // char may be signed; as unsigned, bytes from 0x80 up stay above 0x20 and are copied as they
    // are, which keeps UTF-8 intact.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_integer(std::string& out, std::int64_t n) {
  // Filled from the back. The widest safe integer takes 16 digits and a sign, 17 of the 24 bytes.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Safe integers are far from INT64_MIN, so the magnitude never overflows.
  std::uint64_t m = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (n < 0) *--p = '-';
  out.append(p, end);
}

}  // namespace

Checked<void> evidence_canonical_json(std::string& out, const JsonValue& value, int depth) {
  // Tested for scalars too: a number inside 16 arrays sits at depth 16 and passes, inside 17 it
  // fails. An empty array at depth 16 passes, as it has no element to test.
  if (depth > kEvidenceMaxDepth) return kEvidenceTooDeep;
  switch (value.type()) {
    case JsonValue::value_t::null:
      out += "null";
      return {};
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case JsonValue::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n < -kEvidenceMaxSafeInteger || n > kEvidenceMaxSafeInteger) return kEvidenceNumberUnsafe;
      append_integer(out, n);
      return {};
    }
    case JsonValue::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // Tested before the cast, since a value above the int64 range would turn negative.
      if (n > static_cast<std::uint64_t>(kEvidenceMaxSafeInteger)) return kEvidenceNumberUnsafe;
      append_integer(out, static_cast<std::int64_t>(n));
      return {};
    }
    case JsonValue::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return {};
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (Checked<void> c = evidence_canonical_json(out, element, depth + 1); !c) return c;
      }
      out.push_back(']');
      return {};
    }
    case JsonValue::value_t::object: {
      const auto& members = value.get_ref<const JsonValue::object_t&>();
      std::vector<const JsonValue::object_t::value_type*> order;
      order.reserve(members.size());
      for (const auto& member : members) order.push_back(&member);
      // UTF-16 order differs from byte order for astral characters: U+1F600 starts with unit
      // 0xD83D and so comes before U+FF61, though its UTF-8 bytes are greater.
      std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return compare_utf16_order(a->first, b->first) == std::strong_ordering::less;
      });
      out.push_back('{');
      bool first = true;
      for (const auto* member : order) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, member->first);
        out.push_back(':');
        if (Checked<void> c = evidence_canonical_json(out, member->second, depth + 1); !c) return c;
      }
      out.push_back('}');
      return {};
    }
    case JsonValue::value_t::number_float:
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  // Floating-point numbers fail even when integral; the value model holds no
  // other kind, so a foreign one is refused the same way.
  return kEvidenceNumberUnsafe;
}

Checked<std::string> evidence_canonical_text(const JsonValue& value) {
  std::string out;
  // On failure the partial text dies with out, so callers get a whole text or none.
  if (Checked<void> c = evidence_canonical_json(out, value, 0); !c) return c.failure();
  return out;
}

std::string evidence_digest(const HostCrypto& crypto, std::string_view canonical_text) {
  std::string buffer;
  buffer.reserve(kEvidenceDigestLabel.size() + canonical_text.size());
  buffer.append(kEvidenceDigestLabel);
  buffer.append(canonical_text);
  const Sha256Digest hash = crypto.sha256(as_bytes(buffer));
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  return base64url_encode(hash);
}

std::string evidence_tpm_statement_text(std::string_view nonce, std::string_view digest) {
  std::string statement;
  statement.reserve(kTpmStatementLabel.size() + nonce.size() + 1 + digest.size());
  statement.append(kTpmStatementLabel);
  statement.append(nonce);
  statement.push_back('\n');
  statement.append(digest);
  return statement;
}

Sha256Digest evidence_tpm_statement(const HostCrypto& crypto, std::string_view nonce, std::string_view digest) {
  return crypto.sha256(as_bytes(evidence_tpm_statement_text(nonce, digest)));
}

bool ip_text_equal(std::string_view a, std::string_view b) {
  const IpAddress x = ip_parse_canonical(a);
  // Two unreadable texts must not count as equal, so a has to be valid before the comparison.
  return x.valid() && x == ip_parse_canonical(b);
}

}  // namespace mivo
