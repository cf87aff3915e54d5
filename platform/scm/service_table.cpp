/*
 * Holds the installed services, answers requests on them and follows their processes from launch
 * to exit. Handle takes the lock and HandleLocked finds the right an operation needs, checks it
 * against the service's descriptor, then changes the record or goes on to StartLocked or
 * ControlLocked. OnStatus and OnExit bring a process's reports and its end back into the same
 * entries, and a failed exit may schedule a restart. One mutex guards the table, and the methods
 * ending in Locked expect it to be held. Load replaces the whole table, so it belongs before any
 * request.
 */
#include "platform/scm/service_table.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "platform/fs/atomic_file.h"
#include "platform/scm/command_line.h"

namespace norvale::platform::scm {

void DescribeJson(json::Members& m, ServiceRecord& r) {
  m.Field("config", r.config);
  m.Field("failureActions", r.failure_actions);
  m.Field("failureActionsFlag", r.failure_actions_flag);
  m.Field("security", r.security);
}

// The boot id is stored with the services so that Load can tell a new boot from a mere restart of
// the manager.
void DescribeJson(json::Members& m, ServiceDatabase& d) {
  m.Field("bootId", d.boot_id);
  m.Field("services", d.services);
}

namespace {

constexpr std::uint32_t kErrorWriteFault = 29;
// 4 × 1,048,576 = 4,194,304 bytes, the limit Load gives the JSON reader.
constexpr std::size_t kMaxDatabaseBytes = 4 << 20;

// The built-in service has no table entry, so creation, requests and dependency checks each single
// it out by name.
bool IsBuiltIn(const std::string& name) { return name == kBuiltInBfe; }

ServiceStatus BuiltInStatus() {
  return ServiceStatus{.state = kStateRunning, .controls_accepted = kAcceptStop | kAcceptShutdown};
}

// What an operation needs of the caller on the named service.
std::uint32_t RightFor(const std::string& op, const Request& r) {
  // The caller names the access it wants. An open that asks for 0 yields no right and is refused
  // in HandleLocked.
  if (op == kOpOpen || op == kOpCreate) return r.access;
  if (op == kOpQueryConfig || op == kOpQueryFailureActions) return kServiceQueryConfig;
  if (op == kOpChangeConfig || op == kOpSetFailureActionsFlag) return kServiceChangeConfig;
  if (op == kOpSetFailureActions) {
    // A restart action makes the manager start the service later, so setting one also takes the
    // right to start it.
    bool restarts = false;
    if (r.failure_actions) {
      for (const auto& a : r.failure_actions->actions) restarts |= a.type == kActionRestart;
    }
    return kServiceChangeConfig | (restarts ? kServiceStart : 0);
  }
  if (op == kOpQuerySecurity) return kReadControl;
  if (op == kOpSetSecurity) return kWriteDac;
  if (op == kOpQueryStatus) return kServiceQueryStatus;
  if (op == kOpStart) return kServiceStart;
  if (op == kOpDelete) return kDelete;
  if (op == kOpControl) {
    if (r.control == kControlStop) return kServiceStop;
    if (r.control == kControlInterrogate) return kServiceInterrogate;
    // Code 200 falls in this range; 300 gets 0, which HandleLocked answers with
    // kErrorInvalidServiceControl.
    if (r.control >= 128 && r.control <= 255) return kServiceUserDefinedControl;
    return 0;
  }
  return 0;
}

}  // namespace

ServiceTable::ServiceTable(std::string database_path, ProcessLauncher& launcher, Clock& clock)
    : path_(std::move(database_path)), launcher_(launcher), clock_(clock) {}

ServiceTable::~ServiceTable() {
  std::lock_guard lock(mu_);
  for (auto& [name, entry] : services_) {
    // The restart callback captures this table.
    if (entry.restart) entry.restart->Stop();
  }
}

Error ServiceTable::Load(const std::string& boot_id) {
  std::lock_guard lock(mu_);
  ServiceDatabase db;
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // A database that can't be parsed ends Load before the table or the file is changed.
    if (Error err = json::Read(text.str(), db, {.max_bytes = kMaxDatabaseBytes})) {
      return Errorf("read service database: {}", err);
    }
  }
  // A database without a boot id, such as a fresh one, doesn't count as a new boot. With "a"
  // stored and "b" passed in, the automatic services are started.
  const bool new_boot = !db.boot_id.empty() && db.boot_id != boot_id;
  boot_id_ = boot_id;
  services_.clear();
  for (auto& [name, record] : db.services) services_[name].record = std::move(record);
  if (new_boot) {
    for (auto& [name, entry] : services_) {
      if (entry.record.config.start_type == kStartAuto) {
        if (std::uint32_t code = StartLocked(name, entry)) Logf("start {} at boot: {}", name, ScmErrorText(code));
      }
    }
  }
  // Saved even when nothing was started, so that the new boot id is stored and another Load in
  // this boot won't start the services again.
  if (std::uint32_t code = SaveLocked()) return ScmError(code);
  return {};
}

