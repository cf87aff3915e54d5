// The measurement core's recording operations (see core.h).
#include "measurement-sdk/sdk/core.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.h"
#include "internal/network/transports.h"
#include "measurement-sdk/sdk/internal/config/config.h"
#include "measurement-sdk/sdk/internal/store/damaged.h"

namespace norvale::msdk {

// The recording operations return this once reset or closeStep has set closed_. They test closed_
// before anything else because st_ is null from then on.
const Error ErrClientClosed = Error::Sentinel("msdk: client closed");
const Error ErrFlushNotSent = Error::Sentinel("msdk: flush: the upload could not be sent");

namespace {

// Two overloads pick the parameter's type from the argument. A plain int such as the 1 in P("_r",
// 1) converts to the 64-bit form, and so does a literal 0.
guard::Param P(std::string name, std::int64_t v) { return {std::move(name), v}; }
guard::Param P(std::string name, std::string v) { return {std::move(name), std::move(v)}; }

// A missing key starts at zero. The addition saturates, so a counter that reaches the top stays
// there instead of turning negative. Only the given state changes, and it reaches disk with the
// next transaction that stores that state.
void Count(store::State& s, const std::string& key, std::int64_t n) {
  s.counts[key] = SatAdd(s.counts[key], n);
}

// Sets one of the core's own integer properties in place, or appends it.
void SetOwn(std::vector<store::Prop>& props, const std::string& name, std::int64_t v, std::int64_t t) {
  store::Prop p{.name = name, .str = std::nullopt, .integer = v, .set_ms = t};
  for (auto& q : props) {
    if (q.name == name) {
      // The whole property is replaced, including its time and any text value, while its place in
      // the list is kept.
      q = p;
      return;
    }
  }
  props.push_back(p);
}

// Tells the caller whether anything was removed, so that a new property snapshot is written only
// for a real change.
bool RemoveProp(std::vector<store::Prop>& props, std::string_view name) {
  auto before = props.size();
  std::erase_if(props, [&](const store::Prop& p) { return p.name == name; });
  return props.size() != before;
}

// The value holds one alternative at a time, so at most one of the three setters runs.
measurementpb::Param ToProto(const guard::Param& p) {
  measurementpb::Param out;
  out.set_name(p.name);
  if (const auto* s = std::get_if<std::string>(&p.value)) out.set_string_value(*s);
  if (const auto* i = std::get_if<std::int64_t>(&p.value)) out.set_int_value(*i);
  if (const auto* d = std::get_if<double>(&p.value)) out.set_double_value(*d);
  return out;
}

// The strings are keys in the stored counts. The switch has no default, which lets the compiler
// warn about a new kind, and the last return covers values outside the enum.
const char* CounterOf(guard::Kind k) {
  switch (k) {
    case guard::Kind::kRefused: return "invalid";
    case guard::Kind::kDroppedParam: return "dropped_param";
    case guard::Kind::kTruncated: return "truncated";
  }
  return "invalid";
}

}  // namespace

// Joins the messages into one error, as in "msdk: first; second", or returns no error for an empty
// list. Callers use it after committing, so an error from here does not mean that the event or
// property was dropped: a truncated one is stored and still reported.
Error problemsErr(const std::vector<guard::Problem>& problems) {
  if (problems.empty()) return {};
  std::string text = "msdk: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) text += "; ";
    text += problems[i].msg;
  }
  return Error::New(text);
}

// Does no I/O and cannot fail. Opening files and reading state is left to newCore, which can
// return an error.
Core::Core(Clock& clock, identity::RandomSource random, JitterFunc jitter, Options opt)
    : opt_(std::move(opt)), clock_(clock), jitter_(std::move(jitter)), random_(std::move(random)) {}

// Covers a core that newCore gave up on halfway and one dropped without closeStep. After reset or
// closeStep the pointer is null, so the store is not closed twice.
Core::~Core() {
  if (st_) (void)st_->Close();
}

std::int64_t Core::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

void Core::logf(int level, const std::string& text) const {
  if (opt_.log) opt_.log(level, text);
}

// Keeps the earliest time asked for, with 0 meaning none. After asks for 9,000, 5,000 and 7,000
// the trigger stands at 5,000.
void Core::ask(std::int64_t at) {
  if (trigger_ == 0 || at < trigger_) trigger_ = at;
}

