/*
 * Plays the engine's part with plain text. A reader thread splits the input into lines and posts
 * each as a task; on the loop's thread the task encodes a method call, passes it to the handler
 * the host registered, and the reply object prints the answer. The Screens record is shared by
 * these parts, and its running flag silences whatever outlives the view controller. Calls made by
 * the host are logged in a list that the engine host keeps.
 */
#include "platform/window/standin_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/codec/standard_codec.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::platform::window {

namespace {

constexpr const char* kRequestChannel = "norvale/windows_service";
constexpr const char* kSessionChannel = "norvale/windows_session";

using Calls = std::shared_ptr<std::vector<std::string>>;

// What the view controller, the messenger, the replies and the reader's
// posted tasks share. Touched on the loop's thread only.
struct Screens {
  std::FILE* output = nullptr;
  bool running = true;
  std::map<std::string, codec::MessageHandler> handlers;

  void Print(const std::string& line) {
    // A reply may still hold the record after the controller is gone; its late answer is then
    // dropped.
    if (!running) return;
    std::fprintf(output, "%s\n", line.c_str());
    // Flushed line by line, so that a program reading through a pipe sees each answer at once.
    std::fflush(output);
  }
};

class PrintingReply final : public codec::MessageReply {
 public:
  explicit PrintingReply(std::shared_ptr<Screens> screens) : screens_(std::move(screens)) {}
  void Send(std::span<const std::uint8_t> answer) override {
    // An empty answer is the channel's way of saying that no one handled the call; it is not an
    // envelope and cannot be decoded.
    if (answer.empty()) {
      screens_->Print("not implemented");
      return;
    }
    auto decoded = codec::DecodeEnvelope(answer);
    if (!decoded.ok()) {
      screens_->Print("error bad_answer: " + decoded.error().text());
      return;
    }
    if (decoded->kind == codec::MethodAnswer::Kind::kSuccess) {
      const auto* text = std::get_if<std::string>(&decoded->value);
      // A success whose value is not a string still prints an empty line, so the request gets its
      // one line of output.
      screens_->Print(text != nullptr ? *text : "");
    } else if (decoded->kind == codec::MethodAnswer::Kind::kError) {
      screens_->Print("error " + decoded->code + ": " + decoded->message.value_or(""));
    } else {
      screens_->Print("not implemented");
    }
  }

 private:
  std::shared_ptr<Screens> screens_;
};

class StandinMessenger final : public codec::BinaryMessenger {
 public:
  explicit StandinMessenger(std::shared_ptr<Screens> screens) : screens_(std::move(screens)) {}
  // Handles just the "away" call on the session channel and ignores other traffic.
  void Send(const std::string& channel, std::span<const std::uint8_t> message) override {
    if (channel != kSessionChannel) return;
    auto call = codec::DecodeMethodCall(message);
    if (!call.ok() || call->method != "away") return;
    // A missing or non-boolean argument prints as false.
    const auto* away = std::get_if<bool>(&call->arguments);
    screens_->Print(std::string("away ") + (away != nullptr && *away ? "true" : "false"));
  }
  void SetMessageHandler(const std::string& channel, codec::MessageHandler handler) override {
    // An empty handler means removal, so a later request finds no entry and is answered with "not
    // implemented".
    if (handler) {
      screens_->handlers[channel] = std::move(handler);
    } else {
      screens_->handlers.erase(channel);
    }
  }

 private:
  std::shared_ptr<Screens> screens_;
};

class StandinEngine final : public Engine {
 public:
  StandinEngine(Calls calls, std::shared_ptr<Screens> screens) : calls_(std::move(calls)), messenger_(screens) {}
  codec::BinaryMessenger& Messenger() override { return messenger_; }
  void RegisterPlugin(const std::string& name) override { calls_->push_back("RegisterPlugin " + name); }
  void ReloadSystemFonts() override { calls_->push_back("ReloadSystemFonts"); }
  void SetNextFrameCallback(std::function<void()> callback) override {
    calls_->push_back("SetNextFrameCallback");
    next_frame_ = std::move(callback);
  }
  // Empties the slot while taking the callback, so it runs at most once and may itself set a new
  // one.
  std::function<void()> TakeNextFrame() { return std::exchange(next_frame_, nullptr); }