// Stores the records alone; status, process, failure count and delete mark live in memory.
// HandleLocked undoes its change when this returns anything but 0.
std::uint32_t ServiceTable::SaveLocked() {
  ServiceDatabase db{.boot_id = boot_id_};
  for (const auto& [name, entry] : services_) db.services[name] = entry.record;
  if (Error err = WriteFileAtomic(path_, json::Write(db), ".services-")) {
    Logf("save service database: {}", err);
    return kErrorWriteFault;
  }
  return 0;
}

bool ServiceTable::Idle() const {
  std::lock_guard lock(mu_);
  return services_.empty();
}

Reply ServiceTable::Handle(const Caller& caller, const Request& request) {
  std::lock_guard lock(mu_);
  return HandleLocked(caller, request);
}

Reply ServiceTable::HandleLocked(const Caller& caller, const Request& r) {
  Reply reply;
  if (r.op == kOpConnect) {
    // Any requested bit outside kManagerUserAccess is enough to refuse an ordinary caller.
    if (!caller.administrator() && (r.access & ~kManagerUserAccess) != 0) reply.code = kErrorAccessDenied;
    return reply;
  }
  if (r.op == kOpCreate) {
    if (!caller.administrator()) return Reply{.code = kErrorAccessDenied};
    // The name becomes part of a file name in ServiceOutput, so it may not contain path
    // separators.
    if (r.name.empty() || r.name.find_first_of("/\\") != std::string::npos || !r.config ||
        r.config->binary_path.empty()) {
      return Reply{.code = kErrorInvalidParameter};
    }
    if (IsBuiltIn(r.name) || services_.contains(r.name)) return Reply{.code = kErrorServiceExists};
    Entry& entry = services_[r.name];
    entry.record.config = *r.config;
    // Replaces whatever account the request carried.
    entry.record.config.service_start_name = "LocalSystem";
    entry.record.security = NewServiceSecurity();
    if (std::uint32_t code = SaveLocked()) {
      services_.erase(r.name);
      return Reply{.code = code};
    }
    if (!AccessGranted(entry.record.security, caller, r.access)) return Reply{.code = kErrorAccessDenied};
    return reply;
  }

  // Worked out before the lookup, because the built-in service is held to a fixed access mask and
  // not to a descriptor.
  const std::uint32_t right = RightFor(r.op, r);
  if (IsBuiltIn(r.name)) {
    // The base filtering engine: always running, only to be looked at.
    if ((right & ~kServiceQueryAccess) != 0 || right == 0) return Reply{.code = kErrorAccessDenied};
    if (r.op == kOpQueryStatus) reply.status = BuiltInStatus();
    if (r.op == kOpQueryConfig) reply.config = ServiceConfig{.start_type = kStartAuto, .display_name = kBuiltInBfe};
    return reply;
  }
  auto it = services_.find(r.name);
  if (it == services_.end()) return Reply{.code = kErrorServiceDoesNotExist};
  Entry& entry = it->second;
  // Without a right the operation can't be checked, so it is refused here; control requests get a
  // code of their own.
  if (right == 0 && r.op != kOpControl) return Reply{.code = kErrorInvalidParameter};
  if (right == 0) return Reply{.code = kErrorInvalidServiceControl};
  if (!AccessGranted(entry.record.security, caller, right)) return Reply{.code = kErrorAccessDenied};

  if (r.op == kOpOpen) return reply;
  if (r.op == kOpQueryConfig) {
    reply.config = entry.record.config;
    return reply;
  }
  if (r.op == kOpChangeConfig) {
    if (!r.change) return Reply{.code = kErrorInvalidParameter};
    if (entry.marked_for_delete) return Reply{.code = kErrorServiceMarkedForDelete};
    // The change is made in place and judged by its result, so this copy is needed to go back when
    // the path ends up empty or the save fails.
    const ServiceConfig before = entry.record.config;
    r.change->ApplyTo(entry.record.config);
    if (entry.record.config.binary_path.empty()) {
      entry.record.config = before;
      return Reply{.code = kErrorInvalidParameter};
    }
    if (std::uint32_t code = SaveLocked()) {
      entry.record.config = before;
      return Reply{.code = code};
    }
    // Disabling also cancels a restart already scheduled, but only after the save, so a failed
    // change leaves the timer running.
    if (entry.record.config.start_type == kStartDisabled && entry.restart) {
      entry.restart->Stop();
      entry.restart.reset();
    }
    return reply;
  }
  if (r.op == kOpQueryFailureActions) {
    reply.failure_actions = entry.record.failure_actions;
    reply.flag = entry.record.failure_actions_flag;
    return reply;
  }
  if (r.op == kOpSetFailureActions || r.op == kOpSetFailureActionsFlag || r.op == kOpSetSecurity) {
    // A copy of the whole record gives all three operations the same way back after a failed save.
    const ServiceRecord before = entry.record;
    if (r.op == kOpSetFailureActions) {
      if (!r.failure_actions) return Reply{.code = kErrorInvalidParameter};
      entry.record.failure_actions = *r.failure_actions;
    } else if (r.op == kOpSetFailureActionsFlag) {
      entry.record.failure_actions_flag = r.flag;
    } else {
      // Only the access list is replaced; owner and group stay.
      if (!r.security) return Reply{.code = kErrorInvalidParameter};
      entry.record.security.dacl_present = r.security->dacl_present;
      entry.record.security.dacl = r.security->dacl;
    }
    if (std::uint32_t code = SaveLocked()) {
      entry.record = before;
      return Reply{.code = code};
    }
    return reply;
  }
  if (r.op == kOpQuerySecurity) {
    reply.security = entry.record.security;
    return reply;
  }
  if (r.op == kOpQueryStatus) {
    reply.status = entry.status;
    return reply;
  }
  if (r.op == kOpStart) {
    reply.code = StartLocked(r.name, entry);
    return reply;
  }
  if (r.op == kOpControl) {
    reply.code = ControlLocked(entry, r, reply);
    return reply;
  }
  if (r.op == kOpDelete) {
    if (entry.marked_for_delete) return Reply{.code = kErrorServiceMarkedForDelete};
    // While the process lives, the record stays in the table and OnExit removes it. Until then
    // starts, configuration changes and further deletes get kErrorServiceMarkedForDelete.
    if (entry.process) {
      entry.marked_for_delete = true;  // removed once it has stopped
      return reply;
    }
    // A waiting restart looks its service up by name, so left alone it could start a new service
    // created under the same name.
    if (entry.restart) entry.restart->Stop();
    // Copied out first, because the erase destroys what `entry` refers to. After a failed save the
    // record goes back into a fresh entry.
    ServiceRecord kept = entry.record;
    services_.erase(it);
    if (std::uint32_t code = SaveLocked()) {
      services_[r.name].record = std::move(kept);
      return Reply{.code = code};
    }
    return reply;
  }
  return Reply{.code = kErrorInvalidParameter};
}

