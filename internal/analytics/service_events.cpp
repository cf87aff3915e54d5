// The hub's own events: what the controller reports (automatic attempts,
// sessions that connect and end), heartbeats of a connected session with their
// milestones, the awake and online counters, and the first-connect events that
// pair with the screens' first-open events.
#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/saturating.h"
#include "internal/analytics/hub.h"

namespace norvale::analytics {

namespace {

using std::chrono::seconds;

constexpr Duration kBeatEvery = seconds(600);
constexpr Duration kCounterPeriod = seconds(600);
constexpr Duration kEgressLimit = seconds(15);
// In seconds: 36,000 is ten hours, or sixty full heartbeats of 600 seconds.
constexpr std::int64_t kSeriesGoal = 36'000;

// A heartbeat under one of these names makes Milestones record the first connection if none is
// recorded yet.
bool HeartbeatName(std::string_view name) {
  return name == "report_online" || name == "report_online_ma" || name == "report_online_native" ||
         name == "report_online_native_ma";
}

// The zero padding matters: AddToSeries compares these strings with <, which orders them by date
// only while the widths are fixed.
std::string UTCDay(WallTime t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// A code that countryName does not know leaves the parameter out instead of sending an empty
// value.
void SetCountry(Params& p, const char* name, std::string_view code) {
  if (auto english = countryName(code)) p[name] = std::string(*english);
}

}  // namespace

// Rounds down to whole milliseconds, so 61.5 seconds after midnight ends in T00:01:01.500Z.
std::string UTCTimestamp(WallTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss tod{std::chrono::floor<std::chrono::milliseconds>(t - day)};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", UTCDay(t), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), tod.subseconds().count());
}

// Adds credit to today's bucket and returns true once, on the call that brings the window to the
// goal. With 600-second beats inside one window, the 59th leaves 35,400 and returns false, and the
// 60th reaches 36,000. The caller holds the lock that guards the series.
bool AddToSeries(Series& s, WallTime now, Duration credit) {
  if (s.reached) return false;
  const std::string today = UTCDay(now);
  // Six days back plus today makes a window of seven UTC calendar days, not a rolling 168 hours.
  const std::string first = UTCDay(now - std::chrono::days(6));
  std::erase_if(s.buckets, [&](const Bucket& b) { return b.day < first; });
  const std::int64_t add = std::chrono::duration_cast<seconds>(credit).count();
  auto it = std::find_if(s.buckets.begin(), s.buckets.end(), [&](const Bucket& b) { return b.day == today; });
  if (it != s.buckets.end()) {
    it->seconds = SatAdd(it->seconds, add);
  } else {
    s.buckets.push_back(Bucket{.day = today, .seconds = add});
  }
  std::int64_t total = 0;
  for (const Bucket& b : s.buckets) total = SatAdd(total, b.seconds);
  if (total < kSeriesGoal) return false;
  // The flag ends the series for good, so the day buckets are no longer needed and are dropped
  // from the saved state.
  s.reached = true;
  s.buckets.clear();
  return true;
}

// ---------------------------------------------------------------------------
// The controller's events.

void Hub::AutoAttempt(std::string_view trigger, const store::Intent& intent) {
  // The job runs later, so it owns copies of the trigger and the intent; the caller's string_view
  // may be gone by then.
  PutServiceJob([this, trigger = std::string(trigger), intent] {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    Params automatic{{"trigger", trigger}};
    Params attempt{{"attempt_number", std::int64_t{1}}, {"is_retry", std::int64_t{0}}, {"is_reconnect", std::int64_t{0}}};
    if (intent.mode == "country") {
      if (auto name = countryName(intent.country_code)) {
        automatic["country"] = std::string(*name);
        attempt["country"] = std::string(*name);
      }
    }
    // Here only connection_attempt gets a hostname. A chosen server, in the next branch, is named
    // in both events.
    if (intent.mode == "fastest" && intent.protocol != "openvpn") {
      attempt["hostname"] = std::string("masque");
    } else if (!intent.server_id.empty()) {
      attempt["hostname"] = intent.server_id;
      automatic["hostname"] = intent.server_id;
    } else {
      attempt["hostname"] = std::string("none");
    }
    (void)LogEvent("auto_connect", automatic);
    (void)LogEvent("connection_attempt", attempt);
  });
}

// Makes the session current and starts its beat under the lock, then leaves the events to a job.
// For OpenVPN the country is known now; otherwise it stays empty until EgressLookup fills it in.
void Hub::Connected(const controller::Session& session) {
  auto cur = std::make_shared<CurrentSession>();
  cur->s = session;
  if (session.protocol == "openvpn") cur->country = session.country_code;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (session_ && session_->beat) session_->beat->Stop();
      session_ = cur;
      ArmBeatLocked(cur);
    }
  }
  PutServiceJob([this, cur] { ConnectionJob(cur); });
}

