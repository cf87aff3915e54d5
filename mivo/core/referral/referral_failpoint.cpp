/*
 * Keeps one process-wide hook and calls it synchronously, doing nothing while null.
 */
#include "mivo/core/referral/referral_failpoint.h"

namespace mivo {

ReferralFailpoint referral_failpoint = nullptr;

void referral_failpoint_hit(std::string_view point) {
  if (referral_failpoint != nullptr) referral_failpoint(point);
}

}  // namespace mivo
