// The heart of the service manager: the registered services with their
// configuration, failure actions and access lists (kept in the manager's
// database), their run-time status and process, the access check of every
// request, and recovery after a failure. Processes are started through a
// launcher and reported back by the supervisor's watch loop, so tests drive
// the whole table in-process on a fake clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/scm/access.h"
#include "platform/scm/recovery.h"
#include "platform/scm/records.h"
#include "platform/scm/wire.h"

namespace norvale::platform::scm {

// A started service program.
class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;
  virtual std::int64_t pid() const = 0;
  // Hands the service a control request with the status it currently has.
  virtual Error SendControl(std::uint32_t control, std::uint32_t event_type, const ServiceStatus& current) = 0;
};

// Starts service programs with their control channel.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::shared_ptr<ServiceProcess>> Launch(const std::string& name,
                                                         const std::vector<std::string>& argv) = 0;
};

// One registered service as the database keeps it.
struct ServiceRecord {
  ServiceConfig config;
  FailureActions failure_actions;
  bool failure_actions_flag = false;
  SecurityDescriptor security;
};
void DescribeJson(json::Members& m, ServiceRecord& r);

// The database: every registered service, and the boot it was last written in.
struct ServiceDatabase {
  std::string boot_id;
  std::map<std::string, ServiceRecord> services;
};
void DescribeJson(json::Members& m, ServiceDatabase& d);

class ServiceTable {
 public:
  // `database_path` is read by Load and rewritten after every change.
  ServiceTable(std::string database_path, ProcessLauncher& launcher, Clock& clock);
  ~ServiceTable();
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // Reads the database (absent: empty). When it was written in another boot
  // than `boot_id`, starts every automatic service, as a machine start would.
  Error Load(const std::string& boot_id);

  Reply Handle(const Caller& caller, const Request& request);

  // A service process reported its status.
  void OnStatus(std::int64_t pid, const ServiceStatus& reported);
  // A service process ended.
  void OnExit(std::int64_t pid);

  // No service is registered (so no recovery can be pending either).
  bool Idle() const;

 private:
  struct Entry {
    ServiceRecord record;
    bool marked_for_delete = false;
    ServiceStatus status;
    std::shared_ptr<ServiceProcess> process;
    bool reported_stopped = false;
    FailureCounter failures;
    std::unique_ptr<Timer> restart;
  };

  Reply HandleLocked(const Caller& caller, const Request& request);
  std::uint32_t StartLocked(const std::string& name, Entry& entry);
  std::uint32_t ControlLocked(Entry& entry, const Request& request, Reply& reply);
  void RecoverLocked(const std::string& name, Entry& entry);
  Entry* FindByPid(std::int64_t pid, std::string* name);
  std::uint32_t SaveLocked();

  mutable std::mutex mu_;
  const std::string path_;
  ProcessLauncher& launcher_;
  Clock& clock_;
  std::string boot_id_;
  std::map<std::string, Entry> services_;
};

}  // namespace norvale::platform::scm
