// The paid-evidence value layer over the wire readers: numbers, enumerations and
// records read from parsed JSON values (object or array form), enumerations read
// from stored-document text, the lists of the exchange answers, the TPM vendor
// identifier, and the builders that put record members into a JSON object as the
// evidence carries them (an absent optional member as null, integers as integers).
// Failures carry the reader's own text; callers replace it with their own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/wire/paid_records.h"
#include "mivo/core/wire/reader.h"

namespace mivo {

// Integers only (1.0 and 1e3 are floating-point and fail), within the type.
wire::ReadResult<std::int32_t> json_value_to_i32(const JsonValue& value);
wire::ReadResult<std::int64_t> json_value_to_i64(const JsonValue& value);
wire::ReadResult<std::uint32_t> json_value_to_u32(const JsonValue& value);

// Null is absent; 8 hexadecimal digits of either case give the number; another
// string fails with "TPM vendor ID is invalid"; another kind as a wrong kind.
wire::ReadResult<std::optional<std::uint32_t>> signals_read_tpm_vendor_id(const JsonValue& value);
// 8 upper-case hexadecimal digits, zero-padded: 0x1014 is "00001014".
std::string signals_write_tpm_vendor_id(std::uint32_t id);

// An enumeration from a value: its spelling, or an object whose single member
// names it with the value null.
template <wire::Enumeration E>
wire::ReadResult<E> json_value_read_enumeration(const JsonValue& value) {
  return wire::read_enumeration<E>(value);
}
inline wire::ReadResult<RouteGate> json_value_read_route_gate(const JsonValue& v) {
  return json_value_read_enumeration<RouteGate>(v);
}
inline wire::ReadResult<LookupStatus> json_value_read_lookup_status(const JsonValue& v) {
  return json_value_read_enumeration<LookupStatus>(v);
}
inline wire::ReadResult<LookupProviderKind> json_value_read_lookup_provider_kind(const JsonValue& v) {
  return json_value_read_enumeration<LookupProviderKind>(v);
}
// Null is absent here; anything else as for any enumeration.
wire::ReadResult<std::optional<LocalTestTpm>> json_value_read_local_test_tpm(const JsonValue& value);

// An enumeration from stored-document text at the cursor, string or one-member
// object form, white space allowed between tokens.
template <wire::Enumeration E>
wire::ReadResult<E> paid_read_enumeration(JsonCursor& cursor) {
  E out{};
  if (wire::ReadStatus s = wire::WireKind<E>::read(cursor, out); !s) return s.failure();
  if (cursor.failed()) return wire::detail::unreadable();
  return out;
}
inline wire::ReadResult<RouteGate> paid_read_route_gate(JsonCursor& c) { return paid_read_enumeration<RouteGate>(c); }
inline wire::ReadResult<LookupStatus> paid_read_lookup_status(JsonCursor& c) {
  return paid_read_enumeration<LookupStatus>(c);
}
inline wire::ReadResult<SubjectPurpose> paid_read_purpose(JsonCursor& c) {
  return paid_read_enumeration<SubjectPurpose>(c);
}
inline wire::ReadResult<DecisionState> paid_read_decision_state(JsonCursor& c) {
  return paid_read_enumeration<DecisionState>(c);
}
inline wire::ReadResult<SubjectPhase> paid_read_subject_phase(JsonCursor& c) {
  return paid_read_enumeration<SubjectPhase>(c);
}

// A record from a value: an array in the array form, an object in the object
// form, any other kind fails naming the record.
template <wire::Record T>
wire::ReadResult<T> json_value_read_record(const JsonValue& value) {
  return wire::read_record<T>(value);
}
wire::ReadResult<WindowsDeviceSignals> json_value_read_device_signals(const JsonValue& value);
wire::ReadResult<OverridesWire> json_value_read_overrides(const JsonValue& value);
wire::ReadResult<LookupProvider> json_value_read_lookup_provider(const JsonValue& value);
wire::ReadResult<PendingConversion> json_value_read_pending_conversion(const JsonValue& value);
wire::ReadResult<PaidChallenge> json_value_read_paid_challenge(const JsonValue& value);
wire::ReadResult<PaidEvidenceReceipt> json_value_read_evidence_receipt(const JsonValue& value);
wire::ReadResult<PendingConversionsResponse> json_value_read_pending_conversions(const JsonValue& value);

// Lists from a parsed array; at most 1 MiB of entries is reserved up front and
// the first failing element ends the read.
wire::ReadResult<std::vector<std::string>> json_value_read_string_list(const JsonValue& value);
wire::ReadResult<std::vector<LookupProvider>> json_value_read_lookup_provider_list(const JsonValue& value);
wire::ReadResult<std::vector<PendingConversion>> json_value_read_pending_conversion_list(const JsonValue& value);

// Builders: each puts one member into `object` (an object; a name already
// present is replaced). Absent optional members are written as null.
void json_value_put_string(JsonValue& object, std::string_view name, std::string_view value);
void json_value_put_optional_string(JsonValue& object, std::string_view name, const std::optional<std::string>& value);
void json_value_put_bool(JsonValue& object, std::string_view name, bool value);
void json_value_put_optional_bool(JsonValue& object, std::string_view name, std::optional<bool> value);
void json_value_put_u32(JsonValue& object, std::string_view name, std::uint32_t value);
void json_value_put_optional_u32(JsonValue& object, std::string_view name, std::optional<std::uint32_t> value);
void json_value_put_u64(JsonValue& object, std::string_view name, std::int64_t value);
void json_value_put_purpose(JsonValue& object, std::string_view name, SubjectPurpose value);
void json_value_put_route_gate(JsonValue& object, std::string_view name, RouteGate value);
void json_value_put_lookup_status(JsonValue& object, std::string_view name, LookupStatus value);
void json_value_put_lookup_provider_kind(JsonValue& object, std::string_view name,
                                         std::optional<LookupProviderKind> value);
void json_value_put_lookup_flags(JsonValue& object, std::string_view name, const std::optional<IpLookupFlags>& value);
void json_value_put_ip_lookup(JsonValue& object, std::string_view name, const IpLookupResult& value);
void json_value_put_device_signals(JsonValue& object, std::string_view name, const WindowsDeviceSignals& value);
void json_value_put_os_signals(JsonValue& object, std::string_view name, const OsSignals& value);
void json_value_put_session_signals(JsonValue& object, std::string_view name, const SessionSignals& value);
void json_value_put_tpm_signals(JsonValue& object, std::string_view name, const TpmSignals& value);
void json_value_put_locale_signals(JsonValue& object, std::string_view name, const LocaleSignals& value);
void json_value_put_product_type(JsonValue& object, std::string_view name, ProductType value);
void json_value_put_host_kind(JsonValue& object, std::string_view name, HostKind value);
void json_value_put_session_protocol(JsonValue& object, std::string_view name, SessionProtocol value);
void json_value_put_tpm_version(JsonValue& object, std::string_view name, std::optional<TpmVersion> value);
void json_value_put_region_scope(JsonValue& object, std::string_view name, RegionScope value);
void json_value_put_tpm_vendor_id(JsonValue& object, std::string_view name, std::optional<std::uint32_t> value);

// The IP-lookup flags object (null when absent) and the IP-lookup result object.
JsonValue lookup_flags_to_json_value(const std::optional<IpLookupFlags>& flags);
JsonValue ip_lookup_to_json_value(const IpLookupResult& result);

}  // namespace mivo
