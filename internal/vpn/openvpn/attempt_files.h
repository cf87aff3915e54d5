// The files of one OpenVPN server attempt: a private folder in the data
// directory ("openvpn-" and a random suffix, 0700) holding the management
// password, the relay login and the configuration (each 0600, created
// exclusively and never through a symbolic link), the program's log beside it,
// and the free loopback port for the management interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::vpn::openvpn {

// The login that the public relays share. It is not a secret of ours, but it
// is still kept out of logs and error texts; on disk it exists only in the
// attempt's auth.txt.
struct RelayLogin {
  std::string user = "qzx";
  std::string password = "qzx";
};

inline constexpr std::string_view kAttemptDirPrefix = "openvpn-";
inline constexpr std::string_view kLogName = "openvpn.log";
inline constexpr std::string_view kOpenVPNAdapterName = "Norvale OpenVPN";

// Creates <data_dir>/openvpn-XXXXXX (0700) and returns its path.
Result<std::string> CreateAttemptDirectory(const std::string& data_dir);
// Removes the folder and everything in it.
Error RemoveAttemptDirectory(const std::string& dir);

// Creates `path` (0600, O_EXCL, O_NOFOLLOW) and writes `data` whole.
Error WritePrivateFile(const std::string& path, std::string_view data);

// 64 lower-case hexadecimal characters from 32 random bytes.
Result<std::string> NewManagementPassword();

// A free TCP port on 127.0.0.1: bind port 0, read the port, close.
Result<int> ChooseManagementPort();

// <data_dir>/openvpn.log, opened for writing, created or truncated, 0600.
Result<platform::ScopedFd> OpenAttemptLog(const std::string& data_dir);

// The configuration text that follows the kept profile lines.
struct ConnectionConfig {
  std::string kept;             // SanitizeProfile's kept text (ends with LF)
  std::string transport;        // "udp4" or "tcp4-client"
  std::string server_ip;
  int port = 0;
  std::string local_address;    // the physical adapter's address
  std::string auth_path;        // full path of auth.txt
  int management_port = 0;
  std::string management_path;  // full path of management.txt
  // Empty: the form for the TAP adapter "Norvale OpenVPN". Otherwise the
  // Linux form, which names this TUN device instead (openvpn 2.6 on Linux
  // knows no "windows-driver" and takes "dev-node" for the clone device's path).
  std::string device_name;
};
std::string ConnectionConfigText(const ConnectionConfig& config);

}  // namespace norvale::vpn::openvpn
