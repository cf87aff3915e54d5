// A scripted Platform Crypto Provider for what Linux cannot produce: EK
// certificates as certificate-store handles, many and oversized certificates,
// platform-handle sizes, oversized activations and responses, failing reads,
// refused writes and submit errors. Every call is written to `calls()`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mivo/windows/tpm_attestor.h"

namespace mivo::testing {

struct FakePcpScript {
  std::optional<windows::NcryptStatus> open_provider;
  // Provider properties by name; "<name>#<capacity>" answers a read into a
  // buffer of that capacity instead. Absent names fail with NTE_NOT_SUPPORTED.
  std::map<std::string, Checked<Bytes, windows::NcryptStatus>> provider_properties;
  // Key properties by name (same "#<capacity>" rule), for every key.
  std::map<std::string, Checked<Bytes, windows::NcryptStatus>> key_properties;
  std::map<std::uint64_t, std::vector<Bytes>> stores;
  std::map<std::string, windows::NcryptStatus> open_key;       // by key name
  std::optional<windows::NcryptStatus> create;
  std::map<std::string, windows::NcryptStatus> set_property;  // by property name
  std::optional<windows::NcryptStatus> finalize;
  std::optional<windows::NcryptStatus> delete_key;
  // The activation read answers this many bytes (the written blob's first bytes, cycled).
  std::optional<std::size_t> activation_size;
  Checked<Bytes, windows::NcryptStatus> submit = Bytes{0x80, 0x01};
};

class FakePcp final : public windows::PcpPort {
 public:
  FakePcp();
  Checked<std::unique_ptr<windows::PcpProvider>, windows::NcryptStatus> open_provider() const override;

  FakePcpScript& script();
  // Keys by name; a key's generation counts its creations.
  bool has_key(const std::string& name) const;
  int generation(const std::string& name) const;
  void plant_key(const std::string& name);
  std::vector<std::string> calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mivo::testing
