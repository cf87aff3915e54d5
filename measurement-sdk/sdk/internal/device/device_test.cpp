/*
 * Checks the device facts against substituted sources, so that the results do not depend on the
 * machine running the tests. A helper builds a complete set of facts, which the tests use as it
 * stands or after removing entries. Raw and normalised results are both compared, because they
 * differ in the locale. The last test uses the Linux reader with its root, kernel release and
 * environment replaced.
 */
#include "measurement-sdk/sdk/internal/device/device.h"

#include <gtest/gtest.h>

#include "platform/sysinfo/fake_system_facts.h"

namespace norvale::msdk::device {
namespace {

platform::FakeSystemFacts Windows11() {
  platform::FakeSystemFacts f;
  f.keys[std::string(platform::kCurrentVersionKey)] = {
      {"CurrentMajorVersionNumber", std::uint32_t(10)},
      {"CurrentMinorVersionNumber", std::uint32_t(0)},
      {"CurrentBuildNumber", std::string("22631")},
  };
  f.keys[std::string(platform::kBiosKey)] = {{"SystemProductName", std::string("Surface Laptop 5")}};
  f.languages = {"en-GB", "de-DE"};
  return f;
}

TEST(DeviceTest, DetectReadsEachFact) {
  auto f = Windows11();
  EXPECT_EQ(Detect(f), (Info{"windows", "10.0.22631", "Surface Laptop 5", "en-gb"}));
  EXPECT_EQ(detect(f).locale, "en-GB");
}

TEST(DeviceTest, MissingFactsStayEmpty) {
  for (const char* missing : {"CurrentMajorVersionNumber", "CurrentMinorVersionNumber", "CurrentBuildNumber"}) {
    auto f = Windows11();
    // Only one value goes and the BIOS key is untouched, which shows that a gap in the version
    // does not affect the model.
    f.keys[std::string(platform::kCurrentVersionKey)].erase(missing);
    Info info = Detect(f);
    EXPECT_EQ(info.os_version, "") << missing;
    EXPECT_EQ(info.model, "Surface Laptop 5") << missing;
  }
  // With no keys and no languages the raw locale is empty; the default appears only after
  // normalising.
  platform::FakeSystemFacts none;
  none.languages_error = Error::New("no languages");
  EXPECT_EQ(detect(none), (Info{"windows", "", "", ""}));
  EXPECT_EQ(Detect(none).locale, "en-us");

  auto no_model = Windows11();
  no_model.keys[std::string(platform::kBiosKey)].clear();
  EXPECT_EQ(Detect(no_model).model, "");
}

TEST(DeviceTest, NormalizeLocale) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "en-us"}, {"C", "en-us"}, {"POSIX", "en-us"}, {"C.UTF-8", "en-us"},
      {"pt_BR.UTF-8", "pt-br"}, {"en-US", "en-us"}, {"de_DE@euro", "de-de@euro"}, {".UTF-8", "en-us"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocale(c.in), c.want) << c.in;
}

TEST(DeviceTest, LinuxFactsGiveTheWindowsShapedInfo) {
  // The root does not exist, so the model is expected to stay empty. The expected version is the
  // release up to its first "-", and LANG is the one variable that is set.
  auto facts = platform::LinuxSystemFacts({
      .root = "/nonexistent-root",
      .kernel_release = [] { return std::string("6.1.0-18-amd64"); },
      .getenv = [](const char* name) -> const char* { return std::string_view(name) == "LANG" ? "pt_BR.UTF-8" : nullptr; },
  });
  EXPECT_EQ(Detect(*facts), (Info{"windows", "6.1.0", "", "pt-br"}));
}

}  // namespace
}  // namespace norvale::msdk::device
