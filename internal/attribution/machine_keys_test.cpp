// Removal of the library's machine keys: the walk over both providers on fakes,
// each failure's text, and the names against the library's own key creation in
// the software provider for every spelling of the data folder, also after the
// folder is gone.
#include "internal/attribution/machine_keys.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/windows/data_directory.h"
#include "mivo/windows/key.h"
#include "mivo/windows/key_name.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "testing/runner/prerequisite.h"

namespace norvale::attribution {
namespace {

namespace fs = std::filesystem;
namespace kw = ::mivo::windows;
using ::mivo::testing::FakeKeyStorage;

constexpr char kAppKey[] = "pk_test_0123456789";
constexpr char kOtherKey[] = "pk_test_9876543210";

// Each instance owns a new directory under /tmp and removes it with everything in it on
// destruction, so cases cannot see each other's state or keys.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/machine-keys-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller goes on to read it.
void WriteState(const TempDir& dir, std::string_view text) { std::ofstream(dir.at("attribution.json")) << text; }

// With no keys to name, the removal returns before its provider loop: the result is success and
// the fake records no call, not even an open_provider.
TEST(MachineKeys, NothingRecordedOpensNoProvider) {
  // A null entry means that no state file is written at all, which differs from the empty file of
  // the second entry.
  const char* states[] = {nullptr, "", "{not json", R"({"pending":["a"]})", R"({"keys":[]})"};
  for (const char* state : states) {
    SCOPED_TRACE(state ? state : "(no file)");
    TempDir dir;
    if (state) WriteState(dir, state);
    FakeKeyStorage storage;
    EXPECT_FALSE(DeleteMachineKeys(dir.path(), dir.at("attribution"), storage));
    EXPECT_TRUE(storage.calls().empty());
  }
}

TEST(MachineKeys, WalksBothProvidersInOrder) {
  TempDir dir;
  WriteState(dir, std::string(R"({"keys":[{"appKey":")") + kAppKey +
                      R"(","environment":"PRODUCTION"},{"appKey":")" + kOtherKey +
                      R"(","environment":"STAGING"}]})");
  const std::string a = machineKeyName(kAppKey, "PRODUCTION", dir.at("attribution"));
  const std::string b = machineKeyName(kOtherKey, "STAGING", dir.at("attribution"));
  FakeKeyStorage storage;
  // The first argument picks the provider, true for the TPM and false for the software one. Each
  // provider holds some of the four names and lacks the others, so both outcomes of an open are
  // met in both.
  storage.plant_key(true, a, true);
  storage.plant_key(true, a + ".attestation", true);
  storage.plant_key(false, b, true);
  ASSERT_FALSE(DeleteMachineKeys(dir.path(), dir.at("attribution"), storage));
  std::vector<std::string> want;
  // The expected log is built in the order of the walk: all names in the TPM provider before any
  // in the software provider, and each key directly before its attestation key. That makes 7 calls
  // for the TPM (one provider, four opens, two deletes) and 6 for the software provider.
  for (const char* p : {"tpm ", "sw "}) {
    want.push_back(std::string(p) + "open_provider");
    for (const std::string& n : {a, a + ".attestation", b, b + ".attestation"}) {
      // The fake logs the flags in decimal: 96 is 0x60, kMachineKeyOpenFlags.
      want.push_back(std::string(p) + "open_key " + n + " flags 96");
      // A delete follows only an open that succeeded. The pointer p is compared as a std::string
      // so that the text counts and not the address.
      bool present = (p == std::string("tpm ") && (n == a || n == a + ".attestation")) ||
                     (p == std::string("sw ") && n == b);
      if (present) want.push_back(std::string(p) + "delete " + n);
    }
  }
  EXPECT_EQ(storage.calls(), want);
  EXPECT_FALSE(storage.has_key(true, a));
  EXPECT_FALSE(storage.has_key(false, b));
  // Gone keys count as deleted: a second run succeeds silently.
  EXPECT_FALSE(DeleteMachineKeys(dir.path(), dir.at("attribution"), storage));
}

