#include "mivo/testing/backend/referral_routes.h"

#include <nlohmann/json.hpp>

namespace mivo::testing {
namespace {

using Json = nlohmann::ordered_json;

BackendReply json_answer(std::uint32_t status, std::string body) {
  return BackendReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}
BackendReply error_answer(std::uint32_t status, std::string_view code) {
  return json_answer(status, Json{{"error", code}}.dump());
}

}  // namespace

ReferralRoutes::ReferralRoutes(ScriptedBackend& backend, std::string app_variant_id)
    : backend_(backend), app_variant_id_(std::move(app_variant_id)) {}

std::shared_ptr<ReferralRoutes> ReferralRoutes::install(ScriptedBackend& backend, std::string app_variant_id) {
  auto routes = std::make_shared<ReferralRoutes>(backend, std::move(app_variant_id));
  routes->self_ = routes;
  backend.route("POST", kRedeemRoute, [routes](const BackendRequest& r) { return routes->redeem(r); });
  backend.route("POST", kClaimRoute, [routes](const BackendRequest& r) { return routes->claim(r); });
  return routes;
}

void ReferralRoutes::add_code(const std::string& code, const std::string& owner) {
  std::lock_guard lock(lock_);
  owners_[code] = owner;
}

void ReferralRoutes::add_link(const std::string& path, std::optional<std::string> token) {
  std::weak_ptr<ReferralRoutes> self = self_;
  backend_.route(
      "GET", path,
      [self, token](const BackendRequest& r) {
        const std::shared_ptr<ReferralRoutes> routes = self.lock();
        return routes ? routes->link(r, token) : error_answer(404, "not_found");
      },
      false);
}

void ReferralRoutes::add_claim(const std::string& token, std::string body) {
  std::lock_guard lock(lock_);
  claims_[token] = std::move(body);
}

void ReferralRoutes::refuse_forms(std::set<int> forms) {
  std::lock_guard lock(lock_);
  refused_forms_ = std::move(forms);
}

std::vector<int> ReferralRoutes::claim_forms() const {
  std::lock_guard lock(lock_);
  return claim_forms_;
}

std::vector<std::string> ReferralRoutes::redeemed_keys() const {
  std::lock_guard lock(lock_);
  return redeemed_keys_;
}

BackendReply ReferralRoutes::redeem(const BackendRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("idempotency_key") ||
      !body["idempotency_key"].is_string() || !body.contains("occurred_at") || !body["occurred_at"].is_string()) {
    return error_answer(400, "invalid_request");
  }
  const std::string key = body["idempotency_key"];
  std::lock_guard lock(lock_);
  if (const auto found = redeem_ledger_.find(key); found != redeem_ledger_.end()) return found->second;
  redeemed_keys_.push_back(key);
  BackendReply reply = error_answer(404, "not_found");
  if (const auto owner = owners_.find(body["code"].get<std::string>()); owner != owners_.end()) {
    const Json candidate{{"kind", "code"},
                         {"parent_installation_id", owner->second},
                         {"occurred_at", body["occurred_at"]},
                         {"receipt_sequence", ++receipts_},
                         {"valid", true}};
    reply = json_answer(200, candidate.dump());
  }
  redeem_ledger_.emplace(key, reply);
  return reply;
}

BackendReply ReferralRoutes::link(const BackendRequest& request, const std::optional<std::string>& token) {
  if (request.header("x-referral-app-variant-id") != app_variant_id_) return error_answer(400, "invalid_request");
  BackendReply reply{.status = 200, .headers = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}};
  if (token) {
    reply.status = 302;
    reply.headers.push_back({"Location", backend_.origin() + "/welcome?attribution_token=" + *token});
  }
  return reply;
}

BackendReply ReferralRoutes::claim(const BackendRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
    return error_answer(400, "invalid_request");
  }
  int form = 0;
  if (body.contains("response_schema_version") && body["response_schema_version"].is_number_integer()) {
    form = body["response_schema_version"].get<int>();
  }
  std::lock_guard lock(lock_);
  claim_forms_.push_back(form);
  if (refused_forms_.contains(form)) return error_answer(400, "invalid_request");
  const auto found = claims_.find(body["token"].get<std::string>());
  if (found == claims_.end()) return error_answer(404, "not_found");
  return json_answer(200, found->second);
}

}  // namespace mivo::testing
