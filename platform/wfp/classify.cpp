// Pure arbitration over a committed set (see classify.h).
#include "platform/wfp/classify.h"

#include <algorithm>

#include "platform/wfp/records.h"

namespace norvale::platform::wfp {
namespace {

// Decides a flow by picking its layer, ordering that layer's filters by weight and taking the
// first whose conditions all hold. Conditions are tested one by one against the flow; an unknown
// field or an unsupported match type fails, so it disables its filter instead of widening it.
bool Matches(const StoredCondition& c, const Flow& flow) {
  bool ported = flow.protocol == 6 || flow.protocol == 17;
  if (c.field == FWPM_CONDITION_FLAGS) {
    return c.match == FWP_MATCH_FLAGS_ALL_SET && c.number == FWP_CONDITION_FLAG_IS_LOOPBACK && flow.loopback;
  }
  if (c.match != FWP_MATCH_EQUAL) return false;
  if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) return !flow.loopback && c.number == flow.interface_luid;
  // A flow without a program matches no program condition, even one with empty bytes.
  if (c.field == FWPM_CONDITION_ALE_APP_ID) return !flow.app_identity.empty() && c.bytes == flow.app_identity;
  // The owner of a connecting socket is known; an accepting flow is decided on
  // its program alone.
  if (c.field == FWPM_CONDITION_ALE_USER_ID) return flow.direction == Direction::kAccept || flow.uid == 0;
  if (c.field == FWPM_CONDITION_IP_REMOTE_PORT) return ported && c.number == flow.remote_port;
  if (c.field == FWPM_CONDITION_IP_LOCAL_PORT) return ported && c.number == flow.local_port;
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return c.number == flow.protocol;
  return false;
}

}  // namespace

Guid LayerOf(Direction direction, bool ipv6) {
  if (direction == Direction::kConnect) return ipv6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  return ipv6 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
}

Decision Classify(const ObjectSet& set, const Flow& flow) {
  Guid layer = LayerOf(flow.direction, flow.ipv6);
  std::vector<const StoredFilter*> candidates;
  for (const auto& f : set.filters)
    if (f.layer == layer) candidates.push_back(&f);
  // The stable sort keeps filters of equal weight in the order they were added.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const StoredFilter* a, const StoredFilter* b) { return a->weight > b->weight; });
  for (const auto* f : candidates) {
    // A filter without conditions holds for each flow on its layer, which makes it a catch-all.
    bool all = std::all_of(f->conditions.begin(), f->conditions.end(),
                           [&](const StoredCondition& c) { return Matches(c, flow); });
    if (all) return {.verdict = f->action == FWP_ACTION_BLOCK ? Verdict::kBlock : Verdict::kPermit, .filter = f->key};
  }
  return {};
}

}  // namespace norvale::platform::wfp
