/*
 * Builds view controllers whose engine calls and shutdown land in one shared call log, so a test
 * can check their order. CreateViewController makes an engine whose messenger logs handler changes
 * and passes its traffic on to the fake screens. One next-frame slot is shared by the host, its
 * engines and its controllers: the engine fills it, DrawFrame empties it and runs what it held,
 * and a dying controller clears it. The log and the screens are held by reference, so they must
 * outlive the controllers as well as the host.
 */
#include "testing/ui/fake_engine.h"

#include <fmt/format.h>

namespace norvale::testing {

namespace pw = platform::window;

namespace {

class LoggingMessenger final : public platform::codec::BinaryMessenger {
 public:
  LoggingMessenger(CallLog& log, FakeScreens& screens) : log_(log), screens_(screens) {}
  void Send(const std::string& channel, std::span<const std::uint8_t> message) override {
    screens_.Send(channel, message);
  }
  void SetMessageHandler(const std::string& channel, platform::codec::MessageHandler handler) override {
    // Logged before the move below, which would leave the handler's state unknown; an empty
    // handler counts as a removal.
    log_.Add((handler ? "SetMessageHandler " : "RemoveMessageHandler ") + channel);
    screens_.SetMessageHandler(channel, std::move(handler));
  }

 private:
  CallLog& log_;
  FakeScreens& screens_;
};

class FakeEngine final : public pw::Engine {
 public:
  FakeEngine(CallLog& log, FakeScreens& screens, std::shared_ptr<std::function<void()>> next_frame)
      : log_(log), messenger_(log, screens), next_frame_(std::move(next_frame)) {}
  platform::codec::BinaryMessenger& Messenger() override { return messenger_; }
  void RegisterPlugin(const std::string& name) override { log_.Add("RegisterPlugin " + name); }
  void ReloadSystemFonts() override { log_.Add("ReloadSystemFonts"); }
  void SetNextFrameCallback(std::function<void()> callback) override {
    log_.Add("SetNextFrameCallback");
    *next_frame_ = std::move(callback);
  }

 private:
  CallLog& log_;
  LoggingMessenger messenger_;
  std::shared_ptr<std::function<void()>> next_frame_;
};

class FakeViewController final : public pw::ViewController {
 public:
  FakeViewController(CallLog& log, FakeScreens& screens, std::unique_ptr<FakeEngine> engine, pw::WindowHandle view,
                     std::shared_ptr<std::function<void()>> next_frame)
      : log_(log), screens_(screens), engine_(std::move(engine)), view_(view), next_frame_(std::move(next_frame)) {}
  // Clears the shared slot first, so a later DrawFrame has nothing to run. After StopEngine the
  // screens count a late answer, or a result destroyed unanswered, as a violation, so the host
  // must settle its pending results before it lets the controller go.
  ~FakeViewController() override {
    *next_frame_ = nullptr;
    engine_.reset();
    screens_.StopEngine();
    log_.Add("engine stopped");
  }
  pw::Engine* engine() override { return engine_.get(); }
  pw::WindowHandle view() override { return view_; }
  void ForceRedraw() override { log_.Add("ForceRedraw"); }
  std::optional<std::intptr_t> HandleTopLevelWindowProc(pw::WindowHandle, std::uint32_t message, std::uintptr_t,
                                                        std::intptr_t) override {
    log_.Add(fmt::format("engine hook {:#x}", message));
    return std::nullopt;
  }

 private:
  CallLog& log_;
  FakeScreens& screens_;
  std::unique_ptr<FakeEngine> engine_;
  pw::WindowHandle view_;
  std::shared_ptr<std::function<void()>> next_frame_;
};

}  // namespace

FakeEngineHost::FakeEngineHost(CallLog& log, FakeWindowSystem& windows, FakeScreens& screens, Options options)
    : log_(log), windows_(windows), screens_(screens), options_(options) {}

std::unique_ptr<pw::ViewController> FakeEngineHost::CreateViewController(int width, int height,
                                                                         const pw::EngineProject& project) {
  log_.Add(fmt::format("CreateViewController {}x{} {}", width, height, project.assets_folder));
  project_ = project;
  std::unique_ptr<FakeEngine> engine;
  if (options_.starts) engine = std::make_unique<FakeEngine>(log_, screens_, next_frame_);
  // Without starts, the engine is null and the view 0, whatever has_view says. The caller still
  // gets a controller and must check its engine and view.
  view_ = options_.starts && options_.has_view ? windows_.NewChildWindow() : 0;
  return std::make_unique<FakeViewController>(log_, screens_, std::move(engine), view_, next_frame_);
}

void FakeEngineHost::DrawFrame() {
  // The slot is emptied before the callback runs, so a callback that asks for another frame keeps
  // that request for the next DrawFrame.
  auto callback = std::move(*next_frame_);
  *next_frame_ = nullptr;
  if (callback) callback();
}

}  // namespace norvale::testing