// The caller holds mu_. The callback keeps only a weak reference to the hub, so a waiting timer
// does not keep the hub alive.
void Hub::ArmBeatLocked(const std::shared_ptr<CurrentSession>& cur) {
  cur->beat = cfg_.clock->AfterFunc(kBeatEvery, [weak = weak_from_this(), cur] {
    if (auto self = weak.lock()) self->BeatTimer(cur);
  });
}

void Hub::BeatTimer(const std::shared_ptr<CurrentSession>& cur) {
  std::lock_guard lock(mu_);
  // Comparing pointers drops a beat that fired just as its session ended or was replaced.
  if (closed_ || session_ != cur) return;
  ArmBeatLocked(cur);
  PutServiceJob([this, cur] { Heartbeat(cur, kBeatEvery); });
}

void Hub::ConnectionJob(const std::shared_ptr<CurrentSession>& cur) {
  const controller::Session& s = cur->s;
  Params p{{"protocol", s.protocol}, {"trigger", s.trigger}};
  if (s.protocol == "openvpn") {
    SetCountry(p, "country", s.country_code);
    if (!s.server_name.empty()) p["hostname"] = s.server_name;
  }
  bool changed = false;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (st_.first_connect.empty()) {
      st_.first_connect = "connected";
      changed = true;
    }
    if (closed_) return;
    // The session may have ended while this job waited. Its start is still logged, but it gets no
    // heartbeat.
    current = session_ == cur;
  }
  if (changed) (void)Persist();
  (void)LogEvent("vpn_session_start", p);
  FirstConnects();
  if (!current) return;
  // With a lookup configured, the first MASQUE heartbeat waits for it so that it can carry the
  // country. The others go out at once with zero credit, as no connected time has been measured
  // yet.
  if (s.protocol == "masque" && cfg_.egress) {
    EgressLookup(cur);
  } else {
    Heartbeat(cur, Duration::zero());
  }
}

void Hub::EgressLookup(const std::shared_ptr<CurrentSession>& cur) {
  // Detached, holding the hub: it ends within the lookup's limit and only queues a job.
  std::thread([self = shared_from_this(), cur] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEgressLimit);
    Result<std::string> country = self->cfg_.egress(ctx, cur->s.protocol);
    cancel();
    if (!country.ok()) self->Logf(fmt::format("analytics: MASQUE egress country: {}", country.error()));
    Hub* hub = self.get();
    hub->PutServiceJob([hub, cur, country] {
      {
        std::lock_guard lock(hub->mu_);
        // The lookup can take up to its time limit, so the session is checked again before its
        // country is written. A failed lookup still leads to a heartbeat, just without a country.
        if (hub->closed_ || hub->session_ != cur) return;
        if (country.ok()) cur->country = *country;
      }
      hub->Heartbeat(cur, Duration::zero());
    });
  }).detach();
}

