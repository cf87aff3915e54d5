// Projection of the committed set onto nftables (see nft_projection.h).
#include "platform/wfp/nft_projection.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "platform/wfp/records.h"

namespace norvale::platform::wfp {
namespace {

// Turns an object set into an nft script, runs nft commands and reads the projected generation
// back. NftScript picks and sorts the filters of each chain, Rule builds a line for each from the
// texts Match gives, and the output flag settles which side of a packet is local. RunNft,
// ListNftTable and ProjectedGeneration go through Run, which uses one shared context under a
// mutex. The generation comment is written in one place and searched for in another, so its
// wording must change in both.
struct Chain {
  const char* name;
  bool output;
};

// One condition as nft match text; nullopt when it cannot be expressed, which
// makes its filter match nothing.
std::optional<std::string> Match(const StoredCondition& c, bool output, const ProjectionNames& names) {
  // Flags come before the equality test below, because they use a match type which that test turns
  // away.
  if (c.field == FWPM_CONDITION_FLAGS) {
    if (c.match != FWP_MATCH_FLAGS_ALL_SET || c.number != FWP_CONDITION_FLAG_IS_LOOPBACK) return std::nullopt;
    return output ? "oifname \"lo\"" : "iifname \"lo\"";
  }
  if (c.match != FWP_MATCH_EQUAL) return std::nullopt;
  if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
    // The index is looked up while the script is made, so an interface that gets a new index needs
    // a new projection. A caller that leaves the lookup unset is treated as if no interface were
    // found.
    auto index = names.interface_index ? names.interface_index(c.number) : std::nullopt;
    if (!index) return std::nullopt;
    return fmt::format("{} {}", output ? "oif" : "iif", *index);
  }
  if (c.field == FWPM_CONDITION_ALE_APP_ID) {
    auto group = names.program_group ? names.program_group(c.bytes) : std::nullopt;
    if (!group) return std::nullopt;
    return fmt::format("socket cgroupv2 level {} \"{}\"", group->second, group->first);
  }
  if (c.field == FWPM_CONDITION_ALE_USER_ID) {
    // SYSTEM and Administrators stand for root; an accepted flow has no
    // socket owner to read, so only its group decides there.
    return output ? "meta skuid 0" : "";
  }
  // The remote port is the destination on the way out and the source on the way in. With number
  // 443 the output chain gets "meta l4proto { tcp, udp } th dport 443"; the protocol test comes
  // first because other protocols have no ports at that place in the header.
  if (c.field == FWPM_CONDITION_IP_REMOTE_PORT)
    return fmt::format("meta l4proto {{ tcp, udp }} th {} {}", output ? "dport" : "sport", c.number);
  if (c.field == FWPM_CONDITION_IP_LOCAL_PORT)
    return fmt::format("meta l4proto {{ tcp, udp }} th {} {}", output ? "sport" : "dport", c.number);
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return fmt::format("meta l4proto {}", c.number);
  return std::nullopt;
}

std::optional<std::string> Rule(const StoredFilter& f, bool output, bool ipv6, const ProjectionNames& names) {
  // An inet table sees both address families, so each rule has to name the one its layer stands
  // for.
  std::string text = ipv6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  for (const auto& c : f.conditions) {
    auto m = Match(c, output, names);
    // Leaving out only the condition would widen the rule, so the whole filter is given up.
    if (!m) return std::nullopt;
    if (!m->empty()) text += " " + *m;
  }
  // A permit filter on protocol 17 ends as "meta nfproto ipv4 meta l4proto 17 counter accept" plus
  // its key as comment, which ties a listed rule to its filter.
  text += fmt::format(" counter {} comment \"{}\"", f.action == FWP_ACTION_BLOCK ? "drop" : "accept", GuidText(f.key));
  return text;
}

}  // namespace

std::string NftScript(const ObjectSet& set, const ProjectionNames& names) {
  // Adding a table that exists is no error, so the delete after it works on the first run as well
  // as on later ones.
  std::string out = fmt::format("add table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", kNftTable);
  out += fmt::format("  comment \"generation {}\"\n", set.generation);
  for (Chain chain : {Chain{"output", true}, Chain{"input", false}}) {
    out += fmt::format("  chain {} {{\n    type filter hook {} priority filter; policy accept;\n", chain.name,
                       chain.name);
    out += "    ct state != new accept\n";
    std::vector<std::pair<const StoredFilter*, bool>> rules;
    for (const auto& f : set.filters) {
      bool v4 = f.layer == (chain.output ? FWPM_LAYER_ALE_AUTH_CONNECT_V4 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
      bool v6 = f.layer == (chain.output ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6);
      if (v4 || v6) rules.emplace_back(&f, v6);
    }
    // The first accept or drop ends the chain, so heavier filters must come first. Equal weights
    // keep the order of the set: weights 5, 9, 5 give 9, then the first 5, then the second.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const auto& a, const auto& b) { return a.first->weight > b.first->weight; });
    for (const auto& [f, ipv6] : rules)
      if (auto r = Rule(*f, chain.output, ipv6, names)) out += "    " + *r + "\n";
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

namespace {

// One context for the process: making one reads nft's own tables from disk.
// Contexts are not thread-safe, so calls take turns.
std::mutex g_nft_mu;

// Call with g_nft_mu held. A failed creation is kept as well, so later calls get the same null
// without another try.
nft_ctx* Context() {
  static nft_ctx* ctx = [] {
    nft_ctx* c = nft_ctx_new(NFT_CTX_DEFAULT);
    if (c) {
      nft_ctx_buffer_output(c);
      nft_ctx_buffer_error(c);
    }
    return c;
  }();
  return ctx;
}

Result<std::string> Run(const std::string& cmd) {
  std::lock_guard lock(g_nft_mu);
  nft_ctx* ctx = Context();
  if (!ctx) return Error::New("nftables: no context");
  int rc = nft_run_cmd_from_buffer(ctx, cmd.c_str());
  // Reading a buffer also empties it for the next command.
  std::string out = nft_ctx_get_output_buffer(ctx);
  // Both buffers are copied before the result is looked at and while the lock is held, so no text
  // is left over for the next command.
  std::string msg = nft_ctx_get_error_buffer(ctx);
  if (rc != 0) {
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Error::New("nftables: " + msg);
  }
  return out;
}

}  // namespace

Error RunNft(const std::string& script) { return Run(script).error(); }

Result<std::string> ListNftTable() { return Run(fmt::format("list table inet {}", kNftTable)); }

Result<std::optional<std::uint64_t>> ProjectedGeneration() {
  auto tables = Run("list tables inet");
  if (!tables.ok()) return tables.error();
  // Listing a missing table is an error in nft, so its presence is checked first. The line break
  // in the search text keeps a longer name with the same beginning from matching. The lock is
  // released between the two commands, so a table removed in between shows up as an error.
  if (tables->find(fmt::format("table inet {}\n", kNftTable)) == std::string::npos) return std::optional<std::uint64_t>();
  auto listing = ListNftTable();
  if (!listing.ok()) return listing.error();
  static const std::regex kGeneration("comment \"generation ([0-9]+)\"");
  std::smatch m;
  if (!std::regex_search(*listing, m, kGeneration)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(std::stoull(m[1].str()));
}

}  // namespace norvale::platform::wfp
