/*
 * Drives a Core through its public calls, with a fake clock, a scripted transport and a queue file
 * in a temporary directory, and checks what it keeps in memory, what it leaves on disk and when it
 * wants to upload. Tests move time only by advancing the clock, and play the upload thread's part
 * themselves by calling startUpload, run and finishUpload in turn. To read or change the queue
 * file they first destroy the Core, then open the store directly. An Error tests true when
 * something went wrong, so EXPECT_FALSE and ASSERT_FALSE around such a call mean that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "measurement-sdk/sdk/core.h"
#include "measurement-sdk/sdk/internal/store/damaged.h"
#include "platform/sysinfo/fake_system_facts.h"

namespace norvale::msdk {
namespace {

namespace fs = std::filesystem;

// Sends nothing: answers the scripted outcomes in turn (then "delivered") and keeps the batches.
class FakeTransport final : public Transport {
 public:
  Outcome Send(const Context&, const measurementpb::Batch& batch) override {
    std::lock_guard lock(mu);
    // The batch is kept before the outcome is chosen, so one answered with kNotSent is in
    // `batches` too.
    batches.push_back(batch);
    if (script.empty()) return Outcome::kDelivered;
    Outcome o = script.front();
    script.erase(script.begin());
    return o;
  }
  std::mutex mu;
  std::vector<Outcome> script;
  std::vector<measurementpb::Batch> batches;
};

// Random bytes all equal to `byte`.
identity::RandomSource Fixed(std::uint8_t byte) {
  // This source never fails, so Jitter does not fall back to 0 here: byte 0xff makes its r 65,535,
  // byte 0x00 makes it 0. Inside this unnamed namespace the name Fixed means this function, not
  // the struct of core.h.
  return [byte](std::span<std::uint8_t> out) {
    for (auto& b : out) b = byte;
    return Error();
  };
}

struct Dumped {
  std::vector<store::Record> records;
  store::State state;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, hence the writable buffer; `dir` is set only
    // once the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "msdk-core-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    facts.languages = {"en-US"};
  }
  void TearDown() override { fs::remove_all(dir); }

  Options Opts() {
    Options o{.app_id = "1:2:ios:3", .bundle_id = "com.norvale", .app_version = "1.0.0", .dir = dir};
    o.transport = transport;
    o.facts = &facts;
    // The callback writes into the fixture, so a Core must not outlive it. A line is stored as the
    // level, a space and the text, which is the form the tests compare.
    o.log = [this](int level, std::string_view m) {
      std::lock_guard lock(log_mu);
      logs.push_back(std::to_string(level) + " " + std::string(m));
    };
    return o;
  }
  // Jitter 0 unless given.
  std::unique_ptr<Core> Make(Options o, std::uint8_t random = 0x80, JitterFunc jitter = [](std::int64_t) {
    return std::int64_t(0);
  }) {
    // A failed start is reported here and gives null, so a test that goes on to use the Core has
    // to check the pointer first.
    auto c = Core::newCore(clock, Fixed(random), std::move(jitter), std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  }
  // The queue file's records and state; the core must be gone.
  Dumped Dump() {
    Dumped d;
    auto opened = store::Store::Open(dir, Now(), {.clock = &clock});
    EXPECT_TRUE(opened.ok());
    // Records and state are read in one transaction, so they belong together. The callback returns
    // true to go on to the next record. The checks are EXPECT ones because ASSERT returns without
    // a value, which a function returning Dumped cannot do.
    EXPECT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
      NV_RETURN_IF_ERROR(tx.ForEach([&](const store::Record& r) {
        d.records.push_back(r);
        return true;
      }));
      auto st = tx.State();
      if (!st.ok()) return st.error();
      d.state = *st;
      return {};
    }));
    EXPECT_FALSE(opened->store->Close());
    return d;
  }
  // Changes the stored state of a closed queue file.
  void EditState(const std::function<void(store::State&)>& edit) {
    auto opened = store::Store::Open(dir, Now(), {.clock = &clock});
    // A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(opened.ok());
    ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
      auto st = tx.State();
      if (!st.ok()) return st.error();
      edit(*st);
      return tx.PutState(*st);
    }));
    ASSERT_FALSE(opened->store->Close());
  }
  // Starts, runs and records one upload.
  Outcome UploadOnce(Core& c) {
    // Does not wait for due(): startUpload hands out a job even during a backoff, so keeping to
    // the time is up to the caller. The job is moved into run() and comes back inside the result,
    // which is how finishUpload learns which records it concerns.
    auto job = c.startUpload(Now());
    EXPECT_TRUE(job.ok() && job->has_value());
    if (!job.ok() || !*job) return Outcome::kUnknown;
    UploadResult r = run(Context::Background(), *c.fixed(), std::move(**job));
    EXPECT_FALSE(c.finishUpload(r));
    return r.outcome;
  }

  FakeClock clock{WallTime{std::chrono::milliseconds(1'767'225'600'000)}};
  // Shared by the Cores a test makes from Opts(), so unused script entries and collected batches
  // carry over from one Core to the next.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  platform::FakeSystemFacts facts;
  std::string dir;
  std::mutex log_mu;
  std::vector<std::string> logs;
};

std::vector<std::string> Names(const std::vector<store::Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.event.name());
  return out;
}

std::vector<std::string> PropNames(const store::State& s) {
  std::vector<std::string> out;
  for (const auto& p : s.props.value_or(std::vector<store::Prop>{})) out.push_back(p.name);
  return out;
}

TEST_F(CoreTest, FirstStartRecordsTheFirstOpen) {
  Options o = Opts();
  o.user_properties = {{"plan", "free"}};
  auto c = Make(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->trigger(), Now() + 5'000);
  // Both records, _f and _e, come from the start itself; no event has been logged yet.
  EXPECT_EQ(c->queued(), 2);
  // The property from the options comes first, then those the start adds.
  EXPECT_EQ(PropNames(c->state()), (std::vector<std::string>{"plan", "_fi", "_fot", "_lte", "_se", "_npa"}));
  // Sixteen random bytes of 0x80, written as 32 hex digits.
  EXPECT_EQ(c->identity().app_instance_id, "80808080808080808080808080808080");
  c.reset();
  Dumped d = Dump();
  ASSERT_EQ(Names(d.records), (std::vector<std::string>{"_f", "_e"}));
  EXPECT_TRUE(d.records[0].keep);
  EXPECT_EQ(d.records[0].event.field_6(), Now());
  EXPECT_EQ(d.records[0].event.param(0).name(), "_o");
  EXPECT_TRUE(fs::exists(fs::path(dir) / "identity.json"));

  // The next start is a known identity: nothing new unless the app version changed.
  o.app_version = "1.1.0";
  c = Make(o);
  ASSERT_TRUE(c);
  // The two unsent records survive the restart, and the version change adds _au, whose first
  // parameter is the version before it, 1.0.0.
  EXPECT_EQ(c->queued(), 3);
  c.reset();
  Dumped again = Dump();
  ASSERT_EQ(Names(again.records), (std::vector<std::string>{"_f", "_e", "_au"}));
  EXPECT_EQ(again.records[2].event.param(0).string_value(), "1.0.0");
}

TEST_F(CoreTest, RuleProblemsComeBackAndAreCounted) {
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  Error err = c->logEvent("1bad", {});
  EXPECT_EQ(err.text(), R"(msdk: event name "1bad" must start with a letter and hold only letters, digits and _)");
  EXPECT_EQ(c->state().counts.at("invalid"), 1);
  // Problems are counted by kind: the bad name above as "invalid", the bool parameter as
  // "dropped_param". The message names only `flag`, since the integer `n` is allowed.
  err = c->logEvent("ok", {{"flag", true}, {"n", std::int64_t(3)}});
  EXPECT_EQ(err.text(), "msdk: event ok: parameter flag has type bool; only strings, integers and floats are sent");
  EXPECT_EQ(c->state().counts.at("dropped_param"), 1);

  // p0 to p24 fill all 25 places, so p25 is refused. Changing p3 needs no new place, and removing
  // a property that was never set is no error. The properties a first start adds, such as _fi, do
  // not use up places.
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(c->setUserProperty("p" + std::to_string(i), "v"));
  EXPECT_EQ(c->setUserProperty("p25", "v").text(), "msdk: user property p25 would be the 26th");
  EXPECT_FALSE(c->setUserProperty("p3", "changed"));
  EXPECT_FALSE(c->setUserProperty("missing", std::nullopt));
}

TEST_F(CoreTest, SessionsAndEngagement) {
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->foreground());
  // One millisecond short of a second: going to the background adds no _e for this stretch, and
  // its 999 ms are not carried over, as the later _e reports 5,000 and not 5,999.
  clock.Advance(999ms);
  ASSERT_FALSE(c->background());
  // With min on the right-hand side this holds exactly when the trigger is at most one second from
  // now.
  EXPECT_EQ(c->trigger(), std::min(c->trigger(), Now() + 1'000));
  ASSERT_FALSE(c->foreground());
  clock.Advance(5s);
  ASSERT_FALSE(c->logEvent("a", {}));
  ASSERT_FALSE(c->logEvent("a", {}));
  ASSERT_FALSE(c->background());
  // One millisecond past the session timeout, so the next foreground() opens session 2 with a
  // second _s. The earlier return to the foreground came at once and stayed in session 1.
  clock.Advance(std::chrono::milliseconds(session::kTimeoutMs + 1));
  ASSERT_FALSE(c->foreground());
  c.reset();
  Dumped d = Dump();
  // Index 1 is the _e of the first open, 3 and 4 are the two "a" events, and 5 is the _e for the
  // five seconds in the foreground.
  EXPECT_EQ(Names(d.records), (std::vector<std::string>{"_f", "_e", "_s", "a", "a", "_e", "_s"}));
  EXPECT_EQ(d.records[4].event.previous_timestamp_millis(), d.records[3].event.timestamp_millis());
  EXPECT_EQ(d.records[5].event.param(0).int_value(), 5'000);
  EXPECT_EQ(d.state.session.no, 2);
}

TEST_F(CoreTest, DebugAddsDbgLastAndAsksOneSecondLater) {
  Options o = Opts();
  o.debug = true;
  auto c = Make(o);
  ASSERT_TRUE(c);
  // Without debug the first upload is asked for after five seconds, not one.
  EXPECT_EQ(c->trigger(), Now() + 1'000);
  c.reset();
  Dumped d = Dump();
  const auto& f = d.records[0].event;
  EXPECT_EQ(f.param(f.param_size() - 1).name(), "_dbg");
  EXPECT_EQ(f.param(f.param_size() - 1).int_value(), 1);
}

TEST_F(CoreTest, OutcomeTable) {
  // `kept` is the number of records still queued afterwards. Only kNotSent keeps them and marks a
  // retry; kUnknown drops them just as kRejected does, and both still raise the backoff level.
  struct Case {
    Outcome outcome;
    std::int64_t kept;
    const char* counter;
    std::int64_t level;
    bool retry_pending;
  } cases[] = {
      {Outcome::kDelivered, 0, "delivered", 0, false},
      {Outcome::kRejected, 0, "rejected", 1, false},
      {Outcome::kNotSent, 2, nullptr, 1, true},
      {Outcome::kUnknown, 0, "unknown", 1, false},
  };
  for (const auto& cs : cases) {
    // Emptying the directory makes each round a first start with the same two records. The Core of
    // the round before is already destroyed by then.
    fs::remove_all(dir);
    transport->script = {cs.outcome};
    auto c = Make(Opts());
    ASSERT_TRUE(c);
    auto seq_before = c->state().seq;
    EXPECT_EQ(UploadOnce(*c), cs.outcome);
    EXPECT_EQ(c->queued(), cs.kept) << upload::String(cs.outcome);
    EXPECT_EQ(c->state().backoff_level, cs.level);
    EXPECT_EQ(c->state().retry_pending, cs.retry_pending);
    // A batch that was not sent leaves the bundle number in place for the next try; the other
    // outcomes use up one number for the one bundle.
    EXPECT_EQ(c->state().seq, cs.outcome == Outcome::kNotSent ? seq_before : seq_before + 1);
    if (cs.counter) {
      // The counters count records, not uploads, so one batch adds 2.
      EXPECT_EQ(c->state().counts.at(cs.counter), 2);
    }
    if (cs.level) {
      EXPECT_EQ(c->state().backoff_until_ms, Now() + 30'000);
    }
    EXPECT_EQ(c->state().last_attempt_ms, Now());
    std::lock_guard lock(log_mu);
    EXPECT_EQ(logs.back(), std::string("0 upload of 2 events: ") + std::string(upload::String(cs.outcome)));
  }
}

TEST_F(CoreTest, NotSentBacksOffWithJitterBounds) {
  for (std::uint8_t r : {0x00, 0xff}) {
    fs::remove_all(dir);
    transport->script = {Outcome::kNotSent, Outcome::kNotSent, Outcome::kNotSent};
    auto c = Make(Opts(), r, Jitter(Fixed(r)));
    ASSERT_TRUE(c);
    // The clock stands still, so the three failures fall on the same instant and only the level
    // grows: 30, 60, then 120 seconds from Now().
    for (std::int64_t step : {30'000, 60'000, 120'000}) {
      ASSERT_EQ(UploadOnce(*c), Outcome::kNotSent);
      // r = 0 gives -step/5; r = 65535 gives just under +step/5.
      std::int64_t jitter = r == 0 ? -(step / 5) : (step / 5) * 32'767 / 32'768;
      EXPECT_EQ(c->due(), Now() + step + jitter) << step;
      EXPECT_EQ(c->queued(), 2);
    }
  }
}

TEST_F(CoreTest, DamagedBackoffLevels) {
  // A failed upload raises whatever level was stored. A negative one counts as 0, so -5 becomes 1;
  // the largest value stays put instead of overflowing; 6 becomes 7, where 30,000 doubled six
  // times is 1,920,000 and is capped at 1,800,000.
  struct Case {
    std::int64_t stored;
    std::int64_t level;
    std::int64_t step;
  } cases[] = {
      {-5, 1, 30'000},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 1'800'000},
      {6, 7, 1'800'000},
  };
  for (const auto& cs : cases) {
    fs::remove_all(dir);
    Make(Opts()).reset();  // makes the identity; the next start keeps the queue
    {
      auto opened = store::Store::Open(dir, Now(), {.clock = &clock});
      ASSERT_TRUE(opened.ok());
      ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
        auto st = tx.State();
        if (!st.ok()) return st.error();
        st->backoff_level = cs.stored;
        return tx.PutState(*st);
      }));
      ASSERT_FALSE(opened->store->Close());
    }
    transport->script = {Outcome::kRejected};
    auto c = Make(Opts());
    ASSERT_TRUE(c);
    ASSERT_EQ(UploadOnce(*c), Outcome::kRejected);
    EXPECT_EQ(c->state().backoff_level, cs.level) << cs.stored;
    EXPECT_EQ(c->state().backoff_until_ms, Now() + cs.step) << cs.stored;
  }
}

TEST_F(CoreTest, AgedRecordsAndTheConfigurationBoundary) {
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  clock.Advance(std::chrono::milliseconds(kOldestRecordMs));
  ASSERT_FALSE(c->logEvent("fresh", {}));
  auto job = c->startUpload(Now());
  ASSERT_TRUE(job.ok() && *job);
  EXPECT_EQ((*job)->seqs.size(), 3u);  // exactly three days old: still sent
  EXPECT_TRUE((*job)->fetch_config);
  ASSERT_FALSE(c->finishUpload(run(Context::Background(), *c->fixed(), std::move(**job))));
  EXPECT_EQ(c->state().config_attempt_ms, Now());
  EXPECT_EQ(c->state().config_fetched_ms, 0);  // no configuration host in this build

  // By the second upload "late" is one millisecond over the age limit, so it is dropped and
  // counted as aged, and only "later" is sent.
  clock.Advance(std::chrono::milliseconds(kOldestRecordMs + 1));
  ASSERT_FALSE(c->logEvent("late", {}));
  clock.Advance(std::chrono::milliseconds(kOldestRecordMs + 1));
  ASSERT_FALSE(c->logEvent("later", {}));
  job = c->startUpload(Now());
  ASSERT_TRUE(job.ok() && *job);
  EXPECT_EQ((*job)->seqs.size(), 1u);
  EXPECT_EQ(c->state().counts.at("aged"), 1);
}

TEST_F(CoreTest, StoredCollectionDisabledMakesEverythingANoOp) {
  Make(Opts()).reset();
  EditState([](store::State& s) { s.collection_disabled = true; });
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->fixed()->off.load());
  // Even a name that breaks the rules gives no error and, as the last check shows, no count: the
  // disabled state wins over the rules.
  EXPECT_FALSE(c->logEvent("1bad", {}));
  EXPECT_FALSE(c->setUserProperty("plan", "x"));
  EXPECT_FALSE(c->foreground());
  EXPECT_FALSE(c->background());
  // The records of the first start stay queued, yet due() gives 0, meaning that no upload is
  // wanted.
  EXPECT_EQ(c->queued(), 2);
  EXPECT_EQ(c->due(), 0);
  auto job = c->startUpload(Now());
  ASSERT_TRUE(job.ok());
  EXPECT_FALSE(job->has_value());
  EXPECT_EQ(c->state().counts.count("invalid"), 0u);
}

TEST_F(CoreTest, RestartTimingAndTheEmptyQueue) {
  Make(Opts()).reset();
  clock.Advance(std::chrono::minutes(1));
  auto c = Make(Opts());  // records queued, never an upload: 5 s after this start
  ASSERT_TRUE(c);
  EXPECT_EQ(c->due(), Now() + 5'000);
  ASSERT_EQ(UploadOnce(*c), Outcome::kDelivered);
  std::int64_t attempt = Now();
  EXPECT_EQ(c->queued(), 0);
  ASSERT_FALSE(c->background());
  EXPECT_EQ(c->due(), 0);  // nothing queued, whatever was asked for
  ASSERT_FALSE(c->logEvent("a", {}));
  c.reset();
  clock.Advance(std::chrono::minutes(1));
  c = Make(Opts());  // attempted before: the normal time
  ASSERT_TRUE(c);
  // Counted from the stored attempt and not from this start, so one minute of the hour has already
  // passed. What background() asked of the earlier Core no longer matters.
  EXPECT_EQ(c->due(), attempt + kLatestUploadMs);
}

TEST_F(CoreTest, RejectedThenBackgroundWaitsForTheFloor) {
  transport->script = {Outcome::kRejected};
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  ASSERT_EQ(UploadOnce(*c), Outcome::kRejected);
  ASSERT_FALSE(c->logEvent("a", {}));
  ASSERT_FALSE(c->background());
  EXPECT_EQ(c->trigger(), Now() + 1'000);
  // background() asks for an upload in one second, but the backoff is a floor: of the two times,
  // due() gives the later one.
  EXPECT_EQ(c->due(), c->state().backoff_until_ms);
  EXPECT_EQ(c->due(), Now() + 30'000);
}

TEST_F(CoreTest, FiveThousandRecordsPerJobThenOneSecond) {
  Make(Opts()).reset();
  {
    auto opened = store::Store::Open(dir, Now(), {.clock = &clock});
    ASSERT_TRUE(opened.ok());
    ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
      // With the _f and _e of the first start this makes 5,002 records, two more than one job
      // takes.
      for (int i = 0; i < 5'000; ++i) {
        store::Record r;
        r.event.set_name("bulk");
        r.event.set_timestamp_millis(Now());
        r.props = 1;  // the first open's property version: one bundle version throughout
        if (Error err = tx.Append(r).err) return err;
      }
      return {};
    }));
    ASSERT_FALSE(opened->store->Close());
  }
  auto c = Make(Opts());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->queued(), 5'002);
  auto job = c->startUpload(Now());
  ASSERT_TRUE(job.ok() && *job);
  // Ten bundles of 500 events also come to 5,000, so the limits of the job and of the batch are
  // reached together.
  EXPECT_EQ((*job)->seqs.size(), 5'000u);
  EXPECT_TRUE((*job)->more);
  ASSERT_FALSE(c->finishUpload(run(Context::Background(), *c->fixed(), std::move(**job))));
  EXPECT_EQ(c->queued(), 2);
  // The two left over do not wait for the hourly upload: `more` brings the next one forward to
  // kMoreUploadMs.
  EXPECT_EQ(c->due(), Now() + 1'000);
}

// A key-value store whose next `*faults` write transactions throw after their step ran.
class FaultyHandle final : public store::Handle {
 public:
  // The handle only borrows `faults`, so the counter must outlive it; a test can change the number
  // while the store is open.
  FaultyHandle(std::shared_ptr<store::Handle> inner, int* faults) : inner_(std::move(inner)), faults_(faults) {}
  Error Update(const std::function<Error(kv::Tx&)>& fn) override {
    return inner_->Update([&](kv::Tx& tx) -> Error {
      // A step that fails by itself returns here and uses up no fault. The throw comes after a
      // successful step but inside the inner transaction, so it strikes a write that has done its
      // work and is not yet committed.
      NV_RETURN_IF_ERROR(fn(tx));
      if (*faults_ > 0) {
        --*faults_;
        throw std::runtime_error("injected fault");
      }
      return {};
    });
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<store::Handle> inner_;
  int* faults_;
};

std::vector<std::string> BrokenFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("queue.db.broken-")) out.push_back(name);
  }
  return out;
}

TEST_F(CoreTest, DamageMetAtAWriteIsSetAsideOnce) {
  const std::string damaged =
      "1 the queue file is damaged; setting it aside: store: the queue file is damaged: store: the key-value store "
      "panicked: injected fault";
  // With one fault the first write fails and its repeat on the fresh file goes through. With two
  // the repeat fails as well, and the error reaches the caller.
  struct Case {
    int faults;      // writes that crash, from the event on
    bool succeeds;   // the retry on the fresh file went through
  } cases[] = {{1, true}, {2, false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.faults);
    fs::remove_all(dir);
    {
      std::lock_guard lock(log_mu);
      logs.clear();
    }
    int faults = 0;
    // The same opener also serves the fresh file, which is how the second fault can hit the
    // repeated write.
    store::HandleOpener opener = [&faults](const std::string& path,
                                           Clock& c) -> Result<std::shared_ptr<store::Handle>> {
      auto h = store::openKv(path, c);
      if (!h.ok()) return h.error();
      return std::shared_ptr<store::Handle>(std::make_shared<FaultyHandle>(*h, &faults));
    };
    Options o = Opts();
    o.user_properties = {{"plan", "free"}};
    auto made = Core::newCore(clock, Fixed(0x80), [](std::int64_t) { return std::int64_t(0); }, o, opener);
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto c = std::move(*made);
    ASSERT_FALSE(c->foreground());
    ASSERT_TRUE(c->logEvent("1bad", {}));  // counted as "invalid"
    clock.Advance(1s);
    // A copy is needed: state() returns a reference, which would follow the very changes being
    // checked.
    const store::State before = c->state();
    const std::int64_t queued_before = c->queued();
    ASSERT_GT(queued_before, 0);

    faults = cs.faults;
    Error err = c->logEvent("after", {});
    {
      std::lock_guard lock(log_mu);
      // Once in both cases: a second failure is returned and does not set another file aside, so
      // there is also just one broken file.
      EXPECT_EQ(std::count(logs.begin(), logs.end(), damaged), 1);
    }
    EXPECT_EQ(BrokenFiles(dir).size(), 1u);
    if (!cs.succeeds) {
      EXPECT_TRUE(Is(err, store::ErrDamaged)) << err.text();
      EXPECT_EQ(c->state(), before);  // memory untouched by the failed write
      EXPECT_EQ(c->queued(), queued_before);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    // The session, properties and counters carry on; the queued records went with the damaged file.
    const store::State after = c->state();
    EXPECT_EQ(after.counts.at("store_reset"), 1);
    EXPECT_EQ(after.counts.at("invalid"), 1);
    EXPECT_TRUE(after.session.live);
    EXPECT_EQ(after.session.id, before.session.id);
    EXPECT_EQ(after.session.no, before.session.no);
    EXPECT_EQ(after.props, before.props);
    EXPECT_EQ(after.seq, before.seq);
    EXPECT_EQ(c->queued(), 1);
    c.reset();

    Dumped d = Dump();
    EXPECT_EQ(Names(d.records), std::vector<std::string>{"after"});
    EXPECT_EQ(d.state, after);
    // The properties the records refer to were written into the fresh file.
    auto opened = store::Store::Open(dir, Now(), {.clock = &clock});
    ASSERT_TRUE(opened.ok());
    ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
      auto snap = tx.Snapshot(d.records[0].props);
      if (!snap.ok()) return snap.error();
      // The record holds only a version number. If the fresh file had the state but no snapshot
      // for that version, the event would later be sent without its properties.
      EXPECT_EQ(*snap, before.props);
      return {};
    }));
  }
}

TEST_F(CoreTest, EndpointLosesOneTrailingSlash) {
  Options o = Opts();
  o.transport = nullptr;
  o.endpoint = "https://m.test//";
  auto c = Make(o);
  ASSERT_TRUE(c);
  // Only one of the two slashes goes. The upload address then adds "/a" to what is left, which
  // gives "//a".
  EXPECT_EQ(c->fixed()->cfg_base, "https://m.test/");
  // With no transport in the options the Core makes its own sender, so the cast shows which kind
  // it is.
  auto* sender = dynamic_cast<upload::AppMeasurement*>(c->fixed()->transport.get());
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->url, "https://m.test//a");
}

}  // namespace
}  // namespace norvale::msdk
