/*
 * Moves the stored referral workflow document from one state to the next, one step per call.
 * Codes, personal links and installer tokens are first staged as pending, later steps record how
 * they were answered, and compaction drops what has been answered. Nothing is kept in memory
 * between calls, so the stored document is the only state the steps share, and a repeated call is
 * recognised by comparing its arguments with what is stored. Queued host commands enter through
 * workflow_apply_command, which picks the staging step that fits.
 */
#include "mivo/core/referral/workflow_steps.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/referral/requests.h"
#include "mivo/core/time/timestamp.h"

namespace mivo {
namespace {

using Loaded = std::optional<PersistedWorkflow>;

// These words are stored in a touch's installer_handoff and read back by source_from_word.
// Changing one would make documents that hold the old word fail in workflow_next_touch.
std::string_view source_word(HandoffSource source) {
  switch (source) {
    case HandoffSource::signature_tag: return "signature_tag";
    case HandoffSource::installer_filename: return "installer_filename";
    case HandoffSource::mark_of_the_web: return "mark_of_the_web";
    case HandoffSource::launch_argument: return "launch_argument";
  }
  return "";
}

// Inverts source_word by trying each source in the list, so the spellings live in one place. A new
// source must be added to this list as well as to the switch, or its stored word comes back as
// nullopt.
std::optional<HandoffSource> source_from_word(std::string_view word) {
  for (const HandoffSource s : {HandoffSource::signature_tag, HandoffSource::installer_filename,
                                HandoffSource::mark_of_the_web, HandoffSource::launch_argument}) {
    if (source_word(s) == word) return s;
  }
  return std::nullopt;
}

// Maps a refused code to an invalid error. The steps compare this normalized form with what is
// stored, so " abcdefgh\t" and "ABCDEFGH" count as the same code.
WorkflowResult<std::string> normalized(std::string_view code) {
  Checked<std::string> n = normalize_referral_code(code);
  if (!n) return WorkflowError::invalid(n.failure());
  return std::move(n).value();
}

// Gives back `result` only after the write succeeded, so a step cannot report a change that was
// not stored.
WorkflowResult<bool> store_then(const DocumentStore& store, const PersistedWorkflow& w, bool result = true) {
  if (WorkflowResult<std::monostate> s = workflow_store(store, w); !s) return s.failure();
  return result;
}

// workflow_mark_code_processed builds this form again to compare it with the stored record, so
// staging and marking must both go through this function.
PersistedCode persisted_form(const std::string& code, const PendingCode& pending) {
  return PersistedCode{code, format_utc_timestamp(pending.occurred_at), pending.idempotency_key};
}

// Stages `make()` as the pending code unless the same code is stored, in which
// case the stored one is returned; a different waiting or accepted code conflicts.
template <class Make>
WorkflowResult<PendingCode> stage_code(const DocumentStore& store, PersistedWorkflow w, const std::string& code,
                                       Make make) {
  if (w.pending_code) {
    Checked<PendingCode> stored = pending_code_from_persisted(*w.pending_code);
    if (!stored) return WorkflowError::invalid(stored.failure());
    // The match is tested before the flags, so the same code returns the stored record even after
    // it was refused or accepted, with its first idempotency key and time.
    if (stored->code == code) return std::move(stored).value();
    // Processed but not delivered means the code was refused, and only then may another code take
    // its place. A code still waiting (false, false) and an accepted one (true, true) both
    // conflict.
    if (!(w.code_processed && !w.code_delivered)) return WorkflowError::of(WorkflowErrorKind::code_conflict);
  }
  // Called only once a new record is certain, so a repeated code draws no new idempotency key.
  PendingCode fresh = make();
  // The normalized code replaces whatever make() set: one caller leaves it empty, the other passes
  // the code as it was given.
  fresh.code = code;
  w.pending_code = persisted_form(code, fresh);
  // Both flags describe the code in pending_code. Left as they were, the new code would inherit
  // the refusal of the old one and count as already answered.
  w.code_processed = false;
  w.code_delivered = false;
  if (WorkflowResult<std::monostate> s = workflow_store(store, w); !s) return s.failure();
  return fresh;
}

// `present` and `full` both leave the list as it was, but callers accept the first and turn the
// second into a touch_limit error.
enum class AddTouch { added, present, full };

// Changes only the document in memory; the caller has to store it.
AddTouch add_pending_touch(PersistedWorkflow& w, std::string_view token, std::optional<HandoffSource> source) {
  // Duplicates are looked for before the limit, so a token already in a full list is still
  // `present`. The first source stays: a repeat with another source does not alter the stored
  // touch.
  for (const PersistedTouch& t : w.pending_touches) {
    if (t.token == token) return AddTouch::present;
  }
  // Touches that were already answered still count towards the limit until compaction or a reset
  // removes them.
  if (w.pending_touches.size() >= kMaxPendingTouches) return AddTouch::full;
  PersistedTouch touch{std::string(token), std::nullopt};
  if (source) touch.installer_handoff = std::string(source_word(*source));
  w.pending_touches.push_back(std::move(touch));
  return AddTouch::added;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Accepts "rte_" followed by 64 lowercase hex digits: 4 + 64 = 68 characters. The size test runs
// first, which keeps begin() + 4 inside the view.
bool delivery_id_valid(std::string_view id) {
  return id.size() == 68 && id.starts_with("rte_") && std::all_of(id.begin() + 4, id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

WorkflowResult<PendingCode> workflow_stage_referral_code(const DocumentStore& store, const WorkflowBinding& binding,
                                                         std::string_view code, UtcInstant entered_at,
                                                         const HostCrypto& random) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  // The result is a PendingCode and has no false to return, so a missing document is an error
  // here, unlike in the link and token steps.
  if (!loaded->has_value()) return WorkflowError::of(WorkflowErrorKind::missing);
  WorkflowResult<std::string> n = normalized(code);
  if (!n) return n.failure();
  // The document is moved into stage_code, which does the write, so `loaded` must not be read
  // afterwards.
  return stage_code(store, std::move(**loaded), *n, [&] {
    return PendingCode{.code = {}, .idempotency_key = make_redemption_idempotency_key(random), .occurred_at = entered_at};
  });
}

// Stages a code that already carries its idempotency key and time, and keeps both. If the same
// code is already stored, the stored key and time win and the given ones are dropped.
WorkflowResult<PendingCode> workflow_stage_pending_code(const DocumentStore& store, const WorkflowBinding& binding,
                                                        const PendingCode& code) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return WorkflowError::of(WorkflowErrorKind::missing);
  WorkflowResult<std::string> n = normalized(code.code);
  if (!n) return n.failure();
  return stage_code(store, std::move(**loaded), *n, [&] { return code; });
}

WorkflowResult<bool> workflow_stage_link_code(const DocumentStore& store, const WorkflowBinding& binding,
                                              std::string_view code, std::optional<std::string_view> campaign_id) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  WorkflowResult<std::string> n = normalized(code);
  if (!n) return n.failure();
  // Checked after the code, so when both are bad the caller gets the error about the code.
  if (campaign_id && !is_owned_campaign_id(*campaign_id)) {
    return WorkflowError::invalid(Failure{"campaign ID must be an opaque cmp_ identifier"});
  }
  // Once a code has been accepted, a valid link is reported as handled but not stored.
  if (w.code_delivered) return true;
  // A code found here already became a touch through workflow_record_link_touch, and staging it
  // again could turn one link into two touches. The map is keyed by token, so the code is searched
  // for among the values, and the campaign plays no part.
  for (const auto& [token, link_code] : w.personal_link_touch_codes) {
    if (link_code == *n) return true;
  }
  const std::optional<std::string> campaign =
      campaign_id ? std::optional<std::string>(std::string(*campaign_id)) : std::nullopt;
  // Only the same code with the same campaign is a repeat. The same code with another campaign, or
  // with none, replaces the staged link.
  if (w.pending_personal_link_code == *n && w.pending_personal_link_campaign_id == campaign) return true;
  w.pending_personal_link_code = *n;
  w.pending_personal_link_campaign_id = campaign;
  // The mark belonged to the link as it was staged before; the new staging has to earn its own
  // through workflow_mark_link_fallback.
  w.personal_link_fallback_code.reset();
  return store_then(store, w);
}

WorkflowResult<bool> workflow_stage_installer_token(const DocumentStore& store, const WorkflowBinding& binding,
                                                    const InstallerHandoff& handoff) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  switch (add_pending_touch(w, handoff.token, handoff.source)) {
    // This also covers a token that was already answered, since it stays in the list until
    // compaction. After compaction the same token can be staged anew.
    case AddTouch::present: return true;
    case AddTouch::full: return WorkflowError::of(WorkflowErrorKind::touch_limit);
    case AddTouch::added: break;
  }
  return store_then(store, w);
}

// Only reads, so it hands out the same touch on every call until workflow_record_touch_outcome
// marks its token as processed.
WorkflowResult<std::optional<InstallerHandoff>> workflow_next_touch(const DocumentStore& store,
                                                                    const WorkflowBinding& binding) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return std::optional<InstallerHandoff>();
  const PersistedWorkflow& w = **loaded;
  for (const PersistedTouch& t : w.pending_touches) {
    if (contains(w.processed_touch_tokens, t.token)) continue;
    // The first waiting touch decides the result: an invalid token is returned as an error and not
    // skipped in favour of a later touch.
    if (Checked<void> c = installer_token_validate(t.token); !c) return WorkflowError::invalid(c.failure());
    InstallerHandoff out{t.token, std::nullopt};
    // A touch with no stored source, such as one made from a personal link, keeps nullopt. An
    // unknown stored word is an error, so it cannot pass for a missing source.
    if (t.installer_handoff) {
      out.source = source_from_word(*t.installer_handoff);
      if (!out.source) return WorkflowError::invalid(Failure{"installer handoff source is unknown"});
    }
    return std::optional<InstallerHandoff>(std::move(out));
  }
  return std::optional<InstallerHandoff>();
}

