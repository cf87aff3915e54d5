// The "geo" method: where this machine appears to be, either as the public
// internet sees the physical adapter ("self", through one of the lookup
// providers) or where the tunnel comes out ("egress"). A self lookup is always
// pinned to the physical adapter and may fetch only the one address it built; an
// egress lookup is tied to the session it started under and fails when that
// session changed meanwhile.
#include <cctype>

#include "base/json_value.h"
#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/handler.h"

namespace norvale::service::pipe {
namespace {

constexpr std::int64_t kSelfLimit = 32'768;
constexpr std::int64_t kEgressLimit = 65'536;
constexpr std::int64_t kMaxSelfTimeoutMs = 75'000;
constexpr std::chrono::milliseconds kDefaultSelfTimeout{5'000};
constexpr std::size_t kMaxRateHeaderLength = 128;
// The provider whose plain-HTTP address also serves egress lookups.
constexpr std::string_view kEgressProvider = "ip_api";

struct GeoParams {
  std::string kind;
  std::string provider;
  std::string ip;
  std::optional<std::int64_t> timeout_ms;
};
void DescribeJson(json::Members& m, GeoParams& p) {
  m.Field("kind", p.kind);
  m.Field("provider", p.provider);
  m.Field("ip", p.ip);
  m.Field("timeoutMs", p.timeout_ms);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// {"statusCode": ..., then the provider's rate-limit headers that are present}.
json::Value HttpInfo(const network::FetchResult& r) {
  json::Value info = json::Value::object();
  info["statusCode"] = r.status;
  for (const char* name : {"x-rl", "x-ttl", "retry-after"}) {
    const std::string value = r.headers.Get(name);
    std::string_view trimmed = TrimSpace(value);
    if (!trimmed.empty() && trimmed.size() <= kMaxRateHeaderLength) info[name] = std::string(trimmed);
  }
  return info;
}

bool Connected(const controller::Snapshot& s) { return s.state == "connected" && !s.session_id.empty(); }

}  // namespace

Result<json::RawJson> Handler::geo(const Context& ctx, std::string_view params) {
  GeoParams p;
  NV_RETURN_IF_ERROR(decode(params, p));
  const controller::Snapshot first = controller_.Snapshot();

  network::FetchResult fetched;
  std::optional<json::Value> http;
  if (p.kind == "egress") {
    if (!p.provider.empty() || !p.ip.empty() || p.timeout_ms) return Error::New(std::string(kTextGeoEgressOnlySelf));
    if (!Connected(first)) return Error::New(std::string(kTextGeoNoTunnel));
    auto request = network_.SelfGeoRequest(kEgressProvider, "");
    if (!request.ok()) return request.error();
    fetched = network_.FetchTunnel(ctx, request->url, first.protocol, kEgressLimit);
  } else if (p.kind.empty() || p.kind == "self") {
    auto request = network_.SelfGeoRequest(p.provider, p.ip);
    if (!request.ok()) return request.error();
    Duration limit = kDefaultSelfTimeout;
    if (p.timeout_ms) {
      if (*p.timeout_ms < 1 || *p.timeout_ms > kMaxSelfTimeoutMs) return Error::New(std::string(kTextGeoTimeoutRange));
      limit = std::chrono::milliseconds(*p.timeout_ms);
    }
    auto [limited, cancel] = WithTimeout(ctx, limit);
    ScopedCancel cancel_on_return(cancel);
    const std::string url = request->url;
    // Only the very address built above: no redirect leads anywhere else.
    network::AllowFunc only_this = [url](std::string_view candidate) { return candidate == url; };
    const network::Header* extra = request->headers ? &*request->headers : nullptr;
    fetched = network_.FetchAllowedHeaders(limited, url, extra, /*bound=*/true, kSelfLimit, only_this);
    if (fetched.status == 200 || fetched.status == 429) http = HttpInfo(fetched);
    if (fetched.status == 429) {
      json::Value answer = json::Value::object();
      answer["_http"] = std::move(*http);
      return json::RawJson{json::Write(answer)};
    }
  } else {
    return Error::New(std::string(kTextGeoUnknownKind));
  }
  if (fetched.error) return fetched.error;

  auto body = json::Parse(fetched.body);
  if (!body.ok()) return body.error();
  if (body->is_null()) return Error::New(std::string(kTextGeoNotObject));
  if (!body->is_object()) return Errorf("{}: the document must be an object, not {}", json::ErrWrongType, json::TypeName(*body));

  if (p.kind == "egress") {
    const controller::Snapshot second = controller_.Snapshot();
    if (second.session_id != first.session_id || second.state != "connected") {
      return Error::New(std::string(kTextGeoConnectionChanged));
    }
  }
  json::Value& answer = *body;
  answer["sessionId"] = first.session_id;
  if (http) answer["_http"] = std::move(*http);
  return json::RawJson{json::Write(answer)};
}

}  // namespace norvale::service::pipe
