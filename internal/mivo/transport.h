// The host side of the library's HTTP: the library never opens a connection
// of its own when the service starts it; it hands every request to the send
// callback below, which performs it with the service's HTTP client (HTTP/1.1
// only, a new connection per request, no proxy, no redirects, no cookies, no
// decompression) and copies the answer into the library's buffers.
//
// Host transports live in a process-wide registry under numbers of their own;
// the library only ever holds the number, so a late call from a client that
// was shut down answers "failed" instead of touching freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/network/http/client.h"
#include "internal/network/http/header.h"
#include "internal/network/transport.h"
#include "mivo_v1.h"

namespace norvale::mivo {

// Where the library's connections come from: the service's physical-adapter
// transport, or in a development build aimed at a loopback server the
// machine's routes. Tests hand in a loopback network and their fixture's CA.
struct BaseTransport {
  network::TransportSource source;
  std::optional<std::string> test_ca_pem;  // tests only: trusted instead of the system's store
};

class HostTransport {
 public:
  // Builds a transport on `base` and registers it under the next number.
  static std::shared_ptr<HostTransport> Register(const BaseTransport& base);

  // The number the library hands back to the send callback.
  std::uintptr_t id() const { return id_; }

  // Leaves the registry (later calls with its number answer 1) and drops idle
  // connections. A request already running keeps its reference and completes.
  void Close();

  // One request of the library: MIVO_SEND_COMPLETE, _FAILED, _TIMED_OUT or
  // _TOO_LARGE. The response record is written only when the answer is known.
  std::int32_t Send(const cTransportRequest& request, cTransportResponse& response) const;

  HostTransport(std::uintptr_t id, network::Client client) : id_(id), client_(std::move(client)) {}

 private:
  const std::uintptr_t id_;
  const network::Client client_;
};

// The library's header text ("Name: value" lines joined by CRLF) as header
// fields: a part without ": " is skipped; a part holding a lone CR or LF, a
// name that is not an HTTP token, or a value with a control character other
// than tab is refused, since it would reach the wire malformed.
Result<network::Header> ParseRequestHeaders(std::string_view text);

// "content-type" -> "Content-Type": each hyphen-separated word capitalised,
// the rest lower case. A name that is not a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The answer's header block for the library: canonical names in ascending
// byte order, each name's values in the order received, one "Name: value" line
// each, joined by CRLF without one after the last.
std::string HeaderBlock(const network::Header& headers);

// The index of the interface that owns local address `ip` ("ip%zone" names
// the interface directly); 0 when none matches or the list is unavailable.
std::uint32_t InterfaceIndexOf(std::string_view ip);

}  // namespace norvale::mivo

extern "C" {
// The send callback for cTransport.send: userData is a host transport's number.
std::int32_t norvale_mivo_send(void* user_data, const cTransportRequest* request, cTransportResponse* response);
}
