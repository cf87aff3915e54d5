/*
 * Presents the host's device facts, route look-up and TPM operations as one object built from the
 * parts it is given. TPM calls go to the held attestor, and without one they give a fixed answer.
 * Questions about what exists then report absence, while operations that need a TPM fail with
 * kNoAttestor.
 */
#include "mivo/windows/windows_platform.h"

#include "mivo/windows/locale_facts.h"

namespace mivo::windows {
namespace {

constexpr TpmStatus kNoAttestor{0x80284008};  // TBS_E_TPM_NOT_FOUND

}  // namespace

// The suffix is added to parts_.key_name because the parameter has already been moved from. This
// relies on parts_ being declared before attestation_key_name_ in the class. A key name of "k"
// gives "k.attestation".
WindowsPlatform::WindowsPlatform(WindowsPlatformParts parts)
    : parts_(std::move(parts)), attestation_key_name_(parts_.key_name + ".attestation") {}

std::optional<RouteInterface> WindowsPlatform::route_interface(std::string_view host, std::uint16_t port) const {
  // The interface list may be null, as it is for a host built without a transport callback.
  return host_route_interface(host, port, parts_.interface_list.get(), parts_.resolve);
}

DeviceFacts WindowsPlatform::device_signals() const {
  // Copied to a local so that the session lambda captures a plain bool and not this object.
  const bool machine = parts_.machine_scope;
  return host_device_signals({.local_machine = parts_.local_machine.get(),
                              .machine_scope = machine,
                              .privilege = process_privilege,
                              .tpm = this,
                              .session = [machine] { return system_session_facts(machine); },
                              .region = system_region,
                              .time_zone = system_time_zone});
}

Checked<TpmPresence, TpmStatus> WindowsPlatform::tpm_version() const {
  // A missing attestor is a successful answer of none here, so callers can tell it from a TPM that
  // failed to respond.
  if (!parts_.attestor) return TpmPresence::none;
  return parts_.attestor->tpm_version();
}
std::optional<std::uint32_t> WindowsPlatform::manufacturer_id() const {
  return parts_.attestor ? parts_.attestor->manufacturer_id() : std::nullopt;
}
Checked<bool, TpmStatus> WindowsPlatform::is_privileged() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->is_privileged();
}
Checked<bool, TpmStatus> WindowsPlatform::key_in_tpm() const {
  // Without an attestor the key cannot be in a TPM, so this is a plain false and not an error.
  if (!parts_.attestor) return false;
  return parts_.attestor->key_in_tpm();
}
Checked<Bytes, TpmStatus> WindowsPlatform::ek_public() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->ek_public();
}
std::vector<Bytes> WindowsPlatform::ek_certificates() const {
  return parts_.attestor ? parts_.attestor->ek_certificates() : std::vector<Bytes>{};
}
Checked<bool, TpmStatus> WindowsPlatform::open_attestation_key() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->open_attestation_key();
}
Checked<Bytes, TpmStatus> WindowsPlatform::create_attestation_key() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->create_attestation_key();
}
Checked<void, TpmStatus> WindowsPlatform::delete_attestation_key() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->delete_attestation_key();
}
Checked<Bytes, TpmStatus> WindowsPlatform::activate_credential(ByteView blob) const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->activate_credential(blob);
}
Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> WindowsPlatform::open_platform_key() const {
  if (!parts_.attestor) return kNoAttestor;
  return parts_.attestor->open_platform_key();
}

}  // namespace mivo::windows
