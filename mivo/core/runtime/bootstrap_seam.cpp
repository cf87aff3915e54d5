/*
 * Writes the JSON body of the bootstrap request from the app key, the environment and the
 * installation state, and turns an answer into a failure. Both text checks come before the first
 * byte is written, so refused input gives a Failure and no partial body.
 */
#include "mivo/core/runtime/bootstrap_seam.h"

#include <span>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/record.h"

namespace mivo::seam {

Checked<std::string> bootstrap_request_body(std::string_view app_key, SdkEnvironment environment,
                                            const InstallationState& state) {
  if (!text_is_clean(app_key, 1, 128)) return Failure{"app key must be clean UTF-8 within 1..128 bytes"};
  const std::string& idempotency_key = state.bootstrap_generation;
  // The limit counts bytes, not characters: 64 two-byte characters fit, 65 make 130 bytes and are
  // refused.
  if (idempotency_key.empty() || idempotency_key.size() > 128 || !utf8_valid(idempotency_key) ||
      text_is_blank(idempotency_key)) {
    return Failure{"idempotency key must be 1..128 UTF-8 bytes and not blank"};
  }
  const std::span<const std::uint8_t> point(state.public_point);
  std::string body;
  wire::JsonWriter w(body);
  w.begin_object();
  w.key("app_key");
  w.string(app_key);
  w.key("environment");
  w.string(wire::spelling(environment));
  w.key("platform");
  w.string("windows");
  w.key("public_key_jwk");
  w.begin_object();
  w.key("kty");
  w.string("EC");
  w.key("crv");
  w.string("P-256");
  w.key("x");
  // A P-256 coordinate takes 32 bytes, so the stored point is X followed by Y.
  w.string(base64url_encode(point.first(32)));
  w.key("y");
  w.string(base64url_encode(point.last(32)));
  w.end_object();
  w.key("idempotency_key");
  w.string(idempotency_key);
  // An empty code leaves the member out instead of sending an empty string.
  if (!state.privacy_support_code.empty()) {
    w.key("privacy_support_code");
    w.string(state.privacy_support_code);
  }
  w.end_object();
  return body;
}

RequestFailure read_bootstrap_answer(const HttpResponse& response) {
  return {"invalid_response", response.status, false};
}

}  // namespace mivo::seam
