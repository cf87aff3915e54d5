// Enrolment of a new MASQUE device: register with the WARP registration API,
// make a P-256 key pair, enrol its public key for the MASQUE tunnel type, and
// turn the two answers into the tunnel credentials document that every later
// session starts from. The engine calls it when it holds no credentials and
// stores the result; nothing is kept here between calls.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/http/client.h"
#include "orvik/api/api_settings.h"

namespace norvale::orvik::libtunnel {

inline constexpr std::string_view kDefaultDeviceName = "norvale";
inline constexpr std::string_view kDefaultLocale = "en_US";
inline constexpr std::string_view kDefaultModel = "PC";

// The credentials document (JSON text) of a newly enrolled device. Empty
// arguments take the defaults above. Failures: "register: %w", "generate
// keypair: %w", "enroll key: %w (api errors: %s)" when the API explained its
// refusal, else "enroll key: %w", and "enroll key: response contained no
// peers".
Result<std::string> EnrollWithClient(const Context& ctx, const network::Client& client, std::string_view name,
                                     std::string_view locale, std::string_view model,
                                     const api::ApiSettings& api = {});

// A peer endpoint without the port-0 suffix the API writes: "192.0.2.1:0"
// gives "192.0.2.1", "[2001:db8::1]:0" gives "2001:db8::1"; anything else is
// taken unchanged.
std::string TrimEndpointV4(std::string_view v4);
std::string TrimEndpointV6(std::string_view v6);

}  // namespace norvale::orvik::libtunnel
