// The paid step in a started runtime, driven through the C interface: the
// install subject's round against the paid back end, a tracked payable event
// that, once delivered, brings a conversion subject with its own round, the
// snapshot's paid section, a restart over the same documents and the module
// switched off. The installation's documents hold a paid touch, which every
// start reads. Every wait runs on a fake clock.
#include <gtest/gtest.h>

#include "mivo/core/runtime/paid/paid_library_fixture.h"
#include "mivo/core/runtime/paid/tpm_test_answers.h"

namespace mivo {
namespace {

using paid_testing::Installation;
using paid_testing::read_public_ok;

const std::string kConversionId = "01234567-89ab-4def-8123-456789abcdef";
const std::string kPayable = "first_open_ip_purchase";

TEST(PaidLibraryEndToEnd, InstallThenConversionThenRestartThenOff) {
  Installation inst;
  mivo_handle handle = inst.start();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(inst.run_until([&] { return inst.decided() == 1; }));
  ASSERT_EQ(inst.paid.evidence().size(), 1u);
  EXPECT_EQ(inst.paid.evidence()[0].problem, "");
  EXPECT_TRUE(inst.paid.problems().empty());
  const std::string first = inst.snapshot(handle);
  EXPECT_NE(first.find(R"("purpose":"install")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("decision_state":"decided")"), std::string::npos) << first;

  // A payable event, once delivered, asks for pending conversions.
  inst.paid.set_pending_conversions({{kConversionId, kPayable}});
  ASSERT_EQ(mivo_track(handle, kPayable.c_str(), nullptr), MIVO_OK);
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  ASSERT_TRUE(inst.run_until([&] { return inst.decided() == 2; }));
  ASSERT_EQ(inst.paid.evidence().size(), 2u);
  EXPECT_EQ(inst.paid.evidence()[1].evidence["purpose"], "conversion");
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
  inst.runtime.reset();

  // A restart keeps the document.
  handle = inst.start();
  ASSERT_TRUE(inst.run_until([&] { return inst.decided() == 2; }));
  EXPECT_EQ(inst.paid.evidence().size(), 2u);
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
  inst.runtime.reset();

  // With the module off nothing paid is sent, even for a payable event.
  inst.paid_module = false;
  handle = inst.start();
  const std::size_t before = inst.paid_requests();
  ASSERT_TRUE(inst.run_until([&] {
    std::lock_guard lock(inst.runtime->shared().state_lock);
    return inst.runtime->shared().state.ready && !inst.runtime->shared().state.modules.paid_attribution;
  }));
  ASSERT_EQ(mivo_track(handle, kPayable.c_str(), nullptr), MIVO_OK);
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  inst.run_until([] { return false; }, 3);
  EXPECT_EQ(inst.paid_requests(), before);
  EXPECT_EQ(inst.status(), std::nullopt);
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

// A TPM whose certification of the installation key fails with a zero
// response code: the round still sends its evidence, and the failure reaches
// the back end in a delivered `sdk.health` event.
TEST(PaidLibraryEndToEnd, TpmFailureReachesTheHealthEvent) {
  Installation inst;
  *inst.attestor = testing::ScriptedAttestor(testing::AttestorScript{
      .version = TpmPresence::tpm20,
      .privileged = true,
      .key_in_tpm = true,
      .ek_public = Bytes{1, 2, 3},
      .attestation_key_exists = false,
      .created_attestation_key = Bytes{9, 9},
      .platform_key = [] {
        return Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus>(std::make_unique<testing::ScriptedPlatformKey>(
            TpmKeyReference{{}, 0x81000001}, TpmKeyReference{{}, 0x81000002},
            std::vector<Checked<Bytes, TpmStatus>>{read_public_ok(), TpmStatus{0}}));
      }});
  const mivo_handle handle = inst.start();
  ASSERT_NE(handle, 0u);
  const auto health_delivered = [&] {
    for (const testing::ReceivedBatch& batch : inst.endpoint.batches())
      if (batch.body.find(R"("tpm_failure":"certify:0x00000000")") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(inst.run_until([&] { return !inst.paid.evidence().empty(); }));
  ASSERT_EQ(mivo_request_delivery(handle), MIVO_OK);
  ASSERT_TRUE(inst.run_until(health_delivered));
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

// Overrides given outside development are dropped, and the status says so
// from the worker's start, with the module off.
TEST(PaidLibraryEndToEnd, IgnoredOverridesShowWhileOff) {
  Installation inst;
  inst.paid_module = false;
  inst.overrides = PaidOverrides{.route_gate = RouteGate::vpn};
  const mivo_handle handle = inst.start();
  ASSERT_TRUE(inst.run_until([&] {
    std::lock_guard lock(inst.runtime->shared().state_lock);
    return inst.runtime->shared().state.ready;
  }));
  EXPECT_EQ(inst.status(), (PaidEvidenceStatus{.active = false, .debug_overrides = "ignored"}));
  EXPECT_NE(inst.snapshot(handle).find(R"("paid_evidence":{"active":false,"debug_overrides":"ignored")"),
            std::string::npos)
      << inst.snapshot(handle);
  EXPECT_EQ(inst.paid_requests(), 0u);
  EXPECT_EQ(mivo_shutdown(handle, 10'000), MIVO_OK);
}

}  // namespace
}  // namespace mivo
