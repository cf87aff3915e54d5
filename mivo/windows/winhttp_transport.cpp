/*
 * Sends one HTTP request and returns either a complete response or a fault, with one deadline
 * covering every retry. The URL is checked and the headers encoded before anything touches the
 * network; a retry loop then drives a replaceable exchange, and the result is checked against the
 * body limit and the declared length. The libcurl exchange builds a new handle for each attempt,
 * and its callbacks collect heads and body into a per-transfer record that is mapped to an attempt
 * result afterwards. Attempts share TLS sessions and DNS entries unless they ask for a private
 * session. The transport and its exchange must read the same clock, because the deadline passes
 * between them as a bare time value.
 */
#include "mivo/windows/winhttp_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "mivo/core/platform/host/header_block.h"
#include "platform/dialguard/dial_guard.h"

namespace mivo::windows {
namespace {

// Bounds the body, and on_header also uses it to bound the size of a single response head.
constexpr std::uint64_t kBodyLimit = kHttpBodyLimit;

// Folds ASCII letters only, so the result doesn't depend on the process locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Takes one to five digits and nothing else, so signs and spaces are refused. The length cap keeps
// the sum at 99999 or less, which can't overflow 32 bits before the range check: "65536" gets
// through the loop and is refused after it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A status of 0 means that none is reported; only too_large faults are given one here.
TransportFault fault(TransportFaultKind kind, std::uint16_t status = 0) { return TransportFault{kind, status}; }

}  // namespace

std::optional<TransportTarget> transport_check_url(std::string_view url, PlainHttpPolicy policy) {
  if (url.empty()) return std::nullopt;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || c == '#') return std::nullopt;
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  TransportTarget out;
  const std::string_view scheme = url.substr(0, scheme_end);
  // The scheme also sets the default port, which an explicit port in the authority overwrites
  // below.
  if (iequals(scheme, "https")) {
    out.https = true;
    out.port = 443;
  } else if (iequals(scheme, "http") && policy != PlainHttpPolicy::https_only) {
    out.https = false;
    out.port = 80;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user name or password
  std::string_view host = authority;
  // Colons inside brackets belong to the address, so a port is looked for only after the closing
  // bracket: "[::1]:8443" gives the host "[::1]" and port 8443. Any other text after the bracket
  // refuses the URL.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (!tail.starts_with(':')) return std::nullopt;
      const auto port = parse_port(tail.substr(1));
      if (!port) return std::nullopt;
      out.port = *port;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon separates the port. A colon with nothing after it, as in "h:", is refused
    // because parse_port takes no empty text.
    host = authority.substr(0, colon);
    const auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  // This check has to wait until the host is known; the scheme test above lets plain HTTP through
  // for every policy but https_only. The comparison is textual and no name is looked up, so
  // "localhost" is refused under the loopback policy.
  if (!out.https && policy == PlainHttpPolicy::loopback && host != "127.0.0.1" && host != "::1" && host != "[::1]") {
    return std::nullopt;
  }
  out.host = std::string(host);
  // The request target must start with "/", so one is put in front of an empty path or a bare
  // query.
  out.object = after.empty() || after.front() == '?' ? "/" + std::string(after) : std::string(after);
  return out;
}

// Time already run out counts as zero and is then raised to 1, because libcurl reads a time-out of
// 0 as its default or as no limit. With 2.5 s left and 10 s configured the result is 2500; with
// 400 microseconds left it is 1.
std::uint32_t transport_timeout_ms(std::chrono::nanoseconds remaining, std::chrono::nanoseconds configured) {
  const std::chrono::nanoseconds value = std::max(std::chrono::nanoseconds(0), std::min(remaining, configured));
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 1, std::numeric_limits<std::int32_t>::max()));
}

// The caller must pass the clock the exchange itself uses, since deadlines computed from now_ are
// compared there with the exchange's own time.
WinHttpTransport::WinHttpTransport(PlainHttpPolicy policy, std::shared_ptr<TransportExchange> exchange,
                                   TransportTimeouts timeouts, MonotonicNow now)
    : policy_(policy), exchange_(std::move(exchange)), timeouts_(timeouts), now_(std::move(now)) {}

// The exchange settings keep their default clock, which is the same steady clock handed to the
// rules.
WinHttpTransport::WinHttpTransport(PlainHttpPolicy policy, std::string proxy, AddressResolver resolve)
    : WinHttpTransport(policy,
                       curl_exchange({.ca_pem = std::nullopt, .proxy = std::move(proxy), .resolve = std::move(resolve)}),
                       TransportTimeouts{}, steady_monotonic_now()) {}

