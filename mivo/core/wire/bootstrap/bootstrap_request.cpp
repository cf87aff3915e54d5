/*
 * Turns loose inputs into a checked, owning request record and writes a record as JSON. The writer
 * repeats none of the checks, so a record that was filled or changed by hand is written as it
 * stands.
 */
#include "mivo/core/wire/bootstrap/bootstrap_request.h"

#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/writer.h"

namespace mivo {

Checked<BootstrapRequest> check_bootstrap_request(std::string_view app_key, SdkEnvironment environment,
                                                  const P256PublicPoint& public_point,
                                                  std::string_view idempotency_key) {
  if (!text_is_clean(app_key, 1, 128)) return Failure{"app key must be clean UTF-8 within 1..128 bytes"};
  // Looser than the app key rule: blanks around other text pass and are kept, so " k " is accepted
  // but three spaces are not.
  if (idempotency_key.empty() || idempotency_key.size() > 128 || text_is_blank(idempotency_key)) {
    return Failure{"idempotency key must be 1..128 UTF-8 bytes and not blank"};
  }
  return BootstrapRequest{.app_key = std::string(app_key),
                          .environment = environment,
                          .platform = SdkPlatform::windows,
                          .public_key_jwk = public_jwk_from_point(public_point),
                          .idempotency_key = std::string(idempotency_key),
                          .privacy_support_code = std::nullopt};
}

std::string write_bootstrap_request(const BootstrapRequest& request) {
  std::string body;
  // Only a starting capacity; a longer body makes the string grow.
  body.reserve(128);
  wire::JsonWriter w(body);
  wire::write_record(w, request);
  return body;
}

}  // namespace mivo