 private:
  Calls calls_;
  StandinMessenger messenger_;
  std::function<void()> next_frame_;
};

// Reads request lines until stopped; each line goes to the loop's thread as a
// task that calls the request channel.
void ReadLines(X11WindowSystem& windows, int input_fd, int stop_fd, std::weak_ptr<Screens> weak) {
  std::string line;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{.fd = input_fd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is looked at before input, so pending lines cannot delay the controller's destructor.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(input_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input or a real read error ends the thread; the rest of the host goes on without it.
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        // Keeps one byte more than the limit, 1048577 at most, so an overlong line still shows as
        // too long after the cut. The remaining bytes are dropped up to the newline, and the next
        // line starts afresh.
        if (line.size() < kStandinMaxLine + 1) {
          line.push_back(buffer[i]);
        }
        continue;
      }
      // Accepts CRLF input: one trailing carriage return is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The task holds a weak reference, so lines still queued when the controller goes neither
      // keep the record alive nor reach a handler.
      windows.PostTask([weak, text = std::move(line)] {
        auto screens = weak.lock();
        if (!screens || !screens->running) return;
        auto it = screens->handlers.find(kRequestChannel);
        auto reply = std::make_unique<PrintingReply>(screens);
        if (it == screens->handlers.end()) {
          reply->Send({});
          return;
        }
        // A copy, because the handler may replace or remove its own map entry while it runs.
        auto handler = it->second;
        handler(codec::EncodeMethodCall({.method = "request", .arguments = text}), std::move(reply));
      });
      // The string was moved from, which leaves its content unspecified; clearing it makes it
      // usable for the next line.
      line.clear();
    }
  }
}

// Owns the engine and the reader thread. It is to be used and destroyed on the loop's thread,
// since it touches the shared record without a lock.
class StandinViewController final : public ViewController {
 public:
  StandinViewController(X11WindowSystem& windows, Calls calls, std::shared_ptr<Screens> screens,
                        std::unique_ptr<StandinEngine> engine, WindowHandle view, int input_fd)
      : windows_(windows),
        calls_(std::move(calls)),
        screens_(std::move(screens)),
        engine_(std::move(engine)),
        view_(view),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // No reader starts without an engine or with a negative input descriptor, which leaves the
    // input unread.
    if (engine_ && input_fd >= 0 && stop_.get() >= 0) {
      reader_ = std::thread(ReadLines, std::ref(windows_), input_fd, stop_.get(), std::weak_ptr<Screens>(screens_));
    }
  }
  ~StandinViewController() override {
    // Wakes the reader from poll. It must be joined first, as it uses the stop descriptor and the
    // window system.
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    // Handlers go with the engine, before the screens stop answering.
    std::map<std::string, codec::MessageHandler> handlers;
    // Swapped out before clearing, so a handler whose destruction calls back into the messenger
    // meets an empty map and not one halfway through being cleared.
    handlers.swap(screens_->handlers);
    handlers.clear();
    // Set before the engine is destroyed: the queued frame task holds a bare engine pointer and
    // relies on this flag.
    screens_->running = false;
    engine_.reset();
    calls_->push_back("engine stopped");
  }
  Engine* engine() override { return engine_.get(); }
  WindowHandle view() override { return view_; }
  void ForceRedraw() override {
    calls_->push_back("ForceRedraw");
    windows_.FillWindow(view_, kStandinViewPixel);
    // The frame is drawn: its callback runs from the loop, as an engine's would.
    windows_.PostTask([weak = std::weak_ptr<Screens>(screens_), engine = engine_.get()] {
      auto screens = weak.lock();
      if (!screens || !screens->running) return;
      // Two redraws after one SetNextFrameCallback run the callback once; the second task finds
      // the slot empty.
      if (auto callback = engine->TakeNextFrame()) callback();
    });
  }
  std::optional<std::intptr_t> HandleTopLevelWindowProc(WindowHandle, std::uint32_t, std::uintptr_t,
                                                        std::intptr_t) override {
    return std::nullopt;
  }

 private:
  X11WindowSystem& windows_;
  Calls calls_;
  std::shared_ptr<Screens> screens_;
  std::unique_ptr<StandinEngine> engine_;
  WindowHandle view_;
  ScopedFd stop_;
  std::thread reader_;
};

// stat follows symbolic links, so a link to a folder counts as one.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StandinEngineHost::StandinEngineHost(X11WindowSystem& windows, int input_fd, std::FILE* output)
    : windows_(windows), input_fd_(input_fd), output_(output), calls_(std::make_shared<std::vector<std::string>>()) {}

StandinEngineHost::~StandinEngineHost() = default;

std::unique_ptr<ViewController> StandinEngineHost::CreateViewController(int width, int height,
                                                                        const EngineProject& project) {
  // Recorded before the folder check, so a failed start shows in the log too. Size 800 by 600 with
  // folder "data" gives "CreateViewController 800x600 data".
  calls_->push_back("CreateViewController " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    project.assets_folder);
  auto screens = std::make_shared<Screens>();
  screens->output = output_;
  std::unique_ptr<StandinEngine> engine;
  WindowHandle view = 0;
  // Without the folder the caller still gets a controller, but its engine() is null and its view()
  // is 0.
  if (IsFolder(project.assets_folder)) {
    engine = std::make_unique<StandinEngine>(calls_, screens);
    view = windows_.CreateChildWindow(0, width, height, 0);
  }
  return std::make_unique<StandinViewController>(windows_, calls_, std::move(screens), std::move(engine), view,
                                                 input_fd_);
}

// Returns a copy. The list is shared with the controllers, so it still holds "engine stopped"
// after a controller is gone.
std::vector<std::string> StandinEngineHost::Calls() const { return *calls_; }

}  // namespace norvale::platform::window
