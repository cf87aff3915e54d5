// The back end's receipt for an uploaded event batch: how many events it
// accepted and how many it already had.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct BatchReceipt {
  std::int32_t accepted = 0;
  std::int32_t duplicates = 0;

  static constexpr std::string_view wire_name = "BatchReceipt";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("accepted", &BatchReceipt::accepted),
                      wire::member("duplicates", &BatchReceipt::duplicates)};
  }
  friend bool operator==(const BatchReceipt&, const BatchReceipt&) = default;
};

// The receipt through the bounded frame (limit 1,048,576 bytes); both counts
// must be zero or more, else "event receipt counts must be nonnegative".
Checked<BatchReceipt> json_decode_batch_response(std::string_view bytes);

}  // namespace mivo
