// Screening of two paid-evidence inputs that come from outside the library's
// own logic: the IP-lookup providers a challenge names (before the
// installation's address is sent anywhere) and the host's debug overrides,
// which are kept only in the development environment.
#pragma once

#include <optional>

#include "mivo/core/checked.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/exchange_documents.h"
#include "mivo/core/wire/paid/paid_overrides.h"

namespace mivo {

// The endpoint: 9 to 512 bytes of 0x21..0x7E without "?" or "#", "https://" (or
// "http://" for ip_api_free_v1). The key: only for the second provider, 1 to 256
// bytes of 0x21..0x7E without quotation mark or backslash. The key's text never
// appears in a failure.
Checked<void> config_check_lookup_provider(const LookupProvider& provider);

struct TakenOverrides {
  std::optional<PaidOverrides> overrides;  // in force for the runtime's life
  bool ignored = false;                    // given, but dropped outside development
};

TakenOverrides take_paid_evidence_overrides(std::optional<PaidOverrides> overrides, SdkEnvironment environment);

}  // namespace mivo
