/*
 * Converts between parsed JSON values and the typed members of paid evidence, in both directions.
 * Reads hand the value to the wire layer, which does the checking, and return either a result or
 * its failure. Builders go the other way: each turns one member into a JSON value and passes it to
 * put, which stores it in the caller's object. The IP-lookup writers are composed from those
 * builders, and the builders for nested members call the writers in turn. The functions keep no
 * state of their own between calls, so the object passed in carries the whole result, and a later
 * put under the same name wins.
 */
#include "mivo/core/paid/wire/paid_values.h"

#include <utility>

namespace mivo {

namespace {

// Puts a value under a name, replacing any earlier value of that name.
void put(JsonValue& object, std::string_view name, JsonValue value) {
  // The name is copied into an owned string, so the caller's view need not outlive the call. The
  // value is moved in, which spares a copy of large nested objects.
  object[std::string(name)] = std::move(value);
}

// The text comes from wire::spelling, so no enumeration spelling is repeated in this file.
template <wire::Enumeration E>
JsonValue spelling_value(E value) {
  return JsonValue(std::string(wire::spelling(value)));
}

// The device-signal objects all come from one writer; a part is taken out of
// the whole built around it.
JsonValue signals_part(const WindowsDeviceSignals& whole, std::string_view part) {
  // The whole object is built just to take one part from it. The name of the part must match the
  // key the writer uses, and the rest is dropped with the local value, which is why moving out of
  // it is fine.
  JsonValue value = device_signals_to_value(whole);
  return std::move(value[std::string(part)]);
}

}  // namespace

// The range is checked by the wire reader against the requested type, with no narrowing cast here:
// 2147483648 fails as i32 but fits i64.
wire::ReadResult<std::int32_t> json_value_to_i32(const JsonValue& value) {
  return wire::read_wire_value<std::int32_t>(value);
}
wire::ReadResult<std::int64_t> json_value_to_i64(const JsonValue& value) {
  return wire::read_wire_value<std::int64_t>(value);
}
// A negative number such as -1 fails here and does not wrap to a large one.
wire::ReadResult<std::uint32_t> json_value_to_u32(const JsonValue& value) {
  return wire::read_wire_value<std::uint32_t>(value);
}

// There are two things to test: the result tells whether the read succeeded, and the optional
// inside tells whether an identifier was present. Null is a success with an empty optional.
wire::ReadResult<std::optional<std::uint32_t>> signals_read_tpm_vendor_id(const JsonValue& value) {
  wire::ReadResult<TpmVendorId> id = wire::read_wire_value<TpmVendorId>(value);
  if (!id) return id.failure();
  return id->value;
}

std::string signals_write_tpm_vendor_id(std::uint32_t id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  // Takes four bits per character, highest first, with shifts running from 28 down to 0, so all 32
  // bits are covered. For 0x2F, i = 6 shifts by 4 and gives 2, i = 7 shifts by 0 and gives F, and
  // the text is "0000002F".
  for (std::size_t i = 0; i < 8; ++i) text[i] = kDigits[(id >> (28 - 4 * i)) & 0xF];
  return text;
}

wire::ReadResult<std::optional<LocalTestTpm>> json_value_read_local_test_tpm(const JsonValue& value) {
  // Null has to be caught first, since the enumeration reader accepts only a spelling or a
  // one-member object.
  if (value.is_null()) return std::optional<LocalTestTpm>{};
  wire::ReadResult<LocalTestTpm> v = json_value_read_enumeration<LocalTestTpm>(value);
  // A bad spelling stays a failure and is not turned into an absent value.
  if (!v) return v.failure();
  return std::optional<LocalTestTpm>{*v};
}

// This and the record readers that follow differ only in the type argument. No member is named
// here, so the record types alone decide the layout.
wire::ReadResult<WindowsDeviceSignals> json_value_read_device_signals(const JsonValue& value) {
  return json_value_read_record<WindowsDeviceSignals>(value);
}
wire::ReadResult<OverridesWire> json_value_read_overrides(const JsonValue& value) {
  return json_value_read_record<OverridesWire>(value);
}
wire::ReadResult<LookupProvider> json_value_read_lookup_provider(const JsonValue& value) {
  return json_value_read_record<LookupProvider>(value);
}
wire::ReadResult<PendingConversion> json_value_read_pending_conversion(const JsonValue& value) {
  return json_value_read_record<PendingConversion>(value);
}
wire::ReadResult<PaidChallenge> json_value_read_paid_challenge(const JsonValue& value) {
  return json_value_read_record<PaidChallenge>(value);
}
wire::ReadResult<PaidEvidenceReceipt> json_value_read_evidence_receipt(const JsonValue& value) {
  return json_value_read_record<PaidEvidenceReceipt>(value);
}
// Reads the whole response record; json_value_read_pending_conversion_list takes a bare array of
// conversions instead.
wire::ReadResult<PendingConversionsResponse> json_value_read_pending_conversions(const JsonValue& value) {
  return json_value_read_record<PendingConversionsResponse>(value);
}

// The caller gets the complete list or a failure, not the elements read before the failing one.
wire::ReadResult<std::vector<std::string>> json_value_read_string_list(const JsonValue& value) {
  return wire::read_wire_value<std::vector<std::string>>(value);
}
wire::ReadResult<std::vector<LookupProvider>> json_value_read_lookup_provider_list(const JsonValue& value) {
  return wire::read_wire_value<std::vector<LookupProvider>>(value);
}
wire::ReadResult<std::vector<PendingConversion>> json_value_read_pending_conversion_list(const JsonValue& value) {
  return wire::read_wire_value<std::vector<PendingConversion>>(value);
}

void json_value_put_string(JsonValue& object, std::string_view name, std::string_view value) {
  put(object, name, JsonValue(std::string(value)));
}
void json_value_put_optional_string(JsonValue& object, std::string_view name, const std::optional<std::string>& value) {
  // Tests presence, not content: a present empty string is written as "", and only an absent one
  // as null.
  put(object, name, value ? JsonValue(*value) : JsonValue(nullptr));
}
void json_value_put_bool(JsonValue& object, std::string_view name, bool value) { put(object, name, JsonValue(value)); }
void json_value_put_optional_bool(JsonValue& object, std::string_view name, std::optional<bool> value) {
  // The condition asks whether the optional holds a value, so a present false is written as false
  // and not as null.
  put(object, name, value ? JsonValue(*value) : JsonValue(nullptr));
}
void json_value_put_u32(JsonValue& object, std::string_view name, std::uint32_t value) {
  put(object, name, JsonValue(static_cast<std::uint64_t>(value)));
}
void json_value_put_optional_u32(JsonValue& object, std::string_view name, std::optional<std::uint32_t> value) {
  // A present 0 is written as 0; null is kept for the absent case.
  put(object, name, value ? JsonValue(static_cast<std::uint64_t>(*value)) : JsonValue(nullptr));
}
void json_value_put_u64(JsonValue& object, std::string_view name, std::int64_t value) {
  // The parameter is signed. A non-negative value is stored as unsigned and a negative one stays
  // signed, because casting -5 would store 18446744073709551611.
  put(object, name, value < 0 ? JsonValue(value) : JsonValue(static_cast<std::uint64_t>(value)));
}
void json_value_put_purpose(JsonValue& object, std::string_view name, SubjectPurpose value) {
  put(object, name, spelling_value(value));
}
void json_value_put_route_gate(JsonValue& object, std::string_view name, RouteGate value) {
  put(object, name, spelling_value(value));
}
void json_value_put_lookup_status(JsonValue& object, std::string_view name, LookupStatus value) {
  put(object, name, spelling_value(value));
}
void json_value_put_lookup_provider_kind(JsonValue& object, std::string_view name,
                                         std::optional<LookupProviderKind> value) {
  put(object, name, value ? spelling_value(*value) : JsonValue(nullptr));
}
void json_value_put_lookup_flags(JsonValue& object, std::string_view name, const std::optional<IpLookupFlags>& value) {
  // The absent case is left to lookup_flags_to_json_value, so the name is put either way, with
  // null or with an object.
  put(object, name, lookup_flags_to_json_value(value));
}
void json_value_put_ip_lookup(JsonValue& object, std::string_view name, const IpLookupResult& value) {
  put(object, name, ip_lookup_to_json_value(value));
}
void json_value_put_device_signals(JsonValue& object, std::string_view name, const WindowsDeviceSignals& value) {
  put(object, name, device_signals_to_value(value));
}
void json_value_put_os_signals(JsonValue& object, std::string_view name, const OsSignals& value) {
  // Only the os member is filled in; the other parts keep their defaults and are discarded by
  // signals_part. The session, tpm and locale builders below work the same way.
  put(object, name, signals_part(WindowsDeviceSignals{.os = value}, "os"));
}
void json_value_put_session_signals(JsonValue& object, std::string_view name, const SessionSignals& value) {
  put(object, name, signals_part(WindowsDeviceSignals{.session = value}, "session"));
}
void json_value_put_tpm_signals(JsonValue& object, std::string_view name, const TpmSignals& value) {
  put(object, name, signals_part(WindowsDeviceSignals{.tpm = value}, "tpm"));
}
void json_value_put_locale_signals(JsonValue& object, std::string_view name, const LocaleSignals& value) {
  put(object, name, signals_part(WindowsDeviceSignals{.locale = value}, "locale"));
}
void json_value_put_product_type(JsonValue& object, std::string_view name, ProductType value) {
  put(object, name, spelling_value(value));
}
void json_value_put_host_kind(JsonValue& object, std::string_view name, HostKind value) {
  put(object, name, spelling_value(value));
}
void json_value_put_session_protocol(JsonValue& object, std::string_view name, SessionProtocol value) {
  put(object, name, spelling_value(value));
}
void json_value_put_tpm_version(JsonValue& object, std::string_view name, std::optional<TpmVersion> value) {
  put(object, name, value ? spelling_value(*value) : JsonValue(nullptr));
}
void json_value_put_region_scope(JsonValue& object, std::string_view name, RegionScope value) {
  put(object, name, spelling_value(value));
}
void json_value_put_tpm_vendor_id(JsonValue& object, std::string_view name, std::optional<std::uint32_t> value) {
  // An identifier of 0 counts as present and is written as "00000000", not as null.
  put(object, name, value ? JsonValue(signals_write_tpm_vendor_id(*value)) : JsonValue(nullptr));
}

JsonValue lookup_flags_to_json_value(const std::optional<IpLookupFlags>& flags) {
  // Keeps "no flags known" as a single null, apart from an object with five null flags.
  if (!flags) return JsonValue(nullptr);
  JsonValue object = JsonValue::object();
  // All five names are written whatever their state. With proxy true, vpn false and the rest
  // absent, the object holds true, false and three nulls.
  json_value_put_optional_bool(object, "proxy", flags->proxy);
  json_value_put_optional_bool(object, "vpn", flags->vpn);
  json_value_put_optional_bool(object, "tor", flags->tor);
  json_value_put_optional_bool(object, "hosting", flags->hosting);
  json_value_put_optional_bool(object, "abuser", flags->abuser);
  return object;
}

// The object has the same seven names for each result. A default result gives the status spelling
// and six nulls, where the stored Subject would leave its absent optionals out.
JsonValue ip_lookup_to_json_value(const IpLookupResult& result) {
  JsonValue object = JsonValue::object();
  json_value_put_lookup_status(object, "status", result.status);
  json_value_put_lookup_provider_kind(object, "provider", result.provider);
  json_value_put_optional_string(object, "ip", result.ip);
  json_value_put_optional_string(object, "country_code", result.country_code);
  json_value_put_lookup_flags(object, "flags", result.flags);
  json_value_put_optional_string(object, "response_sha256", result.response_sha256);
  json_value_put_optional_string(object, "looked_up_at", result.looked_up_at);
  return object;
}

}  // namespace mivo
