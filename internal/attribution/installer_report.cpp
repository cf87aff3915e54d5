// The HTTP-date forms of "Retry-After" are parsed by hand: the three fixed
// layouts are exact, and the general date parsers at hand (strptime,
// curl_getdate) accept far looser texts than a back end may send.
#include "internal/attribution/installer_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/format.h"
#include "internal/analytics/campaign.h"
#include "internal/mivo/binding.h"
#include "internal/network/equal_fold.h"
#include "mivo/windows/installer_token.h"
#include "platform/fs/random.h"
#include "platform/fs/read_file.h"

namespace norvale::attribution {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTokenLength = 43;
// 32 bytes are 256 bits, which take 43 characters of 6 bits each, so a report ID has the same
// length as a token and passes the same check.
constexpr std::size_t kRandomIdBytes = 32;

bool IsBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool Base64Url43(std::string_view s) { return s.size() == kTokenLength && std::all_of(s.begin(), s.end(), IsBase64Url); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]{1,5}(\.[0-9]{1,5}){1,3}$
bool ValidAppVersion(std::string_view v) {
  // Each pass takes the text up to the next dot. "1.20.3" gives three parts and passes; "7" gives
  // one and fails; "1." fails because the part after the dot is empty.
  int parts = 0;
  for (;;) {
    std::size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), IsDigit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts >= 2 && parts <= 4;
}

// ^[a-z_]{1,32}$
bool ValidFailurePhase(std::string_view p) {
  return !p.empty() && p.size() <= 32 && std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Stage names with the number of arguments each needs, the stage itself included. The first three
// take a run file, the installer and the install root; "finished" takes a run file and the folder
// for the outcome file; "failed" takes a run file and a failure phase.
constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kStages = {{
    {"opened", 4},
    {"elevation_declined", 4},
    {"started", 4},
    {"finished", 3},
    {"failed", 3},
}};

bool KnownStage(std::string_view stage) {
  return std::any_of(kStages.begin(), kStages.end(), [&](const auto& s) { return s.first == stage; });
}

// The outcomes that come with a token. Report leaves the token out for the rest.
bool TokenOutcome(std::string_view outcome) {
  return outcome == "signature_tag" || outcome == "installer_filename" || outcome == "mark_of_the_web";
}

// At most `limit` bytes of a regular file, opened without blocking so that a
// FIFO or a device planted in its place cannot hold the installer up.
Result<std::string> ReadRegular(const std::string& path, std::size_t limit) {
  bool missing = false, not_regular = false;
  auto data = platform::ReadPlacedFileBounded(path, limit, missing, not_regular);
  if (!data.ok()) return data.error();
  // A missing file is an error for these callers, unlike in ReadHandoff, so it is turned into
  // ENOENT here.
  if (missing) return Error::Sys(ENOENT, "open " + path);
  if (not_regular) return Errorf("read {}: not a regular file", path);
  if (data->size() > limit) return Errorf("read {}: larger than {} bytes", path, limit);
  return data;
}

std::string NewReportID() {
  std::array<std::uint8_t, kRandomIdBytes> raw{};
  // Without random bytes the ID stays empty, and Report later refuses it as invalid.
  if (platform::FillRandom(raw)) return {};
  // Base64 turns 32 bytes into 4 * 11 = 44 characters, and the extra byte holds the terminating
  // NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((kRandomIdBytes + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string id;
  // The 44th character is "=" padding, where the loop stops, leaving 43. "+" and "/" become "-"
  // and "_" to match the URL-safe alphabet that Base64Url43 checks.
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(b64[static_cast<std::size_t>(i)]);
    if (c == '=') break;
    id.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return id;
}

struct ReportDoc {
  std::int64_t schema_version = 1;
  std::string app_key;
  std::string report_id;
  std::string stage;
  std::string handoff;
  std::string attribution_token;
  std::string app_version;
  bool existing_install = false;
  std::string failure_phase;
};
void DescribeJson(json::Members& m, ReportDoc& r) {
  m.Field("schema_version", r.schema_version)
      .Field("app_key", r.app_key)
      .Field("report_id", r.report_id)
      .Field("stage", r.stage)
      .Field("handoff", r.handoff)
      .Field("attribution_token", r.attribution_token, json::kOmitEmpty)
      .Field("app_version", r.app_version)
      .Field("existing_install", r.existing_install)
      .Field("failure_phase", r.failure_phase, json::kOmitEmpty);
}

struct OutcomeDoc {
  std::string outcome;
};
void DescribeJson(json::Members& m, OutcomeDoc& d) { m.Field("outcome", d.outcome); }

// --- HTTP dates -------------------------------------------------------------

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                        "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exact pieces off the front of a text.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Needs exactly `n` digits, with no sign or blank. `out` is set only on success.
  bool Digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(s_[i])) return false;
      v = v * 10 + (s_[i] - '0');
    }
    out = v;
    s_.remove_prefix(n);
    return true;
  }
  // Takes the first name that fits, so no name in a table may be the start of a later one. With
  // the short names, "Sunday, " matches "Sun" and then fails on the comma, which keeps the RFC 850
  // form out of the IMF parser.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // hour ":" minute ":" second
  bool Time(int& h, int& m, int& s) { return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, s); }
  bool End() const { return s_.empty(); }
  bool Peek(char c) const { return !s_.empty() && s_.front() == c; }

 private:
  std::string_view s_;
};

