/*
 * Answers transport requests in memory for tests and keeps a log of them. A request enters through
 * c_send or the borrowed raw transport and reaches send(), which splits the URL and headers;
 * dispatch() then judges the signature, logs the request and asks answer() for a reply from a
 * queued script, a registered handler or a built-in answer. Bootstrap stores the key and app data
 * that later signature checks and config answers look up, so it has to come first, or
 * register_installation where the key is enough. One mutex guards this state, and answering gives
 * it up only while a held request waits.
 */
#include "mivo/testing/backend/scripted_backend.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "mivo/core/platform/host/checked_transport.h"

namespace mivo::testing {
namespace {

constexpr std::string_view kProductFamily = "norvale";
constexpr std::string_view kAppVariant = "norvale-windows";
// Exactly 32 characters, without I, O, 0 and 1; code_from indexes it with a remainder of 32, so it
// must not get shorter.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_of(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Base64url without padding, both ways; decoding answers nothing for any text
// that is not exactly that form.
std::string b64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two characters, the second filled up with four zero bits: 0xFF becomes
  // "_w".
  if (bytes.size() - i == 1) {
    out += kAlphabet[bytes[i] >> 2];
    out += kAlphabet[(bytes[i] & 3) << 4];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 8) | bytes[i + 1];
    out += kAlphabet[v >> 10];
    out += kAlphabet[(v >> 4) & 63];
    out += kAlphabet[(v & 15) << 2];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unb64url(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc without harm: at most 12 are pending, and the cast below
    // keeps the low eight of the shifted value.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Encoding again catches what the loop lets through, a stray single character or non-zero spare
  // bits. "_x" decodes to 0xFF, which is spelled "_w", so it is refused.
  if (b64url(out) != text) return std::nullopt;
  return out;
}

BackendReply json_reply(std::uint32_t status, std::string body) {
  return BackendReply{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

BackendReply error_reply(std::uint32_t status, std::string_view code) {
  return json_reply(status, R"({"error":")" + std::string(code) + R"("})");
}

// ES256 over `message` by the point X||Y, the signature r||s turned into DER.
bool es256_verifies(const std::array<std::uint8_t, 64>& point, std::string_view message,
                    std::span<const std::uint8_t> rs) {
  if (rs.size() != 64) return false;
  std::array<unsigned char, 65> encoded{};
  encoded[0] = 0x04;
  std::copy(point.begin(), point.end(), encoded.begin() + 1);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool imported = from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
                        EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!imported) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them too and they must not be freed
  // separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, which is why OPENSSL_free
  // releases it below. DER is needed because EVP_DigestVerify does not take a raw r||s for ECDSA.
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = der_size > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return ok;
}

// An 8-character referral code drawn from a digest.
std::string code_from(std::string_view seed) {
  const std::array<std::uint8_t, 32> digest = sha256_of(seed);
  std::string code;
  // Each of the first eight digest bytes picks one character, so a byte of 33 gives "B". 256 is a
  // multiple of 32, so no character is favoured, and the same seed yields the same code.
  for (std::size_t i = 0; i < 8; ++i) code += kCodeAlphabet[digest[i] % 32];
  return code;
}

HttpHeaderList parse_header_block(std::string_view block) {
  HttpHeaderList headers;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.push_back({lower(line.substr(0, colon)), std::string(value)});
  }
  return headers;
}

std::string header_block(const HttpHeaderList& headers) {
  std::string block;
  for (const HttpHeader& h : headers) block += h.name + ": " + h.value + "\r\n";
  return block;
}

}  // namespace

// Relies on the stored names being lower-case already, as parse_header_block leaves them; a
// request built by hand must do the same. The first of several equal names wins.
std::optional<std::string> BackendRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const HttpHeader& h : headers) {
    if (h.name == wanted) return h.value;
  }
  return std::nullopt;
}

ScriptedBackend::ScriptedBackend(std::string app_id, std::string origin)
    : app_id_(std::move(app_id)), origin_(std::move(origin)) {
  // A null handler makes answer() pick the built-in answer by path; giving route() a handler for
  // one of these paths overrides it. Bootstrap accepts unsigned requests, since it is what makes
  // an installation's key known.
  route("POST", kBootstrapRoute, nullptr, false);
  route("GET", kSdkConfigRoute, nullptr, true);
  route("POST", kPrivacyCodeRoute, nullptr, true);
}

