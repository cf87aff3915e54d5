/*
 * Tests the installer's reports from the small pieces up to the whole verb: classifying the
 * hand-off, reading INI text and the journal, building the body, keeping the run and outcome
 * files, reading Retry-After, sending, and the resulting line. Fixed readers stand in for the
 * token library, while marks, journals and run files are real files in a temporary folder. The
 * sender, its context and a scripted backend share one FakeClock, so waits can be checked to the
 * millisecond. A sender parked on that clock cannot move it, so sends that may wait run on a
 * second thread while the test advances the time. The verb tests then chain stages through one run
 * file.
 */
#include "internal/attribution/installer_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "internal/analytics/campaign.h"
#include "internal/mivo/binding.h"
#include "testing/https/loopback_network.h"
#include "testing/installer_reports/installer_reports_backend.h"

namespace norvale::attribution {
namespace {

namespace fs = std::filesystem;
using testing::InstallerReportsBackend;
using testing::ScriptedReport;

// A well-formed token: 26 letters, 10 digits, "-", "_" and 5 more letters make 43 characters, with
// both of the base64url characters that are neither letters nor digits. Tests derive malformed
// tokens from it: substr(1) gives 42 characters, and "+" in place of the first letter keeps the
// length but leaves the alphabet.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string kPrefix = "tst_";
// The key must start with the prefix the build expects. ChecksInOrder swaps just these four
// characters for "prd_", so a key that is rejected there fails for its prefix and not for its
// length.
const std::string kAppKey = kPrefix + "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";
// Repeats a different letter from the app key, so a body that mixed up the two members would not
// match the expected text.
const std::string kReportID = "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";
// Given to the HTTP clients as their own timeout. It lies far beyond the sender's five seconds, so
// the limit under test ends a send and the client's timeout does not.
constexpr Duration kNoLimit = std::chrono::hours(24);

// A folder of its own for each instance, removed with everything in it when the instance goes out
// of scope. Names are taken relative to it, so tests never share marks, journals or run files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/installer_report_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Creates the parent folders first, so names such as "updates/install.ini" work in an empty
  // folder. A file that is already there is truncated, which tests use to replace a mark. The
  // returned path lets a caller create a file and keep its name in one step.
  std::string Write(std::string_view name, std::string_view bytes) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed and its bytes are written out at the end of this
    // statement, before the path is handed back.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing the result with the expected
// text also fails when the file was not written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A reader that ignores the installer's path and returns the same token and source on each call.
// It captures by value, so it may outlive the arguments. `source` may be a number the library does
// not define, as the "unknown source" case needs.
TokenExtractor Finds(std::string token, mivo::HandoffSource source) {
  return [token, source](const std::string&) -> Result<mivo::InstallerToken> {
    return mivo::InstallerToken{.schema_version = 1, .token = token, .source = source};
  };
}
TokenExtractor Fails(Error err) {
  return [err](const std::string&) -> Result<mivo::InstallerToken> { return err; };
}
// The one failure that sends ClassifyHandoff on to the mark of the web. The status is wrapped in
// more text here, so the code has to find MIVO_NOT_FOUND inside the error and cannot rely on
// comparing the whole message.
TokenExtractor NoToken() { return Fails(Errorf("extract the token: {}", mivo::StatusError(MIVO_NOT_FOUND))); }

// --- hand-off classification -------------------------------------------------

TEST(ClassifyHandoffTest, TokenOutcomes) {
  // A token counts only when its source is one of the three an installer can have and its form is
  // right; otherwise the outcome is "unknown" and the token is dropped. Launch arguments are a
  // source the library knows but the reports do not. Errors other than not-found also give
  // "unknown", without a look at the mark.
  struct Case {
    const char* name;
    TokenExtractor reader;
    std::string outcome;
    std::string token;
  } cases[] = {
      {"signature tag", Finds(kToken, MIVO_SOURCE_SIGNATURE_TAG), "signature_tag", kToken},
      {"file name", Finds(kToken, MIVO_SOURCE_INSTALLER_FILENAME), "installer_filename", kToken},
      {"mark of the web", Finds(kToken, MIVO_SOURCE_MARK_OF_THE_WEB), "mark_of_the_web", kToken},
      {"launch argument is no installer source", Finds(kToken, MIVO_SOURCE_LAUNCH_ARGUMENT), "unknown", ""},
      {"unknown source", Finds(kToken, 9), "unknown", ""},
      {"token of 42", Finds(kToken.substr(1), MIVO_SOURCE_SIGNATURE_TAG), "unknown", ""},
      {"token with +", Finds("+" + kToken.substr(1), MIVO_SOURCE_SIGNATURE_TAG), "unknown", ""},
      {"library failed", Fails(mivo::StatusError(MIVO_INVALID_ARGUMENT)), "unknown", ""},
      {"library not loaded", Fails(Error::New("mivo: load: no such file")), "unknown", ""},
  };
  TempDir dir;
  const std::string installer = dir.Write("setup.exe", "MZ");
  // A mark that would say "private_window" must not matter once a reader answers otherwise.
  dir.Write("setup.exe:Zone.Identifier", "[ZoneTransfer]\nHostUrl=about:internet\n");
  for (const auto& c : cases) {
    ClassifiedHandoff got = ClassifyHandoff(c.reader, installer);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.token, c.token) << c.name;
  }
}

// The three places a mark can be, listed in the order in which they are consulted. The first two
// hold INI text with a HostUrl value; the origin attribute holds the bare address.
enum class Source { kAttribute, kSibling, kOrigin };

// Puts `value` where the library's reader finds the installer's mark; false
// when this file system keeps no user attributes.
bool Mark(const TempDir& dir, const std::string& installer, Source source, const std::string& value) {
  switch (source) {
    case Source::kAttribute:
      // Flags of 0 create the attribute or replace it. A file system without user attributes makes
      // the call fail, and the result tells the caller to skip the case.
      return ::setxattr(installer.c_str(), "user.Zone.Identifier", value.data(), value.size(), 0) == 0;
    case Source::kSibling:
      // The sibling's name is the installer's name plus ":Zone.Identifier". It is fixed here, so
      // callers have to name their installer "setup.exe" and put it directly in `dir`.
      dir.Write("setup.exe:Zone.Identifier", value);
      return true;
    case Source::kOrigin:
      return ::setxattr(installer.c_str(), "user.xdg.origin.url", value.data(), value.size(), 0) == 0;
  }
  return false;
}

TEST(ClassifyHandoffTest, MarkOfTheWebThroughEachSource) {
  // Once a mark exists, the outcome is "private_window" only if its address is "about:internet" in
  // any mix of cases and, for INI text, under the ZoneTransfer section. Whatever else it holds
  // gives "marker_without_token": a real address, the wrong section, a value with a leading blank,
  // or no content at all.
  struct Case {
    const char* name;
    Source source;
    std::string value;
    std::string outcome;
  } cases[] = {
      {"attribute, private window", Source::kAttribute, "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=About:Internet\r\n",
       "private_window"},
      {"attribute, real address", Source::kAttribute,
       "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://dl.example.test/setup.exe\r\n", "marker_without_token"},
      {"attribute, other section", Source::kAttribute, "[Other]\nHostUrl=about:internet\n", "marker_without_token"},
      {"sibling, private window", Source::kSibling, "[zonetransfer]\nhosturl=ABOUT:INTERNET", "private_window"},
      {"sibling, real address", Source::kSibling, "[ZoneTransfer]\nHostUrl=https://dl.example.test/\n",
       "marker_without_token"},
      {"sibling, padded value", Source::kSibling, "[ZoneTransfer]\nHostUrl= about:internet\n", "marker_without_token"},
      {"sibling, empty", Source::kSibling, "", "marker_without_token"},
      {"origin attribute, private window", Source::kOrigin, "about:internet", "private_window"},
      {"origin attribute, real address", Source::kOrigin, "https://dl.example.test/setup.exe", "marker_without_token"},
  };
  // Remembers a failed attribute without ending the test, so the sibling cases still run on such a
  // file system before the test is reported as skipped.
  bool skipped = false;
  for (const auto& c : cases) {
    // A new folder for each case, because a mark left by an earlier case could answer in place of
    // the one being tested.
    TempDir dir;
    const std::string installer = dir.Write("setup.exe", "MZ");
    if (!Mark(dir, installer, c.source, c.value)) {
      skipped = true;
      continue;
    }
    ClassifiedHandoff got = ClassifyHandoff(NoToken(), installer);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.token, "") << c.name;
  }
  if (skipped) GTEST_SKIP() << "no user attributes on this file system: the attribute cases did not run";
}

