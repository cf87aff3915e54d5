// When and how the committed set is enforced (see enforcement.h).
#include "platform/wfp/enforcement.h"

#include <atomic>

#include "base/log.h"
#include "platform/dialguard/dial_guard.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/conntrack_flush.h"
#include "platform/wfp/nft_projection.h"

namespace norvale::platform::wfp {
namespace {

// Projects a set as an nft script, runs it and then flushes the tracked flows; an open skips this
// work when the table already carries the store's generation. NamesFor supplies the lookups that
// the script needs. The two flags are process-wide, so each notice is logged once however many
// sessions there are.
std::atomic<bool> g_said_unenforced{false};
std::atomic<bool> g_said_no_groups{false};

ProjectionNames NamesFor(const std::string& root) {
  ProjectionNames names;
  names.interface_index = [](std::uint64_t luid) -> std::optional<std::uint32_t> {
    auto row = iphelper::SystemIpHelper().InterfaceEntry(luid);
    if (!row.ok()) return std::nullopt;
    return row->index;
  };
  // When the groups cannot be opened, program_group stays unset and the interface lookup still
  // works.
  auto groups = ProgramGroups::Open(root);
  if (!groups.ok()) {
    if (!g_said_no_groups.exchange(true))
      Logf("filtering engine: programs cannot be recognised, their filters match nothing: {}", groups.error());
    return names;
  }
  // The groups are copied into the closure because it is called after this function has returned.
  names.program_group = [g = *groups](std::string_view identity) -> std::optional<std::pair<std::string, int>> {
    std::string path = g.NftPath(identity);
    if (path.empty() || g.Ensure(identity)) return std::nullopt;
    return std::make_pair(path, g.NftLevel());
  };
  return names;
}

bool Enforcing() {
  if (InPrivateNetworkNamespace()) return true;
  if (!g_said_unenforced.exchange(true))
    Logf("filtering engine: filters are kept but not enforced outside a test network namespace");
  return false;
}

}  // namespace

Error Enforce(const std::string& root, const ObjectSet& set) {
  if (!Enforcing()) return {};
  // The table goes first: flows forgotten before the new rules are in place could be tracked again
  // under the old ones. A failed script returns before the flush.
  if (auto err = RunNft(NftScript(set, NamesFor(root)))) return err;
  return FlushConntrack();
}

Error ReprojectIfStale(const std::string& root, const ObjectSet& set) {
  if (!Enforcing()) return {};
  auto gen = ProjectedGeneration();
  if (!gen.ok()) return gen.error();
  // An empty optional equals no number, so a missing table is projected as well.
  if (*gen == set.generation) return {};
  return Enforce(root, set);
}

}  // namespace norvale::platform::wfp
