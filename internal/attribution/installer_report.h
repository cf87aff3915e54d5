// The installer's reports: at each stage of an installation the installer
// runs "norvale-service --installer-report <stage> ...", which sends one
// report of how the install progresses and how the installer's token was
// handed over to the attribution back end, and prints one line. The first
// call of an installation classifies the hand-off and keeps it in a run file
// the installer names; later stages read it back. A fresh installation's
// "finished" also writes "installer_handoff.json" into the install root.
//
// Nothing here fails the program: every failure becomes part of the line.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "internal/attribution/handoff.h"
#include "internal/attribution/server.h"
#include "internal/network/http/client.h"

namespace norvale::attribution {

// The hand-off outcome file in the install root.
inline constexpr std::string_view kHandoffOutcomeFile = "installer_handoff.json";
// The back end's route for the reports.
inline constexpr std::string_view kInstallerReportsPath = "/v1/installer-reports";
// The most of a run file, a journal or a mark of the web that is read.
inline constexpr std::size_t kInstallerReadLimit = 64 * 1024;

inline constexpr std::string_view kInstallerReportUsage =
    "usage: --installer-report opened|elevation_declined|started <run file> <installer> <install root> | "
    "finished <run file> <install root> | failed <run file> <failure phase>";

// One installation run, as the run file keeps it (members in this order).
struct InstallerRun {
  std::string report_id;          // 43 base64url characters
  std::string handoff;            // one of the seven outcomes
  std::string attribution_token;  // left out when empty
  std::string app_version;        // "1.0.9.0"
  bool existing_install = false;

  // The body of this stage's report, after checking, in order: the stage
  // ("unknown stage %q"), the app key ("invalid app key"), the report
  // identifier ("invalid report ID"), the outcome ("unknown handoff outcome")
  // and the version ("invalid app version"). The token goes only with the
  // three token outcomes and only in its 43-character form; the failure phase
  // only with "failed" and only when it matches ^[a-z_]{1,32}$.
  Result<std::string> Report(std::string_view app_key, std::string_view app_key_prefix, std::string_view stage,
                             std::string_view failure_phase) const;
};
void DescribeJson(json::Members& m, InstallerRun& r);

// Whether `outcome` is one of the seven hand-off outcomes.
bool KnownHandoffOutcome(std::string_view outcome);

struct ClassifiedHandoff {
  std::string outcome;
  std::string token;  // only with the three token outcomes
};

// How the installer's token was handed over: the token's source when the
// library found a well-formed one; without one (not_found), what the
// installer's mark of the web says; "unknown" for anything else.
ClassifiedHandoff ClassifyHandoff(const TokenExtractor& read_token, const std::string& installer_path);

// A new run: a fresh report identifier from the secure random source (empty,
// and so never sent, when that fails), the classified hand-off, the version
// and the existing flag.
InstallerRun NewInstallerRun(const TokenExtractor& read_token, const std::string& installer_path,
                             std::string_view app_version, bool existing_install);

// Whether an installation existed before this run: the installer journal
// "updates/install.ini" when it is mid-transaction with a well-formed
// hadCurrent, else whether "current/norvale-service" exists.
bool ExistingInstallation(const std::string& install_root);

// The value of `key` in `section` of an INI text: lines split at line feeds
// with one carriage return dropped, names compared ignoring case without
// trimming, the value after the first "=" unchanged.
std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key);

// The run file, written atomically (".installer-report-*" beside it).
Error SaveRun(const std::string& path, const InstallerRun& run);
// The run file, read (bounded, regular files only) and decoded leniently.
Result<InstallerRun> LoadRun(const std::string& path);

// Writes {"outcome": ...} and a line feed to `path` unless something is
// there already. `first` tells whether the file was written; `second` is the
// failure, if any (a failed write still counts as written).
std::pair<bool, Error> SaveOutcome(const std::string& path, std::string_view outcome);

// No wait: retryAfter found nothing usable.
inline constexpr Duration kNoRetryWait = Duration(-1);
// The longest wait a delta-seconds value gives; larger values saturate here.
inline constexpr Duration kMaxRetryWait = std::chrono::hours(24 * 365 * 100);

// The wait a "Retry-After" value asks for at wall time `now`: delta-seconds,
// else an HTTP date (IMF-fixdate, RFC 850, asctime, tried in that order; a
// date that has passed gives zero); kNoRetryWait for anything else.
Duration retryAfter(std::string_view header, WallTime now);

// Sends one report, retrying once on a transport error, 429 or 503 when the
// wait leaves at least `margin` of the time limit. The limit, the waits and
// the margin all run on the context's clock.
class ReportSender {
 public:
  explicit ReportSender(network::Client client) : client_(std::move(client)) {}

  Duration limit = std::chrono::seconds(5);
  Duration default_wait = std::chrono::milliseconds(500);
  Duration margin = std::chrono::seconds(1);

  // "HTTP %d" or "not sent: %v", with " (retried)" after a second attempt or
  // " (no time to retry)" when a retry would not fit.
  std::string Send(const Context& ctx, std::string_view origin, std::string_view body) const;

 private:
  network::Client client_;
};

// What the verb needs of the program: the token reader, the build's
// attribution settings and the HTTP client for a server.
struct InstallerReportEnv {
  TokenExtractor read_token;
  Server server;                // the built-in origin and app key
  std::string app_key_prefix;   // the app keys' four-character prefix
  std::string environment;      // "development", "staging", anything else production
  std::string product_version;  // all four parts, "1.0.9.0"
  // The client for the server: bound to the physical adapter without a proxy,
  // or a plain one when `loopback`.
  std::function<network::Client(bool loopback)> client;
  Clock* clock = nullptr;  // the system clock when null
};

// The report of a loaded or new run: "no attribution server in this build",
// "not sent: <why>", or the result of Send.
std::string sendInstallerReport(const InstallerRun& run, std::string_view stage, std::string_view failure_phase,
                                const InstallerReportEnv& env);

// The verb's line after "installer report:".
std::string runInstallerReport(const std::vector<std::string>& args, const InstallerReportEnv& env);

// "--installer-report ...": prints "installer report: " and the line.
void InstallerReport(const std::vector<std::string>& args, const InstallerReportEnv& env, std::FILE* out);

}  // namespace norvale::attribution
