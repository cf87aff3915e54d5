/*
 * Builds the part of a bundle that does not depend on its events: the property snapshot, the
 * device and app details, and a set of fixed values. Events, timestamps and the two running
 * indexes are left unset for the caller. The result's encoded size is the base on which events are
 * then counted, so a field added here leaves less room for them.
 */
#include "measurement-sdk/sdk/internal/bundle/bundle.h"

namespace norvale::msdk::bundle {
namespace {

constexpr std::int64_t kProtocolVersion = 1;
constexpr std::int64_t kGmpVersion = 121800;
constexpr const char* kAppStore = "manual_install";
constexpr const char* kConsentSignals = "G1--";
constexpr const char* kField64 = "google_signals";
constexpr const char* kConsentDiagnostics = "19911";

struct Field89Entry {
  const char* field_1;
  const char* field_3;
  std::int64_t field_4;
};
constexpr Field89Entry kField89[] = {
    {"auto_screen", "disabled", 1},
    {"appdelegate_proxy", "enabled", 1},
    {"odm1_ss_count", "disabled", 1},
};

}  // namespace

measurementpb::Bundle newBundle(std::span<const store::Prop> props, const Meta& meta) {
  measurementpb::Bundle b;
  b.set_protocol_version(kProtocolVersion);
  for (const store::Prop& p : props) {
    measurementpb::UserProperty* up = b.add_user_property();
    up->set_set_timestamp_millis(p.set_ms);
    up->set_name(p.name);
    // The string and the integer are independent optionals; an absent one is left off the wire,
    // not sent as empty or zero.
    if (p.str) up->set_string_value(*p.str);
    if (p.integer) up->set_int_value(*p.integer);
  }
  b.set_platform(meta.platform);
  b.set_os_version(meta.os_version);
  b.set_device_model(meta.device_model);
  b.set_user_default_language(meta.locale);
  b.set_time_zone_offset_minutes(meta.time_zone_offset_minutes);
  b.set_app_store(kAppStore);
  b.set_app_id(meta.bundle_id);
  b.set_app_version(meta.app_version);
  b.set_gmp_version(kGmpVersion);
  b.set_uploading_gmp_version(kGmpVersion);
  b.set_app_instance_id(meta.app_instance_id);
  b.set_gmp_app_id(meta.app_id);
  b.set_app_version_major(major(meta.app_version));
  b.set_config_version(meta.config_version);
  b.set_consent_signals(kConsentSignals);
  b.set_field_64(kField64);
  b.set_consent_diagnostics(kConsentDiagnostics);
  // Set explicitly although the values are false and 0: these fields track presence, so both are
  // encoded (c00400 and b80500 in the golden batch) and would vanish if the calls were dropped.
  b.set_is_dma_region(false);
  b.set_field_87(0);
  for (const Field89Entry& e : kField89) {
    measurementpb::Field89* f = b.add_field_89();
    f->set_field_1(e.field_1);
    f->set_field_3(e.field_3);
    f->set_field_4(e.field_4);
  }
  return b;
}

}  // namespace norvale::msdk::bundle
