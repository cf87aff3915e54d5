// What the WARP registration API answers to a registration and to a key
// enrolment: the device record with its account, its tunnel configuration and
// its policy. Reading is lenient about members it does not know and strict
// about the JSON type of those it does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace norvale::orvik::models {

struct Account {
  std::string id;
  std::string account_type;
  std::string created;
  std::string updated;
  std::string managed;
  std::string organization;
  std::int64_t premium_data = 0;
  std::int64_t quota = 0;
  bool warp_plus = false;
  std::int64_t referral_count = 0;
  std::int64_t referral_renewal_countdown = 0;
  std::string role;
  std::string license;
};
void DescribeJson(json::Members& m, Account& a);

struct Addresses {
  std::string v4;
  std::string v6;
};
void DescribeJson(json::Members& m, Addresses& a);

// The tunnel interface's addresses, as the member "interface".
struct Interface {
  Addresses addresses;
};
void DescribeJson(json::Members& m, Interface& i);

struct Services {
  std::string http_proxy;
};
void DescribeJson(json::Members& m, Services& s);

struct Endpoint {
  std::string v4;  // "192.0.2.1:0"
  std::string v6;  // "[2001:db8::1]:0"
  std::string host;
  std::vector<std::int64_t> ports;
};
void DescribeJson(json::Members& m, Endpoint& e);

struct Peer {
  std::string public_key;  // for MASQUE: the endpoint's PEM-encoded public key
  Endpoint endpoint;
};
void DescribeJson(json::Members& m, Peer& p);

// The account's tunnel configuration (not the stored credentials record).
struct Config {
  std::string client_id;
  std::vector<Peer> peers;
  Interface network_interface;  // "interface"
  Services services;
};
void DescribeJson(json::Members& m, Config& c);

struct Policy {
  std::string tunnel_protocol;
};
void DescribeJson(json::Members& m, Policy& p);

struct AccountData {
  std::string id;
  std::string type;
  std::string model;
  std::string name;
  std::string key;
  std::string key_type;
  std::string tunnel_type;
  Account account;
  Config config;
  bool warp_enabled = false;
  bool waitlist_enabled = false;
  std::string created;
  std::string updated;
  std::string tos;
  std::int64_t place = 0;
  std::string locale;
  bool enabled = false;
  std::string install_id;
  std::string token;  // the registration's bearer token
  std::string fcm_token;
  std::string serial_number;
  Policy policy;
};
void DescribeJson(json::Members& m, AccountData& a);

}  // namespace norvale::orvik::models
