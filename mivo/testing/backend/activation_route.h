// The activation route of the scripted back end: POST
// "/v1/installations/activate". It takes only requests whose signature
// verified, that carry the expected app variant header and whose body is
// exactly the activation body for the signing installation; it answers a
// random valid attribution decision for that installation, naming the parent
// the installation was attributed to when a parent lookup is set (none
// otherwise). The status and
// the body can be replaced per route for the requests that follow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core/referral/attribution_decision.h"
#include "mivo/testing/backend/scripted_backend.h"

namespace mivo::testing {

inline constexpr std::string_view kActivationRoute = "/v1/installations/activate";

// The parent an installation was attributed to, if any.
using ParentLookup = std::function<std::optional<std::string>(const std::string& installation_id)>;

struct ActivationScript {
  std::uint32_t status = 200;
  std::optional<std::string> body;  // replaces the decision's text
};

class ActivationRoute {
 public:
  // Adds the route to `backend`; the route lives as long as the backend holds it.
  static std::shared_ptr<ActivationRoute> install(ScriptedBackend& backend, std::string app_variant_id,
                                                  std::uint64_t seed = 1);

  void set_script(ActivationScript script);
  // Decisions name the parent `lookup` gives (e.g. ReferralRoutes::parent_of).
  void set_parent_lookup(ParentLookup lookup);
  // The decisions answered, first first.
  std::vector<AttributionDecision> decisions() const;
  // Why requests were refused ("app variant header", "body"), first first.
  std::vector<std::string> refusals() const;

  ActivationRoute(std::string app_variant_id, std::uint64_t seed);
  BackendReply answer(const BackendRequest& request);

 private:
  mutable std::mutex lock_;
  std::string app_variant_id_;
  std::uint64_t seed_;
  std::uint64_t served_ = 0;
  ActivationScript script_;
  ParentLookup parent_lookup_;
  std::vector<AttributionDecision> decisions_;
  std::vector<std::string> refusals_;
};

}  // namespace mivo::testing
