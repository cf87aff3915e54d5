/*
 * Moves one line-feed-terminated message over a pipe connection, gathering reads until the line
 * feed arrives and repeating partial writes until the whole frame is out.
 */
#include "internal/service/pipe/framing.h"

#include "internal/service/pipe/codes.h"

namespace norvale::service::pipe {
namespace {
constexpr std::size_t kReadChunk = 16'384;
}  // namespace

const Error ErrEndOfInput = Error::Sentinel("unexpected end of input");
const Error ErrMessageTooLong = Error::Sentinel(std::string(kTextMessageTooLong));

Result<std::string> readMessage(const Context& ctx, platform::PipeConn& conn) {
  std::string gathered;
  char chunk[kReadChunk];
  // A full-length body may be gathered before its line feed, so exactly kMaxMessageBytes without
  // one still allows another read.
  while (gathered.size() <= kMaxMessageBytes) {
    auto n = conn.Read(ctx, std::span<char>(chunk, sizeof chunk));
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrEndOfInput;
    const std::size_t before = gathered.size();
    gathered.append(chunk, *n);
    // Earlier chunks held no line feed, so only the new bytes need a look.
    const std::size_t lf = gathered.find('\n', before);
    if (lf == std::string::npos) continue;
    // The position of the line feed is the body's length: 1,048,576 passes, while 1,048,577,
    // reachable within the last chunk, is refused.
    if (lf > kMaxMessageBytes) return ErrMessageTooLong;
    gathered.resize(lf);
    return gathered;
  }
  return ErrMessageTooLong;
}

Error writeMessage(const Context& ctx, platform::PipeConn& conn, std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 1);
  framed.append(message);
  framed.push_back('\n');
  std::string_view rest = framed;
  while (!rest.empty()) {
    auto n = conn.Write(ctx, std::span<const char>(rest.data(), rest.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::New("short write");
    rest.remove_prefix(*n);
  }
  return {};
}

}  // namespace norvale::service::pipe
