// The platform object of the host layer: the route interface, the device facts,
// the look-up transport it lends out, and the TPM attestor. It is the attestor
// itself: `tpm` hands out this object, whose attestor operations run on its
// installation key name, its attestation key name (the key name followed by
// ".attestation") and its scope.
#pragma once

#include <memory>
#include <string>

#include "mivo/core/host/host_platform.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/route_observations.h"
#include "mivo/windows/device_facts.h"
#include "mivo/windows/route_interface.h"

namespace mivo::windows {

struct WindowsPlatformParts {
  std::string key_name;
  bool machine_scope = false;
  std::unique_ptr<HttpTransport> lookup;
  std::shared_ptr<RouteObservations> interface_list;  // only with the host's transport
  std::shared_ptr<const TpmAttestor> attestor;         // the TPM operations for the key names
  std::shared_ptr<norvale::platform::SystemFacts> local_machine;
  AddressResolver resolve = literal_addresses_only;
};

class WindowsPlatform final : public HostPlatform, public TpmAttestor {
 public:
  explicit WindowsPlatform(WindowsPlatformParts parts);

  std::optional<RouteInterface> route_interface(std::string_view host, std::uint16_t port) const override;
  DeviceFacts device_signals() const override;
  const TpmAttestor& tpm() const override { return *this; }
  HttpTransport& lookup_transport() const override { return *parts_.lookup; }

  const std::string& key_name() const { return parts_.key_name; }
  const std::string& attestation_key_name() const { return attestation_key_name_; }
  bool machine_scope() const { return parts_.machine_scope; }
  bool has_interface_list() const { return parts_.interface_list != nullptr; }

  Checked<TpmPresence, TpmStatus> tpm_version() const override;
  std::optional<std::uint32_t> manufacturer_id() const override;
  Checked<bool, TpmStatus> is_privileged() const override;
  Checked<bool, TpmStatus> key_in_tpm() const override;
  Checked<Bytes, TpmStatus> ek_public() const override;
  std::vector<Bytes> ek_certificates() const override;
  Checked<bool, TpmStatus> open_attestation_key() const override;
  Checked<Bytes, TpmStatus> create_attestation_key() const override;
  Checked<void, TpmStatus> delete_attestation_key() const override;
  Checked<Bytes, TpmStatus> activate_credential(ByteView blob) const override;
  Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> open_platform_key() const override;

 private:
  WindowsPlatformParts parts_;
  std::string attestation_key_name_;
};

}  // namespace mivo::windows