// In whole seconds: any four-digit year fits, where the wall clock's
// nanoseconds would overflow.
using DateTime = std::chrono::sys_seconds;

// `month_index` counts from 0, as OneOf reports it, so 10 is November. Dates that do not exist,
// such as 31 February, give nothing, and so does a leap second written as 60.
std::optional<DateTime> MakeTime(int year, int month_index, int day, int h, int m, int s) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month_index + 1)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return DateTime(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<DateTime> ImfFixdate(std::string_view text) {
  Scan sc(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  // The steps run left to right and stop at the first mismatch; End then refuses trailing text.
  // The weekday only has to be a known name and is not compared with the date.
  if (!(sc.OneOf(kDays) && sc.Lit(", ") && sc.Digits(2, day) && sc.Lit(" ") && sc.OneOf(kMonths, &month) &&
        sc.Lit(" ") && sc.Digits(4, year) && sc.Lit(" ") && sc.Time(h, m, s) && sc.Lit(" GMT") && sc.End())) {
    return std::nullopt;
  }
  return MakeTime(year, month, day, h, m, s);
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than 50
// years ahead of `now` means the most recent past year with those digits.
std::optional<DateTime> Rfc850(std::string_view text, WallTime now) {
  Scan sc(text);
  int day = 0, month = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!(sc.OneOf(kLongDays) && sc.Lit(", ") && sc.Digits(2, day) && sc.Lit("-") && sc.OneOf(kMonths, &month) &&
        sc.Lit("-") && sc.Digits(2, yy) && sc.Lit(" ") && sc.Time(h, m, s) && sc.Lit(" GMT") && sc.End())) {
    return std::nullopt;
  }
  const int this_year =
      static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  // Places the two digits in the current century first. In 2026, "94" becomes 2094, which is past
  // 2076, so it turns into 1994, while "70" stays 2070.
  int year = this_year / 100 * 100 + yy;
  if (year > this_year + 50) year -= 100;
  return MakeTime(year, month, day, h, m, s);
}

// asctime: "Sun Nov  6 08:49:37 1994" (the day as two digits or a blank and one).
std::optional<DateTime> Asctime(std::string_view text) {
  Scan sc(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(sc.OneOf(kDays) && sc.Lit(" ") && sc.OneOf(kMonths, &month) && sc.Lit(" "))) return std::nullopt;
  // The blank after the month is already consumed, so a second one means a padded one-digit day:
  // "Nov  6" reads one digit, "Nov 16" reads two.
  if (sc.Peek(' ')) {
    if (!(sc.Lit(" ") && sc.Digits(1, day))) return std::nullopt;
  } else if (!sc.Digits(2, day)) {
    return std::nullopt;
  }
  if (!(sc.Lit(" ") && sc.Time(h, m, s) && sc.Lit(" ") && sc.Digits(4, year) && sc.End())) return std::nullopt;
  return MakeTime(year, month, day, h, m, s);
}

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

// The form of the run file, which carries one run's facts from one stage to the next. The stage
// and the app key are not part of it; they are supplied for each report.
void DescribeJson(json::Members& m, InstallerRun& r) {
  m.Field("report_id", r.report_id)
      .Field("handoff", r.handoff)
      .Field("attribution_token", r.attribution_token, json::kOmitEmpty)
      .Field("app_version", r.app_version)
      .Field("existing_install", r.existing_install);
}

bool KnownHandoffOutcome(std::string_view outcome) {
  auto known = analytics::HandoffOutcomes();
  return std::find(known.begin(), known.end(), outcome) != known.end();
}

// Builds the body for one stage, or an error when a required value has the wrong form. The values
// are checked here because LoadRun takes them from the file as they stand.
Result<std::string> InstallerRun::Report(std::string_view app_key, std::string_view app_key_prefix,
                                         std::string_view stage, std::string_view failure_phase) const {
  if (!KnownStage(stage)) return Errorf("unknown stage {}", Quote(stage));
  if (!ValidAppKey(app_key, app_key_prefix)) return Error::New("invalid app key");
  if (!Base64Url43(report_id)) return Error::New("invalid report ID");
  if (!KnownHandoffOutcome(handoff)) return Error::New("unknown handoff outcome");
  if (!ValidAppVersion(app_version)) return Error::New("invalid app version");
  ReportDoc doc;
  doc.app_key = std::string(app_key);
  doc.report_id = report_id;
  doc.stage = std::string(stage);
  doc.handoff = handoff;
  // A token that does not fit is left out without failing the report, so the stage is still told.
  // The failure phase below is treated the same way.
  if (TokenOutcome(handoff) && Base64Url43(attribution_token)) doc.attribution_token = attribution_token;
  doc.app_version = app_version;
  doc.existing_install = existing_install;
  if (stage == "failed" && ValidFailurePhase(failure_phase)) doc.failure_phase = std::string(failure_phase);
  return json::Write(doc);
}

// Finds out how the installer got its token, or why it has none. The returned token is empty for
// every outcome except the three token sources.
ClassifiedHandoff ClassifyHandoff(const TokenExtractor& read_token, const std::string& installer_path) {
  auto token = read_token(installer_path);
  if (token.ok()) {
    if (!Base64Url43(token->token)) return {"unknown", ""};
    switch (token->source) {
      case MIVO_SOURCE_INSTALLER_FILENAME:
        return {"installer_filename", token->token};
      case MIVO_SOURCE_MARK_OF_THE_WEB:
        return {"mark_of_the_web", token->token};
      case MIVO_SOURCE_SIGNATURE_TAG:
        return {"signature_tag", token->token};
      default:
        return {"unknown", ""};
    }
  }
  // Only a definite "no token" goes on to the download mark; any other failure says nothing about
  // the installer and ends as "unknown".
  if (!mivo::HasStatus(token.error(), MIVO_NOT_FOUND)) return {"unknown", ""};
  // The mark of the web as the library reads it: the attribute, the sibling
  // stream file, then the browser's origin attributes; at most 64 KiB.
  // A mark that exists but cannot be opened or read in full is "unknown".
  const auto zone = ::mivo::windows::read_zone_identifier_checked(installer_path);
  using State = ::mivo::windows::ZoneIdentifierRead::State;
  if (zone.state == State::absent) return {"no_marker", ""};
  if (zone.state == State::unreadable) return {"unknown", ""};
  auto host = iniValue(zone.text, "ZoneTransfer", "HostUrl");
  // HostUrl holds this fixed text in place of an address, and that is reported as its own outcome.
  // A mark with another HostUrl, or with none, falls through to the last line.
  if (host && network::EqualFold(*host, "about:internet")) return {"private_window", ""};
  return {"marker_without_token", ""};
}

// The report ID is drawn once here and saved with the run, so stages that load the run file report
// under the same ID.
InstallerRun NewInstallerRun(const TokenExtractor& read_token, const std::string& installer_path,
                             std::string_view app_version, bool existing_install) {
  ClassifiedHandoff handoff = ClassifyHandoff(read_token, installer_path);
  return InstallerRun{.report_id = NewReportID(),
                      .handoff = std::move(handoff.outcome),
                      .attribution_token = std::move(handoff.token),
                      .app_version = std::string(app_version),
                      .existing_install = existing_install};
}

// Returns the first match. Section and key ignore case, but blanks around them are not trimmed.
// "Key=a=b" gives "a=b", and "Key=" gives an empty string, which differs from the nullopt of an
// absent key. A last line without a newline is still read.
std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key) {
  bool in_section = false;
  for (;;) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Any bracketed line ends the section before it, and a section that appears twice is
      // searched both times.
      in_section = network::EqualFold(line.substr(1, line.size() - 2), section);
    } else if (in_section) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && network::EqualFold(line.substr(0, eq), key)) {
        return std::string(line.substr(eq + 1));
      }
    }
    if (lf == std::string_view::npos) return std::nullopt;
    text.remove_prefix(lf + 1);
  }
}

