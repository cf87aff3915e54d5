// The pipe's framing, shared by server and clients: one message is UTF-8 JSON
// text followed by one line feed, the text at most 1,048,576 bytes. Reading
// stops at the first line feed; anything after it is not this message.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/pipe/pipe_conn.h"

namespace norvale::service::pipe {

// The peer finished sending before a whole message arrived.
extern const Error ErrEndOfInput;
// "message exceeds limit".
extern const Error ErrMessageTooLong;

// Reads one message (without its line feed) in chunks of 16,384 bytes.
Result<std::string> readMessage(const Context& ctx, platform::PipeConn& conn);
// Writes `message` and a line feed; fails on a write that moves nothing.
Error writeMessage(const Context& ctx, platform::PipeConn& conn, std::string_view message);

}  // namespace norvale::service::pipe
