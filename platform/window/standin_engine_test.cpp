// The engine stand-in's screens without a display: standard-input lines become
// "request" calls on the loop's thread, answers and "away" invocations become
// output lines, and the reader stops when the view controller goes, even with
// its input still open.
#include "platform/window/standin_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/codec/standard_codec.h"

namespace norvale::platform::window {
namespace {

namespace fs = std::filesystem;

class Output {
 public:
  Output() : file_(open_memstream(&data_, &size_)) {}
  ~Output() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(StandinEngineTest, LinesBecomeRequestsAndAnswersBecomeLines) {
  X11WindowSystem windows(":65000");  // no such display
  ASSERT_FALSE(windows.connected());
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  Output out;
  const std::string assets = fs::temp_directory_path() / ("standin-data-" + std::to_string(::getpid()));
  fs::create_directories(assets);
  {
    StandinEngineHost host(windows, input[0], out.file());
    auto controller = host.CreateViewController(100, 80, {.assets_folder = assets});
    ASSERT_NE(controller->engine(), nullptr);
    auto& messenger = controller->engine()->Messenger();
    int requests = 0;
    messenger.SetMessageHandler(
        "norvale/windows_service",
        [&](std::span<const std::uint8_t> message, std::unique_ptr<codec::MessageReply> reply) {
          auto call = codec::DecodeMethodCall(message);
          ASSERT_TRUE(call.ok());
          EXPECT_EQ(call->method, "request");
          const auto text = std::get<std::string>(call->arguments);
          if (text == "bad") {
            reply->Send(codec::EncodeErrorEnvelope("invalid_request", "Invalid service request", {}));
          } else {
            reply->Send(codec::EncodeSuccessEnvelope("reply to " + text));
          }
          if (++requests == 3) windows.PostQuitMessage(0);
        });
    messenger.Send("norvale/windows_session",
                   codec::EncodeMethodCall({.method = "away", .arguments = codec::EncodableValue(true)}));
    const std::string lines = "status\nbad\r\n\n";
    ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    Message m;
    while (windows.GetMessage(m)) windows.DispatchMessage(m);
    EXPECT_EQ(out.Text(), "away true\nreply to status\nerror invalid_request: Invalid service request\nreply to \n");

    // Without a handler the engine answers "not implemented".
    messenger.SetMessageHandler("norvale/windows_service", nullptr);
    ASSERT_EQ(::write(input[1], "x\n", 2), 2);
    // The reader posts the line whenever it reads it: run the loop (bounded)
    // until its answer is out.
    auto answered = [&] { return out.Text().find("not implemented") != std::string::npos; };
    for (int i = 0; i < 1000 && !answered(); ++i) {
      windows.PostQuitMessage(0);
      while (windows.GetMessage(m)) windows.DispatchMessage(m);
      if (!answered()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(out.Text().find("\nnot implemented\n"), std::string::npos);
    controller.reset();  // joins the reader although its input is still open
    EXPECT_EQ(host.Calls().back(), "engine stopped");
  }
  ::close(input[0]);
  ::close(input[1]);
  fs::remove_all(assets);
}

TEST(StandinEngineTest, DoesNotStartWithoutItsAssetsFolder) {
  X11WindowSystem windows(":65000");
  StandinEngineHost host(windows, -1, stdout);
  auto controller = host.CreateViewController(100, 80, {.assets_folder = "/nonexistent/data"});
  EXPECT_EQ(controller->engine(), nullptr);
  EXPECT_EQ(controller->view(), 0u);
}

}  // namespace
}  // namespace norvale::platform::window
