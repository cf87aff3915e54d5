// Method channels over the engine's binary messenger: the host's side of the
// screens' named channels. A handler gets each decoded call with an owned
// result through which it answers once (success, error or not implemented);
// the host invokes methods on the screens without waiting for an answer.
// Everything here runs on the main thread, as the engine requires.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/codec/standard_codec.h"

namespace norvale::platform::codec {

// The engine's end of one incoming message: sends the answer's bytes back.
// Destroying it unanswered tells the engine the message went without one.
class MessageReply {
 public:
  virtual ~MessageReply() = default;
  virtual void Send(std::span<const std::uint8_t> answer) = 0;
};

using MessageHandler = std::function<void(std::span<const std::uint8_t> message, std::unique_ptr<MessageReply> reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends a message to the screens on `channel`, expecting no answer.
  virtual void Send(const std::string& channel, std::span<const std::uint8_t> message) = 0;
  // Sets the handler of `channel`; an empty handler removes it.
  virtual void SetMessageHandler(const std::string& channel, MessageHandler handler) = 0;
};

// The answer to one method call, owned by whoever is to answer it.
class MethodResult {
 public:
  explicit MethodResult(std::unique_ptr<MessageReply> reply) : reply_(std::move(reply)) {}
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const EncodableValue& value = EncodableValue()) { Send(EncodeSuccessEnvelope(value)); }
  // An empty message goes as null.
  void Error(const std::string& code, const std::string& message = "",
             const EncodableValue& details = EncodableValue()) {
    Send(EncodeErrorEnvelope(code, message, details));
  }
  void NotImplemented() { Send({}); }

 private:
  // Every answer reaches the engine, a second one too: the engine decides.
  void Send(const Bytes& bytes) {
    if (reply_) reply_->Send(bytes);
  }
  std::unique_ptr<MessageReply> reply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // Sets the handler; an empty one removes it (and whatever it holds).
  void SetMethodCallHandler(MethodCallHandler handler);
  // Invokes `method` on the screens with no reply handler.
  void InvokeMethod(const std::string& method, const EncodableValue& arguments);

  const std::string& name() const { return name_; }

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace norvale::platform::codec
