/*
 * Converts events between StoredEvent and one canonical JSON text. Encoding checks the content
 * first, then writes the members in a fixed order and leaves out absent optional ones. Decoding
 * checks size, UTF-8 and strict syntax, gathers the members into a RawEvent, checks the schema
 * version, IDs and timestamp, and then calls event_encode. Both directions therefore share the
 * same content rules, and a decoded event comes with freshly written text.
 */
#include "mivo/core/wire/event/event.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/event_properties.h"
#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_number.h"
#include "mivo/core/json/json_string.h"
#include "mivo/core/json/strict_check.h"
#include "mivo/core/text/identifiers.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/checks/installation_id.h"

namespace mivo {

namespace {

constexpr Failure kIdempotencyKey{"idempotency key must be 1..128 UTF-8 bytes without NUL"};
constexpr Failure kCustomerUserId{"customer user ID must be 1..256 UTF-8 bytes without NUL"};
constexpr Failure kEventName{"event name is invalid, reserved, or exceeds 64 UTF-8 bytes"};
constexpr Failure kEventType{"event type is invalid, reserved, or exceeds 64 UTF-8 bytes"};
constexpr Failure kSequence{"sequence must be a JavaScript-safe integer"};
constexpr Failure kSessionId{"session ID exceeds 128 UTF-8 bytes or contains NUL"};
constexpr Failure kSessionIndex{"session index must be a JavaScript-safe integer"};
constexpr Failure kVersions{"versions must be clean UTF-8 within 1..64 bytes"};
constexpr Failure kPolicyConfig{"policy and config versions must be positive JavaScript-safe integers"};
constexpr Failure kTooManyProperties{"at most 100 properties are allowed"};
constexpr Failure kPropertyName{"property name is invalid, reserved, or exceeds 64 UTF-8 bytes"};
constexpr Failure kPropertyUnique{"property names must be unique"};
constexpr Failure kPropertyValue{"property value is invalid"};
constexpr Failure kTooLarge{"event exceeds 32 KiB"};
constexpr Failure kPayloadSize{"event payload size is invalid"};
// This and the trailing-content text match what the general document decoder reports, so both
// decoding paths word these failures alike.
constexpr Failure kNotUtf8{"JSON is not UTF-8"};
constexpr Failure kTrailing{"trailing JSON content"};
constexpr Failure kSchemaUnsupported{"event schema is unsupported"};
constexpr Failure kUnknownField{
    "unknown field: expected schema_version, event_id, idempotency_key, installation_id, event_name, "
    "occurred_at, sequence, session_id, properties, customer_user_id, event_type, session_index, "
    "app_version, os_version, sdk_version, platform_version, policy_version or config_version"};

// The positions are a contract: read_member switches on them and kRequiredFields uses them as bit
// numbers. "sequence" is at 6, so it is case 6 and bit 6. Moving a name means changing all three.
constexpr std::array<std::string_view, 18> kFieldNames = {
    "schema_version", "event_id",         "idempotency_key", "installation_id", "event_name",    "occurred_at",
    "sequence",       "session_id",       "properties",      "customer_user_id", "event_type",   "session_index",
    "app_version",    "os_version",       "sdk_version",     "platform_version", "policy_version", "config_version",
};

// Refused at the start of event names, event types and property names alike, through name_valid.
constexpr std::string_view kReservedPrefix = "_system";
constexpr std::size_t kMinStoredBytes = 2;

// Byte length in range, valid UTF-8 and no zero byte. Texts that are not UTF-8
// would be written as bytes no JSON reader accepts, so they fail here.
bool utf8_text_within(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  return text.size() >= min_bytes && text.size() <= max_bytes && !text_has_nul(text) && utf8_valid(text);
}

bool name_valid(std::string_view name) {
  return text_is_clean(name, 1, 64) && !name.starts_with(kReservedPrefix);
}

// Absent passes but 0 does not, unlike sequence and session_index, where 0 is allowed.
bool positive_safe(const std::optional<std::uint64_t>& v) {
  return !v || (*v >= 1 && *v <= kEventSafeIntegerMax);
}

bool value_valid(const EventValue& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // The minimum of 0 lets an empty string through as a property value, though not as a
          // property name.
          return utf8_text_within(v, 0, kEventMaxPropertyTextBytes);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          constexpr auto kMax = static_cast<std::int64_t>(kEventSafeIntegerMax);
          return v >= -kMax && v <= kMax;
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no spelling for NaN or the infinities.
          return std::isfinite(v);
        } else {
          return true;
        }
      },
      value);
}

