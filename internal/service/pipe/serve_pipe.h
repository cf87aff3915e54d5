// The service's pipe server: accepts local clients on the service's pipe, one
// request and one response per connection, at most 16 connections served at
// once (further clients wait in the listen backlog), each bounded in time: 10 s
// to read the request from the start of its handler, 80 s to handle it and
// write the answer. It holds the pipe name for as long as it runs.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/service/pipe/handler.h"
#include "platform/pipe/pipe_listener.h"

namespace norvale::service::pipe {

inline constexpr int kMaxConnections = 16;
inline constexpr std::chrono::seconds kReadLimit{10};
inline constexpr std::chrono::seconds kHandleLimit{80};

// Serves the pipe `name` under the platform root `root` until `ctx` ends (then
// returns no error, after every running handler has finished, the socket is
// gone and the name released) or a failure to listen or accept stops it. A
// second server for the same name fails at once. `listening`, when given, is set
// once clients can connect.
Error servePipe(const Context& ctx, RequestHandler& handler, std::string_view root, std::string_view name,
                Event* listening = nullptr);
// The same on a name the caller already holds; the server keeps a share of it
// until it returns.
Error servePipe(const Context& ctx, RequestHandler& handler, std::shared_ptr<const platform::PipeName> held,
                Event* listening = nullptr);

// The line answering `response`: its encoding, or the "response_too_large"
// error with the same id when that is over the limit. Fails only when encoding
// fails; the connection then closes without an answer.
Result<std::string> encodeAnswer(const Response& response);

}  // namespace norvale::service::pipe
