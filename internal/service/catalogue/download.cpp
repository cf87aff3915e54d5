// See download.h.
#include "internal/service/catalogue/download.h"

#include "catalogue_build_settings.h"
#include "internal/network/http/fetch.h"

namespace norvale::catalogue {

// Joins host and fixed path into an https URL and passes on the fetch's error or body; an empty
// host ends the call before any request.
const Error ErrNoCatalogueHost = Error::Sentinel("this build has no catalogue host");

// Built on the first call and kept, so the reference stays valid afterwards.
const std::string& BuildCatalogueHost() {
  static const std::string host = NORVALE_CATALOGUE_HOST;
  return host;
}

Result<std::string> DownloadCatalogue(const Context& ctx, bool bound, std::string_view host,
                                      const network::Transports& via) {
  if (host.empty()) return ErrNoCatalogueHost;
  std::string url = "https://";
  url += host;
  url += kCataloguePath;
  network::FetchResult got = network::Fetch(ctx, url, bound, kCatalogueLimit, via);
  if (got.error) return got.error;
  // A member of a local is not moved implicitly; without this the body would be copied.
  return std::move(got.body);
}

}  // namespace norvale::catalogue