void Hub::Heartbeat(const std::shared_ptr<CurrentSession>& cur, Duration credit) {
  std::string country;
  {
    std::lock_guard lock(mu_);
    if (closed_ || session_ != cur) return;
    country = cur->country;
  }
  if (!sdk_) return;  // heartbeats never open the client
  const std::string name = cur->s.protocol == "masque" ? "report_online_native_ma" : "report_online_native";
  Params p{{"timestamp", UTCTimestamp(cfg_.clock->Now())}};
  SetCountry(p, "connected_country", country);
  ApplyUserProperties();
  // Milestones runs first, so the _first and _10h7d events precede the heartbeat they belong to.
  // The heartbeat itself is logged even if saving the milestones fails.
  Milestones(name, p, credit);
  (void)LogEvent(name, p);
}

// Sets the marks under the lock, saves them and only then logs, so that a restart cannot repeat a
// milestone. If saving fails, the milestone events of this call are skipped.
void Hub::Milestones(const std::string& name, const Params& params, Duration credit) {
  if (!sdk_) return;
  bool first_sent = false;
  bool reached = false;
  bool first_connect = false;
  {
    std::lock_guard lock(mu_);
    Series& series = st_.series[name];
    first_sent = series.first_sent;
    series.first_sent = true;
    if (credit > Duration::zero()) reached = AddToSeries(series, cfg_.clock->Now(), credit);
    if (HeartbeatName(name) && st_.first_connect.empty()) {
      st_.first_connect = "connected";
      first_connect = true;
    }
  }
  if (Persist()) return;
  if (!first_sent) (void)LogEvent(name + "_first", params);
  if (reached) (void)LogEvent(name + "_10h7d", params);
  if (first_connect) FirstConnects();
}

void Hub::Ended(const controller::Session& session, std::string_view reason, Duration connected) {
  {
    std::lock_guard lock(mu_);
    // Matched by id, so a late report about an older session leaves the current one and its beat
    // alone.
    if (session_ && session_->s.id == session.id) {
      if (session_->beat) session_->beat->Stop();
      session_.reset();
    }
    if (closed_) return;
  }
  PutServiceJob([this, session, reason = std::string(reason), connected] {
    AddConnected(connected);
    // Part seconds are cut off and negative times become 0: 59.9 seconds is sent as 59.
    const std::int64_t whole = std::max<std::int64_t>(std::chrono::duration_cast<seconds>(connected).count(), 0);
    Params p{{"protocol", session.protocol}, {"duration_seconds", whole}, {"reason", reason}};
    if (session.protocol == "openvpn") SetCountry(p, "connected_country", session.country_code);
    (void)LogEvent("vpn_session_end", p);
  });
}

void Hub::AddConnected(Duration d) {
  if (d <= Duration::zero()) return;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    st_.connected_seconds = SatAdd(st_.connected_seconds, std::chrono::duration_cast<seconds>(d).count());
    if (st_.first_connect.empty()) {
      st_.first_connect = "connected";
      changed = true;
    }
  }
  (void)Persist();
  if (changed) FirstConnects();
}

// For each marked once key first_open_ip_X, logs first_connect_ip_X one time, after a connection
// has been recorded. The new keys are reserved and saved before logging, and those that fail are
// released so that a later call can try again.
void Hub::FirstConnects() {
  static constexpr std::string_view kOpen = "first_open_ip_";
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (closed_ || st_.first_connect != "connected") return;
    for (const auto& [key, marked] : st_.once) {
      if (!marked || !key.starts_with(kOpen)) continue;
      std::string name = "first_connect_ip_" + key.substr(kOpen.size());
      // The new prefix takes 17 of the 40 characters an event name may have, so a key whose X is
      // longer than 23 gets no partner event.
      if (!st_.once.contains(name) && rules::EventName(name)) candidates.push_back(std::move(name));
    }
    std::sort(candidates.begin(), candidates.end());
    // A separate pass, because adding to once while iterating over it could disturb the iteration.
    // The once_accepted callback runs with mu_ held.
    for (const std::string& name : candidates) {
      st_.once[name] = true;
      if (cfg_.once_accepted) cfg_.once_accepted(name);
    }
  }
  if (candidates.empty()) return;
  const bool saved = !Persist();
  std::vector<std::string> freed;
  for (const std::string& name : candidates) {
    // If the reservation was not saved, the event is not even tried, since a restart could then
    // log it again.
    if (!saved || LogEvent(name, {})) freed.push_back(name);
  }
  if (freed.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const std::string& name : freed) st_.once.erase(name);
  }
  for (const std::string& name : freed) Logf(fmt::format("analytics: {} was not logged; its once key is free again", name));
  (void)Persist();
}

