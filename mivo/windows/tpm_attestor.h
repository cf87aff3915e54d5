// The TPM attestor and platform key over the Platform Crypto Provider, in
// NCrypt's shapes (the PCP port below) and TPM Base Services' device
// information. Statuses are the provider's or TBS's own, unchanged; status 0
// marks the checks made here (sizes, lengths, property writes, a refused
// deletion).
//
// Properties the attestor reads and writes (the layouts of the opaque blobs
// are the TPM provider's choice; the attestor carries them as bytes):
//   provider "PCP_TPM_MANUFACTURER_ID"  4 bytes, little-endian
//   provider "PCP_EKPUB"                the EK's marshalled TPM2B_PUBLIC
//   provider "PCP_RSA_EKNVCERT", "PCP_EKNVCERT", "PCP_EKCERT",
//            "PCP_INTERMEDIATE_CA_EKCERT"  one DER certificate, or an 8-byte
//                                          certificate-store handle
//   provider "PCP_PLATFORMHANDLE"       the TBS context, 8 bytes
//   key "PCP_PLATFORMHANDLE"            the key's TPM handle, 4 bytes
//   key "PCP_TPM12_IDBINDING"           TPM2B_PUBLIC ‖ TPM2B_CREATION_DATA ‖
//                                       TPM2B_ATTEST ‖ TPMT_SIGNATURE
//   key "PCP_TPM12_IDACTIVATION"        written: TPM2B_ID_OBJECT ‖
//                                       TPM2B_ENCRYPTED_SECRET; read: the secret
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mivo/core/host/host_platform.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/windows/key_storage.h"
#include "platform/privilege/privilege.h"

namespace mivo::windows {

inline constexpr std::uint32_t kNcryptOverwriteKeyFlag = 0x80;

// One key of the Platform Crypto Provider.
class PcpKey {
 public:
  virtual ~PcpKey() = default;
  // NCryptGetProperty: `capacity` 0 is a size query then the read; otherwise
  // the read goes into a buffer of that many bytes and the answer's size is the
  // size the provider reported.
  virtual Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity,
                                                    std::uint32_t flags) const = 0;
  virtual Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value, std::uint32_t flags) = 0;
  virtual Checked<void, NcryptStatus> set_machine_security() = 0;
  virtual Checked<void, NcryptStatus> finalize(std::uint32_t flags) = 0;
  virtual Checked<void, NcryptStatus> delete_key(std::uint32_t flags) = 0;
};

// The open provider, with crypt32's certificate-store walk and TBS command
// submission on the provider's own TBS context.
class PcpProvider {
 public:
  virtual ~PcpProvider() = default;
  virtual Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity) const = 0;
  virtual Checked<std::unique_ptr<PcpKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t flags) = 0;
  virtual Checked<std::unique_ptr<PcpKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                              std::string_view name,
                                                                              std::uint32_t flags) = 0;
  // The encoded certificates of a store handle, in the store's order.
  virtual std::vector<Bytes> store_certificates(std::uint64_t store) const = 0;
  // Tbsip_Submit_Command at locality 0, normal priority, into `capacity`
  // bytes; the answer's size is the size TBS reported.
  virtual Checked<Bytes, NcryptStatus> submit_command(std::uint64_t tbs_context, ByteView command,
                                                      std::size_t capacity) const = 0;
};

class PcpPort {
 public:
  virtual ~PcpPort() = default;
  // "Microsoft Platform Crypto Provider".
  virtual Checked<std::unique_ptr<PcpProvider>, NcryptStatus> open_provider() const = 0;
};

// Membership of Administrators and whether the process runs as LocalSystem.
using norvale::platform::Membership;
using norvale::platform::process_privilege;
using norvale::platform::process_privilege_of;
using norvale::platform::ProcessPrivilege;

struct PcpAttestorOptions {
  std::string key_name;  // the installation key's name
  bool machine = false;
  std::shared_ptr<const PcpPort> pcp;
  std::shared_ptr<const TbsPort> tbs;
  // The installation key's provider search, for `key_in_tpm`.
  std::shared_ptr<const KeyProvider> keys;
  std::function<ProcessPrivilege()> privilege = process_privilege;
};

class PcpAttestor final : public TpmAttestor {
 public:
  explicit PcpAttestor(PcpAttestorOptions options);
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
  std::uint32_t key_flags() const;

  PcpAttestorOptions options_;
  std::string attestation_name_;
};

}  // namespace mivo::windows