ScriptedBackend::~ScriptedBackend() = default;

std::string ScriptedBackend::route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

void ScriptedBackend::script(std::string_view method, std::string_view path, RouteScript next) {
  std::lock_guard lock(lock_);
  // The subscript creates a missing route, so scripts may be queued before route() is called,
  // which leaves the queue in place. Each script serves one request, in the order queued.
  routes_[route_key(method, path)].scripts.push_back(std::move(next));
}

void ScriptedBackend::route(std::string_view method, std::string_view path, RouteHandler handler, bool signed_only) {
  std::lock_guard lock(lock_);
  Route& r = routes_[route_key(method, path)];
  r.handler = std::move(handler);
  r.signed_only = signed_only;
}

void ScriptedBackend::set_bootstrap_status(std::uint32_t status) {
  std::lock_guard lock(lock_);
  bootstrap_status_ = status;
}

void ScriptedBackend::set_activated_at(std::optional<std::string> timestamp) {
  std::lock_guard lock(lock_);
  activated_at_ = std::move(timestamp);
}

void ScriptedBackend::set_config_edit(std::function<void(ConfigSpec&)> edit) {
  std::lock_guard lock(lock_);
  config_edit_ = std::move(edit);
}

void ScriptedBackend::wait_until_held() {
  std::unique_lock lock(lock_);
  // holding_ counts the holds begun and releases_ the releases given, both as running totals. With
  // two holds and one release, 2 > 1 is true and this returns at once.
  held_changed_.wait(lock, [&] { return holding_ > releases_; });
}

void ScriptedBackend::release() {
  std::lock_guard lock(lock_);
  // Held requests are freed in the order they began to wait. An early release is not lost: with
  // releases_ at 1, the first hold takes ticket 1 and passes straight through.
  ++releases_;
  // Tests and held requests wait on the same condition variable for different conditions, so
  // waking a single waiter could pick the wrong one.
  held_changed_.notify_all();
}

std::vector<BackendRequest> ScriptedBackend::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

std::size_t ScriptedBackend::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(lock_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const BackendRequest& r) {
    return r.method == method && r.path == path;
  }));
}

std::vector<std::string> ScriptedBackend::installations() const {
  std::lock_guard lock(lock_);
  return installation_order_;
}

void ScriptedBackend::register_installation(const std::string& installation_id,
                                            const std::array<std::uint8_t, 64>& point) {
  std::lock_guard lock(lock_);
  // A known id keeps its place in the order; the line below replaces its key and leaves the rest
  // of its record.
  if (!installations_.contains(installation_id)) installation_order_.push_back(installation_id);
  installations_[installation_id].point = point;
}

SignatureNote ScriptedBackend::check_signature(const BackendRequest& request) {
  const std::optional<std::string> id = request.header("x-referral-installation-id");
  const std::optional<std::string> timestamp = request.header("x-referral-timestamp");
  const std::optional<std::string> nonce = request.header("x-referral-nonce");
  const std::optional<std::string> signature = request.header("x-referral-signature");
  const std::optional<std::string> version = request.header("x-referral-signature-version");
  // A request with none of the five headers is unsigned, while one with just some of the required
  // four is malformed.
  if (!id && !timestamp && !nonce && !signature && !version) return SignatureNote::unsigned_request;
  if (!id || !timestamp || !nonce || !signature) return SignatureNote::malformed;
  if (version && *version != "2") return SignatureNote::malformed;
  // The timestamp must be digits but is not compared with a clock, so tests can use fixed times.
  if (timestamp->empty() || timestamp->find_first_not_of("0123456789") != std::string::npos) {
    return SignatureNote::malformed;
  }
  const std::optional<std::vector<std::uint8_t>> rs = unb64url(*signature);
  if (!rs || rs->size() != 64) return SignatureNote::malformed;
  const auto found = installations_.find(*id);
  if (found == installations_.end()) return SignatureNote::unknown_installation;
  // The nonce is spent before the signature itself is checked, so a second use is reported as
  // repeated even if the first had a bad signature. Malformed requests and unknown installations
  // return earlier and spend none.
  if (!nonces_.insert(*nonce).second) return SignatureNote::repeated_nonce;

  // With the version header, GET /a?b=1 at time 5 with nonce n signs "REFERRAL-SIGNATURE-V2", "5",
  // "n", "GET", "/a", "b=1" and the 64 hex digits of the body's SHA-256, joined by line feeds. An
  // absent query still adds its empty line. The V1 text has no query line.
  const bool covers_query = version.has_value();
  std::string text = covers_query ? "REFERRAL-SIGNATURE-V2" : "REFERRAL-SIGNATURE-V1";
  for (const std::string& line : {*timestamp, *nonce, request.method, request.path}) text += "\n" + line;
  if (covers_query) text += "\n" + request.query.value_or("");
  text += "\n" + hex_of(sha256_of(request.body));
  return es256_verifies(found->second.point, text, *rs) ? SignatureNote::verified : SignatureNote::bad_signature;
}