TEST(ClassifyHandoffTest, SourcesInOrderAndBounded) {
  {
    // The attribute wins over the sibling file, the sibling over the origin.
    TempDir dir;
    // The marks are set up so that the expected outcome flips at each step. The attribute names a
    // real address while the other two say private window; with it gone the sibling answers
    // "private_window"; the sibling is then rewritten to a real address and finally removed, which
    // leaves the origin attribute. An answer from the wrong source would show the opposite
    // outcome.
    const std::string installer = dir.Write("setup.exe", "MZ");
    if (!Mark(dir, installer, Source::kAttribute, "[ZoneTransfer]\nHostUrl=https://a.example.test/\n")) {
      GTEST_SKIP() << "no user attributes on this file system";
    }
    Mark(dir, installer, Source::kSibling, "[ZoneTransfer]\nHostUrl=about:internet\n");
    Mark(dir, installer, Source::kOrigin, "about:internet");
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "marker_without_token");
    // Asserted, not just expected, because the following steps mean nothing while the attribute is
    // still there to win.
    ASSERT_EQ(::removexattr(installer.c_str(), "user.Zone.Identifier"), 0);
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "private_window");
    dir.Write("setup.exe:Zone.Identifier", "[ZoneTransfer]\nHostUrl=https://a.example.test/\n");
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "marker_without_token");
    fs::remove(dir / "setup.exe:Zone.Identifier");
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "private_window");
  }
  {
    // No mark at all; a FIFO in the sibling's place is not waited on.
    TempDir dir;
    const std::string installer = dir.Write("setup.exe", "MZ");
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "no_marker");
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test here. Something that is not a regular file counts as no mark, not as an
    // unreadable one.
    ASSERT_EQ(::mkfifo((dir / "setup.exe:Zone.Identifier").c_str(), 0600), 0);
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "no_marker");
  }
  {
    // Only the first 64 KiB of the sibling are read.
    TempDir dir;
    const std::string installer = dir.Write("setup.exe", "MZ");
    // The HostUrl line starts after 15 + 4 + 65536 + 1 = 65556 bytes, beyond the 65536 that are
    // read. The part that is read still has the section, so a mark is seen, but its address is
    // not.
    std::string far = "[ZoneTransfer]\nPad=" + std::string(kInstallerReadLimit, 'x') + "\nHostUrl=about:internet\n";
    dir.Write("setup.exe:Zone.Identifier", far);
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "marker_without_token");
    // With the address before the padding the same size is no obstacle. An oversized mark is cut
    // off and used, unlike an oversized run file, which LoadRun refuses.
    dir.Write("setup.exe:Zone.Identifier", "[ZoneTransfer]\nHostUrl=about:internet\nPad=" + std::string(kInstallerReadLimit, 'x'));
    EXPECT_EQ(ClassifyHandoff(NoToken(), installer).outcome, "private_window");
  }
}

// A mark that exists but cannot be opened or read in full is "unknown"; only
// a missing one is "no_marker".
TEST(ClassifyHandoffTest, AMarkThatCannotBeReadIsUnknown) {
  // Each case changes the folder around an installer that is already written. The table separates
  // "nothing there", which is "no_marker", from "something there that gave no full answer", which
  // must not be reported as if there were no mark.
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& installer)> plant;
    std::string outcome;
  } cases[] = {
      {.name = "no mark", .plant = [](const TempDir&, const std::string&) {}, .outcome = "no_marker"},
      {.name = "installer missing",
       .plant = [](const TempDir&, const std::string& installer) { fs::remove(installer); },
       .outcome = "no_marker"},
      {.name = "sibling cannot be opened (a link to itself)",
       .plant =
           [](const TempDir& dir, const std::string&) {
             // Following a link to itself fails with ELOOP, not with "no such file", so the entry
             // exists but cannot be opened. Unlike permission bits, this also holds when the tests
             // run as root.
             fs::create_symlink("setup.exe:Zone.Identifier", dir / "setup.exe:Zone.Identifier");
           },
       .outcome = "unknown"},
      {.name = "installer cannot be opened (a link to itself)",
       .plant =
           [](const TempDir& dir, const std::string& installer) {
             // The real file has to go first, since a link cannot be created over an existing
             // name.
             fs::remove(installer);
             fs::create_symlink("setup.exe", dir / "setup.exe");
           },
       .outcome = "unknown"},
      // A regular file whose every read fails: the read is cut short at once.
      {.name = "sibling read fails",
       .plant =
           [](const TempDir& dir, const std::string&) {
             // On Linux this file looks regular and opens, but a read at offset 0 fails because
             // nothing is mapped at address 0. That reaches the read error itself, after the
             // checks on type and opening have passed.
             fs::create_symlink("/proc/self/mem", dir / "setup.exe:Zone.Identifier");
           },
       .outcome = "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string installer = dir.Write("setup.exe", "MZ");
    c.plant(dir, installer);
    const ClassifiedHandoff got = ClassifyHandoff(NoToken(), installer);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.token, "");
  }
}

