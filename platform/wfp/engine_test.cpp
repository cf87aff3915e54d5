// The filtering-engine stand-in: transactions, codes, identities, failure
// injection and other processes. Runs in a network namespace of its own, so
// every commit is also projected as a table that the tests can read.
#include "platform/wfp/engine.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/dialguard/dial_guard.h"
#include "platform/fs/root.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/nft_projection.h"
#include "platform/wfp/object_set.h"
#include "platform/wfp/transaction_lock.h"
#include "testing/netns/netns.h"

namespace norvale::platform::wfp {
namespace {

// Runs the engine against a fresh root and a private network namespace per fixture, checking
// return codes, the stored set and the projected table. The fixture's helpers make the usual
// calls, and its teardown checks that sessions and blobs were given back. Tests on locking and
// sudden death fork a child that reports by single letters over pipes, so each side knows how far
// the other has come.
const Guid kSublayer = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kSublayer only in the last eight bytes, so a comparison that ignored them would
// take the two for the same sublayer.
const Guid kOtherSublayer = {0x11111111, 0x2222, 0x3333, {9, 9, 9, 9, 9, 9, 9, 9}};

// Keys live in static storage so that calls can take their address.
const Guid& FilterGuid(std::uint8_t n) {
  // Built once, on first use. The index is not checked, so n has to stay below 16; FilterGuid(5)
  // starts with 0xAAAA0005.
  static const auto kKeys = [] {
    std::array<Guid, 16> keys;
    for (std::uint8_t i = 0; i < keys.size(); ++i) keys[i] = {0xAAAA0000u + i, 1, 2, {i, 0, 0, 0, 0, 0, 0, 0}};
    return keys;
  }();
  return kKeys[n];
}

class EngineTest : public ::testing::Test {
 protected:
  // The namespace comes first: commits are enforced only in a private one, and the table tests
  // need that. The root has to be set before a test opens a session.
  void SetUp() override {
    ASSERT_FALSE(testing::netns::PrepareOwnNamespace());
    char tmpl[] = "/tmp/wfp-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv(kPlatformRootVariable, root_.c_str(), 1);
    // Clears a fault left by an earlier test and sets the call count back to 0.
    SetFaultForTest(0, 0);
  }
  void TearDown() override {
    SetFaultForTest(0, 0);
    // Each test has to close its sessions and free its blobs itself; the registry is shared by the
    // whole process, so a leak would spill into later tests.
    EXPECT_EQ(OpenSessionsForTest(), 0);
    EXPECT_EQ(OutstandingBlobsForTest(), 0);
    (void)RemoveProgramGroups(root_);
    std::filesystem::remove_all(root_);
  }

  // With wait_ms = 0 the session options are null and the default wait applies; Open(50) gives up
  // a begin after 50 ms.
  static WfpEngineHandle Open(std::uint32_t wait_ms = 0) {
    WfpSession session{.TxnWaitTimeoutInMSec = wait_ms};
    WfpEngineHandle h = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, wait_ms ? &session : nullptr, &h), 0u);
    return h;
  }

  static std::uint32_t AddSublayer(WfpEngineHandle h, const Guid& key) {
    WfpSublayer s{.Key = key, .Display = {.Name = "Test"}, .Flags = FWPM_SUBLAYER_FLAG_PERSISTENT, .Weight = 7};
    return FwpmSubLayerAdd0(h, &s, nullptr);
  }

  static std::uint32_t AddFilter(WfpEngineHandle h, const Guid& key, const Guid& sublayer = kSublayer) {
    // Passed by address as a 64-bit weight; static storage keeps it valid throughout.
    static const std::uint64_t kWeight = 10;
    // Blocking remote port 53 is what the table test later looks for as "th dport 53 ... drop".
    WfpCondition cond{.Key = FWPM_CONDITION_IP_REMOTE_PORT, .Match = FWP_MATCH_EQUAL};
    cond.Value.Type = FWP_UINT16;
    cond.Value.Value.Uint16 = 53;
    WfpFilter f{.Key = key,
                .Display = {.Name = "Test filter"},
                .Layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                .Sublayer = sublayer,
                .Count = 1,
                .Conditions = &cond,
                .Action = {.Type = FWP_ACTION_BLOCK}};
    f.Weight.Type = FWP_UINT64;
    f.Weight.Value.Uint64 = &kWeight;
    return FwpmFilterAdd0(h, &f, nullptr, nullptr);
  }

