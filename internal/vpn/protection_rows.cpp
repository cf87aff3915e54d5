// The protection set's rows (see protection_rows.h).
#include "internal/vpn/protection_rows.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "internal/vpn/filter_key.h"
#include "internal/vpn/protection_identities.h"
#include "internal/vpn/wfp_error.h"
#include "platform/programs/program_files.h"

namespace norvale::vpn {

namespace wfp = platform::wfp;
using wfp::WfpCondition;

namespace {

// Turns each row of the protection set into filter records and adds them to the engine. The row
// functions build their conditions with the small helpers and hand them to FilterSetBuilder::Add,
// which repeats them for each layer under the next key. Conditions hold pointers to values owned
// elsewhere, so those values must outlive the call to Add. Weights settle overlaps within the
// shared sublayer: the higher one is considered first, whatever the order of adding.
WfpCondition Condition(const wfp::Guid& field, std::uint32_t match) {
  WfpCondition c;
  c.Key = field;
  c.Match = match;
  return c;
}

WfpCondition Uint8Condition(const wfp::Guid& field, std::uint8_t v) {
  auto c = Condition(field, wfp::FWP_MATCH_EQUAL);
  c.Value.Type = wfp::FWP_UINT8;
  c.Value.Value.Uint8 = v;
  return c;
}

WfpCondition Uint16Condition(const wfp::Guid& field, std::uint16_t v) {
  auto c = Condition(field, wfp::FWP_MATCH_EQUAL);
  c.Value.Type = wfp::FWP_UINT16;
  c.Value.Value.Uint16 = v;
  return c;
}

constexpr auto kConnectV4 = wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4;
constexpr auto kConnectV6 = wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6;
constexpr auto kAcceptV4 = wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
constexpr auto kAcceptV6 = wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;

}  // namespace

// Uses the same key that Add puts in each filter, which ties the filters to this sublayer.
wfp::WfpSublayer protectionSublayer() {
  wfp::WfpSublayer s;
  s.Key = kSublayerKey;
  s.Display.Name = kSublayerName;
  s.Flags = wfp::FWPM_SUBLAYER_FLAG_PERSISTENT;
  s.Weight = 0x7fff;
  return s;
}

Error FilterSetBuilder::Add(std::initializer_list<wfp::Guid> layers, std::uint32_t action, std::uint64_t weight,
                            std::span<const WfpCondition> conditions) {
  for (const auto& layer : layers) {
    wfp::WfpFilter f;
    // The counter runs on across rows: loopback takes keys 0 to 3, IPv6 4 and 5, the tunnel 6 and
    // 7. With LUID 0 the own programs start at 6 instead of 8.
    f.Key = filterKey(next_key_++);
    f.Display.Name = kFilterName;
    f.Flags = wfp::FWPM_FILTER_FLAG_PERSISTENT;
    f.Layer = layer;
    f.Sublayer = kSublayerKey;
    f.Weight.Type = wfp::FWP_UINT64;
    // A 64-bit value is passed by address in WFP. The parameter lives until this function returns,
    // which covers the add call.
    f.Weight.Value.Uint64 = &weight;
    f.Count = static_cast<std::uint32_t>(conditions.size());
    f.Conditions = conditions.empty() ? nullptr : conditions.data();
    f.Action.Type = action;
    // Stops at the first failing layer. Filters already added are left to the surrounding
    // transaction.
    if (auto err = wfpError("add filter", wfp::FwpmFilterAdd0(engine_, &f, nullptr, nullptr))) return err;
  }
  return {};
}

Error addLoopbackFilters(FilterSetBuilder& set) {
  auto loopback = Condition(wfp::FWPM_CONDITION_FLAGS, wfp::FWP_MATCH_FLAGS_ALL_SET);
  loopback.Value.Type = wfp::FWP_UINT32;
  loopback.Value.Value.Uint32 = wfp::FWP_CONDITION_FLAG_IS_LOOPBACK;
  std::array conds = {loopback};
  // The highest weight in the set, so local traffic passes even the IPv6 and DNS blocks.
  return set.Add({kConnectV4, kConnectV6, kAcceptV4, kAcceptV6}, wfp::FWP_ACTION_PERMIT, 1000, conds);
}

Error addIPv6BlockFilters(FilterSetBuilder& set) {
  // No conditions, so it matches all IPv6 traffic that the loopback permit has not let through.
  // The tunnel permit covers IPv4 only.
  return set.Add({kConnectV6, kAcceptV6}, wfp::FWP_ACTION_BLOCK, 1, {});
}

Error addTunnelAdapterFilters(FilterSetBuilder& set, const std::uint64_t& luid) {
  if (luid == 0) return {};
  auto tunnel = Condition(wfp::FWPM_CONDITION_IP_LOCAL_INTERFACE, wfp::FWP_MATCH_EQUAL);
  tunnel.Value.Type = wfp::FWP_UINT64;
  // Points at the caller's variable, which is why the LUID is taken by reference.
  tunnel.Value.Value.Uint64 = &luid;
  std::array conds = {tunnel};
  return set.Add({kConnectV4, kAcceptV4}, wfp::FWP_ACTION_PERMIT, 500, conds);
}

Error addOwnProgramFilters(FilterSetBuilder& set, const WfpSecurityDescriptor& privileged) {
  auto self = platform::OwnProgramPath();
  if (!self.ok()) return self.error();
  auto slash = self->rfind('/');
  // A path "/opt/app/service" gives the folder "/opt/app"; a bare file name gives ".".
  std::string folder = slash == std::string::npos ? "." : self->substr(0, slash);
  for (const std::string& path : {*self, platform::ProgramFileIn(folder, "norvale-network.exe"),
                                  platform::ProgramFileIn(folder, "openvpn\\openvpn.exe")}) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;  // not installed: no filter
    wfp::WfpBlob* app_id = nullptr;
    if (auto err = wfpError("application identity", wfp::FwpmGetAppIdFromFileName0(path.c_str(), &app_id))) return err;
    auto app = Condition(wfp::FWPM_CONDITION_ALE_APP_ID, wfp::FWP_MATCH_EQUAL);
    app.Value.Type = wfp::FWP_BYTE_BLOB_TYPE;
    app.Value.Value.ByteBlob = app_id;
    auto user = Condition(wfp::FWPM_CONDITION_ALE_USER_ID, wfp::FWP_MATCH_EQUAL);
    user.Value.Type = wfp::FWP_SECURITY_DESCRIPTOR_TYPE;
    user.Value.Value.Sd = privileged.Blob();
    // Conditions on different fields must all match, so the right program under another user gets
    // no permit.
    std::array conds = {app, user};
    Error err = set.Add({kConnectV4, kAcceptV4}, wfp::FWP_ACTION_PERMIT, 600, conds);
    // Freed only after Add, because the condition points into this blob, and before the error
    // check, so that a failed add does not leak it.
    wfp::FwpmFreeMemory0(reinterpret_cast<void**>(&app_id));
    if (err) return err;
  }
  return {};
}

