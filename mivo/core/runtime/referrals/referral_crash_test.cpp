// A referral delivery killed at any point of its exchanges and writes loses
// nothing and repeats nothing the back end would count twice. A forked child
// (forked before any thread starts) runs the library through its C interface
// with the host transport forwarded over a socket pair to the back end in the
// parent, so the back end's ledgers outlive the kill; the child's hook kills
// it at one named point. A new run on the same data directory then completes
// the delivery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "mivo/core/identity/documents.h"
#include "mivo/core/referral/referral_failpoint.h"
#include "mivo/core/referral/referral_state.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/testing/referral_library_fixture.h"
#include "mivo/testing/socket_pair_transport.h"
#include "mivo_v1.h"

namespace mivo {
namespace {

constexpr const char* kEvidence = R"({"schema_version":1,"referral_code":" abcd2345 "})";
// The worker runs second by second on the fake clock and settles before a
// look, against the back end's own configuration.
const testing::ReferralLibraryOptions kRunOptions{
    .environment = 1,
    .chosen_modules = false,
    .pace = {.step = std::chrono::seconds(1), .looks = 2'000, .settled = true}};

// --- The socket pair between the child's transport and the parent's back end.

using testing::receive_text;
using testing::send_text;

std::string_view text_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The child's host transport: each request goes to the parent, the answer
// (or a failed send) comes back.
class ForwardingTransport final : public RawHttpTransport {
 public:
  explicit ForwardingTransport(int fd) : fd_(fd) {}
  RawResult send(const RawRequest& request) override {
    std::lock_guard lock(lock_);
    if (!send_text(fd_, request.method) || !send_text(fd_, request.url) || !send_text(fd_, request.header_block) ||
        !send_text(fd_, std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()))) {
      return TransportFault{};
    }
    const std::optional<std::string> status = receive_text(fd_);
    const std::optional<std::string> headers = receive_text(fd_);
    const std::optional<std::string> body = receive_text(fd_);
    if (!status || !headers || !body || *status == "fault") return TransportFault{};
    return RawResponse{.status = static_cast<std::uint32_t>(std::stoul(*status)),
                       .interface_index = 0,
                       .headers = Bytes(headers->begin(), headers->end()),
                       .body = Bytes(body->begin(), body->end())};
  }

 private:
  std::mutex lock_;
  int fd_;
};

// The parent's side: requests from the child go to the back end until the
// child is gone.
void serve(int fd, RawHttpTransport& backend) {
  while (true) {
    const std::optional<std::string> method = receive_text(fd);
    if (!method) return;
    const std::optional<std::string> url = receive_text(fd);
    const std::optional<std::string> headers = receive_text(fd);
    const std::optional<std::string> body = receive_text(fd);
    if (!url || !headers || !body) return;
    const RawRequest request{.method = *method,
                             .url = *url,
                             .header_block = *headers,
                             .body = ByteView(reinterpret_cast<const std::uint8_t*>(body->data()), body->size())};
    const RawResult result = backend.send(request);
    if (const auto* response = std::get_if<RawResponse>(&result)) {
      send_text(fd, std::to_string(response->status));
      send_text(fd, text_of(response->headers));
      send_text(fd, text_of(response->body));
    } else {
      send_text(fd, "fault");
      send_text(fd, "");
      send_text(fd, "");
    }
  }
}

// --- The failpoint in the child.

std::string g_kill_at;
std::string g_documents;  // the data directory, which keeps the documents
bool g_redeem_answered = false;

// A workflow write is killed on its first use after the redeem answer (the
// write that keeps the answer), with its temporary copy half-written, as a
// kill between the temporary write and the rename leaves it.
void kill_at_point(std::string_view point) {
  if (point == "after_redeem_answer") g_redeem_answered = true;
  if (point != g_kill_at) return;
  if (point == "inside_workflow_write") {
    if (!g_redeem_answered) return;
    std::ofstream(g_documents + "/referral_workflow.json.tmp") << R"({"schema_version":1,"bootstr)";
  }
  ::raise(SIGKILL);
}

std::vector<std::string> activation_times(const testing::ReferralLibrary& inst) {
  std::vector<std::string> out;
  for (const testing::BackendRequest& r : inst.backend.requests()) {
    if (r.path != testing::kActivationRoute) continue;
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(body.is_object() && body.contains("activated_at") ? body["activated_at"].dump() : r.body);
  }
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ReferralCrash, KilledDeliveryCompletesOnceOnTheNextRun) {
  struct Case {
    const char* point;
    std::size_t redeems;      // redeem requests over both runs, all under one key
    std::size_t activations;  // activation requests over both runs
  };
  const Case cases[] = {
      {"after_redeem_answer", 2, 1},
      {"inside_workflow_write", 2, 1},
      {"after_activation_200", 1, 2},
      {"between_activation_record_and_compact", 1, 2},
      {"before_cache_write", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    testing::ReferralLibrary inst(kRunOptions);
    inst.referral->add_code("ABCD2345", std::string(testing::kReferralParent));

    const testing::ForkedChild forked = testing::fork_with_socket_pair();
    const pid_t child = forked.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_at = c.point;
      g_documents = inst.data_dir();
      referral_failpoint = &kill_at_point;
      const mivo_handle h = inst.start(kEvidence, std::make_shared<ForwardingTransport>(forked.fd));
      if (h == 0) ::_exit(3);
      (void)inst.run_until([] { return false; }, 60);
      (void)mivo_shutdown(h, 10'000);
      ::_exit(4);  // the failpoint kills the run before this
    }
    serve(forked.fd, inst.backend);
    ::close(forked.fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(inst.referral->redeemed_keys().size(), 1u);

    // The next run on the same folder, this time in the parent and without
    // the start-up evidence: the first run kept what it took.
    const mivo_handle h = inst.start();
    ASSERT_NE(h, 0u);
    const bool completed = inst.run_until(
        [&] {
          (void)mivo_request_delivery(h);
          return testing::library_activated(h) && !inst.activation_events().empty();
        },
        120);
    char* snapshot = nullptr;
    ASSERT_EQ(mivo_diagnostic_snapshot(h, &snapshot), MIVO_OK);
    const std::string diagnostic = snapshot;
    mivo_string_free(snapshot);
    std::string sent;
    for (const testing::BackendRequest& r : inst.backend.requests())
      sent += r.method + " " + r.path + " " + std::to_string(r.answered) + "\n";
    ASSERT_TRUE(completed) << diagnostic << "\n" << sent;
    // The delivery ended: nothing staged, no failure kept.
    EXPECT_NE(diagnostic.find(R"("referral_commands":{"pending":0,"last_failure_code":null)"), std::string::npos)
        << diagnostic;
    ASSERT_EQ(inst.shutdown(), MIVO_OK);

    // One redemption (repeated under its key at most), the activation sent
    // again only with the time first pinned, naming the code's owner.
    const std::vector<std::string> redeemed = inst.referral->redeemed_keys();
    ASSERT_EQ(redeemed.size(), 1u);
    EXPECT_TRUE(redeemed[0].starts_with("redeem-")) << redeemed[0];
    EXPECT_EQ(inst.backend.count("POST", testing::kRedeemRoute), c.redeems);
    const std::vector<std::string> times = activation_times(inst);
    ASSERT_EQ(times.size(), c.activations);
    EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), 1u);
    for (const AttributionDecision& d : inst.activation->decisions()) {
      EXPECT_EQ(d.parent_installation_id, std::optional<std::string>(std::string(testing::kReferralParent)));
    }
    EXPECT_EQ(inst.activation_events().size(), 1u);

    // No half-written copy is left, and every document reads through its
    // own reader: the identity with one activation at the time the
    // activation sent, the workflow bound to it, the status cache.
    testing::MemoryDocumentStore stored;
    for (const auto& entry : std::filesystem::directory_iterator(inst.data_dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
      if (!name.ends_with(".json")) continue;
      const std::string text = read_text(entry.path());
      ASSERT_TRUE(stored.write(name.substr(0, name.size() - 5),
                               ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    const DocumentRead<IdentityDocument> identity = identity_read(stored);
    ASSERT_EQ(identity.outcome, DocumentReadOutcome::present);
    ASSERT_TRUE(identity.document->installation.has_value());
    EXPECT_EQ(nlohmann::json(identity.document->activated_at.value_or("")).dump(), times.front());
    EXPECT_TRUE(identity.document->activation_event.has_value());
    const WorkflowBinding binding{.bootstrap_generation = identity.document->bootstrap_generation,
                                  .key_thumbprint = identity.document->key_thumbprint,
                                  .installation_id = identity.document->installation->installation_id};
    const WorkflowResult<std::optional<PersistedWorkflow>> workflow = workflow_load(stored, binding);
    ASSERT_TRUE(workflow);
    EXPECT_TRUE(workflow->has_value());
    const DocumentRead<AttributionTouchDocument> touch = attribution_touch_read(stored);
    EXPECT_NE(touch.outcome, DocumentReadOutcome::corrupt);
    EXPECT_NE(touch.outcome, DocumentReadOutcome::storage);
    const auto status_cache = referral_state_read(stored);
    ASSERT_TRUE(status_cache);
    EXPECT_TRUE(status_cache->has_value());
  }
}

}  // namespace
}  // namespace mivo