BackendReply ScriptedBackend::answer_bootstrap(const BackendRequest& request, BootstrapBreak broken) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("public_key_jwk") || !body["public_key_jwk"].is_object() ||
      !body.contains("app_key") || !body.contains("environment")) {
    return error_reply(400, "invalid_request");
  }
  const nlohmann::json& jwk = body["public_key_jwk"];
  const std::optional<std::vector<std::uint8_t>> x = unb64url(jwk.value("x", ""));
  const std::optional<std::vector<std::uint8_t>> y = unb64url(jwk.value("y", ""));
  if (!x || !y || x->size() != 32 || y->size() != 32) return error_reply(400, "invalid_request");

  Installation installation;
  std::copy(x->begin(), x->end(), installation.point.begin());
  std::copy(y->begin(), y->end(), installation.point.begin() + 32);
  installation.app_key = body["app_key"].get<std::string>();
  installation.environment = body["environment"].get<std::string>();
  if (body.contains("privacy_support_code")) installation.privacy_code = body["privacy_support_code"].get<std::string>();
  const std::string point_text(reinterpret_cast<const char*>(installation.point.data()), installation.point.size());
  const std::array<std::uint8_t, 32> id_digest = sha256_of(point_text);
  // The id is "ins_" and 32 hex digits, from the first 16 digest bytes. It depends on the key
  // alone, so bootstrapping twice with one key gives the same id.
  const std::string id = "ins_" + hex_of(std::span<const std::uint8_t>(id_digest).first(16));
  installation.referral_code = code_from(point_text);
  if (!installations_.contains(id)) installation_order_.push_back(id);
  // The whole record is replaced, so a privacy code stored earlier is gone unless this request
  // brings one.
  installations_[id] = installation;

  // The breaks alter the answer and not the stored record, so later signatures are still checked
  // against the real key. y_off_by_one flips the lowest bit, say 0x10 to 0x11, and keeps the
  // length right.
  std::vector<std::uint8_t> echo_y = *y;
  if (broken == BootstrapBreak::y_off_by_one) echo_y[31] ^= 0x01;
  nlohmann::json echo = {{"kty", "EC"}, {"crv", "P-256"}, {"x", b64url(*x)}, {"y", b64url(echo_y)}};
  std::string environment = installation.environment;
  if (broken == BootstrapBreak::environment) environment = environment == "production" ? "staging" : "production";
  std::string link = origin_ + "/r/" + installation.referral_code;
  if (broken == BootstrapBreak::campaign_link) {
    link = origin_ + "/c/cmp_0123456789abcdef0123456789abcdef/r/" + installation.referral_code;
  } else if (broken == BootstrapBreak::code_mismatch) {
    link = origin_ + "/r/" + code_from(point_text + "other");
  }

  nlohmann::ordered_json answer;
  answer["installation_id"] = id;
  answer["product_family_id"] = kProductFamily;
  answer["app_variant_id"] = kAppVariant;
  answer["environment"] = environment;
  // The key is sent as a string holding JSON text, not as a nested object.
  answer["public_key_jwk"] = broken == BootstrapBreak::null_jwk ? nlohmann::ordered_json(nullptr)
                                                                 : nlohmann::ordered_json(echo.dump());
  answer["referral_code"] = installation.referral_code;
  answer["personal_link"] = link;
  answer["activated_at"] = activated_at_ ? nlohmann::ordered_json(*activated_at_) : nlohmann::ordered_json(nullptr);
  answer["state_version"] = 1;
  answer["policy_version"] = 1;
  return json_reply(bootstrap_status_, answer.dump());
}

