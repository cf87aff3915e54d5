// The screens' side of the engine for host tests: a binary messenger that
// calls the host's channels as the screens would and records every answer.
// It checks the engine's rules and records each breach as a violation: an
// answer off the main thread (the thread that built it), a second answer, an
// answer after the engine stopped, and a result destroyed after the engine
// stopped. A result destroyed unanswered is recorded as dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/method_channel.h"

namespace norvale::testing {

class FakeScreens final : public platform::codec::BinaryMessenger {
 public:
  FakeScreens();
  ~FakeScreens() override;

  void Send(const std::string& channel, std::span<const std::uint8_t> message) override;
  void SetMessageHandler(const std::string& channel, platform::codec::MessageHandler handler) override;

  // Calls `method` on `channel` (on the calling thread, which should be the
  // main one); returns the call's number, counted from 1.
  int Call(const std::string& channel, const std::string& method, const platform::codec::EncodableValue& args);
  // The same with raw bytes, for messages the codec refuses.
  int CallRaw(const std::string& channel, platform::codec::Bytes message);

  std::optional<platform::codec::MethodAnswer> AnswerOf(int call) const;
  // The raw bytes of the answer.
  std::optional<platform::codec::Bytes> RawAnswerOf(int call) const;
  bool Dropped(int call) const;
  // Call numbers in the order they were answered.
  std::vector<int> AnswerOrder() const;
  // What the host invoked on `channel`, decoded.
  std::vector<platform::codec::MethodCall> Invocations(const std::string& channel) const;
  bool HasHandler(const std::string& channel) const;

  // The engine stops: later answers and results are violations.
  void StopEngine();
  std::vector<std::string> Violations() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvale::testing
