// Fetching the maker's remote configuration: "/norvale/w1" over https on the
// configuration host, at most 1 MiB, read as one JSON object, checked by
// ValidateConfig, and bounded so that it always fits in a pipe reply once it
// is written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/http/transports_seam.h"
#include "internal/service/remoteconfig/config_host.h"
#include "internal/service/remoteconfig/config_map.h"

namespace norvale::remoteconfig {

inline constexpr std::string_view kConfigPath = "/norvale/w1";
// The fetched document is at most 1 MiB.
inline constexpr std::int64_t kConfigLimit = 1 << 20;
// The configuration written as compact JSON takes at most 1 MiB less 1 KiB, so
// that it fits a pipe reply with its envelope.
inline constexpr std::size_t kConfigIpcLimit = (1 << 20) - 1024;

extern const Error ErrNoConfigHost;     // "this build has no configuration host"
extern const Error ErrConfigTooLarge;   // "configuration exceeds IPC size limit"

// The configuration in `body`: one JSON object (the literal null reads as an
// empty map; of a repeated key the last value wins), its numbers as 64-bit
// floating point and its objects' members in ascending order, checked by
// ValidateConfig, and no longer than kConfigIpcLimit once written. The JSON
// reader's and the validation's errors are returned unchanged.
Result<ConfigMap> DecodeConfig(std::string_view body);

// Fetches and decodes the configuration from `host`, through the physical
// adapter when `bound`. The fetch's errors are returned unchanged.
Result<ConfigMap> FetchConfig(const Context& ctx, bool bound, std::string_view host = BuildConfigHost(),
                              const network::Transports& via = network::DefaultTransports());

}  // namespace norvale::remoteconfig
