// Server choice and the walk over the servers.
#include "internal/vpn/openvpn/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/service/controller/engine.h"

namespace norvale::vpn::openvpn {
namespace {

// Tests the choice of servers and the walk over them with small made-up catalogues. The choice is
// compared as a list of "id/country" strings, which keeps two servers with the same id apart. The
// walk runs against a scripted attempt function that records the servers it was given and plays
// back one prepared outcome for each, so both the order of attempts and the stopping point are
// checked.
catalogue::Server S(std::string id, std::string cc) {
  return {.id = id, .host = id, .ip = "203.0.113.1", .country_code = cc};
}

// Adds the country so that the two entries with id "b" read as "b/JP" and "b/DE", and a swap
// between them shows.
std::vector<std::string> Ids(const std::vector<catalogue::Server>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.id + "/" + s.country_code);
  return out;
}

TEST(EligibleOpenVPNServersTest, Table) {
  // "b" occurs twice; the country codes differ in case.
  const std::vector<catalogue::Server> all = {S("a", "DE"), S("b", "JP"), S("c", "de"), S("b", "DE"), S("d", "DE")};
  struct Case {
    std::string name, mode, cc, id, protocol;
    std::vector<std::string> want;
  };
  // With id "b" both matches move ahead and the rest keep their order: a, b/JP, c, b/DE, d becomes
  // b/JP, b/DE, a, c, d.
  const std::vector<Case> cases = {
      {.name = "fastest keeps all", .mode = "fastest", .want = {"a/DE", "b/JP", "c/de", "b/DE", "d/DE"}},
      {.name = "country byte for byte", .mode = "country", .cc = "DE", .want = {"a/DE", "b/DE", "d/DE"}},
      {.name = "country lower case", .mode = "country", .cc = "de", .want = {"c/de"}},
      {.name = "country without match", .mode = "country", .cc = "FR", .want = {}},
      {.name = "country filter only in mode country", .mode = "auto", .cc = "FR",
       .want = {"a/DE", "b/JP", "c/de", "b/DE", "d/DE"}},
      {.name = "server id twice keeps catalogue order", .mode = "fastest", .id = "b",
       .want = {"b/JP", "b/DE", "a/DE", "c/de", "d/DE"}},
      {.name = "server id inside the country", .mode = "country", .cc = "DE", .id = "d", .want = {"d/DE", "a/DE", "b/DE"}},
      {.name = "unknown server id", .mode = "fastest", .id = "zz", .want = {"a/DE", "b/JP", "c/de", "b/DE", "d/DE"}},
      {.name = "protocol ignored", .mode = "country", .cc = "JP", .protocol = "masque", .want = {"b/JP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(eligibleOpenVPNServers(all, c.mode, c.cc, c.id, c.protocol)), c.want);
  }
}

TEST(TryOpenVPNServersTest, Table) {
  const std::vector<catalogue::Server> three = {S("a", "DE"), S("b", "DE"), S("c", "DE")};
  // Wraps the sentinel with extra text, so the walk has to recognise it through Is and not by
  // comparing the whole error.
  const Error incomplete = Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, "remove endpoint route");
  struct Outcome {
    bool connected = false;
    Error err;
    bool cancel_during = false;  // the caller cancels while this attempt runs
  };
  struct Case {
    std::string name;
    // May be shorter than the three servers where the walk should stop early.
    std::vector<Outcome> outcomes;  // per server, in order
    bool cancel_before = false;
    std::vector<std::string> want_tried;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {.name = "all fail: the last error",
       .outcomes = {{.err = Error::New("e1")}, {.err = Error::New("e2")}, {.err = Error::New("e3")}},
       .want_tried = {"a", "b", "c"},
       .want_error = "e3"},
      {.name = "connected ends the walk",
       .outcomes = {{.err = Error::New("e1")}, {.connected = true, .err = Error::New("OpenVPN session ended: x")}},
       .want_tried = {"a", "b"},
       .want_error = "OpenVPN session ended: x"},
      {.name = "clean-up incomplete stops the walk",
       .outcomes = {{.err = incomplete}},
       .want_tried = {"a"},
       .want_error = "tunnel cleanup incomplete: remove endpoint route"},
      {.name = "cancelled during an attempt returns its error",
       .outcomes = {{.err = Error::New("context canceled"), .cancel_during = true}},
       .want_tried = {"a"},
       .want_error = "context canceled"},
      {.name = "cancelled before the first", .cancel_before = true, .want_tried = {}, .want_error = "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each row, so a cancellation in one cannot reach the next.
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel_before) cancel();
    std::vector<std::string> tried;
    Error err = tryOpenVPNServers(ctx, three, [&](const catalogue::Server& s) {
      // The number of servers tried so far is the index of the next outcome, so this must precede
      // the push. A walk that goes on too far makes at() throw.
      const Outcome& o = c.outcomes.at(tried.size());
      tried.push_back(s.id);
      // Cancels before the attempt returns, so the walk sees the cancellation only after it has
      // the attempt's error.
      if (o.cancel_during) cancel();
      return std::pair<bool, Error>(o.connected, o.err);
    });
    EXPECT_EQ(tried, c.want_tried);
    EXPECT_EQ(err.text(), c.want_error);
    if (c.name.starts_with("clean-up")) {
      // The wrapped sentinel must survive the return, so that callers can still detect it.
      EXPECT_TRUE(Is(err, controller::ErrTunnelCleanupIncomplete));
    }
    cancel();
  }
}

}  // namespace
}  // namespace norvale::vpn::openvpn