// ---------------------------------------------------------------------------
// Device counters.

void Hub::SetOnline(bool online) {
  std::lock_guard lock(mu_);
  internet_ = online;
  // Only stopping a counter changes its stored total, so only then is there something to save.
  if (AlignCountersLocked()) PutServiceJob([this] { (void)Persist(); });
}

bool Hub::AlignCountersLocked() {
  const bool awake = !closed_ && st_.started;
  // Both calls must run, so their results are stored first; joining them directly with || would
  // skip the second when the first returns true.
  const bool a = AlignLocked(awake_time_, awake);
  const bool b = AlignLocked(online_time_, awake && internet_);
  return a || b;
}

bool Hub::AlignLocked(DeviceCounter& c, bool want) {
  if (want && !c.running) {
    c.running = true;
    c.since = cfg_.clock->Awake();
    // Time stored earlier counts toward the period: with 200 seconds saved, the timer is set for
    // the remaining 400.
    ArmCounterLocked(c, Duration(SatSub(kCounterPeriod.count(), st_.device[c.event])));
    return false;
  }
  if (!want && c.running) {
    c.running = false;
    if (c.timer) c.timer->Stop();
    c.timer.reset();
    // A callback already under way when the timer stops sees a different generation and does
    // nothing.
    ++c.generation;
    FoldLocked(c);
    return true;
  }
  return false;
}

// Moves the time since c.since into the stored total and restarts the span from now, so no stretch
// is counted twice. A clock that steps back adds nothing.
void Hub::FoldLocked(DeviceCounter& c) {
  const Duration now = cfg_.clock->Awake();
  const Duration elapsed = std::max(now - c.since, Duration::zero());
  st_.device[c.event] = SatAdd(st_.device[c.event], elapsed.count());
  c.since = now;
}

void Hub::ArmCounterLocked(DeviceCounter& c, Duration d) {
  const std::int64_t generation = ++c.generation;
  c.timer = cfg_.clock->AfterFunc(std::max(d, Duration::zero()), [weak = weak_from_this(), c = &c, generation] {
    if (auto self = weak.lock()) self->CounterTimer(c, generation);
  });
}

void Hub::CounterTimer(DeviceCounter* c, std::int64_t generation) {
  std::lock_guard lock(mu_);
  if (!c->running || c->generation != generation) return;
  FoldLocked(*c);
  const Duration total(st_.device[c->event]);
  // The timer may fire before a full period of awake time has built up; it is then set again for
  // the rest.
  if (total < kCounterPeriod) {
    ArmCounterLocked(*c, Duration(SatSub(kCounterPeriod.count(), total.count())));
    return;
  }
  // The excess carries over: a total of 650 seconds stores 50 and waits 1200 - 650 = 550. A total
  // of 1300 stores 700, and the negative wait is raised to zero, so the next period is counted at
  // once.
  st_.device[c->event] = (total - kCounterPeriod).count();
  ArmCounterLocked(*c, 2 * kCounterPeriod - total);
  PutServiceJob([this, event = c->event] {
    // Logged only after the reduced total is saved; otherwise a restart could count the same
    // period again.
    if (!Persist()) (void)LogEvent(event, {});
  });
}

}  // namespace norvale::analytics