Error addDnsBlockFilters(FilterSetBuilder& set) {
  // No protocol condition, so port 53 is blocked for UDP and TCP alike. At weight 100 it yields to
  // the tunnel's 500 and the own programs' 600, which leaves DNS through the tunnel working.
  std::array conds = {Uint16Condition(wfp::FWPM_CONDITION_IP_REMOTE_PORT, 53)};
  return set.Add({kConnectV4, kAcceptV4}, wfp::FWP_ACTION_BLOCK, 100, conds);
}

Error addDhcpFilters(FilterSetBuilder& set) {
  // Protocol 17 is UDP; 68 is the DHCP client port and 67 the server port. All three must match,
  // so other UDP traffic stays blocked.
  std::array conds = {Uint8Condition(wfp::FWPM_CONDITION_IP_PROTOCOL, 17),
                      Uint16Condition(wfp::FWPM_CONDITION_IP_LOCAL_PORT, 68),
                      Uint16Condition(wfp::FWPM_CONDITION_IP_REMOTE_PORT, 67)};
  return set.Add({kConnectV4, kAcceptV4}, wfp::FWP_ACTION_PERMIT, 300, conds);
}

Error addBlockAllFilters(FilterSetBuilder& set) {
  // Weight 1 lies below each IPv4 permit, so this catches only what no other row decided.
  return set.Add({kConnectV4, kAcceptV4}, wfp::FWP_ACTION_BLOCK, 1, {});
}

}  // namespace norvale::vpn
