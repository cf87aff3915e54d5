// The DNS policy rule: while a tunnel is up, one rule in the DNS client's name
// resolution policy table sends every name to the tunnel's two DNS servers. It
// lives in a volatile registry key, so it is gone after the next boot even if
// the service never removes it, and it is left alone when group policy manages
// the table. On this machine the rule's presence, values and volatility are
// kept as Windows keeps them; the DNS client's flush takes the table up, so
// where the platform lets it (a test's own namespaces) the rule's servers
// become the resolver configuration while it is present.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/registry/registry.h"

namespace norvale::vpn {

// "group policy manages DNS rules".
extern const Error errGroupPolicyManagesDNS;

// The key of the service's rule and the group-policy marker, below
// HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kDnsPolicyRuleKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
    "{5b2d7c1e-8f4a-4e63-9a0d-3c6e1f2b7a94}";
inline constexpr std::string_view kGroupPolicyDnsKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

// The tunnel's DNS servers, in order: 1.1.1.1, 1.0.0.1.
const std::vector<std::string>& tunnelDNSServers();

struct DnsPolicyRule {
  std::string key;         // registry path below HKEY_LOCAL_MACHINE
  std::string name_space;  // "." for every name
  std::vector<std::string> servers;
};

// The service's one rule: every name to the tunnel's DNS servers.
DnsPolicyRule tunnelDNSRule();

// The servers' text forms joined by ";".
std::string genericDNSServers(const std::vector<std::string>& servers);

// The DNS client's policy table and resolver cache, as the service changes
// them: a registry and the cache flush.
class DnsPolicy {
 public:
  using OpenRegistry = std::function<Result<platform::registry::Registry*>()>;
  DnsPolicy(OpenRegistry registry, std::function<Error()> flush_resolver_cache);

  // Writes the rule: errGroupPolicyManagesDNS when group policy manages the
  // table; "create DNS policy rule: %w"; "write DNS policy rule: %w" with every
  // failed write, one per line (no flush then); else the flush's result.
  Error apply(const DnsPolicyRule& rule);
  // Deletes the rule's key: an absent key is success without a flush; else
  // "remove DNS policy rule: %w", or the flush's result.
  Error remove(const DnsPolicyRule& rule);
  // True when the group-policy marker key can be opened for reading.
  bool groupPolicyDNSRules();
  // Applies the service's rule and logs what went wrong; the group-policy
  // line at most once for the life of this object, however many callers.
  void sendDNSThroughTunnel();
  // Empties the resolver cache: "flush the DNS cache: %w".
  Error flushDNSCache();

 private:
  OpenRegistry registry_;
  std::function<Error()> flush_;
  std::once_flag group_policy_logged_;
};

// The machine's: its registry and resolver cache, one per process (so the
// group-policy line is written once per run).
DnsPolicy& SystemDnsPolicy();

// The same operations on the machine's policy table.
void sendDNSThroughTunnel();
Error flushDNSCache();
Error removeDNSRule();

}  // namespace norvale::vpn
