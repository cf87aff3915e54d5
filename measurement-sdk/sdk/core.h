// The measurement client's state and recording logic. Every operation works on
// a copy of the queue state (a Change), writes the copy and its new records in
// one transaction, and only then replaces the state kept in memory, so a failed
// write leaves memory as it was. The upload side (when uploads are due, what a
// job holds, how its outcome is recorded) lives in schedule.cpp. Only the loop
// thread calls a Core; run() alone runs on the upload thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "measurement-sdk/sdk/internal/bundle/bundle.h"
#include "measurement-sdk/sdk/internal/device/device.h"
#include "measurement-sdk/sdk/internal/guard/guard.h"
#include "measurement-sdk/sdk/internal/identity/identity.h"
#include "measurement-sdk/sdk/internal/session/session.h"
#include "measurement-sdk/sdk/internal/store/store.h"
#include "measurement-sdk/sdk/msdk.h"

namespace norvale::msdk {

using JitterFunc = std::function<std::int64_t(std::int64_t)>;

// (b / 5) * (r - 32768) / 32768 for r two random bytes, big-endian; 0 when
// the random source fails.
JitterFunc Jitter(identity::RandomSource random);

// One upload.
struct Job {
  measurementpb::Batch batch;
  std::vector<std::uint64_t> seqs;
  bundle::Counters next;
  bool fetch_config = false;
  bool more = false;
  std::int64_t started_ms = 0;
};

struct UploadResult {
  Job job;
  Outcome outcome = Outcome::kUnknown;
  std::int64_t config_version = 0;
  Error config_err;
};

// What the upload thread reads: fixed at start, except the atomic `off`.
struct Fixed {
  std::shared_ptr<Transport> transport;
  std::optional<network::Client> httpc;
  std::string cfg_base;
  std::string app_id;
  std::string platform;
  std::atomic<bool> off{false};
};

// On the upload thread: the configuration fetch when the job asks for it, then the send.
UploadResult run(const Context& ctx, const Fixed& fixed, Job job);

inline constexpr std::int64_t kLatestUploadMs = 3'600'000;
inline constexpr std::int64_t kFirstBackoffMs = 30'000;
inline constexpr std::int64_t kMaxBackoffMs = 1'800'000;
inline constexpr std::int64_t kOldestRecordMs = 259'200'000;
inline constexpr std::size_t kRecordsPerJob = 5'000;
inline constexpr std::int64_t kConfigRefreshMs = 86'400'000;
inline constexpr std::int64_t kConfigAttemptGapMs = 3'600'000;
inline constexpr std::int64_t kMoreUploadMs = 1'000;

class Core {
 public:
  // `open_handle` reaches the queue file's key-value store (the real one when
  // empty): tests put a store there that fails inside a write.
  static Result<std::unique_ptr<Core>> newCore(Clock& clock, identity::RandomSource random, JitterFunc jitter,
                                               Options opt, store::HandleOpener open_handle = {});
  ~Core();

  Error logEvent(std::string_view name, const guard::Params& params);
  Error setUserProperty(std::string_view name, const std::optional<std::string>& value);
  Error foreground();
  Error background();
  Error newScreen();
  Error reset();
  // The closing step of Close: no more operations, the store closed.
  Error closeStep();

  std::int64_t due() const;
  std::int64_t backoff(std::int64_t level) const;
  Result<std::optional<Job>> startUpload(std::int64_t now);
  Error finishUpload(const UploadResult& result);
  bundle::Meta meta() const;

  void logf(int level, const std::string& text) const;

  std::int64_t nowMs() const;
  bool closed() const { return closed_; }
  bool busy() const { return busy_; }
  std::int64_t queued() const { return queued_; }
  std::int64_t firstOpenMs() const { return id_.first_open_ms; }
  const store::State& state() const { return s_; }
  const identity::Identity& identity() const { return id_; }
  const device::Info& deviceInfo() const { return dev_; }
  std::int64_t trigger() const { return trigger_; }
  std::shared_ptr<Fixed> fixed() const { return fixed_; }
  std::int64_t retryAtMs() const { return retry_at_ms_; }
  const std::optional<UploadResult>& unrecorded() const { return unrecorded_; }

  // The running upload's cancel function.
  CancelFunc cancel_job;

 private:
  struct Change {
    store::State s;
    session::State sess;
    bool props_changed = false;
    std::vector<store::Record> events;
  };
  using Step = std::function<Error(store::Tx&, store::State&)>;

  Core(Clock& clock, identity::RandomSource random, JitterFunc jitter, Options opt);

  Error load();
  Change begin() const;
  store::Record& add(Change& ch, const std::string& name, std::vector<guard::Param> params, std::int64_t t,
                     bool keep);
  Error commit(Change& ch);
  // Runs `step` in one transaction on a copy of `st`; on success the copy
  // becomes `st`. Damage is set aside once and the step repeated.
  Error update(store::State& st, const Step& step);
  Error firstOpen(std::int64_t t);
  Error updates(std::int64_t t);
  void expire(Change& ch, std::int64_t t);
  Error nextScreen();
  void ask(std::int64_t at);
  void failed(std::int64_t now, const Error& err);
  bool screenTracking() const { return !opt_.screen_class.empty(); }

  Options opt_;
  Clock& clock_;
  JitterFunc jitter_;
  identity::RandomSource random_;
  identity::Identity id_;
  std::unique_ptr<store::Store> st_;
  store::State s_;
  session::State sess_;
  std::int64_t queued_ = 0;
  std::set<std::string, std::less<>> bulk_;
  device::Info dev_;
  std::shared_ptr<Fixed> fixed_;
  std::int64_t started_ = 0;
  std::int64_t trigger_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  std::int64_t screen_id_ = 0;
  bool screen_due_ = false;
  int failures_ = 0;
  std::int64_t retry_at_ms_ = 0;
  std::optional<UploadResult> unrecorded_;
};

// "msdk: " and the problems' messages joined by "; "; none without problems.
Error problemsErr(const std::vector<guard::Problem>& problems);

}  // namespace norvale::msdk
