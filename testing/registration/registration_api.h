// A stand-in for the WARP registration API on the local HTTPS test server, for
// tests of device registration and key enrolment. It checks what a client
// sends (method, path, the four fixed headers, the bearer token, every body
// member in order with its value, and that the enrolled public key parses as a
// P-256 key), answers as the API does with the MASQUE endpoint's key it is
// given, and can be told to fail in each of the ways clients must handle.
//
//   auto api = RegistrationApi::Start({.endpoint_public_key = masque_key.public_der});
//   auto creds = EnrollWithClient(ctx, client_trusting(api->ca_pem()), ..., {.origin = api->origin()});
//   EXPECT_THAT(api->Problems(), IsEmpty());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/https/test_server.h"

namespace norvale::testing {

class RegistrationApi {
 public:
  using Bytes = std::vector<std::uint8_t>;

  enum class Failure {
    kNone,
    kRegisterForbidden,       // 403 to the registration, with a JSON body
    kRegisterOversized,       // a 200 registration answer above 1 MiB
    kRegisterTrailingData,    // a good registration answer followed by more bytes
    kEnrollApiErrors,         // 400 with an API error holding the messages "a" and "b"
    kEnrollNotJson,           // 400 with a body that is not JSON
    kEnrollNoPeers,           // an enrolment answer whose config has no peers
    kEnrollNoAccount,         // an enrolment answer without `account`
    kEnrollOversized,         // a 200 enrolment answer above 1 MiB
    kEnrollOversizedRefusal,  // a 400 enrolment answer above 1 MiB
    kEnrollTrailingData,      // a good enrolment answer followed by a second value
    kEnrollWrongType,         // an enrolment answer with a number as a text
  };

  struct Options {
    // The MASQUE endpoint's public key (PKIX DER) handed out as the peer's
    // key; a fresh P-256 key when empty.
    Bytes endpoint_public_key;
    // The label of its PEM block.
    std::string endpoint_pem_label = "PUBLIC KEY";
    std::string endpoint_v4 = "127.0.0.1:0";
    std::string endpoint_v6 = "[::1]:0";
    Failure failure = Failure::kNone;
    // Where the HTTPS server listens (a test in its own namespace may pick
    // another address).
    std::string bind_address = "127.0.0.1";
  };

  // What the fixture hands out.
  static constexpr char kRegistrationLicense[] = "registration-license";
  static constexpr char kEnrolledLicense[] = "enrolled-license";
  static constexpr char kInterfaceV4[] = "172.16.0.2";
  static constexpr char kInterfaceV6[] = "2001:db8:100::2";

  static std::unique_ptr<RegistrationApi> Start();
  static std::unique_ptr<RegistrationApi> Start(Options options);

  std::string origin() const { return server_->Origin(); }
  const std::string& ca_pem() const { return server_->ca_pem(); }
  TestServer& server() { return *server_; }

  const std::string& device_id() const { return device_id_; }
  const std::string& token() const { return token_; }
  // The endpoint key's PEM text as answered.
  const std::string& endpoint_pem() const { return endpoint_pem_; }
  const Bytes& endpoint_public_key() const { return options_.endpoint_public_key; }

  // What the client sent: the Registration's and DeviceUpdate's values.
  struct Seen {
    std::string model, locale, tos, key, serial_number;
    bool enrolled = false;
    Bytes enrolled_public_key;  // PKIX DER
    std::string device_name;
    bool name_present = false;
  };
  Seen seen() const;
  // Every check a request failed, in order; empty when the client behaved.
  std::vector<std::string> Problems() const;

 private:
  explicit RegistrationApi(Options options);
  void OnRegister(const RecordedRequest& req, ResponseWriter& w);
  void OnEnroll(const RecordedRequest& req, ResponseWriter& w);
  void Problem(std::string what);

  Options options_;
  std::unique_ptr<TestServer> server_;
  std::string device_id_;
  std::string token_;
  std::string endpoint_pem_;
  mutable std::mutex mu_;
  Seen seen_;
  std::vector<std::string> problems_;
};

}  // namespace norvale::testing
