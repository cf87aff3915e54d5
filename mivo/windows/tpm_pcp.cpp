#include "mivo/windows/tpm_pcp.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace mivo::windows {
namespace {

constexpr std::size_t kLargestStoreFile = 64 * 1024;

// One connection for the length of an operation.
class Connection {
 public:
  explicit Connection(const std::string& tcti) {
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_) != TSS2_RC_SUCCESS) {
      tcti_ = nullptr;
      return;
    }
    if (Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS) esys_ = nullptr;
  }
  ~Connection() {
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ESYS_CONTEXT* esys() const { return esys_; }

  std::optional<std::uint32_t> property(TPM2_PT which) const {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    if (Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES, which, 1, &more,
                           &data) != TSS2_RC_SUCCESS) {
      return std::nullopt;
    }
    std::optional<std::uint32_t> out;
    const TPML_TAGGED_TPM_PROPERTY& list = data->data.tpmProperties;
    for (std::uint32_t i = 0; i < list.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
      if (list.tpmProperty[i].property == which) out = list.tpmProperty[i].value;
    }
    Esys_Free(data);
    return out;
  }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

// The standard RSA-2048 EK template: its policy is PolicySecret(TPM_RH_ENDORSEMENT).
TPM2B_PUBLIC ek_template() {
  static constexpr std::uint8_t kPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                               0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                               0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
  TPM2B_PUBLIC out{};
  TPMT_PUBLIC& p = out.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.authPolicy.size = sizeof kPolicy;
  std::memcpy(p.authPolicy.buffer, kPolicy, sizeof kPolicy);
  p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  p.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.rsaDetail.keyBits = 2048;
  p.parameters.rsaDetail.exponent = 0;
  p.unique.rsa.size = 256;
  return out;
}

Checked<Bytes, NcryptStatus> read_ek_public(const Connection& tpm) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in_public = ek_template();
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  ESYS_TR handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* out_public = nullptr;
  if (Esys_CreatePrimary(tpm.esys(), ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                         &in_public, &outside, &pcrs, &handle, &out_public, nullptr, nullptr,
                         nullptr) != TSS2_RC_SUCCESS) {
    return kNteFail;
  }
  Esys_FlushContext(tpm.esys(), handle);
  Bytes out(sizeof(TPM2B_PUBLIC));
  std::size_t offset = 0;
  const TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(out_public, out.data(), out.size(), &offset);
  Esys_Free(out_public);
  if (rc != TSS2_RC_SUCCESS) return kNteFail;
  out.resize(offset);
  return out;
}

Checked<Bytes, NcryptStatus> read_nv(const Connection& tpm, TPM2_HANDLE index) {
  ESYS_TR nv = ESYS_TR_NONE;
  if (Esys_TR_FromTPMPublic(tpm.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &nv) != TSS2_RC_SUCCESS) {
    return kNteNotFound;
  }
  TPM2B_NV_PUBLIC* pub = nullptr;
  if (Esys_NV_ReadPublic(tpm.esys(), nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub, nullptr) !=
      TSS2_RC_SUCCESS) {
    Esys_TR_Close(tpm.esys(), &nv);
    return kNteFail;
  }
  const std::size_t size = pub->nvPublic.dataSize;
  const bool owner_read = (pub->nvPublic.attributes & TPMA_NV_OWNERREAD) != 0;
  Esys_Free(pub);
  const std::size_t chunk = tpm.property(TPM2_PT_NV_BUFFER_MAX).value_or(512);
  Bytes out;
  out.reserve(size);
  Checked<Bytes, NcryptStatus> result = kNteFail;
  bool ok = chunk > 0;
  while (ok && out.size() < size) {
    const auto want = static_cast<std::uint16_t>(std::min(chunk, size - out.size()));
    TPM2B_MAX_NV_BUFFER* data = nullptr;
    ok = Esys_NV_Read(tpm.esys(), owner_read ? ESYS_TR_RH_OWNER : nv, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                      ESYS_TR_NONE, want, static_cast<std::uint16_t>(out.size()), &data) == TSS2_RC_SUCCESS &&
         data->size == want;
    if (ok) out.insert(out.end(), data->buffer, data->buffer + data->size);
    Esys_Free(data);
  }
  Esys_TR_Close(tpm.esys(), &nv);
  if (ok) result = std::move(out);
  return result;
}

