// One HTTP exchange over libcurl (see transfer.h).
#include "internal/network/http/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/network/control.h"
#include "platform/dialguard/dial_guard.h"

namespace norvale::network {

namespace {

// State one exchange shares with libcurl's callbacks.
struct Exchange {
  // Borrowed: the setup and the request it points to must outlive the transfer, as the callbacks
  // read both.
  const TransferSetup* setup = nullptr;
  // The setup's addresses in binary form, which OnOpenSocket compares with each address libcurl
  // wants to connect to.
  std::vector<in_addr> allowed;
  // Cleared at each status line, so anything that must survive the final answer's arrival is kept
  // outside it or set after the loop.
  TransferResult result;
  bool in_headers = false;   // a status line was seen and its headers are being read
  bool stopped_at_head = false;  // we ended the transfer after the headers of a non-200 answer
  bool reading_body = false;     // the final answer's body goes to the sink
  bool too_large = false;
  bool cut = false;  // the body reached the limit and was cut there, as asked
  // A callback can only tell libcurl to stop. The real reason is kept in these three errors and
  // picked up by RunTransfer afterwards.
  Error sink_error;
  Error socket_error;
  Error head_error;  // the request's on_head refused the answer
  // Stall detection, once the connection is up: when a byte last moved.
  bool connected = false;
  bool stalled = false;
  std::chrono::steady_clock::time_point last_move{};
  // The byte totals OnProgress saw last, kept to tell real movement from a mere repeat of the
  // call.
  curl_off_t moved_down = 0;
  curl_off_t moved_up = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Lets a context's end wake the multi handle from any thread, and never after
// the handle is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    // The lock is held during the wake-up itself, so Detach cannot return while another thread is
    // still using the handle.
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Returns a view into the caller's buffer, so whatever must outlive the callback has to be copied.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "HTTP/1.1 429 Too Many Requests": code and reason; false when malformed.
bool ParseStatusLine(std::string_view line, int& code, std::string& reason) {
  line = TrimLine(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3) return false;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + 3, code);
  // All three characters must be digits: "4x9" stops the parser early and is refused. The check
  // below refuses a longer number such as "2000".
  if (ec != std::errc() || p != rest.data() + 3) return false;
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() != ' ') return false;
  // The reason may be empty: "HTTP/1.1 200" is accepted with just its code.
  reason = std::string(TrimLine(rest));
  return true;
}

bool IsRedirectStatus(int status) { return status >= 300 && status < 400; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->last_move = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // An exchange can bring several heads, such as a 100 before the 200. Starting over here keeps
    // the interim answer's fields out of the final result.
    ex->result = TransferResult{};
    ex->reading_body = false;
    // Returning less than the line's length makes libcurl abort; with nothing answered yet,
    // RunTransfer reports that as a transport failure.
    if (!ParseStatusLine(line, ex->result.status, ex->result.reason)) return 0;
    ex->in_headers = true;
    return len;
  }
  if (!ex->in_headers) return len;  // trailers of a chunked body
  std::string_view trimmed = TrimLine(line);
  // The empty line ends the head. Everything that depends on the complete status and fields is
  // decided here, before the first body byte.
  if (trimmed.empty()) {
    ex->in_headers = false;
    int status = ex->result.status;
    if (status >= 100 && status < 200) return len;  // an interim answer; the final one follows
    ex->result.answered = true;
    ex->last_move = std::chrono::steady_clock::now();
    const Request& head_req = *ex->setup->request;
    // A redirect that may still be followed is not shown to on_head, as it is not the final
    // answer. With no_redirects set it is final, so the callback sees it.
    if (head_req.on_head && !(IsRedirectStatus(status) && !head_req.no_redirects)) {
      if (Error err = head_req.on_head(status, ex->result.headers)) {
        ex->head_error = err;
        return 0;
      }
    }
    const bool redirect = status >= 300 && status < 400;
    const Request& req = *ex->setup->request;
    // By default only a 200 is read. A 404 is read with read_failure_body or any_status, a 302
    // with any_status alone.
    ex->reading_body = status == 200 || (req.read_failure_body && !redirect) || req.any_status;
    if (!ex->reading_body) {
      ex->stopped_at_head = true;
      return 0;  // the body of a failure is neither read nor kept, unless asked for
    }
    std::string declared = ex->result.headers.Get("Content-Length");
    std::int64_t length = 0;
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    // Fails early when the declared length is already over the limit, before the sink gets
    // anything. A missing or unparsable value such as "12x" is passed over here, and OnBody then
    // counts the real bytes.
    if (!declared.empty() && ec == std::errc() && p == declared.data() + declared.size() && length > ex->setup->limit &&
        !req.cut_at_limit) {
      ex->too_large = true;
      return 0;
    }
    return len;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;  // not a field; ignored as most clients do
  ex->result.headers.Add(std::string(TrimLine(trimmed.substr(0, colon))), std::string(TrimLine(trimmed.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->last_move = std::chrono::steady_clock::now();
  if (!ex->reading_body) return 0;
  // A body of exactly the limit passes. With a limit of 1000 and 900 bytes delivered, a block of
  // 200 goes over and leaves room for 100.
  if (ex->result.body_bytes + static_cast<std::int64_t>(len) > ex->setup->limit) {
    if (!ex->setup->request->cut_at_limit) {
      ex->too_large = true;
      return 0;
    }
    // Hand over what fits, then end the transfer as if the body ended there.
    auto room = static_cast<size_t>(std::max<std::int64_t>(0, ex->setup->limit - ex->result.body_bytes));
    // When the limit was reached exactly by the block before, room is 0 and the sink is not called
    // with an empty piece.
    if (room > 0 && ex->setup->sink && *ex->setup->sink) {
      if (Error err = (*ex->setup->sink)(std::string_view(data, room))) {
        ex->sink_error = err;
        return 0;
      }
    }
    ex->result.body_bytes += static_cast<std::int64_t>(room);
    ex->cut = true;
    return 0;
  }
  if (ex->setup->sink && *ex->setup->sink) {
    if (Error err = (*ex->setup->sink)(std::string_view(data, len))) {
      ex->sink_error = err;
      return 0;
    }
  }
  // Counted only once the sink has accepted the block, so a refused one does not appear in the
  // total.
  ex->result.body_bytes += static_cast<std::int64_t>(len);
  return len;
}

// Every socket libcurl opens: IPv4 only, to an address our resolver gave, past
// the destination guard, pinned to the transport's interface.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  // Raised before the checks, so the flag tells that a connection was attempted, even one refused
  // here. A request served over a pooled connection opens no socket and leaves it as it was.
  if (std::atomic<bool>* flag = ex->setup->request->connection_flag) flag->store(true);
  if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) {
    ex->socket_error = Error::New("only IPv4 connections are allowed");
    return CURL_SOCKET_BAD;
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
  // Matches the address only, not the port. It ties the connection to the addresses given for this
  // very transfer, whatever else libcurl may have in its name cache.
  bool resolved = std::any_of(ex->allowed.begin(), ex->allowed.end(),
                              [sin](const in_addr& a) { return a.s_addr == sin->sin_addr.s_addr; });
  if (!resolved) {
    ex->socket_error = Error::New("destination was not resolved by the transport's resolver");
    return CURL_SOCKET_BAD;
  }
  if (Error err = platform::CheckDestinationAllowed(&address->addr, address->addrlen)) {
    ex->socket_error = err;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    ex->socket_error = Error::Sys(errno, "socket");
    return CURL_SOCKET_BAD;
  }
  // Applied before the descriptor is handed over, and so before libcurl connects it. Until the
  // return below the socket is ours, which is why a failure has to close it here.
  if (Error err = control(ex->setup->transport.interface_index)(fd)) {
    ::close(fd);
    ex->socket_error = err;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Only asked for when the request wants its header flag: libcurl reports the
// request's header block here once it has gone out. Writes nothing.
int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // In verbose mode libcurl reports many other kinds of events through this callback too; they are
  // ignored.
  if (type == CURLINFO_HEADER_OUT) {
    if (std::atomic<bool>* flag = ex->setup->request->header_flag) flag->store(true);
  }
  return 0;
}

// The connection is up (TLS included) and the request is about to go out:
// from here on the stall limit applies.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->last_move = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Progress in either direction counts as movement for the stall limit.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl also calls this while nothing happens, so only a changed total may push back the stall
  // limit. The return value 0 lets the transfer go on.
  if (dlnow != ex->moved_down || ulnow != ex->moved_up) {
    ex->moved_down = dlnow;
    ex->moved_up = ulnow;
    ex->last_move = std::chrono::steady_clock::now();
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one line and keeps ownership straight. On failure curl_slist_append leaves the old list
// alone, so the list still owns it. On success it usually returns the same head pointer, so the
// old one has to be released first, or reset would free the list it is about to hold.
bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The request's own header lines; libcurl's defaults that a caller did not ask
// for (Accept, Expect, a form Content-Type) are suppressed.
bool BuildHeaders(const Request& req, Slist& out) {
  for (const auto& [name, value] : req.headers.Fields()) {
    // In libcurl's notation "Name;" sends a field with an empty value, whereas "Name:" with
    // nothing after it removes the field, which is what the loop below relies on.
    if (!Append(out, value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  for (const char* suppressed : {"Accept", "Expect", "Content-Type"}) {
    if (!req.headers.Has(suppressed) && !Append(out, std::string(suppressed) + ":")) return false;
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Puts the whole request on the easy handle. libcurl follows no redirect itself, so a 3xx comes
// back as a result for the caller to judge, and the empty proxy setting keeps proxy variables in
// the environment from taking effect. The header list, the resolve list, the exchange and the
// request body are passed as bare pointers and must stay alive as long as the handle.
Error Setup(CURL* easy, Exchange& ex, const Slist& headers, const Slist& resolve) {
  const TransferSetup& s = *ex.setup;
  const Request& req = *s.request;
  const Transport& t = s.transport;
  CURLcode rc = CURLE_OK;
  // Keeps the first failure and skips every later option, so a single check at the end is enough.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_ERRORBUFFER, ex.errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  set(CURLOPT_RESOLVE, resolve.get());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Given certificates take the place of libcurl's default CA file. CURL_BLOB_COPY makes libcurl
  // take its own copy, so the local blob may go out of scope.
  if (s.ca_pem && s.ca_pem->has_value()) {
    curl_blob blob{const_cast<char*>((*s.ca_pem)->data()), (*s.ca_pem)->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  // The request's own limit goes before the transport's. A limit below one millisecond would be
  // cut to 0, hence the lower bound of 1.
  const Duration connect_limit = req.connect_timeout.value_or(t.connect_timeout);
  // libcurl reads 0 as its own default: the smallest limit it can express instead.
  set(CURLOPT_CONNECTTIMEOUT_MS,
      std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit).count())));
  // Without a stall limit none of this is installed, so connected stays false and the loop in
  // RunTransfer does no idle check.
  if (req.stall_limit > Duration::zero()) {
    set(CURLOPT_PREREQFUNCTION, &OnPrereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (t.keep_alive) {
    // Whole seconds are the unit here: 500 ms would be cut to 0 and is raised to 1.
    long secs = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*t.keep_alive).count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_HTTPHEADER, headers.get());
  // Both options are needed: the first keeps the request from taking a pooled connection, the
  // second keeps its own from being pooled afterwards.
  if (req.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.header_flag) {
    // The debug callback is called only in verbose mode; ours replaces libcurl's
    // own output, so nothing is printed.
    set(CURLOPT_DEBUGFUNCTION, &OnDebug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(&ex));
    set(CURLOPT_VERBOSE, 1L);
  }
  // A GET with a body does not fit this branch. It goes to the last one, where the body options
  // would make it a POST and CUSTOMREQUEST puts the method name back.
  if (req.method == "GET" && req.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and PATCH pass a size even when the body is empty, so they are sent with a length
    // of 0. The explicit size also lets a body contain zero bytes.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      set(CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (rc != CURLE_OK) return Errorf("configure HTTP transfer: {}", curl_easy_strerror(rc));
  return {};
}

// Used only for failures before an answer arrived. The connect limit is the one time limit set on
// the handle, so a libcurl time-out here means that connecting took too long; stalls are found by
// the loop in RunTransfer.
FailureClass Classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureClass::kResolve;
    case CURLE_COULDNT_CONNECT:
      return FailureClass::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureClass::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureClass::kTLS;
    default:
      return FailureClass::kTransport;
  }
}

std::string CurlText(const Exchange& ex, CURLcode rc) {
  // The buffer holds the detailed message for this transfer, but libcurl may leave it empty; the
  // general text for the code then stands in.
  return ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

TransferResult RunTransfer(const Context& ctx, CURLM* multi, const TransferSetup& setup) {
  Exchange ex;
  ex.setup = &setup;
  for (const auto& a : setup.addresses) {
    in_addr addr{};
    if (::inet_pton(AF_INET, a.c_str(), &addr) == 1) ex.allowed.push_back(addr);
  }
  auto fail = [&ex](Error err) {
    ex.result.error = std::move(err);
    ex.result.failure = FailureClass::kTransport;
    return ex.result;
  };
  if (ex.allowed.empty()) {
    TransferResult r = fail(Errorf("no IPv4 address for host {}", setup.host));
    r.failure = FailureClass::kResolve;
    return r;
  }

  Slist headers, resolve;
  if (!BuildHeaders(*setup.request, headers)) return fail(Error::New("configure HTTP transfer: out of memory"));
  std::string entry = fmt::format("{}:{}:{}", setup.host, setup.port, fmt::join(setup.addresses, ","));
  if (!Append(resolve, entry)) return fail(Error::New("configure HTTP transfer: out of memory"));

  // Declared after the exchange and the lists, so it is destroyed before them; the handle holds
  // pointers to all three.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::New("configure HTTP transfer: out of memory"));
  if (Error err = Setup(easy.get(), ex, headers, resolve)) return fail(err);

  if (CURLMcode mc = curl_multi_add_handle(multi, easy.get()); mc != CURLM_OK) {
    return fail(Errorf("start HTTP transfer: {}", curl_multi_strerror(mc)));
  }
  // The callback shares ownership, so the waker still exists if the context ends on another thread
  // just as this function returns.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  Subscription wake_on_end = ctx.OnDone([waker] { waker->Wake(); });

  bool finished = false;
  CURLcode rc = CURLE_OK;
  Error multi_error;
  for (;;) {
    // Tested at the top of each round, so a context that has already ended sends nothing, and one
    // that ends during the wait is noticed right after the wake-up.
    if (ctx.Done()) break;
    int running = 0;
    // Does not block. The header, body and socket callbacks run inside this call on the current
    // thread, which is why the exchange needs no lock.
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      multi_error = Errorf("run HTTP transfer: {}", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
        finished = true;
        // Copied at once, because the message is no longer valid after the next read or once the
        // handle is removed.
        rc = msg->data.result;
      }
    }
    if (finished || running == 0) break;
    int wait_ms = 1000;
    if (setup.request->stall_limit > Duration::zero() && ex.connected) {
      auto idle = std::chrono::steady_clock::now() - ex.last_move;
      if (idle >= setup.request->stall_limit) {
        ex.stalled = true;
        break;
      }
      // With a limit of 200 ms and 50 ms idle, the wait is 150 ms. Rounding up and the minimum of
      // 1 prevent a busy loop over a fraction of a millisecond; the maximum keeps a round to one
      // second.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(setup.request->stall_limit - idle).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000));
    }
    // Returns early on socket activity or when the waker calls curl_multi_wakeup, so a cancelled
    // context need not wait for the time to run out.
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      multi_error = Errorf("wait for HTTP transfer: {}", curl_multi_strerror(mc));
      break;
    }
  }
  // The order matters: first no new callback can start, then Detach waits out one that is already
  // running. After that the caller may dispose of the multi handle.
  wake_on_end.Reset();
  waker->Detach();
  char* local_ip = nullptr;
  // The string belongs to the easy handle, so it is copied while that still exists. Setting it
  // after the loop also keeps OnHeader from clearing it.
  if (curl_easy_getinfo(easy.get(), CURLINFO_LOCAL_IP, &local_ip) == CURLE_OK && local_ip != nullptr) {
    ex.result.local_ip = local_ip;
  }
  curl_multi_remove_handle(multi, easy.get());

  TransferResult& r = ex.result;
  // A stall is decided by the loop and not by libcurl, so there is no result code to look at. What
  // had arrived by then stays in the result.
  if (ex.stalled) {
    r.error = Errorf("no data moved for {} ({})", FormatDuration(setup.request->stall_limit), ErrDeadlineExceeded);
    r.failure = FailureClass::kTimeout;
    return r;
  }
  if (!finished) {
    if (multi_error) {
      r.error = multi_error;
    } else {
      r.error = ctx.Err();
      r.context_ended = true;
    }
    if (!r.error) r.error = Error::New("HTTP transfer ended without a result");
    r.failure = multi_error ? FailureClass::kTransport : FailureClass::kNone;
    return r;
  }
  // Reasons of our own come before the result code: when a callback stops the transfer, libcurl
  // only reports a general write error, which would hide the cause.
  if (ex.head_error) {
    r.error = ex.head_error;
  } else if (ex.too_large) {
    r.error = ErrResponseTooLarge;
  } else if (ex.sink_error) {
    r.error = ex.sink_error;
  } else if (ex.stopped_at_head || ex.cut) {
    // a non-200 answer: its headers are the result; or a body cut at the limit as asked
  } else if (rc != CURLE_OK) {
    // Looked at only once the transfer has failed, so an address refused by OnOpenSocket does no
    // harm when another one connected.
    if (ex.socket_error && !r.answered) {
      r.error = ex.socket_error;
      r.failure = FailureClass::kConnect;
    } else if (r.answered) {
      // The head had already arrived, so this is a broken body and not a failed connection; its
      // class is filled in at the end.
      r.error = Errorf("read response body: {}", CurlText(ex, rc));
    } else {
      r.error = Error::New(CurlText(ex, rc));
      r.failure = Classify(rc);
    }
  } else if (!r.answered) {
    r.error = Error::New("no HTTP answer");
  }
  // Gives a class to the errors that set none above, such as a body over the limit or a refusal by
  // on_head or the sink.
  if (r.error && r.failure == FailureClass::kNone) r.failure = FailureClass::kTransport;
  return r;
}

}  // namespace norvale::network
