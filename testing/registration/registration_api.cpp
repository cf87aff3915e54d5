// See registration_api.h.
#include "testing/registration/registration_api.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/json_value.h"

namespace norvale::testing {

namespace {

// Registration is served here, enrollment at this path plus "/" and the device id.
constexpr char kRegisterPath[] = "/v0a4471/reg";

// Two digits per byte, so 16 bytes give 32 characters. A failing random source ends the process
// instead of yielding a predictable id.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Returns just the public half as DER, in the SubjectPublicKeyInfo form. The private key is freed
// with the pair, so nothing can later sign for this endpoint.
RegistrationApi::Bytes FreshEndpointKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) std::abort();
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is then ours to free with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (len <= 0) std::abort();
  RegistrationApi::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Wraps the bytes under whatever label it is given and does not check that they are a key, so the
// options can also produce a PEM block a client should refuse.
std::string Pem(const std::string& label, const RegistrationApi::Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio(bio, label.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) std::abort();
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Standard padded Base64, decoded only when it is the canonical encoding.
std::optional<RegistrationApi::Bytes> CanonicalBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  RegistrationApi::Bytes out(text.size() / 4 * 3);
  // Counts padding as zero bytes: 44 characters ending in one "=" give 33 bytes here, and the
  // resize below cuts them to 32.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(out.size() - pad);
  // One byte more than the text, for the NUL that EVP_EncodeBlock appends. For 32 bytes that is 4
  // * 11 + 1 = 45, cut back to 44 afterwards.
  std::string again(4 * ((out.size() + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), out.data(), static_cast<int>(out.size()));
  again.resize(static_cast<std::size_t>(m));
  // Encoding again catches what the decoder lets through, such as spare bits that are not zero:
  // "QR==" decodes to the same byte as "QQ==" but does not come back as itself.
  if (again != text) return std::nullopt;
  return out;
}

// Accepts a public key on the P-256 curve, which OpenSSL calls "prime256v1". d2i_PUBKEY moves `p`
// past what it parsed, so the last comparison refuses bytes left over after the key.
bool IsP256Pkix(const RegistrationApi::Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return false;
  char group[64] = {};
  size_t len = 0;
  bool ok = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
            EVP_PKEY_get_group_name(key, group, sizeof(group), &len) == 1 && std::string(group) == "prime256v1" &&
            p == der.data() + der.size();
  EVP_PKEY_free(key);
  return ok;
}

// Well-formed JSON whose padding alone is 1,048,577 characters, one more than 1 MiB, so a client
// that refuses it does so for its size and not its syntax.
std::string Oversized() { return R"({"id":"x","padding":")" + std::string((1 << 20) + 1, 'p') + R"("})"; }

}  // namespace

RegistrationApi::RegistrationApi(Options options) : options_(std::move(options)) {}

std::unique_ptr<RegistrationApi> RegistrationApi::Start() { return Start(Options{}); }

std::unique_ptr<RegistrationApi> RegistrationApi::Start(Options options) {
  if (options.endpoint_public_key.empty()) options.endpoint_public_key = FreshEndpointKey();
  std::unique_ptr<RegistrationApi> api(new RegistrationApi(std::move(options)));
  // Made before the handlers are set, because the enrollment path contains the device id. Both
  // values are new for each instance, so a client has to take them from the registration answer.
  api->device_id_ = "t-" + RandomHex(16);
  api->token_ = RandomHex(24);
  api->endpoint_pem_ = Pem(api->options_.endpoint_pem_label, api->options_.endpoint_public_key);
  api->server_ = TestServer::Start({.bind_address = api->options_.bind_address});
  RegistrationApi* self = api.get();
  // The handlers hold a plain pointer, so the object must outlive the requests being served.
  // Moving the returned unique_ptr does not change its address.
  api->server_->Handle(kRegisterPath, [self](const RecordedRequest& r, ResponseWriter& w) { self->OnRegister(r, w); });
  api->server_->Handle(std::string(kRegisterPath) + "/" + api->device_id_,
                       [self](const RecordedRequest& r, ResponseWriter& w) { self->OnEnroll(r, w); });
  return api;
}

RegistrationApi::Seen RegistrationApi::seen() const {
  // Hands out a copy made under the lock, as a handler may be replacing seen_ while a test reads
  // it.
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> RegistrationApi::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void RegistrationApi::Problem(std::string what) {
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(what));
}

namespace {

// The fixed headers, each exactly once with its value, and the bearer token
// exactly when one is wanted.
std::vector<std::string> HeaderProblems(const RecordedRequest& req, const std::string& bearer) {
  std::vector<std::string> out;
  // An empty value stands for a header that must be absent, so a registration that already carries
  // an Authorization header is a problem.
  const std::pair<const char*, std::string> want[] = {
      {"User-Agent", "WARP for Android"},
      {"CF-Client-Version", "a-6.35-4471"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Connection", "Keep-Alive"},
      {"Authorization", bearer.empty() ? "" : "Bearer " + bearer},
  };
  for (const auto& [name, value] : want) {
    // Fetches every value under the name, so a header sent twice is reported even when both values
    // are right.
    auto values = req.headers.Values(name);
    if (value.empty()) {
      if (!values.empty()) out.push_back(fmt::format("{}: unexpected header", name));
    } else if (values.size() != 1 || values[0] != value) {
      out.push_back(fmt::format("{}: got {} value(s), want exactly one \"{}\"", name, values.size(), value));
    }
  }
  if (req.version != "HTTP/1.1") out.push_back("version: " + req.version);
  return out;
}

// The body's members in order, each a text; empty when the body is not such an object.
std::vector<std::pair<std::string, std::string>> TextMembers(const std::string& body, std::vector<std::string>& problems) {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = json::Parse(body, {.strict = true});
  if (!v.ok() || !v->is_object()) {
    problems.push_back("body: not one JSON object");
    return out;
  }
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) {
      // The member is reported and left out of the result, so the caller's comparison of names
      // will usually report it a second time.
      problems.push_back(fmt::format("body: {} is not a text", name));
      continue;
    }
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

void Answer(ResponseWriter& w, int status, const std::string& body) {
  w.WriteHead(status, {{"Content-Type", "application/json"}}, body.size());
  w.Write(body);
}

void AnswerProblems(ResponseWriter& w, const std::vector<std::string>& problems) {
  json::Value errors = json::Value::array();
  // Puts each finding into the error list, so a client that logs the server's message shows what
  // was wrong with its request.
  for (const auto& p : problems) errors.push_back({{"code", 0}, {"message", "fixture: " + p}});
  Answer(w, 400, json::Write(json::Value{{"result", nullptr}, {"success", false}, {"errors", errors}, {"messages", json::Value::array()}}));
}

}  // namespace

// Collects every problem instead of stopping at the first, records what it saw, and then answers.
// Any problem gives a 400, and the configured failure applies just to a request without problems.
void RegistrationApi::OnRegister(const RecordedRequest& req, ResponseWriter& w) {
  std::vector<std::string> problems = HeaderProblems(req, "");
  if (req.method != "POST") problems.push_back("method: " + req.method);
  auto members = TextMembers(req.body, problems);
  const std::vector<std::string> order = {"key",           "install_id", "fcm_token", "tos",         "model",
                                          "serial_number", "os_version", "key_type",  "tunnel_type", "locale"};
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  // Compares the whole sequence, so a missing, extra, repeated or reordered member is a problem.
  if (names != order) problems.push_back(fmt::format("body: members {}", fmt::join(names, ",")));
  Seen got;
  for (const auto& [name, value] : members) {
    if (name == "key") {
      auto raw = CanonicalBase64(value);
      // 32 bytes take exactly 44 characters in padded Base64.
      if (value.size() != 44 || !raw || raw->size() != 32) problems.push_back("key: not Base64 of 32 bytes");
      got.key = value;
    } else if (name == "install_id" || name == "fcm_token" || name == "os_version") {
      if (!value.empty()) problems.push_back(name + ": not empty");
    } else if (name == "tos") {
      // Wants milliseconds and a numeric offset, as in "2026-01-01T00:00:00.000+00:00"; the same
      // time ending in "Z" does not match. Being static, the pattern is compiled once.
      static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
      if (!std::regex_match(value, form)) problems.push_back("tos: " + value);
      got.tos = value;
    } else if (name == "model") {
      got.model = value;
    } else if (name == "serial_number") {
      static const std::regex form("[0-9a-f]{16}");
      if (!std::regex_match(value, form)) problems.push_back("serial_number: " + value);
      got.serial_number = value;
    } else if (name == "key_type") {
      if (value != "curve25519") problems.push_back("key_type: " + value);
    } else if (name == "tunnel_type") {
      if (value != "wireguard") problems.push_back("tunnel_type: " + value);
    } else if (name == "locale") {
      got.locale = value;
    }
  }
  {
    std::lock_guard lock(mu_);
    // `got` starts fresh, so the flag is carried over by hand; the rest of an earlier enrollment
    // is not kept. This is stored even when the request had problems, so a test can still inspect
    // it.
    got.enrolled = seen_.enrolled;
    seen_ = got;
    problems_.insert(problems_.end(), problems.begin(), problems.end());
  }
  if (!problems.empty()) return AnswerProblems(w, problems);

  // The remaining modes either alter the normal answer further down or concern enrollment, so they
  // go on.
  switch (options_.failure) {
    case Failure::kRegisterForbidden:
      return Answer(w, 403, R"({"success":false,"errors":[{"code":1,"message":"forbidden"}]})");
    case Failure::kRegisterOversized:
      return Answer(w, 200, Oversized());
    default:
      break;
  }
  // Model, key, tos, locale and serial number are echoed from the request; the other members are
  // fixed or belong to this instance.
  json::Value answer = {
      {"id", device_id_},
      {"type", "a"},
      {"model", got.model},
      {"name", ""},
      {"key", got.key},
      {"account",
       {{"id", "account-1"},
        {"account_type", "free"},
        {"created", "2026-01-01T00:00:00Z"},
        {"premium_data", 0},
        {"quota", 0},
        {"warp_plus", false},
        {"referral_count", 0},
        {"role", "parent"},
        {"license", kRegistrationLicense}}},
      {"config",
       {{"client_id", "Y2xp"},
        {"peers", json::Value::array()},
        {"interface", {{"addresses", {{"v4", kInterfaceV4}, {"v6", kInterfaceV6}}}}},
        {"services", {{"http_proxy", "172.16.0.1:2480"}}}}},
      {"token", token_},
      {"warp_enabled", false},
      {"waitlist_enabled", false},
      {"created", "2026-01-01T00:00:00Z"},
      {"updated", "2026-01-01T00:00:00Z"},
      {"tos", got.tos},
      {"place", 0},
      {"locale", got.locale},
      {"enabled", true},
      {"install_id", ""},
      {"fcm_token", ""},
      {"serial_number", got.serial_number},
      {"policy", {{"tunnel_protocol", "wireguard"}}},
  };
  std::string body = json::Write(answer);
  // The first value is complete and valid, so a client that stops reading after it accepts the
  // answer, while one that parses the whole body refuses it.
  if (options_.failure == Failure::kRegisterTrailingData) body += "\n{\"id\":\"second\"} and then not JSON";
  Answer(w, 200, body);
}

// Works like OnRegister, with two differences: the token from the registration answer must be sent
// as the bearer, and the key must be a P-256 one.
void RegistrationApi::OnEnroll(const RecordedRequest& req, ResponseWriter& w) {
  std::vector<std::string> problems = HeaderProblems(req, token_);
  if (req.method != "PATCH") problems.push_back("method: " + req.method);
  auto members = TextMembers(req.body, problems);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  const std::vector<std::string> order = {"key", "key_type", "tunnel_type", "name"};
  // The name may be left out, but when it is sent it must come last.
  const std::vector<std::string> without_name = {"key", "key_type", "tunnel_type"};
  if (names != order && names != without_name) problems.push_back(fmt::format("body: members {}", fmt::join(names, ",")));
  // Starts from the stored record, so the registration's values survive. The enrollment fields are
  // cleared, or a second request without a name would still show the first one's.
  Seen got = seen();
  got.enrolled = true;
  got.enrolled_public_key.clear();
  got.device_name.clear();
  got.name_present = false;
  for (const auto& [name, value] : members) {
    if (name == "key") {
      auto raw = CanonicalBase64(value);
      if (!raw || !IsP256Pkix(*raw)) {
        problems.push_back("key: not Base64 of a P-256 PKIX public key");
      } else {
        // Stored just when the key parses, so an empty enrolled_public_key after an enrollment
        // means that no usable key arrived.
        got.enrolled_public_key = *raw;
      }
    } else if (name == "key_type") {
      if (value != "secp256r1") problems.push_back("key_type: " + value);
    } else if (name == "tunnel_type") {
      if (value != "masque") problems.push_back("tunnel_type: " + value);
    } else if (name == "name") {
      got.device_name = value;
      // Tells an empty name from one that was not sent, since device_name is empty in both cases.
      got.name_present = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    seen_ = got;
    problems_.insert(problems_.end(), problems.begin(), problems.end());
  }
  if (!problems.empty()) return AnswerProblems(w, problems);

  switch (options_.failure) {
    case Failure::kEnrollApiErrors:
      return Answer(w, 400,
                    R"({"result":null,"success":false,"errors":[{"code":1000,"message":"a"},{"code":1001,"message":"b"}],"messages":[]})");
    case Failure::kEnrollNotJson:
      return Answer(w, 400, "<html>Bad Request</html>");
    case Failure::kEnrollOversized:
      return Answer(w, 200, Oversized());
    // The same large body under an error status, for clients that read refusals on a separate path
    // from successes.
    case Failure::kEnrollOversizedRefusal:
      return Answer(w, 400, Oversized());
    case Failure::kEnrollWrongType:
      // "place" is a text here, where the registration answer has the number 0.
      return Answer(w, 200, R"({"id":")" + device_id_ + R"(","place":"first"})");
    default:
      break;
  }
  json::Value peers = json::Value::array();
  // In this mode the answer still has "peers", as an empty array.
  if (options_.failure != Failure::kEnrollNoPeers) {
    peers.push_back({{"public_key", endpoint_pem_},
                     {"endpoint",
                      {{"v4", options_.endpoint_v4},
                       {"v6", options_.endpoint_v6},
                       {"host", "masque.test:443"},
                       {"ports", {443, 500, 1701, 4500}}}}});
  }
  // members[0] is the key at this point, because any other order was answered with a 400 above.
  json::Value answer = {
      {"id", device_id_},
      {"key", members.empty() ? "" : members[0].second},
      {"key_type", "secp256r1"},
      {"tunnel_type", "masque"},
      {"name", got.device_name},
      {"config",
       {{"client_id", "Y2xp"},
        {"peers", peers},
        {"interface", {{"addresses", {{"v4", kInterfaceV4}, {"v6", kInterfaceV6}}}}},
        {"services", {{"http_proxy", "172.16.0.1:2480"}}}}},
      {"policy", {{"tunnel_protocol", "masque"}}},
  };
  // Drops the whole "account" member instead of sending it empty.
  if (options_.failure != Failure::kEnrollNoAccount) {
    answer["account"] = {{"id", "account-1"}, {"account_type", "free"}, {"license", kEnrolledLicense}};
  }
  std::string body = json::Write(answer);
  // A second JSON value straight after the first, with nothing between them.
  if (options_.failure == Failure::kEnrollTrailingData) body += "{}";
  Answer(w, 200, body);
}

}  // namespace norvale::testing
