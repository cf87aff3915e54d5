/*
 * Exercises the document store on real temporary folders, checking both the returned results and
 * the files left on disk. Where a test needs a failure, a crash or the order of calls, the store
 * gets a call layer that logs each operation, may fail it, and otherwise passes it to the system.
 * Retry waits go to a fake sleeper that records them, so the retry tests take no real time. A test
 * sets the fault, runs one store operation, and then compares the result, the log, the waits and
 * the folder listing.
 */
#include "mivo/windows/document_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and an open descriptor to it. A store built on `fd` works on its own
// duplicate, so the descriptor is still closed here, and the folder is deleted with whatever the
// test left in it.
struct TempFolder {
  std::string path;
  int fd = -1;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "mivo-store-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  ~TempFolder() {
    ::close(fd);
    fs::remove_all(path);
  }
  std::string at(std::string_view file) const { return path + "/" + std::string(file); }
  void put(std::string_view file, const std::string& text) const { std::ofstream(at(file), std::ios::binary) << text; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare equal to a
    // fixed list. Expected lists must therefore be in byte order too.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Passes every call to the system, records it, and fails the calls a test names.
class RecordingCalls final : public DocumentFileCalls {
 public:
  std::vector<std::string> log;
  // Matched against the logged name, so a folder flush is "fsync(dir)" and a file flush "fsync".
  // While it is empty no call fails.
  std::string fail_op;      // the call to fail
  int fail_error = 0;       // with this error number
  int fail_times = 1 << 30; // for this many calls
  // When set, replaces the size in each successful fstat, so the store sees a size that differs
  // from the file's real length.
  std::optional<off_t> reported_size;
  bool kill_on_rename = false;

  int openat(int d, const char* n, int f, mode_t m) override {
    if (auto e = fault("openat")) return *e;
    return system_document_file_calls()->openat(d, n, f, m);
  }
  int fstat(int fd, struct stat* out) override {
    if (auto e = fault("fstat")) return *e;
    const int rc = system_document_file_calls()->fstat(fd, out);
    if (rc == 0 && reported_size) out->st_size = *reported_size;
    return rc;
  }
  ssize_t read(int fd, void* b, std::size_t s) override {
    if (auto e = fault("read")) return *e;
    return system_document_file_calls()->read(fd, b, s);
  }
  ssize_t write(int fd, const void* b, std::size_t s) override {
    if (auto e = fault("write")) return *e;
    return system_document_file_calls()->write(fd, b, s);
  }
  int fsync(int fd) override {
    // Files and folders are flushed through the same call, so the descriptor's type decides the
    // logged name. The type is asked of the system directly, which keeps this extra fstat out of
    // the log and away from faults.
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (auto e = fault(folder ? "fsync(dir)" : "fsync")) return *e;
    return system_document_file_calls()->fsync(fd);
  }
  int close(int fd) override {
    const int rc = system_document_file_calls()->close(fd);  // a failing close still releases it
    if (auto e = fault("close")) return *e;
    return rc;
  }
  int renameat(int d, const char* from, const char* to) override {
    // Dies before the rename reaches the system. SIGKILL cannot be caught, so no destructor or
    // cleanup runs and the temporary file stays, as after a real crash.
    if (kill_on_rename) ::kill(::getpid(), SIGKILL);
    if (auto e = fault("renameat")) return *e;
    return system_document_file_calls()->renameat(d, from, to);
  }
  int unlinkat(int d, const char* n) override {
    if (auto e = fault("unlinkat")) return *e;
    return system_document_file_calls()->unlinkat(d, n);
  }

  // Counts attempts, not successes: a call is logged before it is decided whether it fails.
  int count(std::string_view op) const { return static_cast<int>(std::count(log.begin(), log.end(), op)); }

 private:
  // Logs the call, then returns the negated error if it must fail, or nothing if it should go on
  // to the system. With fail_times at 2, the first two matching calls fail and the third passes.
  std::optional<int> fault(const std::string& op) {
    log.push_back(op);
    if (op == fail_op && fail_times > 0) {
      --fail_times;
      return -fail_error;
    }
    return std::nullopt;
  }
};

// Stands in for the waiting side of the retry rule: it notes each wait in milliseconds and returns
// at once. The policy it hands out points back to this object, so the sleeper must outlive the
// store that uses the policy.
struct FakeSleeper {
  std::vector<long> waits_ms;
  RetryPolicy policy(int retryable_error) {
    return {.is_retryable = [retryable_error](int e) { return e == retryable_error; },
            .sleep = [this](std::chrono::milliseconds w) { waits_ms.push_back(static_cast<long>(w.count())); }};
  }
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs write, read and remove for every name, so the three operations are held to one naming rule.
// The length limit is tested on both sides: 64 letters pass and 65 are refused.
TEST(DocumentStore, NameTableForAllThreeOperations) {
  TempFolder dir;
  FileDocumentStore store(dir.fd);
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {.name = "Identity", .valid = false},
      {.name = "1a", .valid = false},
      {.name = "a-b", .valid = false},
      {.name = "", .valid = false},
      {.name = std::string(65, 'a'), .valid = false},
      {.name = "_a", .valid = false},
      {.name = "a.b", .valid = false},
      {.name = std::string(64, 'a'), .valid = true},
      {.name = "installation_identity", .valid = true},
      {.name = "a1_", .valid = true},
  };
  // A refused name carries EINVAL along with its kind, and the comparisons below check both
  // fields.
  const StoreError invalid{.kind = StoreErrorKind::invalid_name, .io_code = EINVAL};
  for (const auto& c : cases) {
    EXPECT_EQ(document_name_valid(c.name), c.valid) << c.name;
    const auto written = store.write(c.name, bytes_of("{}"));
    const auto read = store.read(c.name, 100);
    const auto removed = store.remove(c.name);
    if (c.valid) {
      EXPECT_TRUE(written.ok()) << c.name;
      ASSERT_TRUE(read.ok()) << c.name;
      EXPECT_EQ(*read.value(), bytes_of("{}")) << c.name;
      EXPECT_TRUE(removed.ok()) << c.name;
    } else {
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.failure(), invalid) << c.name;
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.failure(), invalid) << c.name;
      ASSERT_FALSE(removed.ok()) << c.name;
      EXPECT_EQ(removed.failure(), invalid) << c.name;
    }
  }
  // Valid names were removed again and invalid ones must not have created anything, so the folder
  // ends empty.
  EXPECT_TRUE(dir.files().empty());
}