// The first answer for a touch is final. The token stays in pending_touches, and its state is read
// from two lists: in neither it is waiting, in processed alone it was rejected, in both it was
// accepted.
WorkflowResult<bool> workflow_record_touch_outcome(const DocumentStore& store, const WorkflowBinding& binding,
                                                   std::string_view token, bool accepted,
                                                   const std::optional<SafeRouteDelivery>& safe_route) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  const bool pending = std::any_of(w.pending_touches.begin(), w.pending_touches.end(),
                                   [&](const PersistedTouch& t) { return t.token == token; });
  if (!pending) return false;
  if (!accepted && safe_route) {
    return WorkflowError::invalid(Failure{"a rejected referral touch cannot deliver a safe route"});
  }
  if (!contains(w.processed_touch_tokens, token)) {
    // A conflict or a full route list returns before anything is stored, so the touch stays
    // unprocessed and can be answered again.
    if (safe_route) {
      switch (add_pending_safe_route(w.pending_safe_routes, *safe_route)) {
        case AddSafeRouteOutcome::conflict: return WorkflowError::of(WorkflowErrorKind::safe_route_conflict);
        case AddSafeRouteOutcome::full: return WorkflowError::of(WorkflowErrorKind::safe_route_limit);
        case AddSafeRouteOutcome::added:
        case AddSafeRouteOutcome::already_pending: break;
      }
    }
    w.processed_touch_tokens.emplace_back(token);
    if (accepted) w.delivered_touch_tokens.emplace_back(token);
    return store_then(store, w);
  }
  // From here on the touch was answered earlier and nothing is written. An answer that contradicts
  // the recorded one gives false.
  if (accepted != contains(w.delivered_touch_tokens, token)) return false;
  if (!safe_route) return true;
  // A repeated route is confirmed only while it is still pending. The same ID with another name or
  // parameters conflicts, and an ID no longer listed, for example after it was acknowledged, ends
  // in false.
  for (const SafeRouteDelivery& r : w.pending_safe_routes) {
    if (r.delivery_id != safe_route->delivery_id) continue;
    if (r.name == safe_route->name && r.parameters == safe_route->parameters) return true;
    return WorkflowError::of(WorkflowErrorKind::safe_route_conflict);
  }
  return false;
}

