// The methods that reach the network: remote configuration, catalogue, latency
// probe and resource download. Each runs under the request's context and
// without any lock of the pipe; the app-bypass switch of the saved state decides
// whether their connections are pinned to the physical adapter.
#include <openssl/evp.h>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/handler.h"

namespace norvale::service::pipe {
namespace {

constexpr std::int64_t kResourceLimit = 409'600;

struct ConfigAnswer {
  ConfigMap values;
  bool cached = false;
};
void DescribeJson(json::Members& m, ConfigAnswer& a) {
  m.Field("values", a.values);
  m.Field("cached", a.cached);
}

struct CatalogueAnswer {
  std::vector<catalogue::Server> servers;
};
void DescribeJson(json::Members& m, CatalogueAnswer& a) { m.Field("servers", a.servers); }

struct ProbeParams {
  std::string server_id;
};
void DescribeJson(json::Members& m, ProbeParams& p) { m.Field("serverId", p.server_id); }

struct ProbeAnswer {
  std::optional<std::int64_t> latency_ms;  // null: unknown server or unreachable
};
void DescribeJson(json::Members& m, ProbeAnswer& a) { m.Field("latencyMs", a.latency_ms); }

struct ResourceParams {
  std::string url;
};
void DescribeJson(json::Members& m, ResourceParams& p) { m.Field("url", p.url); }

struct ResourceAnswer {
  std::string body_base64;
  std::string content_type;
  std::int64_t status_code = 0;
};
void DescribeJson(json::Members& m, ResourceAnswer& a) {
  m.Field("bodyBase64", a.body_base64);
  m.Field("contentType", a.content_type);
  m.Field("statusCode", a.status_code);
}

// Standard Base64 with padding, no line breaks.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "address:443", with an IPv6 address in brackets.
std::string ProbeAddress(const std::string& ip) {
  const bool v6 = ip.find(':') != std::string::npos;
  std::string out;
  out.reserve(ip.size() + 6);
  if (v6) out.push_back('[');
  out.append(ip);
  if (v6) out.push_back(']');
  out.append(":443");
  return out;
}

}  // namespace

Result<json::RawJson> Handler::config(const Context& ctx, const store::Persistent& saved) {
  auto fetched = configuration_.FetchConfig(ctx, saved.settings.app_bypass);
  if (fetched.ok()) {
    NV_RETURN_IF_ERROR(controller_.Config(*fetched));
    // The controller's view after the change, which may differ from what was fetched.
    return json::RawJson{json::Write(ConfigAnswer{.values = controller_.Persistent().config, .cached = false})};
  }
  if (!saved.config.empty()) return json::RawJson{json::Write(ConfigAnswer{.values = saved.config, .cached = true})};
  return fetched.error();
}

Result<json::RawJson> Handler::catalogue(const Context& ctx, const store::Persistent& saved) {
  auto servers = provider_.Catalogue(ctx, saved.settings.app_bypass);
  if (!servers.ok()) return servers.error();
  return json::RawJson{json::Write(CatalogueAnswer{.servers = std::move(*servers)})};
}

Result<json::RawJson> Handler::probe(const Context& ctx, std::string_view params, const store::Persistent& saved) {
  ProbeParams p;
  NV_RETURN_IF_ERROR(decode(params, p));
  auto servers = provider_.Catalogue(ctx, saved.settings.app_bypass);
  if (!servers.ok()) return servers.error();
  const catalogue::Server* found = nullptr;
  for (const auto& s : *servers) {
    if (s.id == p.server_id) {
      found = &s;
      break;
    }
  }
  ProbeAnswer answer;
  if (found != nullptr) {
    auto latency = network_.Probe(ctx, ProbeAddress(found->ip), saved.settings.app_bypass);
    if (!latency.ok()) return latency.error();
    if (*latency != 0) answer.latency_ms = *latency;
  }
  return json::RawJson{json::Write(answer)};
}

Result<json::RawJson> Handler::resource(const Context& ctx, std::string_view params, const store::Persistent& saved) {
  ResourceParams p;
  NV_RETURN_IF_ERROR(decode(params, p));
  if (!configuration_.ResourceAllowed(p.url, saved.config)) return Error::New(std::string(kTextResourceNotAllowed));
  // The same test admits every redirect target.
  network::AllowFunc allow = [this, &saved](std::string_view url) { return configuration_.ResourceAllowed(url, saved.config); };
  network::FetchResult r = network_.FetchAllowed(ctx, p.url, saved.settings.app_bypass, kResourceLimit, allow);
  if (r.error) return r.error;
  return json::RawJson{json::Write(
      ResourceAnswer{.body_base64 = Base64(r.body), .content_type = r.content_type, .status_code = r.status})};
}

}  // namespace norvale::service::pipe
