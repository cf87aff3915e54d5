// The redirect loop, the per-hop transport and name resolution, and the pool of
// multi handles that keeps connections between calls (see client.h).
#include "internal/network/http/client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "internal/network/http/status_text.h"
#include "internal/network/http/transfer.h"
#include "internal/network/http/url.h"

namespace norvale::network {

const Error ErrResponseTooLarge = Error::Sentinel("response exceeds size limit");
const Error ErrUpstreamStatus = Error::Sentinel("upstream HTTP request failed");

namespace {

// The client constructor runs this before any handle is made, and call_once keeps clients built on
// several threads from initialising the library twice.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Limits the handles kept between calls, not the calls that may run at once.
constexpr std::size_t kMaxIdleMultis = 4;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that identify the caller to one origin and must not follow it elsewhere.
constexpr const char* kSensitiveHeaders[] = {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"};

}  // namespace

// State shared by all copies of a client. `mu` guards only `idle`; the other fields are set while
// the client is being built and are then read without the lock.
struct Client::Shared {
  TransportSource source;
  ClientOptions options;
  std::optional<std::string> ca_pem;

  std::mutex mu;
  std::vector<CURLM*> idle;  // each keeps its own connections for reuse

  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  // Takes the most recently returned handle, or makes a new one when none is idle. Null means that
  // creation failed. A taken handle belongs to one call until Give.
  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    // Beyond the limit the handle is closed, after the lock is released so that closing its
    // connections does not hold up other calls.
    curl_multi_cleanup(m);
  }
};

Client::Client(TransportSource source, ClientOptions options) {
  InitCurlOnce();
  shared_ = std::make_shared<Shared>();
  shared_->source = std::move(source);
  shared_->options = std::move(options);
}

Client Client::ForTesting(TransportSource source, ClientOptions options, std::string ca_pem) {
  Client c(std::move(source), std::move(options));
  c.shared_->ca_pem = std::move(ca_pem);
  return c;
}

Duration Client::timeout() const { return shared_->options.timeout; }

void Client::CloseIdleConnections() const {
  std::vector<CURLM*> idle;
  {
    std::lock_guard lock(shared_->mu);
    // Empties the list under the lock and closes the handles outside it. Handles in use by running
    // calls are not in the list and are returned to it later as usual.
    idle.swap(shared_->idle);
  }
  for (CURLM* m : idle) curl_multi_cleanup(m);
}

// Every failure is reported in the Response, as an error with its class. Each pass of the loop
// makes one request and either returns or sets up the next hop.
Response Client::Do(const Context& caller, const Request& request, std::int64_t limit, const BodySink& sink) const {
  const Shared& s = *shared_;
  // One time limit covers the whole call: all hops, their lookups and their bodies.
  auto [ctx, cancel] = WithTimeout(caller, s.options.timeout);
  ScopedCancel cancel_on_return(cancel);

  // The context's error as the caller should see it: its own cancellation or
  // deadline unchanged, this client's time limit named as such.
  auto ended = [&](const std::string& method, const std::string& url) -> Error {
    // The caller's context is asked first, so its own cancellation or deadline is not reported as
    // this client's limit.
    if (Error err = caller.Err()) return err;
    return Errorf("{} {}: {} (client time limit {})", method, UrlForMessage(url), ErrDeadlineExceeded,
                  FormatDuration(s.options.timeout));
  };

  // The class of an ended context: a cancellation of the caller's, else a deadline.
  auto ended_class = [&]() {
    return Is(caller.Err(), ErrCanceled) ? FailureClass::kCanceled : FailureClass::kTimeout;
  };

  // One handle serves all hops of the call, so a redirect to the same host can reuse the
  // connection.
  CURLM* multi = shared_->Take();
  if (!multi) return Response{.error = Error::New("start HTTP transfer: out of memory"), .failure = FailureClass::kTransport};
  // Gives the handle back on every return path below.
  struct Return {
    Shared& s;
    CURLM* m;
    ~Return() { s.Give(m); }
  } give_back{*shared_, multi};

  Request current = request;
  Response resp;
  for (int made = 1;; ++made) {
    // Starts clean on each hop, so the status and headers of a redirect do not show up in the
    // result of the next request.
    resp = Response{.url = current.url};
    const std::string& method = current.method;
    auto url = ParseUrl(current.url);
    if (!url.ok()) {
      resp.error = Errorf("{} {}: {}", method, UrlForMessage(current.url), url.error());
      resp.failure = FailureClass::kRequest;
      return resp;
    }
    // Redirect targets come through here too, so a Location with another scheme is refused even if
    // the policy lets it pass.
    if (url->scheme != "http" && url->scheme != "https") {
      resp.error = Errorf("{} {}: unsupported protocol scheme {}", method, UrlForMessage(current.url), Quote(url->scheme));
      resp.failure = FailureClass::kRequest;
      return resp;
    }
    if (ctx.Done()) {
      resp.error = ended(method, current.url);
      resp.failure = ended_class();
      return resp;
    }

    // Each hop takes its transport afresh (a bound transport may look up the
    // physical adapter again) and resolves its own host through it.
    auto transport = s.source(ctx);
    if (!transport.ok()) {
      resp.error = ctx.Done() ? ended(method, current.url) : transport.error();
      resp.failure = ctx.Done() ? ended_class() : FailureClass::kConnect;
      return resp;
    }
    std::string host = url->host;
    // A host in brackets is an IPv6 literal, and it is refused without a lookup.
    if (host.starts_with('[')) {
      resp.error = Errorf("{} {}: no IPv4 address for host {}", method, UrlForMessage(current.url), host);
      resp.failure = FailureClass::kResolve;
      return resp;
    }
    // With a connect limit of the request's own, the lookup counts against it.
    Context lookup_ctx = ctx;
    CancelFunc end_lookup = [] {};
    // Derived from the call's context, so the lookup ends at whichever limit comes first.
    if (current.connect_timeout) std::tie(lookup_ctx, end_lookup) = WithTimeout(ctx, *current.connect_timeout);
    auto addresses = transport->resolve ? transport->resolve(lookup_ctx, host) : Result<std::vector<std::string>>(Error::New("transport has no resolver"));
    // Must be read before `end_lookup`, which cancels the lookup context and would make every
    // failed lookup look expired.
    const bool lookup_expired = lookup_ctx.Done() && !ctx.Done();
    end_lookup();
    if (!addresses.ok()) {
      if (ctx.Done()) {
        resp.error = ended(method, current.url);
        resp.failure = ended_class();
      } else if (lookup_expired) {
        resp.error = Errorf("{} {}: lookup {}: {} (connect limit {})", method, UrlForMessage(current.url), host,
                            ErrDeadlineExceeded, FormatDuration(*current.connect_timeout));
        resp.failure = FailureClass::kTimeout;
      } else {
        resp.error = Errorf("{} {}: lookup {}: {}", method, UrlForMessage(current.url), host, addresses.error());
        resp.failure = FailureClass::kResolve;
      }
      return resp;
    }

    TransferSetup setup{
        .request = &current,
        .transport = *transport,
        .addresses = *addresses,
        .host = host,
        .port = url->port,
        .limit = limit,
        .sink = &sink,
        .ca_pem = &s.ca_pem,
    };
    TransferResult hop = RunTransfer(ctx, multi, setup);
    resp.local_ip = hop.local_ip;
    // No response arrived, so there is no status to report, only the error and the local address.
    if (!hop.answered) {
      resp.error = hop.context_ended ? ended(method, current.url)
                                     : Errorf("{} {}: {}", method, UrlForMessage(current.url), hop.error);
      resp.failure = hop.context_ended ? ended_class() : hop.failure;
      return resp;
    }
    resp.status = hop.status;
    resp.local_ip = hop.local_ip;
    resp.status_text = StatusText(hop.status, hop.reason);
    resp.headers = std::move(hop.headers);
    resp.body_bytes = hop.body_bytes;

    std::string location = resp.headers.Get("Location");
    // A redirect without a Location, without a policy or with `no_redirects` set is not followed
    // and is handled below like any other status.
    if (IsRedirect(hop.status) && !location.empty() && s.options.redirect && !current.no_redirects) {
      auto target = ResolveReference(current.url, location);
      if (!target.ok()) {
        resp = Response{.url = current.url, .error = Errorf("{} {}: {}", method, UrlForMessage(current.url), target.error()),
                        .failure = FailureClass::kTransport};
        return resp;
      }
      // `made` counts the requests sent so far, so the policy sees 1 at the first redirect.
      RedirectHop next_hop{.url = target->text, .scheme = target->scheme, .requests_made = made};
      if (Error refused = s.options.redirect(next_hop)) {
        // The error names the refused target, while `url` stays at the address that sent the
        // redirect. The redirect's status and headers are dropped.
        resp = Response{.url = current.url, .error = Errorf("{} {}: {}", method, UrlForMessage(target->text), refused),
                        .failure = FailureClass::kTransport};
        return resp;
      }
      Request next = current;
      next.url = target->text;
      // These three turn a POST into a GET without a body, and the headers describing the body go
      // with it. 307 and 308 repeat the method and body unchanged.
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.headers.Del("Content-Type");
        next.headers.Del("Content-Length");
      }
      // Compares with the origin of the first request, not of the previous hop. Headers once
      // removed stay removed, even if a later redirect returns to that origin.
      auto first = ParseUrl(request.url);
      if (!first.ok() || first->Origin() != target->Origin()) {
        for (const char* name : kSensitiveHeaders) next.headers.Del(name);
      }
      current = std::move(next);
      continue;
    }

    // Only 200 counts as success unless the request accepts any status, so a 204 is an error too.
    // The status, headers and body size stay in the response either way.
    if (hop.status != 200 && !hop.error && !current.any_status) {
      resp.error = Errorf("{}: {}", ErrUpstreamStatus, resp.status_text);
      resp.failure = FailureClass::kTransport;
    } else if (hop.error) {
      // The response had begun but did not complete. This error takes precedence over the status,
      // and a failure without a class of its own counts as a transport failure.
      resp.error = hop.context_ended ? ended(method, current.url) : hop.error;
      resp.failure = hop.context_ended                      ? ended_class()
                     : hop.failure != FailureClass::kNone ? hop.failure
                                                          : FailureClass::kTransport;
    }
    return resp;
  }
}

}  // namespace norvale::network
