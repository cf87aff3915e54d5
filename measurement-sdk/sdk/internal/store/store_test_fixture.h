// Test fixture for the queue store: a private directory per test, a fake clock,
// records that are easy to tell apart, and a way to rewrite the stored record
// count (which the store trusts) so that eviction is reached without 50,000
// records.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "measurement-sdk/sdk/internal/kv/db.h"
#include "measurement-sdk/sdk/internal/store/store.h"

namespace norvale::msdk::store::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& sub = "") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "msdkstore-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    path_ = sub.empty() ? root_ : root_ + "/" + sub;
  }
  ~TempDir() { std::filesystem::remove_all(root_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string root_, path_;
};

// The names in `dir`, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline Record Rec(std::uint64_t props, bool bulk = false, bool keep = false, const std::string& name = "e") {
  Record r{.props = props, .bulk = bulk, .keep = keep};
  r.event.set_name(name);
  r.event.set_timestamp_millis(1000);
  return r;
}

// Runs `f` on another thread, advancing `clock` by `step` whenever something
// waits on it, until `f` returns.
template <typename F>
auto RunAdvancing(FakeClock& clock, Duration step, F f) {
  auto result = std::async(std::launch::async, std::move(f));
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForTimers(1, std::chrono::milliseconds(20))) clock.Advance(step);
  }
  return result.get();
}

// Overwrites meta "count" of the closed queue file in `dir`.
inline void SetStoredCount(const std::string& dir, std::uint64_t n) {
  auto db = kv::DB::Open(dir + "/queue.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> Error {
    auto meta = tx.GetBucket("meta");
    if (!meta.ok()) return meta.error();
    return (*meta)->Put("count", keyOf(n));
  }));
}

// Writes a raw value into one bucket of the closed queue file in `dir`.
inline void PutRaw(const std::string& dir, std::string_view bucket, std::string_view key, std::string_view value) {
  auto db = kv::DB::Open(dir + "/queue.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE((*db)->Update([&](kv::Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b.ok()) return b.error();
    return (*b)->Put(key, value);
  }));
}

}  // namespace norvale::msdk::store::testing
