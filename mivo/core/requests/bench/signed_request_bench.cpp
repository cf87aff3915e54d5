// The cost of signing a request: build_signed_request through the scripted back
// end with the software installation key, beside the same exchange unsigned
// (the back end's answer, the checking transport and the status check are in
// both, so the difference is the canonical text, the key's signature and the
// back end's verification).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mivo/core/requests/signed_request.h"
#include "mivo/core/wire/bootstrap/bootstrap_request.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"

namespace mivo {
namespace {

// Everything one benchmark needs, built once before its timed loop. Member order matters:
// transport is made from backend in its initialiser, so backend must be declared first.
struct Setup {
  std::string root;
  std::shared_ptr<windows::SoftwareKeyStorage> storage;
  std::shared_ptr<const HostCrypto> crypto = windows::builtin_host_crypto();
  testing::ScriptedHostClock clock;
  testing::ScriptedBackend backend{"com.norvale.bench"};
  std::unique_ptr<HttpTransport> transport = backend.checked_transport();
  OpenedInstallationKey key;
  std::string installation_id;

  Setup() {
    // mkdtemp writes the unique name over the XXXXXX in place, so it needs a mutable buffer. Each
    // Setup gets its own folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-signbench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    storage = std::make_shared<windows::SoftwareKeyStorage>(windows::SoftwareKeyStorageOptions{
        .folder = root + "/keys", .sealer = windows::user_key_sealer(root + "/protector")});
    // The TPM double fails with "not found", which leaves the software storage above to supply the
    // key.
    const windows::WindowsKeyProvider provider("mivo.installation.bench", false, storage,
                                               testing::FakeTbs::failing(windows::kTbsTpmNotFound), crypto);
    key = *provider.create_key();
    // Bootstrapping has to go out unsigned, because sender() has no installation ID to offer until
    // the back end has issued one.
    const BootstrapRequest body =
        *check_bootstrap_request("pk_bench", SdkEnvironment::production, *key.key->public_key(), "bench");
    (void)build_signed_request(sender(), json_request_new("/v1/installations/bootstrap",
                                                          write_bootstrap_request(body), {200}, SigningMode::none));
    installation_id = backend.installations().back();
    // Both routes answer 204 with the same handler. The last argument to route matches the signing
    // mode used on that path.
    const auto ok = [](const testing::BackendRequest&) { return testing::BackendReply{.status = 204}; };
    backend.route("POST", "/v1/signed", ok, true);
    backend.route("POST", "/v1/unsigned", ok, false);
  }
  ~Setup() { std::filesystem::remove_all(root); }

  // Before the bootstrap the ID is passed as nullopt, afterwards as a view into installation_id.
  // The sender must therefore not outlive this Setup or a change to that string.
  RequestSender sender() {
    return RequestSender{*crypto, clock, *transport, backend.origin(),
                         installation_id.empty() ? std::nullopt : std::optional<std::string_view>(installation_id),
                         key.key.get()};
  }
};

// Shared by both benchmarks so that they carry the same payload.
const std::string kBody = R"({"installation_id":"ins_0123456789abcdef0123456789abcdef","support_code":"ABCD"})";

void BM_SignedRequest(benchmark::State& state) {
  Setup s;
  const ApiRequest request = json_request_new("/v1/signed", kBody, {204}, SigningMode::v1);
  for (auto _ : state) {
    SignedRequestResult result = build_signed_request(s.sender(), request);
    // A refusal comes back as another alternative of the variant, so without this check the loop
    // would quietly time refusals.
    if (!std::holds_alternative<HttpResponse>(result)) state.SkipWithError("signed request refused");
    benchmark::DoNotOptimize(result);
  }
}

// Differs from the signed benchmark only in path, signing mode and error text. Keep the two loops
// in step, or their difference stops being the cost of signing.
void BM_UnsignedRequestBaseline(benchmark::State& state) {
  Setup s;
  const ApiRequest request = json_request_new("/v1/unsigned", kBody, {204}, SigningMode::none);
  for (auto _ : state) {
    SignedRequestResult result = build_signed_request(s.sender(), request);
    if (!std::holds_alternative<HttpResponse>(result)) state.SkipWithError("unsigned request refused");
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_SignedRequest);
BENCHMARK(BM_UnsignedRequestBaseline);

}  // namespace
}  // namespace mivo

// Expands to the definition of main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
