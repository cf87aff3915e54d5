// Sessions on several threads of one process: their transactions take turns
// on the machine-wide lock, so every commit lands whole and none is lost.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/root.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/object_set.h"
#include "testing/netns/netns.h"

namespace norvale::platform::wfp {
namespace {

// Runs four sessions in four threads against one store in a temporary root. A round is one
// explicit transaction that adds the shared sublayer if it is absent and replaces the thread's own
// filter. After the joins the test reads the store directly and compares the generation with the
// number of commits. The root variable has to be set before the first open, which resolves the
// platform root.
const Guid kSublayer = {0x5157, 1, 2, {3}};

TEST(EngineConcurrency, TransactionsTakeTurns) {
  ASSERT_FALSE(testing::netns::PrepareOwnNamespace());
  char tmpl[] = "/tmp/wfp-turns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  ::setenv(kPlatformRootVariable, root.c_str(), 1);
  constexpr int kThreads = 4, kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      WfpEngineHandle h = nullptr;
      // Null session options keep the default wait of 10000 ms, within which a begin has to get
      // its turn among the other threads.
      if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) != 0) {
        ++failures;
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        // Each round: the sublayer if missing, this thread's filter replaced.
        Guid key = {0xF000u + static_cast<std::uint32_t>(t), 0, 0, {}};
        // A 64-bit weight is passed by address, so this local has to live until FwpmFilterAdd0 has
        // read it.
        std::uint64_t weight = 5;
        WfpFilter f{.Key = key,
                    .Display = {.Name = "turn"},
                    .Layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                    .Sublayer = kSublayer,
                    .Action = {.Type = FWP_ACTION_PERMIT}};
        f.Weight.Type = FWP_UINT64;
        f.Weight.Value.Uint64 = &weight;
        WfpSublayer s{.Key = kSublayer, .Display = {.Name = "turns"}};
        bool ok = FwpmTransactionBegin0(h, 0) == 0;
        auto add = ok ? FwpmSubLayerAdd0(h, &s, nullptr) : 1;
        // Once the first commit has landed, the sublayer exists. The refusal does not end the
        // explicit transaction, so the round carries on.
        ok = ok && (add == 0 || add == FWP_E_ALREADY_EXISTS);
        auto del = ok ? FwpmFilterDeleteByKey0(h, &key) : 1;
        ok = ok && (del == 0 || del == FWP_E_FILTER_NOT_FOUND) && FwpmFilterAdd0(h, &f, nullptr, nullptr) == 0 &&
             FwpmTransactionCommit0(h) == 0;
        if (!ok) ++failures;
      }
      FwpmEngineClose0(h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto set = LoadObjectSet(root);
  ASSERT_TRUE(set.ok());
  // Each commit adds one to the generation it loaded, so 4 * 8 = 32; a lost update would end
  // lower.
  EXPECT_EQ(set->generation, static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_EQ(set->filters.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(OpenSessionsForTest(), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvale::platform::wfp
