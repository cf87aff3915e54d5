/*
 * Sends one HTTP request through a host's transport, with checks on both sides of the call. The
 * URL and headers are checked first, so a refused request never reaches the host. Afterwards the
 * elapsed time is judged before the result, then the status, the route is recorded, and the body
 * size comes last. Refusals come back as TransportFault values.
 */
#include "mivo/core/platform/host/checked_transport.h"

#include <string>
#include <string_view>

#include "mivo/core/platform/host/header_block.h"
#include "mivo/core/platform/host/url_authority.h"
#include "mivo/core/text/utf8.h"

namespace mivo {
namespace {

constexpr TransportFault kFailure{TransportFaultKind::failure, 0};

// The header block as text, with every byte that starts no UTF-8 character
// replaced by U+FFFD.
std::string header_text(const Bytes& bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Valid text is copied whole; the loop below is needed just for input with bad bytes.
  if (utf8_valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(raw, pos);
    if (c == kInvalidCharacter) utf8_append(out, U'\uFFFD');
    else out.append(raw.substr(start, pos - start));
  }
  return out;
}

}  // namespace

MonotonicNow steady_monotonic_now() {
  // The steady clock does not jump when the system time is changed, so differences between
  // readings stay meaningful.
  return [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
}

CheckedTransport::CheckedTransport(std::shared_ptr<RawHttpTransport> inner, PlainHttpPolicy policy,
                                   std::shared_ptr<RouteObservations> routes, MonotonicNow now)
    : inner_(std::move(inner)), policy_(policy), routes_(std::move(routes)), now_(std::move(now)) {}

TransportResult CheckedTransport::send(const HttpRequest& request) {
  const std::string_view url = request.url();
  for (const char c : url) {
    // Spaces, control characters and non-ASCII bytes fail here, as does a fragment, so the
    // authority below can end only at a slash, a question mark or the end.
    if (c < 0x21 || c > 0x7E || c == '#') return kFailure;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return kFailure;
  const std::string_view scheme = url.substr(0, sep);
  const bool plain = scheme == "http";
  if (scheme != "https" && !(plain && policy_ != PlainHttpPolicy::https_only)) return kFailure;
  const std::string_view after = url.substr(sep + 3);
  const std::string_view authority = after.substr(0, after.find_first_of("/?"));
  if (authority.find_first_of("@\\") != std::string_view::npos) return kFailure;
  Checked<HostAndPort> target = url_host_and_port(url.substr(0, sep + 3 + authority.size()));
  if (!target) return kFailure;
  // The host is compared as a literal address, so the name localhost does not count as loopback.
  if (plain && policy_ == PlainHttpPolicy::loopback && target->host != "127.0.0.1" && target->host != "::1") {
    return kFailure;
  }
  const std::optional<std::string> block = http_header_block_encode(request.headers());
  if (!block) return kFailure;

  const std::chrono::nanoseconds start = now_();
  RawResult inner = inner_->send(RawRequest{
      .method = http_method_word(request.method()),
      .url = url,
      .header_block = *block,
      .body = request.body(),
      .total_timeout = kTotalTimeout,
      .connect_timeout = std::min<std::chrono::nanoseconds>(kTotalTimeout, kConnectTimeout),
      .read_write_timeout = std::min<std::chrono::nanoseconds>(kTotalTimeout, kReadWriteTimeout),
  });
  // This runs after the host returns and cannot interrupt it; a late answer is dropped, even a
  // successful one.
  if (now_() - start > kTotalTimeout) return TransportFault{TransportFaultKind::timeout, 0};
  if (auto* fault = std::get_if<TransportFault>(&inner)) return *fault;
  RawResponse& raw = std::get<RawResponse>(inner);
  // The range check also makes the narrowing cast below lossless.
  if (raw.status < 100 || raw.status > 599) return kFailure;
  const auto status = static_cast<std::uint16_t>(raw.status);
  // Recorded before the body checks, so an exchange whose body is refused still leaves its route.
  if (routes_) routes_->record(target->host, target->port, raw.interface_index);

  HttpResponse response{.status = status, .headers = http_header_block_parse(header_text(raw.headers)), .body = {}};
  if (raw.body.size() > kHttpBodyLimit) return TransportFault{TransportFaultKind::too_large, status};
  if (const std::optional<std::uint64_t> length = http_content_length(status, response.headers)) {
    if (*length > kHttpBodyLimit) return TransportFault{TransportFaultKind::too_large, status};
    if (*length != raw.body.size()) return kFailure;
  }
  response.body = std::move(raw.body);
  return response;
}

}  // namespace mivo