std::unique_ptr<WinHttpTransport> WinHttpTransport::for_test(PlainHttpPolicy policy, std::string ca_pem,
                                                             TransportTimeouts timeouts, AddressResolver resolve,
                                                             std::string proxy, MonotonicNow now) {
  // The clock is copied here and moved only in the next statement, so the exchange and the rules
  // share one time source. Giving it to only one of them would make the deadline meaningless to
  // the other.
  auto exchange = curl_exchange(
      {.ca_pem = std::move(ca_pem), .proxy = std::move(proxy), .resolve = std::move(resolve), .now = now});
  return std::make_unique<WinHttpTransport>(policy, std::move(exchange), timeouts, std::move(now));
}

std::variant<AttemptResult, TransportFault> WinHttpTransport::exchange(const TransportTarget& target,
                                                                       const HttpRequest& request,
                                                                       std::string_view header_block,
                                                                       AttemptSettings settings) {
  // At most three sends: a resend twice, or two answers to a proxy's challenge.
  for (int extra = 0;; ++extra) {
    // Time is measured anew for each send, so a retry gets only what earlier sends left over, and
    // none starts once the deadline has passed.
    const std::chrono::nanoseconds remaining = settings.deadline - now_();
    if (remaining <= std::chrono::nanoseconds(0)) return fault(TransportFaultKind::timeout);
    settings.connect_ms = transport_timeout_ms(remaining, timeouts_.connect);
    settings.read_write_ms = transport_timeout_ms(remaining, timeouts_.read_write);
    AttemptResult result = exchange_->perform(target, request, header_block, settings);
    switch (result.error) {
      case AttemptError::none: break;
      case AttemptError::resend:
        // The counter is shared by both kinds of retry. Resend answers at extra 0 and 1 go round
        // again; the one at extra 2 falls through and is reported as a fault.
        if (extra < 2) continue;
        [[fallthrough]];
      case AttemptError::other:
        // An error that surfaces after the deadline is reported as a time-out, whatever the
        // exchange called it.
        return fault(now_() >= settings.deadline ? TransportFaultKind::timeout : TransportFaultKind::failure);
      case AttemptError::timeout: return fault(TransportFaultKind::timeout);
      case AttemptError::too_large:
        return fault(TransportFaultKind::too_large, static_cast<std::uint16_t>(std::min<std::uint32_t>(result.status, 65535)));
    }
    // Rejecting larger values here means that the 16-bit cast in send loses nothing.
    if (result.status >= 65536) return fault(TransportFaultKind::failure);
    // The libcurl exchange clears the offer flag when proxy_auth is set, because it answers the
    // challenge rounds itself, so this repeat serves exchanges that hand each 407 back.
    if (settings.proxy_auth && result.status == 407 && extra <= 1 && result.proxy_offers_negotiate_or_ntlm) continue;
    return result;
  }
}

TransportResult WinHttpTransport::send(const HttpRequest& request) {
  // The total time starts before the URL and header checks, and both exchange runs below use this
  // one deadline.
  const std::chrono::nanoseconds deadline = now_() + timeouts_.total;
  const auto target = transport_check_url(request.url(), policy_);
  if (!target) return fault(TransportFaultKind::failure);
  const auto block = http_header_block_encode(request.headers());
  if (!block) return fault(TransportFaultKind::failure);

  auto outcome = exchange(*target, request, *block, {.keep_alive = false, .proxy_auth = false, .deadline = deadline});
  // The first run never answers a challenge. Only an HTTPS target whose proxy offers a supported
  // scheme gets a second run, with a private session and a connection kept open, as NTLM ties its
  // handshake to one connection. In other cases the 407 goes to the caller as an ordinary
  // response.
  if (auto* first = std::get_if<AttemptResult>(&outcome);
      first != nullptr && first->status == 407 && target->https && first->proxy_offers_negotiate_or_ntlm) {
    outcome = exchange(*target, request, *block,
                       {.keep_alive = true, .proxy_auth = true, .private_session = true, .deadline = deadline});
  }
  if (auto* f = std::get_if<TransportFault>(&outcome)) return *f;
  AttemptResult& result = std::get<AttemptResult>(outcome);
  const auto status = static_cast<std::uint16_t>(result.status);
  HttpHeaderList headers = http_header_block_parse(result.head);
  const std::optional<std::uint64_t> declared = http_content_length(status, headers);
  // The limit is tested again here because another TransportExchange may not enforce it. A body of
  // exactly the limit is accepted.
  if ((declared && *declared > kBodyLimit) || result.body.size() > kBodyLimit) {
    return fault(TransportFaultKind::too_large, status);
  }
  // A declared length that differs from the bytes received means a cut or inconsistent body: 10
  // declared and 7 received is a failure, not a short response.
  if (declared && *declared != result.body.size()) return fault(TransportFaultKind::failure);
  return HttpResponse{status, std::move(headers), std::move(result.body)};
}

