// What the library keeps across a restart and the outcomes its worker reaches,
// through the C interface: each case starts the library on a fresh platform
// root with the software key against the scripted back end, shuts it down and
// starts it again on the same folder. The attribution touch a claim stored
// comes back at start (and only for the identity that stored it), a paid
// touch brings the paid step back to its pending conversions, the snapshot
// names the privacy code's protection, and a configuration that turns
// referrals back on waits while a discard of the referral workflow is owed.
// Every wait runs on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/identity/documents.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/testing/backend/paid_backend.h"
#include "mivo/testing/referral_library_fixture.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

using testing::kLongWaitMs;
using testing::ReferralLibrary;

const std::string kHex = "0123456789abcdef0123456789abcdef";
const std::string kParent = "ins_fedcba9876543210fedcba9876543210";
const std::string kCampaign = "cmp_" + kHex;

std::string token(char fill) { return std::string(43, fill); }

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string referral_claim(int receipt) {
  return R"({"schema_version":4,"touch_kind":"referral","candidate":{"kind":"link","parent_installation_id":")" +
         kParent + R"(","occurred_at":"2025-12-31T00:00:00Z","receipt_sequence":)" + std::to_string(receipt) +
         R"(,"valid":true},"safe_route":null,"paid":null,"acquisition":{"source":"newsletter","medium":"email",)"
         R"("campaign":"winter","campaign_id":")" +
         kCampaign + R"("}})";
}

std::string paid_claim() {
  return R"({"schema_version":4,"touch_kind":"paid","candidate":null,"safe_route":null,"paid":{"paid_network_id":"pnw_)" +
         kHex + R"(","paid_campaign_id":"pcm_)" + kHex +
         R"(","payable_event_names":["purchase"],"conversion_window_expires_at":"2030-01-01T00:00:00Z"},)"
         R"("acquisition":{"source":"search","medium":"cpc","campaign":"spring","campaign_id":"pcm_)" +
         kHex + R"("}})";
}

// The attribution touch view without its change sequence, which a restart
// starts again.
std::string touch_text(ReferralLibrary& lib) {
  const std::string view = lib.view_of(mivo_get_attribution_touch);
  const std::size_t at = view.find("\"touch_kind\"");
  return at == std::string::npos ? view : view.substr(at);
}

// The library with the paid routes beside the referral ones; the runtime is
// shut down before the routes go.
struct PaidReferralLibrary {
  explicit PaidReferralLibrary(testing::ReferralLibraryOptions options = {}) : lib(std::move(options)) {
    paid.set_clock([this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(lib.fake.Now().time_since_epoch()).count();
    });
  }
  ~PaidReferralLibrary() { lib.shutdown(); }

  std::size_t pending_fetches() const { return lib.sent("POST", testing::kPendingConversionsRoute); }

  ReferralLibrary lib;
  testing::PaidBackend paid{lib.backend};
};

// The library is up, and has sent at least `activations` activations.
::testing::AssertionResult ready(ReferralLibrary& lib, std::size_t activations = 0) {
  if (lib.handle == 0) return ::testing::AssertionFailure() << "start failed: " << lib.start_status;
  if (!lib.run_until([&] { return lib.activations() >= activations && lib.ready(); })) {
    return ::testing::AssertionFailure() << "never ready: " << lib.startup_state() << "\n" << lib.snapshot();
  }
  return ::testing::AssertionSuccess();
}

std::int32_t claim_token(ReferralLibrary& lib, const std::string& text) {
  return lib.call_and_wait([&] {
    return mivo_claim_installer_token_and_wait(lib.handle, text.c_str(), MIVO_SOURCE_LAUNCH_ARGUMENT, kLongWaitMs);
  });
}

std::int32_t follow_link(ReferralLibrary& lib, const std::string& path) {
  const std::string link = lib.backend.origin() + path;
  return lib.call_and_wait([&] { return mivo_handle_incoming_link_and_wait(lib.handle, link.c_str(), kLongWaitMs); });
}

