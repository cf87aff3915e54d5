// The paid step in a started runtime on the library's own libcurl transport,
// talking HTTPS over loopback to the paid back end (trusting the test CA), with
// the installation key in a manufactured swtpm: an install round certified and
// verified with the route gate "direct", and development overrides ("vpn" and
// a local TPM test form) that skip the look-up. Waits of the worker run on a
// fake clock; the TLS and TPM work is real. Skipped where swtpm cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "mivo/core/identity/documents.h"
#include "mivo/core/runtime/paid/paid_library_fixture.h"
#include "mivo/testing/paid_touch.h"
#include "mivo/core/text/base64.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/windows_host.h"
#include "mivo/windows/winhttp_transport.h"
#include "testing/https/test_server.h"
#include "testing/runner/prerequisite.h"

namespace mivo {
namespace {

using paid_testing::SharedFakeClock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The installation a bootstrap answer names and the key point it echoes.
std::optional<std::pair<std::string, std::array<std::uint8_t, 64>>> bootstrapped_key(const Bytes& body) {
  const nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!answer.is_object() || !answer.contains("installation_id") || !answer.contains("public_key_jwk") ||
      !answer["public_key_jwk"].is_string())
    return std::nullopt;
  // The JWK travels as its own JSON text.
  const nlohmann::json jwk = nlohmann::json::parse(answer["public_key_jwk"].get<std::string>(), nullptr, false);
  if (!jwk.is_object()) return std::nullopt;
  const Checked<Bytes> x = base64url_decode(jwk.value("x", ""));
  const Checked<Bytes> y = base64url_decode(jwk.value("y", ""));
  if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 64> point{};
  std::copy(x->begin(), x->end(), point.begin());
  std::copy(y->begin(), y->end(), point.begin() + 32);
  return std::pair{answer["installation_id"].get<std::string>(), point};
}

// Serves the scripted back end's routes over the HTTPS test server: each
// request is handed to the back end as a host transport would hand it, and
// its answer written back. A bootstrap answer tells the paid routes the new
// installation's key point.
void serve_backend(norvale::testing::TestServer& server, testing::ScriptedBackend& backend,
                   testing::PaidBackend& paid) {
  for (const std::string_view path :
       {testing::kBootstrapRoute, testing::kSdkConfigRoute, testing::kPrivacyCodeRoute, std::string_view("/v1/installations/activate"),
        std::string_view("/v1/events/batch"), testing::kPaidChallengeRoute, testing::kPaidEvidenceRoute,
        testing::kPendingConversionsRoute}) {
    server.Handle(std::string(path), [&backend, &paid, path](const norvale::testing::RecordedRequest& r,
                                                             norvale::testing::ResponseWriter& w) {
      std::string block;
      for (const auto& [name, value] : r.headers.Fields()) block += name + ": " + value + "\r\n";
      const std::string url = backend.origin() + r.target;
      const Bytes body(r.body.begin(), r.body.end());
      const RawResult got = backend.send(RawRequest{.method = r.method, .url = url, .header_block = block,
                                                    .body = ByteView(body)});
      const RawResponse* answer = std::get_if<RawResponse>(&got);
      if (answer == nullptr) {
        w.WriteHead(503, {}, 0);
        return;
      }
      if (path == testing::kBootstrapRoute && (answer->status == 200 || answer->status == 201)) {
        if (const auto key = bootstrapped_key(answer->body)) paid.set_installation_point(key->first, key->second);
      }
      norvale::network::Header headers;
      const std::string text(answer->headers.begin(), answer->headers.end());
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.empty() || lower == "content-length") continue;  // the writer sets the length
        headers.Add(std::move(name), std::move(value));
      }
      w.WriteHead(static_cast<int>(answer->status), headers, answer->body.size());
      w.Write(std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
    });
  }
}

class PaidRealTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mivo-paidreal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    fs::create_directory(root_ + "/data");
    swtpm_ = testing::SwtpmFixture::start_manufactured(root_ + "/state");
    NORVALE_REQUIRE(swtpm_, "swtpm is not installed or cannot start here");
    server_ = norvale::testing::TestServer::Start();
    backend_ = std::make_unique<testing::ScriptedBackend>("com.norvale.app", server_->Origin());
    backend_->set_activated_at("2026-01-01T00:00:00Z");
    paid_ = std::make_unique<testing::PaidBackend>(*backend_);
    paid_->set_clock([this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(fake_.Now().time_since_epoch()).count();
    });
    serve_backend(*server_, *backend_, *paid_);
  }
  void TearDown() override {
    if (runtime_) {
      (void)runtime_shutdown(*runtime_, 10s);
      runtime_.reset();
    }
    if (server_) server_->Stop();
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Starts the runtime on the library's own transport with the keys in the
  // swtpm, over documents that hold a paid touch as the referral claim stores it.
  void start(SdkEnvironment environment, std::optional<PaidOverrides> overrides) {
    Checked<RuntimeHost, windows::HostFailure> host = windows::build_windows_host(windows::WindowsHostOptions{
        .data_directory = root_ + "/data",
        .app_key = "pk_test_0123456789",
        .environment = environment,
        .server_origin = server_->Origin(),
        .machine_guid = [] { return std::optional<std::string>("4c4c4544-0042-3510-8052-b4c04f4e3232"); },
        .key_folder = root_ + "/keys",
        .protector_folder = root_ + "/protector",
        .tcti = swtpm_->tcti(),
        .resolve = windows::literal_addresses_only});
    ASSERT_TRUE(host.ok());
    host->transport = windows::WinHttpTransport::for_test(PlainHttpPolicy::https_only, server_->ca_pem(),
                                                          windows::TransportTimeouts{}, windows::literal_addresses_only);
    host->clock = std::make_shared<SharedFakeClock>(fake_);
    WorkerParts parts;
    parts.wait_clock = &fake_;
    install_request_steps(parts.seams, RequestStepParts{.store = host->store});
    install_event_steps(parts.seams, EventStepParts{.queue_path = windows::windows_host_resources(*host).queue_path});
    install_paid_steps(parts.seams, PaidStepParts{.host_offers_platform = host->platform != nullptr,
                                                  .startup_overrides = std::move(overrides),
                                                  .environment = environment});
    RuntimeOptions options{.server_origin = server_->Origin(), .app_key = "pk_test_0123456789",
                           .app_id = "com.norvale.app", .app_version = "2.4.0", .environment = environment};
    const Checked<InstallationState, IdentityFailure> root = host->identity->load_local_state();
    ASSERT_TRUE(root.ok()) << root.failure().message.text();
    ASSERT_TRUE(attribution_touch_write(*host->store, testing::paid_touch_for(*root)).ok());
    auto started = runtime_start(std::move(options), std::move(*host), nullptr, std::move(parts));
    ASSERT_TRUE(started.ok());
    runtime_ = *started;
  }

  // Lets the worker run until `done`, moving the fake clock a minute at a
  // time while the worker waits.
  template <class Done>
  bool run_until(Done&& done, int minutes = 5) {
    for (int i = 0;; ++i) {
      for (int spin = 0; spin < 20'000; ++spin) {
        if (!fake_.WaitForTimers(1)) return false;
        if (done()) return true;
        std::this_thread::yield();
      }
      if (i == minutes) return false;
      fake_.Advance(60s);
    }
  }

  std::string root_;
  norvale::FakeClock fake_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
  std::unique_ptr<norvale::testing::TestServer> server_;
  std::unique_ptr<testing::ScriptedBackend> backend_;
  std::unique_ptr<testing::PaidBackend> paid_;
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(PaidRealTransportTest, InstallRoundIsCertifiedOverLoopback) {
  start(SdkEnvironment::production, std::nullopt);
  ASSERT_TRUE(run_until([&] { return !paid_->evidence().empty(); }));
  const testing::PaidEvidenceRecord record = paid_->evidence()[0];
  EXPECT_EQ(record.problem, "");
  EXPECT_EQ(record.attestation_status, "certified");
  EXPECT_EQ(record.evidence["route_gate"], "direct");
  for (const testing::BackendRequest& r : backend_->requests())
    if (r.path.starts_with("/v1/paid-evidence")) {
      EXPECT_TRUE(r.verified()) << r.path;
    }
  EXPECT_GE(server_->Requests().size(), backend_->requests().size());
}

TEST_F(PaidRealTransportTest, DevelopmentOverridesSkipTheLookup) {
  paid_->set_providers(nlohmann::json::array(
      {nlohmann::json{{"provider", "ip_api_free_v1"}, {"endpoint", "https://lookup-one.test/json"}, {"api_key", nullptr}}}));
  start(SdkEnvironment::development,
        PaidOverrides{.route_gate = RouteGate::vpn, .tpm_attestation = LocalTestTpm::local_test_trusted});
  ASSERT_TRUE(run_until([&] { return !paid_->evidence().empty(); }));
  const testing::PaidEvidenceRecord record = paid_->evidence()[0];
  EXPECT_EQ(record.problem, "");
  EXPECT_EQ(record.attestation_status, "local_test");
  EXPECT_EQ(record.evidence["route_gate"], "vpn");
  EXPECT_EQ(record.evidence["ip_lookup"]["status"], "skipped_route_vpn");
}

}  // namespace
}  // namespace mivo
