/*
 * Turns raw host facts into the signals record, converts that record to and from a JSON value, and
 * checks a ready-made record against fixed bounds. Normalising repairs or drops what does not fit,
 * while the bounds check only accepts or refuses; both rest on clean_signal_text and
 * region_code_valid, and their numeric limits must be changed together. The vendor ID has its own
 * reader and writer, because its 32-bit number travels as eight hexadecimal digits or null.
 */
#include "mivo/core/wire/paid/device_signals.h"

#include <algorithm>

#include "mivo/core/text/sanitize_ascii.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

namespace {

constexpr Failure kVendorIdInvalid{"TPM vendor ID is invalid"};

std::optional<std::uint32_t> parse_vendor_id(std::string_view text) {
  // Exactly eight digits fill the 32 bits, so the shifts below cannot push a digit out; shorter
  // text is refused, not padded.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
    // Each digit moves the earlier ones up by four bits: 1 then F gives 1, then 16 + 15 = 31.
    v = v << 4 | digit;
  }
  return v;
}

// Shared by both readers, so they apply the same rule and wording. The output keeps its old value
// when the text is refused.
wire::ReadStatus vendor_id_from_text(std::string_view text, TpmVendorId& out) {
  const std::optional<std::uint32_t> v = parse_vendor_id(text);
  if (!v) return wire::ReadFailure{wire::ReadFailureKind::rule, std::string(kVendorIdInvalid.text())};
  out.value = *v;
  return {};
}

// Unicode White_Space trimmed at both ends (a NUL is not white space here).
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The step is tried on a copy, so begin moves only past characters found to be white space.
    std::size_t next = begin;
    if (!is_white_space_character(utf8_next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the two scans from crossing; text made only of white space gives an
  // empty view.
  while (end > begin) {
    std::size_t prev = end;
    if (!is_white_space_character(utf8_prev(text, prev))) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

namespace wire {

ReadStatus WireKind<TpmVendorId>::read(JsonCursor& c, TpmVendorId& out) {
  const JsonType type = c.peek();
  if (type == JsonType::null) {
    c.read_null();
    // Clears a value left from earlier use, so null reads as unknown.
    out.value.reset();
    return {};
  }
  if (type != JsonType::string) return detail::wrong_type("string or null", json_type_name(type));
  std::string text;
  if (!c.read_string(text)) return detail::unreadable();
  return vendor_id_from_text(text, out);
}

ReadStatus WireKind<TpmVendorId>::read(const JsonValue& v, TpmVendorId& out) {
  if (v.is_null()) {
    out.value.reset();
    return {};
  }
  if (!v.is_string()) return detail::wrong_type("string or null", detail::value_type_name(v));
  return vendor_id_from_text(v.get_ref<const std::string&>(), out);
}

void WireKind<TpmVendorId>::write(JsonWriter& w, const TpmVendorId& value) {
  if (!value.value) {
    w.null();
    return;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[8];
  // The shift runs from 28 down to 0, highest digit first. The value 31 becomes 0000001F, with the
  // leading zeros the reader's length check requires.
  for (int i = 0; i < 8; ++i) text[i] = kDigits[(*value.value >> (28 - 4 * i)) & 0xF];
  w.string(std::string_view(text, 8));
}

}  // namespace wire

std::optional<std::string> clean_signal_text(std::string_view text, std::size_t limit) {
  std::string out;
  // Trimming comes first, so outer white space beyond ASCII is removed instead of becoming "?",
  // and does not count towards the limit.
  text_sanitize_ascii(trim_white_space(text), limit, out);
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_clean_value(std::size_t limit, std::string_view text) {
  const std::optional<std::string> clean = clean_signal_text(text, limit);
  // Any repair shows up as a difference: a"b cleans to a?b and is refused. Empty text has no
  // cleaned form and is refused too.
  return clean && *clean == text;
}

bool region_code_valid(std::string_view text) {
  if (text.size() == 2) return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (text.size() == 3) return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return false;
}

WindowsDeviceSignals normalize_device_signals(const DeviceFacts& facts) {
  WindowsDeviceSignals s;
  s.schema_version = 1;
  // The build has no absent state, so it is pulled into range: 9600 becomes 10240.
  s.os.build = std::clamp<std::uint32_t>(facts.build, 10240, 65535);
  // The UBR may be absent, so a value over the limit is left out instead of being clamped to a
  // false number.
  if (facts.ubr && *facts.ubr <= 2147483647u) s.os.ubr = facts.ubr;
  s.os.product_type = facts.product_type;
  s.os.product_info = facts.product_info;
  if (facts.edition_id) s.os.edition_id = clean_signal_text(*facts.edition_id, 64);
  s.os.server_core = facts.server_core;
  s.session = {.host_kind = facts.host_kind, .remote_session = facts.remote_session, .protocol = facts.protocol};
  s.tpm = {.present = facts.tpm_present, .version = facts.tpm_version, .manufacturer_id = {facts.tpm_manufacturer_id}};
  // A malformed region is dropped whole, as cleaning it could produce a different code.
  if (facts.region && region_code_valid(*facts.region)) s.locale.region = facts.region;
  s.locale.region_scope = facts.region_scope;
  if (facts.time_zone) s.locale.time_zone = clean_signal_text(*facts.time_zone, 128);
  return s;
}

// The record is written as text and parsed back, so the value follows the same member rules as the
// written document.
JsonValue device_signals_to_value(const WindowsDeviceSignals& signals) {
  // Every member is written (absent ones as null) and every text is ASCII or
  // came from a parsed document, so the text always parses back.
  std::optional<JsonValue> value = json_parse_value(wire::write_document(signals));
  return value ? std::move(*value) : JsonValue::object();
}

wire::ReadResult<WindowsDeviceSignals> device_signals_from_value(const JsonValue& value) {
  return wire::read_record<WindowsDeviceSignals>(value);
}

// Changes nothing and stops at the first breach. A build of 9600, which normalising would raise,
// is refused here; absent optional members pass.
bool device_signals_within_bounds(const WindowsDeviceSignals& s) {
  if (s.schema_version != 1) return false;
  if (s.os.build < 10240 || s.os.build > 65535) return false;
  if (s.os.ubr && *s.os.ubr > 2147483647u) return false;
  if (s.os.edition_id && !is_clean_value(64, *s.os.edition_id)) return false;
  if (s.locale.time_zone && !is_clean_value(128, *s.locale.time_zone)) return false;
  if (s.locale.region && !region_code_valid(*s.locale.region)) return false;
  return true;
}

}  // namespace mivo
