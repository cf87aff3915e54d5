// The privileged-user descriptor of the own-program filters: a self-relative
// security descriptor whose protected DACL grants the right to match the filter
// (0x1) to LocalSystem and the built-in Administrators, built from the SDDL
// text "D:P(A;;0x1;;;SY)(A;;0x1;;;BA)". The converter reads only that form of
// SDDL (a DACL of allow entries with a hexadecimal mask for SY or BA) and
// refuses anything else rather than guess.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/wfp/records.h"

namespace norvale::vpn {

inline constexpr std::string_view kPrivilegedUserSddl = "D:P(A;;0x1;;;SY)(A;;0x1;;;BA)";

// The descriptor and the blob a filter condition refers to; the blob always
// points at this object's own bytes, also after a copy or move.
class WfpSecurityDescriptor {
 public:
  explicit WfpSecurityDescriptor(std::vector<std::uint8_t> bytes);
  WfpSecurityDescriptor(const WfpSecurityDescriptor& other) : WfpSecurityDescriptor(other.bytes_) {}
  WfpSecurityDescriptor& operator=(const WfpSecurityDescriptor& other);

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  const platform::wfp::WfpBlob* Blob() const { return &blob_; }

 private:
  std::vector<std::uint8_t> bytes_;
  platform::wfp::WfpBlob blob_;
};

// A self-relative descriptor from SDDL of the form above.
Result<std::vector<std::uint8_t>> ConvertSddlToSecurityDescriptor(std::string_view sddl);

// "build privileged user security descriptor: %w" on a failed conversion,
// "build privileged user security descriptor: empty descriptor" for length 0.
Result<WfpSecurityDescriptor> newPrivilegedUserSecurityDescriptor();

// The converter the function above uses (tests replace it).
using SddlConverter = Result<std::vector<std::uint8_t>> (*)(std::string_view);
void SetSddlConverterForTest(SddlConverter converter);

}  // namespace norvale::vpn
