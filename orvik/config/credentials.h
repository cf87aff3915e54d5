// The tunnel credentials: what a MASQUE session needs from the enrolment (the
// device's private key, the endpoint's addresses and public key, the account's
// identifiers and the tunnel addresses), as one JSON document that enrolment
// writes and every session start reads.
//
// A start decodes its document into one process-wide record, leniently and
// without regard to the case of member names; a member that a document lacks
// keeps what the previous start decoded. The key and endpoint functions read
// that record.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "orvik/api/ec_key.h"

namespace norvale::orvik::config {

// Every member is a text and is always written, in this order.
struct Config {
  std::string private_key;       // Base64 (padded) of the SEC1 DER private key
  std::string endpoint_v4;       // without port
  std::string endpoint_v6;       // without brackets and port
  std::string endpoint_h2_v4;    // empty
  std::string endpoint_h2_v6;    // empty
  std::string endpoint_pub_key;  // PEM-encoded PKIX
  std::string license;
  std::string id;
  std::string access_token;
  std::string ipv4;              // the tunnel interface's assigned addresses
  std::string ipv6;

  // Failures: "failed to decode private key: %v", "failed to parse private
  // key: %v".
  Result<api::EcPrivateKey> GetEcPrivateKey() const;
  // The first PEM block of `endpoint_pub_key`, whatever its label, parsed as a
  // PKIX public key that must be ECDSA. Failures: "failed to decode endpoint
  // public key", "failed to parse public key: %v", "failed to assert public
  // key as ECDSA".
  Result<api::EcPublicKey> GetEcEndpointPublicKey() const;
};
void DescribeJson(json::Members& m, Config& c);

// Decodes `document` over the process-wide record. A document that fails to
// decode changes nothing.
Error LoadConfig(std::string_view document);

// A copy of the process-wide record.
Config AppConfig();

// The record's `endpoint_v4` (an IPv4 or IPv6 address in text form) with
// `port`, as a UDP destination. Fails with "invalid endpoint_v4 value %q".
Result<sockaddr_storage> SelectEndpointFromConfig(std::uint16_t port);

// Empties the process-wide record, as in a fresh process. Tests only.
void ResetConfigForTesting();

}  // namespace norvale::orvik::config
