// The two request bodies the registration API takes: a new device's
// registration and the key update that enrols the MASQUE key. Members go out
// in the order declared here.
#pragma once

#include <string>

#include "base/json.h"

namespace norvale::orvik::models {

// Every member is always written.
struct Registration {
  std::string key;            // 44-character Base64 of 32 random bytes
  std::string install_id;     // empty
  std::string fcm_token;      // empty
  std::string tos;            // when the terms were accepted (TimeAsCfString)
  std::string model;
  std::string serial_number;  // 16 lower-case hexadecimal digits
  std::string os_version;     // empty
  std::string key_type = "curve25519";
  std::string tunnel_type = "wireguard";
  std::string locale;
};
void DescribeJson(json::Members& m, Registration& r);

struct DeviceUpdate {
  std::string key;  // Base64 of the public key's PKIX DER
  std::string key_type = "secp256r1";
  std::string tunnel_type = "masque";
  std::string name;  // left out when empty
};
void DescribeJson(json::Members& m, DeviceUpdate& u);

}  // namespace norvale::orvik::models
