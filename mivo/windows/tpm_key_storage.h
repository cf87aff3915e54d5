// "Microsoft Platform Crypto Provider" on this machine, over tpm2-tss ESAPI.
//
// The key is a P-256 ECDSA-SHA256 signing key (fixedTPM, fixedParent,
// sensitiveDataOrigin, userWithAuth, sign; adminWithPolicy clear and an empty
// auth value) under the storage root key, which is made afresh from the
// standard ECC SRK template for each operation and flushed again.
//
// Key file (this layer's own layout), one per key in the provider's own
// folder, written under the software store's rules (private temporary file,
// fsync, rename, fsync of the folder):
//   "MVT1" ‖ TPM2B_PUBLIC ‖ TPM2B_PRIVATE   (both in the TPM's marshalling)
// The private part is already wrapped by the TPM, so the file holds nothing in
// the clear. A blob the TPM refuses as not its own (integrity, wrong parent
// after a clear, a damaged file) opens as NTE_BAD_KEYSET; transport errors and
// retry codes are plain failures.
//
// The TPM holds only a few transient objects, so each operation flushes what
// it loaded before it returns. ESYS is not thread-safe and a simulator without
// a resource manager serves one connection at a time, so a provider keeps at
// most one connection, opened for an operation under the provider's lock and
// closed after it: the TBS probe may then connect between operations.
// The key reports "ECDSA" with the ECDP public blob and ECCCurveName
// "nistP256". Deleting a key also removes "<name>.attestation".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mivo/windows/folder_security.h"
#include "mivo/windows/key_storage.h"
#include "mivo/windows/tpm_tbs.h"

namespace mivo::windows {

struct TpmKeyStorageOptions {
  std::string tcti = std::string(kDefaultTcti);
  std::string folder;  // where the key files live
  PrincipalMap principals = root_principal_map();
};

// Key storage with the TPM provider only; the software provider does not open.
class TpmKeyStorage final : public KeyStorage {
 public:
  explicit TpmKeyStorage(TpmKeyStorageOptions options) : options_(std::move(options)) {}
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> open_provider(std::string_view name) const override;

 private:
  TpmKeyStorageOptions options_;
};

// Several key storages as one: a provider opens in the first storage that
// knows its name (any answer but NTE_NOT_FOUND).
class CombinedKeyStorage final : public KeyStorage {
 public:
  explicit CombinedKeyStorage(std::vector<std::shared_ptr<const KeyStorage>> storages)
      : storages_(std::move(storages)) {}
  Checked<std::unique_ptr<KspProvider>, NcryptStatus> open_provider(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const KeyStorage>> storages_;
};

}  // namespace mivo::windows
