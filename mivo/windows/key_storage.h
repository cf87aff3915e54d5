// The two ports the installation key goes through: key storage in NCrypt's
// shapes and numeric statuses (open a provider; open, create, read and set
// properties of, finalize, export, sign with and delete a persisted key) and
// TPM Base Services' device information. The software provider over OpenSSL,
// the TPM provider and the test fakes implement them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/windows/access_rules.h"

namespace mivo::windows {

// A SECURITY_STATUS or TBS_RESULT, as its unsigned 32-bit value.
using NcryptStatus = std::uint32_t;

inline constexpr NcryptStatus kNteBadData = 0x80090005;
inline constexpr NcryptStatus kNteNoKey = 0x8009000D;
inline constexpr NcryptStatus kNteExists = 0x8009000F;
inline constexpr NcryptStatus kNteNotFound = 0x80090011;
inline constexpr NcryptStatus kNteBadKeyset = 0x80090016;
inline constexpr NcryptStatus kNteFail = 0x80090020;
inline constexpr NcryptStatus kNteInvalidParameter = 0x80090027;
inline constexpr NcryptStatus kNteNotSupported = 0x80090029;
inline constexpr NcryptStatus kTbsTpmNotFound = 0x8028400F;

inline constexpr std::uint32_t kNcryptMachineKeyFlag = 0x20;
inline constexpr std::uint32_t kNcryptSilentFlag = 0x40;
inline constexpr std::uint32_t kNcryptAllowSigningFlag = 0x2;

inline constexpr std::string_view kPlatformProviderName = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kSoftwareProviderName = "Microsoft Software Key Storage Provider";

inline constexpr std::string_view kPropertyAlgorithmName = "Algorithm Name";
inline constexpr std::string_view kPropertyExportPolicy = "Export Policy";
inline constexpr std::string_view kPropertyKeyUsage = "Key Usage";
inline constexpr std::string_view kPropertyCurveName = "ECCCurveName";

// BCRYPT_ECCKEY_BLOB of a P-256 public key: magic, key length 32, X, Y.
inline constexpr std::size_t kEccPublicBlobSize = 72;
inline constexpr std::uint32_t kEcdsaP256PublicMagic = 0x31534345;     // "ECS1"
inline constexpr std::uint32_t kEcdsaGenericPublicMagic = 0x50444345;  // "ECDP"

// A text property's value as NCrypt gives it: UTF-16LE with its NUL.
Bytes ncrypt_text(std::string_view ascii);
// Whether `value` is `ascii` in UTF-16LE, with or without the terminating NUL.
bool ncrypt_text_equals(ByteView value, std::string_view ascii);
// A 4-byte DWORD property's value.
Bytes ncrypt_dword(std::uint32_t value);

// One open key handle; freed when destroyed (the persisted key stays).
class KspKey {
 public:
  virtual ~KspKey() = default;
  virtual Checked<Bytes, NcryptStatus> get_property(std::string_view name) const = 0;
  // "Security Descr" for owner and access list, in the access model.
  virtual Checked<SecurityModel, NcryptStatus> security_descriptor() const = 0;
  virtual Checked<void, NcryptStatus> set_property(std::string_view name, ByteView value) = 0;
  // Sets "Security Descr" to the machine-key descriptor
  // "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)".
  virtual Checked<void, NcryptStatus> set_machine_security() = 0;
  virtual Checked<void, NcryptStatus> finalize(std::uint32_t flags) = 0;
  // NCryptExportKey "ECCPUBLICBLOB": the size query, then the export.
  virtual Checked<std::size_t, NcryptStatus> public_blob_size() const = 0;
  virtual Checked<Bytes, NcryptStatus> export_public_blob() const = 0;
  virtual Checked<Bytes, NcryptStatus> sign_hash(ByteView digest, std::uint32_t flags) const = 0;
  // NCryptDeleteKey: removes the persisted key.
  virtual Checked<void, NcryptStatus> delete_key(std::uint32_t flags) = 0;
};

class KspProvider {
 public:
  virtual ~KspProvider() = default;
  virtual Checked<std::unique_ptr<KspKey>, NcryptStatus> open_key(std::string_view name, std::uint32_t flags) = 0;
  // An unfinished key: nothing is persisted before `finalize`.
  virtual Checked<std::unique_ptr<KspKey>, NcryptStatus> create_persisted_key(std::string_view algorithm,
                                                                              std::string_view name,
                                                                              std::uint32_t flags) = 0;
};

class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  virtual Checked<std::unique_ptr<KspProvider>, NcryptStatus> open_provider(std::string_view name) const = 0;
};

// TPM_DEVICE_INFO: TPM_VERSION_12 is 1, TPM_VERSION_20 is 2.
struct TpmDeviceInfo {
  std::uint32_t struct_version = 1;
  std::uint32_t tpm_version = 0;
  std::uint32_t tpm_interface_type = 0;
  std::uint32_t tpm_imp_revision = 0;
};

class TbsPort {
 public:
  virtual ~TbsPort() = default;
  virtual Checked<TpmDeviceInfo, NcryptStatus> get_device_info() const = 0;
};

}  // namespace mivo::windows