TEST(DocumentStore, NeverWrittenIsAbsentAndDeletes) {
  TempFolder dir;
  FileDocumentStore store(dir.fd);
  // Absence is a successful read with an empty optional, not an error, and deleting an absent
  // document also succeeds. Callers need no existence check first.
  const auto read = store.read("customer_user", 100);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().has_value());
  EXPECT_TRUE(store.remove("customer_user").ok());
}

TEST(DocumentStore, WriteReplacesAndDeleteRemoves) {
  TempFolder dir;
  FileDocumentStore store(dir.fd);
  ASSERT_TRUE(store.write("referral_state", bytes_of("one")).ok());
  ASSERT_TRUE(store.write("referral_state", bytes_of("second")).ok());
  EXPECT_EQ(*store.read("referral_state", 100).value(), bytes_of("second"));
  // One file after two writes shows that the second replaced the first and that no temporary file
  // stayed behind.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"referral_state.json"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.at("referral_state.json").c_str(), &st), 0);
  // The permissions of the temporary file survive the rename, so the document itself is readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.remove("referral_state").ok());
  EXPECT_TRUE(dir.files().empty());
}

// Once the rename or delete is done the change has taken effect: a failing
// folder flush after it is logged (the document's name, never its bytes) and
// the operation reports success.
TEST(DocumentStore, FolderFlushFailureAfterTheChangeIsLoggedNotReturned) {
  struct Case {
    std::string name;
    std::function<Checked<void, StoreError>(const FileDocumentStore&)> change;
    std::vector<std::string> want_files;
  };
  const Case cases[] = {
      {.name = "write", .change = [](const FileDocumentStore& s) { return s.write("referral_state", bytes_of("secret-new")); },
       .want_files = {"referral_state.json"}},
      {.name = "delete", .change = [](const FileDocumentStore& s) { return s.remove("referral_state"); },
       .want_files = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    dir.put("referral_state.json", "old");
    auto calls = std::make_shared<RecordingCalls>();
    calls->fail_op = "fsync(dir)";
    calls->fail_error = EIO;
    FileDocumentStore store(dir.fd, calls, system_retry_policy());
    std::vector<std::string> lines;
    // The callback writes into the local `lines`, so the output is reset right after the change,
    // before a failing check could leave the loop with the callback still installed.
    norvale::SetLogOutput([&](std::string_view line) { lines.emplace_back(line); }, norvale::LogZone::kUtc);
    const Checked<void, StoreError> changed = c.change(store);
    norvale::ResetLogOutput();
    EXPECT_TRUE(changed.ok());
    EXPECT_EQ(calls->count("fsync(dir)"), 1);
    EXPECT_EQ(dir.files(), c.want_files);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"referral_state\""), std::string::npos) << lines[0];
    // The written bytes contain "secret", so finding that word in the line would mean that
    // document content reached the log.
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  }
}

