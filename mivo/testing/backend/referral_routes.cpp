/*
 * Plays the server side of a referral service for tests: it attributes parents for redeemed codes
 * and claimed touches, redirects link visits and reports a status per installation. The back end
 * calls these handlers with its own mutex held, and they then take lock_, so code holding lock_
 * must not call a back-end method that locks. Redemptions and claims write parents_, which the
 * status answer reads until a status is stored for that installation. Links need an object made by
 * install, because their handlers reach it through self_, which install sets.
 */
#include "mivo/testing/backend/referral_routes.h"

#include <nlohmann/json.hpp>

#include "mivo/core/wire/enumerations.h"
#include "mivo/testing/referral_documents.h"

namespace mivo::testing {
namespace {

using Json = nlohmann::ordered_json;

BackendReply json_answer(std::uint32_t status, std::string body) {
  return BackendReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}
BackendReply error_answer(std::uint32_t status, std::string_view code) {
  return json_answer(status, Json{{"error", code}}.dump());
}

template <class E>
std::string spelling(E value) {
  // The enumerator's number is the index into the spellings table, so the two must keep the same
  // order, starting at zero.
  return std::string(wire::EnumSpec<E>::spellings.at(static_cast<std::size_t>(value)));
}

}  // namespace

ReferralRoutes::ReferralRoutes(ScriptedBackend& backend, std::string app_variant_id)
    : backend_(backend), app_variant_id_(std::move(app_variant_id)) {}

std::shared_ptr<ReferralRoutes> ReferralRoutes::install(ScriptedBackend& backend, std::string app_variant_id) {
  auto routes = std::make_shared<ReferralRoutes>(backend, std::move(app_variant_id));
  routes->self_ = routes;
  // These three handlers own the object through the captured pointer, so it lives as long as one
  // of them stays registered, even if the test drops the returned pointer.
  backend.route("POST", kRedeemRoute, [routes](const BackendRequest& r) { return routes->redeem(r); });
  backend.route("POST", kClaimRoute, [routes](const BackendRequest& r) { return routes->claim(r); });
  backend.route("GET", kStatusRoute, [routes](const BackendRequest& r) { return routes->status(r); });
  return routes;
}

void ReferralRoutes::add_code(const std::string& code, const std::string& owner) {
  std::lock_guard lock(lock_);
  owners_[code] = owner;
}

void ReferralRoutes::add_link(const std::string& path, std::optional<std::string> token) {
  // The handler holds a weak pointer and locks it per request; once the object is gone, a visit
  // gets 404. lock_ is not taken here, because route() takes the back end's mutex, and that would
  // reverse the order the handlers use and could deadlock.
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

std::optional<std::string> ReferralRoutes::parent_of(const std::string& installation_id) const {
  std::lock_guard lock(lock_);
  const auto found = parents_.find(installation_id);
  if (found == parents_.end()) return std::nullopt;
  return found->second;
}

// The caller must hold lock_, since one thread cannot take a std::mutex twice. A fresh status is
// built on each call and not stored, so a parent gained later still shows up in it.
ReferralStatus ReferralRoutes::status_locked(const std::string& installation_id) const {
  if (const auto found = statuses_.find(installation_id); found != statuses_.end()) return found->second;
  ReferralStatus fresh;
  fresh.installation_id = installation_id;
  if (const auto parent = parents_.find(installation_id); parent != parents_.end()) {
    fresh.parent_installation_id = parent->second;
  }
  fresh.required_direct_children = 1;
  fresh.policy_version = 1;
  fresh.state_version = 1;
  return fresh;
}

void ReferralRoutes::set_status(ReferralStatus status) {
  std::lock_guard lock(lock_);
  // The id is copied out first, because the status that holds it is moved in the same call below.
  std::string id = status.installation_id;
  statuses_.insert_or_assign(std::move(id), std::move(status));
}

ReferralStatus ReferralRoutes::status_of(const std::string& installation_id) const {
  std::lock_guard lock(lock_);
  return status_locked(installation_id);
}

std::int64_t ReferralRoutes::move_status_version(const std::string& installation_id, std::int64_t by) {
  std::lock_guard lock(lock_);
  // Moving the version stores the status even if it was a fresh one: by 1 takes state_version from
  // 1 to 2. From then on the stored copy answers, and a parent attributed later changes parent_of
  // but not this status.
  ReferralStatus status = status_locked(installation_id);
  status.state_version += by;
  const std::int64_t version = status.state_version;
  statuses_.insert_or_assign(installation_id, std::move(status));
  return version;
}

std::size_t ReferralRoutes::status_answers() const {
  std::lock_guard lock(lock_);
  return status_answers_;
}

std::string ReferralRoutes::status_json(const ReferralStatus& s) {
  Json out = Json::object();
  out["installation_id"] = s.installation_id;
  if (s.parent_installation_id) out["parent_installation_id"] = *s.parent_installation_id;
  out["direct_children"] = s.direct_children;
  out["active_direct_children"] = s.active_direct_children;
  out["required_direct_children"] = s.required_direct_children;
  out["state"] = spelling(s.state);
  if (s.grace_deadline) out["grace_deadline"] = *s.grace_deadline;
  out["policy_version"] = s.policy_version;
  out["state_version"] = s.state_version;
  if (s.decision) out["decision"] = decision_json(*s.decision);
  if (s.anonymous_direct_children) {
    Json rows = Json::array();
    for (const AnonymousDirectChild& row : s.anonymous_direct_children->rows) {
      rows.push_back(Json{{"row_id", row.row_id},
                          {"activity_bucket", spelling(row.activity_bucket)},
                          {"lifecycle_state", spelling(row.lifecycle_state)},
                          {"evidence_confidence", spelling(row.evidence_confidence)},
                          {"contributing", row.contributing},
                          {"held", row.held}});
    }
    out["anonymous_direct_children"] = Json{{"complete", s.anonymous_direct_children->complete}, {"rows", rows}};
  }
  if (s.policy_evaluation) {
    const PolicyEvaluation& e = *s.policy_evaluation;
    Json counters = Json::array();
    for (const PolicyCounterProgress& c : e.counters) {
      counters.push_back(
          Json{{"key", c.key}, {"distinct_count", c.distinct_count}, {"weighted_score", c.weighted_score}});
    }
    out["policy_evaluation"] = Json{{"definition_sha256", e.definition_sha256},
                                    {"score", e.score},
                                    {"threshold_key", e.threshold_key},
                                    {"tier_key", e.tier_key},
                                    {"counters", counters}};
  }
  return out.dump();
}

BackendReply ReferralRoutes::status(const BackendRequest& request) {
  static constexpr std::string_view kPrefix = "installation_id=";
  // The text after the prefix is taken whole, without decoding or splitting at "&":
  // "installation_id=ins_1" gives "ins_1".
  if (!request.query || !request.query->starts_with(kPrefix)) return error_answer(400, "invalid_request");
  const std::string id = request.query->substr(kPrefix.size());
  if (request.header("x-referral-installation-id") != id) return error_answer(400, "invalid_request");
  std::lock_guard lock(lock_);
  ++status_answers_;
  return json_answer(200, status_json(status_locked(id)));
}

BackendReply ReferralRoutes::redeem(const BackendRequest& request) {
  // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
  // so ends in the 400. The contains tests come before the subscripts because reading an absent
  // key from a const object is undefined.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("idempotency_key") ||
      !body["idempotency_key"].is_string() || !body.contains("occurred_at") || !body["occurred_at"].is_string()) {
    return error_answer(400, "invalid_request");
  }
  const std::string key = body["idempotency_key"];
  std::lock_guard lock(lock_);
  // The ledger is read before anything is recorded, so a repeated key adds nothing to
  // redeemed_keys_, takes no receipt number and leaves the parent alone, even if it comes with
  // another code.
  if (const auto found = redeem_ledger_.find(key); found != redeem_ledger_.end()) return found->second;
  redeemed_keys_.push_back(key);
  BackendReply reply = error_answer(404, "not_found");
  const std::optional<std::string> signer = request.header("x-referral-installation-id");
  const auto owner = owners_.find(body["code"].get<std::string>());
  if (owner != owners_.end() && signer == owner->second) {
    reply = error_answer(422, "invalid_referral");  // an installation's own code
  } else if (owner != owners_.end()) {
    const Json candidate{{"kind", "code"},
                         {"parent_installation_id", owner->second},
                         {"occurred_at", body["occurred_at"]},
                         {"receipt_sequence", ++receipts_},
                         {"valid", true}};
    reply = json_answer(200, candidate.dump());
    if (signer) parents_[*signer] = owner->second;
  }
  // Answers of 404 and 422 are kept as well: a code added after its first failed try still fails
  // under the same key. Malformed requests returned earlier and leave no entry.
  redeem_ledger_.emplace(key, reply);
  return reply;
}

BackendReply ReferralRoutes::link(const BackendRequest& request, const std::optional<std::string>& token) {
  if (request.header("x-referral-app-variant-id") != app_variant_id_) return error_answer(400, "invalid_request");
  BackendReply reply{.status = 200, .headers = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}};
  if (token) {
    reply.status = 302;
    // The token is appended as it stands, without percent-encoding, so a test must give one that
    // fits in a query.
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
  // Recorded before the refusal and the lookup, so claim_forms also lists claims that end in 400
  // for their form or in 404.
  claim_forms_.push_back(form);
  if (refused_forms_.contains(form)) return error_answer(400, "invalid_request");
  const auto found = claims_.find(body["token"].get<std::string>());
  if (found == claims_.end()) return error_answer(404, "not_found");
  // The parent named by the answer's candidate (a valid one), in either form.
  const Json answer = Json::parse(found->second, nullptr, false);
  const Json* candidate = nullptr;
  if (answer.is_object() && answer.contains("candidate")) candidate = &answer["candidate"];
  // In the array form the candidate is element 1, with its parent at index 1 and its valid flag at
  // index 4: [0,["code","ins_p",0,0,true]] attributes ins_p. The size tests guard those indexes.
  if (answer.is_array() && answer.size() > 1) candidate = &answer[1];
  std::optional<std::string> parent;
  if (candidate && candidate->is_object() && candidate->value("valid", false) &&
      candidate->contains("parent_installation_id") && (*candidate)["parent_installation_id"].is_string()) {
    parent = (*candidate)["parent_installation_id"].get<std::string>();
  } else if (candidate && candidate->is_array() && candidate->size() > 4 && (*candidate)[4] == true &&
             (*candidate)[1].is_string()) {
    parent = (*candidate)[1].get<std::string>();
  }
  const std::optional<std::string> signer = request.header("x-referral-installation-id");
  if (parent && signer) parents_[*signer] = *parent;
  return json_answer(200, found->second);
}

}  // namespace mivo::testing