BackendReply ScriptedBackend::answer_sdk_config(const BackendRequest& request) {
  const std::string prefix = "installation_id=";
  if (!request.query || !request.query->starts_with(prefix)) return error_reply(400, "invalid_request");
  const std::string id = request.query->substr(prefix.size());
  const auto found = installations_.find(id);
  if (found == installations_.end() || request.header("x-referral-installation-id") != id) {
    return error_reply(403, "installation_mismatch");
  }
  SdkConfigBinding binding;
  binding.installation_id = id;
  binding.public_app_key_fingerprint = openssl_app_key_fingerprint(found->second.app_key);
  binding.product_family_id = kProductFamily;
  binding.app_variant_id = kAppVariant;
  binding.environment = found->second.environment == "development" ? SdkEnvironment::development
                        : found->second.environment == "staging"   ? SdkEnvironment::staging
                                                                   : SdkEnvironment::production;
  binding.app_id = app_id_;
  ConfigSpec spec = config_spec_for(binding);
  // The edit comes before the body is generated, so the ETag matches the edited config. It runs
  // with lock_ held and must not call this object's locking methods.
  if (config_edit_) config_edit_(spec);
  const std::string body = generate_config(spec);
  const std::string etag = openssl_config_etag(body);
  HttpResponse served = request.header("if-none-match") == etag ? serve_not_modified(etag) : serve_config(body);
  return BackendReply{.status = served.status,
                      .headers = served.headers,
                      .body = std::string(served.body.begin(), served.body.end())};
}

BackendReply ScriptedBackend::answer_privacy_code(const BackendRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("installation_id") || !body.contains("support_code") ||
      body["installation_id"] != request.header("x-referral-installation-id").value_or("")) {
    return error_reply(400, "invalid_request");
  }
  installations_[body["installation_id"].get<std::string>()].privacy_code = body["support_code"].get<std::string>();
  return BackendReply{.status = 204, .headers = {}, .body = {}};
}

BackendReply ScriptedBackend::dispatch(BackendRequest& request) {
  std::unique_lock lock(lock_);
  // Checked before a script is chosen, so the result is logged and the nonce used up even when a
  // scripted reply is sent.
  request.signature = check_signature(request);
  // An index and not a reference, because a held answer gives up the lock and other requests may
  // then grow requests_ and move its elements.
  const std::size_t index = requests_.size();
  requests_.push_back(request);
  BackendReply reply = answer(request, lock);
  requests_[index].answered = reply.send_result == MIVO_SEND_COMPLETE ? reply.status : 0;
  return reply;
}

BackendReply ScriptedBackend::answer(BackendRequest& request, std::unique_lock<std::mutex>& lock) {
  const auto found = routes_.find(route_key(request.method, request.path));
  if (found == routes_.end()) return error_reply(404, "not_found");
  Route& route = found->second;
  RouteScript next;
  if (!route.scripts.empty()) {
    // Taken off the queue before the wait, so a request that arrives during the hold gets the next
    // script and not this one.
    next = std::move(route.scripts.front());
    route.scripts.pop_front();
  }
  if (next.hold) {
    // The wait gives up the mutex, so other requests, release() and route() can run meanwhile. The
    // handler is read afterwards, so one registered during the hold is used.
    const std::size_t ticket = ++holding_;
    held_changed_.notify_all();
    held_changed_.wait(lock, [&] { return releases_ >= ticket; });
  }
  // A scripted reply comes before the signature check, so it also answers requests that would
  // otherwise get 401.
  if (next.reply) return *next.reply;
  if (route.signed_only && request.signature != SignatureNote::verified) return error_reply(401, "invalid_signature");
  // Handlers run under lock_, which is not recursive, so calling count() or route() from one would
  // deadlock.
  if (route.handler) return route.handler(request);
  if (request.path == kBootstrapRoute) return answer_bootstrap(request, next.bootstrap_break);
  if (request.path == kSdkConfigRoute) return answer_sdk_config(request);
  return answer_privacy_code(request);
}

