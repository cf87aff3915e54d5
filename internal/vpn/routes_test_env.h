// What the route and DNS-rule tests share: a registry in folders of their own
// with a boot identifier the test moves, a counted resolver-cache flush that
// can be made to fail, and the DNS policy table over both.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "internal/vpn/dns_rule.h"
#include "platform/registry/registry.h"

namespace norvale::vpn::testing {

class TestPolicyTable {
 public:
  TestPolicyTable() {
    char p[] = "/tmp/vpn-registry-XXXXXX";
    if (::mkdtemp(p)) persistent_ = p;
    char v[] = "/dev/shm/vpn-registry-XXXXXX";
    if (::mkdtemp(v)) volatile_ = v;
    registry_ = Open();
    policy_ = std::make_unique<DnsPolicy>([this]() -> Result<platform::registry::Registry*> { return registry_.get(); },
                                          [this] {
                                            ++flushes;
                                            std::lock_guard lock(mu_);
                                            return flush_fault_;
                                          });
  }
  ~TestPolicyTable() {
    std::filesystem::remove_all(persistent_);
    std::filesystem::remove_all(volatile_);
  }

  DnsPolicy& policy() { return *policy_; }
  platform::registry::Registry& registry() { return *registry_; }
  const std::string& volatile_dir() const { return volatile_; }

  void FailFlush(Error err) {
    std::lock_guard lock(mu_);
    flush_fault_ = std::move(err);
  }
  // The machine restarts: the boot identifier changes and later calls see it.
  void Reboot() {
    std::lock_guard lock(mu_);
    boot_ += "+";
  }
  // Group policy takes the table over.
  void AddGroupPolicyMarker() {
    (void)registry_->CreateKey(kGroupPolicyDnsKey, platform::registry::kOptionNonVolatile,
                               platform::registry::kKeyAllAccess);
  }
  bool RulePresent() { return registry_->OpenKey(kDnsPolicyRuleKey, platform::registry::kKeyRead).ok(); }

  std::atomic<int> flushes{0};

 private:
  std::unique_ptr<platform::registry::Registry> Open() {
    auto r = platform::registry::Registry::Open(
        {.persistent_dir = persistent_, .volatile_dir = volatile_, .boot_id = [this]() -> Result<std::string> {
           std::lock_guard lock(mu_);
           return boot_;
         }});
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::string persistent_, volatile_;
  std::mutex mu_;
  std::string boot_ = "boot-1";
  Error flush_fault_;
  std::unique_ptr<platform::registry::Registry> registry_;
  std::unique_ptr<DnsPolicy> policy_;
};

}  // namespace norvale::vpn::testing
