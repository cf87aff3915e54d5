// The DNS policy rule (see dns_rule.h).
#include "internal/vpn/dns_rule.h"

#include "base/log.h"
#include "platform/registry/resolver_cache.h"

namespace norvale::vpn {

namespace reg = platform::registry;

const Error errGroupPolicyManagesDNS = Error::Sentinel("group policy manages DNS rules");

const std::vector<std::string>& tunnelDNSServers() {
  static const std::vector<std::string> servers = {"1.1.1.1", "1.0.0.1"};
  return servers;
}

DnsPolicyRule tunnelDNSRule() {
  return {.key = std::string(kDnsPolicyRuleKey), .name_space = ".", .servers = tunnelDNSServers()};
}

std::string genericDNSServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ';';
    out += s;
  }
  return out;
}

DnsPolicy::DnsPolicy(OpenRegistry registry, std::function<Error()> flush_resolver_cache)
    : registry_(std::move(registry)), flush_(std::move(flush_resolver_cache)) {}

bool DnsPolicy::groupPolicyDNSRules() {
  auto r = registry_();
  if (!r.ok()) return false;
  return (*r)->OpenKey(kGroupPolicyDnsKey, reg::kKeyRead).ok();
}

Error DnsPolicy::apply(const DnsPolicyRule& rule) {
  if (groupPolicyDNSRules()) return errGroupPolicyManagesDNS;
  auto r = registry_();
  if (!r.ok()) return Errorf("create DNS policy rule: {}", r.error());
  auto key = (*r)->CreateKey(rule.key, reg::kOptionVolatile, reg::kKeySetValue);
  if (!key.ok()) return Errorf("create DNS policy rule: {}", key.error());
  // Every write is tried; the handle closes with `key` on every way out.
  std::vector<Error> failed = {
      key->SetDword("Version", 2),
      key->SetMultiString("Name", {rule.name_space}),
      key->SetString("GenericDNSServers", genericDNSServers(rule.servers)),
      key->SetDword("ConfigOptions", 8),
      key->SetString("DisplayName", "Norvale"),
      key->SetString("Comment", "Sends DNS through the Norvale tunnel while it is connected"),
  };
  if (Error joined = Join(std::move(failed))) return Errorf("write DNS policy rule: {}", joined);
  return flushDNSCache();
}

Error DnsPolicy::remove(const DnsPolicyRule& rule) {
  auto r = registry_();
  if (!r.ok()) return Errorf("remove DNS policy rule: {}", r.error());
  Error err = (*r)->DeleteKey(rule.key);
  if (err) {
    auto code = err.PlatformCode();
    if (code && *code == reg::kErrorFileNotFound) return {};
    return Errorf("remove DNS policy rule: {}", err);
  }
  return flushDNSCache();
}

void DnsPolicy::sendDNSThroughTunnel() {
  Error err = apply(tunnelDNSRule());
  if (Is(err, errGroupPolicyManagesDNS)) {
    std::call_once(group_policy_logged_,
                   [] { LogLine("DNS policy: group policy manages DNS rules; not adding the tunnel rule"); });
  } else if (err) {
    Logf("DNS policy: {}", err);
  }
}

Error DnsPolicy::flushDNSCache() {
  if (Error err = flush_()) return Errorf("flush the DNS cache: {}", err);
  return {};
}

DnsPolicy& SystemDnsPolicy() {
  static DnsPolicy* policy = new DnsPolicy(reg::MachineRegistry, reg::FlushResolverCache);  // lives for the process
  return *policy;
}

void sendDNSThroughTunnel() { SystemDnsPolicy().sendDNSThroughTunnel(); }
Error flushDNSCache() { return SystemDnsPolicy().flushDNSCache(); }
Error removeDNSRule() { return SystemDnsPolicy().remove(tunnelDNSRule()); }

}  // namespace norvale::vpn
