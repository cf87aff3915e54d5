// Fakes of the key-storage and TBS ports for what this machine cannot
// produce: TPM 1.2 and TBS errors, "ECDSA" keys in the software provider,
// export-policy and usage variants, descriptors that grant Users, wrong blob
// sizes and magics, and failures of any call by status. Keys are real P-256
// keys, so signatures verify. Every call is written to `calls()`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mivo/windows/key_storage.h"

namespace mivo::testing {

// How one provider of the fake behaves; failures are NCrypt statuses.
struct FakeProviderScript {
  std::optional<windows::NcryptStatus> open_provider;
  std::map<std::string, windows::NcryptStatus> open_key;  // by key name
  std::optional<windows::NcryptStatus> create;
  std::optional<windows::NcryptStatus> set_property;
  std::optional<windows::NcryptStatus> finalize;
  std::optional<windows::NcryptStatus> delete_key;
  std::optional<windows::NcryptStatus> sign;
  std::optional<windows::NcryptStatus> export_blob;
  std::map<std::string, windows::NcryptStatus> get_property;  // by property name
  // What a created key reports.
  std::string algorithm = "ECDSA_P256";
  bool generic_blob = false;  // "ECDP" with an "ECCCurveName" of `curve`
  std::string curve = "nistP256";
  std::optional<std::size_t> blob_size;       // size query answer instead of 72
  std::optional<std::uint32_t> blob_magic;    // instead of ECS1/ECDP
  bool ignore_properties = false;             // export policy and usage keep their defaults (1, 0)
  bool grant_users = false;                   // "Security Descr" allows Users
  std::optional<std::size_t> signature_size;  // instead of 64
  bool zero_s = false;                        // s of every signature is 0
};

class FakeKeyStorage final : public windows::KeyStorage {
 public:
  FakeKeyStorage();
  ~FakeKeyStorage() override;
  Checked<std::unique_ptr<windows::KspProvider>, windows::NcryptStatus> open_provider(
      std::string_view name) const override;

  // The script of the TPM provider (`tpm` true) or the software provider.
  FakeProviderScript& script(bool tpm);
  // Whether a finalized key of that name exists in the provider.
  bool has_key(bool tpm, const std::string& name) const;
  // Puts a key in place as a provider would after finalize, with the script's
  // properties (and, for a machine key, the machine descriptor); for keys left
  // by an earlier run or another program.
  void plant_key(bool tpm, const std::string& name, bool machine);
  std::vector<std::string> calls() const;
  void clear_calls();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeTbs final : public windows::TbsPort {
 public:
  explicit FakeTbs(Checked<windows::TpmDeviceInfo, windows::NcryptStatus> answer) : answer_(std::move(answer)) {}
  Checked<windows::TpmDeviceInfo, windows::NcryptStatus> get_device_info() const override { return answer_; }

  static std::shared_ptr<FakeTbs> version(std::uint32_t tpm_version);
  static std::shared_ptr<FakeTbs> failing(windows::NcryptStatus status);

 private:
  Checked<windows::TpmDeviceInfo, windows::NcryptStatus> answer_;
};

}  // namespace mivo::testing
