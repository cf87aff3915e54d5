#include "mivo/testing/host_doubles.h"

namespace mivo::testing {

InstallationState test_installation_state() {
  InstallationState s;
  s.bootstrap_generation = "3b8f2c1e-5d4a-4f6b-9c7d-0e1f2a3b4c5d";
  s.key_thumbprint = "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s";
  for (std::size_t i = 0; i < s.public_point.size(); ++i) s.public_point[i] = static_cast<std::uint8_t>(i);
  s.privacy_support_code = "ABCDEFGHJK";
  s.root_reset_reason = RootResetReason::first_install;
  return s;
}

RawResult ScriptedRawTransport::send(const RawRequest& request) {
  {
    std::lock_guard lock(lock_);
    requests_.push_back({std::string(request.method), std::string(request.url), std::string(request.header_block),
                         std::string(request.body.begin(), request.body.end())});
  }
  return script_(request);
}

std::vector<RecordedRequest> ScriptedRawTransport::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

}  // namespace mivo::testing
