/*
 * Ties a named channel to the messenger, decoding incoming messages before the call handler sees
 * them and encoding outgoing calls.
 */
#include "platform/codec/method_channel.h"

namespace norvale::platform::codec {

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  // An empty handler must not be wrapped: the lambda around it would count as a handler, and
  // calling the empty function inside would throw.
  if (!handler) {
    messenger_.SetMessageHandler(name_, nullptr);
    return;
  }
  messenger_.SetMessageHandler(
      name_, [handler = std::move(handler)](std::span<const std::uint8_t> message, std::unique_ptr<MessageReply> reply) {
        auto call = DecodeMethodCall(message);
        if (!call.ok()) {
          // A message the codec refuses is answered as not implemented.
          reply->Send({});
          return;
        }
        handler(*call, std::make_unique<MethodResult>(std::move(reply)));
      });
}

void MethodChannel::InvokeMethod(const std::string& method, const EncodableValue& arguments) {
  messenger_.Send(name_, EncodeMethodCall(MethodCall{.method = method, .arguments = arguments}));
}

}  // namespace norvale::platform::codec