// --- INI values and the installer journal ------------------------------------

TEST(IniValueTest, Table) {
  // The parser is strict, and most cases show what it does not tidy up. "k=v\r\r\n" loses one
  // carriage return and yields "v\r"; for the same reason "[s]\r\r\n" leaves "[s]\r", which does
  // not end in a bracket and so opens no section. A lone "[" is just a line without "=", while
  // "[]" is a section with an empty name and ends "s".
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // of section "s", key "k"
  } cases[] = {
      {"plain", "[s]\nk=v\n", "v"},
      {"CRLF lines", "[s]\r\nk=v\r\n", "v"},
      {"one CR dropped", "[s]\nk=v\r\r\n", "v\r"},
      {"section line with two CRs", "[s]\r\r\nk=v", std::nullopt},
      {"cases ignored", "[S]\nK=Value", "Value"},
      {"value unchanged", "[s]\nk= v \n", " v "},
      {"key not trimmed", "[s]\n k=v\nk =w\n", std::nullopt},
      {"section not trimmed", "[ s ]\nk=v\n", std::nullopt},
      {"first =", "[s]\nk=a=b\n", "a=b"},
      {"empty value found", "[s]\nk=\n", ""},
      {"first match wins", "[s]\nk=1\nk=2\n", "1"},
      {"before any section", "k=v\n[s]\n", std::nullopt},
      {"line without = skipped", "[s]\nk\nk=v\n", "v"},
      {"other section ends it", "[s]\n[t]\nk=v\n", std::nullopt},
      {"empty section name is a section", "[s]\n[]\nk=v\n", std::nullopt},
      {"lone bracket is no section", "[s]\n[\nk=v\n", "v"},
      {"section reopened", "[s]\n[t]\nk=x\n[S]\nk=v", "v"},
      {"no final line feed", "[s]\nk=v", "v"},
      {"empty text", "", std::nullopt},
  };
  // An empty value and an absent key are different results: "k=" gives an empty string, while a
  // key that is not found gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(iniValue(c.text, "s", "k"), c.want) << c.name;
}

TEST(ExistingInstallationTest, JournalThenProgram) {
  // The journal decides only with a phase that is neither empty nor "committed" and a hadCurrent
  // of exactly "0" or "1". In most cases journal and program disagree, so the result shows which
  // one was used: hadCurrent=0 beats a program that is present, while a padded " 1" is ignored and
  // the absent program gives false.
  struct Case {
    const char* name;
    std::optional<std::string> journal;
    bool program;
    bool want;
  } cases[] = {
      {"nothing", std::nullopt, false, false},
      {"program only", std::nullopt, true, true},
      {"journal had current", "[transaction]\nphase=staging\nhadCurrent=1\n", false, true},
      {"journal had none", "[transaction]\nphase=staging\nhadCurrent=0\n", true, false},
      {"CRLF journal", "[transaction]\r\nphase=staging\r\nhadCurrent=1\r\n", false, true},
      {"committed falls back", "[transaction]\nphase=committed\nhadCurrent=1\n", false, false},
      {"committed falls back to the program", "[transaction]\nphase=committed\nhadCurrent=0\n", true, true},
      {"empty phase falls back", "[transaction]\nphase=\nhadCurrent=1\n", false, false},
      {"no phase falls back", "[transaction]\nhadCurrent=1\n", false, false},
      {"hadCurrent padded", "[transaction]\nphase=staging\nhadCurrent= 1\n", false, false},
      {"hadCurrent 2", "[transaction]\nphase=staging\nhadCurrent=2\n", true, true},
      {"other section", "[other]\nphase=staging\nhadCurrent=1\n", false, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.journal) root.Write("updates/install.ini", *c.journal);
    if (c.program) root.Write("current/norvale-service", "ELF");
    EXPECT_EQ(ExistingInstallation(root.path().string()), c.want) << c.name;
  }
  // A journal that is not a regular file is not read.
  TempDir root;
  // The parent folder is made by hand here, since mkfifo does not create it and the Write helper
  // makes regular files.
  fs::create_directories(root.path() / "updates");
  ASSERT_EQ(::mkfifo((root / "updates/install.ini").c_str(), 0600), 0);
  // An open that waited for a writer would hang here. With the journal ignored and no program in
  // place, the fallback answers false.
  EXPECT_FALSE(ExistingInstallation(root.path().string()));
}

// --- the report ---------------------------------------------------------------

InstallerRun MakeRun(std::string handoff, std::string token = "", bool existing = false) {
  // A run that passes all the checks in Report as long as the hand-off is a known outcome. The
  // token is taken as given, so tests can plant one that is malformed or that does not belong to
  // the outcome.
  return InstallerRun{.report_id = kReportID,
                      .handoff = std::move(handoff),
                      .attribution_token = std::move(token),
                      .app_version = "1.0.9.0",
                      .existing_install = existing};
}

// The expected body up to the hand-off; `tail` brings its own leading comma and the closing brace
// is added here. Comparing whole strings makes the order of the members part of what is tested.
// Doubled braces in the format stand for single ones.
std::string Body(std::string_view stage, std::string_view handoff, std::string_view tail) {
  return fmt::format(R"({{"schema_version":1,"app_key":"{}","report_id":"{}","stage":"{}","handoff":"{}"{}}})", kAppKey,
                     kReportID, stage, handoff, tail);
}

