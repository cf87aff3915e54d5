/*
 * Decodes the receipt under its byte limit, then refuses a negative count; a decoding failure
 * skips the sign check and is returned unchanged.
 */
#include "mivo/core/wire/batch_response.h"

#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/decode.h"

namespace mivo {

Checked<BatchReceipt> json_decode_batch_response(std::string_view bytes) {
  Checked<BatchReceipt> receipt = wire::json_decode_document<BatchReceipt>(bytes, limits::kBackEndResponse);
  if (receipt && (receipt->accepted < 0 || receipt->duplicates < 0)) {
    return Failure{"event receipt counts must be nonnegative"};
  }
  return receipt;
}

}  // namespace mivo
