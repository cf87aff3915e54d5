// The referral routes of the scripted back end: code redemption, the personal
// link GETs and touch claims. Answers are built from the test's owners, links
// and claim bodies with nlohmann's writer, never the library's. Every route
// can still be scripted or held through the back end per request.
//
// - POST "/v1/referral-codes/redeem" (signed): a code with an owner answers a
//   valid code candidate naming the owner; the owner's own code 422
//   "invalid_referral"; any other code 404 "not_found". A
//   ledger keyed by idempotency key repeats its first answer.
// - GET of a registered link path (unsigned): the variant header must match
//   (else 400 "invalid_request"); 302 with a Location carrying the token, or
//   200 without one; both with "Cache-Control: no-store" and
//   "Referrer-Policy: no-referrer".
// - POST "/v1/referral-touches/claim" (signed): the body registered for the
//   token, at the forms not refused; refused forms get 400 "invalid_request";
//   a token without a body 404 "not_found". A repeated claim gets the same
//   answer.
// - GET "/v1/referral-status?installation_id=ID" (signed, the signer must be
//   ID): the installation's status, kept one per installation. Until a test
//   sets one, an installation has a fresh status (state_version 1, policy
//   version 1, one child required, the attributed parent if any). Tests set a
//   status and move its version; the answer is built with nlohmann.
//
// The routes also remember which parent each installation was attributed to:
// the owner of the code it redeemed or the parent named by the touch it
// claimed, the latest one counting. The activation route names it once told:
//   activation->set_parent_lookup([routes](const std::string& id) { return routes->parent_of(id); });
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mivo/core/referral/referral_status.h"
#include "mivo/testing/backend/scripted_backend.h"

namespace mivo::testing {

inline constexpr std::string_view kRedeemRoute = "/v1/referral-codes/redeem";
inline constexpr std::string_view kClaimRoute = "/v1/referral-touches/claim";
inline constexpr std::string_view kStatusRoute = "/v1/referral-status";

class ReferralRoutes {
 public:
  // Adds the redeem, claim and status routes to `backend`.
  static std::shared_ptr<ReferralRoutes> install(ScriptedBackend& backend, std::string app_variant_id);

  // The installation that owns `code`.
  void add_code(const std::string& code, const std::string& owner);
  // A personal link path ("/r/CODE" or "/c/CMP/r/CODE"), answered 302 with
  // the token, or 200 without one.
  void add_link(const std::string& path, std::optional<std::string> token);
  // The answer to claims of `token` (answered 200 at every form not refused).
  void add_claim(const std::string& token, std::string body);
  // Claims asking for these response schema versions (0: none named) are refused.
  void refuse_forms(std::set<int> forms);

  // The response schema versions claims asked for, first first (0: none named).
  std::vector<int> claim_forms() const;
  std::vector<std::string> redeemed_keys() const;

  // The parent the installation was last attributed to by a redemption or a
  // claim answered here; none before either.
  std::optional<std::string> parent_of(const std::string& installation_id) const;

  // The status answered to `status.installation_id` from now on, as given.
  void set_status(ReferralStatus status);
  // The status the route holds for the installation (the fresh one until set).
  ReferralStatus status_of(const std::string& installation_id) const;
  // Moves the installation's state_version by `by` and returns the new one.
  std::int64_t move_status_version(const std::string& installation_id, std::int64_t by = 1);
  // How many status requests were answered 200.
  std::size_t status_answers() const;
  // The JSON text of a status, written with nlohmann (optional members absent
  // when empty), for tests that script their own answers.
  static std::string status_json(const ReferralStatus& status);

  ReferralRoutes(ScriptedBackend& backend, std::string app_variant_id);
  BackendReply redeem(const BackendRequest& request);
  BackendReply link(const BackendRequest& request, const std::optional<std::string>& token);
  BackendReply claim(const BackendRequest& request);
  BackendReply status(const BackendRequest& request);

 private:
  ScriptedBackend& backend_;
  mutable std::mutex lock_;
  std::string app_variant_id_;
  std::map<std::string, std::string> owners_;
  std::map<std::string, BackendReply> redeem_ledger_;
  std::vector<std::string> redeemed_keys_;
  std::int64_t receipts_ = 0;
  std::map<std::string, std::string> claims_;
  std::set<int> refused_forms_;
  std::vector<int> claim_forms_;
  std::map<std::string, std::string> parents_;
  std::map<std::string, ReferralStatus> statuses_;
  std::size_t status_answers_ = 0;

  ReferralStatus status_locked(const std::string& installation_id) const;
  std::weak_ptr<ReferralRoutes> self_;
};

}  // namespace mivo::testing
