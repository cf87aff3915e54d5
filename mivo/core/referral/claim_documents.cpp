/*
 * Serialises an acquisition or a hand-off source into the caller's string, taking keys and their
 * order from each record's wire_members().
 */
#include "mivo/core/referral/claim_documents.h"

#include "mivo/core/wire/writer.h"

namespace mivo {

void acquisition_write_json(const Acquisition& acquisition, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, acquisition);
}

void touch_claim_handoff_write_json(std::string_view source, std::string& out) {
  wire::JsonWriter w(out);
  // The record owns its string, so the view is copied into it here.
  wire::write_record(w, TouchClaimHandoff{.source = std::string(source)});
}

}  // namespace mivo
