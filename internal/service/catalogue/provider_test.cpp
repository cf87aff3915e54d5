// The provider's cache and single download, against a scripted download that
// counts its calls and can be held until the test opens it: one download for
// callers that arrive together, the hand-over when the downloading caller is
// cancelled, and the 15-minute freshness and 60-second stale pause on the fake
// clock.
#include "internal/service/catalogue/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "internal/service/catalogue/catalogue_doc.h"
#include "internal/service/catalogue/download.h"

namespace norvale::catalogue {
namespace {

using testdoc::Row;

// The tests run a `Provider` on a fake clock against a scripted download. Where callers must
// overlap, each runs on its own thread, and the test waits on the fake's counters until they have
// reached the wanted point before it releases the download or cancels a context. Time moves only
// when a test advances the clock, so the limits can be checked to the second. `DocWith` makes a
// one-row document whose host comes back as the id, which tells the tests whose download they were
// served from.
std::string DocWith(std::string host) { return testdoc::Document(std::vector<Row>{{.host = std::move(host)}}); }

// A download that answers from a script (the last answer repeats) and, while
// held, blocks until released or until its caller's context ends.
class FakeDownload {
 public:
  // The script needs at least one answer, because each call reads the front.
  explicit FakeDownload(std::deque<Result<std::string>> answers) : answers_(std::move(answers)) {}

  // Call this while no download is running, since `held_` is written without the mutex. Downloads
  // that start later block on the new event.
  void Hold() { held_ = std::make_shared<Event>(); }
  // Needs an earlier `Hold`. The event stays set, so downloads that start afterwards pass straight
  // through.
  void Release() { held_->Set(); }

