// The enumerations the library's documents carry, each with its spellings in
// declaration order: the enumerator's value is the index of its spelling. The
// JSON form of a value is its spelling; readers accept exactly these texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "mivo/core/wire/record.h"

// The wire identifier of the second IP-lookup provider is a build setting: it
// must equal the identifier the back end sends for that provider.
#ifndef MIVO_SECOND_LOOKUP_PROVIDER_ID
#error "MIVO_SECOND_LOOKUP_PROVIDER_ID must be set by the build"
#endif

namespace mivo {
// The link to the spellings is by position only: paid is 1, so its text is spellings[1]. A new,
// moved or removed enumerator needs the same change in the matching EnumSpec below.
enum class TouchKind : std::uint8_t { referral, paid };
enum class RootResetReason : std::uint8_t { first_install, local_state_lost, key_lost, key_mismatch, server_origin_changed, local_reset, privacy_deletion };
// With one spelling, readers accept "windows" and refuse any other platform text.
enum class SdkPlatform : std::uint8_t { windows };
enum class SdkEnvironment : std::uint8_t { development, staging, production };
// The text of second_provider comes from the build setting, so the enumerator's name says nothing
// about its wire form.
enum class LookupProviderKind : std::uint8_t { ip_api_free_v1, second_provider };
enum class RouteGate : std::uint8_t { direct, vpn, unavailable };
// unavailable is 1 here but 2 in RouteGate, though both are spelled "unavailable"; the numbers
// must not be carried from one type to the other.
enum class LookupStatus : std::uint8_t { ok, unavailable, skipped_route_vpn };
enum class SubjectPurpose : std::uint8_t { install, conversion };
enum class DecisionState : std::uint8_t { pending, recheck, decided };
// decided is 1 here and 2 in DecisionState, so convert between the two by name and not by casting.
enum class SubjectPhase : std::uint8_t { active, decided, failed };
enum class CandidateKind : std::uint8_t { link, code, qr, pairing };
enum class LocalTestTpm : std::uint8_t { local_test_trusted, local_test_virtual, local_test_not_resident, local_test_ek_missing };
enum class HostKind : std::uint8_t { interactive, service };
// none and unknown are separate values with separate texts. A zero-initialized value is console,
// not unknown.
enum class SessionProtocol : std::uint8_t { console, rdp, other, none, unknown };
enum class ProductType : std::uint8_t { workstation, server, domain_controller };
// An identifier cannot hold a point or start with a digit, so these names differ from their
// spellings "1.2" and "2.0".
enum class TpmVersion : std::uint8_t { v1_2, v2_0 };
enum class RegionScope : std::uint8_t { user, system_default };
enum class QualificationState : std::uint8_t { unqualified, qualified, grace, held };
// Its numbers do not line up with LifecycleState: suspected_removed_window is 2, while
// suspected_removed is 3 there.
enum class ActivityBucket : std::uint8_t { within_activity_window, outside_activity_window, suspected_removed_window, stale_window, unknown };
enum class LifecycleState : std::uint8_t { active, inactive, push_unreachable, suspected_removed, stale, returned };
// high is 0 and low is 2, so comparing the raw values with < puts high before low.
enum class EvidenceConfidence : std::uint8_t { high, medium, low };

}  // namespace mivo

