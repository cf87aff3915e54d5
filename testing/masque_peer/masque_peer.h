// The quic-go CONNECT-IP peer (the Go program in server/) as a child
// process of a test: it is given its certificate, its key and the one client
// key it admits as files in a folder of its own, listens on 127.0.0.1, and
// reports what it sees as lines that the test waits for. Ending its input
// stops it; so does the end of the test process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "testing/masque/test_pki.h"

namespace norvale::testing {

// The built peer, or empty when this build has no Go toolchain.
inline constexpr char kMasquePeerProgram[] = NORVALE_MASQUE_PEER_PROGRAM;

class MasquePeer {
 public:
  struct Options {
    Bytes certificate;        // DER, presented to the client
    Bytes private_key;        // SEC1 DER of the certificate's key
    Bytes client_public_key;  // SubjectPublicKeyInfo DER the client certificate must carry
    std::string protocol = "cf-connect-ip";
    std::string authority;  // the :authority requests must name; any when empty
  };

  static Result<std::unique_ptr<MasquePeer>> Start(const Options& options);
  ~MasquePeer();

  sockaddr_storage address() const { return address_; }
  // Sends one command line ("ping", "udp PORT TEXT").
  Error Send(const std::string& command);
  // The first report line since the start that contains `text`, waiting at
  // most `limit` of real time for it.
  std::optional<std::string> WaitLine(std::string_view text, std::chrono::milliseconds limit = kWaitLimit);
  std::vector<std::string> lines();
  // Ends the peer's input and waits for it to exit; its exit status, or -1
  // when it did not exit by itself and was killed.
  int Stop();

  static constexpr std::chrono::milliseconds kWaitLimit{20000};

 private:
  MasquePeer() = default;
  void Read();

  std::string dir_;
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  sockaddr_storage address_{};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace norvale::testing