// The limit is inclusive: 16384 bytes pass under a limit of 16384 and 16385 do not. A limit of 0
// is a real limit and not "unlimited", so it refuses a document that has content.
TEST(DocumentStore, ReadLimitAtNAndNPlusOne) {
  TempFolder dir;
  FileDocumentStore store(dir.fd);
  dir.put("at_limit.json", std::string(16384, 'x'));
  dir.put("over_limit.json", std::string(16385, 'x'));
  const auto at = store.read("at_limit", 16384);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.value()->size(), 16384u);
  const auto over = store.read("over_limit", 16384);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure().kind, StoreErrorKind::document_too_large);
  const auto zero = store.read("at_limit", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.failure().kind, StoreErrorKind::document_too_large);
}

TEST(DocumentStore, FileGrowingAfterSizeIsReadWholeOrRefused) {
  TempFolder dir;
  auto calls = std::make_shared<RecordingCalls>();
  // The file really holds 100 bytes. Under a limit of 200 all 100 must come back, not the 10
  // reported. Under a limit of 50 the reported size would fit, so the refusal has to come from the
  // bytes actually read.
  calls->reported_size = 10;  // the file "grew" after fstat
  FileDocumentStore store(dir.fd, calls, system_retry_policy());
  dir.put("grown.json", std::string(100, 'g'));
  const auto within = store.read("grown", 200);
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within.value()->size(), 100u);
  const auto beyond = store.read("grown", 50);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.failure().kind, StoreErrorKind::document_too_large);
}

