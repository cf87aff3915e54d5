#include "mivo/core/runtime/views.h"

#include "mivo/core/wire/json_writer.h"

namespace mivo {
namespace {

void optional_text(wire::JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) w.string(*value);
  else w.null();
}

}  // namespace

std::string_view startup_state_word(const RuntimeState& state) {
  if (!state.identity.installation_id) return "needs_bootstrap";
  if (state.startup_block_reason) return "awaiting_referral_evidence";
  if (!state.identity.activated_at) return "needs_bootstrap";
  return state.ready ? "ready" : "initializing";
}

std::string snapshot_startup_state(const RuntimeState& state) {
  std::string out;
  out.reserve(128);
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(1);
  w.key("change_sequence");
  w.unsigned_integer(state.change_counter);
  w.key("state");
  w.string(startup_state_word(state));
  optional_text(w, "block_reason", state.startup_block_reason);
  optional_text(w, "installation_id", state.identity.installation_id);
  optional_text(w, "activated_at", state.identity.activated_at);
  w.key("root_reset_reason");
  if (state.identity.root_reset_reason) w.string(wire::spelling(*state.identity.root_reset_reason));
  else w.null();
  optional_text(w, "last_error_code", state.last_error_code ? state.last_error_code : state.config_last_error_code);
  w.end_object();
  return out;
}

}  // namespace mivo