// Each way an installation is acquired: the touch the claim stored reads the
// same after a restart, without a claim being sent again. A paid touch brings
// the paid step back to its pending conversions, and a later referral claim
// leaves it in place.
TEST(LibraryStateEndToEnd, AttributionTouchComesBackAfterARestart) {
  struct Case {
    std::string name;
    std::function<std::int32_t(ReferralLibrary&)> acquire;
    std::string want_kind;
    bool paid;
  };
  const Case cases[] = {
      {"referral link", [](ReferralLibrary& lib) { return follow_link(lib, "/r/EFGH6789"); }, "referral", false},
      {"installer token", [](ReferralLibrary& lib) { return claim_token(lib, token('T')); }, "referral", false},
      {"paid installer token", [](ReferralLibrary& lib) { return claim_token(lib, token('P')); }, "paid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaidReferralLibrary paid_lib;
    ReferralLibrary& lib = paid_lib.lib;
    lib.set_modules({.paid_attribution = c.paid});
    lib.referral->add_link("/r/EFGH6789", token('L'));
    lib.referral->add_claim(token('L'), referral_claim(1));
    lib.referral->add_claim(token('T'), referral_claim(2));
    lib.referral->add_claim(token('P'), paid_claim());
    lib.referral->add_link("/r/JKLM2345", token('R'));
    lib.referral->add_claim(token('R'), referral_claim(3));

    lib.start();
    ASSERT_TRUE(ready(lib, 1));
    ASSERT_EQ(c.acquire(lib), MIVO_OK);
    ASSERT_TRUE(lib.run_until([&] { return has(touch_text(lib), "\"touch_kind\":\"" + c.want_kind + "\""); }))
        << touch_text(lib);
    if (c.paid) {
      ASSERT_TRUE(lib.run_until([&] { return paid_lib.pending_fetches() >= 1; })) << lib.snapshot();
    }
    const std::string before = touch_text(lib);
    EXPECT_TRUE(has(before, "\"acquisition\":{\"source\":")) << before;
    const std::size_t claims = lib.sent("POST", testing::kClaimRoute);
    const std::size_t fetches = paid_lib.pending_fetches();
    lib.shutdown();

    lib.start();
    ASSERT_TRUE(ready(lib));
    EXPECT_EQ(touch_text(lib), before);
    EXPECT_EQ(lib.sent("POST", testing::kClaimRoute), claims);
    if (!c.paid) continue;

    // The paid step asks for the conversions again in the new run.
    ASSERT_TRUE(lib.run_until([&] { return paid_lib.pending_fetches() > fetches; })) << lib.snapshot();
    // A referral link claimed now does not replace the paid touch.
    ASSERT_EQ(follow_link(lib, "/r/JKLM2345"), MIVO_OK);
    EXPECT_EQ(lib.sent("POST", testing::kClaimRoute), claims + 1);
    EXPECT_EQ(touch_text(lib), before);
  }
}

// The runtime's documents behind a switch that makes every read and write of
// the referral workflow fail, as a failing disk would. The test keeps the
// store of the latest start.
class SwitchableStore final : public DocumentStore {
 public:
  explicit SwitchableStore(std::shared_ptr<const DocumentStore> inner) : inner_(std::move(inner)) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max_bytes) const override {
    if (failing(name)) return kDiskError;
    return inner_->read(name, max_bytes);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    if (failing(name)) return kDiskError;
    return inner_->write(name, bytes);
  }
  Checked<void, StoreError> remove(std::string_view name) const override {
    if (failing(name)) return kDiskError;
    return inner_->remove(name);
  }
  const DocumentStore& inner() const { return *inner_; }

  std::atomic<bool> fail_workflow{false};

 private:
  static constexpr StoreError kDiskError{StoreErrorKind::io, 5};
  bool failing(std::string_view name) const { return fail_workflow && name == kWorkflowDocumentName; }
  std::shared_ptr<const DocumentStore> inner_;
};

struct StoreHolder final : testing::StoreWrapper {
  std::shared_ptr<const DocumentStore> wrap(std::shared_ptr<const DocumentStore> documents) override {
    store = std::make_shared<SwitchableStore>(std::move(documents));
    return store;
  }
  // `looks`: the snapshot a condition reads is dear to build, and a parked
  // worker stays parked until the clock moves.
  testing::ReferralLibraryOptions options(int looks = testing::RunPace{}.looks) {
    return {.pace = {.looks = looks}, .wrap_store = this};
  }
  std::shared_ptr<SwitchableStore> store;
};