// Returns 0 once the process is launched, not once the service runs: the state is then start
// pending, and OnStatus moves it on from the service's reports.
std::uint32_t ServiceTable::StartLocked(const std::string& name, Entry& entry) {
  if (entry.marked_for_delete) return kErrorServiceMarkedForDelete;
  if (entry.record.config.start_type == kStartDisabled) return kErrorServiceDisabled;
  if (entry.process || entry.status.state != kStateStopped) return kErrorServiceAlreadyRunning;
  // Dependencies must already be running, as none is started from here; one that is still start
  // pending fails the check.
  for (const std::string& dep : entry.record.config.dependencies) {
    if (IsBuiltIn(dep)) continue;
    auto it = services_.find(dep);
    if (it == services_.end()) return kErrorServiceDependencyDeleted;
    if (it->second.status.state != kStateRunning) return kErrorServiceDependencyFail;
  }
  auto argv = SplitCommandLine(entry.record.config.binary_path);
  if (!argv.ok()) return kErrorFileNotFound;
  // This start takes the place of a waiting restart. The timer goes only after the checks above,
  // so a start they refuse leaves it in place.
  if (entry.restart) {
    entry.restart->Stop();
    entry.restart.reset();
  }
  auto process = launcher_.Launch(name, *argv);
  if (!process.ok()) {
    Logf("start {}: {}", name, process.error());
    // Any other launch failure, such as an output file that can't be opened, is also answered as
    // file not found; the log has the actual error.
    const auto sys = process.error().SysCode();
    if (sys == EACCES || sys == EPERM) return kErrorAccessDenied;
    return kErrorFileNotFound;
  }
  entry.process = *process;
  // Otherwise a stop reported by the previous run would make a crash of this one look like a
  // reported stop.
  entry.reported_stopped = false;
  entry.status = ServiceStatus{.state = kStateStartPending, .process_id = entry.process->pid()};
  return 0;
}

