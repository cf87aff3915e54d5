/*
 * Carries out HTTP requests that a C library hands to its host through a callback. Register builds
 * a client and files it in a process-wide registry under a number; norvale_mivo_send reads its
 * user data as that number, finds the transport and calls Send. Send translates the C request,
 * collects the answer in its own memory and copies it to the caller's buffers once it is known to
 * fit. Close takes the number out, so later callbacks fail while a running one keeps its transport
 * alive.
 */
#include "internal/mivo/transport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvale::mivo {

namespace {

// Never destroyed: a detached library worker may still call back during exit.
struct TransportRegistry {
  // Callbacks take this shared, so they can look up at the same time; Register and Close take it
  // exclusively.
  std::shared_mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HostTransport>> live;
  // Numbers start at 1 and are not handed out again, so null user data matches nothing and a stale
  // number cannot reach a newer transport.
  std::atomic<std::uintptr_t> next{1};
};

TransportRegistry& TransportReg() {
  static auto* reg = new TransportRegistry;
  return *reg;
}

// The client's own limit is never the one that ends a request: each request
// carries its deadline, at most 2^32-1 ms.
constexpr Duration kNoClientLimit = std::chrono::hours(24 * 50);

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  // strchr also finds the string's own terminator, so without the second test a zero byte would
  // count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Tab is the one control character let through. Bytes from 0x80 up pass too.
bool ValidValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

const Error kHeadersTooLarge = Error::Sentinel("the answer's header block is larger than its buffer");

std::string_view OrEmpty(const char* s) { return s == nullptr ? std::string_view() : std::string_view(s); }

}  // namespace

// Gives names one spelling: "content-TYPE" becomes "Content-Type". A name that is not a token is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<network::Header> ParseRequestHeaders(std::string_view text) {
  network::Header out;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n");
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    // The text was split at CRLF pairs, so a CR or LF still present stands alone. "A: 1\nB: 2" is
    // refused here rather than sent as one value.
    if (part.find_first_of("\r\n") != std::string_view::npos) {
      return Error::New("a header line holds a lone CR or LF");
    }
    std::size_t sep = part.find(": ");
    // A line without a colon and space is skipped, not refused, so "Host:x" is dropped while the
    // other lines still count.
    if (sep == std::string_view::npos) continue;
    std::string_view name = part.substr(0, sep);
    std::string_view value = part.substr(sep + 2);
    if (!IsToken(name)) return Error::New("a header name is not a token");
    if (!ValidValue(value)) return Error::New("a header value holds a control character");
    out.Add(std::string(name), std::string(value));
  }
  return out;
}

std::string HeaderBlock(const network::Header& headers) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  lines.reserve(headers.Fields().size());
  for (const auto& [name, value] : headers.Fields()) lines.emplace_back(CanonicalHeaderKey(name), value);
  // Sorting makes the block's order predictable. It must be stable so that repeated fields, such
  // as several Set-Cookie lines, keep the order they arrived in.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : lines) {
    // The separator goes between lines only, so the block has no closing CRLF and no headers give
    // an empty string.
    if (!out.empty()) out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  }
  return out;
}

