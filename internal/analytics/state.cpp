/*
 * Turns the analytics state into JSON and back, and keeps it in one file inside a given folder.
 * Each DescribeJson lists a type's fields once, and that list serves both writing and reading.
 * LoadState reads the file and passes it to DecodeState, falling back to an empty state when
 * either step fails. WriteState takes text that is already encoded and creates the folder if
 * needed.
 */
#include "internal/analytics/state.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json_value.h"
#include "platform/fs/atomic_file.h"

namespace norvale::analytics {

namespace {
// Generous: a state over this would lose its once keys. The screens' event names
// and once keys are bounded (requests.h), so no real state comes near.
constexpr std::size_t kMaxStateBytes = 64u << 20;
}  // namespace

void DescribeJson(json::Members& m, Bucket& b) {
  m.Field("day", b.day);
  m.Field("seconds", b.seconds);
}

void DescribeJson(json::Members& m, Series& s) {
  m.Field("firstSent", s.first_sent, json::kOmitEmpty);
  m.Field("reached", s.reached, json::kOmitEmpty);
  m.Field("buckets", s.buckets, json::kOmitEmpty);
}

void DescribeJson(json::Members& m, CountryRecord& r) {
  m.Field("set", r.set);
  m.Field("firstCountry", r.first_country, json::kOmitEmpty);
  m.Field("firstSource", r.first_source, json::kOmitEmpty);
  m.Field("realCountry", r.real_country, json::kOmitEmpty);
  m.Field("realSource", r.real_source, json::kOmitEmpty);
}

// These key names are the stored format: renaming one would cut existing files off from their
// saved values.
void DescribeJson(json::Members& m, State& s) {
  m.Field("install", s.install, json::kOmitEmpty);
  m.Field("started", s.started);
  m.Field("locale", s.locale, json::kOmitEmpty);
  m.Field("once", s.once, json::kOmitEmpty);
  m.Field("eventNames", s.event_names, json::kOmitEmpty);
  m.Field("claims", s.claims, json::kOmitEmpty);
  m.Field("series", s.series, json::kOmitEmpty);
  m.Field("countries", s.countries);
  m.Field("connectedSeconds", s.connected_seconds, json::kOmitEmpty);
  m.Field("countsUsage", s.counts_usage, json::kOmitEmpty);
  m.Field("device", s.device, json::kOmitEmpty);
  m.Field("firstConnect", s.first_connect, json::kOmitEmpty);
}

std::string EncodeState(const State& s) { return json::Write(s); }

// Decodes into a local State first, so on an error out keeps its old value.
Error DecodeState(std::string_view doc, State& out) {
  json::ReadOptions opts;
  opts.max_bytes = kMaxStateBytes;
  auto v = json::Parse(doc, opts);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Errorf("state is a JSON {}, not an object", json::TypeName(*v));
  State s;
  if (Error err = json::Decode(*v, s, opts)) return err;
  out = std::move(s);
  return {};
}

State LoadState(const std::string& dir, const LogSink& log) {
  const std::string path = (std::filesystem::path(dir) / kStateFile).string();
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link; that is then logged like
  // other read errors.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  Error err;
  std::string doc;
  if (fd < 0) {
    // No file yet is the normal first start, so it gives an empty state without a log line.
    if (errno == ENOENT) return {};
    err = Error::Sys(errno, "open " + path);
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::Sys(errno, "read " + path);
        break;
      }
      if (n == 0) break;
      doc.append(buf, static_cast<std::size_t>(n));
      // Checked after each chunk, so memory use passes the limit by at most one 64 KiB read.
      if (doc.size() > kMaxStateBytes) {
        err = Errorf("{}: larger than {} bytes", path, kMaxStateBytes);
        break;
      }
    }
    ::close(fd);
  }
  State s;
  if (!err) err = DecodeState(doc, s);
  if (err) {
    if (log) log(fmt::format("analytics: state unreadable, starting empty: {}", err));
    return {};
  }
  return s;
}

Error WriteState(const std::string& dir, std::string_view data) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Create missing folders one by one so that each new one is 0700.
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest existing folder. If only /a exists, /a/b/c collects c and then b, and
  // the loop below creates them in reverse. A root is its own parent, hence the break.
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because the folder may have appeared since the check above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "mkdir " + it->string());
  }
  return platform::WriteFileAtomic((p / kStateFile).string(), data, kStateTempPrefix, 0600);
}

}  // namespace norvale::analytics
