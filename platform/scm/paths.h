// Where the service manager keeps its files under the platform root: one
// root-owned folder holding its socket, its lock, its database and the console
// output of the services it starts.
#pragma once

#include <string>

namespace norvale::platform::scm {

inline std::string ManagerDir(const std::string& root) { return root + "/scm"; }
inline std::string ManagerSocket(const std::string& root) { return ManagerDir(root) + "/manager.sock"; }
inline std::string ManagerLock(const std::string& root) { return ManagerDir(root) + "/manager.lock"; }
inline std::string ManagerDatabase(const std::string& root) { return ManagerDir(root) + "/services.json"; }
inline std::string ServiceOutput(const std::string& root, const std::string& name) {
  return ManagerDir(root) + "/" + name + ".out";
}

// The supervisor program's file name.
inline constexpr const char* kSupervisorName = "norvale-scm";

}  // namespace norvale::platform::scm
