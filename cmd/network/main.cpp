// norvale-network: see helper.h. The test build (NORVALE_NETWORK_TEST_TRUST)
// also trusts the CA certificate in the file named by NORVALE_TEST_CA_FILE, so
// process tests can serve it from their run-time CA; the product build trusts
// the system's store alone.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/network/helper.h"
#ifdef NORVALE_NETWORK_TEST_TRUST
#include <cstdlib>

#include "platform/fs/read_file.h"
#endif

int main(int argc, char** argv) {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  norvale::nethelper::Environment env;
#ifdef NORVALE_NETWORK_TEST_TRUST
  if (const char* ca_file = std::getenv("NORVALE_TEST_CA_FILE"); ca_file && *ca_file) {
    bool missing = false;
    auto pem = norvale::platform::ReadFileBounded(ca_file, 1 << 20, missing);
    if (!pem.ok() || missing) {
      std::fprintf(stderr, "read test CA: %s\n", missing ? "missing" : pem.error().text().c_str());
      return 1;
    }
    env.via.test_ca_pem = *pem;
  }
#endif
  return norvale::nethelper::Main(norvale::Context::Background(), args, env);
}
