// The binding against the real libmivo_v1.so of this tree: its interface
// version, the installer token of generated installers, a runtime started
// through the host transport whose views all decode, with every member of the
// library's documents known to the binding's records, and a start that
// bootstraps against the scripted back end served over HTTPS.
//
// The library keeps its installation key and protector keys under the
// platform root and the user's data folder; both point into the test's own
// temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/mivo/client.h"
#include "internal/mivo/testing/served_backend.h"
#include "mivo/testing/installer/installer_files.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::mivo {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "Tq3_aZ9-bY8xW7vU6tS5rR4qP3oO2nN1mM0lL9kK8jJ";  // 43

std::string TempDir() {
  char tmpl[] = "/tmp/mivo-real-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Points the library's key folders into `dir`.
void KeepKeysUnder(const std::string& dir) {
  ::mkdir((dir + "/root").c_str(), 0700);
  ::mkdir((dir + "/data").c_str(), 0700);
  ::setenv("NORVALE_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(RealLibraryTest, LoadsWithInterfaceOneAndReadsInstallerTokens) {
  auto lib = Load(MIVO_LIBRARY);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  EXPECT_EQ(lib->Proc<AbiVersionFn>(Entry::AbiVersion)(), kAbiVersion);

  const std::string dir = TempDir();
  const std::string plain = dir + "/NorvaleSetup.exe";
  WriteBytes(plain, ::mivo::testing::make_installer_file({}));
  auto none = InstallerTokenFromFile(*lib, plain);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(HasStatus(none.error(), MIVO_NOT_FOUND)) << none.error().text();

  const std::string tagged = dir + "/setup.exe";
  WriteBytes(tagged, ::mivo::testing::make_installer_file({.tag = ::mivo::testing::installer_tag_blob(kToken)}));
  auto tok = InstallerTokenFromFile(*lib, tagged);
  // A token in the installer's file name, and none in its unsigned body.
  const std::string named = dir + "/NorvaleSetup_" + kToken + ".exe";
  WriteBytes(named, ::mivo::testing::make_installer_file({}));
  auto by_name = InstallerTokenFromFile(*lib, named);
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->schema_version, 1);
  EXPECT_EQ(tok->token, kToken);
  EXPECT_EQ(tok->source, MIVO_SOURCE_SIGNATURE_TAG);
  ASSERT_TRUE(by_name.ok()) << by_name.error().text();
  EXPECT_EQ(by_name->token, kToken);
  EXPECT_EQ(by_name->source, MIVO_SOURCE_INSTALLER_FILENAME);
}

// A view's raw text, read strictly: a member the record does not declare
// fails, so a drift between the library's documents and the records shows.

// A view's raw text read strictly: a member of the library's document that
// the binding's record does not declare fails, so a drift between the two shows.
template <typename T>
void ExpectNoDrift(const Library& lib, mivo_handle handle, Entry e) {
  char* out = nullptr;
  Status s = lib.Proc<HandleTextFn>(e)(handle, &out);
  auto text = lib.Take(s, out);
  ASSERT_TRUE(text.ok()) << T::kTypeName << ": " << text.error().text();
  T record{};
  Error err = json::Read(*text, record, json::ReadOptions{.strict = true});
  EXPECT_FALSE(err) << T::kTypeName << ": " << err.text();
}

TEST(RealLibraryTest, StartsThroughTheHostTransportAndEveryViewDecodes) {
  auto lib = Load(MIVO_LIBRARY);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  auto server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  BaseTransport base{net.Source(), server->ca_pem()};
  const std::string dir = TempDir();
  KeepKeysUnder(dir);

  auto changes = std::make_shared<std::atomic<int>>(0);
  Options o{.server_origin = server->Origin("backend.test"),
            .app_key = "pk_test_binding",
            .app_id = "com.norvale.windows",
            .app_version = "1.0.9",
            .data_dir = dir + "/attribution",
            .environment = 3,
            .key_scope = 1,
            .startup_evidence = StartupEvidence{.installer_token = InstallerHandoff{kToken, MIVO_SOURCE_SIGNATURE_TAG}},
            .on_change = [changes](std::uint32_t) { changes->fetch_add(1); }};
  auto client = StartWithTransport(*lib, &base, o);
  ASSERT_TRUE(client.ok()) << client.error().text();

  auto state = client->StartupState();
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_FALSE(state->state.empty());
  // Before its bootstrap the library has no touch to show yet.
  auto touch = client->AttributionTouch();
  EXPECT_TRUE(touch.ok() || HasStatus(touch.error(), MIVO_NOT_READY)) << touch.error().text();
  auto snap = client->DiagnosticSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_FALSE(snap->sdk_version.empty());

  ExpectNoDrift<StartupState>(*lib, client->handle(), Entry::GetStartupState);
  ExpectNoDrift<DiagnosticSnapshot>(*lib, client->handle(), Entry::DiagnosticSnapshot);

  EXPECT_FALSE(client->Track(std::string("a\0b", 3)).ok());
  Error shut = client->Shutdown(10s);
  EXPECT_FALSE(shut) << shut.text();
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RealLibraryTest, BootstrapsAgainstTheScriptedBackEndAndShutsDown) {
  auto lib = Load(MIVO_LIBRARY);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  auto server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  ::mivo::testing::ScriptedBackend backend("com.norvale.windows", server->Origin(testing::kBackendHost));
  testing::ServeBackend(*server, backend);
  BaseTransport base{net.Source(), server->ca_pem()};
  const std::string dir = TempDir();
  KeepKeysUnder(dir);

  Options o{.server_origin = backend.origin(),
            .app_key = std::string(::mivo::testing::kTestAppKey),
            .app_id = "com.norvale.windows",
            .app_version = "1.0.9",
            .data_dir = dir + "/attribution",
            .environment = 3,
            .key_scope = 1};
  auto client = StartWithTransport(*lib, &base, o);
  ASSERT_TRUE(client.ok()) << client.error().text();

  // The worker bootstraps on its own; the test's time limit bounds a
  // bootstrap that never comes.
  std::optional<std::string> installation;
  while (!installation) {
    auto state = client->StartupState();
    ASSERT_TRUE(state.ok()) << state.error().text();
    installation = state->installation_id;
    if (!installation) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(backend.count("POST", ::mivo::testing::kBootstrapRoute), 1u);
  ASSERT_EQ(backend.installations().size(), 1u);
  EXPECT_EQ(*installation, backend.installations().front());

  ExpectNoDrift<StartupState>(*lib, client->handle(), Entry::GetStartupState);
  ExpectNoDrift<DiagnosticSnapshot>(*lib, client->handle(), Entry::DiagnosticSnapshot);
  auto snap = client->DiagnosticSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().text();

  Error shut = client->Shutdown(10s);
  EXPECT_FALSE(shut) << shut.text();
  // Every request after the bootstrap was signed by the installation's key.
  for (const auto& r : backend.requests()) {
    if (r.path != ::mivo::testing::kBootstrapRoute) {
      EXPECT_TRUE(r.verified()) << r.path;
    }
  }

  // A second start on the same data directory keeps the installation.
  auto again = StartWithTransport(*lib, &base, o);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto state = again->StartupState();
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state->installation_id, installation);
  shut = again->Shutdown(10s);
  EXPECT_FALSE(shut) << shut.text();
  EXPECT_EQ(backend.count("POST", ::mivo::testing::kBootstrapRoute), 1u);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace norvale::mivo
