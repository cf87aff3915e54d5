// Where the catalogue comes from: "/api/iphone/" over https on the catalogue
// host, a build setting that is empty in the default build (the provider then
// says so and downloads nothing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::catalogue {

inline constexpr std::string_view kCataloguePath = "/api/iphone/";
// The catalogue document is at most 8 MiB.
inline constexpr std::int64_t kCatalogueLimit = 8 << 20;

// "this build has no catalogue host"
extern const Error ErrNoCatalogueHost;

// The catalogue host of this build: an authority (host, optional ":port").
const std::string& BuildCatalogueHost();

// The catalogue document from `host`, through the physical adapter when
// `bound`. The fetch's errors (no adapter, status other than 200, time-out,
// "response exceeds size limit") are returned unchanged.
Result<std::string> DownloadCatalogue(const Context& ctx, bool bound, std::string_view host,
                                      const network::Transports& via = network::DefaultTransports());

}  // namespace norvale::catalogue