TEST(ReportTest, GoldenBodies) {
  // The end of a body without a token. A token goes in before the version and a failure phase
  // after the existing flag, which is why the cases put their additions on different sides of this
  // text.
  const std::string v = R"(,"app_version":"1.0.9.0","existing_install":false)";
  // An optional member of the wrong form is left out and the report still goes. A phase of 32
  // letters is sent while one of 33 is dropped, and a valid phase is dropped when the stage is not
  // "failed". A token is likewise dropped when it has 42 characters or when the outcome, such as
  // "no_marker", is not one of the token outcomes.
  struct Case {
    const char* name;
    InstallerRun run;
    std::string stage;
    std::string phase;
    std::string want;
  } cases[] = {
      {"token outcome", MakeRun("signature_tag", kToken), "opened", "",
       Body("opened", "signature_tag", R"(,"attribution_token":")" + kToken + "\"" + v)},
      {"mark of the web token", MakeRun("mark_of_the_web", kToken, true), "started", "",
       Body("started", "mark_of_the_web",
            R"(,"attribution_token":")" + kToken + R"(","app_version":"1.0.9.0","existing_install":true)")},
      {"no token outcome drops a token", MakeRun("no_marker", kToken), "finished", "", Body("finished", "no_marker", v)},
      {"malformed token left out", MakeRun("installer_filename", kToken.substr(1)), "opened", "",
       Body("opened", "installer_filename", v)},
      {"failed with its phase", MakeRun("unknown"), "failed", "download_payload",
       Body("failed", "unknown", v + R"(,"failure_phase":"download_payload")")},
      {"phase with a capital", MakeRun("unknown"), "failed", "Download", Body("failed", "unknown", v)},
      {"phase with a hyphen", MakeRun("unknown"), "failed", "down-load", Body("failed", "unknown", v)},
      {"phase of 33", MakeRun("unknown"), "failed", std::string(33, 'a'), Body("failed", "unknown", v)},
      {"phase of 32", MakeRun("unknown"), "failed", std::string(32, 'a'),
       Body("failed", "unknown", v + R"(,"failure_phase":")" + std::string(32, 'a') + "\"")},
      {"phase only when failed", MakeRun("unknown"), "finished", "download", Body("finished", "unknown", v)},
  };
  for (const auto& c : cases) {
    auto got = c.run.Report(kAppKey, kPrefix, c.stage, c.phase);
    // The result is dereferenced next, which needs a value, so a failed report has to end the test
    // here.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReportTest, ChecksInOrder) {
  // Wrong in each member that is checked. Correcting one value at a time then shows which check
  // comes next: a case that reports the report ID proves that the stage and the app key were
  // already accepted.
  InstallerRun all_bad{.report_id = "short", .handoff = "maybe", .app_version = "1"};
  // Works on a copy, so a correction made for one case does not carry over to the next.
  auto with = [&](auto change) {
    InstallerRun r = all_bad;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    InstallerRun run;
    std::string stage;
    std::string app_key;
    std::string want;
  } cases[] = {
      {"stage first", all_bad, "closed", "bad", R"(unknown stage "closed")"},
      {"then the app key", all_bad, "opened", "bad", "invalid app key"},
      {"app key of 42", all_bad, "opened", kAppKey.substr(1), "invalid app key"},
      {"app key of another prefix", all_bad, "opened", "prd_" + kAppKey.substr(4), "invalid app key"},
      {"then the report ID", all_bad, "opened", kAppKey, "invalid report ID"},
      {"report ID with +", with([](InstallerRun& r) { r.report_id = "+" + kReportID.substr(1); }), "opened", kAppKey,
       "invalid report ID"},
      {"then the outcome", with([](InstallerRun& r) { r.report_id = kReportID; }), "opened", kAppKey,
       "unknown handoff outcome"},
      {"then the version", with([](InstallerRun& r) { r.report_id = kReportID;
         r.handoff = "no_marker"; }), "opened",
       kAppKey, "invalid app version"},
  };
  for (const auto& c : cases) {
    auto got = c.run.Report(c.app_key, kPrefix, c.stage, "");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // The cases fit two to four parts of one to five digits each. "12345.0.0.99999" is at the upper
  // edge of both; "123456.0" has a digit too many and "1.0.9.0.1" a part too many. Empty parts, a
  // leading letter and a trailing blank are refused.
  struct Version {
    std::string text;
    bool ok;
  } versions[] = {{"1.0", true},         {"1.0.9.0", true},  {"12345.0.0.99999", true}, {"1", false},
                  {"1.0.9.0.1", false},  {"123456.0", false}, {"1..0", false},           {"1.0.", false},
                  {"v1.0", false},       {"1.0 ", false},     {"", false}};
  for (const auto& v : versions) {
    InstallerRun r = MakeRun("no_marker");
    r.app_version = v.text;
    EXPECT_EQ(r.Report(kAppKey, kPrefix, "opened", "").ok(), v.ok) << Quote(v.text);
  }
}

// --- run file and hand-off outcome -------------------------------------------

TEST(RunFileTest, SavedAtomicallyAndLoadedLeniently) {
  TempDir dir;
  const std::string path = dir / "run.json";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(SaveRun(path, MakeRun("no_marker", "", true)));
  EXPECT_EQ(ReadAll(path),
            R"({"report_id":")" + kReportID + R"(","handoff":"no_marker","app_version":"1.0.9.0","existing_install":true})");
  // Saves over the first run. Loading must give the second run's values alone, including the flag,
  // which was true before.
  ASSERT_FALSE(SaveRun(path, MakeRun("signature_tag", kToken)));
  auto loaded = LoadRun(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->report_id, kReportID);
  EXPECT_EQ(loaded->handoff, "signature_tag");
  EXPECT_EQ(loaded->attribution_token, kToken);
  EXPECT_EQ(loaded->app_version, "1.0.9.0");
  EXPECT_FALSE(loaded->existing_install);
  // Nothing but the run file is left in the folder.
  int entries = 0;
  // The iterator also lists names that begin with a dot, so a temporary ".installer-report-*" file
  // left behind by a save would be counted.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() == "run.json" ? 0 : 1;
  EXPECT_EQ(entries, 0);

  // Unknown members are ignored; values are checked only when a report is built.
  dir.Write("lenient.json", R"({"report_id":"x","handoff":"odd","later":[1,2],"existing_install":true})");
  // Members absent from the file keep their defaults. The identifier "x" loads although it could
  // not be sent; NotesAndFailures follows such a run up to the point where Report refuses it.
  loaded = LoadRun(dir / "lenient.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->report_id, "x");
  EXPECT_TRUE(loaded->existing_install);

  // Failures that LoadRun has to report without a usable run. The big file is 14 + 65536 + 2 bytes
  // and valid JSON as a whole, so its size is the reason it is refused.
  struct Bad {
    const char* name;
    std::string path;
  } bad[] = {
      {"missing", dir / "missing.json"},
      {"not JSON", dir.Write("text.json", "run")},
      {"wrong type", dir.Write("type.json", R"({"existing_install":"yes"})")},
      {"over 64 KiB", dir.Write("big.json", R"({"report_id":")" + std::string(kInstallerReadLimit, 'a') + "\"}")},
      {"a folder", dir.path().string()},
  };
  for (const auto& b : bad) EXPECT_FALSE(LoadRun(b.path).ok()) << b.name;
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(LoadRun(dir / "fifo.json").ok());
}

TEST(SaveOutcomeTest, FirstOutcomeStays) {
  TempDir dir;
  const std::string path = dir / "installer_handoff.json";

  // An outcome outside the seven is refused before the path is touched, so the file can still be
  // created by a later call with a valid one.
  auto [written, err] = SaveOutcome(path, "guess");
  EXPECT_FALSE(written);
  EXPECT_EQ(err.text(), "unknown handoff outcome");
  EXPECT_FALSE(fs::exists(path));

  // The names bound above refer to the members of a pair, so std::tie can assign each later result
  // to the same two names.
  std::tie(written, err) = SaveOutcome(path, "signature_tag");
  EXPECT_TRUE(written);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ReadAll(path), "{\"outcome\":\"signature_tag\"}\n");
  // Reads the file back with the reader from the analytics code, so a change to the format that
  // only one of the two follows is caught here.
  EXPECT_EQ(analytics::ReadOutcome(path), "signature_tag");

  // A different outcome this time, so an overwrite would show. Finding the file already there is
  // not a failure: nothing is written and the error stays empty.
  std::tie(written, err) = SaveOutcome(path, "no_marker");
  EXPECT_FALSE(written);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(analytics::ReadOutcome(path), "signature_tag");

  // Anything at the path counts, even a dangling link.
  const std::string link = dir / "link.json";
  // The link's target does not exist, so a check that follows links would find nothing here and a
  // plain write would create "nowhere". The path itself has to be checked, and the last
  // expectation confirms that the target was not created.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), link.c_str()), 0);
  std::tie(written, err) = SaveOutcome(link, "no_marker");
  EXPECT_FALSE(written);
  EXPECT_FALSE(err);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A folder that is missing: written is claimed, with the writer's error.
  std::tie(written, err) = SaveOutcome(dir / "gone/installer_handoff.json", "no_marker");
  EXPECT_TRUE(written);
  EXPECT_TRUE(err);
}