RawResult ScriptedBackend::send(const RawRequest& raw) {
  BackendRequest request;
  request.method = std::string(raw.method);
  std::string_view url = raw.url;
  if (!url.starts_with(origin_)) return TransportFault{TransportFaultKind::failure, 0};
  url.remove_prefix(origin_.size());
  const std::size_t question = url.find('?');
  request.path = std::string(url.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(url.substr(question + 1));
  request.headers = parse_header_block(raw.header_block);
  request.body.assign(reinterpret_cast<const char*>(raw.body.data()), raw.body.size());

  const BackendReply reply = dispatch(request);
  switch (reply.send_result) {
    case MIVO_SEND_COMPLETE: break;
    case MIVO_SEND_TIMED_OUT: return TransportFault{TransportFaultKind::timeout, 0};
    case MIVO_SEND_TOO_LARGE: return TransportFault{TransportFaultKind::too_large, 0};
    default: return TransportFault{TransportFaultKind::failure, 0};
  }
  RawResponse response;
  response.status = reply.status;
  const std::string block = header_block(reply.headers);
  response.headers.assign(block.begin(), block.end());
  response.body.assign(reply.body.begin(), reply.body.end());
  return response;
}

namespace {

// Takes user_data to be the ScriptedBackend that c_transport stored.
std::int32_t c_send(void* user_data, const cTransportRequest* request, cTransportResponse* response) {
  auto* backend = static_cast<ScriptedBackend*>(user_data);
  const RawRequest raw{
      .method = request->method,
      .url = request->url,
      .header_block = request->headers,
      .body = ByteView(request->body, static_cast<std::size_t>(request->bodySize)),
  };
  RawResult result = backend->send(raw);
  if (const auto* fault = std::get_if<TransportFault>(&result)) {
    switch (fault->kind) {
      case TransportFaultKind::timeout: return MIVO_SEND_TIMED_OUT;
      case TransportFaultKind::too_large: return MIVO_SEND_TOO_LARGE;
      case TransportFaultKind::failure: break;
    }
    return MIVO_SEND_FAILED;
  }
  const RawResponse& answer = std::get<RawResponse>(result);
  // Both sizes are checked before anything is written, so an answer that does not fit leaves
  // response untouched. The log still shows its status, as dispatch has already finished.
  if (answer.headers.size() > response->headersCapacity || answer.body.size() > response->bodyCapacity) {
    return MIVO_SEND_TOO_LARGE;
  }
  response->status = answer.status;
  if (!answer.headers.empty()) std::memcpy(response->headers, answer.headers.data(), answer.headers.size());
  response->headersSize = answer.headers.size();
  if (!answer.body.empty()) std::memcpy(response->body, answer.body.data(), answer.body.size());
  response->bodySize = answer.body.size();
  return MIVO_SEND_COMPLETE;
}

// The raw transport handed to the checking transport; the back end stays owned
// by the test.
class BorrowedBackend final : public RawHttpTransport {
 public:
  explicit BorrowedBackend(ScriptedBackend& backend) : backend_(backend) {}
  RawResult send(const RawRequest& request) override { return backend_.send(request); }

 private:
  ScriptedBackend& backend_;
};

}  // namespace

cTransport ScriptedBackend::c_transport() {
  // userData is a bare pointer to this object, so the back end must outlive the returned
  // transport.
  return cTransport{.structSize = sizeof(cTransport), .reserved = 0, .userData = this, .send = c_send};
}

std::unique_ptr<HttpTransport> ScriptedBackend::checked_transport() {
  return std::make_unique<CheckedTransport>(std::make_shared<BorrowedBackend>(*this), PlainHttpPolicy::https_only,
                                            nullptr);
}

}  // namespace mivo::testing