// A touch document or acquisition document left by another identity (another
// bootstrap generation or key) is not this installation's: the restart starts
// without it, and leaves the document where it is.
TEST(LibraryStateEndToEnd, AttributionOfAnotherIdentityIsIgnoredAtStart) {
  const std::string none = R"("touch_kind":"none","paid_network_id":null,"paid_campaign_id":null,"acquisition":null})";
  const std::string bare =
      R"("touch_kind":"referral","paid_network_id":null,"paid_campaign_id":null,"acquisition":null})";
  struct Case {
    std::string name;
    std::function<void(AttributionTouchDocument&)> edit_touch;
    std::function<void(AttributionAcquisitionDocument&)> edit_acquisition;
    std::string want;
  };
  const Case cases[] = {
      {"touch of another generation", [](AttributionTouchDocument& d) { d.bootstrap_generation = "another-root"; },
       nullptr, none},
      {"touch of another key", [](AttributionTouchDocument& d) { d.key_thumbprint = std::string(43, 'A'); }, nullptr,
       none},
      {"acquisition of another generation", nullptr,
       [](AttributionAcquisitionDocument& d) { d.bootstrap_generation = "another-root"; }, bare},
      {"acquisition of another key", nullptr,
       [](AttributionAcquisitionDocument& d) { d.key_thumbprint = std::string(43, 'A'); }, bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHolder holder;
    ReferralLibrary lib(holder.options());
    lib.referral->add_link("/r/EFGH6789", token('L'));
    lib.referral->add_claim(token('L'), referral_claim(1));
    lib.start();
    ASSERT_TRUE(ready(lib, 1));
    ASSERT_EQ(follow_link(lib, "/r/EFGH6789"), MIVO_OK);
    ASSERT_TRUE(lib.run_until([&] { return has(touch_text(lib), "\"acquisition\":{"); })) << touch_text(lib);
    lib.shutdown();

    const DocumentStore& documents = holder.store->inner();
    DocumentRead<AttributionTouchDocument> touch = attribution_touch_read(documents);
    DocumentRead<AttributionAcquisitionDocument> acquisition = attribution_acquisition_read(documents);
    ASSERT_EQ(touch.outcome, DocumentReadOutcome::present);
    ASSERT_EQ(acquisition.outcome, DocumentReadOutcome::present);
    if (c.edit_touch) {
      c.edit_touch(*touch.document);
      ASSERT_TRUE(attribution_touch_write(documents, *touch.document).ok());
    }
    if (c.edit_acquisition) {
      c.edit_acquisition(*acquisition.document);
      ASSERT_TRUE(attribution_acquisition_write(documents, *acquisition.document).ok());
    }
    holder.store.reset();  // the next start brings its own

    lib.start();
    ASSERT_TRUE(ready(lib));
    EXPECT_EQ(touch_text(lib), c.want);
    EXPECT_EQ(attribution_touch_read(holder.store->inner()).outcome, DocumentReadOutcome::present);
  }
}

// The diagnostic snapshot names the protection the privacy code is stored
// under, from the start and again after a restart.
TEST(LibraryStateEndToEnd, SnapshotNamesThePrivacyCodeProtection) {
  const std::string want = R"("privacy_support_code":{"protection":"dpapi_user",)";
  ReferralLibrary lib;
  lib.start();
  ASSERT_NE(lib.handle, 0u) << lib.start_status;
  EXPECT_TRUE(has(lib.snapshot(), want)) << lib.snapshot();
  ASSERT_TRUE(ready(lib));
  EXPECT_TRUE(has(lib.snapshot(), want)) << lib.snapshot();
  lib.shutdown();
  lib.start();
  ASSERT_NE(lib.handle, 0u) << lib.start_status;
  EXPECT_TRUE(has(lib.snapshot(), want)) << lib.snapshot();
}

std::int32_t share_assets_status(ReferralLibrary& lib) {
  char* text = nullptr;
  const std::int32_t status = mivo_get_share_assets(lib.handle, nullptr, &text);
  mivo_string_free(text);
  return status;
}

// Referrals switched off owe a discard of the referral workflow. While that
// discard cannot be done, a configuration that switches them back on is not
// taken ("referral_discard_owed"); once it is done, the configuration is.
TEST(LibraryStateEndToEnd, ReferralsComeBackOnlyAfterTheOwedDiscard) {
  StoreHolder holder;
  ReferralLibrary lib(holder.options(500));
  lib.start();
  ASSERT_TRUE(ready(lib));
  ASSERT_EQ(share_assets_status(lib), MIVO_OK);

  holder.store->fail_workflow = true;
  lib.set_modules({.referrals = false});
  ASSERT_TRUE(lib.run_until([&] { return share_assets_status(lib) == MIVO_MODULE_DISABLED; }, 30)) << lib.snapshot();

  lib.set_modules({.referrals = true});
  ASSERT_TRUE(lib.run_until([&] { return has(lib.snapshot(), "\"referral_discard_owed\""); }, 30)) << lib.snapshot();
  EXPECT_EQ(share_assets_status(lib), MIVO_MODULE_DISABLED);

  holder.store->fail_workflow = false;
  ASSERT_TRUE(lib.run_until([&] { return share_assets_status(lib) == MIVO_OK; }, 30)) << lib.snapshot();
  EXPECT_FALSE(has(lib.snapshot(), "\"referral_discard_owed\"")) << lib.snapshot();
}

}  // namespace
}  // namespace mivo
