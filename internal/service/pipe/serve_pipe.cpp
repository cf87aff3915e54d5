#include "internal/service/pipe/serve_pipe.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/framing.h"
#include "platform/pipe/pipe_listener.h"

namespace norvale::service::pipe {
namespace {

// The handler threads of one server: at most `limit` at once. A finished
// thread reports itself and is joined by the accept loop, never left running
// past the server's end.
class HandlerSlots {
 public:
  explicit HandlerSlots(int limit) : limit_(limit) {}
  ~HandlerSlots() { WaitAll(); }
  HandlerSlots(const HandlerSlots&) = delete;
  HandlerSlots& operator=(const HandlerSlots&) = delete;

  // Waits for a free slot; false when `ctx` ended first.
  bool WaitFree(const Context& ctx) {
    Subscription wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      JoinFinished(lock);
      if (ctx.Done()) return false;
      if (running_ < limit_) return true;
      changed_.wait(lock);
    }
  }

  // Runs `fn` on a thread of its own in a slot taken by WaitFree.
  Error Start(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    auto it = threads_.emplace(threads_.end());
    ++running_;
    lock.unlock();
    try {
      *it = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        --running_;
        finished_.push_back(it);
        changed_.notify_all();
      });
    } catch (const std::exception&) {
      lock.lock();
      threads_.erase(it);
      --running_;
      return Error::New("start pipe connection handler");
    }
    return {};
  }

  // Waits until every handler has finished.
  void WaitAll() {
    std::unique_lock lock(mu_);
    for (;;) {
      JoinFinished(lock);
      if (running_ == 0) return;
      changed_.wait(lock);
    }
  }

 private:
  void JoinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished_.empty()) {
      auto it = finished_.back();
      finished_.pop_back();
      std::thread t = std::move(*it);
      threads_.erase(it);
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  const int limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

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

Error servePipe(const Context& ctx, RequestHandler& handler, std::string_view root, std::string_view name,
                Event* listening) {
  auto listener = platform::PipeListener::Listen(root, name);
  if (!listener.ok()) return listener.error();
  if (listening != nullptr) listening->Set();

  Error result;
  {
    HandlerSlots slots(kMaxConnections);
    for (;;) {
      auto conn = listener->Accept(ctx);
      if (!conn.ok()) {
        if (!ctx.Done()) result = conn.error();
        break;
      }
      // The newest client stays connected but unread until a slot frees.
      if (!slots.WaitFree(ctx)) break;
      auto shared = std::make_shared<platform::PipeConn>(std::move(*conn));
      result = slots.Start([&ctx, &handler, shared] {
        try {
          serveConnection(ctx, handler, *shared);
        } catch (...) {
          // Nothing may escape a handler thread; the client just gets no answer.
        }
        shared->Close();
      });
      if (result) break;
    }
    // Leaving the block waits for every running handler.
  }
  listener->Close();  // socket first, the name last
  return result;
}

}  // namespace norvale::service::pipe