// Returns the first broken rule, so the order of the tests decides which message a caller sees. It
// does not look at schema_version, event_id, installation_id or occurred_at: event_decode_stored
// checks those itself, and a direct caller of event_encode must supply them valid.
Checked<void> check_event(const StoredEvent& e) {
  if (!utf8_text_within(e.idempotency_key, 1, 128)) return kIdempotencyKey;
  if (e.customer_user_id && !utf8_text_within(*e.customer_user_id, 1, 256)) return kCustomerUserId;
  if (!name_valid(e.event_name)) return kEventName;
  if (e.event_type && !name_valid(*e.event_type)) return kEventType;
  if (e.sequence > kEventSafeIntegerMax) return kSequence;
  if (e.session_id && !utf8_text_within(*e.session_id, 0, 128)) return kSessionId;
  if (e.session_index && *e.session_index > kEventSafeIntegerMax) return kSessionIndex;
  if (!event_versions_valid(e.app_version, e.os_version, e.sdk_version, e.platform_version)) return kVersions;
  if (!positive_safe(e.policy_version) || !positive_safe(e.config_version)) return kPolicyConfig;
  if (e.properties.size() > kEventMaxProperties) return kTooManyProperties;
  for (std::size_t i = 0; i < e.properties.size(); ++i) {
    const EventProperty& p = e.properties[i];
    if (!name_valid(p.name)) return kPropertyName;
    // Searches only the entries before i, so a property is never compared with itself. The count
    // limit above keeps this pairwise search short.
    if (property_list_contains(e.properties, i, p.name)) return kPropertyUnique;
    if (!value_valid(p.value)) return kPropertyValue;
  }
  return {};
}

void write_unsigned(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes suffice and the error code of to_chars
  // needs no test. The signed form also needs at most 20 characters, sign included.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_key(std::string& out, std::string_view name) {
  // The leading comma is right only after an earlier member, which event_encode ensures by writing
  // schema_version first.
  out.push_back(',');
  json_write_string(out, name);
  out.push_back(':');
}

void write_text(std::string& out, std::string_view name, const std::string& v) {
  write_key(out, name);
  json_write_string(out, v);
}

void write_text(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  // An absent value writes no member at all. The reader takes both a missing member and null as
  // absent, so nothing is lost.
  if (v) write_text(out, name, *v);
}

void write_number(std::string& out, std::string_view name, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  write_key(out, name);
  write_unsigned(out, *v);
}

void write_value(std::string& out, const EventValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          json_write_string(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          write_signed(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          // event_format_float always includes a decimal point, so the double 3 is written 3.0 and
          // differs from the integer 3.
          out += event_format_float(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else {
          out += "null";
        }
      },
      value);
}

// ---- reading ----

bool read_text(JsonCursor& c, std::string& out) {
  return c.peek() == JsonType::string && c.read_string(out);
}

// Optional members: null reads as absent.
bool read_text(JsonCursor& c, std::optional<std::string>& out) {
  if (c.peek() == JsonType::null) {
    out.reset();
    return c.read_null();
  }
  // Reading into a local leaves `out` unchanged when the read fails.
  std::string s;
  if (!read_text(c, s)) return false;
  out = std::move(s);
  return true;
}

bool read_unsigned(JsonCursor& c, std::uint64_t& out) {
  std::string_view text;
  // The safe-integer limit is not applied here. A larger number that still fits 64 bits is read,
  // and check_event then refuses it with the member's own message instead of a schema mismatch.
  if (c.peek() != JsonType::number || !c.read_number(text) || !json_number_is_integer(text)) return false;
  const std::optional<std::uint64_t> v = json_number_to_u64(text);
  if (!v) return false;
  out = *v;
  return true;
}

bool read_unsigned(JsonCursor& c, std::optional<std::uint64_t>& out) {
  if (c.peek() == JsonType::null) {
    out.reset();
    return c.read_null();
  }
  std::uint64_t v = 0;
  if (!read_unsigned(c, v)) return false;
  out = v;
  return true;
}

bool read_properties(JsonCursor& c, std::vector<EventProperty>& out) {
  out.clear();
  // Null reads as no properties, which event_encode writes back as {}.
  if (c.peek() == JsonType::null) return c.read_null();
  if (c.peek() != JsonType::object || !c.begin_object()) return false;
  std::string name;
  while (c.next_member(name)) {
    EventProperty& p = out.emplace_back();
    p.name = name;
    if (!json_read_event_value(c, p.value)) return false;
  }
  // next_member returns false both at the closing brace and on an error; failed() tells the two
  // apart.
  return !c.failed();
}

// The envelope as written, timestamp still text; the checks come afterwards.
struct RawEvent {
  StoredEvent event;
  std::string occurred_at;
};

// `field` is an index into kFieldNames. The overload chosen by the target's type decides whether
// null is accepted: a plain string or integer refuses it, an optional one takes it as absent.
bool read_member(JsonCursor& c, std::size_t field, RawEvent& raw) {
  StoredEvent& e = raw.event;
  switch (field) {
    case 0: {
      // Null stands for version 1, and the member itself is not required.
      if (c.peek() == JsonType::null) {
        e.schema_version = 1;
        return c.read_null();
      }
      std::string_view text;
      if (c.peek() != JsonType::number || !c.read_number(text) || !json_number_is_integer(text)) return false;
      const std::optional<std::int64_t> v = json_number_to_i64(text);
      // The range test must come before the cast: 4294967297 would otherwise narrow to 1 and pass
      // as the supported version.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
      e.schema_version = static_cast<std::int32_t>(*v);
      return true;
    }
    case 1: return read_text(c, e.event_id);
    case 2: return read_text(c, e.idempotency_key);
    case 3: return read_text(c, e.installation_id);
    case 4: return read_text(c, e.event_name);
    // Kept as text in RawEvent until event_decode_stored has checked its canonical form.
    case 5: return read_text(c, raw.occurred_at);
    case 6: return read_unsigned(c, e.sequence);
    case 7: return read_text(c, e.session_id);
    case 8: return read_properties(c, e.properties);
    case 9: return read_text(c, e.customer_user_id);
    case 10: return read_text(c, e.event_type);
    case 11: return read_unsigned(c, e.session_index);
    case 12: return read_text(c, e.app_version);
    case 13: return read_text(c, e.os_version);
    case 14: return read_text(c, e.sdk_version);
    case 15: return read_text(c, e.platform_version);
    case 16: return read_unsigned(c, e.policy_version);
    case 17: return read_unsigned(c, e.config_version);
    default: return false;
  }
}

// Members 1..6 (event_id to sequence) are required.
constexpr std::uint32_t kRequiredFields = 0b111'1110;

}  // namespace