// ---------------------------------------------------------------------------
// libcurl

namespace {

// curl_global_init has to run before other libcurl use. The function-local static below makes it
// happen once, even when several threads construct exchanges together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal global;
  (void)global;
}

// The shared session: TLS sessions and DNS entries under one lock per kind.
class SharedSession {
 public:
  // A failed curl_share_init leaves a null handle, which callers must test through get() before
  // use. libcurl keeps the this pointer for its lock callbacks, so the object must stay at one
  // address; copying is deleted for that reason.
  SharedSession() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedSession::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedSession::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedSession() {
    // Cleanup may call the lock callbacks again. The mutexes are members and are destroyed only
    // after this body ends, so they still exist then.
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedSession*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<SharedSession*>(self)->mutex_for(data).unlock(); }
  // libcurl can hold the lock of one kind while it takes another, and these mutexes are not
  // recursive, so each shared kind has its own. Kinds without a case, such as the lock on the
  // share object itself, use other_.
  std::mutex& mutex_for(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_SSL_SESSION: return ssl_;
      case CURL_LOCK_DATA_DNS: return dns_;
      default: return other_;
    }
  }
  CURLSH* share_;
  std::mutex ssl_, dns_, other_;
};

// Owns the handle and the lists given to it. libcurl doesn't copy the lists, so the handle is
// cleaned up before they are freed.
struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* handle;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
};

// What the callbacks see of one transfer.
struct Transfer {
  // Must be the clock that produced the deadline.
  MonotonicNow now;
  std::chrono::nanoseconds deadline{};
  std::chrono::nanoseconds stall_limit{};
  std::chrono::nanoseconds last_progress{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool tunnel_pending = false;  // a CONNECT answer comes first
  bool too_large = false;
  bool stalled = false;
  std::uint32_t status = 0;
  std::string current_head;     // lines of the head being read
  std::string final_head;       // the last complete head without its status line
  // Set before the size check in on_header, so that a too_large result can still name the status.
  std::uint32_t final_status = 0;
  bool offers_negotiate_or_ntlm = false;
  Bytes body;
};

// Returns 0 unless three digits follow the first space. on_header treats a status below 200 as
// informational, so a malformed status line never becomes the final response.
std::uint32_t status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK"
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint32_t status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + static_cast<std::uint32_t>(line[i] - '0');
  }
  return status;
}

