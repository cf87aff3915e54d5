// Canned TestServer answers (see replies.h).
#include "testing/https/replies.h"

#include <algorithm>
#include <atomic>

namespace norvale::testing {

namespace {

// Builds handlers that own their captured data, so a test can register them and let its own values
// go. Bodies come from a repeating alphabet written in pieces of at most 64 KiB, and a failed
// write ends the sending early. The connection itself is closed or reused by the server, from what
// the handler wrote.
constexpr std::size_t kPiece = 64 * 1024;

// Pattern bytes starting at `offset` of the pattern.
std::string PatternPiece(std::size_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
  return s;
}

bool WritePattern(ResponseWriter& w, std::size_t from, std::size_t to) {
  // The 26 spare bytes let a full piece start at any letter. At offset 65536, 65536 % 26 is 16, so
  // the piece begins with 'q' and the pattern runs on unbroken.
  std::string piece = PatternPiece(0, kPiece + 26);
  for (std::size_t at = from; at < to;) {
    std::size_t n = std::min(kPiece, to - at);
    if (!w.Write(std::string_view(piece).substr(at % 26, n))) return false;
    at += n;
  }
  return true;
}

}  // namespace

std::string PatternBody(std::size_t n) { return PatternPiece(0, n); }

Handler Reply(int status, std::string body, Header headers) {
  return [status, body = std::move(body), headers = std::move(headers)](const RecordedRequest& req, ResponseWriter& w) {
    w.WriteHead(status, headers, body.size());
    // HEAD still declares the body's length. With a non-empty body the server then sees fewer
    // bytes written than declared and closes the connection.
    if (req.method != "HEAD") w.Write(body);
  };
}

Handler ReplySized(std::size_t n, Header headers) {
  return [n, headers = std::move(headers)](const RecordedRequest&, ResponseWriter& w) {
    if (w.WriteHead(200, headers, n)) WritePattern(w, 0, n);
  };
}

Handler ReplyEndless(Header headers) {
  return [headers = std::move(headers)](const RecordedRequest&, ResponseWriter& w) {
    if (!w.WriteHead(200, headers)) return;
    std::string piece = PatternPiece(0, kPiece);
    while (w.Write(piece)) {
    }
  };
}

Handler ReplyRedirect(int status, std::string location) {
  return [status, location = std::move(location)](const RecordedRequest&, ResponseWriter& w) {
    std::string body = "moved";
    w.WriteHead(status, {{"Location", location}, {"Content-Type", "text/plain"}}, body.size());
    w.Write(body);
  };
}

Handler ReplyCutShort(std::size_t declared, std::size_t sent) {
  return [declared, sent](const RecordedRequest&, ResponseWriter& w) {
    if (w.WriteHead(200, {}, declared)) WritePattern(w, 0, std::min(sent, declared));
    w.CloseConnection();
  };
}

Handler ReplyStalled(std::size_t declared, std::size_t first, std::shared_ptr<Gate> gate) {
  return [declared, first, gate = std::move(gate)](const RecordedRequest&, ResponseWriter& w) {
    std::size_t head = std::min(first, declared);
    if (!w.WriteHead(200, {}, declared) || !WritePattern(w, 0, head)) return;
    if (!w.WaitFor(*gate)) return;
    // Resumes at offset `head`, so the joined body equals PatternBody(declared).
    WritePattern(w, head, declared);
  };
}

Handler ReplyRaw(std::string bytes) {
  return [bytes = std::move(bytes)](const RecordedRequest&, ResponseWriter& w) { w.WriteRaw(bytes); };
}

Handler ReplySequence(std::vector<Handler> handlers) {
  // Copies of the handler share this counter, and connections on different threads advance it
  // atomically. Three handlers answer four requests with indexes 0, 1, 2, 2.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [handlers = std::move(handlers), next](const RecordedRequest& req, ResponseWriter& w) {
    std::size_t i = std::min(next->fetch_add(1), handlers.size() - 1);
    handlers[i](req, w);
  };
}

}  // namespace norvale::testing