// --- Retry-After ---------------------------------------------------------------

TEST(RetryAfterTest, Forms) {
  FakeClock clock;  // Thursday 2026-01-01 00:00:00 UTC
  const WallTime now = clock.Now();
  // Waits count from midnight on 1 January 2026, so 00:01:30 that day gives 90 s. A two-digit year
  // more than fifty years ahead is read as the previous century: 77 would be 2077, 51 years on, so
  // it becomes 1977 and gives zero, while 60 stays 2060. The weekday is not compared with the
  // date: 1 January 2060 is a Thursday, yet "Friday" is accepted. Far dates saturate just as large
  // numbers do.
  struct Case {
    const char* name;
    std::string header;
    Duration want;
  } cases[] = {
      {"empty", "", kNoRetryWait},
      {"seconds", "2", 2s},
      {"zero", "0", 0s},
      {"leading zeros", "007", 7s},
      {"saturates", "99999999999999999999999999", kMaxRetryWait},
      {"negative", "-1", kNoRetryWait},
      {"signed", "+5", kNoRetryWait},
      {"fraction", "1.5", kNoRetryWait},
      {"blank inside", "1 2", kNoRetryWait},
      {"IMF-fixdate", "Thu, 01 Jan 2026 00:01:30 GMT", 90s},
      {"RFC 850", "Thursday, 01-Jan-26 00:00:45 GMT", 45s},
      {"asctime, one-digit day", "Fri Jan  2 00:00:00 2026", 24h},
      {"asctime, two-digit day", "Sat Jan 10 00:00:00 2026", 9 * 24h},
      {"IMF-fixdate in the past", "Wed, 31 Dec 2025 23:59:59 GMT", 0s},
      {"RFC 850 of the last century", "Friday, 01-Jan-77 00:00:00 GMT", 0s},
      {"RFC 850 within fifty years", "Friday, 01-Jan-60 00:00:00 GMT",
       std::chrono::sys_days(std::chrono::year(2060) / 1 / 1) - std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)},
      {"asctime in the past", "Sun Nov  6 08:49:37 1994", 0s},
      {"far future saturates", "Fri, 31 Dec 9999 23:59:59 GMT", kMaxRetryWait},
      {"year one", "Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {"asctime far future", "Fri Dec 31 23:59:59 9999", kMaxRetryWait},
      {"garbage", "soon", kNoRetryWait},
      {"other zone", "Thu, 01 Jan 2026 00:01:30 UTC", kNoRetryWait},
      {"one-digit day in IMF", "Thu, 1 Jan 2026 00:01:30 GMT", kNoRetryWait},
      {"thirtieth of February", "Mon, 30 Feb 2026 00:00:00 GMT", kNoRetryWait},
      {"hour 24", "Thu, 01 Jan 2026 24:00:00 GMT", kNoRetryWait},
      {"lower-case month", "Thu, 01 jan 2026 00:01:30 GMT", kNoRetryWait},
      {"trailing text", "Thu, 01 Jan 2026 00:01:30 GMT+1", kNoRetryWait},
      {"asctime without padding", "Fri Jan 2 00:00:00 2026", kNoRetryWait},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.header, now), c.want) << c.name << ": " << Quote(c.header);
}

// --- sending -------------------------------------------------------------------

struct SendCase {
  const char* name;
  // The backend's answers in the order of the attempts. "transport error twice" scripts a single
  // drop yet expects both attempts to fail.
  std::vector<ScriptedReport> script;
  std::string want;          // the whole result, or its start when `prefix`
  bool prefix = false;
  // How many requests the backend must have received by the end. It shows that a final answer was
  // not retried, and that nothing follows the second attempt.
  std::size_t attempts = 1;
  std::optional<Duration> gap;                 // the wait before the retry
  std::optional<Duration> parent_limit;        // the caller's own deadline
  std::string origin_suffix;                   // appended to the origin
};

// The client reaches the backend through the loopback network and accepts its certificate by way
// of ca_pem. With a timeout of 24 hours it leaves the timing to the sender's own limit.
ReportSender SenderFor(const testing::LoopbackNetwork& net, const InstallerReportsBackend& backend) {
  return ReportSender(network::Client::ForTesting(net.Source(), {.timeout = kNoLimit}, backend.ca_pem()));
}

