// The endpoint host route and its journal (see route_journal.h).
#include "internal/vpn/route_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/service/controller/engine.h"
#include "internal/vpn/ipv4_text.h"
#include "internal/vpn/routes.h"
#include "platform/fs/read_file.h"

namespace norvale::vpn {

// Reading and writing share this description, so a renamed member would also make journals already
// on disk fail recovery's checks.
void DescribeJson(json::Members& m, EndpointRoute& r) {
  m.Field("ip", r.ip).Field("index", r.index).Field("gateway", r.gateway).Field("bootId", r.boot_id);
}

namespace {


// The index is later cast to 32 bits; without the upper bound 4294967296 would turn into 0.
bool ValidIndex(std::int64_t index) { return index > 0 && index <= std::numeric_limits<std::uint32_t>::max(); }

std::string JournalPath(const store::Store& store) {
  return store.Directory() + "/" + std::string(kEndpointRouteJournal);
}

// The journal's bytes, at most one past the limit (so an oversized one fails
// to parse as too large); `missing` when there is none.
Result<std::string> ReadJournal(const std::string& path, bool& missing) {
  return platform::ReadFileBounded(path, kEndpointRouteJournalLimit, missing);
}

}  // namespace

Error prepareEndpointRoute(const Context& ctx, const store::Store& store, iphelper::IpHelper& ip,
                           std::string_view server_ip, const network::Adapter& physical) {
  // Route rows are compared as text, so both addresses are brought to one spelling first. Anything
  // that is not a plain IPv4 address comes back empty.
  const std::string server = CanonicalIPv4(server_ip);
  const std::string gateway = CanonicalIPv4(physical.gateway);
  if (server.empty() || gateway.empty() || physical.index <= 0) return Error::New("invalid endpoint route");
  // Cancellation is checked only here, so it cannot interrupt the work between writing the journal
  // and adding the route.
  NV_RETURN_IF_ERROR(ctx.Err());
  const auto index = static_cast<std::uint32_t>(physical.index);

  auto routes = ip.Routes();
  if (!routes.ok()) return Errorf("read routes: {}", routes.error());
  bool conflict = false;
  for (const auto& r : *routes) {
    if (r.destination != server || r.prefix_length != 32) continue;
    // The metric is not compared. The scan goes on after a conflict, because an identical route
    // further down still means success.
    if (r.interface_index == index && r.next_hop == gateway) return {};
    conflict = true;
  }
  if (conflict) return Error::New("endpoint has a conflicting existing host route");

  // The lookups that can fail come before the journal is written, so their failure leaves nothing
  // to clean up.
  auto luid = ip.LuidFromIndex(index);
  if (!luid.ok()) return Errorf("find the physical adapter: {}", luid.error());
  auto state = store.Load();
  if (!state.ok()) return state.error();
  EndpointRoute journal{.ip = server, .index = physical.index, .gateway = gateway, .boot_id = state->boot_id};
  // A crash after this leaves at worst a journal without a route, which recovery accepts. In the
  // reverse order a crash could leave a route that nothing records.
  NV_RETURN_IF_ERROR(store.Write(kEndpointRouteJournal, json::Write(journal)));

  Error added = ip.AddRoute({.luid = *luid,
                             .interface_index = index,
                             .destination = server,
                             .prefix_length = 32,
                             .next_hop = gateway,
                             .metric = 1});
  if (!added) return {};
  Error add_err = Errorf("add endpoint route: {}", added);
  // Recovery takes the journal back. If that fails too, the returned error wraps
  // ErrTunnelCleanupIncomplete so that callers can recognise it.
  Error cleanup = RecoverEndpointRoute(store, ip);
  if (!cleanup) return add_err;
  return Errorf("{}: endpoint creation {}; cleanup {}", controller::ErrTunnelCleanupIncomplete, add_err, cleanup);
}

Error RecoverEndpointRoute(const store::Store& store, iphelper::IpHelper& ip) {
  const std::string path = JournalPath(store);
  bool missing = false;
  auto data = ReadJournal(path, missing);
  if (!data.ok()) return data.error();
  if (missing) return {};
  EndpointRoute journal;
  NV_RETURN_IF_ERROR(json::Read(*data, journal, {.max_bytes = kEndpointRouteJournalLimit}));
  if (CanonicalIPv4(journal.ip).empty() || CanonicalIPv4(journal.gateway).empty() || !ValidIndex(journal.index)) {
    return Error::New("invalid endpoint route journal");
  }
  auto state = store.Load();
  if (!state.ok()) return state.error();

  if (journal.boot_id == state->boot_id) {
    auto routes = ip.Routes();
    if (!routes.ok()) return Errorf("read routes: {}", routes.error());
    for (const auto& r : *routes) {
      // Each field must match, including the metric of 1 that prepareEndpointRoute sets, so a
      // similar route added by someone else stays.
      if (r.destination != journal.ip || r.prefix_length != 32 ||
          r.interface_index != static_cast<std::uint32_t>(journal.index) || r.next_hop != journal.gateway ||
          r.metric != 1) {
        continue;
      }
      Error err = ip.DeleteRoute(r);
      // A route that is already gone counts as removed. Any other failure returns before the
      // unlink, so the journal remains for another try.
      if (err && !adapterAbsent(err)) return Errorf("remove endpoint route: {}", err);
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "remove " + path);
  return {};
}

Error RecoverEndpointRoute(const store::Store* store) {
  if (!store) return Error::New("recover endpoint route: no data directory");
  return RecoverEndpointRoute(*store, iphelper::SystemIpHelper());
}

}  // namespace norvale::vpn
