// The host interfaces of one runtime, gathered: crypto, clock, transport and
// installation identity (each declared with its own header). The Windows layer
// and the test doubles fill them in; every object may be used from any thread.
#pragma once

#include <memory>

#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

// The worker owns them and releases them when it ends; `resources` holds what
// must live exactly that long (the data directory with its instance lock).
struct RuntimeHost {
  std::shared_ptr<const HostCrypto> crypto;
  std::shared_ptr<const HostClock> clock;
  std::unique_ptr<HttpTransport> transport;
  std::unique_ptr<LocalIdentity> identity;
  // The data directory's documents; none on a host without one.
  std::shared_ptr<const DocumentStore> store;
  // The platform facts, route, TPM and look-up transport; none on a host
  // that does not offer them (the paid-evidence step then stays off).
  std::shared_ptr<const HostPlatform> platform;
  std::shared_ptr<void> resources;
};

}  // namespace mivo
