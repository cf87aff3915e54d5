// The catalogue cache and its single download in flight (see provider.h).
#include "internal/service/catalogue/provider.h"

#include "base/sync.h"
#include "internal/service/catalogue/download.h"
#include "internal/service/catalogue/parse_catalogue.h"

namespace norvale::catalogue {

struct Provider::Refresh {
  Event done;           // set once the outcome below is recorded
  List servers;         // the provider's list after the download: new, or the stale one
  Error err;            // the download's or the parser's error
  bool cancelled = false;  // the downloading caller's context had ended
};

Provider::Provider(ProviderOptions options)
    : clock_(options.clock ? *options.clock : SystemClock()),
      download_(std::move(options.download)),
      waiting_(std::move(options.waiting)),
      servers_(std::make_shared<const std::vector<Server>>()) {
  if (!download_) {
    download_ = [](const Context& ctx, bool bound) { return DownloadCatalogue(ctx, bound, BuildCatalogueHost()); };
  }
}

Result<std::vector<Server>> Provider::Catalogue(const Context& ctx, bool bound) {
  for (;;) {
    std::unique_lock lock(mu_);
    const SteadyTime now = clock_.Steady();
    const bool fresh = !servers_->empty() && now - fetched_ < kCatalogueFreshFor;
    const bool pausing = retry_after_ && now < *retry_after_;
    if (fresh || pausing) {
      List list = servers_;
      Error err = fetch_error_;
      lock.unlock();
      if (list->empty()) return err ? err : ErrNoServers;
      return *list;
    }

    if (!refreshing_) {
      auto refresh = std::make_shared<Refresh>();
      refreshing_ = refresh;
      lock.unlock();
      return Download(ctx, bound, *refresh);
    }

    std::shared_ptr<Refresh> refresh = refreshing_;
    lock.unlock();
    if (waiting_) waiting_();
    if (!refresh->done.Wait(ctx)) return ctx.Err();
    if (!refresh->servers->empty()) return *refresh->servers;
    if (refresh->cancelled) continue;  // the downloader gave up; one of us downloads anew
    return refresh->err;
  }
}

Result<std::vector<Server>> Provider::Download(const Context& ctx, bool bound, Refresh& refresh) {
  List fetched;
  Error err;
  {
    Result<std::string> body = download_(ctx, bound);
    if (!body.ok()) {
      err = body.error();
    } else if (auto parsed = ParseCatalogue(*body); !parsed.ok()) {
      err = parsed.error();
    } else {
      fetched = std::make_shared<const std::vector<Server>>(std::move(*parsed));
    }
  }

  std::unique_lock lock(mu_);
  const SteadyTime now = clock_.Steady();
  const bool cancelled = ctx.Done();
  if (!err) {
    servers_ = std::move(fetched);
    fetched_ = now;
    fetch_error_ = {};
    retry_after_.reset();
  } else if (!cancelled && !servers_->empty()) {
    fetch_error_ = err;
    retry_after_ = now + kCatalogueRetryPause;
  }
  // Any other failure (cancelled, or no list yet) changes nothing, so the next
  // caller downloads at once.
  refresh.servers = servers_;
  refresh.err = err;
  refresh.cancelled = cancelled;
  refreshing_.reset();
  lock.unlock();
  refresh.done.Set();

  if (!refresh.servers->empty()) return *refresh.servers;
  return err;
}

}  // namespace norvale::catalogue