// Sends on a thread of its own; when a wait is expected, advances the clock
// to one millisecond short of it (the sender must still be waiting) and then
// to its end. A sender that waits when it should not is released and fails.
std::string SendAndDrive(FakeClock& clock, const ReportSender& sender, const Context& ctx, std::optional<Duration> gap,
                         const std::string& origin) {
  // The lambda refers to this function's arguments, which works because the result is collected
  // before the function returns.
  auto result = std::async(std::launch::async, [&] { return sender.Send(ctx, origin, R"({"a":1})"); });
  // A gap of zero means a retry at once, so there is no parked sender to wait for; the loop below
  // just collects the result.
  if (gap && *gap > Duration::zero()) {
    // The time limit (or the caller's deadline) and the wait.
    const bool parked = clock.WaitForTimers(2);
    EXPECT_TRUE(parked) << "the sender never waited";
    if (parked) {
      // For a gap of 2 s the clock first moves 1999 ms. Both timers must still be pending, or the
      // wait was too short; the last millisecond then releases the retry.
      clock.Advance(*gap - 1ms);
      EXPECT_EQ(clock.PendingTimers(), 2u) << "the sender waited less than " << FormatDuration(*gap);
      clock.Advance(1ms);
    }
  }
  // This polls in real time, since the sender's limit is on the fake clock and cannot expire
  // unless the test moves it. One pending timer is the limit of a request in progress; a second is
  // a wait that nobody expected. Advancing an hour ends both, so the test fails instead of
  // hanging.
  while (result.wait_for(10ms) != std::future_status::ready) {
    if (clock.PendingTimers() >= 2) {
      ADD_FAILURE() << "the sender waited unexpectedly";
      clock.Advance(1h);
    }
  }
  return result.get();
}

class SendTest : public ::testing::Test {
 protected:
  // Declared before the backend, which keeps its address and takes its times from it; members are
  // constructed in this order and destroyed in reverse.
  FakeClock clock;
  InstallerReportsBackend backend{&clock};
  testing::LoopbackNetwork net;
};

TEST_F(SendTest, AttemptsAndWaits) {
  // With a limit of 5 s and a margin of 1 s, a wait of 4 s leaves exactly the margin and is taken,
  // while 5 s leaves nothing and is not. A caller's deadline works the same way: with 3 s a wait
  // of 2 s leaves 1 s, with 2900 ms it leaves 900 ms, which is too little. A 500 is final even
  // with a Retry-After, and an absent or unreadable value means the default of 500 ms.
  SendCase cases[] = {
      {"success", {{.status = 200}}, "HTTP 200"},
      {"trailing slash dropped", {{.status = 200}}, "HTTP 200", false, 1, std::nullopt, std::nullopt, "/"},
      {"500 is final", {{.status = 500, .retry_after = "1"}}, "HTTP 500"},
      {"404 is final", {{.status = 404}}, "HTTP 404"},
      {"503 retried after 2 s", {{.status = 503, .retry_after = "2"}, {.status = 200}}, "HTTP 200 (retried)", false, 2,
       2s},
      {"503 asking 10 s", {{.status = 503, .retry_after = "10"}}, "HTTP 503 (no time to retry)"},
      {"429 retried after the default", {{.status = 429}, {.status = 503}}, "HTTP 503 (retried)", false, 2, 500ms},
      {"second answer printed whatever it is", {{.status = 429}, {.status = 500}}, "HTTP 500 (retried)", false, 2,
       500ms},
      {"wait that leaves exactly the margin", {{.status = 429, .retry_after = "4"}, {.status = 200}},
       "HTTP 200 (retried)", false, 2, 4s},
      {"wait that leaves less than the margin", {{.status = 429, .retry_after = "5"}}, "HTTP 429 (no time to retry)"},
      {"garbage takes the default", {{.status = 503, .retry_after = "soon"}, {.status = 200}}, "HTTP 200 (retried)",
       false, 2, 500ms},
      {"IMF-fixdate", {{.status = 503, .retry_after = "Thu, 01 Jan 2026 00:00:03 GMT"}, {.status = 200}},
       "HTTP 200 (retried)", false, 2, 3s},
      {"RFC 850 date", {{.status = 503, .retry_after = "Thursday, 01-Jan-26 00:00:02 GMT"}, {.status = 200}},
       "HTTP 200 (retried)", false, 2, 2s},
      {"asctime date", {{.status = 503, .retry_after = "Thu Jan  1 00:00:01 2026"}, {.status = 200}},
       "HTTP 200 (retried)", false, 2, 1s},
      {"past date retries at once", {{.status = 503, .retry_after = "Wed, 31 Dec 2025 00:00:00 GMT"}, {.status = 200}},
       "HTTP 200 (retried)", false, 2, 0s},
      {"date too far ahead", {{.status = 503, .retry_after = "Thu, 01 Jan 2026 00:00:30 GMT"}},
       "HTTP 503 (no time to retry)"},
      {"transport error retried", {{.drop = true}, {.status = 200}}, "HTTP 200 (retried)", false, 2, 500ms},
      {"transport error twice", {{.drop = true}}, "not sent: ", true, 2, 500ms},
      {"the caller's deadline counts", {{.status = 503, .retry_after = "2"}, {.status = 200}}, "HTTP 200 (retried)",
       false, 2, 2s, 3s},
      {"the caller's deadline leaves no time", {{.status = 503, .retry_after = "2"}},
       "HTTP 503 (no time to retry)", false, 1, std::nullopt, 2900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members on purpose of the table: each case needs a clock that
    // starts at midnight, because the dates are written for that moment. On a clock moved by
    // earlier cases "00:00:03" could already have passed and give no wait. The new backend
    // likewise starts with no requests recorded.
    FakeClock clock;
    InstallerReportsBackend backend(&clock);
    backend.Script(c.script);
    Context ctx = Context::Background(clock);
    // Does nothing unless the case has a deadline of its own, so cancel can be called in either
    // case.
    CancelFunc cancel = [] {};
    if (c.parent_limit) std::tie(ctx, cancel) = WithTimeout(ctx, *c.parent_limit);
    const std::string got =
        SendAndDrive(clock, SenderFor(net, backend), ctx, c.gap, backend.Origin() + c.origin_suffix);
    // Releases the caller's deadline, which is no longer needed once the result is in.
    cancel();
    // The text of a transport error comes from the network code, so only the fixed start and the
    // note at the end are compared.
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      if (c.attempts > 1) {
        EXPECT_TRUE(got.ends_with(" (retried)")) << got;
      }
    } else {
      EXPECT_EQ(got, c.want);
    }
    auto received = backend.Received();
    ASSERT_EQ(received.size(), c.attempts);
    // Checked for each attempt, so a retry has to carry the same method, type and body as the
    // first one.
    for (const auto& r : received) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(r.body, R"({"a":1})");
    }
    if (c.gap && received.size() == 2) {
      // Exact equality works because both times come from the fake clock, which moves only when
      // SendAndDrive advances it.
      EXPECT_EQ(received[1].at - received[0].at, *c.gap);
    }
  }
}

