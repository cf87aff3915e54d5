// The installation's attribution once the back end has decided it: the kind of
// touch (and for a paid touch its network and campaign) in "attribution_touch",
// and the marketing acquisition per touch kind in "attribution_acquisition".
// Member lists only; the owner applies its rules after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct AttributionTouchDocument {
  std::uint32_t schema_version = 0;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  TouchKind touch_kind = TouchKind::referral;
  std::optional<std::string> paid_network_id;
  std::optional<std::string> paid_campaign_id;

  static constexpr std::string_view wire_name = "AttributionTouchDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using D = AttributionTouchDocument;
    return std::tuple{member("schema_version", &D::schema_version),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint), member("touch_kind", &D::touch_kind),
                      member("paid_network_id", &D::paid_network_id), member("paid_campaign_id", &D::paid_campaign_id)};
  }
  friend bool operator==(const AttributionTouchDocument&, const AttributionTouchDocument&) = default;
};

// Members 4 to 7 are those of the Acquisition record, in the same order.
struct AcquisitionEntry {
  TouchKind touch_kind = TouchKind::referral;
  std::optional<std::string> paid_campaign_id;
  bool committed = false;
  std::string source;
  std::string medium;
  std::optional<std::string> campaign;
  std::optional<std::string> campaign_id;

  static constexpr std::string_view wire_name = "AcquisitionEntry";
  static constexpr auto wire_members() {
    using wire::member;
    using E = AcquisitionEntry;
    return std::tuple{member("touch_kind", &E::touch_kind), member("paid_campaign_id", &E::paid_campaign_id),
                      member("committed", &E::committed),   member("source", &E::source),
                      member("medium", &E::medium),         member("campaign", &E::campaign),
                      member("campaign_id", &E::campaign_id)};
  }
  friend bool operator==(const AcquisitionEntry&, const AcquisitionEntry&) = default;
};

struct AttributionAcquisitionDocument {
  std::uint32_t schema_version = 0;
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::vector<AcquisitionEntry> entries;

  static constexpr std::string_view wire_name = "AttributionAcquisitionDocument";
  static constexpr auto wire_members() {
    using wire::member;
    using D = AttributionAcquisitionDocument;
    return std::tuple{member("schema_version", &D::schema_version),
                      member("bootstrap_generation", &D::bootstrap_generation),
                      member("key_thumbprint", &D::key_thumbprint), member("entries", &D::entries)};
  }
  friend bool operator==(const AttributionAcquisitionDocument&, const AttributionAcquisitionDocument&) = default;
};

// Through the bounded frame with the limits 16,384 and 4,096 bytes.
Checked<AttributionTouchDocument> json_decode_attribution_touch_document(std::string_view bytes);
Checked<AttributionAcquisitionDocument> json_decode_acquisition_document(std::string_view bytes);

}  // namespace mivo