std::optional<Bytes> read_store_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kLargestStoreFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Provider final : public PcpProvider {
 public:
  explicit Provider(TpmPcpOptions options) : options_(std::move(options)) {}

  Checked<Bytes, NcryptStatus> get_property(std::string_view name, std::size_t capacity) const override {
    if (name == "PCP_EKCERT" || name == "PCP_INTERMEDIATE_CA_EKCERT") return store_property(name, capacity);
    const std::lock_guard guard(lock_);
    Connection tpm(options_.tcti);
    if (tpm.esys() == nullptr) return kNteFail;
    if (name == "PCP_TPM_MANUFACTURER_ID") {
      const std::optional<std::uint32_t> id = tpm.property(TPM2_PT_MANUFACTURER);
      if (!id) return kNteFail;
      return ncrypt_dword(*id);
    }
    if (capacity != 0) return kNteNotSupported;
    if (name == "PCP_EKPUB") return read_ek_public(tpm);
    if (name == "PCP_RSA_EKNVCERT") return read_nv(tpm, 0x01C00002);
    if (name == "PCP_EKNVCERT") return read_nv(tpm, 0x01C0000A);
    return kNteNotSupported;
  }

  Checked<std::unique_ptr<PcpKey>, NcryptStatus> open_key(std::string_view, std::uint32_t) override {
    return kNteNotSupported;
  }
  Checked<std::unique_ptr<PcpKey>, NcryptStatus> create_persisted_key(std::string_view, std::string_view,
                                                                      std::uint32_t) override {
    return kNteNotSupported;
  }

  std::vector<Bytes> store_certificates(std::uint64_t store) const override {
    std::vector<Bytes> out;
    const std::lock_guard guard(lock_);
    if (store == 0 || store > stores_.size()) return out;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stores_[store - 1], error)) {
      if (entry.is_regular_file(error) && !entry.is_symlink(error)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (std::optional<Bytes> certificate = read_store_file(file)) out.push_back(std::move(*certificate));
    }
    return out;
  }

  Checked<Bytes, NcryptStatus> submit_command(std::uint64_t, ByteView, std::size_t) const override {
    return kNteNotSupported;
  }

 private:
  Checked<Bytes, NcryptStatus> store_property(std::string_view name, std::size_t capacity) const {
    if (options_.store.empty()) return kNteNotFound;
    const std::filesystem::path path = std::filesystem::path(options_.store) / std::string(name.substr(4));
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) return kNteNotFound;
    if (std::filesystem::is_directory(status)) {
      const std::lock_guard guard(lock_);
      stores_.push_back(path);
      Bytes handle(8);
      const std::uint64_t id = stores_.size();
      for (int i = 0; i < 8; ++i) handle[i] = static_cast<std::uint8_t>(id >> (8 * i));
      return handle;
    }
    if (capacity != 0 || !std::filesystem::is_regular_file(status)) return kNteNotSupported;
    std::optional<Bytes> certificate = read_store_file(path);
    if (!certificate) return kNteFail;
    return std::move(*certificate);
  }

  TpmPcpOptions options_;
  mutable std::mutex lock_;
  mutable std::vector<std::filesystem::path> stores_;  // handle i is stores_[i - 1]
};

}  // namespace

Checked<std::unique_ptr<PcpProvider>, NcryptStatus> TpmPcp::open_provider() const {
  {
    const Connection probe(options_.tcti);
    if (probe.esys() == nullptr) return kNteFail;
  }
  return std::unique_ptr<PcpProvider>(std::make_unique<Provider>(options_));
}

}  // namespace mivo::windows
