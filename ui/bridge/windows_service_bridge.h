// The screens' only way to the service: the method channel
// "norvale/windows_service", whose method "request" carries one request line
// (not parsed here) to the service's pipe on a worker thread of its own and
// answers with the service's reply line. Replies reach the main thread by a
// posted window message and are answered there, in the order the workers
// finish. At most 32 requests are pending at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/codec/method_channel.h"
#include "platform/window/message_poster.h"

namespace norvale::ui {

// WM_APP + 0x75: replies are waiting.
inline constexpr std::uint32_t kServiceResponseMessage = 0x8075;
inline constexpr std::size_t kMaxPendingRequests = 32;
// Request text is below 1 MiB.
inline constexpr std::size_t kMaxRequestBytes = 1'048'575;
inline constexpr const char* kServiceChannel = "norvale/windows_service";

inline constexpr const char* kCodeInvalidRequest = "invalid_request";
inline constexpr const char* kTextInvalidRequest = "Invalid service request";
inline constexpr const char* kCodeBusy = "busy";
inline constexpr const char* kTextBusy = "Too many pending service requests";
inline constexpr const char* kCodeServiceUnavailable = "service_unavailable";
inline constexpr const char* kTextServiceUnavailable = "The Windows VPN service is unavailable or did not respond.";

// One pipe exchange: the reply line, or empty on failure. Runs on a worker.
using ServiceCall = std::function<std::string(const std::string& text)>;
// Starts `body` on a detached thread; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool StartDetachedThread(std::function<void()> body);

class WindowsServiceBridge {
 public:
  struct Options {
    // The window system that carries kServiceResponseMessage to the window.
    platform::window::MessagePoster* poster = nullptr;
    ServiceCall call;
    ThreadStarter start_thread = StartDetachedThread;
  };

  // Shared by the bridge, the channel's handler and every worker; freed by
  // whichever lets go last.
  struct State {
    std::mutex mutex;
    bool open = true;
    platform::window::WindowHandle window = 0;
    platform::window::MessagePoster* poster = nullptr;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::unique_ptr<platform::codec::MethodResult>> pending;
    std::deque<std::pair<std::uint64_t, std::string>> responses;
    ServiceCall call;
    ThreadStarter start_thread;
  };

  WindowsServiceBridge(platform::codec::BinaryMessenger& messenger, platform::window::WindowHandle window,
                       Options options);
  ~WindowsServiceBridge();
  WindowsServiceBridge(const WindowsServiceBridge&) = delete;
  WindowsServiceBridge& operator=(const WindowsServiceBridge&) = delete;

  // On the main thread, when the window receives kServiceResponseMessage.
  void DeliverResponses();

  // For tests: the shared state, to see when the last worker has let it go.
  std::weak_ptr<State> WeakState() const { return state_; }

 private:
  static void HandleRequest(const std::shared_ptr<State>& state, const platform::codec::MethodCall& call,
                            std::unique_ptr<platform::codec::MethodResult> result);
  static void ServiceRequestThread(std::shared_ptr<State> state, std::string text, std::uint64_t id);

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::codec::MethodChannel> channel_;
};

}  // namespace norvale::ui
