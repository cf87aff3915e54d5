// The engine's OpenVPN collaborator as wired for the machine: without a
// catalogue provider it fails before anything is touched.
#include "internal/vpn/openvpn/engine_binding.h"

#include <gtest/gtest.h>

namespace norvale::vpn::openvpn {
namespace {

TEST(EngineBindingTest, NoCatalogueNoAttempt) {
  EngineDeps ed = RealEngineDeps();
  int filter_changes = 0;
  ed.applyProtection = [&](std::uint64_t) { ++filter_changes; return Error(); };
  ed.clearProtection = [&] { ++filter_changes; return Error(); };
  Engine engine(nullptr, ed);
  auto attempt = OpenVPNAttempt(RealOpenVPNDeps(nullptr, nullptr));
  Error err = attempt(engine, Context::Background(), store::Intent{}, store::Settings{}, [](const controller::Update&) {});
  EXPECT_EQ(err.text(), "no relay catalogue");
  EXPECT_EQ(filter_changes, 0);
}

}  // namespace
}  // namespace norvale::vpn::openvpn