std::uint32_t ServiceTable::ControlLocked(Entry& entry, const Request& r, Reply& reply) {
  if (!entry.process || entry.status.state == kStateStopped) return kErrorServiceNotActive;
  // Handled before the pending check, so it works while the service is starting or stopping. The
  // answer is the last known status, and a failed send is merely logged.
  if (r.control == kControlInterrogate) {
    reply.status = entry.status;
    if (Error err = entry.process->SendControl(r.control, r.event_type, entry.status)) {
      Logf("interrogate: {}", err);
    }
    return 0;
  }
  if (entry.status.state == kStateStartPending || entry.status.state == kStateStopPending) {
    return kErrorServiceCannotAcceptControl;
  }
  // Stop is the one control checked against what the service accepts; user-defined codes are sent
  // on without such a check.
  if (r.control == kControlStop && (entry.status.controls_accepted & kAcceptStop) == 0) {
    return kErrorInvalidServiceControl;
  }
  if (Error err = entry.process->SendControl(r.control, r.event_type, entry.status)) {
    Logf("send control {}: {}", r.control, err);
    return kErrorServiceRequestTimeout;
  }
  // This is the status from before the control took effect; what the service makes of it arrives
  // later through OnStatus.
  reply.status = entry.status;
  return 0;
}

// Looks only at entries that hold a process, so a report arriving after OnExit has dropped it
// finds nothing. `name` is written on a match alone.
ServiceTable::Entry* ServiceTable::FindByPid(std::int64_t pid, std::string* name) {
  for (auto& [n, entry] : services_) {
    if (entry.process && entry.process->pid() == pid) {
      *name = n;
      return &entry;
    }
  }
  return nullptr;
}

void ServiceTable::OnStatus(std::int64_t pid, const ServiceStatus& reported) {
  std::lock_guard lock(mu_);
  std::string name;
  Entry* entry = FindByPid(pid, &name);
  if (!entry) return;
  // The reported process id isn't copied: the entry was found by `pid` and keeps the one from its
  // launch.
  entry->status.controls_accepted = reported.controls_accepted;
  entry->status.wait_hint_ms = reported.wait_hint_ms;
  entry->status.win32_exit_code = reported.win32_exit_code;
  entry->status.service_exit_code = reported.service_exit_code;
  if (reported.state == kStateStopped) {
    // Stopped for good once the process has gone.
    entry->reported_stopped = true;
    // Until OnExit runs, queries show stop pending and ControlLocked turns down everything but
    // interrogate.
    entry->status.state = kStateStopPending;
    entry->status.controls_accepted = 0;
  } else if (reported.state >= kStateStartPending && reported.state <= 7) {
    // Reports with a state outside the range leave the state as it was, though their exit codes
    // and wait hint have already been taken over.
    entry->status.state = reported.state;
  }
}

void ServiceTable::OnExit(std::int64_t pid) {
  std::lock_guard lock(mu_);
  std::string name;
  Entry* entry = FindByPid(pid, &name);
  if (!entry) return;
  bool failed = false;
  // Leaving without a stopped report is always a failure. After a report it takes a nonzero code
  // and the flag: code 5 with the flag off starts no recovery.
  if (!entry->reported_stopped) {
    entry->status.win32_exit_code = kErrorProcessAborted;
    entry->status.service_exit_code = 0;
    failed = true;
  } else {
    failed = entry->status.win32_exit_code != 0 && entry->record.failure_actions_flag;
  }
  // StartLocked refuses a service that holds a process or isn't stopped, so both are settled
  // before any recovery.
  entry->process.reset();
  entry->status.state = kStateStopped;
  entry->status.controls_accepted = 0;
  entry->status.wait_hint_ms = 0;
  entry->status.process_id = 0;
  if (entry->marked_for_delete) {
    if (entry->restart) entry->restart->Stop();
    // `entry` is invalid from here on, hence the return before recovery.
    services_.erase(name);
    SaveLocked();
    return;
  }
  if (failed) RecoverLocked(name, *entry);
}

void ServiceTable::RecoverLocked(const std::string& name, Entry& entry) {
  if (entry.record.config.start_type == kStartDisabled) return;
  // Asked even if no restart follows, since this call is what counts the failure.
  auto action = entry.failures.Next(entry.record.failure_actions, clock_.Steady());
  Logf("service {} failed ({} failure(s))", name, entry.failures.count());
  if (!action || action->type != kActionRestart) return;
  // Captures the name, not the entry, which may be erased before the delay is over; the callback
  // looks it up again under the lock.
  entry.restart = clock_.AfterFunc(std::chrono::milliseconds(action->delay_ms), [this, name] {
    std::lock_guard lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    Entry& e = it->second;
    e.restart.reset();
    // During the delay the service may have been started by request or disabled.
    if (e.process || e.record.config.start_type == kStartDisabled) return;
    // A restart that fails here is logged and not tried again, because only the exit of a process
    // leads to recovery.
    if (std::uint32_t code = StartLocked(name, e)) Logf("restart {}: {}", name, ScmErrorText(code));
  });
}

}  // namespace norvale::platform::scm
