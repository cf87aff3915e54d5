// The decoder takes the screens' bytes: it must never crash, and whatever it
// accepts must encode to bytes that decode to the same value again.
#include <cstdlib>

#include "platform/codec/standard_codec.h"

using namespace norvale::platform::codec;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto v = DecodeMessage(in); v.ok()) {
    const Bytes once = EncodeMessage(*v);
    auto again = DecodeMessage(once);
    Check(again.ok() && EncodeMessage(*again) == once);
  }
  if (auto call = DecodeMethodCall(in); call.ok()) {
    const Bytes once = EncodeMethodCall(*call);
    auto again = DecodeMethodCall(once);
    Check(again.ok() && again->method == call->method && EncodeMethodCall(*again) == once);
  }
  if (auto answer = DecodeEnvelope(in); answer.ok()) {
    Bytes once;
    switch (answer->kind) {
      case MethodAnswer::Kind::kSuccess: once = EncodeSuccessEnvelope(answer->value); break;
      case MethodAnswer::Kind::kError:
        once = EncodeErrorEnvelope(answer->code, answer->message.value_or(""), answer->details);
        break;
      case MethodAnswer::Kind::kNotImplemented: break;
    }
    auto again = DecodeEnvelope(once);
    Check(again.ok() && again->kind == answer->kind && again->code == answer->code);
  }
  return 0;
}
