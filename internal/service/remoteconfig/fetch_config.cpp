// See fetch_config.h.
#include "internal/service/remoteconfig/fetch_config.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "internal/network/http/fetch.h"
#include "internal/service/remoteconfig/validate_config.h"

namespace norvale::remoteconfig {

const Error ErrNoConfigHost = Error::Sentinel("this build has no configuration host");
const Error ErrConfigTooLarge = Error::Sentinel("configuration exceeds IPC size limit");

namespace {

// Puts every object's members, at every level, in ascending byte order of their
// names, so that two fetches of the same settings compare equal however the
// server ordered them.
void SortMembers(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& e : v) SortMembers(e);
    return;
  }
  if (!v.is_object()) return;
  // The members' names are const inside the object, so a reorder rebuilds it.
  auto& members = static_cast<json::Value::object_t::Container&>(v.get_ref<json::Value::object_t&>());
  for (auto& member : members) SortMembers(member.second);
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(members.begin(), members.end(), by_name)) return;
  std::vector<std::pair<std::string, json::Value>> sorted;
  sorted.reserve(members.size());
  for (auto& member : members) sorted.emplace_back(member.first, std::move(member.second));
  std::sort(sorted.begin(), sorted.end(), by_name);
  members.clear();
  for (auto& [name, value] : sorted) members.emplace_back(std::move(name), std::move(value));
}

}  // namespace

Result<ConfigMap> DecodeConfig(std::string_view body) {
  ConfigMap config;
  if (Error err = json::Read(body, config, {.max_bytes = static_cast<std::size_t>(kConfigLimit)})) return err;
  for (auto& [key, value] : config) {
    json::NumbersToDouble(value);
    SortMembers(value);
  }
  NV_RETURN_IF_ERROR(ValidateConfig(config));
  if (json::Write(config).size() > kConfigIpcLimit) return ErrConfigTooLarge;
  return config;
}

Result<ConfigMap> FetchConfig(const Context& ctx, bool bound, std::string_view host, const network::Transports& via) {
  if (host.empty()) return ErrNoConfigHost;
  std::string url = "https://";
  url += host;
  url += kConfigPath;
  network::FetchResult got = network::Fetch(ctx, url, bound, kConfigLimit, via);
  if (got.error) return got.error;
  return DecodeConfig(got.body);
}

}  // namespace norvale::remoteconfig
