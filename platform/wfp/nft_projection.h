// The committed filter set as one nftables table, the way this machine
// enforces it inside a network namespace a test made. Connect layers become
// the output chain and accept layers the input chain; only new flows are
// decided (the ALE layers authorise a flow once), one rule per filter in
// descending weight, and no match lets the flow through. The table's comment
// carries the store's generation so that a stale projection can be found.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/wfp/object_set.h"

namespace norvale::platform::wfp {

inline constexpr std::string_view kNftTable = "norvale";

struct ProjectionNames {
  // The interface index of a LUID now; nullopt when no such interface exists
  // (its filter then matches nothing).
  std::function<std::optional<std::uint32_t>(std::uint64_t luid)> interface_index;
  // The nft path and level of an identity's group; nullopt when programs
  // cannot be recognised (their filters then match nothing).
  std::function<std::optional<std::pair<std::string, int>>(std::string_view identity)> program_group;
};

// The whole batch: the table replaced in one go.
std::string NftScript(const ObjectSet& set, const ProjectionNames& names);

// Runs a batch through libnftables; the error quotes nft's own message.
Error RunNft(const std::string& script);

// The generation the namespace's table carries; nullopt when there is none.
Result<std::optional<std::uint64_t>> ProjectedGeneration();

// The rules of the table, as nft lists them (tests).
Result<std::string> ListNftTable();

}  // namespace norvale::platform::wfp
