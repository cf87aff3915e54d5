// Loopback transport for client tests (see loopback_network.h).
#include "testing/https/loopback_network.h"

#include <net/if.h>

namespace norvale::testing {

// Makes client transports whose resolver answers from tables in a shared State. Map, Fail and
// Lookups lock that State's mutex, and so does the resolver, which holds its own reference: a
// mapping added later still affects transports already handed out, and those may outlive this
// object.
LoopbackNetwork::LoopbackNetwork(bool pin) : index_(pin ? static_cast<int>(::if_nametoindex("lo")) : 0) {}

void LoopbackNetwork::Map(const std::string& host, const std::string& address) {
  std::lock_guard lock(state_->mu);
  state_->hosts[host] = address;
}

void LoopbackNetwork::Fail(const std::string& host) {
  std::lock_guard lock(state_->mu);
  state_->failing[host] = true;
}

network::Transport LoopbackNetwork::transport() const {
  network::Transport t;
  t.interface_index = index_;
  t.connect_timeout = std::chrono::seconds(15);
  t.keep_alive = std::chrono::seconds(30);
  t.resolve = [state = state_](const Context& ctx, std::string_view host) -> Result<std::vector<std::string>> {
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(state->mu);
    std::string name(host);
    // Recorded ahead of the failure check, so failed lookups show up in Lookups too. A cancelled
    // context returns earlier and leaves no entry.
    state->lookups.push_back(name);
    if (state->failing.contains(name)) return Errorf("lookup {}: no such host", name);
    auto it = state->hosts.find(name);
    return std::vector<std::string>{it == state->hosts.end() ? "127.0.0.1" : it->second};
  };
  return t;
}

network::TransportSource LoopbackNetwork::Source() const {
  network::Transport t = transport();
  // The source returns a copy of one transport, and the copies share the same State.
  return [t](const Context&) -> Result<network::Transport> { return t; };
}

std::vector<std::string> LoopbackNetwork::Lookups() const {
  std::lock_guard lock(state_->mu);
  return state_->lookups;
}

}  // namespace norvale::testing
