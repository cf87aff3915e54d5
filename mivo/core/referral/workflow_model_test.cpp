// Random sequences of every workflow step over a store that also fails at
// random: after each step a stored document passes its checks and writes back
// byte for byte, and a failed step has left the stored bytes as they were.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "mivo/core/referral/workflow_steps.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

const WorkflowBinding kModelBinding{"gen-1", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};

// The memory store, failing a read or a write when the script says so.
class FlakyStore final : public DocumentStore {
 public:
  // Holds the test's own generator by reference, so failures and step choices draw from one
  // sequence and the generator must outlive the store.
  explicit FlakyStore(std::mt19937_64& rng) : rng_(rng) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max) const override {
    // About one read in twenty fails.
    if (rng_() % 20 == 0) return StoreError{StoreErrorKind::io, 5};
    return inner_.read(name, max);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    // About one write in ten fails, and it does so before the inner store is touched, so a failed
    // write leaves the old bytes whole.
    if (rng_() % 10 == 0) return StoreError{StoreErrorKind::io, 28};
    return inner_.write(name, bytes);
  }
  Checked<void, StoreError> remove(std::string_view name) const override { return inner_.remove(name); }
  // Goes straight to the inner store, so the test's snapshots can neither fail nor use up random
  // numbers.
  std::optional<Bytes> document() const { return inner_.document(kWorkflowDocumentName); }

 private:
  std::mt19937_64& rng_;
  testing::MemoryDocumentStore inner_;
};

// Runs 20 sequences of 60 steps, each sequence on a new empty store. No single step's result is
// asserted, because an injected fault or an odd argument may rightly make it fail; what is checked
// after each step is the stored document.
TEST(WorkflowModel, RandomStepSequences) {
  const std::uint64_t seed = std::random_device{}();
  // The seed is new on each run of the test, so a failure has to print it to be repeatable.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1, so n must not be zero.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The pool is small on purpose of repetition: steps often meet a code that is already staged or
  // processed, besides one with spaces around it and a short one.
  const char* codes[] = {"ABCDEFGH", "jklmnpqr", " 23456789 ", "bad"};
  const char* campaigns[] = {"cmp_0123456789abcdef0123456789abcdef", "cmp_X"};
  const auto code = [&] { return std::string(codes[pick(4)]); };
  // One of ten tokens, each a single letter from a to j repeated 43 times, so duplicates are
  // frequent.
  const auto token = [&] { return std::string(43, static_cast<char>('a' + pick(10))); };
  const auto route = [&] {
    // There are three possible delivery ids, so an acknowledgement in case 12 often names a route
    // that an earlier case 5 recorded.
    return SafeRouteDelivery{.delivery_id = "rte_" + std::string(64, static_cast<char>('0' + pick(3))),
                             .name = pick(2) ? "open" : "other",
                             .parameters = {{"a", "1"}}};
  };
  // Times are drawn independently, so a later step may well carry an earlier time.
  const auto time = [&] { return *UtcInstant::make(static_cast<std::int64_t>(pick(1'000'000)), 0); };
  testing::SeededCrypto random(seed);

  for (int run = 0; run < 20; ++run) {
    FlakyStore store(rng);
    // Kept after the code has been processed, so cases 1 and 9 can also replay an outdated code.
    // It is cleared together with the store for each run.
    std::optional<PendingCode> last_code;
    for (int step = 0; step < 60; ++step) {
      const std::optional<Bytes> before = store.document();
      bool failed = false;
      // Generic because the steps return different result types. When a case has no code to work
      // on, note is not called and the step counts as not failed.
      const auto note = [&](const auto& result) { failed = !result.ok(); };
      // Draws 0 to 16: 0 to 15 have their own case and 16 falls to the default, which applies a
      // whole command.
      switch (pick(17)) {
        case 0: {
          auto r = workflow_stage_referral_code(store, kModelBinding, code(), time(), random);
          note(r);
          if (r.ok()) last_code = *r;
          break;
        }
        case 1:
          if (last_code) note(workflow_stage_pending_code(store, kModelBinding, *last_code));
          break;
        case 2: {
          std::optional<std::string_view> campaign;
          if (pick(2)) campaign = campaigns[pick(2)];
          note(workflow_stage_link_code(store, kModelBinding, code(), campaign));
          break;
        }
        case 3: note(workflow_stage_installer_token(store, kModelBinding, {token(), HandoffSource::signature_tag})); break;
        case 4: note(workflow_next_touch(store, kModelBinding)); break;
        case 5: {
          std::optional<SafeRouteDelivery> r;
          if (pick(2)) r = route();
          note(workflow_record_touch_outcome(store, kModelBinding, token(), pick(2) == 1, r));
          break;
        }
        case 6: note(workflow_record_link_touch(store, kModelBinding, code(), token())); break;
        case 7: note(workflow_mark_link_fallback(store, kModelBinding, code())); break;
        case 8: note(workflow_consume_staged_link(store, kModelBinding, code())); break;
        case 9:
          if (last_code) note(workflow_mark_code_processed(store, kModelBinding, *last_code, pick(2) == 1));
          break;
        case 10: note(workflow_record_activation_time(store, kModelBinding, time())); break;
        case 11: note(workflow_pending_safe_routes(store, kModelBinding)); break;
        case 12: note(workflow_acknowledge_safe_route(store, kModelBinding, route().delivery_id)); break;
        case 13: note(workflow_compact_processed(store, kModelBinding)); break;
        case 14: note(workflow_reset_evidence(store, kModelBinding)); break;
        case 15: note(workflow_continue_without_code(store, kModelBinding)); break;
        default: {
          const ReferralCommand commands[] = {IncomingLinkCommand{"https://r.example/r/ABCDEFGH"},
                                              ReferralCodeCommand{code()},
                                              InstallerTokenCommand{{token(), std::nullopt}},
                                              ContinueWithoutCodeCommand{}};
          note(workflow_apply_command(store, kModelBinding, commands[pick(4)], "https://r.example", time(), random));
          break;
        }
      }
      const std::optional<Bytes> after = store.document();
      if (failed) {
        ASSERT_EQ(after, before) << "a failed step changed the stored document at step " << step;
      }
      // Nothing is stored until a first write has succeeded, so there is nothing to check yet.
      if (!after) continue;
      const std::string text(after->begin(), after->end());
      // The bytes are copied into a plain memory store, because loading through the flaky one
      // could fail at random and would shift the random sequence.
      testing::MemoryDocumentStore check;
      ASSERT_TRUE(check.write(kWorkflowDocumentName, as_bytes(text)).ok());
      const auto loaded = workflow_load(check, kModelBinding);
      ASSERT_TRUE(loaded.ok() && loaded->has_value()) << text;
      ASSERT_TRUE(validate_persisted_workflow(**loaded).ok());
      // Loading and serialising must be exact inverses here: a field that was dropped, reordered
      // or normalised on load would show as different text.
      ASSERT_EQ(*workflow_serialize(**loaded), text);
    }
  }
}

}  // namespace
}  // namespace mivo
