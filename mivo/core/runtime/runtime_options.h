// The start options a runtime works with: the host's texts copied out of the C
// record, the parsed start-up evidence, and the values their validation derives
// (the normalized server origin and the app key's fingerprint).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/config/contract.h"  // config_check_app_id, config_app_key_fingerprint
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/runtime/sdk_error.h"
#include "mivo/core/runtime/startup_evidence.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo {

struct RuntimeOptions {
  std::string server_origin;
  std::string app_key;
  std::string app_id;
  std::string app_version;
  std::optional<StartupEvidence> startup_evidence;
  std::optional<std::string> initial_customer_user_id;
  bool allow_insecure_loopback = false;
  SdkEnvironment environment = SdkEnvironment::production;
};

struct ValidatedOptions {
  std::string server_origin;  // normalized
  std::string app_key;
  std::string app_key_fingerprint;
  std::string app_id;
  std::string app_version;
  SdkEnvironment environment = SdkEnvironment::production;
};

// The option rules in order; the first failure as `invalid_argument` with its text.
Checked<ValidatedOptions, SdkError> validate_options(const RuntimeOptions& options, const HostCrypto& crypto);

}  // namespace mivo