// Tells whether the root already held an installation. An update journal whose phase is set and
// not "committed" decides by its hadCurrent value.
bool ExistingInstallation(const std::string& install_root) {
  const fs::path root(install_root);
  auto journal = ReadRegular((root / "updates" / "install.ini").string(), kInstallerReadLimit);
  if (journal.ok()) {
    auto phase = iniValue(*journal, "transaction", "phase");
    auto had_current = iniValue(*journal, "transaction", "hadCurrent");
    if (phase && !phase->empty() && *phase != "committed" && had_current && (*had_current == "0" || *had_current == "1")) {
      return *had_current == "1";
    }
  }
  struct stat st {};
  // Reached when the journal is unreadable, committed or incomplete. stat follows links, so a
  // "current" link counts only if the program exists behind it; any failure of stat means no.
  return ::stat((root / "current" / "norvale-service").c_str(), &st) == 0;
}

Error SaveRun(const std::string& path, const InstallerRun& run) {
  return WriteFile(path, ".installer-report-*", json::Write(run));
}

Result<InstallerRun> LoadRun(const std::string& path) {
  auto data = ReadRegular(path, kInstallerReadLimit);
  if (!data.ok()) return data.error();
  InstallerRun run;
  if (Error err = json::Read(*data, run)) return Errorf("read {}: {}", path, err);
  return run;
}

