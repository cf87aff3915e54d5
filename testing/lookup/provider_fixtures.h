// Loopback stand-ins for the two IP-lookup providers, on the local test server
// with its test CA. Each fixture records every request that reaches it and
// answers from a script, one entry per request (the last entry answers every
// later request): a status with an exact body, a slow answer that never comes
// while the client waits, or a connection closed without an answer.
//
//   auto one = LookupProviderFixture::Start(LookupProviderFixture::Kind::one);
//   one->Serve("/json/192.0.2.7");
//   one->Script({ScriptedAnswer::Ok(R"({"status":"success",...})")});
//   ... endpoint: one->HttpsEndpoint() or one->HttpEndpoint()
//
// Kind one listens on HTTPS and HTTP and answers both; it refuses (400, noted
// as a violation) a query other than the exact `fields=` list. Kind two answers
// over HTTPS only and refuses a query other than "q=..." with an optional
// "&key=..."; its HTTP listener only records, so a test can show that nothing
// was ever sent there.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https/test_server.h"

namespace norvale::testing {

struct ScriptedAnswer {
  enum class Kind { reply, slow, reset };
  Kind kind = Kind::reply;
  int status = 200;
  std::string body;

  static ScriptedAnswer Ok(std::string body) { return {Kind::reply, 200, std::move(body)}; }
  static ScriptedAnswer Status(int status, std::string body = {}) { return {Kind::reply, status, std::move(body)}; }
  // Holds the answer until the client gives up or the fixture stops.
  static ScriptedAnswer Slow() { return {Kind::slow, 200, {}}; }
  // Closes the connection without a byte of answer.
  static ScriptedAnswer Reset() { return {Kind::reset, 0, {}}; }
};

// The query the first provider must be asked with.
inline constexpr std::string_view kProviderOneQuery = "fields=status,message,countryCode,proxy,hosting,query";

class LookupProviderFixture {
 public:
  enum class Kind { one, two };
  static std::unique_ptr<LookupProviderFixture> Start(Kind kind);
  ~LookupProviderFixture();
  LookupProviderFixture(const LookupProviderFixture&) = delete;
  LookupProviderFixture& operator=(const LookupProviderFixture&) = delete;

  // Answers `path` (exact, without the query) from the script.
  void Serve(const std::string& path);
  void Script(std::vector<ScriptedAnswer> answers);

  // "https://127.0.0.1:port" (or http) followed by `base`.
  std::string HttpsEndpoint(std::string_view base = {}) const;
  std::string HttpEndpoint(std::string_view base = {}) const;
  const std::string& ca_pem() const;

  std::vector<RecordedRequest> HttpsRequests() const;
  std::vector<RecordedRequest> HttpRequests() const;
  // What the fixture refused, one line per request ("query: ...").
  std::vector<std::string> Violations() const;

 private:
  explicit LookupProviderFixture(Kind kind);
  void Answer(const RecordedRequest& request, ResponseWriter& writer);
  bool QueryAllowed(const std::string& query) const;

  Kind kind_;
  std::unique_ptr<TestServer> tls_;
  std::unique_ptr<TestServer> plain_;
  std::shared_ptr<Gate> release_;
  mutable std::mutex mu_;
  std::vector<ScriptedAnswer> script_;
  std::size_t answered_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace norvale::testing
