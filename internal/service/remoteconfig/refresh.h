// Keeping the remote configuration current (`RefreshConfig`): a task of its own
// that fetches the configuration when the service starts and then every six
// hours, checking every 15 minutes whether a fetch is due and retrying a failed
// one at the next check. Each fetched configuration goes to the controller,
// which stores it in the saved state.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/service/remoteconfig/config_map.h"

namespace norvale::remoteconfig {

// The ticker's period: how often the task checks whether a fetch is due.
inline constexpr Duration kRefreshCheckEvery = std::chrono::minutes(15);
// A fetch is due this long after the last success (5 h 59 min; with checks every
// 15 minutes the next fetch comes at the 24th check, six hours later).
inline constexpr Duration kRefreshDueAfter = std::chrono::seconds(21540);
// The time one fetch and its storing may take.
inline constexpr Duration kFetchOnceLimit = std::chrono::seconds(60);

// What the refresh needs of the connection controller.
class ConfigTarget {
 public:
  virtual ~ConfigTarget() = default;
  // The saved setting appBypass: whether the fetch goes through the physical adapter.
  virtual bool AppBypass() = 0;
  // The controller's configuration change (trigger "config_enabled"): stores
  // the fetched map in the saved state.
  virtual Error Config(const ConfigMap& fetched) = 0;
};

// A ConfigTarget over any controller with `Persistent()` (whose
// `settings.app_bypass` is read) and `Config(map)`: the service's controller,
// or the pipe's view of it.
template <typename Controller>
class ControllerTarget final : public ConfigTarget {
 public:
  explicit ControllerTarget(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}
  bool AppBypass() override { return controller_->Persistent().settings.app_bypass; }
  Error Config(const ConfigMap& fetched) override { return controller_->Config(fetched); }

 private:
  std::shared_ptr<Controller> controller_;
};

// Fetches the configuration; FetchConfig of the build's host when empty.
using FetchConfigFunc = std::function<Result<ConfigMap>(const Context& ctx, bool bound)>;

// One fetch-and-store within kFetchOnceLimit: FetchConfig with the saved
// appBypass as the bound flag, then the controller's change. A fetch error is
// returned unchanged, a failed change as "save configuration: %w".
Error FetchOnce(const Context& ctx, ConfigTarget& controller, const FetchConfigFunc& fetch);

// The refresh task's state and its one decision (`check`).
class ConfigRefresh {
 public:
  ConfigRefresh(std::function<WallTime()> now, std::function<Error(const Context&)> fetch_once)
      : now_(std::move(now)), fetch_once_(std::move(fetch_once)) {}

  // Runs fetch_once unless the last attempt succeeded less than
  // kRefreshDueAfter ago by the wall clock (a clock set back before that
  // success makes it due at once), and logs the outcome. An attempt that ends
  // with `ctx` cancelled changes and logs nothing.
  void Check(const Context& ctx);

 private:
  std::function<WallTime()> now_;
  std::function<Error(const Context&)> fetch_once_;
  WallTime last_{};  // of the check that last succeeded
  bool ok_ = false;  // the last completed attempt succeeded
};

// The refresh task: checks at once and then on every tick of a 15-minute
// ticker on the context's clock, until `ctx` is cancelled. In a build without
// a configuration host (and no `fetch` given) it says so once and waits.
void RefreshConfig(const Context& ctx, ConfigTarget& controller, FetchConfigFunc fetch = {});

}  // namespace norvale::remoteconfig