// Builds a ready core in a fixed order: store, identity, saved state, device facts, network parts,
// user properties, then the first-open or update events. Later steps use what earlier ones set up,
// and a failure at any step returns its error and destroys the half-built core.
Result<std::unique_ptr<Core>> Core::newCore(Clock& clock, identity::RandomSource random, JitterFunc jitter,
                                            Options opt, store::HandleOpener open_handle) {
  std::unique_ptr<Core> c(new Core(clock, std::move(random), std::move(jitter), std::move(opt)));
  const Options& o = c->opt_;
  for (const auto& name : o.bulk_events) c->bulk_.insert(name);
  c->started_ = c->nowMs();

  auto opened = store::Store::Open(o.dir, c->started_, {.clock = &clock, .open_handle = std::move(open_handle)});
  if (!opened.ok()) return opened.error();
  c->st_ = std::move(opened->store);
  // From here on the store is closed on every failure (by the destructor).

  const bool upper = o.app_id.find(":ios:") != std::string::npos;
  auto loaded = identity::Load(o.dir, upper, c->started_, c->random_);
  if (!loaded.ok()) return loaded.error();
  c->id_ = loaded->id;

  // The ID is drawn before any event can be recorded, so a failing random source stops creation
  // here when screen tracking is on.
  if (c->screenTracking()) NV_RETURN_IF_ERROR(c->nextScreen());
  // A new identity must not send records queued under an earlier one, so the queue is emptied
  // before load reads it.
  if (loaded->created) NV_RETURN_IF_ERROR(c->st_->Clear());
  NV_RETURN_IF_ERROR(c->load());
  // Applies to records left by an earlier run that has no upload attempt on record. For a new
  // identity the queue is empty at this point, and firstOpen asks for the upload itself.
  if (c->s_.last_attempt_ms == 0 && c->queued_ > 0) c->ask(SatAdd(c->started_, 5'000));

  auto fixed = std::make_shared<Fixed>();
  fixed->app_id = o.app_id;
  fixed->off.store(c->s_.collection_disabled);
  // These counts are only in memory for now. They are saved by the first commit below, or at the
  // latest by the closing update.
  if (loaded->reset) Count(c->s_, "identity_reset", 1);
  if (opened->reset) Count(c->s_, "store_reset", 1);

  device::Info dev;
  if (o.facts) {
    dev = device::Detect(*o.facts);
  } else {
    dev = device::Detect();
  }
  // A device value given in the options wins over the detected one, and an empty string means it
  // was not given.
  if (!o.device.platform.empty()) dev.platform = o.device.platform;
  if (!o.device.os_version.empty()) dev.os_version = o.device.os_version;
  if (!o.device.model.empty()) dev.model = o.device.model;
  if (!o.device.locale.empty()) dev.locale = o.device.locale;
  c->dev_ = dev;
  fixed->platform = dev.platform;

  if (o.client) {
    fixed->httpc = *o.client;
  } else {
    network::TransportSource unbound = [](const Context& ctx) { return network::newTransport(ctx, false); };
    fixed->httpc.emplace(std::move(unbound), network::ClientOptions{.timeout = std::chrono::seconds(60)});
  }
  std::string endpoint = o.endpoint;
  // One trailing slash is dropped so that appending "/a" does not double it: "host/" becomes
  // "host" and then "host/a".
  if (endpoint.ends_with('/')) endpoint.pop_back();
  fixed->cfg_base = endpoint.empty() ? upload::AppleOrigin() : endpoint;
  // A given transport replaces only the sender. The HTTP client and the config base are set up
  // either way.
  if (o.transport) {
    fixed->transport = o.transport;
  } else {
    auto sender = std::make_shared<upload::AppMeasurement>(upload::New(*fixed->httpc, o.app_id, upload::UploadHeaders()));
    if (!endpoint.empty()) sender->url = fixed->cfg_base + "/a";
    fixed->transport = sender;
  }
  c->fixed_ = fixed;

  // These are set before the first open is recorded, so its records already refer to them. Any
  // problem with a name or value, even one that still stores the value, makes creation fail.
  for (const auto& [name, value] : o.user_properties) {
    NV_RETURN_IF_ERROR(c->setUserProperty(name, value));
  }
  if (loaded->created) {
    NV_RETURN_IF_ERROR(c->firstOpen(c->started_));
    // The identity is saved only after the first-open records are committed. If the process stops
    // in between, the next start finds no saved identity, clears the queue and records the first
    // open again instead of losing it.
    NV_RETURN_IF_ERROR(identity::Save(o.dir, c->id_.app_instance_id, c->id_.first_open_ms));
  } else {
    NV_RETURN_IF_ERROR(c->updates(c->started_));
  }
  std::uint64_t count = 0;
  // Writes the state once more because updates returns without committing when no version changed,
  // and the counts added above would otherwise stay in memory only.
  NV_RETURN_IF_ERROR(c->update(c->s_, [&count](store::Tx& tx, store::State& st) -> Error {
    NV_RETURN_IF_ERROR(tx.PutState(st));
    auto n = tx.Count();
    if (!n.ok()) return n.error();
    count = *n;
    return {};
  }));
  c->queued_ = static_cast<std::int64_t>(count);
  return c;
}

// Reads the saved state and settles a batch that was in flight when the last run ended. Whether
// that batch arrived is unknown, so its records are deleted and counted rather than sent a second
// time.
Error Core::load() {
  std::uint64_t count = 0;
  auto step = [&](store::Tx& tx) -> Error {
    auto st = tx.State();
    if (!st.ok()) return st.error();
    auto inflight = tx.Inflight();
    if (!inflight.ok()) return inflight.error();
    if (*inflight) {
      auto before = tx.Count();
      if (!before.ok()) return before.error();
      NV_RETURN_IF_ERROR(tx.Delete((*inflight)->seqs));
      auto after = tx.Count();
      if (!after.ok()) return after.error();
      // The smaller value is subtracted because the counts are unsigned: 10 before and 7 after
      // gives 3, while a larger count after gives 0 instead of wrapping round.
      Count(*st, "inflight_at_start", static_cast<std::int64_t>(*before - std::min(*before, *after)));
      NV_RETURN_IF_ERROR(tx.ClearInflight());
    }
    auto n = tx.Count();
    if (!n.ok()) return n.error();
    count = *n;
    NV_RETURN_IF_ERROR(tx.PutState(*st));
    s_ = *st;
    return {};
  };
  Error err = st_->Update(step);
  if (err && Is(err, store::ErrDamaged)) {
    logf(1, fmt::format("the queue file is damaged; setting it aside: {}", err.text()));
    NV_RETURN_IF_ERROR(st_->SetAside(nowMs()));
    // The same step can run again because it assigns s_ and count afresh. Only damage is handled
    // this way, and a second failure is returned.
    err = st_->Update(step);
    if (!err) Count(s_, "store_reset", 1);
  }
  if (err) return err;
  sess_ = session::State::From(s_.session);
  queued_ = static_cast<std::int64_t>(count);
  return {};
}

// Hands out a copy of the state and session. Operations edit the copy and pass it to commit, so
// dropping it or failing leaves the core as it was.
Core::Change Core::begin() const { return Change{.s = s_, .sess = sess_, .props_changed = false, .events = {}}; }

// Builds the record inside the pending change and writes nothing to disk. The returned reference
// points into a vector, so it must be used before the next add, which may move the elements.
store::Record& Core::add(Change& ch, const std::string& name, std::vector<guard::Param> params, std::int64_t t,
                         bool keep) {
  if (opt_.debug) params.push_back(P("_dbg", std::int64_t(1)));
  store::Record r;
  for (const auto& p : params) *r.event.add_param() = ToProto(p);
  r.event.set_name(name);
  r.event.set_timestamp_millis(t);
  // The lookup comes before the new time is stored. With one name at 100 and then 200, the first
  // record has no previous time and the second carries 100, even within a single change.
  if (auto it = ch.s.last_event_ms.find(name); it != ch.s.last_event_ms.end()) {
    r.event.set_previous_timestamp_millis(it->second);
  }
  ch.s.last_event_ms[name] = t;
  r.bulk = bulk_.contains(name);
  r.keep = keep;
  ch.events.push_back(std::move(r));
  return ch.events.back();
}

// Runs the step in a transaction on a copy of the state, which replaces st only on success. If the
// file is damaged it is set aside and the step runs once more on the new file, so a step must be
// fit to run twice.
Error Core::update(store::State& st, const Step& step) {
  store::State attempt = st;
  Error err = st_->Update([&](store::Tx& tx) { return step(tx, attempt); });
  if (err && Is(err, store::ErrDamaged)) {
    logf(1, fmt::format("the queue file is damaged; setting it aside: {}", err.text()));
    NV_RETURN_IF_ERROR(st_->SetAside(nowMs()));
    Count(st, "store_reset", 1);
    // Starts again from st, which drops whatever the failed run counted but keeps the store_reset
    // just added.
    attempt = st;
    err = st_->Update([&](store::Tx& tx) -> Error {
      // The new file holds no property snapshots, so the current one is written first. Without it,
      // records that name this version would refer to nothing.
      NV_RETURN_IF_ERROR(tx.PutSnapshot(attempt.props_version, attempt.props.value_or(std::vector<store::Prop>{})));
      return step(tx, attempt);
    });
  }
  if (err) return err;
  st = std::move(attempt);
  return {};
}

// Saves a change in one transaction and adopts it in memory only afterwards. A failure leaves s_,
// sess_ and queued_ untouched, so memory does not run ahead of the disk.
Error Core::commit(Change& ch) {
  // Snapshots are numbered. A change from version 4 writes snapshot 5 and its records carry 5,
  // while records already queued keep pointing at 4.
  if (ch.props_changed) ch.s.props_version += 1;
  ch.s.session = ch.sess.Stored();
  std::uint64_t count = 0;
  const bool props_changed = ch.props_changed;
  NV_RETURN_IF_ERROR(update(ch.s, [&](store::Tx& tx, store::State& st) -> Error {
    if (props_changed) {
      NV_RETURN_IF_ERROR(tx.PutSnapshot(st.props_version, st.props.value_or(std::vector<store::Prop>{})));
    }
    // Each record is copied before its version is set, so the change's own list is intact if
    // update has to run the step again.
    for (auto rec : ch.events) {
      rec.props = st.props_version;
      store::Appended a = tx.Append(rec);
      // Evictions are counted before the error is looked at, and the unsigned number is capped so
      // that it fits the signed counter.
      Count(st, "evicted", static_cast<std::int64_t>(std::min<std::uint64_t>(a.evicted, INT64_MAX)));
      if (a.err) return a.err;
    }
    NV_RETURN_IF_ERROR(tx.PruneSnapshots(st.props_version));
    NV_RETURN_IF_ERROR(tx.PutState(st));
    auto n = tx.Count();
    if (!n.ok()) return n.error();
    count = *n;
    return {};
  }));
  s_ = ch.s;
  sess_ = ch.sess;
  queued_ = static_cast<std::int64_t>(count);
  // In debug mode new events ask for an upload a second later. Otherwise commit asks for nothing,
  // and the operations that want one do so themselves.
  if (opt_.debug && !ch.events.empty()) ask(SatAdd(nowMs(), 1'000));
  return {};
}

// When the session has run out by t, removes the session properties. Operations call it before
// adding events, so those events do not refer to a finished session.
void Core::expire(Change& ch, std::int64_t t) {
  if (!ch.sess.Expire(t)) return;
  auto props = ch.s.props.value_or(std::vector<store::Prop>{});
  bool removed = false;
  // RemoveProp stands on the left of the || so that it runs for all three names. The other way
  // round, the first removal would skip the rest.
  for (const char* name : {"_sid", "_sno", "_se"}) removed = RemoveProp(props, name) || removed;
  if (removed) {
    ch.s.props = std::move(props);
    ch.props_changed = true;
  }
}

Error Core::firstOpen(std::int64_t t) {
  Change ch = begin();
  auto props = ch.s.props.value_or(std::vector<store::Prop>{});
  // Rounds up to a whole hour: 3,600,001 becomes 7,200,000, while exactly 3,600,000 stays as it
  // is.
  std::int64_t fot = SatAdd(id_.first_open_ms, 3'599'999) / 3'600'000 * 3'600'000;
  SetOwn(props, "_fi", 0, t);
  SetOwn(props, "_fot", fot, t);
  SetOwn(props, "_lte", 1, t);
  SetOwn(props, "_se", 1, t);
  SetOwn(props, "_npa", 0, t);
  ch.s.props = std::move(props);
  ch.props_changed = true;
  // The session keeps the same two values as the _lte and _se properties, so both have to be set
  // together.
  ch.sess.lte = 1;
  ch.sess.se = 1;
  // Storing both versions now keeps the next start from treating them as an update.
  ch.s.last_app_version = opt_.app_version;
  ch.s.last_os_version = dev_.os_version;
  // This is the record added with keep set. The returned reference is used at once, before the
  // second add can move it.
  add(ch, "_f", {P("_o", std::string("auto")), P("_r", 1), P("_uwa", 1), P("_pfo", 0), P("_c", 1)}, t, true)
      .event.set_field_6(t);
  add(ch, "_e", {P("_et", 1), P("_o", std::string("auto"))}, t, false);
  NV_RETURN_IF_ERROR(commit(ch));
  ask(SatAdd(t, 5'000));
  return {};
}

// Compares the stored versions with the current ones. Going from "1.0.0" to "1.1.0" records _au
// with _pv "1.0.0", while an empty stored version is just filled in without an event.
Error Core::updates(std::int64_t t) {
  if (s_.collection_disabled) return {};
  Change ch = begin();
  expire(ch, t);
  bool changed = false;
  if (opt_.app_version != ch.s.last_app_version) {
    if (!ch.s.last_app_version.empty()) {
      add(ch, "_au", {P("_pv", ch.s.last_app_version), P("_o", std::string("auto"))}, t, false);
    }
    ch.s.last_app_version = opt_.app_version;
    changed = true;
  }
  // An OS version that could not be found is ignored, so the last known one stays for a later
  // start to compare with.
  if (!dev_.os_version.empty() && dev_.os_version != ch.s.last_os_version) {
    if (!ch.s.last_os_version.empty()) {
      add(ch, "_ou", {P("_po", ch.s.last_os_version), P("_o", std::string("auto"))}, t, false);
    }
    ch.s.last_os_version = dev_.os_version;
    changed = true;
  }
  // Leaving here also drops the expiry done on the copy. Nothing is lost, because the next
  // recording operation that calls expire works it out again.
  if (!changed) return {};
  return commit(ch);
}

// Checks the event, then stores it together with the problem counts. A refused event still
// commits, so that its count and any session expiry are saved. A storage error is returned ahead
// of the list of problems.
Error Core::logEvent(std::string_view name, const guard::Params& params) {
  if (closed_) return ErrClientClosed;
  if (s_.collection_disabled) return {};
  guard::EventResult checked = guard::Event(name, params);
  std::int64_t t = nowMs();
  Change ch = begin();
  for (const auto& p : checked.problems) Count(ch.s, CounterOf(p.kind), 1);
  expire(ch, t);
  if (checked.accepted) {
    std::vector<guard::Param> ps = checked.params;
    ps.push_back(P("_o", std::string("app")));
    // Screen fields are added only in the foreground and once the screen's own _vs event is
    // recorded, so an event does not name a screen that has not been reported yet.
    if (screenTracking() && !screen_due_ && ch.sess.foreground) {
      ps.push_back(P("_si", screen_id_));
      ps.push_back(P("_sc", opt_.screen_class));
    }
    add(ch, std::string(name), std::move(ps), t, false);
    ch.sess.Touch(t);
  }
  NV_RETURN_IF_ERROR(commit(ch));
  return problemsErr(checked.problems);
}

Error Core::setUserProperty(std::string_view name, const std::optional<std::string>& value) {
  if (closed_) return ErrClientClosed;
  if (s_.collection_disabled) return {};
  std::int64_t t = nowMs();
  Change ch = begin();
  expire(ch, t);
  auto props = ch.s.props.value_or(std::vector<store::Prop>{});
  std::vector<guard::Problem> problems;
  if (value) {
    guard::PropertyResult checked = guard::UserProperty(name, *value);
    problems = checked.problems;
    // Names starting with an underscore are the core's own and do not count towards the limit.
    std::size_t custom = std::count_if(props.begin(), props.end(),
                                       [](const store::Prop& p) { return p.name.empty() || p.name[0] != '_'; });
    bool exists = std::any_of(props.begin(), props.end(), [&](const store::Prop& p) { return p.name == name; });
    // Only a new name can go over the limit. With 25 custom properties stored, another name is
    // refused, but giving one of the 25 a new value still works.
    if (checked.accepted && !exists && custom >= guard::kMaxUserProperties) {
      checked.accepted = false;
      problems.push_back({guard::Kind::kRefused, fmt::format("user property {} would be the 26th", name)});
    }
    if (checked.accepted) {
      store::Prop p{.name = std::string(name), .str = checked.value, .integer = std::nullopt, .set_ms = t};
      auto it = std::find_if(props.begin(), props.end(), [&](const store::Prop& q) { return q.name == name; });
      if (it != props.end()) {
        *it = p;
      } else {
        props.push_back(p);
      }
      ch.props_changed = true;
    }
  } else if (RemoveProp(props, name)) {
    // Removing a name that is not set changes nothing, so no new snapshot version is made.
    ch.props_changed = true;
  }
  if (ch.props_changed) ch.s.props = std::move(props);
  for (const auto& p : problems) Count(ch.s, CounterOf(p.kind), 1);
  NV_RETURN_IF_ERROR(commit(ch));
  return problemsErr(problems);
}

// Enter says whether a new session begins. If so, the session properties are set before _s is
// added, and the event is stored under the snapshot that includes them.
Error Core::foreground() {
  if (closed_) return ErrClientClosed;
  if (s_.collection_disabled) return {};
  std::int64_t t = nowMs();
  Change ch = begin();
  expire(ch, t);
  if (ch.sess.Enter(t)) {
    auto props = ch.s.props.value_or(std::vector<store::Prop>{});
    SetOwn(props, "_sid", ch.sess.id, t);
    SetOwn(props, "_sno", ch.sess.no, t);
    RemoveProp(props, "_se");
    ch.s.props = std::move(props);
    ch.props_changed = true;
    add(ch, "_s", {P("_sid", ch.sess.id), P("_sno", ch.sess.no), P("_o", std::string("auto"))}, t, false);
  }
  if (screen_due_) {
    add(ch, "_vs", {P("_si", screen_id_), P("_sc", opt_.screen_class), P("_o", std::string("auto"))}, t, false);
  }
  NV_RETURN_IF_ERROR(commit(ch));
  // Cleared only after the commit, so a failed save leaves the screen due and the next foreground
  // call records it.
  screen_due_ = false;
  return {};
}

Error Core::background() {
  if (closed_) return ErrClientClosed;
  if (s_.collection_disabled) return {};
  std::int64_t t = nowMs();
  Change ch = begin();
  std::vector<guard::Param> screen;
  // The screen fields are read before Leave, because Leave works on the same session whose
  // foreground flag is tested here.
  if (screenTracking() && !screen_due_ && ch.sess.foreground) {
    screen = {P("_si", screen_id_), P("_sc", opt_.screen_class)};
  }
  std::int64_t d = ch.sess.Leave(t);
  if (d > 0) {
    auto props = ch.s.props.value_or(std::vector<store::Prop>{});
    SetOwn(props, "_lte", ch.sess.lte, t);
    SetOwn(props, "_se", ch.sess.se, t);
    ch.s.props = std::move(props);
    ch.props_changed = true;
    std::vector<guard::Param> ps = {P("_et", d), P("_o", std::string("auto"))};
    ps.insert(ps.end(), screen.begin(), screen.end());
    add(ch, "_e", std::move(ps), t, false);
  }
  NV_RETURN_IF_ERROR(commit(ch));
  // An upload is asked for a second later even if no time was recorded, so events queued earlier
  // go out when the app leaves the foreground.
  ask(SatAdd(t, 1'000));
  return {};
}

// Joins eight random bytes into one number, first byte highest: 0x80 to 0x87 give
// 0x8081828384858687, which is negative as a signed value. The screen is marked due until a _vs
// event for it has been saved.
Error Core::nextScreen() {
  std::uint8_t b[8] = {};
  if (!random_) return Error::New("msdk: no random source");
  NV_RETURN_IF_ERROR(random_(b));
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  screen_id_ = static_cast<std::int64_t>(v);
  screen_due_ = true;
  return {};
}

Error Core::newScreen() {
  if (closed_) return ErrClientClosed;
  // While a screen is still due its ID has not been reported, so repeated calls keep it instead of
  // drawing another.
  if (!screenTracking() || screen_due_) return {};
  NV_RETURN_IF_ERROR(nextScreen());
  // With collection off or the app in the background the new ID just stays due, and foreground
  // records it later.
  if (s_.collection_disabled || !sess_.foreground) return {};
  std::int64_t t = nowMs();
  Change ch = begin();
  add(ch, "_vs", {P("_si", screen_id_), P("_sc", opt_.screen_class), P("_o", std::string("auto"))}, t, false);
  ch.sess.Touch(t);
  NV_RETURN_IF_ERROR(commit(ch));
  screen_due_ = false;
  return {};
}

Error Core::reset() {
  if (closed_) return ErrClientClosed;
  // Set before the removal, so the core counts as closed even if deleting fails, and a second call
  // gets ErrClientClosed.
  closed_ = true;
  std::string dir = opt_.dir;
  // Deleting the identity is handed to Remove as a callback, so the store decides when it runs.
  // The callback holds its own copy of the directory name.
  Error err = st_->Remove([dir] { return identity::Delete(dir); });
  st_.reset();
  return err;
}

Error Core::closeStep() {
  if (closed_) return ErrClientClosed;
  closed_ = true;
  // Closed here rather than left to the destructor, which would throw the error away. The core
  // stays closed whether or not this succeeds.
  Error err = st_->Close();
  st_.reset();
  return err;
}

}  // namespace norvale::msdk
