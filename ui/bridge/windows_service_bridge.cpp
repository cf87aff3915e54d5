/*
 * Carries requests from the method channel to worker threads and their replies back to the main
 * thread. Each result is parked in the shared state under an id; the worker handles only the id
 * and the text, and DeliverResponses matches the two again. One mutex guards the parked results,
 * the reply queue and the open flag.
 */
#include "ui/bridge/windows_service_bridge.h"

#include <system_error>
#include <thread>

namespace norvale::ui {

using platform::codec::EncodableValue;
using platform::codec::MethodCall;
using platform::codec::MethodResult;

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

WindowsServiceBridge::WindowsServiceBridge(platform::codec::BinaryMessenger& messenger,
                                           platform::window::WindowHandle window, Options options)
    : state_(std::make_shared<State>()) {
  state_->window = window;
  state_->poster = options.poster;
  state_->call = std::move(options.call);
  state_->start_thread = options.start_thread ? std::move(options.start_thread) : StartDetachedThread;
  // Without a call every request ends as service_unavailable, since an empty reply means failure.
  if (!state_->call) state_->call = [](const std::string&) { return std::string(); };
  channel_ = std::make_unique<platform::codec::MethodChannel>(messenger, kServiceChannel);
  // Captures the shared state and not the bridge, so workers started from here never refer to a
  // destroyed bridge.
  channel_->SetMethodCallHandler([state = state_](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    HandleRequest(state, call, std::move(result));
  });
}

WindowsServiceBridge::~WindowsServiceBridge() {
  // No new request may enter before the state is closed below. A worker that finishes later finds
  // open false and drops its reply.
  channel_->SetMethodCallHandler(nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->responses.clear();
    // Destroyed unanswered, before the engine stops.
    state_->pending.clear();
  }
  channel_.reset();
  state_.reset();
}

void WindowsServiceBridge::HandleRequest(const std::shared_ptr<State>& state, const MethodCall& call,
                                         std::unique_ptr<MethodResult> result) {
  if (call.method != "request") {
    result->NotImplemented();
    return;
  }
  const auto* text = std::get_if<std::string>(&call.arguments);
  if (text == nullptr || text->empty() || text->size() > kMaxRequestBytes || text->find('\n') != std::string::npos) {
    result->Error(kCodeInvalidRequest, kTextInvalidRequest);
    return;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending.size() >= kMaxPendingRequests) {
      result->Error(kCodeBusy, kTextBusy);
      return;
    }
    id = ++state->nextId;
    state->pending.emplace(id, std::move(result));
  }
  if (state->start_thread([state, text = *text, id]() mutable { ServiceRequestThread(std::move(state), std::move(text), id); })) {
    return;
  }
  // No worker: the request must not hold one of the 32 places for good.
  std::unique_ptr<MethodResult> unstarted;
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->pending.find(id); it != state->pending.end()) {
      unstarted = std::move(it->second);
      state->pending.erase(it);
    }
  }
  if (unstarted) unstarted->Error(kCodeServiceUnavailable, kTextServiceUnavailable);
}

void WindowsServiceBridge::ServiceRequestThread(std::shared_ptr<State> state, std::string text, std::uint64_t id) {
  // Runs without the lock, as an exchange can take long and other requests need the state
  // meanwhile.
  std::string reply = state->call(text);
  std::lock_guard lock(state->mutex);
  if (!state->open) return;
  state->responses.emplace_back(id, std::move(reply));
  // Posted under the lock: the destructor needs the same mutex to close the state, so no worker
  // uses the poster after that.
  if (state->poster != nullptr) state->poster->PostMessage(state->window, kServiceResponseMessage, 0, 0);
}

void WindowsServiceBridge::DeliverResponses() {
  std::deque<std::pair<std::uint64_t, std::string>> taken;
  {
    std::lock_guard lock(state_->mutex);
    // Takes the whole queue, so one message may deliver several replies and a later one may find
    // nothing to do.
    taken.swap(state_->responses);
  }
  for (auto& [id, reply] : taken) {
    std::unique_ptr<MethodResult> result;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->pending.find(id);
      if (it == state_->pending.end()) continue;
      result = std::move(it->second);
      state_->pending.erase(it);
    }
    // Answered outside the lock, so whatever the result sets off can take the mutex again.
    if (!reply.empty()) {
      result->Success(EncodableValue(std::move(reply)));
    } else {
      result->Error(kCodeServiceUnavailable, kTextServiceUnavailable);
    }
  }
}

}  // namespace norvale::ui
