// A certificate authority made at run time for local HTTPS fixtures. Nothing is
// kept on disk and no private key lives in the tree: each test process makes its
// own CA (P-256), issues server certificates for the names its fixtures answer
// to, and hands the CA certificate to clients built with a test-only trust anchor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvale::testing {

struct IssuedCertificate {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key (PKCS#8)
};

class TestCA {
 public:
  static Result<std::unique_ptr<TestCA>> Create();
  // One CA for the whole test process, made on first use; every TestServer uses
  // it unless told otherwise, so one client trusts all fixtures of a test.
  static TestCA& Shared();

  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate valid for the DNS names (wildcards such as
  // "*.norvale.test" allowed) and IP addresses given, for one day.
  Result<IssuedCertificate> Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;

 private:
  struct Keys;
  TestCA() = default;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace norvale::testing
