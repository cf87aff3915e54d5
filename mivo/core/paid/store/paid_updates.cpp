/*
 * Applies changes to the stored paid-evidence document as read, modify, write: load it, check that
 * it belongs to the given binding, edit it in memory and write it back whole through one save
 * helper. Preparing the document and recording a touch can create it. Adding conversions, storing
 * the key binding and applying an outcome change nothing until a document with this binding
 * exists, so they depend on one of the first two having run. Load, save and clock failures are
 * turned into one failure type that ends the call.
 */
#include "mivo/core/paid/store/paid_updates.h"

#include <algorithm>

#include "mivo/core/paid/schedule/attempt_key.h"
#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/text/base64.h"

namespace mivo {

namespace {

// Expects a load that is neither absent nor a document; callers handle those two first. Any other
// kind without its own case becomes unreadable.
PaidUpdateFailure from_load(const PaidLoad& load) {
  switch (load.kind) {
    case PaidLoadKind::newer_schema: return {.kind = PaidUpdateFailureKind::newer_schema};
    case PaidLoadKind::storage_failure: return {.kind = PaidUpdateFailureKind::store, .store_error = load.store_error};
    default: return {.kind = PaidUpdateFailureKind::unreadable};
  }
}

// A difference in just one field makes the document foreign, for instance a new bootstrap
// generation under the same installation ID.
bool belongs(const PaidEvidenceDocument& d, const PaidIdentityBinding& b) {
  return d.bootstrap_generation == b.bootstrap_generation && d.key_thumbprint == b.key_thumbprint &&
         d.installation_id == b.installation_id;
}

PaidEvidenceDocument new_document(const PaidIdentityBinding& b) {
  return PaidEvidenceDocument{.bootstrap_generation = b.bootstrap_generation,
                              .key_thumbprint = b.key_thumbprint,
                              .installation_id = b.installation_id};
}

// A failed write that carries no store error was refused because of the document itself, so it is
// reported as unreadable.
PaidUpdate<void> save(const DocumentStore& store, const PaidEvidenceDocument& d) {
  const Checked<void, PaidSaveFailure> saved = paid_evidence_write(store, d);
  if (saved) return {};
  if (saved.failure().store_error) {
    return PaidUpdateFailure{.kind = PaidUpdateFailureKind::store, .store_error = saved.failure().store_error};
  }
  return PaidUpdateFailure{.kind = PaidUpdateFailureKind::unreadable};
}

PaidUpdateFailure out_of_range() { return {.kind = PaidUpdateFailureKind::time_out_of_range}; }

}  // namespace

// Absent and foreign documents both give an empty success, so a caller that goes on to save a new
// document replaces the foreign one. A document that can't be read is a failure instead, which
// stops callers before they write over it.
PaidUpdate<std::optional<PaidEvidenceDocument>> paid_load_bound_document(const DocumentStore& store,
                                                                         const PaidIdentityBinding& binding) {
  PaidLoad load = paid_evidence_read(store);
  if (load.kind == PaidLoadKind::absent) return std::optional<PaidEvidenceDocument>{};
  if (load.kind != PaidLoadKind::document) return from_load(load);
  if (!belongs(*load.document, binding)) return std::optional<PaidEvidenceDocument>{};
  return std::move(load.document);
}

PaidUpdate<std::optional<PaidEvidenceDocument>> paid_prepare_document(const DocumentStore& store,
                                                                      const PaidIdentityBinding& binding,
                                                                      bool touch_is_paid, std::int64_t now_ms,
                                                                      const HostCrypto& crypto) {
  // Reads directly instead of through paid_load_bound_document, because a foreign document must be
  // told apart from an absent one here.
  PaidLoad load = paid_evidence_read(store);
  if (load.kind != PaidLoadKind::absent && load.kind != PaidLoadKind::document) return from_load(load);
  const bool stored_own = load.kind == PaidLoadKind::document && belongs(*load.document, binding);
  const bool stored_foreign = load.kind == PaidLoadKind::document && !stored_own;
  // Without a paid touch no document is started: a foreign one is deleted and an absent one needs
  // no work. With a paid touch a foreign one isn't deleted first; the save at the end overwrites
  // it.
  if (!stored_own && !touch_is_paid) {
    if (stored_foreign) {
      if (const Checked<void, StoreError> removed = store.remove(kPaidDocumentName); !removed) {
        return PaidUpdateFailure{.kind = PaidUpdateFailureKind::store, .store_error = removed.failure()};
      }
    }
    return std::optional<PaidEvidenceDocument>{};
  }
  // The edits go to a clone because the loaded original is compared with the result below.
  PaidEvidenceDocument d = stored_own ? paid_document_clone(*load.document) : new_document(binding);
  const bool has_install = std::any_of(d.subjects.begin(), d.subjects.end(),
                                       [](const Subject& s) { return s.purpose == SubjectPurpose::install; });
  // An install subject in any phase counts, so a finished one isn't started again.
  if (touch_is_paid && !has_install) {
    Checked<Subject> install = paid_new_subject(SubjectPurpose::install, binding.installation_id, std::nullopt, now_ms,
                                                paid_new_attempt_key(crypto, SubjectPurpose::install));
    if (!install) return out_of_range();
    d.subjects.insert(d.subjects.begin(), std::move(*install));
    // The list is oldest first after the install subject, so the cut drops the
    // newest conversion, the one at the end.
    if (d.subjects.size() > kPaidSubjectLimit) d.subjects.resize(kPaidSubjectLimit);
  }
  // Runs whether or not the touch is paid, so the subjects of an own document still expire after
  // the touch stops being paid.
  for (Subject& s : d.subjects) s = schedule_expire_subject(s, now_ms);
  // A newly built document skips this comparison and is written, since the store holds nothing of
  // this installation yet.
  if (stored_own && d == *load.document) return std::optional<PaidEvidenceDocument>{std::move(d)};
  if (PaidUpdate<void> saved = save(store, d); !saved) return saved.failure();
  return std::optional<PaidEvidenceDocument>{std::move(d)};
}

PaidUpdate<bool> paid_record_touch(const DocumentStore& store, const PaidIdentityBinding& binding,
                                   const PaidTouchRecord& touch) {
  PaidUpdate<std::optional<PaidEvidenceDocument>> loaded = paid_load_bound_document(store, binding);
  if (!loaded) return loaded.failure();
  // Unlike the updates below, this one starts a document when none is bound, so a touch can be
  // stored before any subject exists.
  PaidEvidenceDocument d = *loaded ? std::move(**loaded) : new_document(binding);
  if (d.paid_touch && paid_touch_record_equal(*d.paid_touch, touch)) return false;
  d.paid_touch = touch;
  if (PaidUpdate<void> saved = save(store, d); !saved) return saved.failure();
  return true;
}

PaidUpdate<std::size_t> paid_record_pending_conversions(const DocumentStore& store, const PaidIdentityBinding& binding,
                                                        const std::vector<PendingConversion>& conversions,
                                                        std::int64_t now_ms, const HostCrypto& crypto) {
  PaidUpdate<std::optional<PaidEvidenceDocument>> loaded = paid_load_bound_document(store, binding);
  if (!loaded) return loaded.failure();
  // Conversions don't create a document; without one they are dropped and counted as 0.
  if (!*loaded) return std::size_t{0};
  PaidEvidenceDocument d = std::move(**loaded);
  std::size_t added = 0;
  for (const PendingConversion& c : conversions) {
    // The name is added to a copy, so a conversion skipped below leaves no unused name in the
    // document.
    std::vector<std::string> names = d.conversion_event_names;
    if (std::find(names.begin(), names.end(), c.event_name) == names.end()) names.push_back(c.event_name);
    // Searches the subjects added earlier in this loop too, so an ID given twice in one call is
    // added once.
    const bool known = std::any_of(d.subjects.begin(), d.subjects.end(),
                                   [&](const Subject& s) { return s.subject_id == c.subject_id; });
    // Skips rather than stops: with the name list full, a later conversion whose event name is
    // already listed still fits, because its copy doesn't grow past the limit.
    if (names.size() > kPaidNameLimit || d.subjects.size() >= kPaidSubjectLimit || known) continue;
    Checked<Subject> subject = paid_new_subject(SubjectPurpose::conversion, c.subject_id, c.event_name, now_ms,
                                                paid_new_attempt_key(crypto, SubjectPurpose::conversion));
    // Ends the whole batch; subjects already added exist only in memory and are lost with it.
    if (!subject) return out_of_range();
    d.conversion_event_names = std::move(names);
    d.subjects.push_back(std::move(*subject));
    ++added;
  }
  if (added == 0) return std::size_t{0};
  if (PaidUpdate<void> saved = save(store, d); !saved) return saved.failure();
  return added;
}

PaidUpdate<void> paid_store_key_binding(const DocumentStore& store, const PaidIdentityBinding& binding,
                                        const std::optional<Bytes>& bytes) {
  PaidUpdate<std::optional<PaidEvidenceDocument>> loaded = paid_load_bound_document(store, binding);
  if (!loaded) return loaded.failure();
  if (!*loaded) return {};
  PaidEvidenceDocument d = std::move(**loaded);
  std::optional<std::string> text;
  if (bytes) text = base64url_encode(*bytes);
  // Compares the encoded forms as optionals, so clearing a binding that is already clear also
  // writes nothing.
  if (text == d.attestation_key_binding) return {};
  d.attestation_key_binding = std::move(text);
  return save(store, d);
}

PaidUpdate<std::optional<PaidEvidenceDocument>> paid_apply_round_outcome(
    const DocumentStore& store, const PaidIdentityBinding& binding, std::string_view subject_id,
    std::string_view attempt_key, const RoundOutcome& outcome, std::int64_t now_ms, std::string_view new_key) {
  PaidUpdate<std::optional<PaidEvidenceDocument>> loaded = paid_load_bound_document(store, binding);
  // Passes on both a load failure and the empty result, so the caller sees the same answer as from
  // the load itself.
  if (!loaded || !*loaded) return loaded;
  PaidEvidenceDocument d = std::move(**loaded);
  // The attempt key must match as well as the ID. An outcome that arrives after the subject got a
  // new key, or left the active phase, finds no match, and the document is returned unchanged as a
  // success.
  const auto it = std::find_if(d.subjects.begin(), d.subjects.end(), [&](const Subject& s) {
    return s.phase == SubjectPhase::active && s.subject_id == subject_id && s.attempt_key == attempt_key;
  });
  if (it == d.subjects.end()) return std::optional<PaidEvidenceDocument>{std::move(d)};
  Checked<Subject> next = schedule_apply_outcome(*it, outcome, now_ms, new_key);
  if (!next) return out_of_range();
  // An outcome that leaves the subject as it was costs no write.
  if (paid_subject_equal(*next, *it)) return std::optional<PaidEvidenceDocument>{std::move(d)};
  *it = std::move(*next);
  if (PaidUpdate<void> saved = save(store, d); !saved) return saved.failure();
  return std::optional<PaidEvidenceDocument>{std::move(d)};
}

}  // namespace mivo
