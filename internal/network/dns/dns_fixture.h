// A DNS server for tests: answers A queries from a table over UDP and TCP on
// one address and port, records every query it gets (in a log it may share
// with other fixtures, so a test sees the order across servers), and can
// answer UDP with the truncated bit to push the client to TCP.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace norvale::network::dns {

struct QueryLog {
  std::mutex mu;
  // "<server label> <udp|tcp> <name>" per query, in arrival order.
  std::vector<std::string> entries;
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
};

class DnsFixture {
 public:
  struct Options {
    std::string label;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::map<std::string, std::vector<std::string>> answers;  // lower-case name -> IPv4s
    bool truncate_udp = false;
    std::shared_ptr<QueryLog> log = std::make_shared<QueryLog>();
  };

  // Binds in the calling thread's network namespace and starts serving.
  static Result<std::unique_ptr<DnsFixture>> Start(Options options);
  ~DnsFixture();

  // "address:port".
  std::string Address() const;
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<QueryLog>& log() const { return options_.log; }

 private:
  explicit DnsFixture(Options o) : options_(std::move(o)) {}
  void Serve();
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& query, bool udp);

  Options options_;
  std::uint16_t port_ = 0;
  int udp_ = -1, tcp_ = -1, wake_ = -1;
  std::thread thread_;
};

}  // namespace norvale::network::dns
