// A scripted stand-in for the OpenVPN management interface, in the test's own
// process: it listens on a loopback port, takes one connection, records every
// read with its boundaries and whether the first line was the password, and
// sends whatever the test tells it, when the test tells it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace norvale::testing::openvpn {

class ScriptedManagementServer {
 public:
  // Listens on 127.0.0.1:`port` and accepts one connection in the background.
  static Result<std::unique_ptr<ScriptedManagementServer>> Listen(int port, std::string password);
  ~ScriptedManagementServer();

  int port() const { return port_; }
  // Waits (real time, at most `limit`) for the connection.
  bool WaitAccepted(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `text` as it is.
  bool Send(std::string_view text);
  // Waits (real time, bounded) until everything read so far contains `text`.
  bool WaitForRead(std::string_view text);
  // Waits until the client closed its end.
  bool WaitForClose();
  std::vector<std::string> Reads();
  std::string AllRead();
  bool PasswordMatched();
  // Closes the connection from this side.
  void CloseConnection();

 private:
  ScriptedManagementServer() = default;
  void Serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::string password_;
  std::mutex mu_;
  std::condition_variable changed_;
  int conn_fd_ = -1;
  bool accepted_ = false;
  bool peer_closed_ = false;
  bool stopping_ = false;
  std::vector<std::string> reads_;
  std::thread thread_;
};

}  // namespace norvale::testing::openvpn