// Finds the index of the local interface that holds this address. Zero means it could not be
// determined, which covers empty or malformed input and a failed lookup.
std::uint32_t InterfaceIndexOf(std::string_view ip) {
  if (ip.empty()) return 0;
  std::string addr(ip);
  // A scoped address names its interface: for "fe80::1%eth0" the index of eth0 is the answer. If
  // that name is unknown, the suffix is cut off and the bare address is searched for below.
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    std::string zone = addr.substr(pct + 1);
    if (unsigned idx = ::if_nametoindex(zone.c_str()); idx != 0) return idx;
    addr.resize(pct);
  }
  in_addr v4{};
  in6_addr v6{};
  const bool is4 = ::inet_pton(AF_INET, addr.c_str(), &v4) == 1;
  const bool is6 = !is4 && ::inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
  if (!is4 && !is6) return 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  std::uint32_t found = 0;
  for (ifaddrs* it = list; it != nullptr && found == 0; it = it->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    bool match = false;
    if (is4 && it->ifa_addr->sa_family == AF_INET) {
      match = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (is6 && it->ifa_addr->sa_family == AF_INET6) {
      match = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    if (match) found = ::if_nametoindex(it->ifa_name);
  }
  ::freeifaddrs(list);
  return found;
}

std::shared_ptr<HostTransport> HostTransport::Register(const BaseTransport& base) {
  network::ClientOptions options{.timeout = kNoClientLimit, .redirect = {}};
  network::Client client = base.test_ca_pem ? network::Client::ForTesting(base.source, options, *base.test_ca_pem)
                                            : network::Client(base.source, options);
  TransportRegistry& reg = TransportReg();
  auto t = std::make_shared<HostTransport>(reg.next.fetch_add(1), std::move(client));
  std::unique_lock lock(reg.mu);
  // The registry holds a reference of its own, so the transport lives until Close even if the
  // caller drops the returned one.
  reg.live.emplace(t->id_, t);
  return t;
}

void HostTransport::Close() {
  {
    TransportRegistry& reg = TransportReg();
    std::unique_lock lock(reg.mu);
    // This drops the registry's reference while client_ is still needed below, so the caller must
    // hold its own. The lock ends with the block, so closing connections does not hold up
    // callbacks.
    reg.live.erase(id_);
  }
  client_.CloseIdleConnections();
}

std::int32_t HostTransport::Send(const cTransportRequest& in, cTransportResponse& out) const {
  network::Request req;
  if (in.body != nullptr && in.bodySize != 0) {
    req.body.assign(reinterpret_cast<const char*>(in.body), static_cast<std::size_t>(in.bodySize));
  }
  // libcurl would read a zero limit as none; here it has already passed.
  if (in.timeoutMS == 0) return MIVO_SEND_TIMED_OUT;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(in.timeoutMS));
  ScopedCancel release(cancel);

  req.method = std::string(OrEmpty(in.method));
  if (req.method.empty()) req.method = "GET";
  if (!IsToken(req.method)) return MIVO_SEND_FAILED;
  req.url = std::string(OrEmpty(in.url));
  auto headers = ParseRequestHeaders(OrEmpty(in.headers));
  if (!headers.ok()) return MIVO_SEND_FAILED;
  req.headers = std::move(*headers);
  // Without a connect limit of its own, only the whole request's deadline bounds the connect.
  req.connect_timeout = std::chrono::milliseconds(in.connectTimeoutMS > 0 ? in.connectTimeoutMS : in.timeoutMS);
  if (in.readWriteTimeoutMS > 0) req.stall_limit = std::chrono::milliseconds(in.readWriteTimeoutMS);
  req.no_redirects = true;
  req.any_status = true;
  req.cut_at_limit = true;
  req.fresh_connection = true;

  std::string block;
  const std::uint64_t header_capacity = out.headersCapacity;
  req.on_head = [&block, header_capacity](int, const network::Header& h) -> Error {
    block = HeaderBlock(h);
    // The copy into out.headers further down has no size check of its own and relies on this one.
    if (block.size() > header_capacity) return kHeadersTooLarge;
    return {};
  };

  const std::uint64_t body_capacity = out.bodyCapacity;
  std::string body;
  // The reservation stops at 1 MiB, so a huge stated capacity does not cause a huge allocation up
  // front.
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(body_capacity + 1, 1u << 20)));
  auto sink = [&body](std::string_view chunk) -> Error {
    body.append(chunk);
    return {};
  };
  // One byte more than fits is allowed, to tell a full buffer from an overflow: with a capacity of
  // 4096 the limit is 4097, so a 4096-byte body completes and a longer one is reported as too
  // large. The first branch keeps the addition from overflowing.
  const std::int64_t limit = body_capacity >= static_cast<std::uint64_t>(INT64_MAX)
                                 ? INT64_MAX
                                 : static_cast<std::int64_t>(body_capacity) + 1;
  network::Response resp = client_.Do(ctx, req, limit, sink);
  if (resp.error) {
    if (resp.failure == network::FailureClass::kTimeout || Is(resp.error, ErrDeadlineExceeded)) {
      return MIVO_SEND_TIMED_OUT;
    }
    return MIVO_SEND_FAILED;
  }
  // Set before the size check, so an answer that is too large still reports its status, though not
  // its sizes.
  out.status = static_cast<std::uint32_t>(resp.status);
  if (body.size() > body_capacity) return MIVO_SEND_TOO_LARGE;
  if (!block.empty()) std::memcpy(out.headers, block.data(), block.size());
  out.headersSize = block.size();
  if (!body.empty()) std::memcpy(out.body, body.data(), body.size());
  out.bodySize = body.size();
  out.interfaceIndex = InterfaceIndexOf(resp.local_ip);
  return MIVO_SEND_COMPLETE;
}

}  // namespace norvale::mivo

extern "C" std::int32_t norvale_mivo_send(void* user_data, const cTransportRequest* request,
                                          cTransportResponse* response) {
  try {
    std::shared_ptr<norvale::mivo::HostTransport> t;
    {
      auto& reg = norvale::mivo::TransportReg();
      std::shared_lock lock(reg.mu);
      auto it = reg.live.find(reinterpret_cast<std::uintptr_t>(user_data));
      if (it == reg.live.end()) return MIVO_SEND_FAILED;
      // Copying the pointer under the lock keeps the transport alive through Send, and the lock is
      // released before the request runs, so a slow server does not block Register or Close.
      t = it->second;
    }
    if (request == nullptr || response == nullptr) return MIVO_SEND_FAILED;
    return t->Send(*request, *response);
  } catch (...) {
    // An exception must not cross into the C caller, so it becomes an ordinary failure.
    return MIVO_SEND_FAILED;
  }
}
