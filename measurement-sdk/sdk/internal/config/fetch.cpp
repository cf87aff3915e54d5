// The configuration fetch and its address (see config.h).
#include "measurement-sdk/sdk/internal/config/config.h"

#include "internal/network/http/url.h"
#include "measurement-sdk/sdk/internal/upload/upload.h"

namespace norvale::msdk::config {

const Error ErrDecompressedTooLarge = Error::Sentinel("config fetch: decompressed answer exceeds size limit");

// Keeps letters, digits and - . _ ~ and turns a space into +; each other byte becomes % and two
// upper-case hex digits. A character of several UTF-8 bytes is therefore escaped byte by byte: "é"
// gives %C3%A9.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // char may be signed, and a byte above 0x7f would then give c >> 4 a negative index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// `base` is taken without a closing slash, since the appended path brings its own. With the app id
// "1:2" the path ends in 1%3A2.
std::string URL(std::string_view base, std::string_view app_id, std::string_view platform) {
  std::string url(base);
  url += "/config/app/";
  url += QueryEscape(app_id);
  url += "?platform=";
  url += QueryEscape(platform);
  url += "&runtime_version=0&gmp_version=121800";
  return url;
}

std::string_view ClassName(network::FailureClass failure) {
  switch (failure) {
    case network::FailureClass::kResolve: return "ResolveError";
    case network::FailureClass::kConnect: return "ConnectError";
    case network::FailureClass::kTLS: return "TLSError";
    case network::FailureClass::kTimeout: return "TimeoutError";
    case network::FailureClass::kCanceled: return "CanceledError";
    default: return "TransportError";
  }
}

Result<std::int64_t> Fetch(const Context& ctx, const network::Client* client, std::string_view base,
                           std::string_view app_id, std::string_view platform) {
  std::string url = URL(base, app_id, platform);
  // Parsing only rejects a bad `base` before a request is made; the request itself carries the
  // text in `url`.
  auto parsed = network::ParseUrl(url);
  if (!parsed.ok()) return Errorf("config fetch: build the request: {}", parsed.error());
  if (parsed->host.empty()) return Error::New("config fetch: build the request: no host");

  network::Request req{.method = "GET", .url = url};
  upload::SetHeaders(req, {{"accept", "*/*"}, {"accept-encoding", "gzip"}});
  upload::NoRedirects(req);
  req.cut_at_limit = true;

  std::string body;
  network::BodySink sink = [&body](std::string_view chunk) {
    body.append(chunk);
    return Error();
  };
  network::Response resp = client ? client->Do(ctx, req, kMaxAnswerBytes, sink)
                                   : upload::DefaultClient().Do(ctx, req, kMaxAnswerBytes, sink);
  // The order matters: status 0 has no answer to report, so the failure class is named instead. An
  // error after a 200 means that reading the body failed, and returning here keeps a partial body
  // from Version.
  if (resp.status == 0) return Errorf("config fetch: {}", ClassName(resp.failure));
  if (resp.status != 200) return Errorf("config fetch answered {}", resp.status);
  if (resp.error) return Errorf("config fetch: reading the answer: {}", ClassName(resp.failure));
  if (resp.headers.Get("Content-Encoding") == "gzip") {
    // The client's limit applies to the body as it arrives; the same limit is applied again here
    // because a small gzip body can expand far beyond it.
    auto plain = Gunzip(body, static_cast<std::size_t>(kMaxAnswerBytes));
    if (!plain.ok()) return plain.error();
    body = std::move(*plain);
  }
  return Version(body);
}

}  // namespace norvale::msdk::config