bool text_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool property_list_contains(const std::vector<EventProperty>& properties, std::size_t end, std::string_view name) {
  // `end` limits the search to a prefix, and the size test keeps an `end` beyond the list
  // harmless.
  for (std::size_t i = 0; i < end && i < properties.size(); ++i) {
    if (properties[i].name == name) return true;
  }
  return false;
}

bool event_versions_valid(const std::optional<std::string>& app_version, const std::optional<std::string>& os_version,
                          const std::optional<std::string>& sdk_version,
                          const std::optional<std::string>& platform_version) {
  // Pointers avoid copying the optionals into the list: *v is the optional and **v its string.
  for (const std::optional<std::string>* v : {&app_version, &os_version, &sdk_version, &platform_version}) {
    if (*v && !text_is_clean(**v, 1, 64)) return false;
  }
  return true;
}

Checked<std::size_t> event_field_from_name(std::string_view name) {
  // Exact, case-sensitive match; the index returned is the number read_member expects.
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return i;
  }
  return kUnknownField;
}

std::string event_format_float(double value) {
  // Negative zero equals 0, so only signbit can keep its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  // For 1234.5 this gives 1.2345e+03. The sign is left out here and put back when the output is
  // built.
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e_pos = sci.find('e');
  if (e_pos == 1) {
    // A single digit: the value to two significant digits instead, which only
    // changes subnormals (the smallest one is 4.9E-324, not 5.0E-324).
    r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 1);
    sci = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    e_pos = sci.find('e');
  }
  // Holds the significant digits without point or trailing zeros. The value 2 was rewritten above
  // as 2.0e+00, which gives "20" and, once trimmed, "2".
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus, so "+03" must become "03" before it is read as 3.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (std::signbit(value)) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Scientific form starts at 10^7 and below 10^-3: 12345678 becomes 1.2345678E7 and 0.0001
  // becomes 1.0E-4, while 0.001 stays plain.
  if (exponent >= 7 || exponent <= -4) {
    out.push_back(digits[0]);
    out.push_back('.');
    // A lone digit still gets a fraction, so 10^7 is 1.0E7.
    out += n == 1 ? std::string_view("0") : std::string_view(digits).substr(1);
    out.push_back('E');
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    out += "0.";
    // 0.00125 has exponent -3 and digits "125": two zeros go after the point, then the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (n > exponent + 1) {
    // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
    // 1234.5.
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out += std::string_view(digits).substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += digits;
    // The digits end before the point: 1200 has "12" and exponent 3, so 3 + 1 - 2 = 2 zeros are
    // added, giving 1200.0.
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  }
  return out;
}

