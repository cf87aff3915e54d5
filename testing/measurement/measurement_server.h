// A measurement service for tests, on the local HTTPS server: POST "/a" takes
// gzip-compressed upload batches (decompressed under a bound and parsed, with
// their headers and connection recorded), GET "/config/app/..." answers a
// configuration message with a chosen version, gzip or plain. Each upload is
// answered by the next step of a script: a status, a connection closed right
// after the request was read, or an answer held until the test releases it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement-sdk/sdk/measurementpb/measurement.h"
#include "testing/https/test_server.h"

namespace norvale::testing {

struct UploadStep {
  enum class Kind { kStatus, kReset, kHold };
  Kind kind = Kind::kStatus;
  int status = 204;
  // Held answers give `status` once released.
  static UploadStep Status(int s) { return {Kind::kStatus, s}; }
  static UploadStep Reset() { return {Kind::kReset, 0}; }
  static UploadStep Hold(int s = 204) { return {Kind::kHold, s}; }
};

struct ReceivedUpload {
  Header headers;
  int connection = 0;
  bool parsed = false;  // the body gunzipped and parsed as a Batch
  msdk::measurementpb::Batch batch;
};

struct ConfigAnswer {
  int status = 200;
  bool gzip = false;
  std::optional<std::int64_t> version = 1;  // field 1; absent leaves it out
  std::optional<std::string> raw_body;      // sent instead of a message (compressed when gzip)
  Header headers;
};

class MeasurementServer {
 public:
  static std::unique_ptr<MeasurementServer> Start(TestServerOptions options = {});
  ~MeasurementServer();

  // Answers for the next uploads, in order; once used up, uploads get 204.
  void Script(std::vector<UploadStep> steps);
  void SetConfig(ConfigAnswer answer);
  // Serves GET "/config/app/<app_id escaped as a query component>".
  void ServeConfig(std::string_view app_id);
  // Lets every held upload answer, now and later ones at once.
  void Release();

  std::vector<ReceivedUpload> Uploads() const;
  // Configuration requests seen.
  int ConfigRequests() const;
  // Waits (in real time, at most 10 s) until `n` uploads arrived.
  bool WaitForUploads(std::size_t n) const;

  TestServer& server() { return *server_; }
  std::string Origin() const { return server_->Origin(); }
  const std::string& ca_pem() const { return server_->ca_pem(); }
  void Stop() { server_->Stop(); }

 private:
  MeasurementServer() = default;
  void OnUpload(const RecordedRequest& req, ResponseWriter& w);
  void OnConfig(const RecordedRequest& req, ResponseWriter& w);

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::deque<UploadStep> steps_;
  std::vector<ReceivedUpload> uploads_;
  ConfigAnswer config_;
  int config_requests_ = 0;
  bool released_ = false;
};

// A protocol message holding field 1 = `version` as a varint.
std::string ConfigMessage(std::int64_t version);
// gzip of `data` (RFC 1952).
std::string GzipForTest(std::string_view data);

}  // namespace norvale::testing
