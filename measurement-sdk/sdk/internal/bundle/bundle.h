// Turns queued records into one upload batch of the measurement protocol: up
// to ten bundles, each holding the events of one user-property version (at most
// 500 of them) with that version's properties and the fixed facts of the app and
// device, sized so that every finished bundle fits 64 KiB. The bundle counters
// run on from one upload to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/store/record.h"
#include "measurement-sdk/sdk/internal/store/values.h"
#include "measurement-sdk/sdk/measurementpb/measurement.h"

namespace norvale::msdk::bundle {

// The running bundle numbers and the times of the last bundle built.
struct Counters {
  std::int64_t seq = 1;            // bundle_sequential_index of the next bundle
  std::int64_t delivery = 1;       // delivery_index of the next bundle
  std::int64_t prev_start_ms = 0;  // start of the last bundle built; 0 before the first
  std::int64_t prev_end_ms = 0;    // end of the last bundle built
  bool operator==(const Counters&) const = default;
};

// The fixed facts of one upload.
struct Meta {
  std::string app_id;     // the measurement app identifier
  std::string bundle_id;  // the app's bundle identifier
  std::string app_version;
  std::string app_instance_id;
  std::string platform;
  std::string os_version;
  std::string device_model;
  std::string locale;
  std::int64_t time_zone_offset_minutes = 0;
  std::int64_t config_version = -1;  // -1 while no configuration was ever fetched
};

// The user properties of a property version; absent when there is no snapshot.
using PropsFunc = std::function<Result<std::optional<std::vector<store::Prop>>>(std::uint64_t version)>;

struct Built {
  std::optional<measurementpb::Batch> batch;  // absent when no record was taken
  std::size_t taken = 0;                      // records, from the first, that are in the batch
  Counters next;                              // the counters to store once the batch is sent
};

// Largest running size of a bundle: 64 KiB less the size reserve.
inline constexpr std::size_t kMaxBundleSize = 65'536;
inline constexpr std::size_t kMaxEvents = 500;
inline constexpr std::size_t kMaxBundles = 10;

// Builds the batch from `records` (oldest first). A failure of `props` gives
// that error: no batch, nothing taken, the counters unchanged.
Result<Built> Build(std::span<const store::Record> records, const PropsFunc& props, const Counters& counters,
                    std::int64_t now_ms, const Meta& meta);

// A bundle with every constant field, the fields from `meta` and one user
// property per Prop; no events and no per-bundle times.
measurementpb::Bundle newBundle(std::span<const store::Prop> props, const Meta& meta);

// The number before the first "." of a version text, with an optional sign;
// 0 when it is not a decimal number, saturated beyond the 64-bit range.
std::int64_t major(std::string_view version);

// The encoded size of a bundle holding only its per-bundle times and numbers,
// each at the largest 64-bit value: room kept for what Build sets last (73).
std::size_t sizeReserve();

}  // namespace norvale::msdk::bundle
