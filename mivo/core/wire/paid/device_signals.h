// The description of the Windows machine inside paid evidence: build and
// edition, session kind, TPM and locale. Built by normalising the host's raw
// facts (clamps, "?" replacement, cuts), or taken from a debug override that
// must already lie within the bounds normalisation guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/host/device_facts.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/kinds.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// A TPM manufacturer identifier as the document carries it: null when unknown,
// else 8 hexadecimal digits (big-endian), read in either case and written in
// upper case. The member is required, so
// it is written and read as null rather than left out.
struct TpmVendorId {
  std::optional<std::uint32_t> value;
  friend bool operator==(const TpmVendorId&, const TpmVendorId&) = default;
};

struct OsSignals {
  std::uint32_t build = 0;
  std::optional<std::uint32_t> ubr;
  ProductType product_type = ProductType::workstation;
  std::optional<std::uint32_t> product_info;
  std::optional<std::string> edition_id;
  bool server_core = false;

  static constexpr std::string_view wire_name = "OsSignals";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("build", &OsSignals::build),           member("ubr", &OsSignals::ubr),
                      member("product_type", &OsSignals::product_type), member("product_info", &OsSignals::product_info),
                      member("edition_id", &OsSignals::edition_id), member("server_core", &OsSignals::server_core)};
  }
  friend bool operator==(const OsSignals&, const OsSignals&) = default;
};

struct SessionSignals {
  HostKind host_kind = HostKind::interactive;
  bool remote_session = false;
  SessionProtocol protocol = SessionProtocol::unknown;

  static constexpr std::string_view wire_name = "SessionSignals";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("host_kind", &SessionSignals::host_kind),
                      member("remote_session", &SessionSignals::remote_session),
                      member("protocol", &SessionSignals::protocol)};
  }
  friend bool operator==(const SessionSignals&, const SessionSignals&) = default;
};

struct TpmSignals {
  bool present = false;
  std::optional<TpmVersion> version;
  TpmVendorId manufacturer_id;

  static constexpr std::string_view wire_name = "TpmSignals";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("present", &TpmSignals::present), member("version", &TpmSignals::version),
                      member("manufacturer_id", &TpmSignals::manufacturer_id)};
  }
  friend bool operator==(const TpmSignals&, const TpmSignals&) = default;
};

struct LocaleSignals {
  std::optional<std::string> region;
  RegionScope region_scope = RegionScope::user;
  std::optional<std::string> time_zone;

  static constexpr std::string_view wire_name = "LocaleSignals";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("region", &LocaleSignals::region), member("region_scope", &LocaleSignals::region_scope),
                      member("time_zone", &LocaleSignals::time_zone)};
  }
  friend bool operator==(const LocaleSignals&, const LocaleSignals&) = default;
};

struct WindowsDeviceSignals {
  std::int64_t schema_version = 1;
  OsSignals os;
  SessionSignals session;
  TpmSignals tpm;
  LocaleSignals locale;

  static constexpr std::string_view wire_name = "WindowsDeviceSignals";
  static constexpr auto wire_members() {
    using wire::member;
    using S = WindowsDeviceSignals;
    return std::tuple{member("schema_version", &S::schema_version), member("os", &S::os),
                      member("session", &S::session), member("tpm", &S::tpm), member("locale", &S::locale)};
  }
  friend bool operator==(const WindowsDeviceSignals&, const WindowsDeviceSignals&) = default;
};

// The text a plain ASCII value keeps: white space trimmed at both ends, every
// character outside 0x20..0x7E, every double quote and backslash as one "?",
// cut to `limit` characters; none when nothing is left.
std::optional<std::string> clean_signal_text(std::string_view text, std::size_t limit);

// True when the text is not empty and clean_signal_text leaves it unchanged.
bool is_clean_value(std::size_t limit, std::string_view text);

// "US"-style two upper-case letters or "419"-style three digits.
bool region_code_valid(std::string_view text);

// Never fails: clamps the build, drops an out-of-range UBR, cleans and cuts the
// edition (64) and time zone (128), keeps only a well-formed region.
WindowsDeviceSignals normalize_device_signals(const DeviceFacts& facts);

// An object with all 5 + 15 members, absent values and an unknown manufacturer as null.
JsonValue device_signals_to_value(const WindowsDeviceSignals& signals);

// The reading rules with the kinds above; a manufacturer that is not 8
// hexadecimal digits (either case) fails with "TPM vendor ID is invalid".
wire::ReadResult<WindowsDeviceSignals> device_signals_from_value(const JsonValue& value);

// The bounds overriding signals must meet (schema 1, build range, UBR, edition,
// time zone, region, in that order).
bool device_signals_within_bounds(const WindowsDeviceSignals& signals);

namespace wire {

template <>
struct WireKind<TpmVendorId> {
  static std::string_view expected() { return "TPM vendor ID"; }
  static ReadStatus read(JsonCursor& c, TpmVendorId& out);
  static ReadStatus read(const JsonValue& v, TpmVendorId& out);
  static void write(JsonWriter& w, const TpmVendorId& value);
};

}  // namespace wire
}  // namespace mivo