// Turns the staged link into a touch. The new touch, the token's map entry and the cleared link
// fields go out in one write, so the stored document never shows the link as both staged and
// recorded.
WorkflowResult<bool> workflow_record_link_touch(const DocumentStore& store, const WorkflowBinding& binding,
                                                std::string_view code, std::string_view token) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  WorkflowResult<std::string> n = normalized(code);
  if (!n) return n.failure();
  // An empty optional differs from every string, so having no staged link ends here too.
  if (w.pending_personal_link_code != *n) return false;
  // `present` is let through: the token may already be listed, and the link still has to be tied
  // to it.
  if (add_pending_touch(w, token, std::nullopt) == AddTouch::full) {
    return WorkflowError::of(WorkflowErrorKind::touch_limit);
  }
  w.personal_link_touch_codes[std::string(token)] = *n;
  w.pending_personal_link_code.reset();
  w.pending_personal_link_campaign_id.reset();
  w.personal_link_fallback_code.reset();
  return store_then(store, w);
}

// The link stays staged; the mark is what later lets workflow_continue_without_code drop it.
WorkflowResult<bool> workflow_mark_link_fallback(const DocumentStore& store, const WorkflowBinding& binding,
                                                 std::string_view code) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  WorkflowResult<std::string> n = normalized(code);
  if (!n) return n.failure();
  if (w.pending_personal_link_code != *n) return false;
  if (w.personal_link_fallback_code == *n) return true;
  w.personal_link_fallback_code = *n;
  return store_then(store, w);
}

