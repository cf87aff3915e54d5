/*
 * Judges a folder by its owner first and then entry by entry, stopping at the first breach. The
 * directory rule looks only at whom an allow entry names, while the ancestor rule also weighs the
 * rights granted and passes over inherit-only entries.
 */
#include "mivo/windows/access_rules.h"

namespace mivo::windows {
namespace {

bool is_system_or_administrators(Principal p) {
  return p == Principal::system || p == Principal::administrators;
}

bool is_trusted_for_ancestor(Principal p) {
  return is_system_or_administrators(p) || p == Principal::trusted_installer;
}

}  // namespace

std::optional<DirectoryRuleFailure> directory_rule_failure(const SecurityModel& folder) {
  if (!is_system_or_administrators(folder.owner)) return DirectoryRuleFailure::untrusted_owner;
  // An absent list is refused, but a present and empty one passes, since the loop then finds
  // nothing to object to.
  if (!folder.access_list.has_value() || !folder.entries_readable) return DirectoryRuleFailure::untrusted_acl;
  for (const AccessEntry& entry : *folder.access_list) {
    switch (entry.type) {
      case AccessEntryType::deny:
        continue;
      case AccessEntryType::allow:
        if (!is_system_or_administrators(entry.principal)) return DirectoryRuleFailure::untrusted_acl;
        continue;
      case AccessEntryType::other:
        return DirectoryRuleFailure::untrusted_acl;
    }
    // Reached only by a type value outside the enum, which is refused.
    return DirectoryRuleFailure::untrusted_acl;
  }
  return std::nullopt;
}

bool ancestor_rule_passes(const SecurityModel& folder) {
  if (!is_trusted_for_ancestor(folder.owner)) return false;
  if (!folder.access_list.has_value() || !folder.entries_readable) return false;
  for (const AccessEntry& entry : *folder.access_list) {
    // Comes before the type check, so even an inherit-only entry of type `other` is passed over.
    if (entry.inherit_only) continue;
    switch (entry.type) {
      case AccessEntryType::deny:
        continue;
      case AccessEntryType::allow:
        if ((entry.mask & kAncestorChangeMask) != 0 && !is_trusted_for_ancestor(entry.principal)) return false;
        continue;
      case AccessEntryType::other:
        return false;
    }
    return false;
  }
  return true;
}

}  // namespace mivo::windows
