// Canned answers for TestServer paths: the shapes back-end tests keep needing
// (fixed and exact-size bodies, endless and stalled bodies, redirects, answers
// cut short, raw bytes, a different answer per attempt).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "testing/https/test_server.h"

namespace norvale::testing {

// `n` bytes of a fixed pattern ("abc...xyzabc..."): what ReplySized sends.
std::string PatternBody(std::size_t n);

// `status` with `body` (Content-Length set) and `headers`.
Handler Reply(int status, std::string body = {}, Header headers = {});
// 200 with exactly `n` pattern bytes, written in pieces without holding them all.
Handler ReplySized(std::size_t n, Header headers = {});
// 200 without a length, pattern bytes until the client goes away.
Handler ReplyEndless(Header headers = {});
// `status` (301, 302, 303, 307, 308) pointing at `location`.
Handler ReplyRedirect(int status, std::string location);
// 200 declaring `declared` bytes, sending `sent` of them, then closing.
Handler ReplyCutShort(std::size_t declared, std::size_t sent);
// 200 declaring `declared` bytes: sends `first`, waits for `gate` (or for the
// client to leave), then sends the rest.
Handler ReplyStalled(std::size_t declared, std::size_t first, std::shared_ptr<Gate> gate);
// Writes `bytes` as they are and closes.
Handler ReplyRaw(std::string bytes);
// The n-th request gets the n-th handler; the last one answers every later request.
Handler ReplySequence(std::vector<Handler> handlers);

}  // namespace norvale::testing
