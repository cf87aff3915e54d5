// Remote configuration documents for tests: a complete valid one to start from,
// which a case then breaks in one place.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/json_value.h"
#include "internal/service/remoteconfig/config_map.h"

namespace norvale::remoteconfig::testdoc {

// "a" true, a disclaimer shown, every slot filled.
inline json::Value ValidConfig() {
  json::Value tokens = json::Value::object(), proxies = json::Value::object(), tickers = json::Value::object();
  for (int n = 1; n <= kConfigSlots; ++n) {
    tokens[fmt::format("t{}", n)] = n % 2 ? std::string(40, 'k') : "";
    proxies[fmt::format("s{}", n)] = {{"h", fmt::format("proxy{}.example", n)}, {"p", 8000 + n}};
    tickers[fmt::format("st{}f", n)] = n * 10;
  }
  proxies["s2"]["mv"] = 3;
  return {{"a", true},  {"sd", true},      {"du", "https://legal.example/disclaimer?v=2"},
          {"sto", tokens}, {"spc", proxies}, {"sti", tickers},
          {"wi", {{"ka", "connected"}, {"kab", false}, {"as", "eu"}}}, {"sv", "3.1.0"}};
}

}  // namespace norvale::remoteconfig::testdoc
