// A panicked handle whose close never returns is abandoned after one second of
// the store's clock, and the thread that was closing it finishes on its own
// afterwards without touching the store.
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"
#include "measurement-sdk/sdk/internal/store/errors.h"
#include "measurement-sdk/sdk/internal/store/store_test_fixture.h"

namespace norvale::msdk::store {
namespace {

using testing::TempDir;

// A key-value store that throws in every transaction after the open's own, and
// whose close waits until the test lets it go.
class StuckHandle final : public Handle {
 public:
  struct Gates {
    Event release;  // lets Close return
    Event closed;   // Close has returned
  };
  StuckHandle(std::shared_ptr<Handle> inner, std::shared_ptr<Gates> gates)
      : inner_(std::move(inner)), gates_(std::move(gates)) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override {
    if (!opened_) {
      opened_ = true;
      return inner_->Update(fn);
    }
    throw std::runtime_error("injected fault");
  }
  Error Close() override {
    gates_->release.Wait(Context::Background());
    Error err = inner_->Close();
    gates_->closed.Set();
    return err;
  }

 private:
  std::shared_ptr<Handle> inner_;
  std::shared_ptr<Gates> gates_;
  bool opened_ = false;
};

TEST(StoreClose, PanickedHandleIsAbandonedAfterOneSecond) {
  TempDir dir;
  FakeClock clock;
  auto gates = std::make_shared<StuckHandle::Gates>();
  auto opener = [gates](const std::string& path, Clock& c) -> Result<std::shared_ptr<Handle>> {
    auto h = openKv(path, c);
    if (!h.ok()) return h.error();
    return std::shared_ptr<Handle>(std::make_shared<StuckHandle>(*h, gates));
  };
  auto opened = Store::Open(dir.path(), 1, {.clock = &clock, .open_handle = opener});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Store& s = *opened->store;

  Error err = s.Update([](Tx&) { return Error(); });
  ASSERT_TRUE(Is(err, errPanicked)) << err.text();

  auto closing = std::async(std::launch::async, [&] { return s.Close(); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(999ms);
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(1ms);
  err = closing.get();
  EXPECT_EQ(err.text(),
            "store: the queue file is damaged: store: the key-value store did not close after a panic; its handle "
            "was abandoned");
  EXPECT_TRUE(Is(err, ErrDamaged));
  EXPECT_TRUE(Is(s.Update([](Tx&) { return Error(); }), ErrClosed));

  // The abandoned close finishes later, on its own thread.
  gates->release.Set();
  gates->closed.Wait(Context::Background());
}

}  // namespace
}  // namespace norvale::msdk::store
