// See enroll.h.
#include "orvik/libtunnel/enroll.h"

#include <openssl/crypto.h>

#include "orvik/api/base64.h"
#include "orvik/api/ec_key.h"
#include "orvik/api/enroll_key.h"
#include "orvik/api/register.h"
#include "orvik/config/credentials.h"
#include "orvik/models/api_error.h"

namespace norvale::orvik::libtunnel {

std::string TrimEndpointV4(std::string_view v4) {
  if (v4.ends_with(":0")) v4.remove_suffix(2);
  return std::string(v4);
}

std::string TrimEndpointV6(std::string_view v6) {
  // Brackets and suffix must both be present. "2001:db8::1:0" stays whole, since without brackets
  // its ":0" belongs to the address.
  if (v6.size() >= 4 && v6.starts_with('[') && v6.ends_with("]:0")) {
    v6.remove_prefix(1);
    v6.remove_suffix(3);
  }
  return std::string(v6);
}

Result<std::string> EnrollWithClient(const Context& ctx, const network::Client& client, std::string_view name,
                                     std::string_view locale, std::string_view model, const api::ApiSettings& api) {
  if (name.empty()) name = kDefaultDeviceName;
  if (locale.empty()) locale = kDefaultLocale;
  if (model.empty()) model = kDefaultModel;

  auto registration = api::RegisterWithClient(ctx, client, model, locale, api);
  if (!registration.ok()) return Errorf("register: {}", registration.error());

  auto keys = api::GenerateEcKeyPair();
  if (!keys.ok()) return Errorf("generate keypair: {}", keys.error());
  // Cleans the raw private key on every return from here on, the failed enrolments included. It
  // refers to the bytes inside `keys`, declared earlier and so destroyed later, which means the
  // wipe runs before the memory is released.
  struct Wipe {
    api::Bytes& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{keys->private_key};

  api::EnrollKeyResult enrolled = api::EnrollKeyWithClient(ctx, client, *registration, keys->public_key, name, api);
  if (enrolled.error) {
    // The API's own explanation is added only when it sent one; both forms keep the "enroll key: "
    // prefix.
    if (enrolled.api_error) {
      return Errorf("enroll key: {} (api errors: {})", enrolled.error, models::ErrorsAsString(*enrolled.api_error, "; "));
    }
    return Errorf("enroll key: {}", enrolled.error);
  }
  const models::AccountData& account = enrolled.account;
  // front() on an empty vector is undefined, so this check must come first. Only the first peer is
  // used; further ones are ignored.
  if (account.config.peers.empty()) return Error::New("enroll key: response contained no peers");
  const models::Peer& peer = account.config.peers.front();

  // Two answers are combined here: the access token comes from the registration, while the
  // identifier, licence, addresses and endpoint come from the enrolment.
  config::Config credentials{
      .private_key = api::EncodeBase64(keys->private_key),
      .endpoint_v4 = TrimEndpointV4(peer.endpoint.v4),
      .endpoint_v6 = TrimEndpointV6(peer.endpoint.v6),
      .endpoint_h2_v4 = "",
      .endpoint_h2_v6 = "",
      .endpoint_pub_key = peer.public_key,
      .license = account.account.license,
      .id = account.id,
      .access_token = registration->token,
      .ipv4 = account.config.network_interface.addresses.v4,
      .ipv6 = account.config.network_interface.addresses.v6,
  };
  // Writing a record of texts cannot fail: invalid UTF-8 from the API is
  // replaced, never refused.
  return json::Write(credentials);
}

}  // namespace norvale::orvik::libtunnel
