// Two small stored documents kept beside the identity: the privacy support code
// in protected form ("privacy_support_code"; never the code itself, so a member
// named `code` is refused like any unknown member) and the host's customer user
// ID ("customer_user"). Both carry the binding texts of the identity that wrote
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct PrivacyCodeDocument {
  std::uint32_t schema_version = 0;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string protection;      // the protector's name
  std::string protected_code;  // the protector's output, unpadded base64url
  bool registered = false;

  static constexpr std::string_view wire_name = "PrivacyCodeDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using D = PrivacyCodeDocument;
    return std::tuple{member("schema_version", &D::schema_version),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint), member("protection", &D::protection),
                      member("protected_code", &D::protected_code), member("registered", &D::registered)};
  }
  friend bool operator==(const PrivacyCodeDocument&, const PrivacyCodeDocument&) = default;
};

struct CustomerUserDocument {
  std::uint32_t schema_version = 0;
  std::string customer_user_id;
  std::string bootstrap_generation;
  std::string key_thumbprint;

  static constexpr std::string_view wire_name = "CustomerUserDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using D = CustomerUserDocument;
    return std::tuple{member("schema_version", &D::schema_version), member("customer_user_id", &D::customer_user_id),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint)};
  }
  friend bool operator==(const CustomerUserDocument&, const CustomerUserDocument&) = default;
};

// Through the bounded frame with the limits 16,384 and 4,096 bytes.
Checked<PrivacyCodeDocument> json_decode_privacy_code_document(std::string_view bytes);
Checked<CustomerUserDocument> json_decode_customer_user_document(std::string_view bytes);

}  // namespace mivo
