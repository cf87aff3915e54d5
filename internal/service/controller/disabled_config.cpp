/*
 * Builds the configuration map in one pass: a loop fills three JSON objects slot by slot, then
 * they join the fixed top-level values.
 */
#include "internal/service/controller/disabled_config.h"

#include <fmt/format.h>

#include "base/json_value.h"

namespace norvale::controller {

store::RemoteConfig DisabledConfig() {
  // Numbers are held as doubles, as every fetched configuration holds them.
  json::Value tokens = json::Value::object();
  json::Value proxies = json::Value::object();
  json::Value tickers = json::Value::object();
  // Slots count from 1, so the keys run from t1, s1 and st1f to t20, s20 and st20f.
  for (int n = 1; n <= kConfigSlots; ++n) {
    tokens[fmt::format("t{}", n)] = "";
    proxies[fmt::format("s{}", n)] = json::Value{{"h", ""}, {"p", 80.0}};
    tickers[fmt::format("st{}f", n)] = 0.0;
  }
  return store::RemoteConfig{
      {"a", false}, {"sd", false}, {"du", ""}, {"sto", tokens}, {"spc", proxies}, {"sti", tickers},
  };
}

}  // namespace norvale::controller
