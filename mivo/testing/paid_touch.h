// Test support: the paid touch a paid claim earlier in an installation's life
// leaves in its documents, bound to that installation's identity, so that a
// start or an identity load reads it back as stored.
#pragma once

#include "mivo/core/host/local_identity.h"
#include "mivo/core/wire/stored/attribution_documents.h"

namespace mivo::testing {

inline AttributionTouchDocument paid_touch_for(const InstallationState& installation) {
  return AttributionTouchDocument{.schema_version = 1,
                                  .bootstrap_generation = installation.bootstrap_generation,
                                  .key_thumbprint = installation.key_thumbprint,
                                  .touch_kind = TouchKind::paid,
                                  .paid_network_id = "pnw_0123456789abcdef0123456789abcdef",
                                  .paid_campaign_id = "pcm_0123456789abcdef0123456789abcdef"};
}

}  // namespace mivo::testing
