// The hub's saved state, "state.json" in the analytics folder: read leniently
// (unknown members ignored), discarded whole when anything has the wrong type,
// written compactly with its members in a fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace norvale::analytics {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTempPrefix = ".state-";

struct Bucket {
  std::string day;  // 2026-01-05
  std::int64_t seconds = 0;
  bool operator==(const Bucket&) const = default;
};

struct Series {
  bool first_sent = false;
  bool reached = false;
  std::vector<Bucket> buckets;
  bool operator==(const Series&) const = default;
};

// The user's countries as the screens reported them.
struct CountryRecord {
  bool set = false;
  std::string first_country;
  std::string first_source;
  std::string real_country;
  std::string real_source;
  bool operator==(const CountryRecord&) const = default;
};

struct State {
  std::string install;
  bool started = false;
  std::string locale;
  std::map<std::string, bool> once;
  // Every event name the screens had accepted: the measurement client keeps a
  // time per name, so the names a caller may add are bounded.
  std::map<std::string, bool> event_names;
  std::map<std::string, std::string> claims;
  std::map<std::string, Series> series;
  CountryRecord countries;
  std::int64_t connected_seconds = 0;
  bool counts_usage = false;
  std::map<std::string, std::int64_t> device;
  std::string first_connect;  // "", "earlier" or "connected"
  bool operator==(const State&) const = default;
};

void DescribeJson(json::Members& m, Bucket& b);
void DescribeJson(json::Members& m, Series& s);
void DescribeJson(json::Members& m, CountryRecord& r);
void DescribeJson(json::Members& m, State& s);

// The state as compact JSON.
std::string EncodeState(const State& s);
// Reads a state document: exactly one JSON object of the state's shape.
Error DecodeState(std::string_view doc, State& out);

// Reads "state.json" in `dir`. A missing file gives the empty state; an
// unreadable or invalid one is logged and gives the empty state.
State LoadState(const std::string& dir, const LogSink& log);

// Replaces "state.json" in `dir` atomically (folders 0700, the file 0600).
Error WriteState(const std::string& dir, std::string_view data);

}  // namespace norvale::analytics
