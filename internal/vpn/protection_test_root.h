// A platform root and an install layout of the product's programs for tests of
// the protection: the service program, the network helper beside it and
// OpenVPN below it, each present or absent as a case asks.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/root.h"
#include "platform/programs/program_files.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/engine.h"

namespace norvale::vpn::testing {

class ProtectionRoot {
 public:
  ProtectionRoot() {
    char tmpl[] = "/tmp/vpn-protection-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    ::setenv(platform::kPlatformRootVariable, root_.c_str(), 1);
    std::filesystem::create_directories(ProgramDir() + "/openvpn");
    Write(ProgramDir() + "/norvale-service");
    platform::SetOwnProgramPathForTest(ProgramDir() + "/norvale-service");
    platform::wfp::SetFaultForTest(0, 0);
  }
  ~ProtectionRoot() {
    platform::wfp::SetFaultForTest(0, 0);
    platform::SetOwnProgramPathForTest("");
    (void)platform::wfp::RemoveProgramGroups(root_);
    std::filesystem::remove_all(root_);
  }

  const std::string& Root() const { return root_; }
  std::string ProgramDir() const { return root_ + "/install/bin"; }
  std::string Helper() const { return ProgramDir() + "/norvale-network"; }
  std::string OpenVpn() const { return ProgramDir() + "/openvpn/openvpn"; }

  void SetPresent(const std::string& path, bool present) {
    if (present) Write(path);
    else std::filesystem::remove(path);
  }

  static void Write(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::string root_;
};

}  // namespace norvale::vpn::testing
