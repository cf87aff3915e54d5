// Reconciliation with the boot and version, the restore trigger and the
// classification of the previous run's end.
#include "internal/service/run/reconcile.h"

#include <gtest/gtest.h>

namespace norvale::service {
namespace {

TEST(ReconcileTest, RestoreTrigger) {
  struct Case {
    const char* name;
    std::string boot_id, service_boot, version;
    bool auto_connect;
    std::string want_trigger;
    bool want_desired;
  };
  // The wish to connect is lost in just one case, where boot_id is "b0" and auto_connect is off.
  // The verb case has auto_connect off as well but keeps the wish, because its boot_id is already
  // "b1"; only its service_boot lags behind, which is enough for the "boot" trigger.
  const Case cases[] = {
      {.name = "restart in the same boot", .boot_id = "b1", .service_boot = "b1", .version = "1.0.9.0",
       .auto_connect = true, .want_trigger = "system", .want_desired = true},
      {.name = "reboot", .boot_id = "b0", .service_boot = "b0", .version = "1.0.9.0", .auto_connect = true,
       .want_trigger = "boot", .want_desired = true},
      {.name = "reboot without auto-connect", .boot_id = "b0", .service_boot = "b0", .version = "1.0.9.0",
       .auto_connect = false, .want_trigger = "boot", .want_desired = false},
      {.name = "update in the same boot", .boot_id = "b1", .service_boot = "b1", .version = "1.0.8.0",
       .auto_connect = true, .want_trigger = "app_update", .want_desired = true},
      {.name = "reboot and update", .boot_id = "b0", .service_boot = "b0", .version = "1.0.8.0", .auto_connect = true,
       .want_trigger = "boot", .want_desired = true},
      {.name = "verb reconciled this boot, service last ran earlier", .boot_id = "b1", .service_boot = "b0",
       .version = "1.0.9.0", .auto_connect = false, .want_trigger = "boot", .want_desired = true},
      {.name = "first start: boot moved", .boot_id = "", .service_boot = "", .version = "", .auto_connect = true,
       .want_trigger = "boot", .want_desired = true},
  };
  for (const Case& c : cases) {
    store::Persistent loaded;
    loaded.boot_id = c.boot_id;
    loaded.service_boot = c.service_boot;
    loaded.version = c.version;
    loaded.settings.auto_connect = c.auto_connect;
    // Set in each case, so a false value afterwards can come only from the reconciliation.
    loaded.desired_connected = true;
    const Reconciled r = reconcileStart(loaded, "b1", "1.0.9.0");
    EXPECT_EQ(r.RestoreTrigger(), c.want_trigger) << c.name;
    EXPECT_EQ(r.state.desired_connected, c.want_desired) << c.name;
    EXPECT_EQ(r.state.boot_id, "b1");
    EXPECT_EQ(r.state.service_boot, "b1");
    EXPECT_EQ(r.state.version, "1.0.9.0");
  }
  // A state already recorded under this boot and version has nothing new to write, so save must
  // stay false.
  store::Persistent same;
  same.boot_id = same.service_boot = "b1";
  same.version = "1.0.9.0";
  EXPECT_FALSE(reconcileStart(same, "b1", "1.0.9.0").save);
}

// The current boot is "b1" throughout. The two crash rows differ in their marker to show that a
// crash is reported with or without one. Without a crash, marker "b1" gives "killed" and marker
// "b0" gives "reboot"; with no marker either, the end was clean and the cause is empty.
TEST(ReconcileTest, UncleanEndCause) {
  struct Case {
    bool crashed, existed;
    std::string marker, want;
  };
  const Case cases[] = {
      {.crashed = true, .existed = false, .marker = "", .want = "crash"},
      {.crashed = true, .existed = true, .marker = "b1", .want = "crash"},
      {.crashed = false, .existed = true, .marker = "b1", .want = "killed"},
      {.crashed = false, .existed = true, .marker = "b0", .want = "reboot"},
      {.crashed = false, .existed = false, .marker = "", .want = ""},
  };
  for (const Case& c : cases) EXPECT_EQ(uncleanEndCause(c.crashed, c.existed, c.marker, "b1"), c.want);
}

}  // namespace
}  // namespace norvale::service