  CatalogueDownload Func() {
    // The function keeps a pointer to this object, so the fake must outlive the provider. The
    // tests declare it first for that reason.
    return [this](const Context& ctx, bool bound) -> Result<std::string> {
      std::shared_ptr<Event> held;
      // A placeholder, because a `Result` must hold something; it is replaced under the lock
      // below.
      Result<std::string> answer = Error::New("unset");
      {
        // The lock covers only the bookkeeping and is gone before the wait. Held any longer, it
        // would block `calls` and `WaitFor` for as long as the download is held.
        std::lock_guard lock(mu_);
        ++calls_;
        bounds_.push_back(bound);
        answer = answers_.front();
        // The last answer is never removed: with v1 and v2 scripted, three calls give v1, v2 and
        // v2.
        if (answers_.size() > 1) answers_.pop_front();
        held = held_;
        changed_.notify_all();
      }
      // When the context ends first, the call fails with the context's error, though it has
      // already been counted and has taken its answer.
      if (held && !held->Wait(ctx)) return ctx.Err();
      return answer;
    };
  }
  // Called by the provider when a caller starts to wait for a download.
  std::function<void()> WaitingHook() {
    // Runs on the waiting caller's thread just before it blocks. That caller already holds the
    // shared download, so it cannot miss the outcome even if the download ends before it sleeps.
    return [this] {
      std::lock_guard lock(mu_);
      ++waiting_;
      changed_.notify_all();
    };
  }

  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<bool> bounds() {
    std::lock_guard lock(mu_);
    return bounds_;
  }
  // Waits (in real time, bounded) until `calls` downloads began and `waiting` callers waited.
  bool WaitFor(int calls, int waiting) {
    std::unique_lock lock(mu_);
    // Both counts are running totals that never go down, so a caller that waits twice counts
    // twice. Running out of time returns false, which the tests assert on.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= calls && waiting_ >= waiting; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Result<std::string>> answers_;
  std::shared_ptr<Event> held_;
  int calls_ = 0;
  int waiting_ = 0;
  std::vector<bool> bounds_;
};

// A failed result gives no ids, so a comparison with a non-empty list also proves success.
std::vector<std::string> Ids(const Result<std::vector<Server>>& got) {
  std::vector<std::string> ids;
  if (got.ok()) {
    for (const Server& s : *got) ids.push_back(s.id);
  }
  return ids;
}

std::string ErrText(const Result<std::vector<Server>>& got) { return got.ok() ? "" : got.error().text(); }

struct ProviderTest : ::testing::Test {
  FakeClock clock;
  // Built from `clock`, which must therefore be declared before it.
  Context bg = Context::Background(clock);
};

TEST_F(ProviderTest, CallersArrivingTogetherShareOneDownload) {
  FakeDownload download({DocWith("a")});
  download.Hold();
  Provider provider({.clock = &clock, .download = download.Func(), .waiting = download.WaitingHook()});

  auto first = std::async(std::launch::async, [&] { return provider.Catalogue(bg, true); });
  // The first caller must be inside the download before the others start; otherwise one of them
  // might download, and the flag checked below would not be certain.
  ASSERT_TRUE(download.WaitFor(1, 0));
  auto second = std::async(std::launch::async, [&] { return provider.Catalogue(bg, false); });
  auto third = std::async(std::launch::async, [&] { return provider.Catalogue(bg, false); });
  // With both others waiting, neither can arrive late and simply be served from the fresh cache.
  ASSERT_TRUE(download.WaitFor(1, 2));
  download.Release();

  auto a = first.get(), b = second.get(), c = third.get();
  EXPECT_EQ(Ids(a), std::vector<std::string>{"a"});
  ASSERT_TRUE(b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*b, *c);
  EXPECT_EQ(download.calls(), 1);
  EXPECT_EQ(download.bounds(), std::vector<bool>{true});  // the downloader's own flag

  // The copies are the callers' own.
  (*b)[0].id = "changed";
  // The clock has not moved, so this answer comes from the cache, untouched by the change to the
  // copy.
  EXPECT_EQ(Ids(provider.Catalogue(bg, true)), std::vector<std::string>{"a"});
  EXPECT_EQ(download.calls(), 1);
}

TEST_F(ProviderTest, WaitersDownloadAnewWhenTheDownloaderIsCancelled) {
  FakeDownload download({DocWith("a")});
  download.Hold();
  Provider provider({.clock = &clock, .download = download.Func(), .waiting = download.WaitingHook()});

  auto [cancellable, cancel] = WithCancel(bg);
  // The thread gets its own copy of the context, which `cancel` still ends.
  auto downloader = std::async(std::launch::async, [&, ctx = cancellable] { return provider.Catalogue(ctx, true); });
  ASSERT_TRUE(download.WaitFor(1, 0));
  auto w1 = std::async(std::launch::async, [&] { return provider.Catalogue(bg, true); });
  auto w2 = std::async(std::launch::async, [&] { return provider.Catalogue(bg, true); });
  ASSERT_TRUE(download.WaitFor(1, 2));

  cancel();
  // No list has been fetched yet, so the cancelled caller gets its context's error.
  EXPECT_EQ(ErrText(downloader.get()), "context canceled");
  // Exactly one waiter downloads again; the other waits for it.
  ASSERT_TRUE(download.WaitFor(2, 3));
  download.Release();
  EXPECT_EQ(Ids(w1.get()), std::vector<std::string>{"a"});
  EXPECT_EQ(Ids(w2.get()), std::vector<std::string>{"a"});
  EXPECT_EQ(download.calls(), 2);
}

TEST_F(ProviderTest, WaiterLeavesWhenItsOwnContextEnds) {
  FakeDownload download({DocWith("a")});
  download.Hold();
  Provider provider({.clock = &clock, .download = download.Func(), .waiting = download.WaitingHook()});

  auto downloader = std::async(std::launch::async, [&] { return provider.Catalogue(bg, true); });
  ASSERT_TRUE(download.WaitFor(1, 0));
  auto [impatient, cancel] = WithCancel(bg);
  auto waiter = std::async(std::launch::async, [&, ctx = impatient] { return provider.Catalogue(ctx, true); });
  ASSERT_TRUE(download.WaitFor(1, 1));
  cancel();
  // Read before the release, so the waiter must have returned while the download was still
  // blocked.
  EXPECT_EQ(ErrText(waiter.get()), "context canceled");

  download.Release();
  // A waiter's cancellation touches neither the download nor the caller running it.
  EXPECT_EQ(Ids(downloader.get()), std::vector<std::string>{"a"});
  EXPECT_EQ(download.calls(), 1);
}

TEST_F(ProviderTest, FreshnessAndStalePause) {
  FakeDownload download({DocWith("v1"), Error::New("upstream HTTP request failed: 503 Service Unavailable"),
                         Error::New("still down"), DocWith("v2")});
  Provider provider({.clock = &clock, .download = download.Func()});

  struct Step {
    const char* name;
    Duration advance;
    std::vector<std::string> want_ids;
    int want_calls;
  };
  // The advances add up. At 15:00 the list is exactly 15 minutes old and no longer fresh; that
  // refresh fails and sets a pause until 16:00. At 15:59 the old list is served, at 16:00 the next
  // try fails and the pause moves to 17:00, and at 17:00 v2 arrives. Both limits are exclusive:
  // reaching one exactly triggers a download.
  const Step steps[] = {
      {.name = "first call downloads", .advance = 0s, .want_ids = {"v1"}, .want_calls = 1},
      {.name = "fresh for 15 minutes", .advance = 14min + 59s, .want_ids = {"v1"}, .want_calls = 1},
      {.name = "stale: the refresh fails, the old list is served", .advance = 1s, .want_ids = {"v1"}, .want_calls = 2},
      {.name = "no download during the pause", .advance = 59s, .want_ids = {"v1"}, .want_calls = 2},
      {.name = "after the pause, another failure", .advance = 1s, .want_ids = {"v1"}, .want_calls = 3},
      {.name = "a new pause", .advance = 30s, .want_ids = {"v1"}, .want_calls = 3},
      {.name = "then the refresh succeeds", .advance = 30s, .want_ids = {"v2"}, .want_calls = 4},
      {.name = "and the new list is fresh", .advance = 10min, .want_ids = {"v2"}, .want_calls = 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.advance);
    auto got = provider.Catalogue(bg, true);
    // A failed refresh is not an error for the caller while an older list exists.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(Ids(got), s.want_ids);
    EXPECT_EQ(download.calls(), s.want_calls);
  }
}

TEST_F(ProviderTest, FailuresWithoutAListAreRetriedAtOnce) {
  // The second answer downloads well but has no header, so the parser's error must reach the
  // caller just as the download's does.
  FakeDownload download({Error::New("no physical adapter"), Result<std::string>(std::string("garbage")),
                         DocWith("a")});
  Provider provider({.clock = &clock, .download = download.Func()});

  EXPECT_EQ(ErrText(provider.Catalogue(bg, true)), "no physical adapter");
  EXPECT_EQ(ErrText(provider.Catalogue(bg, true)), "catalogue contains no servers");
  // The clock stands still throughout, so a pause or a remembered error would have stopped this
  // third download.
  EXPECT_EQ(Ids(provider.Catalogue(bg, true)), std::vector<std::string>{"a"});
  EXPECT_EQ(download.calls(), 3);
}

TEST_F(ProviderTest, CancelledRefreshStartsNoPause) {
  FakeDownload download({DocWith("v1"), DocWith("v2")});
  Provider provider({.clock = &clock, .download = download.Func()});
  ASSERT_EQ(Ids(provider.Catalogue(bg, true)), std::vector<std::string>{"v1"});

  clock.Advance(kCatalogueFreshFor);
  // Comes after the first call, which had to run without blocking.
  download.Hold();
  auto [ctx, cancel] = WithCancel(bg);
  auto refresh = std::async(std::launch::async, [&, c = ctx] { return provider.Catalogue(c, true); });
  ASSERT_TRUE(download.WaitFor(2, 0));
  cancel();
  // The cancelled refresh still hands back the list it had.
  EXPECT_EQ(Ids(refresh.get()), std::vector<std::string>{"v1"});

  download.Release();
  // Still the same moment on the clock: had the cancelled refresh begun a pause, this call would
  // return v1 without downloading.
  EXPECT_EQ(Ids(provider.Catalogue(bg, true)), std::vector<std::string>{"v2"});
  EXPECT_EQ(download.calls(), 3);
}

TEST(ProviderDefaultTest, BuildWithoutCatalogueHostSaysSo) {
  // With a host built in, the default download would go out to the network, so the test applies
  // only to builds without one.
  if (!BuildCatalogueHost().empty()) GTEST_SKIP() << "this build names a catalogue host";
  Provider provider;
  auto got = provider.Catalogue(Context::Background(), true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrNoCatalogueHost));
}

}  // namespace
}  // namespace norvale::catalogue