// Looks at every proxy-authenticate header and each comma-separated entry in it. For "Basic
// realm=x, NTLM" the first entry gives the scheme "Basic" and the second, with its space trimmed,
// gives "NTLM", so the answer is true. The header name is compared in lower case only, so parsed
// names must arrive that way.
bool offers_negotiate_or_ntlm(const HttpHeaderList& headers) {
  for (const HttpHeader& h : headers) {
    if (h.name != "proxy-authenticate") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const std::string_view scheme = part.substr(0, part.find(' '));
      if (iequals(scheme, "Negotiate") || iequals(scheme, "NTLM")) return true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

// libcurl calls this once per header line, line ending included and without a terminating zero.
// Returning any count other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A status line starts a new head, so lines of an earlier informational or proxy head don't leak
  // into the next one.
  if (line.starts_with("HTTP/")) {
    t.current_head.clear();
    t.status = status_of_line(line);
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    // The abort doesn't set too_large, so perform reports an oversized head as other.
    if (t.current_head.size() + n > kBodyLimit) return 0;  // an endless head
    t.current_head.append(line);
    return n;
  }
  // The head is complete. Informational heads and the proxy's tunnel answer
  // don't count as the response.
  if (t.status < 200) return n;
  const HttpHeaderList headers = http_header_block_parse(t.current_head);
  // On an HTTPS transfer through a proxy the first complete head answers the CONNECT. It is stored
  // in case it is a refusal; after a 200 the status returns to 0 until the target's own head
  // arrives and replaces it.
  if (t.tunnel_pending) {
    t.tunnel_pending = false;
    t.final_status = t.status;
    t.final_head = t.current_head;
    t.offers_negotiate_or_ntlm = t.status == 407 && offers_negotiate_or_ntlm(headers);
    if (t.status == 200) t.final_status = 0;  // tunnel established: the real answer follows
    return n;
  }
  t.final_status = t.status;
  t.final_head = t.current_head;
  t.offers_negotiate_or_ntlm = t.status == 407 && offers_negotiate_or_ntlm(headers);
  // A body declared too large is refused before any of it is read.
  if (const auto declared = http_content_length(static_cast<std::uint16_t>(std::min<std::uint32_t>(t.status, 65535)),
                                                headers);
      declared && *declared > kBodyLimit) {
    t.too_large = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before the insert, so the stored body never exceeds the limit even when no length was
  // declared.
  if (t.body.size() + n > kBodyLimit) {
    t.too_large = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  return n;
}

// The read-write limit as a stall check, and the overall deadline.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  const std::chrono::nanoseconds now = t.now();
  // Movement in either direction restarts the stall timer, so a slow but steady transfer is ended
  // only by the deadline.
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.last_progress = now;
  }
  // With a stall limit of 20 s and the last byte moved at 5 s, the transfer is aborted at the
  // first call from 25 s on. The stalled flag lets perform tell this abort apart from others and
  // report a time-out.
  if (now >= t.deadline || now - t.last_progress >= t.stall_limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Every socket passes the dial guard first, so a test build reaches loopback only.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // A true result refuses the destination. The test sees the address actually being connected to,
  // after name resolution, and applies to a proxy's address as well.
  if (norvale::platform::CheckDestinationAllowed(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  // The close-on-exec flag keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_address_literal(const std::string& host) { return !literal_addresses_only(host).empty(); }

class CurlExchange final : public TransportExchange {
 public:
  explicit CurlExchange(CurlExchangeSettings settings) : settings_(std::move(settings)) { ensure_curl_global(); }

  AttemptResult perform(const TransportTarget& target, const HttpRequest& request, std::string_view header_block,
                        const AttemptSettings& settings) override {
    // Declared before the easy handle so that it is destroyed after it: a share object can't be
    // cleaned up while a handle still uses it. Holding the pointer also keeps the session alive
    // for the whole transfer.
    std::shared_ptr<SharedSession> session;
    if (!settings.private_session) {
      session = shared_session();
      if (!session || session->get() == nullptr) return {.error = AttemptError::other};
    }
    Easy easy;
    if (easy.handle == nullptr) return {.error = AttemptError::other};
    CURL* h = easy.handle;
    Transfer t;
    t.now = settings_.now;
    t.deadline = settings.deadline;
    t.stall_limit = std::chrono::milliseconds(settings.read_write_ms);
    // The stall timer starts now, so time spent connecting counts towards it.
    t.last_progress = t.now();
    t.tunnel_pending = target.https && !settings_.proxy.empty();

    const std::string url = std::string(target.https ? "https://" : "http://") + target.host + ":" +
                            std::to_string(target.port) + target.object;
    // Each option result is folded into ok and tested once before the transfer, so a single
    // rejected option, such as a verification setting, means nothing is sent.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // Without this libcurl would squash "/../" and "/./" and request a different path from the one
    // that was checked.
    ok &= curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, target.https ? "https" : "http") == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Keeps libcurl from using signals for time-outs, which doesn't work in a process with several
    // threads.
    ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (settings_.ca_pem) {
      // The copy flag lets libcurl keep its own copy of the certificate, so the local blob may go
      // out of scope.
      curl_blob blob{settings_.ca_pem->data(), settings_.ca_pem->size(), CURL_BLOB_COPY};
      ok &= curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
      // Drops the CA directory libcurl may have been built with, which would otherwise add trusted
      // roots beside the given certificate.
      ok &= curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    } else {
      const std::string bundle(kSystemCaBundle);
      ok &= curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str()) == CURLE_OK;
      ok &= curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    // The environment's proxy variables are never read.
    ok &= curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy.c_str()) == CURLE_OK;
    // With no proxy, "*" exempts every host. With one, the empty string exempts none and also
    // keeps a no_proxy variable from being consulted.
    ok &= curl_easy_setopt(h, CURLOPT_NOPROXY, settings_.proxy.empty() ? "*" : "") == CURLE_OK;
    if (settings.proxy_auth) {
      ok &= curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)) == CURLE_OK;
      // An empty user name and password makes libcurl start the handshake with the credentials of
      // the current login.
      ok &= curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":") == CURLE_OK;
    }
    if (!settings.keep_alive) {
      ok &= curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
      ok &= curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    }
    if (session) ok &= curl_easy_setopt(h, CURLOPT_SHARE, session->get()) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_ms)) == CURLE_OK;
    const auto remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.deadline - t.now()).count();
    // Raised to at least 1 because 0 would switch the overall time limit off.
    ok &= curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(remaining_ms, 1))) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
    // Progress calls are off by default; without this line on_progress would never run and stalls
    // would go unnoticed.
    ok &= curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;

    // Only the caller's headers: libcurl's Accept and Expect are removed, and
    // it sends no User-Agent unless asked.
    std::size_t start = 0;
    // Splits the block into one list entry per line. The last line may lack its "\r\n": find then
    // returns npos, substr stops at the end of the block and the loop ends.
    while (start < header_block.size()) {
      const std::size_t end = header_block.find("\r\n", start);
      const std::string line(header_block.substr(start, end - start));
      easy.headers = curl_slist_append(easy.headers, line.c_str());
      start = end == std::string_view::npos ? header_block.size() : end + 2;
    }
    easy.headers = curl_slist_append(easy.headers, "Accept:");
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    ok &= easy.headers != nullptr && curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers) == CURLE_OK;
    if (request.method() == HttpMethod::post) {
      ok &= curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
      ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size())) ==
            CURLE_OK;
      // libcurl reads the body from the request's own memory, so the request must outlive the
      // transfer. An empty body passes "" because a null pointer would make libcurl ask its read
      // callback for data.
      ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body().empty() ? "" : reinterpret_cast<const char*>(
                                                                                     request.body().data())) == CURLE_OK;
    } else {
      ok &= curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    // Names resolve through the platform's resolver, never the system's.
    std::string bare_host = target.host;
    // The literal test wants the address without brackets: "[::1]" becomes "::1".
    if (bare_host.starts_with('[')) bare_host = bare_host.substr(1, bare_host.size() - 2);
    if (!is_address_literal(bare_host)) {
      const std::vector<std::string> addresses = settings_.resolve ? settings_.resolve(target.host)
                                                                   : std::vector<std::string>{};
      // A name without addresses fails here, so libcurl never gets to look it up itself.
      if (addresses.empty()) return {.error = AttemptError::other};
      std::string entry = target.host + ":" + std::to_string(target.port) + ":";
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        entry += (i ? "," : "") + (addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i]);
      }
      easy.resolve = curl_slist_append(nullptr, entry.c_str());
      ok &= easy.resolve != nullptr && curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve) == CURLE_OK;
    }
    if (!ok) return {.error = AttemptError::other};

    const CURLcode code = curl_easy_perform(h);
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    AttemptResult out;
    // With proxy authentication on, libcurl has already answered the proxy's
    // challenge rounds within this transfer: a 407 now is the proxy's last word.
    out.proxy_offers_negotiate_or_ntlm = t.offers_negotiate_or_ntlm && !settings.proxy_auth;
    // Tested before the result code because libcurl reports a refused tunnel as an error, which
    // would hide the proxy's answer.
    if (connect_code == 407) {
      // The proxy refused the tunnel: its answer is the response.
      out.status = 407;
      out.head = std::move(t.final_head);
      return out;
    }
    // Also goes before the result code: the callbacks stop the transfer by returning a short
    // count, which libcurl reports as a plain write error and the switch would turn into other.
    if (t.too_large) {
      out.error = AttemptError::too_large;
      out.status = t.final_status;
      return out;
    }
    switch (code) {
      case CURLE_OK: break;
      case CURLE_OPERATION_TIMEDOUT: return {.error = AttemptError::timeout};
      case CURLE_ABORTED_BY_CALLBACK: return {.error = t.stalled ? AttemptError::timeout : AttemptError::other};
      // The server closed the connection without sending a byte. The retry loop then sends the
      // request again, whatever its method.
      case CURLE_GOT_NOTHING: return {.error = AttemptError::resend};
      default: return {.error = AttemptError::other};
    }
    out.status = t.final_status;
    out.head = std::move(t.final_head);
    out.body = std::move(t.body);
    return out;
  }

 private:
  // Creates the session on first use under the lock, so concurrent sends get the same one.
  std::shared_ptr<SharedSession> shared_session() {
    std::lock_guard lock(mutex_);
    if (!session_) {
      auto made = std::make_shared<SharedSession>();
      if (made->get() == nullptr) return nullptr;  // the next send tries again
      session_ = std::move(made);
    }
    return session_;
  }

  CurlExchangeSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<SharedSession> session_;
};

}  // namespace

std::shared_ptr<TransportExchange> curl_exchange(CurlExchangeSettings settings) {
  return std::make_shared<CurlExchange>(std::move(settings));
}

}  // namespace mivo::windows
