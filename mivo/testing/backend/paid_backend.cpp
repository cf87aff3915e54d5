/*
 * Plays the server side of the paid-evidence exchange. A challenge request yields a nonce and, for
 * a TPM, an activation blob, stored under the idempotency key; the evidence request then names
 * that challenge, and its digest and attestation are recomputed or verified against the stored
 * nonce and binding. A third route lists scripted conversions. Each handler holds the one mutex
 * throughout, checks the body's form first and only then takes a scripted fault, so a malformed
 * body is refused without using one up.
 */
#include "mivo/testing/backend/paid_backend.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <ctime>

#include "testing/evidence/canonical_reference.h"

namespace mivo::testing {
namespace {

using ordered = nlohmann::ordered_json;
using Blob = norvale::testing::TpmBlob;

// The labels the library and the back end share.
#ifdef MIVO_EVIDENCE_DIGEST_LABEL
constexpr std::string_view kDigestLabel = MIVO_EVIDENCE_DIGEST_LABEL "\n";
#else
// The newline belongs to the hashed bytes, with the macro or without it. The library must hash the
// same label byte for byte, or the digests differ.
constexpr std::string_view kDigestLabel = "mivo-evidence-digest-v1\n";
#endif
#ifdef MIVO_TPM_STATEMENT_LABEL
constexpr std::string_view kStatementLabel = MIVO_TPM_STATEMENT_LABEL "\n";
#else
constexpr std::string_view kStatementLabel = "mivo-tpm-statement-1\n";
#endif
// A local test attestation is this prefix, the base64url statement, a dot and one of four outcome
// words.
constexpr std::string_view kLocalTestPrefix = "local-test-tpm-attestation-v1.";
constexpr std::int64_t kChallengeLifetimeMs = 600'000;

BackendReply json_answer(std::uint32_t status, std::string body) {
  return BackendReply{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

BackendReply error_answer(std::uint32_t status, std::string_view code) {
  // The code is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
  // control characters.
  return json_answer(status, R"({"error":")" + std::string(code) + R"("})");
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 32 input bytes the
  // buffer is 45 long, the call returns 44, and the resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The URL form is the padded form without its '=' and with two letters swapped, so 32 bytes give
// 43 characters.
std::string base64url(const std::uint8_t* data, std::size_t size) {
  std::string out = base64(data, size);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Standard padded base64 only.
std::optional<Blob> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock by itself skips white space around the text, so the alphabet is checked first
  // to refuse such input. The cast keeps isalnum defined for negative char values.
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
  }
  Blob out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // The decoder counts three bytes for every four characters and includes the padding as zero
  // bytes. For "QQ==" it returns 3, and the two '=' bring the size down to the one real byte.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Milliseconds are cut to whole seconds, so 1500 becomes 1970-01-01T00:00:01Z and an expiry may
// read up to 999 ms early.
std::string timestamp(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The ordered JSON type keeps members as they came, so comparing this list with an expected one
// checks names, count and order at once.
std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Parsing runs without exceptions; malformed text comes back as discarded and ends as nullopt,
// like JSON that is not an object.
std::optional<ordered> parse_object(std::string_view body) {
  ordered parsed = ordered::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_text(const ordered& v) { return v.is_string(); }

}  // namespace

PaidBackend::PaidBackend(ScriptedBackend& backend)
    : now_ms_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {
  // The handlers capture a plain `this`, so this object must stay alive for as long as the back
  // end can still call these routes.
  backend.route("POST", kPaidChallengeRoute, [this](const BackendRequest& r) { return answer_challenge(r); });
  backend.route("POST", kPaidEvidenceRoute, [this](const BackendRequest& r) { return answer_evidence(r); });
  backend.route("POST", kPendingConversionsRoute, [this](const BackendRequest& r) { return answer_pending(r); });
}

void PaidBackend::set_providers(nlohmann::json providers) {
  std::lock_guard lock(lock_);
  providers_ = std::move(providers);
}

// Evidence is compared with the address set when it arrives, not with the one its challenge
// carried. Changing it between the two requests makes the evidence fail.
void PaidBackend::set_observed_ip(std::string ip) {
  std::lock_guard lock(lock_);
  observed_ip_ = std::move(ip);
}

void PaidBackend::set_installation_point(const std::string& installation_id, const std::array<std::uint8_t, 64>& point) {
  std::lock_guard lock(lock_);
  points_[installation_id] = point;
}

// The clock is called with lock_ held, so it must not call back into this object. It is read only
// when a new challenge is made.
void PaidBackend::set_clock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(lock_);
  now_ms_ = std::move(now_ms);
}

// Faults queue up per route and are taken first in, first out, at most one per answer.
void PaidBackend::fault_next(std::string_view route, PaidFault fault) {
  std::lock_guard lock(lock_);
  faults_[std::string(route)].push_back(fault);
}

void PaidBackend::decide_next(PaidDecisionScript decision) {
  std::lock_guard lock(lock_);
  decisions_.push_back(std::move(decision));
}

void PaidBackend::set_pending_conversions(std::vector<std::pair<std::string, std::string>> conversions) {
  std::lock_guard lock(lock_);
  conversions_ = std::move(conversions);
}

std::vector<PaidEvidenceRecord> PaidBackend::evidence() const {
  std::lock_guard lock(lock_);
  return evidence_;
}

std::vector<std::string> PaidBackend::problems() const {
  std::lock_guard lock(lock_);
  return problems_;
}

// Counts distinct idempotency keys; a replayed request adds nothing.
std::size_t PaidBackend::challenges_made() const {
  std::lock_guard lock(lock_);
  return by_key_.size();
}

// The caller must hold lock_. The map's transparent comparison allows the lookup by string_view
// without building a string.
std::optional<PaidFault> PaidBackend::take_fault(std::string_view route) {
  auto it = faults_.find(route);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  const PaidFault fault = it->second.front();
  it->second.pop_front();
  return fault;
}

// The caller must hold lock_, which is not recursive, so this method must not take it again.
BackendReply PaidBackend::refuse(std::string problem) {
  problems_.push_back(std::move(problem));
  return error_answer(400, "invalid_request");
}

BackendReply PaidBackend::answer_challenge(const BackendRequest& request) {
  std::lock_guard lock(lock_);
  const std::optional<ordered> body = parse_object(request.body);
  if (!body) return refuse("challenge: body is not an object");
  std::vector<std::string> want = {"installation_id", "idempotency_key", "purpose", "subject_id"};
  // The activation member is optional, but when present it must come last, because the order is
  // compared as well.
  if (body->contains("tpm_activation")) want.push_back("tpm_activation");
  if (keys_of(*body) != want) return refuse("challenge: members are not exact");
  for (const char* name : {"installation_id", "idempotency_key", "purpose", "subject_id"}) {
    if (!is_text((*body)[name])) return refuse(std::string("challenge: ") + name + " is not text");
  }
  const std::string installation = (*body)["installation_id"];
  if (request.header("x-referral-installation-id") != installation) return refuse("challenge: another installation");
  const std::string purpose = (*body)["purpose"];
  if (purpose != "install" && purpose != "conversion") return refuse("challenge: purpose is unknown");
  // An install challenge is about the installation itself; for a conversion the subject may be any
  // text.
  if (purpose == "install" && (*body)["subject_id"] != installation) return refuse("challenge: install subject");
  std::optional<std::pair<Blob, Blob>> activation;
  if (body->contains("tpm_activation")) {
    const ordered& a = (*body)["tpm_activation"];
    if (!a.is_object() || keys_of(a) != std::vector<std::string>{"ek_public", "ak_id_binding"} ||
        !is_text(a["ek_public"]) || !is_text(a["ak_id_binding"]))
      return refuse("challenge: tpm_activation is not exact");
    std::optional<Blob> ek = unbase64(a["ek_public"].get<std::string>());
    std::optional<Blob> binding = unbase64(a["ak_id_binding"].get<std::string>());
    if (!ek || !binding || ek->empty() || binding->empty()) return refuse("challenge: tpm_activation is not base64");
    activation.emplace(std::move(*ek), std::move(*binding));
  }

  // Status faults return before any challenge is looked up or stored, so a retry with the same key
  // can still create it and answer `replayed` false.
  if (const std::optional<PaidFault> fault = take_fault(kPaidChallengeRoute)) {
    switch (*fault) {
      case PaidFault::disabled: return error_answer(403, "paid_attribution_disabled");
      case PaidFault::subject_decided: return error_answer(409, "subject_decided");
      case PaidFault::conflict: return error_answer(409, "idempotency_conflict");
      case PaidFault::not_found: return error_answer(404, "not_found");
      case PaidFault::unavailable: return error_answer(503, "service_unavailable");
      // Faults that only change the answer go back to the front of their queue and are taken again
      // once the answer is built. The lock is held in between, so the second take finds the same
      // fault.
      default: faults_[std::string(kPaidChallengeRoute)].push_front(*fault); break;  // shapes the answer below
    }
  }

  const std::string key = (*body)["idempotency_key"];
  bool replayed = true;
  auto found = by_key_.find(key);
  if (found == by_key_.end()) {
    replayed = false;
    Challenge c;
    c.id = "pch_" + random_hex(16);
    c.installation_id = installation;
    std::array<std::uint8_t, 32> nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    c.nonce = base64url(nonce.data(), nonce.size());
    c.expires_at = timestamp(now_ms_() + kChallengeLifetimeMs);
    // Without a TPM activation the answer still carries the member, as an explicit null.
    c.activation = nullptr;
    if (activation) {
      c.binding = activation->second;
      // The blob is made for this challenge ID, and the same ID and binding go to the verifier
      // when the evidence arrives.
      if (std::optional<Blob> blob = verifier_.make_activation(c.id, activation->first, activation->second)) {
        c.activation = nlohmann::json{{"id_activation", base64(blob->data(), blob->size())}};
      } else {
        // This is noted as a problem but not refused: the challenge is still stored and answered
        // with a null activation.
        problems_.push_back("challenge: no activation for the binding");
      }
    }
    // The ID must be indexed before the next line moves the challenge away, as c.id can no longer
    // be relied on afterwards.
    key_of_[c.id] = key;
    found = by_key_.emplace(key, std::move(c)).first;
  }
  const Challenge& c = found->second;
  ordered answer;
  answer["challenge_id"] = c.id;
  answer["nonce"] = c.nonce;
  answer["observed_ip"] = observed_ip_;
  answer["ip_lookup_providers"] = providers_;
  answer["expires_at"] = c.expires_at;
  answer["replayed"] = replayed;
  answer["tpm_activation"] = c.activation;
  // A status fault has already returned, so what is taken here is the one put back above. It
  // changes this answer only; the stored challenge stays whole, and a replay gives its real nonce
  // and activation.
  if (const std::optional<PaidFault> shape = take_fault(kPaidChallengeRoute)) {
    if (*shape == PaidFault::extra_member) answer["unexpected"] = 1;
    if (*shape == PaidFault::missing_activation) answer.erase("tpm_activation");
    if (*shape == PaidFault::bad_nonce) answer["nonce"] = "short";
  }
  return json_answer(201, answer.dump());
}

BackendReply PaidBackend::answer_evidence(const BackendRequest& request) {
  std::lock_guard lock(lock_);
  // Receipts are keyed by the exact body bytes. A resend is answered before faults and decisions
  // are looked at, so it uses up neither and adds no evidence record.
  if (auto done = receipts_.find(request.body); done != receipts_.end()) {
    ordered receipt = ordered::parse(done->second);
    receipt["replayed"] = true;
    return json_answer(200, receipt.dump());
  }
  const std::optional<ordered> body = parse_object(request.body);
  if (!body) return refuse("evidence: body is not an object");
  if (keys_of(*body) !=
      std::vector<std::string>{"installation_id", "challenge_id", "evidence", "evidence_digest", "tpm_attestation"})
    return refuse("evidence: members are not exact");
  if (!is_text((*body)["installation_id"]) || !is_text((*body)["challenge_id"]) ||
      !is_text((*body)["evidence_digest"]) || !(*body)["evidence"].is_object() ||
      !(*body)["tpm_attestation"].is_object())
    return refuse("evidence: member forms");
  const std::string installation = (*body)["installation_id"];
  const std::string challenge_id = (*body)["challenge_id"];
  if (request.header("x-referral-installation-id") != installation) return refuse("evidence: another installation");
  const auto key = key_of_.find(challenge_id);
  if (key == key_of_.end()) return error_answer(404, "challenge_not_found");
  // Both maps are filled together when a challenge is made, so a known challenge ID has its entry
  // here.
  const Challenge& challenge = by_key_.at(key->second);
  if (challenge.installation_id != installation) return refuse("evidence: challenge of another installation");

  // On this route a conflict means a consumed challenge. Kinds not listed below are taken off the
  // queue and have no effect.
  if (const std::optional<PaidFault> fault = take_fault(kPaidEvidenceRoute)) {
    switch (*fault) {
      case PaidFault::conflict: return error_answer(409, "challenge_consumed");
      case PaidFault::not_found: return error_answer(404, "challenge_not_found");
      case PaidFault::unavailable: return error_answer(503, "service_unavailable");
      case PaidFault::disabled: return error_answer(403, "paid_attribution_disabled");
      default: break;
    }
  }

  PaidEvidenceRecord record;
  record.installation_id = installation;
  record.challenge_id = challenge_id;
  // Dumping and parsing again turns the ordered value into plain nlohmann::json, which sorts its
  // keys, so the order in which the evidence members were sent plays no part in the canonical
  // text.
  const nlohmann::json evidence = nlohmann::json::parse((*body)["evidence"].dump());
  record.evidence = evidence;
  const ordered& attestation = (*body)["tpm_attestation"];
  const std::vector<std::string> attestation_members = {"activation_secret", "certify_info", "certify_signature",
                                                        "ek_certificates",   "key_public",   "local_test",
                                                        "status"};
  // From here on a refusal is recorded twice, as an evidence record with its problem and in the
  // list of problems. The earlier refusals have no record.
  const auto fail = [&](std::string problem) {
    record.problem = problem;
    evidence_.push_back(record);
    return refuse("evidence: " + problem);
  };
  if (keys_of(attestation) != attestation_members || !is_text(attestation["status"]))
    return fail("tpm_attestation members are not exact");
  record.attestation_status = attestation["status"];

  // A missing member reads as empty text and so counts as a mismatch.
  if (evidence.value("challenge_id", "") != challenge_id || evidence.value("installation_id", "") != installation)
    return fail("evidence names another challenge or installation");
  if (evidence.value("observed_ip", "") != observed_ip_) return fail("observed address differs");
  const std::optional<std::string> canonical = norvale::testing::reference_canonical_text(evidence);
  if (!canonical) return fail("evidence is outside the canonical subset");
  // The digest is SHA-256 over the label and the canonical text, compared in its 43-character
  // base64url form.
  const std::array<std::uint8_t, 32> digest_bytes = sha256(std::string(kDigestLabel) + *canonical);
  const std::string digest = base64url(digest_bytes.data(), digest_bytes.size());
  if ((*body)["evidence_digest"] != digest) return fail("evidence digest differs");
  // The statement hashes the label, the challenge's nonce, a newline and the digest's text, not
  // its raw bytes. Including the nonce ties the attestation to this one challenge.
  const std::array<std::uint8_t, 32> statement =
      sha256(std::string(kStatementLabel) + challenge.nonce + "\n" + digest);

  const std::string status = record.attestation_status;
  // Besides the named members being null, this asks that the certificate list be an empty array
  // rather than null.
  const auto all_null = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (!attestation[name].is_null()) return false;
    return attestation["ek_certificates"] == ordered::array();
  };
  if (status == "certified") {
    const auto it = points_.find(installation);
    // The test must have registered the key point for this installation, and the challenge must
    // have been requested with a TPM activation, before certified evidence can pass.
    if (!challenge.binding || it == points_.end()) return fail("no binding or key point for a certified attestation");
    norvale::testing::TpmAttestationParts parts;
    // The secret may be null here and is then left unset for the verifier to judge; the three
    // certify parts below must be present.
    if (!attestation["activation_secret"].is_null()) {
      parts.activation_secret = unbase64(attestation["activation_secret"].get<std::string>());
      if (!parts.activation_secret) return fail("activation secret is not base64");
    }
    for (const auto& certificate : attestation["ek_certificates"]) {
      std::optional<Blob> der = certificate.is_string() ? unbase64(certificate.get<std::string>()) : std::nullopt;
      if (!der) return fail("EK certificate is not base64");
      parts.ek_certificates.push_back(std::move(*der));
    }
    for (const auto& [name, target] : {std::pair{"certify_info", &parts.certify_info},
                                       std::pair{"certify_signature", &parts.certify_signature},
                                       std::pair{"key_public", &parts.key_public}}) {
      std::optional<Blob> bytes =
          attestation[name].is_string() ? unbase64(attestation[name].get<std::string>()) : std::nullopt;
      if (!bytes) return fail(std::string(name) + " is missing");
      *target = std::move(*bytes);
    }
    if (!attestation["local_test"].is_null()) return fail("certified attestation carries a local test form");
    // An empty reason means the attestation verified. The verifier gets the recomputed statement
    // and the registered point, not values taken from the request.
    const std::string reason = verifier_.verify(challenge.id, *challenge.binding, parts, statement, it->second);
    if (!reason.empty()) return fail("attestation does not verify: " + reason);
  } else if (status == "local_test") {
    if (!all_null({"activation_secret", "certify_info", "certify_signature", "key_public"}) ||
        !attestation["local_test"].is_string())
      return fail("local test attestation carries TPM parts");
    const std::string form = attestation["local_test"];
    const std::string head = std::string(kLocalTestPrefix) + base64url(statement.data(), statement.size()) + ".";
    // When the head does not match, the suffix stays empty, which is none of the four accepted
    // words, so one test refuses both a wrong statement and an unknown outcome.
    const std::string suffix = form.starts_with(head) ? form.substr(head.size()) : "";
    if (suffix != "trusted" && suffix != "virtual" && suffix != "not_resident" && suffix != "ek_missing")
      return fail("local test form does not match the statement");
  } else if (status == "unsupported" || status == "unprivileged" || status == "software_key" || status == "tpm_error") {
    // Unlike the local test branch, the local test form must be null here too.
    if (!all_null({"activation_secret", "certify_info", "certify_signature", "key_public", "local_test"}))
      return fail("uncertified attestation carries parts");
  } else {
    return fail("attestation status is unknown");
  }

  PaidDecisionScript decision;
  // A script is taken only once all checks have passed, so refused evidence leaves it for the next
  // body. With none queued, the default state applies.
  if (!decisions_.empty()) {
    decision = std::move(decisions_.front());
    decisions_.pop_front();
  }
  ordered receipt;
  receipt["evidence_id"] = "pev_" + random_hex(16);
  receipt["decision_state"] = decision.state;
  receipt["recollect_after"] = decision.recollect_after ? ordered(*decision.recollect_after) : ordered(nullptr);
  receipt["replayed"] = false;
  // Stored with `replayed` false; a resend sets it to true in a parsed copy and leaves this text
  // as it is.
  receipts_[request.body] = receipt.dump();
  evidence_.push_back(record);
  return json_answer(200, receipt.dump());
}

BackendReply PaidBackend::answer_pending(const BackendRequest& request) {
  std::lock_guard lock(lock_);
  const std::optional<ordered> body = parse_object(request.body);
  if (!body || keys_of(*body) != std::vector<std::string>{"installation_id"} || !is_text((*body)["installation_id"]))
    return refuse("pending conversions: members are not exact");
  if (request.header("x-referral-installation-id") != (*body)["installation_id"].get<std::string>())
    return refuse("pending conversions: another installation");
  if (const std::optional<PaidFault> fault = take_fault(kPendingConversionsRoute)) {
    switch (*fault) {
      case PaidFault::disabled: return error_answer(403, "paid_attribution_disabled");
      case PaidFault::unavailable: return error_answer(503, "service_unavailable");
      case PaidFault::not_found: return error_answer(404, "not_found");
      default: break;
    }
  }
  // The scripted list is not used up and does not depend on the installation asking. A pair ("s1",
  // "purchase") gives {"conversions":[{"subject_id":"s1","event_name":"purchase"}]}, and an empty
  // list still answers an empty array.
  ordered list = ordered::array();
  for (const auto& [subject, name] : conversions_) list.push_back(ordered{{"subject_id", subject}, {"event_name", name}});
  return json_answer(200, ordered{{"conversions", std::move(list)}}.dump());
}

}  // namespace mivo::testing
