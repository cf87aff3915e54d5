/*
 * Turns the body of a touch claim answer into a typed result or one fixed failure. The requested
 * schema picks the path: 4 and 3 share the wrapper reader, 2 decodes its own wire type, and the
 * remaining case reads a bare candidate. Shape is settled before content, and referrals from the
 * wrapper and from schema 2 both end in accept_referral_candidate. The functions that take an
 * HttpResponse sit on top and swap the failure text for a request failure built from the status.
 */
#include "mivo/core/referral/touch_claim_response.h"

#include <utility>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/referral/claim_rules.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/exact_members.h"

namespace mivo {

namespace {

constexpr Failure kUnsupportedSchema{"unsupported referral touch response schema"};
constexpr Failure kCandidateOrPaid{"touch claim must carry either a candidate or a paid binding"};
constexpr Failure kClaimReceiptNotPositive{"candidate receipt sequence must be positive"};

}  // namespace

Checked<Candidate> candidate_parse_checked(std::string_view body) {
  Checked<Candidate> candidate = wire::json_decode_document<Candidate>(body, limits::kBackEndResponse);
  // A decoding failure skips this test and is returned below with its own message. A decoded
  // receipt of 0 is refused, 1 is accepted.
  if (candidate && candidate->receipt_sequence < 1) return kClaimReceiptNotPositive;
  return candidate;
}

Checked<ClaimV2Wire> json_decode_claim_response(std::string_view body) {
  return wire::json_decode_document<ClaimV2Wire>(body, limits::kBackEndResponse);
}

namespace {
std::string_view body_text(const HttpResponse& response) {
  // The view borrows the response's bytes, so the response must outlive it.
  return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}
}  // namespace

std::variant<Candidate, RequestFailure> parse_candidate_response(const HttpResponse& response) {
  Checked<Candidate> candidate = candidate_parse_checked(body_text(response));
  if (!candidate) return invalid_response_failure(response.status);
  return std::move(candidate).value();
}

std::variant<TouchClaimResult, RequestFailure> parse_touch_claim_answer(ClaimResponseSchema schema,
                                                                        const HttpResponse& response) {
  Checked<TouchClaimResult> result = read_touch_claim_response(schema, body_text(response));
  if (!result) return invalid_response_failure(response.status);
  return std::move(result).value();
}

Checked<TouchClaimResult> accept_referral_candidate(Candidate candidate, std::optional<SafeRouteDelivery> safe_route,
                                                    std::optional<Acquisition> acquisition) {
  if (candidate.receipt_sequence < 1) return kClaimReceiptNotPositive;
  if (safe_route) {
    // The route's own rules run before the pairing rule, so a broken route beside a code candidate
    // reports the route's failure.
    if (Checked<void> c = check_safe_route(*safe_route); !c) return c.failure();
    if (!candidate.valid || candidate.kind != CandidateKind::link) {
      return Failure{"safe route requires a valid link candidate"};
    }
  }
  return TouchClaimResult{ReferralClaimResult{
      .candidate = std::move(candidate), .safe_route = std::move(safe_route), .acquisition = std::move(acquisition)}};
}

Checked<TouchClaimResult> parse_touch_claim_response(std::string_view body, int version) {
  Checked<std::string_view> text = json_check_document(body, limits::kBackEndResponse);
  if (!text) return text.failure();
  // Some text passes the check above but cannot become a value, such as a lone surrogate escape or
  // 1e400, and is refused here.
  std::optional<JsonValue> value = json_parse_value(*text);
  if (!value) return kJsonSchemaMismatch;

  // Schema 3 lists its names by hand because ClaimWrapperWire also has `acquisition`, which a
  // schema 3 answer may not carry even as null. Testing the raw value also refuses the array form,
  // which the typed reader would take by position.
  const bool exact = version == 4 ? wire::object_has_exact_members<ClaimWrapperWire>(*value)
                                  : wire::object_has_exact_members(*value, {"schema_version", "touch_kind", "candidate",
                                                                            "safe_route", "paid"});
  if (!exact) return Failure{"touch claim response members are not exact"};
  // The lookup relies on the test above having proved that the member is present. Null and the
  // array form fail here.
  if (version == 4 && !wire::object_has_exact_members<Acquisition>((*value)["acquisition"])) {
    return Failure{"touch claim acquisition members are not exact"};
  }

  wire::ReadResult<ClaimWrapperWire> read = touch_claim_from_value(*value);
  if (!read) return kJsonSchemaMismatch;
  ClaimWrapperWire& claim = *read;
  // Members alone do not settle the version: the five members of schema 3 with a `schema_version`
  // of 4 get this far.
  if (claim.schema_version != version) return kUnsupportedSchema;

  if (claim.touch_kind == TouchKind::referral) {
    if (!claim.candidate || claim.paid) return kCandidateOrPaid;
    if (claim.acquisition) {
      // A referral has no paid campaign for the acquisition to match, hence nullopt.
      if (Checked<void> c = validate_acquisition(*claim.acquisition, std::nullopt); !c) return c.failure();
    }
    return accept_referral_candidate(std::move(*claim.candidate), std::move(claim.safe_route),
                                     std::move(claim.acquisition));
  }
  if (claim.candidate || claim.safe_route || !claim.paid) return kCandidateOrPaid;
  // The binding is checked first because its campaign ID is then the reference for the acquisition
  // check.
  if (Checked<void> c = validate_paid_touch(*claim.paid); !c) return c.failure();
  if (claim.acquisition) {
    if (Checked<void> c = validate_acquisition(*claim.acquisition, claim.paid->paid_campaign_id); !c) {
      return c.failure();
    }
  }
  return TouchClaimResult{PaidClaimResult{.paid = std::move(*claim.paid), .acquisition = std::move(claim.acquisition)}};
}

Checked<TouchClaimResult> read_touch_claim_response(ClaimResponseSchema schema, std::string_view body) {
  switch (schema) {
    case ClaimResponseSchema::schema_4:
      return parse_touch_claim_response(body, 4);
    case ClaimResponseSchema::schema_3:
      return parse_touch_claim_response(body, 3);
    case ClaimResponseSchema::schema_2: {
      Checked<ClaimV2Wire> claim = json_decode_claim_response(body);
      if (!claim) return claim.failure();
      if (claim->schema_version != 2) return kUnsupportedSchema;
      return accept_referral_candidate(std::move(claim->candidate), std::move(claim->safe_route), std::nullopt);
    }
    case ClaimResponseSchema::candidate_only:
    // An enum value outside the named ones is also read as a bare candidate.
    default: {
      Checked<Candidate> candidate = candidate_parse_checked(body);
      if (!candidate) return candidate.failure();
      return TouchClaimResult{ReferralClaimResult{.candidate = std::move(candidate).value()}};
    }
  }
}

}  // namespace mivo
