// The body of POST "/v1/installations/bootstrap", through which an installation
// joins the back end with its public key, and the checks on its inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/wire/checks/p256.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct BootstrapRequest {
  std::string app_key;
  SdkEnvironment environment = SdkEnvironment::production;
  SdkPlatform platform = SdkPlatform::windows;
  PublicJwk public_key_jwk;
  std::string idempotency_key;
  // Filled by the runtime from its state; left out of the body when absent.
  std::optional<std::string> privacy_support_code;

  static constexpr std::string_view wire_name = "BootstrapRequest";
  static constexpr auto wire_members() {
    using wire::member;
    using R = BootstrapRequest;
    return std::tuple{member("app_key", &R::app_key),
                      member("environment", &R::environment),
                      member("platform", &R::platform),
                      member("public_key_jwk", &R::public_key_jwk),
                      member("idempotency_key", &R::idempotency_key),
                      member("privacy_support_code", &R::privacy_support_code, wire::WhenAbsent::left_out)};
  }
  friend bool operator==(const BootstrapRequest&, const BootstrapRequest&) = default;
};

// "app key must be clean UTF-8 within 1..128 bytes", then "idempotency key must
// be 1..128 UTF-8 bytes and not blank"; builds the JWK of the key's point. The
// record never carries a privacy support code from here.
Checked<BootstrapRequest> check_bootstrap_request(std::string_view app_key, SdkEnvironment environment,
                                                  const P256PublicPoint& public_point,
                                                  std::string_view idempotency_key);

// The compact body: app_key, environment, platform, public_key_jwk,
// idempotency_key and, when present, privacy_support_code.
std::string write_bootstrap_request(const BootstrapRequest& request);

}  // namespace mivo