TEST(DocumentStore, WriteLimitAtNAndNPlusOne) {
  TempFolder dir;
  FileDocumentStore store(dir.fd);
  ASSERT_TRUE(store.write("big", Bytes(kMaxDocumentBytes, 'b')).ok());
  EXPECT_EQ(fs::file_size(dir.at("big.json")), kMaxDocumentBytes);
  const auto over = store.write("bigger", Bytes(kMaxDocumentBytes + 1, 'b'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure().kind, StoreErrorKind::document_too_large);
  // The refused write leaves neither a document nor a temporary file of its own.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"big.json"});
}

TEST(DocumentStore, WriteFlushesClosesRenamesThenFlushesFolder) {
  TempFolder dir;
  auto calls = std::make_shared<RecordingCalls>();
  FileDocumentStore store(dir.fd, calls, system_retry_policy());
  ASSERT_TRUE(store.write("paid_evidence", bytes_of("{\"a\":1}")).ok());
  // The order is what makes a write survive a crash. Flushing the file before the rename keeps the
  // final name from pointing at data that never reached the disk, and flushing the folder
  // afterwards makes the rename itself durable. The log holds operation names without arguments,
  // so this checks order and number, not file names.
  const std::vector<std::string> want{"unlinkat", "openat", "write", "fsync", "close", "renameat", "fsync(dir)"};
  EXPECT_EQ(calls->log, want);
}

// One fault and what a write must make of it: how often the failing call is tried, which waits lie
// between the tries, and the error returned.
struct WriteFaultCase {
  std::string name;
  std::string op;
  int error;
  int times;
  int want_attempts;  // calls of `op`
  std::vector<long> want_waits;
  std::optional<int> want_error;  // nullopt: the write succeeds
};

TEST(DocumentStore, RetryRuleOnWrite) {
  // The wait after the j-th failure is j × 25 ms. Ten attempts have only nine waits between them,
  // since the tenth failure is returned at once: 25 × (1 + … + 9) = 1125 ms.
  const std::vector<long> all_waits{25, 50, 75, 100, 125, 150, 175, 200, 225};
  // Only EACCES is retryable here, and only for the calls that go through the retry rule, such as
  // the open and the rename. The last row differs from the other failures: by then the rename has
  // happened, so the write succeeds and the new content must be read back.
  const WriteFaultCase cases[] = {
      {.name = "rename refused ten times", .op = "renameat", .error = EACCES, .times = 1 << 30, .want_attempts = 10,
       .want_waits = all_waits, .want_error = EACCES},
      {.name = "rename refused twice then passes", .op = "renameat", .error = EACCES, .times = 2, .want_attempts = 3,
       .want_waits = {25, 50}, .want_error = std::nullopt},
      {.name = "another error ends at once", .op = "renameat", .error = EXDEV, .times = 1 << 30, .want_attempts = 1,
       .want_waits = {}, .want_error = EXDEV},
      {.name = "open refused ten times", .op = "openat", .error = EACCES, .times = 1 << 30, .want_attempts = 10,
       .want_waits = all_waits, .want_error = EACCES},
      {.name = "a failing flush is not retried", .op = "fsync", .error = EIO, .times = 1 << 30, .want_attempts = 1,
       .want_waits = {}, .want_error = EIO},
      {.name = "a failing close is not retried", .op = "close", .error = EIO, .times = 1, .want_attempts = 1,
       .want_waits = {}, .want_error = EIO},
      {.name = "a full disk", .op = "write", .error = ENOSPC, .times = 1 << 30, .want_attempts = 1, .want_waits = {},
       .want_error = ENOSPC},
      {.name = "a failing folder flush after the rename", .op = "fsync(dir)", .error = EIO, .times = 1 << 30,
       .want_attempts = 1, .want_waits = {}, .want_error = std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    dir.put("installation_identity.json", "old");
    auto calls = std::make_shared<RecordingCalls>();
    FakeSleeper sleeper;
    FileDocumentStore store(dir.fd, calls, sleeper.policy(EACCES));
    // The fault is armed after the store is built, so it can only hit the calls of the write under
    // test.
    calls->fail_op = c.op;
    calls->fail_error = c.error;
    calls->fail_times = c.times;
    const auto written = store.write("installation_identity", bytes_of("new"));
    EXPECT_EQ(calls->count(c.op), c.want_attempts) << c.name;
    EXPECT_EQ(sleeper.waits_ms, c.want_waits) << c.name;
    long total = 0;
    for (long w : sleeper.waits_ms) total += w;
    if (c.want_waits == all_waits) {
      EXPECT_EQ(total, 1125) << c.name;
    }
    // Disarms the fault before the read below, which would otherwise fail in the rows that keep
    // failing openat.
    calls->fail_op.clear();
    // Holds for failed and successful writes alike: a write that gives up also removes its
    // temporary file.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"installation_identity.json"}) << c.name;
    const auto read = store.read("installation_identity", 100);
    ASSERT_TRUE(read.ok()) << c.name;
    if (c.want_error) {
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.failure(), (StoreError{.kind = StoreErrorKind::io, .io_code = *c.want_error})) << c.name;
      // A write that returns an error has not touched the document: the old content is still there
      // in full.
      EXPECT_EQ(*read.value(), bytes_of("old")) << c.name;
    } else {
      EXPECT_TRUE(written.ok()) << c.name;
      EXPECT_EQ(*read.value(), bytes_of("new")) << c.name;
    }
  }
}

TEST(DocumentStore, PermissionErrorsOnReadAndDeleteComeBackWithTheirKind) {
  TempFolder dir;
  dir.put("customer_user.json", "{}");
  auto calls = std::make_shared<RecordingCalls>();
  FakeSleeper sleeper;
  FileDocumentStore store(dir.fd, calls, sleeper.policy(EACCES));
  calls->fail_op = "openat";
  // EPERM is not retryable under this policy, so it comes back with its own number and is not
  // turned into "absent".
  calls->fail_error = EPERM;
  const auto read = store.read("customer_user", 100);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.failure(), (StoreError{.kind = StoreErrorKind::io, .io_code = EPERM}));
  calls->fail_op = "unlinkat";
  // EACCES is retryable, so the delete is tried ten times before the error is returned, and the
  // document is still there afterwards.
  calls->fail_error = EACCES;
  const auto removed = store.remove("customer_user");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.failure(), (StoreError{.kind = StoreErrorKind::io, .io_code = EACCES}));
  EXPECT_EQ(calls->count("unlinkat"), 10);
  EXPECT_TRUE(fs::exists(dir.at("customer_user.json")));
}

