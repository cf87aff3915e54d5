// The raw facts the host platform reads about the machine for the paid-evidence
// device signals. Every member has its own fallback on the host's side, so a
// complete record always comes back; the core normalises it before any use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mivo/core/wire/enumerations.h"

namespace mivo {

struct DeviceFacts {
  std::optional<std::string> edition_id;          // registry EditionID, as read
  std::optional<std::uint32_t> ubr;                // registry UBR
  std::optional<std::uint32_t> product_info;       // GetProductInfo product type
  std::uint32_t build = 0;                         // RtlGetVersion build number
  bool server_core = false;                        // InstallationType is "Server Core"
  ProductType product_type = ProductType::workstation;
  std::optional<std::string> region;               // the user's default geographic region name
  std::optional<std::string> time_zone;            // dynamic time-zone key name
  bool tpm_present = false;
  std::optional<TpmVersion> tpm_version;
  std::optional<std::uint32_t> tpm_manufacturer_id;
  HostKind host_kind = HostKind::interactive;
  bool remote_session = false;
  SessionProtocol protocol = SessionProtocol::unknown;
  RegionScope region_scope = RegionScope::user;
};

}  // namespace mivo
