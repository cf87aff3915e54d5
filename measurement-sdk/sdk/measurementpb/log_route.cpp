/*
 * Installs a protobuf log handler that passes the library's messages, with level name and source
 * position, to Logf.
 */
#include "measurement-sdk/sdk/measurementpb/log_route.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "base/log.h"

namespace norvale::msdk::measurementpb {
namespace {

const char* LevelName(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return "info";
    case google::protobuf::LOGLEVEL_WARNING:
      return "warning";
    case google::protobuf::LOGLEVEL_ERROR:
      return "error";
    case google::protobuf::LOGLEVEL_FATAL:
      return "fatal";
  }
  // Reached only by a level outside the four above.
  return "log";
}

void ToLogger(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  Logf("protobuf {} ({}:{}): {}", LevelName(level), file ? file : "?", line, message);
}

}  // namespace

void RouteLibraryLog() {
  static std::once_flag once;
  // The handler is global to the process; call_once lets several threads make the first call at
  // once.
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ToLogger); });
}

}  // namespace norvale::msdk::measurementpb