TEST_F(SendTest, LimitEndingDuringTheWait) {
  backend.Script({{.status = 503, .retry_after = "2"}});
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  ReportSender sender = SenderFor(net, backend);
  // `ctx` is a structured binding; the capture `ctx = ctx` gives the thread a copy of its own.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return sender.Send(ctx, backend.Origin(), "{}"); });
  // Two timers mean that the first answer has arrived and the sender is in its wait. Cancelling
  // sooner could end the request itself, which would give a transport error instead of the 503.
  ASSERT_TRUE(clock.WaitForTimers(2));
  cancel();
  // When the wait is cut short the sender keeps the answer it already had, adds that there was no
  // time to retry and makes no second attempt.
  EXPECT_EQ(result.get(), "HTTP 503 (no time to retry)");
  EXPECT_EQ(backend.Received().size(), 1u);
}

TEST_F(SendTest, NoServerListening) {
  // Read while the server still runs, then used after it has stopped, so both attempts go to a
  // port where nobody answers. A failed connection is handled like a dropped one and retried after
  // the default wait.
  const std::string origin = backend.Origin();
  backend.server().Stop();
  const std::string got = SendAndDrive(clock, SenderFor(net, backend), Context::Background(clock), 500ms, origin);
  EXPECT_TRUE(got.starts_with("not sent: ")) << got;
  EXPECT_TRUE(got.ends_with(" (retried)")) << got;
}

// --- the verb -------------------------------------------------------------------

class VerbTest : public ::testing::Test {
 protected:
  FakeClock clock;
  InstallerReportsBackend backend{&clock};
  testing::LoopbackNetwork net;
  // Declared before the three paths below, because their initializers use it.
  TempDir dir;
  // Just a name at first; the file appears when the verb saves a run, so its absence shows that
  // nothing was saved.
  std::string run_file = dir / "run.json";
  std::string installer = dir.Write("downloads/setup.exe", "MZ");
  std::string root = (dir.path() / "Norvale").string();
  // The argument of each request for a client, in order. An empty list shows that the verb gave up
  // before it asked for one.
  std::vector<bool> loopback_asked;

  // The install root has to exist, since saving the outcome does not create a folder that is
  // absent.
  void SetUp() override { fs::create_directories(root); }

  // Settings with which a report goes through: a signature tag token, a valid app key and the
  // backend's origin. Tests replace single members to break one condition at a time. The result
  // refers to the fixture's clock and, through the client function, to the fixture itself, so it
  // must not outlive the test.
  InstallerReportEnv Env(TokenExtractor reader = Finds(kToken, MIVO_SOURCE_SIGNATURE_TAG)) {
    return InstallerReportEnv{
        .read_token = std::move(reader),
        .server = Server{backend.Origin(), kAppKey},
        .app_key_prefix = kPrefix,
        .environment = "production",
        .product_version = "1.0.9.0",
        .client =
            [this](bool loopback) {
              loopback_asked.push_back(loopback);
              return network::Client::ForTesting(net.Source(), {.timeout = kNoLimit}, backend.ca_pem());
            },
        .clock = &clock,
    };
  }
  std::string Verb(std::vector<std::string> args, const InstallerReportEnv& env) {
    return runInstallerReport(args, env);
  }
  // Gives an empty string when the run file cannot be loaded, so the checks for 43 characters also
  // fail when there is no usable file.
  std::string ReportID() {
    auto run = LoadRun(run_file);
    return run.ok() ? run->report_id : "";
  }
};

TEST_F(VerbTest, Usage) {
  // "opened", "elevation_declined" and "started" take the stage and three paths, "finished" and
  // "failed" the stage and two more arguments. One too few or too many gives the usage line, and
  // so does "Opened", as stage names are compared with their case.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"installed", run_file, installer, root},
      {"opened", run_file, installer},
      {"opened", run_file, installer, root, "extra"},
      {"started", run_file},
      {"finished", run_file},
      {"finished", run_file, root, installer},
      {"failed", run_file},
      {"Opened", run_file, installer, root},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Verb(args, Env()), kInstallerReportUsage) << args.size();
  }
  // The arguments are checked before anything else happens, so a wrong call neither sends a report
  // nor leaves a run file.
  EXPECT_TRUE(backend.Received().empty());
  EXPECT_FALSE(fs::exists(run_file));
}

TEST_F(VerbTest, FreshInstallation) {
  const InstallerReportEnv env = Env();
  EXPECT_EQ(Verb({"opened", run_file, installer, root}, env), "opened signature_tag: HTTP 200");
  // The identifier from "opened" is the thread through the whole installation: later stages must
  // load it, not draw a new one, so that the back end can join the reports.
  const std::string id = ReportID();
  ASSERT_EQ(id.size(), 43u);
  EXPECT_EQ(Verb({"elevation_declined", run_file, installer, root}, env), "elevation_declined signature_tag: HTTP 200");
  EXPECT_EQ(Verb({"started", run_file, installer, root}, env), "started signature_tag: HTTP 200");
  EXPECT_EQ(ReportID(), id);
  EXPECT_EQ(Verb({"finished", run_file, root}, env), "finished signature_tag: saved the handoff outcome; HTTP 200");
  EXPECT_EQ(ReadAll((fs::path(root) / "installer_handoff.json").string()), "{\"outcome\":\"signature_tag\"}\n");
  // A second "finished" keeps the first file and adds no note.
  EXPECT_EQ(Verb({"finished", run_file, root}, env), "finished signature_tag: HTTP 200");

  const auto received = backend.Received();
  // Four stages and the repeated "finished": keeping the first outcome file does not stop the
  // second report from being sent.
  ASSERT_EQ(received.size(), 5u);
  const std::string tail = R"(,"attribution_token":")" + kToken + R"(","app_version":"1.0.9.0","existing_install":false})";
  const char* stages[] = {"opened", "elevation_declined", "started", "finished", "finished"};
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].body, fmt::format(R"({{"schema_version":1,"app_key":"{}","report_id":"{}","stage":"{}","handoff":"signature_tag")",
                                            kAppKey, id, stages[i]) + tail);
  }
  // One client is asked for with each of the five reports, each time for an ordinary server and
  // not for a loopback one.
  EXPECT_EQ(loopback_asked, std::vector<bool>(5, false));
}

TEST_F(VerbTest, RunFileReuseAndRenewal) {
  // "opened" always starts a new run; "started" without a run file makes one.
  EXPECT_EQ(Verb({"opened", run_file, installer, root}, Env()), "opened signature_tag: HTTP 200");
  const std::string first = ReportID();
  // The reader changes from a tag to no token between the calls, so "no_marker" shows that the
  // hand-off was classified again, not just given a new identifier.
  EXPECT_EQ(Verb({"opened", run_file, installer, root}, Env(NoToken())), "opened no_marker: HTTP 200");
  const std::string second = ReportID();
  EXPECT_NE(second, first);
  fs::remove(run_file);
  EXPECT_EQ(Verb({"started", run_file, installer, root}, Env(NoToken())), "started no_marker: HTTP 200");
  EXPECT_NE(ReportID(), second);
  EXPECT_EQ(ReportID().size(), 43u);
  // A damaged run file makes "started" start over too.
  dir.Write("run.json", "{");
  EXPECT_EQ(Verb({"started", run_file, installer, root}, Env()), "started signature_tag: HTTP 200");
  EXPECT_EQ(ReportID().size(), 43u);
}