// The first outcome saved stays, and later calls leave it alone. The flag says that a write was
// tried, not that it worked: a failed write returns true together with an error, so callers look
// at the error first.
std::pair<bool, Error> SaveOutcome(const std::string& path, std::string_view outcome) {
  if (!KnownHandoffOutcome(outcome)) return {false, Error::New("unknown handoff outcome")};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {false, {}};
  if (errno != ENOENT) return {false, Error::Sys(errno, "stat " + path)};
  const std::string doc = json::Write(OutcomeDoc{std::string(outcome)}) + "\n";
  return {true, WriteFile(path, ".installer_handoff-*", doc)};
}

// Gives the wait a "Retry-After" value asks for, capped at kMaxRetryWait, or kNoRetryWait when the
// value is empty or unreadable. Send tells the two apart by the sign, so kNoRetryWait has to stay
// below zero; a date already past gives zero, meaning an immediate retry.
Duration retryAfter(std::string_view header, WallTime now) {
  if (header.empty()) return kNoRetryWait;
  if (std::all_of(header.begin(), header.end(), IsDigit)) {
    constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryWait).count();
    std::int64_t seconds = 0;
    for (char c : header) {
      seconds = seconds * 10 + (c - '0');
      // Checked after each digit, so a very long number ends at the cap before the sum can
      // overflow.
      if (seconds >= kMaxSeconds) return kMaxRetryWait;
    }
    return std::chrono::seconds(seconds);
  }
  std::optional<DateTime> date = ImfFixdate(header);
  if (!date) date = Rfc850(header, now);
  if (!date) date = Asctime(header);
  if (!date) return kNoRetryWait;
  // Whole seconds first, so that no far date overflows the nanoseconds.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::chrono::seconds ahead = *date - now_seconds;
  if (ahead <= std::chrono::seconds::zero()) return Duration::zero();
  if (ahead >= std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryWait)) return kMaxRetryWait;
  // The part of the current second already gone is taken off. At 12:00:00.4 a date of 12:00:10 is
  // 10 s ahead in whole seconds, so the wait is 9.6 s.
  const Duration wait = Duration(ahead) - (now - now_seconds);
  return wait > Duration::zero() ? wait : Duration::zero();
}

// Posts the report at most twice and returns a line describing the result. Both attempts and the
// wait between them share one time limit, so a slow first answer leaves less room for the second.
std::string ReportSender::Send(const Context& parent, std::string_view origin, std::string_view body) const {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  ScopedCancel cancel_on_return(cancel);
  Clock& clock = ctx.clock();

  std::string url(origin);
  // Keeps the joined address from having two slashes when the origin ends with one.
  if (url.ends_with('/')) url.pop_back();
  url += kInstallerReportsPath;
  network::Request request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                           .body = std::string(body)};
  // Every answer's body is read up to 64 KiB and dropped; the status decides.
  request.any_status = true;
  request.cut_at_limit = true;
  const network::BodySink drop = [](std::string_view) { return Error(); };

  for (int attempt = 1;; ++attempt) {
    network::Response resp = client_.Do(ctx, request, static_cast<std::int64_t>(kInstallerReadLimit), drop);
    // A failure after the answer's head arrived still leaves its status.
    const bool answered = resp.status != 0;
    const std::string text = answered ? fmt::format("HTTP {}", resp.status) : "not sent: " + resp.error.text();
    const Duration wait_asked =
        answered ? retryAfter(TrimOWS(resp.headers.Get("Retry-After")), clock.Now()) : kNoRetryWait;
    // The second attempt is final whatever its status, and its text replaces that of the first.
    if (attempt > 1) return text + " (retried)";
    // Only 429, 503 and a request that got no status are tried again; any other status, an error
    // one included, is the final answer.
    if (answered && resp.status != 429 && resp.status != 503) return text;

    const Duration wait = wait_asked >= Duration::zero() ? wait_asked : default_wait;
    const auto deadline = ctx.Deadline();
    const Duration left = deadline ? *deadline - clock.Steady() : Duration::max();
    // Gives up now if less than `margin` would remain after the wait. With 10 s left, a wait of 8
    // s and a margin of 3 s, only 2 s would remain, so no retry is made.
    if (left - wait < margin) return text + " (no time to retry)";
    // The sleep is cut short when the context ends, and then no second attempt starts.
    if (!ctx.Sleep(wait)) return text + " (no time to retry)";
  }
}

