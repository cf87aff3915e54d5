// The stored identity of the installation ("installation_identity"): key
// thumbprint, back-end origin and bootstrap generation, why the identity root was
// started, what the back end returned at bootstrap and activation, and the event
// sequences reserved so far. Member lists only; the identity owns the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// What the back end assigned at bootstrap; the value of `installation`.
struct InstallationRecord {
  // Besides being text, the value must pass InstallationIdRule during reading: "ins_" followed by
  // 32 lower-case hex digits is accepted, while the same digits with upper-case letters fail the
  // whole record.
  std::string installation_id;
  std::string product_family_id;
  std::string app_variant_id;
  std::string personal_link;
  std::string referral_code;
  // Signed 32-bit: 2147483647 and -1 both read, while 2147483648 fails the record instead of
  // wrapping.
  std::int32_t policy_version = 0;
  std::int64_t state_version = 0;

  static constexpr std::string_view wire_name = "InstallationRecord";
  // None of the seven members is optional, so leaving one out or giving null fails the read. The
  // array form matches by position, so a member moved here changes the meaning of arrays already
  // written.
  static constexpr auto wire_members() {
    using wire::member;
    using R = InstallationRecord;
    return std::tuple{member("installation_id", &R::installation_id, InstallationIdRule{}),
                      member("product_family_id", &R::product_family_id),
                      member("app_variant_id", &R::app_variant_id),
                      member("personal_link", &R::personal_link),
                      member("referral_code", &R::referral_code),
                      member("policy_version", &R::policy_version),
                      member("state_version", &R::state_version)};
  }
  friend bool operator==(const InstallationRecord&, const InstallationRecord&) = default;
};

// Kept as a record of its own so that the event is an object in the document. Unknown members are
// not passed over, so {"event_id":"e","x":1} is refused.
struct ActivationEventRecord {
  std::string event_id;

  static constexpr std::string_view wire_name = "ActivationEventRecord";
  static constexpr auto wire_members() { return std::tuple{wire::member("event_id", &ActivationEventRecord::event_id)}; }
  friend bool operator==(const ActivationEventRecord&, const ActivationEventRecord&) = default;
};

struct IdentityDocument {
  std::uint32_t schema_version = 0;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  RootResetReason root_reset_reason = RootResetReason::first_install;
  // The initial value serves only objects built in code; a document without this member is
  // refused, not read as false.
  bool reset_pending = false;
  std::string server_origin;
  // Absent and null both read as no value, but an empty object is refused because the record's own
  // members are required.
  std::optional<InstallationRecord> installation;
  std::optional<std::string> activated_at;
  std::optional<ActivationEventRecord> activation_event;
  // The full unsigned 64-bit range reads, up to 18446744073709551615; -1 and 1.5 are refused.
  std::uint64_t sequence_reserved = 0;

  static constexpr std::string_view wire_name = "IdentityDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using D = IdentityDocument;
    // The three optional members are left out when absent instead of written as null. Adding a
    // member here that is not optional makes documents stored without it unreadable.
    return std::tuple{member("schema_version", &D::schema_version),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint),
                      member("root_reset_reason", &D::root_reset_reason),
                      member("reset_pending", &D::reset_pending),
                      member("server_origin", &D::server_origin),
                      member("installation", &D::installation, WhenAbsent::left_out),
                      member("activated_at", &D::activated_at, WhenAbsent::left_out),
                      member("activation_event", &D::activation_event, WhenAbsent::left_out),
                      member("sequence_reserved", &D::sequence_reserved)};
  }
  friend bool operator==(const IdentityDocument&, const IdentityDocument&) = default;
};

// Through the bounded frame with the limit 65,536 bytes.
Checked<IdentityDocument> json_decode_identity_document(std::string_view bytes);

}  // namespace mivo
