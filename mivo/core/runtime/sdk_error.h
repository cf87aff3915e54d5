// SdkError: the one error value of the runtime, twelve kinds, each of which the
// C interface turns into the status of the same name. Its texts are fixed
// sentences (or a failure code) that never leave the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

enum class SdkErrorKind : std::uint8_t {
  invalid_argument,
  not_ready,
  module_disabled,
  queue_full,
  timeout,
  shutdown,
  storage,
  key,
  newer_schema,
  network,
  server,
  internal,
};

class SdkError {
 public:
  static SdkError invalid_argument(Failure message) { return {SdkErrorKind::invalid_argument, std::string(message.text())}; }
  static SdkError not_ready(Failure message) { return {SdkErrorKind::not_ready, std::string(message.text())}; }
  static SdkError module_disabled(Failure module) { return {SdkErrorKind::module_disabled, std::string(module.text())}; }
  static SdkError server(std::string code) { return {SdkErrorKind::server, std::move(code)}; }
  static SdkError of(SdkErrorKind kind) { return {kind, {}}; }

  SdkErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  SdkError(SdkErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  SdkErrorKind kind_;
  std::string text_;
};

}  // namespace mivo