TEST(MachineKeys, FailuresAreJoinedInOrderAndTheWalkGoesOn) {
  TempDir dir;
  WriteState(dir, std::string(R"({"keys":[{"appKey":")") + kAppKey + R"(","environment":"PRODUCTION"}]})");
  const std::string a = machineKeyName(kAppKey, "PRODUCTION", dir.at("attribution"));
  // The script prepares a fresh fake, and want is the whole joined text; an empty one means
  // success.
  struct Case {
    const char* name;
    std::function<void(FakeKeyStorage&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"TPM provider unavailable",
       [](FakeKeyStorage& s) { s.script(true).open_provider = kw::kTbsTpmNotFound; }, ""},
      {"both providers unavailable",
       [](FakeKeyStorage& s) {
         // A provider that does not open is skipped whatever its code, so even a general failure
         // leaves the result empty.
         s.script(true).open_provider = kw::kNteFail;
         s.script(false).open_provider = kw::kNteNotFound;
       },
       ""},
      {"open failures",
       [&](FakeKeyStorage& s) {
         // Names without a scripted failure are simply absent here, which counts as success, so
         // each provider adds one line. The second line also shows that a failure in the first
         // provider does not end the walk.
         s.script(true).open_key[a] = kw::kNteFail;
         s.script(false).open_key[a + ".attestation"] = 0x8009000Bu;
       },
       "Microsoft Platform Crypto Provider: open " + a + ": 0x80090020\n" +
           "Microsoft Software Key Storage Provider: open " + a + ".attestation: 0x8009000B"},
      {"delete failures",
       [&](FakeKeyStorage& s) {
         // The scripted delete failure holds for the whole provider, but only a planted key gets
         // past the open, so again one line comes from each.
         s.plant_key(true, a + ".attestation", true);
         s.plant_key(false, a, true);
         s.script(true).delete_key = 0x80090010u;
         s.script(false).delete_key = kw::kNteInvalidParameter;
       },
       "Microsoft Platform Crypto Provider: delete " + a + ".attestation: 0x80090010\n" +
           "Microsoft Software Key Storage Provider: delete " + a + ": 0x80090027"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyStorage storage;
    c.script(storage);
    EXPECT_EQ(DeleteMachineKeys(dir.path(), dir.at("attribution"), storage).text(), c.want);
  }
}

// The library makes its machine keys for A, production and folder D in the
// software provider; the removal finds them under every spelling of D, also
// after D was removed by the uninstall.
// With `tcti` the keys are made in the TPM provider (swtpm) as well.
void CheckEverySpelling(const std::string& tcti) {
  // The function `of` turns the folder's path at creation into the spelling handed to the removal;
  // remove_folder deletes the folder first.
  struct Spelling {
    const char* name;
    std::function<std::string(const std::string&)> of;
    bool remove_folder;
  };
  const Spelling spellings[] = {
      {"as created", [](const std::string& d) { return d; }, false},
      {"trailing separator", [](const std::string& d) { return d + "/"; }, false},
      {"doubled separators", [](const std::string& d) {
         std::string s = d;
         // Doubles the last separator: /tmp/x/attribution becomes /tmp/x//attribution, and the
         // return adds two more at the end.
         s.insert(s.rfind('/'), "/");
         return s + "//";
       }, false},
      {"dot component", [](const std::string& d) { return fs::path(d).parent_path().string() + "/./" +
                                                          fs::path(d).filename().string(); }, false},
      {"folder removed", [](const std::string& d) { return d + "/"; }, true},
      {"folder removed, dot and doubled", [](const std::string& d) { return fs::path(d).parent_path().string() +
                                                                          "//./" + fs::path(d).filename().string(); },
       true},
  };
  const kw::OpensslHostCrypto crypto;
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.name);
    TempDir root;
    ::chmod(root.path().c_str(), 0755);
    // The machine sealer's protector lives under the platform root.
    ::setenv("NORVALE_PLATFORM_ROOT", root.path().c_str(), 1);
    const std::string data = root.at("attribution");
    std::string library_name;
    {
      // The block ends the opened folder's lifetime before the folder may be removed below; only
      // the name is carried out.
      auto opened = kw::store_open_data_directory(data, true);
      ASSERT_TRUE(opened.ok());
      // The expected name comes from the library's own derivation and not from machineKeyName, so
      // the comparison below sets one against the other.
      auto name = kw::key_derive_installation_key_name(crypto, kAppKey, ::mivo::SdkEnvironment::production,
                                                       opened->path(), true, nullptr);
      ASSERT_TRUE(name.ok());
      library_name = *name;
    }
    std::vector<std::shared_ptr<const kw::KeyStorage>> parts;
    // Kept in step with `parts`, so that the loops below visit just the providers this run has.
    std::vector<std::string_view> providers;
    if (!tcti.empty()) {
      parts.push_back(std::make_shared<kw::TpmKeyStorage>(
          kw::TpmKeyStorageOptions{.tcti = tcti, .folder = root.at("keys") + "/tpm"}));
      providers.push_back(kw::kPlatformProviderName);
    }
    parts.push_back(std::make_shared<kw::SoftwareKeyStorage>(
        kw::SoftwareKeyStorageOptions{.folder = root.at("keys"), .sealer = kw::machine_key_sealer()}));
    providers.push_back(kw::kSoftwareProviderName);
    auto storage = std::make_shared<kw::CombinedKeyStorage>(std::move(parts));
    for (std::string_view provider_name : providers)
    for (const std::string& n : {library_name, library_name + ".attestation"}) {
      auto provider = storage->open_provider(provider_name);
      ASSERT_TRUE(provider.ok()) << provider_name;
      auto key = (*provider)->create_persisted_key("ECDSA_P256", n, kw::kNcryptMachineKeyFlag);
      ASSERT_TRUE(key.ok());
      // A created key is persisted by its finalize; without it the removal would have nothing to
      // find.
      auto finalized = (*key)->finalize(kw::kNcryptSilentFlag);
      ASSERT_TRUE(finalized.ok()) << std::hex << finalized.failure();
    }
    const std::string spelled = s.of(data);
    // The keys lie in root/keys, beside this folder and not in it, so they survive. The name must
    // then be computed from a path that no longer exists.
    if (s.remove_folder) fs::remove_all(data);
    EXPECT_EQ(machineKeyName(kAppKey, "PRODUCTION", spelled), library_name) << spelled;

    // The state file is in the root as well, so it is readable even when the data folder is gone.
    WriteState(root, std::string(R"({"keys":[{"appKey":")") + kAppKey + R"(","environment":"PRODUCTION"}]})");
    Error removed = DeleteMachineKeys(root.path(), spelled, *storage);
    ASSERT_FALSE(removed) << removed.text();
    // Success alone proves little, since absent keys and skipped providers also give it. Each name
    // is therefore opened again, and the code must be the one for an absent key, not just any
    // failure.
    for (std::string_view provider_name : providers)
    for (const std::string& n : {library_name, library_name + ".attestation"}) {
      auto provider = storage->open_provider(provider_name);
      ASSERT_TRUE(provider.ok());
      auto key = (*provider)->open_key(n, kMachineKeyOpenFlags);
      ASSERT_FALSE(key.ok()) << n;
      EXPECT_EQ(key.failure(), kw::kNteBadKeyset) << n;
    }
    ::unsetenv("NORVALE_PLATFORM_ROOT");
  }
}

TEST(MachineKeys, RemovesWhatTheLibraryCreatedForEverySpelling) {
  NORVALE_REQUIRE_ROOT("machine keys need root");
  // An empty tcti leaves the TPM provider out, so this run covers the software provider alone.
  CheckEverySpelling("");
}

TEST(MachineKeys, RemovesTpmKeysForEverySpelling) {
  NORVALE_REQUIRE_ROOT("machine keys need root");
  // Declared before the fixture, so its directory is removed only after the fixture has been
  // destroyed. One fixture serves all the spellings.
  TempDir state;
  fs::create_directory(state.at("swtpm"));
  auto swtpm = ::mivo::testing::SwtpmFixture::start(state.at("swtpm"));
  NORVALE_REQUIRE(swtpm, "swtpm cannot start here");
  CheckEverySpelling(swtpm->tcti());
}

}  // namespace
}  // namespace norvale::attribution