  // Reads the store without a session, so an open transaction's private changes do not show. A
  // failed load is recorded as a test failure and gives an empty set.
  ObjectSet Committed() const {
    auto set = LoadObjectSet(root_);
    EXPECT_TRUE(set.ok());
    return set.value_or({});
  }

  std::vector<Guid> FilterKeys() const {
    std::vector<Guid> keys;
    // The loop binds to a member of the returned temporary, which keeps the whole set alive until
    // the loop ends.
    for (const auto& f : Committed().filters) keys.push_back(f.key);
    return keys;
  }

  std::string root_;
};

TEST_F(EngineTest, CommitKeepsTheSetForLaterSessionsAndAbortLeavesNothing) {
  auto h = Open();
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(AddSublayer(h, kSublayer), 0u);
  ASSERT_EQ(AddFilter(h, FilterGuid(1)), 0u);
  EXPECT_TRUE(Committed().filters.empty()) << "visible before commit";
  ASSERT_EQ(FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(FilterKeys(), std::vector<Guid>{FilterGuid(1)});
  // Both adds ran in one transaction, so the generation rises by one, not two.
  EXPECT_EQ(Committed().generation, 1u);

  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(FwpmFilterDeleteByKey0(h, &FilterGuid(1)), 0u);
  ASSERT_EQ(AddFilter(h, FilterGuid(2)), 0u);
  ASSERT_EQ(FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(FwpmEngineClose0(h), 0u);

  auto again = Open();
  ASSERT_EQ(FwpmTransactionBegin0(again, 0), 0u);
  // Filter 2 existed only in the aborted transaction. The refusal leaves the new transaction open,
  // so the delete after it still runs.
  EXPECT_EQ(FwpmFilterDeleteByKey0(again, &FilterGuid(2)), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmFilterDeleteByKey0(again, &FilterGuid(1)), 0u);
  // Closing with the transaction open aborts it and frees the lock.
  EXPECT_EQ(FwpmEngineClose0(again), 0u);
  EXPECT_TRUE(TransactionLockFree(root_));
  EXPECT_EQ(FilterKeys(), std::vector<Guid>{FilterGuid(1)});
  // Neither the abort nor the close raised the generation.
  EXPECT_EQ(Committed().generation, 1u);
}

TEST_F(EngineTest, MisuseAndMissingObjectsGiveThePublishedCodes) {
  auto h = Open();
  ASSERT_EQ(AddSublayer(h, kSublayer), 0u);
  ASSERT_EQ(AddFilter(h, FilterGuid(1)), 0u);
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t want;
  };
  // The cases run in order on the same store, with filter 1 in kSublayer. Those that reach an
  // operation are each a transaction of their own, which aborts on the error, so one case cannot
  // disturb the next. The unknown handle is the address of a local variable: it is looked up,
  // never dereferenced.
  std::vector<Case> cases = {
      {.name = "taken sublayer key", .call = [&] { return AddSublayer(h, kSublayer); }, .want = FWP_E_ALREADY_EXISTS},
      {.name = "taken filter key", .call = [&] { return AddFilter(h, FilterGuid(1)); }, .want = FWP_E_ALREADY_EXISTS},
      {.name = "missing filter",
       .call = [&] { return FwpmFilterDeleteByKey0(h, &FilterGuid(9)); },
       .want = FWP_E_FILTER_NOT_FOUND},
      {.name = "missing sublayer",
       .call = [&] { return FwpmSubLayerDeleteByKey0(h, &kOtherSublayer); },
       .want = FWP_E_SUBLAYER_NOT_FOUND},
      {.name = "filter into a missing sublayer",
       .call = [&] { return AddFilter(h, FilterGuid(2), kOtherSublayer); },
       .want = FWP_E_SUBLAYER_NOT_FOUND},
      {.name = "sublayer that holds filters",
       .call = [&] { return FwpmSubLayerDeleteByKey0(h, &kSublayer); },
       .want = FWP_E_IN_USE},
      {.name = "commit without begin", .call = [&] { return FwpmTransactionCommit0(h); }, .want = FWP_E_NO_TXN_IN_PROGRESS},
      {.name = "abort without begin", .call = [&] { return FwpmTransactionAbort0(h); }, .want = FWP_E_NO_TXN_IN_PROGRESS},
      {.name = "unknown handle",
       .call = [&] { return FwpmTransactionBegin0(reinterpret_cast<WfpEngineHandle>(&h), 0); },
       .want = ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;

  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  // Refused from the session's own state before the lock is tried, so it returns without waiting,
  // and the first transaction stays open for the commit.
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), FWP_E_TXN_IN_PROGRESS);
  ASSERT_EQ(FwpmTransactionCommit0(h), 0u);
  // Each call outside a transaction committed on its own; the failed ones left nothing.
  EXPECT_EQ(FilterKeys(), std::vector<Guid>{FilterGuid(1)});
  // The filter has to go first, or the sublayer delete would return FWP_E_IN_USE.
  ASSERT_EQ(FwpmFilterDeleteByKey0(h, &FilterGuid(1)), 0u);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSublayer), 0u);
  EXPECT_TRUE(Committed().sublayers.empty());
  EXPECT_EQ(FwpmEngineClose0(h), 0u);
  // The session is gone, but its address is only compared with the registry's keys.
  EXPECT_EQ(FwpmEngineClose0(h), ERROR_INVALID_HANDLE);
}