namespace mivo::wire {

// The specializations sit in mivo::wire because a template is specialized in a namespace that
// encloses it; hence the second namespace block and the qualified mivo:: names.
template <>
struct EnumSpec<mivo::TouchKind> {
  static constexpr std::string_view name = "TouchKind";
  // The array length is written by hand. Too many spellings fail to compile, but too few leave
  // empty texts at the end without an error, so the length has to match the number of enumerators.
  static constexpr std::array<std::string_view, 2> spellings{"referral", "paid"};
};

template <>
struct EnumSpec<mivo::RootResetReason> {
  static constexpr std::string_view name = "RootResetReason";
  // Seven texts for the values 0 to 6; local_reset, for example, is 5 and must stay the sixth
  // text.
  static constexpr std::array<std::string_view, 7> spellings{"first_install", "local_state_lost", "key_lost", "key_mismatch", "server_origin_changed", "local_reset", "privacy_deletion"};
};

template <>
struct EnumSpec<mivo::SdkPlatform> {
  static constexpr std::string_view name = "SdkPlatform";
  static constexpr std::array<std::string_view, 1> spellings{"windows"};
};

template <>
struct EnumSpec<mivo::SdkEnvironment> {
  static constexpr std::string_view name = "SdkEnvironment";
  static constexpr std::array<std::string_view, 3> spellings{"development", "staging", "production"};
};

template <>
struct EnumSpec<mivo::LookupProviderKind> {
  static constexpr std::string_view name = "LookupProviderKind";
  // The macro has to expand to something that makes a constant string_view, such as a quoted
  // literal. It must also differ from the first spelling, or one text would stand for two values.
  static constexpr std::array<std::string_view, 2> spellings{"ip_api_free_v1", MIVO_SECOND_LOOKUP_PROVIDER_ID};
};

template <>
struct EnumSpec<mivo::RouteGate> {
  static constexpr std::string_view name = "RouteGate";
  static constexpr std::array<std::string_view, 3> spellings{"direct", "vpn", "unavailable"};
};

template <>
struct EnumSpec<mivo::LookupStatus> {
  static constexpr std::string_view name = "LookupStatus";
  static constexpr std::array<std::string_view, 3> spellings{"ok", "unavailable", "skipped_route_vpn"};
};

template <>
struct EnumSpec<mivo::SubjectPurpose> {
  static constexpr std::string_view name = "SubjectPurpose";
  static constexpr std::array<std::string_view, 2> spellings{"install", "conversion"};
};

template <>
struct EnumSpec<mivo::DecisionState> {
  static constexpr std::string_view name = "DecisionState";
  static constexpr std::array<std::string_view, 3> spellings{"pending", "recheck", "decided"};
};

template <>
struct EnumSpec<mivo::SubjectPhase> {
  static constexpr std::string_view name = "SubjectPhase";
  static constexpr std::array<std::string_view, 3> spellings{"active", "decided", "failed"};
};

template <>
struct EnumSpec<mivo::CandidateKind> {
  static constexpr std::string_view name = "CandidateKind";
  static constexpr std::array<std::string_view, 4> spellings{"link", "code", "qr", "pairing"};
};

template <>
struct EnumSpec<mivo::LocalTestTpm> {
  static constexpr std::string_view name = "LocalTestTpm";
  // The local_test_ prefix is part of the wire text, so a reader does not accept a bare "trusted".
  static constexpr std::array<std::string_view, 4> spellings{"local_test_trusted", "local_test_virtual", "local_test_not_resident", "local_test_ek_missing"};
};

template <>
struct EnumSpec<mivo::HostKind> {
  static constexpr std::string_view name = "HostKind";
  static constexpr std::array<std::string_view, 2> spellings{"interactive", "service"};
};

template <>
struct EnumSpec<mivo::SessionProtocol> {
  static constexpr std::string_view name = "SessionProtocol";
  static constexpr std::array<std::string_view, 5> spellings{"console", "rdp", "other", "none", "unknown"};
};

template <>
struct EnumSpec<mivo::ProductType> {
  static constexpr std::string_view name = "ProductType";
  static constexpr std::array<std::string_view, 3> spellings{"workstation", "server", "domain_controller"};
};

template <>
struct EnumSpec<mivo::TpmVersion> {
  static constexpr std::string_view name = "TpmVersion";
  // The one list here whose fixed texts differ from the enumerator names, so text cannot be
  // derived from the identifiers.
  static constexpr std::array<std::string_view, 2> spellings{"1.2", "2.0"};
};

template <>
struct EnumSpec<mivo::RegionScope> {
  static constexpr std::string_view name = "RegionScope";
  static constexpr std::array<std::string_view, 2> spellings{"user", "system_default"};
};

template <>
struct EnumSpec<mivo::QualificationState> {
  static constexpr std::string_view name = "QualificationState";
  static constexpr std::array<std::string_view, 4> spellings{"unqualified", "qualified", "grace", "held"};
};

template <>
struct EnumSpec<mivo::ActivityBucket> {
  static constexpr std::string_view name = "ActivityBucket";
  // The _window endings belong to the texts: "stale_window" is read here, while the plain "stale"
  // belongs to LifecycleState.
  static constexpr std::array<std::string_view, 5> spellings{"within_activity_window", "outside_activity_window", "suspected_removed_window", "stale_window", "unknown"};
};

template <>
struct EnumSpec<mivo::LifecycleState> {
  static constexpr std::string_view name = "LifecycleState";
  // "active" and "inactive" are whole texts matched exactly, and the index in this list is the
  // enumerator's value, from active at 0 to returned at 5.
  static constexpr std::array<std::string_view, 6> spellings{"active", "inactive", "push_unreachable", "suspected_removed", "stale", "returned"};
};

template <>
struct EnumSpec<mivo::EvidenceConfidence> {
  static constexpr std::string_view name = "EvidenceConfidence";
  static constexpr std::array<std::string_view, 3> spellings{"high", "medium", "low"};
};

}  // namespace mivo::wire
