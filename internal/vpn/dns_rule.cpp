// The DNS policy rule (see dns_rule.h).
#include "internal/vpn/dns_rule.h"

#include "base/log.h"
#include "platform/fs/root.h"
#include "platform/iphelper/namespace_resolver.h"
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

namespace {

// The servers of a REG_SZ "a;b" value; nothing for any other value (the
// addresses are ASCII text, so anything else is not a server list).
std::vector<std::string> ServersOf(const reg::Value& value) {
  std::vector<std::string> servers;
  if (value.type != reg::kRegSz) return servers;
  std::string text;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(value.data[i]);
    if (value.data[i + 1] != '\0' || lo >= 0x80) return {};
    if (lo == 0) break;
    text += static_cast<char>(lo);
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) servers.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return servers;
}

// The DNS client takes up the policy table: while the service's rule is in
// it, the rule's servers resolve every name; without it, the configuration
// from before comes back (platform/iphelper/namespace_resolver.h says where
// this takes effect on this machine).
Error takeUpPolicyTable() {
  if (!iphelper::ResolverConfigurable()) return {};
  auto root = platform::PlatformRoot();
  if (!root.ok()) return root.error();
  auto registry = reg::MachineRegistry();
  if (!registry.ok()) return registry.error();
  std::vector<std::string> servers;
  auto key = (*registry)->OpenKey(kDnsPolicyRuleKey, reg::kKeyQueryValue);
  if (key.ok()) {
    if (auto value = key->QueryValue("GenericDNSServers"); value.ok()) servers = ServersOf(*value);
  } else if (auto code = key.error().PlatformCode(); !code || *code != reg::kErrorFileNotFound) {
    return key.error();
  }
  return iphelper::ProjectResolverServers(*root, servers);
}

// The flush empties the cache of a DNS client that has taken up the table.
Error flushMachineResolver() {
  if (Error err = takeUpPolicyTable()) return err;
  return reg::FlushResolverCache();
}

}  // namespace

DnsPolicy& SystemDnsPolicy() {
  static DnsPolicy* policy = [] {
    // A run that ended between removing the rule and the flush that follows
    // left the tunnel's servers in force; the table is taken up once at
    // first use, as the DNS client does when it starts.
    if (Error err = takeUpPolicyTable()) Logf("DNS policy: {}", err);
    return new DnsPolicy(reg::MachineRegistry, flushMachineResolver);  // lives for the process
  }();
  return *policy;
}

void sendDNSThroughTunnel() { SystemDnsPolicy().sendDNSThroughTunnel(); }
Error flushDNSCache() { return SystemDnsPolicy().flushDNSCache(); }
Error removeDNSRule() { return SystemDnsPolicy().remove(tunnelDNSRule()); }

}  // namespace norvale::vpn
