/*
 * Answers activation requests for a scripted back end with generated attribution decisions. A
 * request passes the app variant check, then the body check in activation_installation, and then
 * gets a decision built from the seed and the count of requests served so far. Refusals and
 * decisions go into lists that tests read back. That state sits behind one mutex, which answer
 * holds for its whole run.
 */
#include "mivo/testing/backend/activation_route.h"

#include <nlohmann/json.hpp>

#include "mivo/core/time/timestamp.h"
#include "mivo/testing/referral_documents.h"

namespace mivo::testing {
namespace {

BackendReply invalid_request() {
  return BackendReply{
      .status = 400, .headers = {{"Content-Type", "application/json"}}, .body = R"({"error":"invalid_request"})"};
}

// The installation ID when the body is exactly the activation body of the
// signing installation.
std::optional<std::string> activation_installation(const BackendRequest& request) {
  const std::optional<std::string> signer = request.header("x-referral-installation-id");
  if (!signer) return std::nullopt;
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.size() != 2 || !body.contains("installation_id") || !body.contains("activated_at"))
    return std::nullopt;
  if (!body["installation_id"].is_string() || !body["activated_at"].is_string()) return std::nullopt;
  const std::string id = body["installation_id"].get<std::string>();
  Checked<UtcInstant> at = check_canonical_timestamp(body["activated_at"].get<std::string>());
  if (!at || id != *signer) return std::nullopt;
  if (request.body != activation_request_body(id, *at)) return std::nullopt;  // members, order and bytes
  return id;
}

}  // namespace

ActivationRoute::ActivationRoute(std::string app_variant_id, std::uint64_t seed)
    : app_variant_id_(std::move(app_variant_id)), seed_(seed) {}

std::shared_ptr<ActivationRoute> ActivationRoute::install(ScriptedBackend& backend, std::string app_variant_id,
                                                          std::uint64_t seed) {
  auto route = std::make_shared<ActivationRoute>(std::move(app_variant_id), seed);
  // The handler shares ownership of the route, so it keeps working after the caller drops the
  // returned pointer.
  backend.route("POST", kActivationRoute, [route](const BackendRequest& request) { return route->answer(request); });
  return route;
}

void ActivationRoute::set_script(ActivationScript script) {
  std::lock_guard lock(lock_);
  script_ = std::move(script);
}

void ActivationRoute::set_parent_lookup(ParentLookup lookup) {
  std::lock_guard lock(lock_);
  parent_lookup_ = std::move(lookup);
}

std::vector<AttributionDecision> ActivationRoute::decisions() const {
  std::lock_guard lock(lock_);
  return decisions_;
}

std::vector<std::string> ActivationRoute::refusals() const {
  std::lock_guard lock(lock_);
  return refusals_;
}

BackendReply ActivationRoute::answer(const BackendRequest& request) {
  std::lock_guard lock(lock_);
  if (request.header("x-referral-app-variant-id") != app_variant_id_) {
    refusals_.push_back("app variant header");
    return invalid_request();
  }
  const std::optional<std::string> installation = activation_installation(request);
  if (!installation) {
    refusals_.push_back("body");
    return invalid_request();
  }
  // Refused requests do not advance served_. The increment happens before the next line reads it:
  // with seed_ 1 the first request seeds the generator with 1 and asks for decision 1, the
  // sixteenth seeds it with 16 and asks for decision 0.
  ReferralDocumentGenerator generate(seed_ + served_++);
  AttributionDecision decision = generate.decision(static_cast<unsigned>(served_ % 16));
  decision.installation_id = *installation;
  // The lookup runs while lock_ is held, so it must not call back into this route.
  if (parent_lookup_) decision.parent_installation_id = parent_lookup_(*installation);
  std::string text;
  attribution_decision_write_json(decision, text);
  // Moved only after its text is written; the generated decision is recorded even when a scripted
  // body replaces that text.
  decisions_.push_back(std::move(decision));
  return BackendReply{.status = script_.status,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = script_.body.value_or(std::move(text))};
}

}  // namespace mivo::testing