// Each failure comes back as text, so reporting cannot stop the caller. The server settings and
// the body are checked before a client is made, so an invalid report causes no request.
std::string sendInstallerReport(const InstallerRun& run, std::string_view stage, std::string_view failure_phase,
                                const InstallerReportEnv& env) {
  const bool development = env.environment == "development";
  if (!env.server.Valid(development, env.app_key_prefix)) return "no attribution server in this build";
  auto body = run.Report(env.server.app_key, env.app_key_prefix, stage, failure_phase);
  if (!body.ok()) return "not sent: " + body.error().text();
  if (!env.client) return "not sent: no HTTP client";
  ReportSender sender(env.client(env.server.Loopback()));
  Clock& clock = env.clock ? *env.clock : SystemClock();
  // The background context has no deadline of its own; the limit that Send sets is what bounds the
  // call.
  return sender.Send(Context::Background(clock), env.server.origin, *body);
}

// Runs one stage: gets the run's facts from the run file or creates them, saves the outcome where
// that applies, sends the report and returns one line for the log. Problems with saving are
// collected in `notes` and do not stop the report.
std::string runInstallerReport(const std::vector<std::string>& args, const InstallerReportEnv& env) {
  if (args.empty()) return std::string(kInstallerReportUsage);
  const std::string& stage = args[0];
  auto it = std::find_if(kStages.begin(), kStages.end(), [&](const auto& s) { return s.first == stage; });
  // The exact count is checked before any further argument is read, so the fixed indexes below
  // stay in range for each stage.
  if (it == kStages.end() || args.size() != it->second) return std::string(kInstallerReportUsage);

  const std::string& run_file = args[1];
  InstallerRun run;
  std::string notes;
  // The closing stages have no installer argument from which to build a run, so without a readable
  // run file they end here and nothing is sent.
  if (stage == "finished" || stage == "failed") {
    auto loaded = LoadRun(run_file);
    if (!loaded.ok()) return fmt::format("{}: no run file: {}", stage, loaded.error());
    run = std::move(*loaded);
  } else {
    bool have_run = false;
    // "opened" begins a new run and replaces an older run file. "started" and "elevation_declined"
    // continue the saved run, and create one only when it cannot be loaded.
    if (stage != "opened") {
      auto loaded = LoadRun(run_file);
      if (loaded.ok()) {
        run = std::move(*loaded);
        have_run = true;
      }
    }
    if (!have_run) {
      const bool existing = ExistingInstallation(args[3]);
      run = NewInstallerRun(env.read_token, args[2], env.product_version, existing);
      if (Error err = SaveRun(run_file, run)) notes += fmt::format("the run file was not saved ({}); ", err);
    }
  }
  const std::string failure_phase = stage == "failed" ? args[2] : std::string();

  // Only a finished first installation records how its token arrived; over an existing
  // installation the outcome is reported but not saved.
  if (stage == "finished" && !run.existing_install) {
    auto [written, err] = SaveOutcome((fs::path(args[2]) / kHandoffOutcomeFile).string(), run.handoff);
    if (err) {
      notes += fmt::format("the handoff outcome was not saved ({}); ", err);
    } else if (written) {
      notes += "saved the handoff outcome; ";
    }
  }
  const std::string result = sendInstallerReport(run, stage, failure_phase, env);
  return fmt::format("{} {}: {}{}", stage, run.handoff, notes, result);
}

// Usage errors and failures go to the same stream as successes, as one line. The flush hands that
// line over at once instead of leaving it in the buffer.
void InstallerReport(const std::vector<std::string>& args, const InstallerReportEnv& env, std::FILE* out) {
  std::fprintf(out, "installer report: %s\n", runInstallerReport(args, env).c_str());
  std::fflush(out);
}

}  // namespace norvale::attribution
