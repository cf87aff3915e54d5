// The workflow document on the real file store in a temporary folder, including
// a writer killed between its temporary file and the rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "mivo/core/referral/workflow.h"
#include "mivo/windows/document_store.h"

namespace mivo {
namespace {

namespace fs = std::filesystem;

// Both tests work under this binding. The table test changes one field of a copy to get a binding
// that no longer matches the stored document.
const WorkflowBinding kStoreBinding{"gen-1", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};

struct TempFolder {
  std::string path;
  int fd = -1;
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string of its own and
  // cannot be a literal.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "mivo-workflow-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // Each test declares its folder before its stores, so the stores are destroyed first and the
  // descriptor is still open while they exist.
  ~TempFolder() {
    ::close(fd);
    fs::remove_all(path);
  }
  std::string file() const { return path + "/referral_workflow.json"; }
  // Gives an empty string when the file is missing, because a stream that failed to open is at its
  // end at once.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the next line of the test runs.
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
};

// The system's calls, except that a rename kills the process.
class KillOnRename final : public windows::DocumentFileCalls {
 public:
  int openat(int d, const char* n, int f, mode_t m) override { return sys()->openat(d, n, f, m); }
  int fstat(int fd, struct stat* out) override { return sys()->fstat(fd, out); }
  ssize_t read(int fd, void* b, std::size_t s) override { return sys()->read(fd, b, s); }
  ssize_t write(int fd, const void* b, std::size_t s) override { return sys()->write(fd, b, s); }
  int fsync(int fd) override { return sys()->fsync(fd); }
  int close(int fd) override { return sys()->close(fd); }
  // SIGKILL cannot be caught, so no cleanup in the store gets to run after this point, just as in
  // a real crash.
  int renameat(int, const char*, const char*) override {
    ::kill(::getpid(), SIGKILL);
    return -EINTR;
  }
  int unlinkat(int d, const char* n) override { return sys()->unlinkat(d, n); }

 private:
  static std::shared_ptr<windows::DocumentFileCalls> sys() { return windows::system_document_file_calls(); }
};

TEST(WorkflowFileStore, Table) {
  TempFolder dir;
  windows::FileDocumentStore store(dir.fd);
  const auto none = workflow_load(store, kStoreBinding);
  ASSERT_TRUE(none.ok());
  // A missing document is a success holding no value, not a failure.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(workflow_load_or_create(store, kStoreBinding).ok());
  EXPECT_EQ(dir.read(), *workflow_serialize(workflow_empty(kStoreBinding)));

  PersistedWorkflow staged = workflow_empty(kStoreBinding);
  staged.pending_personal_link_code = "ABCDEFGH";
  ASSERT_TRUE(workflow_store(store, staged).ok());
  const auto back = workflow_load(store, kStoreBinding);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, staged);

  WorkflowBinding other = kStoreBinding;
  other.bootstrap_generation = "gen-2";
  // A document bound to another generation also reads as absent rather than as an error.
  const auto not_ours = workflow_load(store, other);
  ASSERT_TRUE(not_ours.ok());
  EXPECT_FALSE(not_ours->has_value());

  const std::string newer = R"({"schema_version":2,"anything":true})";
  dir.put(newer);
  // Create must not treat a document it cannot understand as a missing one: the raw bytes are
  // compared afterwards to show that nothing was overwritten.
  EXPECT_EQ(workflow_load_or_create(store, kStoreBinding).failure().kind, WorkflowErrorKind::newer_schema);
  EXPECT_EQ(dir.read(), newer);

  // One byte more than 1 MiB (1,048,576 + 1). Both calls must refuse it, and the create must leave
  // it in place.
  const std::string huge(1'048'577, ' ');
  dir.put(huge);
  EXPECT_EQ(workflow_load(store, kStoreBinding).failure().kind, WorkflowErrorKind::unreadable);
  EXPECT_EQ(workflow_load_or_create(store, kStoreBinding).failure().kind, WorkflowErrorKind::unreadable);
  EXPECT_EQ(dir.read().size(), huge.size());
}

TEST(WorkflowFileStore, KilledWriterLeavesTheOldDocument) {
  TempFolder dir;
  {
    windows::FileDocumentStore store(dir.fd);
    ASSERT_TRUE(workflow_load_or_create(store, kStoreBinding).ok());
  }
  // The child stages a code on top of this content, so a write that took effect would show up as
  // different bytes.
  const std::string before = dir.read();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must leave through a signal or _exit: a normal return would run its copy of the
    // folder's destructor and delete the files the parent still checks.
    windows::FileDocumentStore store(dir.fd, std::make_shared<KillOnRename>(), windows::system_retry_policy());
    PersistedWorkflow staged = workflow_empty(kStoreBinding);
    staged.pending_personal_link_code = "ABCDEFGH";
    (void)workflow_store(store, staged);
    ::_exit(0);  // not reached: the rename kills the child
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // This also proves that the store reached the rename, since a child that got past the write
  // would have exited normally with 0.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  windows::FileDocumentStore store(dir.fd);
  // Compared before the new store loads anything, so the bytes are exactly what the killed writer
  // left behind.
  EXPECT_EQ(dir.read(), before);
  const auto loaded = workflow_load(store, kStoreBinding);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, workflow_empty(kStoreBinding));
}

}  // namespace
}  // namespace mivo
