// Stand-in for the installation identity of the host layer until its own
// module lands: a P-256 installation key made in memory and a fresh root of
// reason first_install, with a new privacy support code. Nothing is written to
// disk, so neither the key nor the code can leak through the data directory;
// every start is a new installation.
#pragma once

#include <memory>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/local_identity.h"

namespace mivo::windows {

class MemoryIdentity final : public LocalIdentity {
 public:
  explicit MemoryIdentity(std::shared_ptr<const HostCrypto> crypto) : crypto_(std::move(crypto)) {}
  Checked<InstallationState, IdentityFailure> load_local_state() override;

 private:
  std::shared_ptr<const HostCrypto> crypto_;
  std::optional<InstallationState> state_;
};

}  // namespace mivo::windows
