// The fixed identities of the protection: the sublayer every run finds by its
// key, and the attributes every protection filter shares.
#pragma once

#include "platform/wfp/records.h"

namespace norvale::vpn {

// {3926DB91-83C4-4B8E-8C71-27416B31C912}.
inline constexpr platform::wfp::Guid kSublayerKey = {
    0x3926db91, 0x83c4, 0x4b8e, {0x8c, 0x71, 0x27, 0x41, 0x6b, 0x31, 0xc9, 0x12}};

inline constexpr const char* kSublayerName = "Norvale";
inline constexpr const char* kFilterName = "Norvale traffic protection";

// The sublayer record: "Norvale", persistent, weight 0x7fff, no provider.
platform::wfp::WfpSublayer protectionSublayer();

}  // namespace norvale::vpn
