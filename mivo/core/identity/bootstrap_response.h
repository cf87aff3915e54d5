// The back end's answer to the bootstrap request: the installation record of
// this root with the echo of the installation's public key and environment.
// Reading checks the frame, the member table and the record's own rules; the
// consistency checks against the runtime's state come after, and only a
// response that passes both may be applied to the identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/checks/p256.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo {

inline constexpr std::size_t kBootstrapResponseLimit = 1'048'576;

struct BootstrapResponse {
  std::string installation_id;
  std::string product_family_id;
  std::string app_variant_id;
  SdkEnvironment environment = SdkEnvironment::production;
  std::optional<std::string> public_key_jwk;
  std::string referral_code;
  std::string personal_link;
  std::optional<std::string> activated_at;
  std::optional<std::string> parent_installation_id;
  std::optional<std::string> last_active_at;
  std::optional<std::string> grace_deadline;
  std::optional<std::string> qualified_at;
  std::int64_t state_version = 0;
  std::int32_t policy_version = 0;

  static constexpr std::string_view wire_name = "BootstrapResponse";
  static constexpr auto wire_members() {
    using wire::member;
    using R = BootstrapResponse;
    return std::tuple{member("installation_id", &R::installation_id, InstallationIdRule{}),
                      member("product_family_id", &R::product_family_id),
                      member("app_variant_id", &R::app_variant_id),
                      member("environment", &R::environment),
                      member("public_key_jwk", &R::public_key_jwk),
                      member("referral_code", &R::referral_code),
                      member("personal_link", &R::personal_link),
                      member("activated_at", &R::activated_at),
                      member("parent_installation_id", &R::parent_installation_id, InstallationIdRule{}),
                      member("last_active_at", &R::last_active_at),
                      member("grace_deadline", &R::grace_deadline),
                      member("qualified_at", &R::qualified_at),
                      member("state_version", &R::state_version),
                      member("policy_version", &R::policy_version)};
  }
  friend bool operator==(const BootstrapResponse&, const BootstrapResponse&) = default;
};

// Step 1: the bounded frame (1 MiB) and the member table.
Checked<BootstrapResponse> read_bootstrap_response(std::string_view body);
// Steps 1 to 4: the read, then "bootstrap identity must be clean UTF-8 within
// 1..128 bytes", "referral code is invalid", "bootstrap versions must be positive".
Checked<BootstrapResponse> check_bootstrap_identity(std::string_view body);

// What the consistency checks compare the response with.
struct BootstrapExpectation {
  SdkEnvironment environment = SdkEnvironment::production;
  P256PublicPoint public_point{};
};

// Step 5: the environment, the public key's echo and the personal link. The
// caller passes no expectation when no local state is loaded. Any failure is
// the response being invalid; no finer reason is given.
bool bootstrap_response_consistent(const BootstrapResponse& response,
                                   const std::optional<BootstrapExpectation>& expected, const HostCrypto& crypto);

}  // namespace mivo
