// Upload scheduling: when the next upload is due, building one job from the
// queue, the upload thread's work, and recording what became of a job.
#include <algorithm>

#include <fmt/format.h>

#include "base/saturating.h"
#include "measurement-sdk/sdk/core.h"
#include "measurement-sdk/sdk/internal/config/config.h"

namespace norvale::msdk {
namespace {

// The sum saturates, so a count at the limit stays there instead of wrapping to a negative number.
void AddCount(store::State& s, const std::string& key, std::int64_t n) {
  s.counts[key] = SatAdd(s.counts[key], n);
}

}  // namespace

// Spreads a wait by up to a fifth either way. Two random bytes form v from 0 to 65,535: for b =
// 60,000, v = 0 gives -12,000, v = 32,768 gives 0 and v = 65,535 gives 11,999. With no source, or
// when the source returns true, the wait stays as it is.
JitterFunc Jitter(identity::RandomSource random) {
  return [random = std::move(random)](std::int64_t b) -> std::int64_t {
    std::uint8_t r[2] = {};
    if (!random || random(r)) return 0;
    std::int64_t v = (static_cast<std::int64_t>(r[0]) << 8) | r[1];
    return (b / 5) * (v - 32'768) / 32'768;
  };
}

// Levels of 1 and below wait kFirstBackoffMs, and each further level doubles it up to
// kMaxBackoffMs. From level 7 on the shift is skipped, so a huge stored level cannot shift out of
// range. Jitter comes after the cap, so the result can exceed kMaxBackoffMs.
std::int64_t Core::backoff(std::int64_t level) const {
  std::int64_t step = kMaxBackoffMs;
  if (level < 7) step = std::min(kFirstBackoffMs << (std::max<std::int64_t>(level, 1) - 1), kMaxBackoffMs);
  return step + (jitter_ ? jitter_(step) : 0);
}

// The time of the next upload or record retry; 0 means nothing is scheduled.
std::int64_t Core::due() const {
  if (closed_) return 0;
  // Must come before the busy_ test: finishUpload leaves busy_ set when its record fails, and the
  // retry would otherwise never fall due.
  if (unrecorded_) return retry_at_ms_;
  if (busy_ || s_.collection_disabled || queued_ == 0) return 0;
  std::int64_t t = SatAdd(s_.last_attempt_ms != 0 ? s_.last_attempt_ms : started_, kLatestUploadMs);
  if (trigger_ != 0 && trigger_ < t) t = trigger_;
  if (s_.retry_pending) t = std::min(t, s_.backoff_until_ms);
  // Waits win over triggers: a trigger at 5,000 with a backoff until 9,000 gives 9,000.
  return std::max({t, s_.backoff_until_ms, retry_at_ms_});
}

// Counts failures of the queue file in memory, apart from the stored backoff_level, which is for
// uploads.
void Core::failed(std::int64_t now, const Error& err) {
  ++failures_;
  retry_at_ms_ = SatAdd(now, backoff(failures_));
  logf(1, fmt::format("the queue file refused an upload's record (attempt {}): {}", failures_, err.text()));
}

bundle::Meta Core::meta() const {
  // The offset is cut to whole minutes below: 19,800 seconds become 330.
  std::int64_t offset_s = clock_.LocalOffset(clock_.Now()).count();
  return bundle::Meta{
      .app_id = opt_.app_id,
      .bundle_id = opt_.bundle_id,
      .app_version = opt_.app_version,
      .app_instance_id = id_.app_instance_id,
      .platform = dev_.platform,
      .os_version = dev_.os_version,
      .device_model = dev_.model,
      .locale = dev_.locale,
      .time_zone_offset_minutes = offset_s / 60,
      .config_version = s_.config_fetched_ms != 0 ? s_.config_version : -1,
  };
}

// Builds a job on a copy of the state and takes that copy over only once the update has succeeded.
// An empty result means that uploading is blocked or that there is nothing to send; an error also
// schedules a retry through failed.
Result<std::optional<Job>> Core::startUpload(std::int64_t now) {
  if (busy_ || closed_ || s_.collection_disabled) return std::optional<Job>();
  Job job;
  job.started_ms = now;
  // The second condition spaces out attempts after a failed fetch, which leaves config_fetched_ms
  // as it was.
  job.fetch_config = (s_.config_fetched_ms == 0 || SatSub(now, s_.config_fetched_ms) > kConfigRefreshMs) &&
                     (s_.config_attempt_ms == 0 || SatSub(now, s_.config_attempt_ms) >= kConfigAttemptGapMs);
  store::State st = s_;
  const bundle::Meta m = meta();
  bool have_batch = false;
  std::uint64_t count = 0;
  Error err = update(st, [&](store::Tx& tx, store::State& s) -> Error {
    // Reset here, like job.seqs below, so that running the lambda again would not keep a batch
    // from an earlier run.
    have_batch = false;
    std::vector<std::uint64_t> aged;
    std::vector<store::Record> collected;
    NV_RETURN_IF_ERROR(tx.ForEach([&](const store::Record& r) {
      // A record without a timestamp counts as time 0, so it ages out as soon as now exceeds
      // kOldestRecordMs.
      std::int64_t ts = r.event.has_timestamp_millis() ? r.event.timestamp_millis() : 0;
      if (SatSub(now, ts) > kOldestRecordMs) {
        aged.push_back(r.seq);
      } else {
        collected.push_back(r);
      }
      // Only collected records count towards the limit; aged ones do not use up room in the job.
      return collected.size() < kRecordsPerJob;
    }));
    NV_RETURN_IF_ERROR(tx.Delete(aged));
    NV_RETURN_IF_ERROR(tx.PruneSnapshots(s.props_version));
    AddCount(s, "aged", static_cast<std::int64_t>(aged.size()));
    bundle::Counters counters{.seq = s.seq, .delivery = s.delivery, .prev_start_ms = s.prev_start_ms,
                              .prev_end_ms = s.prev_end_ms};
    auto built = bundle::Build(collected, [&tx](std::uint64_t v) { return tx.Snapshot(v); }, counters, now, m);
    if (!built.ok()) return built.error();
    if (built->batch) {
      have_batch = true;
      job.batch = std::move(*built->batch);
      // The advanced counters stay in the job; finishUpload moves them into the state only if the
      // batch was sent.
      job.next = built->next;
      // With 10 records collected and 7 taken, more is true; a full collection also sets it, as
      // the queue may hold others.
      job.more = built->taken < collected.size() || collected.size() >= kRecordsPerJob;
      job.seqs.clear();
      for (std::size_t i = 0; i < built->taken; ++i) job.seqs.push_back(collected[i].seq);
      NV_RETURN_IF_ERROR(tx.PutInflight(job.seqs, now));
    }
    NV_RETURN_IF_ERROR(tx.PutState(s));
    auto n = tx.Count();
    if (!n.ok()) return n.error();
    count = *n;
    return {};
  });
  if (err) {
    failed(now, err);
    return err;
  }
  s_ = st;
  queued_ = static_cast<std::int64_t>(count);
  failures_ = 0;
  retry_at_ms_ = 0;
  trigger_ = 0;
  if (!have_batch) return std::optional<Job>();
  // Set only when there is a batch, and cleared once finishUpload has recorded the result.
  busy_ = true;
  return std::optional<Job>(std::move(job));
}

// Works on the job and the fixed settings alone and hands the job back in the result, for
// finishUpload to record. A failed configuration fetch does not stop the upload.
UploadResult run(const Context& ctx, const Fixed& fixed, Job job) {
  UploadResult r;
  if (job.fetch_config) {
    const network::Client* client = fixed.httpc ? &*fixed.httpc : nullptr;
    auto v = config::Fetch(ctx, client, fixed.cfg_base, fixed.app_id, fixed.platform);
    if (v.ok()) {
      r.config_version = *v;
      // The bundles were built with the previous version, so the new one is written into each
      // before sending.
      for (auto& b : *job.batch.mutable_bundle()) b.set_config_version(*v);
    } else {
      r.config_err = v.error();
    }
  }
  // Read after the fetch, so switching off during it still keeps the batch from being sent.
  if (fixed.off.load()) {
    r.outcome = Outcome::kNotSent;
  } else {
    r.outcome = fixed.transport->Send(ctx, job.batch);
  }
  r.job = std::move(job);
  return r;
}

// Turns the outcome into state, stores it together with the queue changes, and only then updates
// the members.
Error Core::finishUpload(const UploadResult& res) {
  if (cancel_job) {
    cancel_job();
    cancel_job = nullptr;
  }
  const Job& job = res.job;
  const std::int64_t now = nowMs();
  const auto n = static_cast<std::int64_t>(job.seqs.size());
  Change ch = begin();
  store::State& s = ch.s;
  if (job.fetch_config) {
    s.config_attempt_ms = job.started_ms;
    if (res.config_err) {
      logf(1, res.config_err.text());
    } else {
      s.config_version = res.config_version;
      s.config_fetched_ms = job.started_ms;
    }
  }
  s.last_attempt_ms = job.started_ms;
  s.retry_pending = res.outcome == Outcome::kNotSent;
  // A batch that was not sent leaves the counters alone, so the next job starts from the same
  // ones.
  if (res.outcome != Outcome::kNotSent) {
    s.seq = job.next.seq;
    s.delivery = job.next.delivery;
    s.prev_start_ms = job.next.prev_start_ms;
    s.prev_end_ms = job.next.prev_end_ms;
  }
  if (res.outcome == Outcome::kDelivered) {
    s.backoff_level = 0;
    s.backoff_until_ms = 0;
    s.last_success_ms = now;
    AddCount(s, "delivered", n);
  } else {
    // Unsent records remain in the queue and are not counted as lost.
    if (res.outcome != Outcome::kNotSent) AddCount(s, std::string(upload::String(res.outcome)), n);
    // A level below 0 only a damaged state holds: it counts as 0.
    s.backoff_level = SatAdd(std::max<std::int64_t>(s.backoff_level, 0), 1);
    s.backoff_until_ms = SatAdd(now, backoff(s.backoff_level));
  }
  logf(0, fmt::format("upload of {} events: {}", n, upload::String(res.outcome)));
  std::uint64_t count = 0;
  // Every outcome but kNotSent removes the records, failed ones included, so they are not sent
  // again.
  const bool drop = res.outcome != Outcome::kNotSent;
  Error err = update(s, [&](store::Tx& tx, store::State& st) -> Error {
    if (drop) {
      NV_RETURN_IF_ERROR(tx.Delete(job.seqs));
      NV_RETURN_IF_ERROR(tx.PruneSnapshots(st.props_version));
    }
    NV_RETURN_IF_ERROR(tx.ClearInflight());
    NV_RETURN_IF_ERROR(tx.PutState(st));
    auto c = tx.Count();
    if (!c.ok()) return c.error();
    count = *c;
    return {};
  });
  // The outcome is kept for another try at recording it. busy_ stays true, so startUpload builds
  // no new job meanwhile.
  if (err) {
    unrecorded_ = res;
    failed(now, err);
    return err;
  }
  s_ = ch.s;
  queued_ = static_cast<std::int64_t>(count);
  busy_ = false;
  unrecorded_.reset();
  failures_ = 0;
  retry_at_ms_ = 0;
  if (res.outcome == Outcome::kDelivered && job.more) ask(SatAdd(now, kMoreUploadMs));
  return {};
}

}  // namespace norvale::msdk