// Drops the staged link without an entry in personal_link_touch_codes, so unlike after
// workflow_record_link_touch the same code can be staged again.
WorkflowResult<bool> workflow_consume_staged_link(const DocumentStore& store, const WorkflowBinding& binding,
                                                  std::string_view code) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  WorkflowResult<std::string> n = normalized(code);
  if (!n) return n.failure();
  if (w.pending_personal_link_code != *n) return false;
  w.pending_personal_link_code.reset();
  w.pending_personal_link_campaign_id.reset();
  w.personal_link_fallback_code.reset();
  return store_then(store, w);
}

WorkflowResult<bool> workflow_mark_code_processed(const DocumentStore& store, const WorkflowBinding& binding,
                                                  const PendingCode& code, bool accepted) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  // Code, time and idempotency key must all match, so a late answer for a replaced code does not
  // touch the current one. The code is not normalized here: pass the PendingCode that a staging
  // step returned.
  if (!w.pending_code || *w.pending_code != persisted_form(code.code, code)) return false;
  // The first answer stands. Repeating it gives true, the opposite gives false, and neither
  // writes.
  if (w.code_processed) return w.code_delivered == accepted;
  w.code_processed = true;
  w.code_delivered = accepted;
  return store_then(store, w);
}

WorkflowResult<UtcInstant> workflow_record_activation_time(const DocumentStore& store, const WorkflowBinding& binding,
                                                           UtcInstant at) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return WorkflowError::of(WorkflowErrorKind::missing);
  PersistedWorkflow& w = **loaded;
  if (w.activation_time) {
    // The stored text is parsed back so that a repeat returns the first time and not `at`. Text
    // that fails the check is an error and is not overwritten.
    Checked<UtcInstant> stored = check_canonical_timestamp(*w.activation_time);
    if (!stored) return WorkflowError::invalid(stored.failure());
    return *stored;
  }
  w.activation_time = format_utc_timestamp(at);
  if (WorkflowResult<std::monostate> s = workflow_store(store, w); !s) return s.failure();
  return at;
}

WorkflowResult<std::vector<SafeRouteDelivery>> workflow_pending_safe_routes(const DocumentStore& store,
                                                                            const WorkflowBinding& binding) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return std::vector<SafeRouteDelivery>();
  // Moves the list out of the loaded copy. The stored routes stay pending until
  // workflow_acknowledge_safe_route removes them.
  return std::move((**loaded).pending_safe_routes);
}

WorkflowResult<bool> workflow_acknowledge_safe_route(const DocumentStore& store, const WorkflowBinding& binding,
                                                     std::string_view delivery_id) {
  if (!delivery_id_valid(delivery_id)) return WorkflowError::invalid(Failure{"safe route delivery ID is invalid"});
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  const std::size_t before = w.pending_safe_routes.size();
  remove_safe_routes_by_id(w.pending_safe_routes, delivery_id);
  // An unchanged size means the ID was not pending, which counts as already acknowledged, so a
  // retry succeeds without a write.
  if (w.pending_safe_routes.size() == before) return true;
  return store_then(store, w);
}