TEST_F(EngineTest, ApplicationIdentityIsTheCanonicalPathWithANul) {
  std::string file = root_ + "/prog";
  std::ofstream(file) << "x";
  // Asking through a link shows that the identity is the target's path. The expected value is
  // built from root_, so /tmp must not itself be a link.
  std::filesystem::create_symlink(file, root_ + "/link");
  WfpBlob* blob = nullptr;
  ASSERT_EQ(FwpmGetAppIdFromFileName0((root_ + "/link").c_str(), &blob), 0u);
  EXPECT_EQ(OutstandingBlobsForTest(), 1);
  // Appending the literal "\0" would add nothing, as it reads as an empty C string; a
  // one-character string adds the NUL.
  std::string want = file + std::string(1, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob->Data), blob->Size), want);
  FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  EXPECT_EQ(blob, nullptr);
  // The failed call hands out no blob, so there is nothing to free before teardown counts them.
  EXPECT_EQ(FwpmGetAppIdFromFileName0((root_ + "/absent").c_str(), &blob), ERROR_FILE_NOT_FOUND);
}

TEST_F(EngineTest, HookFailsTheChosenCallOnly) {
  SetFaultForTest(3, 0x80320042);
  auto h = Open();                                           // 1
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);                // 2
  // The hook answers before the session is looked up, so the transaction is untouched and the same
  // add succeeds as call 4.
  EXPECT_EQ(AddSublayer(h, kSublayer), 0x80320042u);         // 3
  EXPECT_EQ(AddSublayer(h, kSublayer), 0u);                  // 4
  EXPECT_EQ(CallsForTest(), 4);
  // The transaction is still open here; closing aborts it, so the sublayer is never stored.
  EXPECT_EQ(FwpmEngineClose0(h), 0u);
}

