// The batch upload (see upload.h).
#include "measurement-sdk/sdk/internal/upload/upload.h"

#include <zlib.h>

#include <atomic>

#include "internal/network/http/url.h"
#include "internal/network/transports.h"
#include "upload_build_settings.h"

namespace norvale::msdk::upload {
namespace {

// Read of an answer's body, which is discarded.
constexpr std::int64_t kDrainLimit = 65'536;

// Long enough to count as none, short enough for any clock's steady time.
constexpr Duration kNoTimeLimit = std::chrono::hours(24 * 365);

// Send asks this before it builds a request, so an empty address (no host in the build) or one
// without a host ends as kNotSent.
bool ValidURL(const std::string& url) {
  if (url.empty()) return false;
  auto parsed = network::ParseUrl(url);
  return parsed.ok() && !parsed->host.empty();
}

}  // namespace

std::string_view String(Outcome o) {
  switch (o) {
    case Outcome::kDelivered: return "delivered";
    case Outcome::kRejected: return "rejected";
    case Outcome::kNotSent: return "not sent";
    case Outcome::kUnknown: return "unknown";
  }
  // Reached only by a value cast from outside the enumerators, such as 0 or 5.
  return "";
}

const HeaderList& UploadHeaders() {
  static const HeaderList list = {
      {"accept", "*/*"},
      {"content-encoding", "gzip"},
      {"accept-encoding", "gzip"},
      {"content-type", "application/x-www-form-urlencoded"},
  };
  return list;
}

std::string AndroidHost() { return NORVALE_MSDK_ANDROID_HOST; }
std::string AppleHost() { return NORVALE_MSDK_APPLE_HOST; }
std::string AppleOrigin() {
  std::string host = AppleHost();
  return host.empty() ? std::string() : "https://" + host;
}

network::Client DefaultClient() {
  network::TransportSource unbound = [](const Context& ctx) { return network::newTransport(ctx, false); };
  // The limit is 8,760 hours, so a caller that wants a stalled upload to end must do it through
  // its context.
  return network::Client(std::move(unbound), network::ClientOptions{.timeout = kNoTimeLimit});
}

AppMeasurement New(std::optional<network::Client> client, std::string_view app_id, HeaderList headers) {
  // Both colons must be there: "1:2:android:3" matches, while an identifier that merely ends in
  // ":android" gets the Apple host.
  std::string host = app_id.find(":android:") != std::string_view::npos ? AndroidHost() : AppleHost();
  return AppMeasurement{
      client ? std::move(*client) : DefaultClient(),
      host.empty() ? std::string() : "https://" + host + "/a",
      std::move(headers),
  };
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // Raised at the start and after each hyphen: "content-TYPE" gets a capital C, keeps its T and
  // has "YPE" lowered. Only ASCII letters change.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void SetHeaders(network::Request& request, const HeaderList& headers) {
  for (const auto& [name, value] : headers) request.headers.Set(CanonicalHeaderName(name), value);
  // Empty covers both an absent header and one present without a value; the second is what Del
  // removes.
  if (!request.headers.Get("User-Agent").empty()) return;
  // The HTTP layer adds no User-Agent of its own: without a value, none is sent.
  request.headers.Del("User-Agent");
}

void NoRedirects(network::Request& request) { request.no_redirects = true; }

bool preWrite(network::FailureClass failure) {
  return failure == network::FailureClass::kResolve || failure == network::FailureClass::kConnect;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window (32 KiB), and adding 16 makes zlib write a gzip wrapper instead of
  // its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: cannot start the compressor");
  }
  // Room for the worst case, so one deflate call with Z_FINISH can take the whole input; the bound
  // depends on the settings made above.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression failed");
  out.resize(produced);
  return out;
}

Outcome AppMeasurement::Send(const Context& ctx, const measurementpb::Batch& batch) {
  std::string encoded;
  if (!batch.SerializeToString(&encoded)) return Outcome::kNotSent;
  auto body = Gzip(encoded);
  if (!body.ok()) return Outcome::kNotSent;

  // The client raises these through the pointers in the request, so they must outlive Do.
  std::atomic<bool> connection{false};
  std::atomic<bool> header{false};
  if (!ValidURL(url) || ctx.Done()) return Outcome::kNotSent;
  network::Request req{.method = "POST", .url = url, .body = std::move(*body)};
  SetHeaders(req, headers);
  NoRedirects(req);
  req.any_status = true;
  req.cut_at_limit = true;
  req.fresh_connection = true;
  req.connection_flag = &connection;
  req.header_flag = &header;

  network::BodySink discard = [](std::string_view) { return Error(); };
  network::Response resp = client.Do(ctx, req, kDrainLimit, discard);
  // A status outranks any failure reported with it: 204 is delivered, 307 rejected, 503 unknown.
  if (resp.status != 0) {
    if (resp.status >= 200 && resp.status <= 299) return Outcome::kDelivered;
    if (resp.status < 500) return Outcome::kRejected;
    return Outcome::kUnknown;
  }
  // The header flag must be tested first, since a request that got that far also opened a
  // connection. A connection alone, as after a failed TLS handshake, carried no request.
  if (header.load()) return Outcome::kUnknown;
  if (connection.load()) return Outcome::kNotSent;
  // With neither flag raised, only these failures prove that nothing went out; a timeout or a
  // cancellation stays unknown.
  if (preWrite(resp.failure) || resp.failure == network::FailureClass::kRequest) return Outcome::kNotSent;
  return Outcome::kUnknown;
}

}  // namespace norvale::msdk::upload
