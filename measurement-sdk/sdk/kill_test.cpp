// A client killed while its upload is out: the next client on the folder takes
// the lock, counts the records of that upload as left in flight, and never
// sends them. The child is forked before this process starts any thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "measurement-sdk/sdk/msdk.h"
#include "measurement-sdk/sdk/internal/store/store.h"
#include "platform/sysinfo/fake_system_facts.h"
#include "testing/https/loopback_network.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::msdk {
namespace {

namespace fs = std::filesystem;

// Predictable bytes, 0, 1, 2 and so on, starting again at 0 after 255, take the place of the
// random source.
Error Counting(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return {};
}

// Returns at end of file or on an error. End of file comes only when every write end of the pipe
// is closed, so the child closes its own copy before it calls this.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Options Opts(const std::string& dir, platform::FakeSystemFacts& facts, const std::string& origin,
             const std::string& ca) {
  testing::LoopbackNetwork net;
  Options o{.app_id = "1:2:android:3", .bundle_id = "com.norvale", .app_version = "1.0.0", .dir = dir};
  o.random = Counting;
  o.facts = &facts;
  o.endpoint = origin;
  o.client = network::Client::ForTesting(net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)}, ca);
  return o;
}

TEST(KillTest, RecordsOfAKilledUploadAreNeverSent) {
  std::string tmpl = (fs::temp_directory_path() / "msdk-kill-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the folder's name is known only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  platform::FakeSystemFacts facts;

  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    std::string setup = ReadAll(to_child[0]);  // origin, a line feed, the CA
    auto nl = setup.find('\n');
    // The child leaves through _exit so that it runs none of the parent's test or exit handlers.
    // Each early end has its own code: 2 for a malformed setup, 3 for a client that did not start,
    // 4 for a Flush that returned.
    if (nl == std::string::npos) ::_exit(2);
    auto client = New(Opts(dir, facts, setup.substr(0, nl), setup.substr(nl + 1)));
    if (!client.ok()) ::_exit(3);
    (void)(*client)->LogEvent("before");
    (void)(*client)->Flush(Context::Background());  // held by the service until the kill
    ::_exit(4);
  }
  ::close(to_child[0]);

  auto server = testing::MeasurementServer::Start();
  server->ServeConfig("1:2:android:3");
  server->Script({testing::UploadStep::Hold()});
  std::string setup = server->Origin() + "\n" + server->ca_pem();
  ASSERT_EQ(::write(to_child[1], setup.data(), setup.size()), static_cast<ssize_t>(setup.size()));
  ::close(to_child[1]);
  // Once the upload has arrived the child is waiting in Flush, so the kill lands while the batch
  // is in flight.
  ASSERT_TRUE(server->WaitForUploads(1));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure it is gone before the next client opens the same folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if the child ended by itself with one of its exit codes, in which case nothing was
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto held = server->Uploads();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0].parsed);
  const int held_events = held[0].batch.bundle(0).event_size();
  ASSERT_GE(held_events, 3);  // _f, _e, before
  server->Release();

  auto client = New(Opts(dir, facts, server->Origin(), server->ca_pem()));
  ASSERT_TRUE(client.ok()) << client.error().text();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE((*client)->LogEvent("after"));
  ASSERT_FALSE((*client)->Flush(Context::Background()));
  ASSERT_FALSE((*client)->Close(Context::Background()));
  auto uploads = server->Uploads();
  // The held upload and one more: the killed batch was not offered again.
  ASSERT_EQ(uploads.size(), 2u);
  const auto& bundle = uploads[1].batch.bundle(0);
  // Three or more events went out the first time; only "after" may go now, without "before" or a
  // second _f.
  ASSERT_EQ(bundle.event_size(), 1);
  EXPECT_EQ(bundle.event(0).name(), "after");

  auto opened = store::Store::Open(dir, 1);
  ASSERT_TRUE(opened.ok());
  std::int64_t inflight = 0;
  // The count is copied out through the capture, because the callback itself can return only an
  // Error.
  ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
    auto st = tx.State();
    if (!st.ok()) return st.error();
    inflight = st->counts["inflight_at_start"];
    return {};
  }));
  // If the held bundle had three events, the new client must have counted three.
  EXPECT_EQ(inflight, held_events);
  EXPECT_FALSE(opened->store->Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvale::msdk
