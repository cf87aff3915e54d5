// The machine-facing operations of the host beyond files, keys and clocks: the
// route a connection would take, the device facts, the TPM attestor with its
// platform key, and the look-up transport the platform lends out. Every object
// may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_values.h"

namespace mivo {

class HttpTransport;  // mivo/core/platform/host/http_types.h

// A key the platform key refers to: its provider blob (empty when created in
// place) and its TPM handle.
struct TpmKeyReference {
  Bytes blob;
  std::uint32_t handle = 0;
  friend bool operator==(const TpmKeyReference&, const TpmKeyReference&) = default;
};

class TpmPlatformKey {
 public:
  virtual ~TpmPlatformKey() = default;
  // 1. The installation key's reference.
  virtual TpmKeyReference handle_object() const = 0;
  // 2. The attestation key's reference.
  virtual TpmKeyReference key_handle() const = 0;
  // 3. Sends one TPM command; the response is at most 4,096 bytes.
  virtual Checked<Bytes, TpmStatus> submit_command(ByteView command) const = 0;
};

// 0 no TPM, 1 TPM 1.2, 2 TPM 2.0.
enum class TpmPresence : std::uint8_t { none = 0, tpm12 = 1, tpm20 = 2 };

class TpmAttestor {
 public:
  virtual ~TpmAttestor() = default;
  virtual Checked<TpmPresence, TpmStatus> tpm_version() const = 0;                        // 1
  virtual std::optional<std::uint32_t> manufacturer_id() const = 0;                      // 2
  virtual Checked<bool, TpmStatus> is_privileged() const = 0;                             // 3
  virtual Checked<bool, TpmStatus> key_in_tpm() const = 0;                                // 4
  virtual Checked<Bytes, TpmStatus> ek_public() const = 0;                                // 5
  virtual std::vector<Bytes> ek_certificates() const = 0;                                 // 6
  virtual Checked<bool, TpmStatus> open_attestation_key() const = 0;                      // 7
  virtual Checked<Bytes, TpmStatus> create_attestation_key() const = 0;                   // 8
  virtual Checked<void, TpmStatus> delete_attestation_key() const = 0;                    // 9
  virtual Checked<Bytes, TpmStatus> activate_credential(ByteView blob) const = 0;         // 10
  virtual Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> open_platform_key() const = 0;  // 11
};

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  // 1. The interface that carries traffic to host:port, when it can be told.
  virtual std::optional<RouteInterface> route_interface(std::string_view host, std::uint16_t port) const = 0;
  // 2. The raw device facts; never fails.
  virtual DeviceFacts device_signals() const = 0;
  // 3. The TPM attestor view of this platform object.
  virtual const TpmAttestor& tpm() const = 0;
  // 4. The look-up transport the platform lends out.
  virtual HttpTransport& lookup_transport() const = 0;
};

}  // namespace mivo
