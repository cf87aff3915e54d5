// See account_data.h.
#include "orvik/models/account_data.h"

namespace norvale::orvik::models {

// Each call ties a JSON name to a field. Names not listed in these functions are ignored on
// reading, and a listed one that is absent leaves the field as it was.
void DescribeJson(json::Members& m, Account& a) {
  m.Field("id", a.id);
  m.Field("account_type", a.account_type);
  m.Field("created", a.created);
  m.Field("updated", a.updated);
  m.Field("managed", a.managed);
  m.Field("organization", a.organization);
  m.Field("premium_data", a.premium_data);
  m.Field("quota", a.quota);
  m.Field("warp_plus", a.warp_plus);
  m.Field("referral_count", a.referral_count);
  m.Field("referral_renewal_countdown", a.referral_renewal_countdown);
  m.Field("role", a.role);
  m.Field("license", a.license);
}

void DescribeJson(json::Members& m, Addresses& a) {
  m.Field("v4", a.v4);
  m.Field("v6", a.v6);
}

void DescribeJson(json::Members& m, Interface& i) { m.Field("addresses", i.addresses); }

void DescribeJson(json::Members& m, Services& s) { m.Field("http_proxy", s.http_proxy); }

void DescribeJson(json::Members& m, Endpoint& e) {
  m.Field("v4", e.v4);
  m.Field("v6", e.v6);
  m.Field("host", e.host);
  // The element type counts as well: [443] is read, while ["443"] fails the whole document with a
  // wrong-type error.
  m.Field("ports", e.ports);
}

void DescribeJson(json::Members& m, Peer& p) {
  m.Field("public_key", p.public_key);
  m.Field("endpoint", p.endpoint);
}

void DescribeJson(json::Members& m, Config& c) {
  m.Field("client_id", c.client_id);
  m.Field("peers", c.peers);
  // The one place in this function where the JSON name and the field's name differ; renaming the
  // field must leave the string alone.
  m.Field("interface", c.network_interface);
  m.Field("services", c.services);
}

void DescribeJson(json::Members& m, Policy& p) { m.Field("tunnel_protocol", p.tunnel_protocol); }

// The nested records, account, config and policy, are read through their own overloads above, so a
// partial answer merges at every depth: one that holds only config.peers keeps the interface
// addresses already there.
void DescribeJson(json::Members& m, AccountData& a) {
  m.Field("id", a.id);
  m.Field("type", a.type);
  m.Field("model", a.model);
  m.Field("name", a.name);
  m.Field("key", a.key);
  m.Field("key_type", a.key_type);
  m.Field("tunnel_type", a.tunnel_type);
  m.Field("account", a.account);
  m.Field("config", a.config);
  m.Field("warp_enabled", a.warp_enabled);
  m.Field("waitlist_enabled", a.waitlist_enabled);
  m.Field("created", a.created);
  m.Field("updated", a.updated);
  m.Field("tos", a.tos);
  m.Field("place", a.place);
  m.Field("locale", a.locale);
  m.Field("enabled", a.enabled);
  m.Field("install_id", a.install_id);
  m.Field("token", a.token);
  m.Field("fcm_token", a.fcm_token);
  m.Field("serial_number", a.serial_number);
  m.Field("policy", a.policy);
}

}  // namespace norvale::orvik::models
