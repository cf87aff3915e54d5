// The measurement client: records an app's usage events and user properties in
// a local queue file and uploads them in batches to an app-measurement service
// (its hosts are settings of the build). One loop thread owns all mutable
// state; every call hands its work to that loop and waits for the answer, and
// at most one upload thread runs beside it.
//
//   auto client = msdk::New({.app_id = "1:2:ios:3", .bundle_id = "com.example",
//                            .app_version = "1.2.3", .dir = dir});
//   (*client)->LogEvent("connect", {{"protocol", "masque"}});
//   (*client)->Close(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/network/http/client.h"
#include "measurement-sdk/sdk/internal/guard/guard.h"
#include "measurement-sdk/sdk/internal/identity/identity.h"
#include "measurement-sdk/sdk/internal/upload/upload.h"
#include "platform/sysinfo/system_facts.h"

namespace norvale::msdk {

using Outcome = upload::Outcome;
using Transport = upload::Transport;
using Value = guard::Value;
using Params = guard::Params;

// Overrides of the detected device facts; each non-empty field replaces its value.
struct Device {
  std::string platform;
  std::string os_version;
  std::string model;
  std::string locale;
};

// Level 0 is information (the upload summary), level 1 a problem.
using LogFunc = std::function<void(int level, std::string_view message)>;

struct Options {
  std::string app_id;       // required; contains ":ios:" (Apple-type) or ":android:"
  std::string bundle_id;    // required
  std::string app_version;  // required
  std::string dir;          // required: the queue file, its lock and identity.json
  // Uploads and configuration fetches; a new unbound client with a 60 s limit when absent.
  std::optional<network::Client> client;
  Device device;
  std::vector<std::string> bulk_events;  // evicted first from a full queue
  std::map<std::string, std::string> user_properties;  // set at every start
  bool debug = false;
  // Called on the loop thread: it must not call the client (that would wait
  // for the loop that is waiting for it).
  LogFunc log;
  std::string screen_class;  // at most 100 characters; screen tracking when set
  // Replaces the built-in sender. Send runs on the upload thread and must not
  // call the client.
  std::shared_ptr<Transport> transport;
  // Replaces the service's hosts: the configuration base, and the upload
  // address with "/a" appended. One trailing "/" is removed.
  std::string endpoint;

  // Seams for tests: the clock, the random source and the device facts; the
  // system's when empty.
  Clock* clock = nullptr;
  identity::RandomSource random;
  platform::SystemFacts* facts = nullptr;
};

// "msdk: client closed"
extern const Error ErrClientClosed;
// "msdk: flush: the upload could not be sent"
extern const Error ErrFlushNotSent;

class Client {
 public:
  ~Client();  // stops the loop when Close or Reset did not, and joins every thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error LogEvent(std::string_view name, const Params& params = {});
  Error SetUserProperty(std::string_view name, std::string_view value);
  Error ClearUserProperty(std::string_view name);
  Error Foreground();
  Error Background();
  void NewScreen();
  // The app instance's first open; the zero point in time once the loop has ended.
  WallTime FirstOpen();
  // Waits until everything queued has been offered to the service.
  Error Flush(const Context& ctx);
  // Flushes, closes the queue file and stops the loop.
  Error Close(const Context& ctx);
  // Deletes the queue files and identity.json and stops the loop.
  Error Reset();

  struct Loop;

 private:
  friend Result<std::unique_ptr<Client>> New(Options options);
  explicit Client(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  void stop();
  std::shared_ptr<Loop> loop_;
};

Result<std::unique_ptr<Client>> New(Options options);

}  // namespace norvale::msdk