// Removes answered touches and an answered code to make room for new ones. Waiting touches, a
// staged link and pending safe routes are kept.
WorkflowResult<bool> workflow_compact_processed(const DocumentStore& store, const WorkflowBinding& binding) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow& w = **loaded;
  // Copied before processed_touch_tokens is cleared, because both filters below depend on it.
  const std::unordered_set<std::string> processed(w.processed_touch_tokens.begin(), w.processed_touch_tokens.end());
  retain_not_in_set(w.pending_touches, processed);
  // Once its entry is gone, a link's code no longer stops workflow_stage_link_code from staging it
  // again.
  std::erase_if(w.personal_link_touch_codes, [&](const auto& entry) { return processed.contains(entry.first); });
  w.processed_touch_tokens.clear();
  w.delivered_touch_tokens.clear();
  w.personal_link_fallback_code.reset();
  // Must run before the flag is cleared. A waiting code is kept; an answered one goes whether
  // accepted or refused, after which any code can be staged.
  if (w.code_processed) w.pending_code.reset();
  w.code_processed = false;
  w.code_delivered = false;
  return store_then(store, w);
}

WorkflowResult<bool> workflow_reset_evidence(const DocumentStore& store, const WorkflowBinding& binding) {
  WorkflowResult<Loaded> loaded = workflow_load(store, binding);
  if (!loaded) return loaded.failure();
  if (!loaded->has_value()) return false;
  PersistedWorkflow empty = workflow_empty(binding);
  // Copied before the comparison, so a document that holds nothing but the activation time counts
  // as empty and is not rewritten.
  empty.activation_time = (**loaded).activation_time;
  if (**loaded == empty) return true;
  return store_then(store, empty);
}

WorkflowResult<bool> workflow_continue_without_code(const DocumentStore& store, const WorkflowBinding& binding) {
  WorkflowResult<WorkflowSummary> summary = workflow_load_or_create(store, binding);
  if (!summary) return summary.failure();
  // A link without the fallback in effect is left staged, and false tells the caller that nothing
  // was dropped.
  if (!summary->staged_link_code || !summary->link_fallback_in_effect) return false;
  WorkflowResult<bool> consumed = workflow_consume_staged_link(store, binding, *summary->staged_link_code);
  if (!consumed) return consumed;
  // The consuming step loads the document again, so false means the link from the summary was no
  // longer there. That is an error, because false from this function means no link was waiting for
  // the fallback.
  if (!*consumed) return WorkflowError::of(WorkflowErrorKind::missing);
  return true;
}

WorkflowResult<bool> workflow_apply_command(const DocumentStore& store, const WorkflowBinding& binding,
                                            const ReferralCommand& command, std::string_view trusted_origin,
                                            UtcInstant now, const HostCrypto& random) {
  if (const auto* link = std::get_if<IncomingLinkCommand>(&command)) {
    Checked<ReferralLinkTarget> target = link_parse_incoming(link->link, trusted_origin);
    if (!target) return WorkflowError::invalid(target.failure());
    std::optional<std::string_view> campaign;
    // `campaign` is only a view, so `target` has to stay alive until the link is staged.
    if (target->campaign_id) campaign = *target->campaign_id;
    WorkflowResult<bool> staged = workflow_stage_link_code(store, binding, target->code, campaign);
    if (!staged) return staged;
    return true;
  }
  if (const auto* code = std::get_if<ReferralCodeCommand>(&command)) {
    WorkflowResult<PendingCode> staged = workflow_stage_referral_code(store, binding, code->code, now, random);
    if (!staged) return staged.failure();
    return true;
  }
  if (const auto* token = std::get_if<InstallerTokenCommand>(&command)) {
    WorkflowResult<bool> staged = workflow_stage_installer_token(store, binding, token->handoff);
    if (!staged) return staged;
    return true;
  }
  // Reached by elimination for ContinueWithoutCodeCommand. A new alternative in the variant would
  // also end up here unless it gets its own branch above.
  return workflow_continue_without_code(store, binding);
}

}  // namespace mivo
