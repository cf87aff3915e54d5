/*
 * Turns the host's start options into the values a runtime works with, or reports the first broken
 * rule as invalid_argument with its text. The order of the checks decides which error a caller
 * sees when several options are wrong. The origin and the fingerprint are derived here, and their
 * own failures are passed on.
 */
#include "mivo/core/runtime/runtime_options.h"

#include <algorithm>

#include "mivo/core/platform/host/url_authority.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"

namespace mivo {

Checked<ValidatedOptions, SdkError> validate_options(const RuntimeOptions& options, const HostCrypto& crypto) {
  if (options.allow_insecure_loopback && options.environment != SdkEnvironment::development) {
    return SdkError::invalid_argument(Failure{"insecure loopback requires the development environment"});
  }
  Checked<std::string> origin = validate_server_origin(options.server_origin, options.allow_insecure_loopback);
  if (!origin) return SdkError::invalid_argument(origin.failure());
  Checked<std::string> fingerprint = config_app_key_fingerprint(crypto, options.app_key);
  if (!fingerprint) return SdkError::invalid_argument(fingerprint.failure());
  if (!config_check_app_id(options.app_id)) return SdkError::invalid_argument(Failure{"app ID is invalid"});
  if (!text_is_clean(options.app_version, 1, 64)) {
    return SdkError::invalid_argument(Failure{"app version must be clean UTF-8 of 1..64 bytes"});
  }
  // An absent ID passes, but a present one must hold 1 to 256 bytes. It is only checked here: the
  // result has no field for it, so it has to be read from the original options.
  if (const auto& id = options.initial_customer_user_id;
      id && (id->empty() || id->size() > 256 || id->find('\0') != std::string::npos)) {
    return SdkError::invalid_argument(Failure{"customer user ID must be 1..256 UTF-8 bytes without NUL"});
  }
  return ValidatedOptions{.server_origin = std::move(*origin),
                          .app_key = options.app_key,
                          .app_key_fingerprint = std::move(*fingerprint),
                          .app_id = options.app_id,
                          .app_version = options.app_version,
                          .environment = options.environment};
}

}  // namespace mivo