Checked<std::string> event_encode(const StoredEvent& e) {
  // Checking before writing means an event that breaks a content rule produces no text at all.
  if (Checked<void> c = check_event(e); !c) return c.failure();
  std::string out;
  out.reserve(512);
  // The version is a constant here; e.schema_version is not consulted.
  out += R"({"schema_version":1)";
  write_text(out, "event_id", e.event_id);
  write_text(out, "idempotency_key", e.idempotency_key);
  write_text(out, "installation_id", e.installation_id);
  write_text(out, "event_name", e.event_name);
  write_text(out, "occurred_at", format_utc_timestamp(e.occurred_at));
  // sequence is not optional, so it converts to a filled optional and is always written.
  write_number(out, "sequence", e.sequence);
  write_text(out, "session_id", e.session_id);
  write_key(out, "properties");
  out.push_back('{');
  for (std::size_t i = 0; i < e.properties.size(); ++i) {
    // The first property must have no comma before it, so this loop cannot use write_key.
    if (i != 0) out.push_back(',');
    json_write_string(out, e.properties[i].name);
    out.push_back(':');
    write_value(out, e.properties[i].value);
  }
  out.push_back('}');
  write_text(out, "customer_user_id", e.customer_user_id);
  write_text(out, "event_type", e.event_type);
  write_number(out, "session_index", e.session_index);
  write_text(out, "app_version", e.app_version);
  write_text(out, "os_version", e.os_version);
  write_text(out, "sdk_version", e.sdk_version);
  write_text(out, "platform_version", e.platform_version);
  write_number(out, "policy_version", e.policy_version);
  write_number(out, "config_version", e.config_version);
  out.push_back('}');
  // Escapes can make the text longer than the strings it holds, so the size is known only once
  // everything is written. Exactly kEventMaxBytes is still accepted.
  if (out.size() > kEventMaxBytes) return kTooLarge;
  return out;
}

Checked<DecodedEvent> event_decode_stored(std::string_view stored) {
  if (stored.size() < kMinStoredBytes || stored.size() > kEventMaxBytes) return kPayloadSize;
  if (!utf8_valid(stored)) return kNotUtf8;
  // `start` and `end` bracket the JSON value. White space may surround it, and anything else after
  // it is trailing content.
  std::size_t start = 0;
  while (start < stored.size() && is_json_white_space(stored[start])) ++start;
  JsonReader reader{stored, start};
  // Strict syntax is checked in a pass of its own, so a syntax fault keeps its specific message,
  // while any refusal in the typed pass below becomes a schema mismatch.
  if (Checked<void> c = json_check_strict(reader, 0); !c) return c.failure();
  const std::size_t end = reader.cursor;
  for (std::size_t i = end; i < stored.size(); ++i) {
    if (!is_json_white_space(stored[i])) return kTrailing;
  }

  RawEvent raw;
  JsonCursor cursor(stored.substr(start, end - start));
  if (cursor.peek() != JsonType::object || !cursor.begin_object()) return kJsonSchemaMismatch;
  // One bit per field index. If only sequence is missing among the required members, bits 1 to 5
  // give 0x3E where 0x7E is needed. Required members refuse null, so a set bit there means a real
  // value was read.
  std::uint32_t seen = 0;
  std::string name;
  while (cursor.next_member(name)) {
    const Checked<std::size_t> field = event_field_from_name(name);
    // The longer unknown-field message is dropped here in favour of the general mismatch.
    if (!field) return kJsonSchemaMismatch;
    if (!read_member(cursor, *field, raw)) return kJsonSchemaMismatch;
    seen |= 1u << *field;
  }
  if (cursor.failed() || (seen & kRequiredFields) != kRequiredFields) return kJsonSchemaMismatch;

  StoredEvent& e = raw.event;
  // Tested before the content, so an unsupported version is reported ahead of a bad ID or
  // timestamp.
  if (e.schema_version != 1) return kSchemaUnsupported;
  if (Checked<std::string> id = validate_event_id(e.event_id); !id) return id.failure();
  if (Checked<std::string> ins = check_installation_id(e.installation_id); !ins) return ins.failure();
  Checked<UtcInstant> at = check_canonical_timestamp(raw.occurred_at);
  if (!at) return at.failure();
  e.occurred_at = *at;
  // Applies the content rules and the size limit to the rewritten text. It may differ from
  // `stored`: outer white space and null optional members disappear, and the members take the
  // fixed order.
  Checked<std::string> canonical = event_encode(e);
  if (!canonical) return canonical.failure();
  // `e` is moved from only now, after event_encode has read it.
  return DecodedEvent{.event = std::move(e), .canonical = std::move(*canonical)};
}

}  // namespace mivo
