// ui_bridge_probe: the service bridge in a process of its own, for end-to-end
// tests against a real service. Optionally drops to another user first, then
// sends each standard-input line as a "request" call from the screens' side
// and prints each answer as one line: the reply, "error <code>: <message>" or
// "not implemented".
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "testing/ui/fake_screens.h"
#include "testing/ui/posted_messages.h"
#include "ui/bridge/scm_service_control.h"
#include "ui/bridge/service_pipe_client.h"
#include "ui/bridge/windows_service_bridge.h"

int main(int argc, char** argv) {
  using namespace norvale;
  int arg = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--uid") == 0) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::perror("drop to the user");
      return 2;
    }
    arg = 3;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: ui_bridge_probe [--uid N] <platform root>\n");
    return 2;
  }
  ui::ServicePipeSettings settings;
  settings.root = argv[arg];
  settings.services = std::make_shared<ui::ScmServiceControl>(settings.root);

  testing::FakeScreens screens;
  testing::PostedMessages posted;
  const auto window = posted.OpenWindow();
  auto bridge = std::make_unique<ui::WindowsServiceBridge>(
      screens, window,
      ui::WindowsServiceBridge::Options{
          .poster = &posted, .call = [settings](const std::string& text) { return ui::CallServicePipe(text, settings); }});
  std::string line;
  while (std::getline(std::cin, line)) {
    const int call = screens.Call(ui::kServiceChannel, "request", line);
    while (!screens.AnswerOf(call)) {
      for (const auto& m : posted.WaitAndDrain(std::chrono::seconds(1))) {
        if (m.message == ui::kServiceResponseMessage) bridge->DeliverResponses();
      }
    }
    const auto answer = *screens.AnswerOf(call);
    using Kind = platform::codec::MethodAnswer::Kind;
    if (answer.kind == Kind::kSuccess) {
      std::printf("%s\n", std::get<std::string>(answer.value).c_str());
    } else if (answer.kind == Kind::kError) {
      std::printf("error %s: %s\n", answer.code.c_str(), answer.message.value_or("").c_str());
    } else {
      std::printf("not implemented\n");
    }
    std::fflush(stdout);
  }
  bridge.reset();
  screens.StopEngine();
  return screens.Violations().empty() ? 0 : 3;
}
