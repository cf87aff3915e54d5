// An upload step killed mid-way loses nothing and sends nothing twice to the
// ledger: a forked child (forked before any thread starts) runs the step with a
// transport that forwards each request over a socket pair to the back end in
// the parent, so the back end's ledger outlives the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mivo/core/events/testing/queue_files.h"
#include "mivo/core/events/upload/batch_upload.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/socket_pair_transport.h"

namespace mivo {
namespace {

using testing::kBinding;
using testing::kNow;
constexpr AllowedClasses kAllClasses{true, true, true};

PendingEvent crash_event(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
  PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = id;
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view";
  e.occurred_at = UtcInstant::from_unix_millis(kNow).value();
  return e;
}

using testing::receive_text;
using testing::send_text;


// The child's transport: the request goes to the parent, the answer comes back.
// `kill_after_answer` ends the process before the answer is used; otherwise it
// dies with the batch claimed and nothing sent.
class ForwardingTransport final : public HttpTransport {
 public:
  ForwardingTransport(int fd, bool kill_after_answer) : fd_(fd), kill_after_answer_(kill_after_answer) {}
  TransportResult send(const HttpRequest& request) override {
    if (!kill_after_answer_) ::raise(SIGKILL);
    send_text(fd_, request.url());
    send_text(fd_, std::to_string(request.headers().size()));
    for (const HttpHeader& h : request.headers()) {
      send_text(fd_, h.name);
      send_text(fd_, h.value);
    }
    send_text(fd_, std::string_view(reinterpret_cast<const char*>(request.body().data()), request.body().size()));
    const std::optional<std::string> status = receive_text(fd_);
    const std::optional<std::string> body = receive_text(fd_);
    ::raise(SIGKILL);
    return HttpResponse{static_cast<std::uint16_t>(std::stoi(*status)), {}, Bytes(body->begin(), body->end())};
  }

 private:
  int fd_;
  bool kill_after_answer_;
};

// The parent's side: requests from the child go to the back end until the
// child is gone.
void serve(int fd, HttpTransport& backend) {
  while (true) {
    std::optional<std::string> url = receive_text(fd);
    if (!url) return;
    const int count = std::stoi(*receive_text(fd));
    HttpHeaderList headers;
    for (int i = 0; i < count; ++i) {
      std::string name = *receive_text(fd);
      headers.push_back({std::move(name), *receive_text(fd)});
    }
    const std::string body = *receive_text(fd);
    Checked<HttpRequest> request =
        http_request_new(HttpMethod::post, *url, std::move(headers), Bytes(body.begin(), body.end()));
    TransportResult result = backend.send(*request);
    const auto* response = std::get_if<HttpResponse>(&result);
    if (response == nullptr) return;
    send_text(fd, std::to_string(response->status));
    send_text(fd, std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  }
}

TEST(UploadCrash, KilledStepLosesNothingAndResendsTheSameBatch) {
  struct Case {
    const char* what;
    bool kill_after_answer;     // between the 202 and the acknowledgement
    std::uint32_t duplicates;   // in the next run's receipt
  };
  const Case cases[] = {
      {"killed between 202 and acknowledgement", true, 4},
      {"killed holding the lease, nothing sent", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir.file("event_queue.sqlite3");
    testing::MemoryKeyProvider keys;
    const std::shared_ptr<const InstallationKey> key = keys.create_key()->key;
    testing::ScriptedBackend backend("com.norvale.app");
    testing::EventBatchEndpoint endpoint(backend);
    backend.register_installation(kBinding.installation_id, *key->public_key());
    std::unique_ptr<HttpTransport> backend_transport = backend.checked_transport();
    testing::SeededCrypto crypto(3);
    testing::ScriptedHostClock clock({std::string("1"), kNow, 1'000});
    {
      EventQueue queue = std::move(*open_event_queue(path, kBinding, {}, kNow));
      for (int n = 1; n <= 4; ++n) ASSERT_EQ(*enqueue_event(queue, crash_event(n), kNow), EnqueueOutcome::stored);
    }

    const testing::ForkedChild forked = testing::fork_with_socket_pair();
    const pid_t child = forked.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
      ForwardingTransport transport(forked.fd, c.kill_after_answer);
      QueueResult<EventQueue> queue = open_event_queue(path, kBinding, {}, kNow);
      if (!queue) ::_exit(3);
      const DeliveryContext context{kAllClasses, clock, crypto, key.get(), transport, backend.origin(),
                                    kBinding.installation_id, nullptr};
      (void)upload_event_batch(*queue, context);
      ::_exit(4);  // the transport kills the step before this
    }
    serve(forked.fd, *backend_transport);
    ::close(forked.fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::size_t before = endpoint.batches().size();
    EXPECT_EQ(before, c.kill_after_answer ? 1u : 0u);

    // The next run: the lease was dropped at open, the batch goes at once.
    EventQueue queue = std::move(*open_event_queue(path, kBinding, {}, kNow));
    std::vector<std::vector<std::string>> acknowledged;
    testing::SeededCrypto next_run_crypto(4);  // a new process draws other nonces
    const DeliveryContext context{kAllClasses, clock, next_run_crypto, key.get(), *backend_transport, backend.origin(),
                                  kBinding.installation_id,
                                  [&](const std::vector<std::string>& names) { acknowledged.push_back(names); }};
    UploadResult r = upload_event_batch(queue, context);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (UploadOutcome{UploadOutcomeKind::delivered, 4 - c.duplicates, c.duplicates, {}}));
    EXPECT_EQ(acknowledged.size(), 1u);
    EXPECT_EQ(queue_read_stats(queue)->event_count, 0);
    const std::vector<testing::ReceivedBatch> batches = endpoint.batches();
    ASSERT_EQ(batches.size(), before + 1);
    if (c.kill_after_answer) {
      EXPECT_EQ(batches[0].body, batches[1].body);
      EXPECT_EQ(batches[0].event_ids, batches[1].event_ids);
    }
    EXPECT_EQ(endpoint.ledger().size(), 4u);
  }
}

}  // namespace
}  // namespace mivo
