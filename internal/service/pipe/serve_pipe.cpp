#include "internal/service/pipe/serve_pipe.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/framing.h"
#include "platform/pipe/pipe_listener.h"

namespace norvale::service::pipe {
namespace {

// One connection: read, handle, answer, close. Transport failures end the
// connection without an answer and without a log line.
void serveConnection(const Context& server, RequestHandler& handler, platform::PipeConn& conn) {
  std::string request;
  {
    auto [ctx, cancel] = WithTimeout(server, kReadLimit);
    ScopedCancel release(cancel);
    auto msg = readMessage(ctx, conn);
    if (!msg.ok()) return;
    request = std::move(*msg);
  }
  auto [ctx, cancel] = WithTimeout(server, kHandleLimit);
  ScopedCancel release(cancel);
  auto line = encodeAnswer(handler.Handle(ctx, request));
  if (!line.ok()) return;
  (void)writeMessage(ctx, conn, *line);
}

// The connection threads of one server: a fixed pool of kMaxConnections
// threads made when the server starts, each taking one client at a time
// straight from the listener and serving it itself, so a request never waits
// for a thread to be made or handed its client. Idle threads wait on the
// listener each in a waiting place of their own, and a new client wakes only
// one of them. While every thread serves a client nobody accepts, and further
// clients wait in the listen backlog; a client's time starts when a thread
// takes it.
class ConnectionPool {
 public:
  ConnectionPool(const Context& ctx, RequestHandler& handler, platform::PipeListener& listener)
      : ctx_(ctx), handler_(handler), listener_(listener) {
    auto [accepting, stop] = WithCancel(ctx);
    accepting_ = accepting;
    stop_accepting_ = stop;
  }
  ~ConnectionPool() { Join(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Starts the threads; on failure stops those already started.
  Error Start(int threads) {
    for (int i = 0; i < threads; ++i) {
      auto waiter = listener_.NewWaiter();
      if (!waiter.ok()) {
        stop_accepting_();
        return waiter.error();
      }
      try {
        threads_.emplace_back([this, w = std::move(*waiter)] { Work(w); });
      } catch (const std::exception&) {
        stop_accepting_();
        return Error::New("start pipe connection threads");
      }
    }
    return {};
  }

  // Waits until every thread has ended: once the context ended or accepting
  // failed, each thread first finishes the client it serves. Returns the
  // failure to accept, if any.
  Error Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    stop_accepting_();
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void Work(const platform::PipeListener::Waiter& waiter) {
    for (;;) {
      auto conn = listener_.Accept(accepting_, &waiter);
      if (!conn.ok()) {
        if (!accepting_.Done()) {
          std::lock_guard lock(mu_);
          if (!failure_) failure_ = conn.error();
        }
        stop_accepting_();  // the other threads stop within one wait step
        return;
      }
      try {
        serveConnection(ctx_, handler_, *conn);
      } catch (...) {
        // Nothing may escape a connection thread; the client just gets no answer.
      }
      conn->Close();
    }
  }

  const Context ctx_;
  RequestHandler& handler_;
  platform::PipeListener& listener_;
  // Ends with the server's context, or when accepting failed.
  Context accepting_ = Context::Background();
  CancelFunc stop_accepting_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  Error failure_;
};

}  // namespace

Result<std::string> encodeAnswer(const Response& response) {
  auto line = EncodeResponse(response);
  if (!line.ok() || line->size() <= kMaxMessageBytes) return line;
  line = EncodeResponse(ErrorResponse(response.id, kCodeResponseTooLarge, kTextResponseTooLarge));
  if (!line.ok() || line->size() <= kMaxMessageBytes) return line;
  // Only an id of nearly a mebibyte gets here: answer without it so the client
  // still gets a line it can read.
  return EncodeResponse(ErrorResponse("", kCodeResponseTooLarge, kTextResponseTooLarge));
}

namespace {

Error serveOn(const Context& ctx, RequestHandler& handler, Result<platform::PipeListener> listener, Event* listening) {
  if (!listener.ok()) return listener.error();
  Error result;
  {
    ConnectionPool pool(ctx, handler, *listener);
    result = pool.Start(kMaxConnections);
    if (!result && listening != nullptr) listening->Set();
    // Every thread finishes its client before the pool is gone.
    Error failure = pool.Join();
    if (!result) result = failure;
  }
  listener->Close();  // socket first, the name last
  return result;
}

}  // namespace

Error servePipe(const Context& ctx, RequestHandler& handler, std::string_view root, std::string_view name,
                Event* listening) {
  return serveOn(ctx, handler, platform::PipeListener::Listen(root, name), listening);
}

Error servePipe(const Context& ctx, RequestHandler& handler, std::shared_ptr<const platform::PipeName> held,
                Event* listening) {
  return serveOn(ctx, handler, platform::PipeListener::Listen(std::move(held)), listening);
}

}  // namespace norvale::service::pipe
