// A private swtpm for one test: its state in the test's own folder, started
// with "not-need-init,startup-clear" on two consecutive loopback ports (the
// swtpm TCTI finds the control channel at port + 1). The fixture finds a free
// pair by binding it, and starts again on another pair when the simulator
// loses a race for one, so tests run side by side. Ports rather than handed-over
// descriptors: swtpm serves a server descriptor for one connection only and
// exits when that client disconnects.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace mivo::testing {

class SwtpmFixture {
 public:
  // Null when swtpm cannot be started here (not installed, no ports).
  static std::unique_ptr<SwtpmFixture> start(const std::string& state_dir);

  // A manufactured TPM: "swtpm_setup --tpm2 --create-ek-cert" runs once per
  // process, with a local CA made for this process in a private temporary
  // folder (never the machine's CA folder), and each call copies that state
  // into `state_dir` before starting. The RSA EK is persistent at 0x81010001
  // and its certificate is in NV index 0x01C00002.
  static std::unique_ptr<SwtpmFixture> start_manufactured(const std::string& state_dir);
  // The PEM issuer certificate of the local CA that signed the EK
  // certificate; empty when no state could be manufactured.
  static std::optional<std::string> local_ca_certificate_path();
  ~SwtpmFixture();
  SwtpmFixture(const SwtpmFixture&) = delete;
  SwtpmFixture& operator=(const SwtpmFixture&) = delete;

  // "swtpm:host=127.0.0.1,port=<port>".
  std::string tcti() const;
  // Ends the simulator (its state stays in the folder).
  void stop();

 private:
  SwtpmFixture(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

}  // namespace mivo::testing
