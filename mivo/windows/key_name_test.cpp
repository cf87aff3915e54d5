/*
 * Pins the derived key names to fixed values and checks which inputs change them, which failure
 * wins when several apply, and how GUID text is accepted or refused. Most cases feed the
 * derivation a canned GUID; the last two read real temporary files, the final one through a
 * registry and a Linux root built under one temporary directory. That final test runs as a
 * sequence, since each step changes what the same GUID source reads next.
 */
#include "mivo/windows/key_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mivo/windows/data_directory.h"
#include "mivo/windows/openssl_crypto.h"
#include "platform/sysinfo/local_machine_facts.h"

namespace mivo::windows {
namespace {

constexpr std::string_view kAppKey = "pk_test_0123456789";
constexpr std::string_view kGuid = "2f6b1c5e-8a3d-4e9f-b0c1-7d2e3f4a5b6c";

// Stands in for a real source: returns the same value at every call, or absent for nullopt.
MachineGuidSource guid_of(std::optional<std::string> value) {
  return [value] { return value; };
}

// Derives a name that is expected to succeed. On failure it records the error and returns an empty
// string, so the caller's comparison still runs without dereferencing a failed result.
std::string name_of(SdkEnvironment env, std::string_view dir, bool machine,
                    const MachineGuidSource& guid = guid_of(std::string(kGuid))) {
  const OpensslHostCrypto crypto;
  Checked<std::string, KeyNameFailure> name = key_derive_installation_key_name(crypto, kAppKey, env, dir, machine, guid);
  EXPECT_TRUE(name.ok());
  return name.ok() ? *name : std::string();
}

// The names are fixed text because keys already stored are found by name: a change in field order,
// separator, version word or hash would orphan them, and it shows up here.
TEST(KeyName, GoldenNamesForEachEnvironmentAndScope) {
  struct Case {
    SdkEnvironment env;
    std::string machine;
    std::string user;
  };
  const Case cases[] = {
      {SdkEnvironment::development, "mivo.installation.fad7899e4a0b7d017f9944d066daa6c9f101",
       "mivo.installation.8333a8e3a5f7a6441f891fe9d08c637a6df4"},
      {SdkEnvironment::staging, "mivo.installation.5ec3f2903cd1a5f9e4f68b361f844b82275e",
       "mivo.installation.ca0ea71e6097ed1baa0583c9c121b1f1a93b"},
      {SdkEnvironment::production, "mivo.installation.49fbc76e04a9a3cefbde083a682c55a1730c",
       "mivo.installation.83aa3471f48eb0cca300ac56d0474eb19480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(key_environment_name(c.env));
    EXPECT_EQ(name_of(c.env, "/d/x", true), c.machine);
    EXPECT_EQ(name_of(c.env, "/d/x", false), c.user);
    // The prefix has 18 characters and 18 hash bytes give 36 hexadecimal digits, so 54 together.
    EXPECT_EQ(c.machine.size(), kInstallationKeyNameLength);
  }
}

TEST(KeyName, OneFolderOneNameAndWhatChangesIt) {
  const std::string canonical = *normalize_data_directory_path("/d//x");
  EXPECT_EQ(name_of(SdkEnvironment::production, canonical, true), name_of(SdkEnvironment::production, "/d/x", true));
  EXPECT_NE(name_of(SdkEnvironment::production, "/d/x", true), name_of(SdkEnvironment::staging, "/d/x", true));
  const MachineGuidSource other = guid_of(std::string("00000000-0000-0000-0000-000000000000"));
  EXPECT_NE(name_of(SdkEnvironment::production, "/d/x", false), name_of(SdkEnvironment::production, "/d/x", false, other));
  // In machine scope a different GUID leaves the name unchanged, because the source is not called.
  EXPECT_EQ(name_of(SdkEnvironment::production, "/d/x", true), name_of(SdkEnvironment::production, "/d/x", true, other));
}

TEST(KeyName, Failures) {
  const OpensslHostCrypto crypto;
  auto derive = [&](std::string_view app, std::string_view dir, bool machine, const MachineGuidSource& guid) {
    return key_derive_installation_key_name(crypto, app, SdkEnvironment::production, dir, machine, guid);
  };
  // An absent value, an empty value and a null function all end in the same failure in user scope.
  EXPECT_EQ(derive(kAppKey, "/d/x", false, guid_of(std::nullopt)).failure(), KeyNameFailure::machine_guid_unreadable);
  EXPECT_EQ(derive(kAppKey, "/d/x", false, guid_of(std::string())).failure(), KeyNameFailure::machine_guid_unreadable);
  EXPECT_EQ(derive(kAppKey, "/d/x", false, nullptr).failure(), KeyNameFailure::machine_guid_unreadable);
  EXPECT_TRUE(derive(kAppKey, "/d/x", true, guid_of(std::nullopt)).ok());  // machine scope never reads it
  // The byte 0xFF never occurs in UTF-8. The null GUID source plays no part, since the scope is
  // machine and the path is checked first.
  EXPECT_EQ(derive(kAppKey, "/d/\xff", true, nullptr).failure(), KeyNameFailure::path_not_unicode);
  EXPECT_EQ(derive("", "/d/x", true, nullptr).failure(), KeyNameFailure::app_key_invalid);
  // The GUID is read before the app key is checked.
  EXPECT_EQ(derive("", "/d/x", false, guid_of(std::nullopt)).failure(), KeyNameFailure::machine_guid_unreadable);
}

TEST(KeyName, MachineGuidTextRules) {
  EXPECT_EQ(machine_guid_from_text("  abc-DEF \n"), "abc-DEF");
  // The explicit length 7 keeps the NUL and the tail in the view; a plain literal would already
  // stop at the NUL and test nothing.
  EXPECT_EQ(machine_guid_from_text(std::string_view("abc\0def", 7)), "abc");
  // 63 units is the longest text that fits with its NUL; the next line goes one over.
  EXPECT_EQ(machine_guid_from_text(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(machine_guid_from_text(std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(machine_guid_from_text(" \t\n"), std::nullopt);
  EXPECT_EQ(machine_guid_from_text(""), std::nullopt);
  EXPECT_EQ(machine_guid_from_text("\xff"), std::nullopt);
}

TEST(KeyName, MachineIdFile) {
  // A writable array, because mkstemp replaces the X characters in place and the later lines use
  // the resulting path.
  char pattern[] = "/tmp/mivo-machine-id-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string id = "0123456789abcdef0123456789abcdef\n";
  ASSERT_EQ(::write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
  ::close(fd);
  EXPECT_EQ(machine_id_file_source(pattern)(), "0123456789abcdef0123456789abcdef");
  ::unlink(pattern);
  // With the file gone, the same path yields absent rather than an error or an empty string.
  EXPECT_EQ(machine_id_file_source(pattern)(), std::nullopt);
}

// The GUID through the one local-machine reader: a value in the registry
// stand-in wins over /etc/machine-id, under the same rules.
TEST(KeyName, MachineGuidPrefersTheRegistryStandIn) {
  namespace fs = std::filesystem;
  namespace reg = norvale::platform::registry;
  std::string root = (fs::temp_directory_path() / "mivo-guid-XXXXXX").string();
  // mkdtemp rewrites root in place, so every path built from it below lies in the new directory.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  fs::create_directories(root + "/linux/etc");
  auto opened = reg::Registry::Open({.persistent_dir = root + "/hive",
                                     .volatile_dir = root + "/volatile",
                                     .boot_id = []() -> norvale::Result<std::string> { return std::string("b"); }});
  ASSERT_TRUE(opened.ok());
  const std::unique_ptr<reg::Registry> registry = std::move(opened).value();
  // The facts receive a raw pointer to the registry, so the registry is declared first and is
  // destroyed after the source.
  const MachineGuidSource guid = local_machine_guid_source(norvale::platform::LocalMachineFacts(
      registry.get(), norvale::platform::LinuxSystemFacts({.root = root + "/linux"})));

  EXPECT_EQ(guid(), std::nullopt);  // neither source: status 9 below
  EXPECT_EQ(key_derive_installation_key_name(OpensslHostCrypto(), kAppKey, SdkEnvironment::production, "/d/x", false,
                                             guid)
                .failure(),
            KeyNameFailure::machine_guid_unreadable);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line reads it.
  std::ofstream(root + "/linux/etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(guid(), "0123456789abcdef0123456789abcdef");
  const std::string from_linux = name_of(SdkEnvironment::production, "/d/x", false, guid);

  const reg::Key key = *registry->CreateKey(norvale::platform::kCryptographyKey, reg::kOptionNonVolatile,
                                            reg::kKeyAllAccess);
  ASSERT_TRUE(key.SetString("MachineGuid", std::string(kGuid)).ok());
  EXPECT_EQ(guid(), std::string(kGuid));
  // The default source of name_of gives kGuid directly, so equal names show that only the GUID's
  // text counts, not where it was read.
  EXPECT_EQ(name_of(SdkEnvironment::production, "/d/x", false, guid),
            name_of(SdkEnvironment::production, "/d/x", false));
  EXPECT_NE(name_of(SdkEnvironment::production, "/d/x", false, guid), from_linux);

  // The stand-in's value keeps the registry's rules and never falls back.
  const struct {
    std::string stored;
    std::optional<std::string> want;
  } cases[] = {
      {"  " + std::string(kGuid) + " ", std::string(kGuid)},
      {std::string(63, 'g'), std::string(63, 'g')},
      {std::string(64, 'g'), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(kGuid) + std::string(1, '\0') + "tail", std::string(kGuid)},
      {std::string(kGuid) + std::string(1, '\0') + std::string(40, 't'), std::nullopt},  // beyond the buffer
  };
  // The Linux file still holds a valid identity, so an absent result proves there was no fallback.
  // The NUL rows differ in total length: 36 + 1 + 4 = 41 units fits, while 36 + 1 + 40 = 77 does
  // not.
  for (const auto& c : cases) {
    ASSERT_TRUE(key.SetString("MachineGuid", c.stored).ok());
    EXPECT_EQ(guid(), c.want) << c.stored;
  }
  // A number in place of text cannot be read as a GUID, and this too does not fall back to the
  // Linux file.
  ASSERT_TRUE(key.SetDword("MachineGuid", 1).ok());
  EXPECT_EQ(guid(), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace mivo::windows
