// A scripted attribution back end for tests. It is a host transport in both of
// the library's forms, the C `cTransport` record and the raw transport under the
// checking transport, and answers inside `send`, on the caller's thread (the
// runtime's worker), so nothing is ever dialled: its origin is an https origin
// under ".test".
//
// It routes by method and path and records every request with whether its
// signature verified. Signatures are checked with this fixture's own canonical
// text and OpenSSL ES256 against the key the installation registered at
// bootstrap; a repeated nonce, an unknown installation or a bad signature is
// 401 {"error":"invalid_signature"}. Built in: the bootstrap (the installation
// record made from the request's key), the SDK configuration (made by the
// configuration generator for the installation's binding, 304 on a matching
// tag) and the privacy support code registration (204). Each route can be
// scripted per request: a whole answer, a send result, one broken bootstrap
// check, or holding the request until the test releases it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/config/testing/config_generator.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/raw_transport.h"
#include "mivo_v1.h"

namespace mivo::testing {

inline constexpr std::string_view kBackendOrigin = "https://backend.test";
inline constexpr std::string_view kBootstrapRoute = "/v1/installations/bootstrap";
inline constexpr std::string_view kSdkConfigRoute = "/v1/sdk-config";
inline constexpr std::string_view kPrivacyCodeRoute = "/v1/installations/privacy-support-code";

enum class SignatureNote : std::uint8_t {
  unsigned_request,      // no signature headers
  verified,              // signature checked against the registered key
  unknown_installation,  // no key registered for the named installation
  malformed,             // headers missing, or a timestamp or signature that does not read
  repeated_nonce,
  bad_signature,
};

struct BackendRequest {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  HttpHeaderList headers;  // names lower-cased
  std::string body;
  SignatureNote signature = SignatureNote::unsigned_request;
  std::uint32_t answered = 0;  // the status answered; 0 for a send result or while held

  // The header's value by lower-case name.
  std::optional<std::string> header(std::string_view name) const;
  bool verified() const { return signature == SignatureNote::verified; }
};

struct BackendReply {
  std::uint32_t status = 200;
  HttpHeaderList headers;
  std::string body;
  // MIVO_SEND_COMPLETE, or the send result to report instead of an answer.
  std::int32_t send_result = MIVO_SEND_COMPLETE;
};

// One check of the bootstrap answer that the built-in answer breaks.
enum class BootstrapBreak : std::uint8_t {
  none,
  environment,      // another environment than the request's
  null_jwk,         // public_key_jwk null
  y_off_by_one,     // the key echo with one byte of Y changed
  campaign_link,    // personal link of the campaign form
  code_mismatch,    // personal link naming another code
};

// The answer to the next request of a route: the built-in answer (possibly
// with one broken check), or a scripted one; held until released when `hold`.
struct RouteScript {
  std::optional<BackendReply> reply;
  BootstrapBreak bootstrap_break = BootstrapBreak::none;
  bool hold = false;
};

using RouteHandler = std::function<BackendReply(const BackendRequest&)>;

class ScriptedBackend final : public RawHttpTransport {
 public:
  explicit ScriptedBackend(std::string app_id, std::string origin = std::string(kBackendOrigin));
  ~ScriptedBackend() override;

  const std::string& origin() const { return origin_; }

  // The C record whose send is this back end; the back end must outlive it.
  cTransport c_transport();
  // The checking transport over this back end, as the runtime uses it.
  std::unique_ptr<HttpTransport> checked_transport();

  RawResult send(const RawRequest& request) override;

  // Routing and scripting.
  void script(std::string_view method, std::string_view path, RouteScript next);
  // Adds or replaces a route; `signed_only` refuses requests whose signature
  // does not verify before the handler sees them.
  void route(std::string_view method, std::string_view path, RouteHandler handler, bool signed_only = true);

  // Built-in answers.
  void set_bootstrap_status(std::uint32_t status);  // 200 or 201
  void set_activated_at(std::optional<std::string> timestamp);
  // Changes each configuration before it is served.
  void set_config_edit(std::function<void(ConfigSpec&)> edit);

  // Blocks until a held request is waiting, then lets it go on.
  void wait_until_held();
  void release();

  std::vector<BackendRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // The installation IDs registered by bootstrap answers so far, first first.
  std::vector<std::string> installations() const;
  // Registers an installation's public point (X||Y) as a bootstrap answer
  // would, for tests that sign requests without bootstrapping first.
  void register_installation(const std::string& installation_id, const std::array<std::uint8_t, 64>& point);

 private:
  struct Installation {
    std::array<std::uint8_t, 64> point{};
    std::string app_key;
    std::string environment;
    std::string referral_code;
    std::optional<std::string> privacy_code;
  };
  struct Route {
    RouteHandler handler;
    bool signed_only = true;
    std::deque<RouteScript> scripts;
  };

  BackendReply dispatch(BackendRequest& request);
  BackendReply answer(BackendRequest& request, std::unique_lock<std::mutex>& lock);
  SignatureNote check_signature(const BackendRequest& request);
  BackendReply answer_bootstrap(const BackendRequest& request, BootstrapBreak broken);
  BackendReply answer_sdk_config(const BackendRequest& request);
  BackendReply answer_privacy_code(const BackendRequest& request);
  static std::string route_key(std::string_view method, std::string_view path);

  std::string app_id_;
  std::string origin_;
  mutable std::mutex lock_;
  std::condition_variable held_changed_;
  std::map<std::string, Route> routes_;
  std::map<std::string, Installation> installations_;
  std::vector<std::string> installation_order_;
  std::set<std::string> nonces_;
  std::vector<BackendRequest> requests_;
  std::uint32_t bootstrap_status_ = 200;
  std::optional<std::string> activated_at_;
  std::function<void(ConfigSpec&)> config_edit_;
  std::size_t holding_ = 0;
  std::size_t releases_ = 0;
};

}  // namespace mivo::testing