TEST(DocumentStore, NonRegularDocumentsFailAtOnce) {
  TempFolder dir;
  ASSERT_EQ(::mkfifo(dir.at("x.json").c_str(), 0600), 0);
  fs::create_directory(dir.at("folder.json"));
  dir.put("target", "{}");
  // The link points to a regular file with valid content, so a read that followed it would
  // succeed. The failure shows that the link itself is refused.
  fs::create_symlink(dir.at("target"), dir.at("link.json"));
  FileDocumentStore store(dir.fd);
  for (const char* name : {"x", "folder", "link"}) {
    const auto read = store.read(name, 100);  // a FIFO with no writer would block a plain open or read
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.failure().kind, StoreErrorKind::io) << name;
  }
}

// Only a regular file whose stem is a valid document name may go. "1a", "Identity" and the empty
// stem are not valid names, and the folder and the link have valid names but are not regular
// files. The finished document next to its leftover must stay.
TEST(DocumentStore, LeftoverTemporaryDocumentsAreRemoved) {
  TempFolder dir;
  dir.put("installation_identity.json.tmp", "partial");
  dir.put("installation_identity.json", "whole");
  dir.put("1a.json.tmp", "x");
  dir.put("Identity.json.tmp", "x");
  dir.put(".json.tmp", "x");
  fs::create_directory(dir.at("folder.json.tmp"));
  fs::create_symlink(dir.at("installation_identity.json"), dir.at("linked.json.tmp"));
  FileDocumentStore store(dir.fd);
  ASSERT_TRUE(store.remove_leftover_documents().ok());
  const std::vector<std::string> want{".json.tmp", "1a.json.tmp", "Identity.json.tmp", "folder.json.tmp",
                                      "installation_identity.json", "linked.json.tmp"};
  EXPECT_EQ(dir.files(), want);
}

TEST(DocumentStore, CrashBeforeRenameLeavesOldDocument) {
  TempFolder dir;
  {
    FileDocumentStore store(dir.fd);
    ASSERT_TRUE(store.write("sdk_config_cache", bytes_of("old")).ok());
  }
  // The crash needs a process of its own, since SIGKILL would otherwise end the test run. The
  // first store is already destroyed, so the child starts with the old document fully written.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto calls = std::make_shared<RecordingCalls>();
    calls->kill_on_rename = true;
    FileDocumentStore store(dir.fd, calls, system_retry_policy());
    (void)store.write("sdk_config_cache", bytes_of("new"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that got past the write without reaching the rename would exit normally with 0, and
  // this check would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Killed between closing the temporary file and renaming it, the child leaves both files. The
  // cleanup then removes only the temporary one, and the old content is still read.
  const std::vector<std::string> after_crash{"sdk_config_cache.json", "sdk_config_cache.json.tmp"};
  EXPECT_EQ(dir.files(), after_crash);
  FileDocumentStore store(dir.fd);
  ASSERT_TRUE(store.remove_leftover_documents().ok());
  EXPECT_EQ(dir.files(), std::vector<std::string>{"sdk_config_cache.json"});
  EXPECT_EQ(*store.read("sdk_config_cache", 100).value(), bytes_of("old"));
}

}  // namespace
}  // namespace mivo::windows