TEST_F(VerbTest, ExistingInstallationWritesNoOutcome) {
  // "Norvale" is the last part of `root`, so this puts the program inside the install root and
  // makes the installation an existing one. The flag is set at "opened" and travels in the run
  // file, and "finished" then writes no outcome file and adds no note about it.
  dir.Write("Norvale/current/norvale-service", "ELF");
  EXPECT_EQ(Verb({"opened", run_file, installer, root}, Env()), "opened signature_tag: HTTP 200");
  EXPECT_EQ(Verb({"finished", run_file, root}, Env()), "finished signature_tag: HTTP 200");
  EXPECT_FALSE(fs::exists(fs::path(root) / "installer_handoff.json"));
  ASSERT_EQ(backend.Received().size(), 2u);
  EXPECT_NE(backend.Received()[1].body.find(R"("existing_install":true)"), std::string::npos);
}

TEST_F(VerbTest, NotesAndFailures) {
  const InstallerReportEnv env = Env(NoToken());
  // Without a run file the later stages send nothing.
  const std::string missing = fmt::format("no run file: open {}: No such file or directory", run_file);
  // Without a run there is no hand-off to name, so the line has the stage alone before the colon.
  EXPECT_EQ(Verb({"finished", run_file, root}, env), "finished: " + missing);
  EXPECT_EQ(Verb({"failed", run_file, "download"}, env), "failed: " + missing);
  EXPECT_TRUE(backend.Received().empty());

  // A run file that cannot be written still lets the report go.
  const std::string nowhere = dir / "absent/run.json";
  const std::string got = Verb({"opened", nowhere, installer, root}, env);
  EXPECT_TRUE(got.starts_with("opened no_marker: the run file was not saved (")) << got;
  EXPECT_TRUE(got.ends_with("); HTTP 200")) << got;

  // The outcome file's folder is missing.
  ASSERT_FALSE(SaveRun(run_file, MakeRun("no_marker")));
  const std::string finished = Verb({"finished", run_file, dir / "no/root"}, env);
  EXPECT_TRUE(finished.starts_with("finished no_marker: the handoff outcome was not saved (")) << finished;
  EXPECT_TRUE(finished.ends_with("); HTTP 200")) << finished;

  // The failure phase goes only in its own form.
  backend.Script({});
  // Earlier calls in this test have already sent reports, so the later checks count from here.
  const std::size_t before = backend.Received().size();
  EXPECT_EQ(Verb({"failed", run_file, "Bad-Phase"}, env), "failed no_marker: HTTP 200");
  EXPECT_EQ(Verb({"failed", run_file, "copy_files"}, env), "failed no_marker: HTTP 200");
  auto received = backend.Received();
  ASSERT_EQ(received.size(), before + 2);
  EXPECT_EQ(received[before].body.find("failure_phase"), std::string::npos);
  EXPECT_TRUE(received[before + 1].body.ends_with(R"(,"failure_phase":"copy_files"})")) << received[before + 1].body;

  // A loaded run of the wrong form is not sent.
  InstallerRun bad = MakeRun("no_marker");
  // SaveRun and LoadRun let this value through, so the refusal comes from Report, after loading
  // and before a request is made. The line names the reason and the count of requests stays the
  // same.
  bad.report_id = "x";
  ASSERT_FALSE(SaveRun(run_file, bad));
  EXPECT_EQ(Verb({"failed", run_file, "copy_files"}, env), "failed no_marker: not sent: invalid report ID");
  EXPECT_EQ(backend.Received().size(), before + 2);
}

TEST_F(VerbTest, BuiltInServer) {
  // A plain HTTP server that answers 202, so its answer cannot be confused with the 200 from the
  // TLS backend.
  auto http = testing::TestServer::Start({.tls = false});
  http->Handle("/v1/installer-reports", [](const testing::RecordedRequest&, testing::ResponseWriter& w) {
    w.WriteHead(202, {}, 0);
  });
  // A server setting that cannot be used reads the same as none: an empty server, an app key one
  // character too long, and a loopback HTTP origin outside "development" all give "no attribution
  // server in this build", and no client is asked for. Only the development case reaches the
  // server, with `loopback` true.
  struct Case {
    const char* name;
    Server server;
    std::string environment;
    std::string want;
    std::vector<bool> loopback;
  } cases[] = {
      {"no server", Server{}, "production", "opened no_marker: no attribution server in this build", {}},
      {"invalid app key", Server{backend.Origin(), kAppKey + "x"}, "production",
       "opened no_marker: no attribution server in this build", {}},
      {"loopback http outside development", Server{http->Origin(), kAppKey}, "staging",
       "opened no_marker: no attribution server in this build", {}},
      {"loopback http in development", Server{http->Origin(), kAppKey}, "development", "opened no_marker: HTTP 202",
       {true}},
  };
  for (const auto& c : cases) {
    // Each case compares the whole list, so requests from the case before must not remain.
    loopback_asked.clear();
    InstallerReportEnv env = Env(NoToken());
    env.server = c.server;
    env.environment = c.environment;
    env.client = [this, &http](bool loopback) {
      loopback_asked.push_back(loopback);
      return network::Client::ForTesting(net.Source(), {.timeout = kNoLimit}, http->ca_pem());
    };
    EXPECT_EQ(Verb({"opened", run_file, installer, root}, env), c.want) << c.name;
    EXPECT_EQ(loopback_asked, c.loopback) << c.name;
    // The run file is kept whether or not anything was sent.
    EXPECT_EQ(ReportID().size(), 43u) << c.name;
  }
  // Two cases name the backend's origin or an HTTP one that is refused, and the last goes to the
  // plain server, so the backend must have seen nothing at all.
  EXPECT_TRUE(backend.Received().empty());
}

TEST_F(VerbTest, PrintsOneLine) {
  char* text = nullptr;
  std::size_t size = 0;
  // Collects the output in memory. `text` and `size` are dependable only after a flush or close,
  // which is why the stream is closed before the comparison, and the buffer then belongs to the
  // caller, who frees it.
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  // One argument too few yields the usage line, so the prefix and the line feed can be checked
  // without a server or a run file.
  InstallerReport({"finished", run_file}, Env(), out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "installer report: " + std::string(kInstallerReportUsage) + "\n");
  std::free(text);
}

}  // namespace
}  // namespace norvale::attribution
