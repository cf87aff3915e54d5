// See credentials.h.
#include "orvik/config/credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "orvik/api/base64.h"
#include "orvik/api/openssl_error.h"

namespace norvale::orvik::config {

namespace {

// Guards Record(). LoadConfig, AppConfig and ResetConfigForTesting each hold it for their whole
// access, and the mutex is not recursive, so none of them may be called with it held.
std::mutex& RecordLock() {
  static std::mutex mu;
  return mu;
}

// Built on first use with every member empty. Callers hold RecordLock() for as long as they use
// the reference.
Config& Record() {
  static Config record;
  return record;
}

// The bytes of the first PEM block in `text`, of any label; none when there
// is no complete block.
std::optional<api::Bytes> FirstPemBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "NUL-terminated", so a larger
  // size must be turned away before the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  if (!bio) {
    api::ClearOpenSslErrors();
    return std::nullopt;
  }
  // PEM_read_bio allocates all three on success. Starting from null lets the frees below run on
  // failure too, as OPENSSL_free ignores null.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool found = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  api::ClearOpenSslErrors();
  std::optional<api::Bytes> out;
  if (found) out = api::Bytes(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace

// One list serves both reading and writing, and the order of the calls is the order of the written
// members.
void DescribeJson(json::Members& m, Config& c) {
  m.Field("private_key", c.private_key);
  m.Field("endpoint_v4", c.endpoint_v4);
  m.Field("endpoint_v6", c.endpoint_v6);
  m.Field("endpoint_h2_v4", c.endpoint_h2_v4);
  m.Field("endpoint_h2_v6", c.endpoint_h2_v6);
  m.Field("endpoint_pub_key", c.endpoint_pub_key);
  m.Field("license", c.license);
  m.Field("id", c.id);
  m.Field("access_token", c.access_token);
  m.Field("ipv4", c.ipv4);
  m.Field("ipv6", c.ipv6);
}

Result<api::EcPrivateKey> Config::GetEcPrivateKey() const {
  auto der = api::DecodeBase64(private_key);
  if (!der.ok()) return Errorf("failed to decode private key: {}", der.error());
  auto key = api::EcPrivateKey::FromSec1Der(*der);
  // Wipes the decoded key bytes before the result is checked, so the failure path wipes them as
  // well.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) return Errorf("failed to parse private key: {}", key.error());
  return key;
}

Result<api::EcPublicKey> Config::GetEcEndpointPublicKey() const {
  auto der = FirstPemBlock(endpoint_pub_key);
  if (!der) return Error::New("failed to decode endpoint public key");
  auto key = api::EcPublicKey::FromPkixDer(*der);
  if (!key.ok()) {
    // Tested before the general failure because an RSA key is well-formed PKIX and gets its own
    // text.
    if (Is(key.error(), api::ErrNotEcdsa)) return Error::New("failed to assert public key as ECDSA");
    return Errorf("failed to parse public key: {}", key.error());
  }
  return key;
}

Error LoadConfig(std::string_view document) {
  std::lock_guard lock(RecordLock());
  // Decoding starts from a copy of the current record: members the document lacks keep their
  // values, and a failure part-way leaves the record itself untouched.
  Config next = Record();
  if (Error err = json::Read(document, next, {.fold_case = true})) return err;
  Record() = std::move(next);
  return {};
}

Config AppConfig() {
  std::lock_guard lock(RecordLock());
  return Record();
}

Result<sockaddr_storage> SelectEndpointFromConfig(std::uint16_t port) {
  // AppConfig returns a copy, so parsing runs without the lock.
  const std::string text = AppConfig().endpoint_v4;
  sockaddr_storage out{};
  in_addr v4{};
  in6_addr v6{};
  // inet_pton reads up to a NUL; the whole text must be the address.
  const bool one_text = text.find('\0') == std::string::npos;
  if (one_text && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
  } else if (one_text && text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
  } else {
    return Errorf("invalid endpoint_v4 value {}", Quote(text));
  }
  return out;
}

void ResetConfigForTesting() {
  std::lock_guard lock(RecordLock());
  Record() = Config{};
}

}  // namespace norvale::orvik::config