TEST_F(EngineTest, TableFollowsTheStoreGeneration) {
  auto h = Open();
  ASSERT_EQ(AddSublayer(h, kSublayer), 0u);
  ASSERT_EQ(AddFilter(h, FilterGuid(1)), 0u);
  // Two calls outside a transaction are two commits, hence generation 2.
  EXPECT_EQ(*ProjectedGeneration(), std::optional<std::uint64_t>(2));
  auto listing = ListNftTable();
  ASSERT_TRUE(listing.ok());
  // The rule's comment carries the filter's key, which ties the line in the table to the stored
  // filter. The counters read 0 because no traffic has passed.
  EXPECT_NE(listing->find("th dport 53 counter packets 0 bytes 0 drop comment \"" + GuidText(FilterGuid(1))),
            std::string::npos)
      << *listing;
  EXPECT_EQ(FwpmEngineClose0(h), 0u);
  // A lost table (a new namespace, a death between table and store) comes back at open.
  ASSERT_FALSE(RunNft("delete table inet norvale"));
  auto again = Open();
  // The open writes the stored set again under its old number; it is not a new commit.
  EXPECT_EQ(*ProjectedGeneration(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(FwpmEngineClose0(again), 0u);
}

// Another process: forked children that speak to the parent through a pipe.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(int in, int out)>& body) {
    int to_child[2], to_parent[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    // The child runs body and leaves through _exit. Returning would let it carry on with the
    // parent's test, including a teardown that deletes the shared root.
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      body(to_child[0], to_parent[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    in_ = to_parent[0];
    out_ = to_child[1];
  }
  ~ChildProcess() {
    ::close(in_);
    ::close(out_);
    // The pipes are closed first, so a child blocked on a read sees end of file and can finish
    // before this wait. Kill and Wait set pid_ to -1, so a child is not waited for twice.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Blocks until the child reports; if the child ended without a word, the read returns 0 and the
  // expectation fails.
  char Read() {
    char c = 0;
    EXPECT_EQ(::read(in_, &c, 1), 1);
    return c;
  }
  void Send(char c) { EXPECT_EQ(::write(out_, &c, 1), 1); }
  // SIGKILL lets the child run no cleanup at all. Waiting for it ensures that it is really gone
  // before the test looks at the lock.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Returns the raw wait status; 0 means a normal exit with code 0.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Say and Hear are the child's side. They make no test expectations, since a failure recorded in
// the child would not reach the parent; the child sends 'x' instead.
void Say(int fd, char c) { (void)!::write(fd, &c, 1); }
char Hear(int fd) {
  char c = 0;
  (void)!::read(fd, &c, 1);
  return c;
}

TEST_F(EngineTest, OtherProcessesSeeCommitsAndWaitForTransactions) {
  {
    // Closed again before the fork, so the child starts without an inherited session.
    auto h = Open();
    ASSERT_EQ(AddSublayer(h, kSublayer), 0u);
    ASSERT_EQ(FwpmEngineClose0(h), 0u);
  }
  // A child holds a transaction open; our begin waits its bound and gives up.
  ChildProcess child([](int in, int out) {
    WfpEngineHandle h = nullptr;
    bool ok = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) == 0 &&
              FwpmTransactionBegin0(h, 0) == 0 && AddFilter(h, FilterGuid(5)) == 0;
    Say(out, ok ? 'b' : 'x');
    // Holds the transaction open until the parent has seen its own begin time out.
    Hear(in);
    Say(out, FwpmTransactionCommit0(h) == 0 ? 'c' : 'x');
    FwpmEngineClose0(h);
  });
  ASSERT_EQ(child.Read(), 'b');
  // Opening works while the child holds the lock, because an open tries the lock without waiting
  // and skips the table check when it is taken.
  auto h = Open(50);
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), FWP_E_TIMEOUT);
  EXPECT_FALSE(TransactionLockFree(root_));
  child.Send('g');
  ASSERT_EQ(child.Read(), 'c');
  EXPECT_EQ(child.Wait(), 0);
  // The session was opened before the child's commit, yet begin loads the store afresh and so
  // finds filter 5.
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  EXPECT_EQ(FwpmFilterDeleteByKey0(h, &FilterGuid(5)), 0u) << "the next process reads the committed set";
  ASSERT_EQ(FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(FwpmEngineClose0(h), 0u);
}

TEST_F(EngineTest, DeathInsideATransactionLeavesTheOldSetAndAFreeLock) {
  auto h = Open();
  ASSERT_EQ(AddSublayer(h, kSublayer), 0u);
  ASSERT_EQ(AddFilter(h, FilterGuid(1)), 0u);
  auto before = Committed();
  auto table = ListNftTable();
  // The parent has no transaction open at the fork, so the lock tested below is the child's own.
  ChildProcess child([](int, int out) {
    WfpEngineHandle h = nullptr;
    bool ok = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) == 0 &&
              FwpmTransactionBegin0(h, 0) == 0 && FwpmFilterDeleteByKey0(h, &FilterGuid(1)) == 0 &&
              AddFilter(h, FilterGuid(2)) == 0;
    // Sent once the changes are in the child's private copy; the child then sleeps with the
    // transaction open until it is killed.
    Say(out, ok ? 'b' : 'x');
    ::pause();
  });
  ASSERT_EQ(child.Read(), 'b');
  child.Kill();
  EXPECT_TRUE(TransactionLockFree(root_));
  EXPECT_EQ(Committed(), before);
  // The fallbacks differ on purpose: two failed listings would otherwise compare equal and pass.
  EXPECT_EQ(ListNftTable().value_or("gone"), table.value_or("x"));
  // The parent's session, opened before the child died, can still take the lock.
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(FwpmEngineClose0(h), 0u);
}

}  // namespace
}  // namespace norvale::platform::wfp
