// One request and its answer on libcurl's multi interface, without following
// redirects: the building block of Client. It dials only addresses our resolver
// gave, pins every socket through the transport, stops at the end of the headers
// of any answer but 200, and wakes at once when its context ends.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/network/http/client.h"
#include "internal/network/transport.h"

namespace norvale::network {

struct TransferSetup {
  const Request* request = nullptr;
  Transport transport;
  std::vector<std::string> addresses;  // IPv4 addresses of the URL's host, from our resolver
  std::string host;                    // the URL's host as written
  int port = 0;
  std::int64_t limit = 0;
  const BodySink* sink = nullptr;
  const std::optional<std::string>* ca_pem = nullptr;  // test trust anchor, else the system's
};

struct TransferResult {
  bool answered = false;  // a final status line and its headers arrived
  int status = 0;
  std::string reason;     // the reason phrase as the server sent it (may be empty)
  Header headers;
  std::int64_t body_bytes = 0;
  std::string local_ip;  // of the connection used, when one was made
  // Set when the exchange failed. Before an answer: the context's error, the
  // socket or transfer failure. After a 200 answer: ErrResponseTooLarge, the
  // sink's error, the context's error or the read failure.
  Error error;
  bool context_ended = false;  // `error` is the context's
  FailureClass failure = FailureClass::kNone;  // set with `error` (context ends aside)
};

// Runs one exchange on `multi`, an idle multi handle owned by the caller.
TransferResult RunTransfer(const Context& ctx, CURLM* multi, const TransferSetup& setup);

}  // namespace norvale::network
