// The MASQUE service lab shared by the service-process tests and the
// benchmark: the client/peer topology, a fresh platform root holding the test
// build of norvale-service (pointed at the peer's stand-ins through
// "lab/masque.json") and its service manager, a saved state that allows a
// connection, and the views a test needs: requests on the service's pipe, its
// log, the tunnel adapter, its routes, the DNS rule and the filter set, and a
// hold that stops the service's attempt between its handshake and set-up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "internal/vpn/dns_rule.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/registry/registry.h"
#include "platform/scm/client.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/object_set.h"
#include "testing/service/process.h"
#include "testing/service/service_pipe.h"
#include "testing/topology/topology.h"

namespace norvale::vpn::testing {

namespace top = norvale::testing::topology;

using norvale::testing::service::Locked;
using norvale::testing::service::PollUntil;

class ServiceLab {
 public:
  ~ServiceLab() {
    if (!root_.empty()) {
      Run("--uninstall");
      PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); });
      (void)platform::wfp::RemoveProgramGroups(root_);
    }
    topology_.reset();
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }

  // Builds the topology and the platform root, installs the service and
  // starts it; the error names the step that failed.
  struct Options {
    bool kill_switch = false;
    bool desired_connected = false;
    // Files planted in the data directory before the first start (name, text).
    std::vector<std::pair<std::string, std::string>> data_files;
  };
  Error Start(bool kill_switch) { return Start(Options{.kill_switch = kill_switch}); }
  Error Start(const Options& options) {
    const bool kill_switch = options.kill_switch;
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/norvale-masque-lab-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error::Sys(errno, "mkdtemp");
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    auto topology = top::Topology::Start({.peer_program = NORVALE_TOPOLOGY_PEER, .work_dir = work_});
    if (!topology.ok()) return Wrap(topology.error(), "topology");
    topology_ = std::move(*topology);

    root_ = work_ + "/root";
    const fs::path program_dir = fs::path(root_) / "Program Files" / "Norvale" / "service";
    fs::create_directories(program_dir);
    fs::create_directories(root_ + "/lab");
    program_ = (program_dir / "norvale-service").string();
    fs::copy_file(NORVALE_LAB_SERVICE, program_);
    fs::copy_file(NORVALE_SCM_PROGRAM, program_dir / "norvale-scm");
    {
      std::ofstream lab(root_ + "/lab/masque.json");
      lab << json::Value{{"origin", topology_->registration_origin()},
                         {"caFile", work_ + "/ca.pem"},
                         {"serverName", top::kMasqueServerName},
                         {"connectUri", top::kMasqueConnectUri},
                         {"port", top::kMasquePort}}
                 .dump();
    }
    // Set-up done and connections allowed by the remote configuration, as a
    // service that has run before would have saved them.
    const std::string data = root_ + "/ProgramData/Norvale";
    fs::create_directories(data);
    ::chmod((root_ + "/ProgramData").c_str(), 0755);
    ::chmod(data.c_str(), 0700);
    auto plant = [&](const std::string& name, const std::string& text) -> Error {
      int fd = ::open((data + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return Error::Sys(errno, name);
      bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return written ? Error() : Error::New(name + ": short write");
    };
    {
      const std::string state =
          json::Value{{"autoConnect", options.desired_connected},  // a wanted connection survives the new boot
                      {"killSwitch", kill_switch},
                      {"appBypass", true},
                      {"setupComplete", true},
                      {"desiredConnected", options.desired_connected},
                      {"intent", {{"mode", "fastest"}}},
                      {"config", {{"a", true}}}}
              .dump();
      if (auto err = plant("state.json", state)) return err;
    }
    for (const auto& [name, text] : options.data_files)
      if (auto err = plant(name, text)) return err;
    // The service manager detaches from the verb that starts it; as this
    // process's orphan it stays a descendant of the namespace's maker, which
    // is how the platform layer knows it runs in a test's namespace (and
    // enforces the filters there).
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Error::Sys(errno, "child subreaper");

    if (Run("--install") != 0) return Error::New("install failed");
    if (Run("--ensure-running") != 0) return Error::New("start failed");
    if (!PollUntil([&] { return !State().empty(); })) return Error::New("no status from the service");
    return {};
  }

  // Puts a file into the data directory (owner only), as a run could have
  // left it.
  Error PlantDataFile(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/ProgramData/Norvale/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::Sys(errno, name);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written ? Error() : Error::New(name + ": short write");
  }

  // While held (true), the service's MASQUE attempts stop once their
  // handshake is done, before the tunnel's routes and DNS are set, and wait
  // there (masque_lab_service); false lets a held attempt go on. Either way a
  // mark of an earlier hold is removed.
  void HoldBeforeSetup(bool hold) {
    const std::string file = root_ + "/lab/hold-before-setup";
    if (hold) {
      std::ofstream(file) << "hold\n";
    } else {
      ::unlink(file.c_str());
    }
    ::unlink((root_ + "/lab/held-before-setup").c_str());
  }
  // The process id of the service whose attempt waits before set-up; 0 when
  // none does yet.
  std::int64_t HeldBeforeSetup() {
    std::ifstream in(root_ + "/lab/held-before-setup");
    std::int64_t pid = 0;
    return in >> pid ? pid : 0;
  }

  top::Topology& topology() { return *topology_; }
  const std::string& root() const { return root_; }

  // Runs one of the service program's verbs; its exit status.
  int Run(const std::string& verb) {
    const std::string cmd = "env -i PATH=/usr/bin:/bin NORVALE_PLATFORM_ROOT='" + root_ + "' '" + program_ +
                            "' " + verb + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // One request on the service's pipe; the answer line, or "" when none came.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    return ::norvale::testing::service::PipeCall(root_, method, params);
  }

  // The "result" of a "status" request; null when there was none.
  json::Value Status() { return ::norvale::testing::service::Status(root_); }
  std::string State() { return ::norvale::testing::service::State(root_); }

  std::int64_t ServicePid() { return ::norvale::testing::service::ProcessId(root_); }

  std::string Log() {
    std::ifstream in(root_ + "/ProgramData/Norvale/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The tunnel adapter's interface index and LUID; 0 when there is none.
  static std::uint32_t TunIndex() {
    auto rows = iphelper::SystemIpHelper().AdapterNames();
    if (!rows.ok()) return 0;
    for (const auto& r : *rows)
      if (r.friendly_name == "Norvale MASQUE") return r.index;
    return 0;
  }
  static std::uint64_t TunLuid() {
    std::uint32_t index = TunIndex();
    if (index == 0) return 0;
    auto luid = iphelper::SystemIpHelper().LuidFromIndex(index);
    return luid.ok() ? *luid : 0;
  }
  static bool TunHasAddress(const std::string& address) {
    std::uint64_t luid = TunLuid();
    return luid != 0 && iphelper::SystemIpHelper().UnicastAddressEntry(luid, address).ok();
  }
  // The half-default routes (0.0.0.0/1 and 128.0.0.0/1) on any interface.
  static int HalfDefaultRoutes() {
    int found = 0;
    auto rows = iphelper::SystemIpHelper().Routes();
    if (!rows.ok()) return -1;
    for (const auto& r : *rows)
      if (r.prefix_length == 1 && (r.destination == "0.0.0.0" || r.destination == "128.0.0.0")) ++found;
    return found;
  }

  bool DnsRulePresent() {
    auto registry = platform::registry::OpenMachineRegistry(root_);
    return registry.ok() && (*registry)->OpenKey(kDnsPolicyRuleKey, platform::registry::kKeyRead).ok();
  }

  // The committed filters: how many, and how many name `luid` in a condition.
  struct Filters {
    std::size_t count = 0;
    std::size_t naming_luid = 0;
  };
  Filters FiltersFor(std::uint64_t luid) {
    Filters f;
    auto set = platform::wfp::LoadObjectSet(root_);
    if (!set.ok()) return f;
    f.count = set->filters.size();
    for (const auto& filter : set->filters)
      for (const auto& c : filter.conditions)
        if (luid != 0 && c.number == luid) {
          ++f.naming_luid;
          break;
        }
    return f;
  }

 private:

  std::string work_;
  std::string root_;
  std::string program_;
  std::unique_ptr<top::Topology> topology_;
};

}  // namespace norvale::vpn::testing
