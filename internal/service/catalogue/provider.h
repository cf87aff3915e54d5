// The service's one copy of the relay catalogue (`Provider`). The pipe's
// catalogue and probe methods and the engine's OpenVPN attempts all ask it for
// the list; it downloads the catalogue at most once per quarter hour and never
// twice at once, however many callers ask together: the first caller downloads
// and the others wait for its outcome. A failed refresh keeps serving the list
// it had for a minute before trying again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/service/catalogue/server.h"

namespace norvale::catalogue {

// A list is served without a download for this long after it was fetched.
inline constexpr Duration kCatalogueFreshFor = std::chrono::minutes(15);
// After a failed refresh the old list is served this long before the next try.
inline constexpr Duration kCatalogueRetryPause = std::chrono::seconds(60);

// Fetches the catalogue document; `bound` pins it to the physical adapter.
using CatalogueDownload = std::function<Result<std::string>(const Context& ctx, bool bound)>;

struct ProviderOptions {
  // Measures freshness and the retry pause; the system clock when null.
  Clock* clock = nullptr;
  // The build's catalogue host over the network package when empty.
  CatalogueDownload download;
  // Called when a caller begins to wait for another caller's download; lets
  // tests line callers up without sleeping.
  std::function<void()> waiting;
};

class Provider {
 public:
  Provider() : Provider(ProviderOptions{}) {}
  explicit Provider(ProviderOptions options);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The current list, best relay first, as the caller's own copy. Downloads when
  // the list is older than 15 minutes (outside a retry pause), or waits for the
  // download already running. A failed download returns the old list without
  // error when there is one, else the download's or parser's error unchanged;
  // the caller's context ending while it waits returns the context's error.
  // When the caller that downloads is cancelled, a waiting caller downloads anew
  // rather than failing with that caller's cancellation.
  Result<std::vector<Server>> Catalogue(const Context& ctx, bool bound);

 private:
  // One download that every caller arriving meanwhile shares.
  struct Refresh;
  using List = std::shared_ptr<const std::vector<Server>>;

  Result<std::vector<Server>> Download(const Context& ctx, bool bound, Refresh& refresh);

  Clock& clock_;
  CatalogueDownload download_;
  std::function<void()> waiting_;

  std::mutex mu_;
  List servers_;                               // never null; empty until the first success
  SteadyTime fetched_{};                       // of the last successful download
  std::shared_ptr<Refresh> refreshing_;        // the download in flight
  std::optional<SteadyTime> retry_after_;      // a stale list is served until then
  Error fetch_error_;                          // of the last failed refresh while a stale list is kept
};

}  // namespace norvale::catalogue
