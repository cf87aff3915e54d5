// The transaction every change of the filter set runs in (see
// firewall_transaction.h).
#include "internal/vpn/firewall_transaction.h"

#include "internal/vpn/filter_key.h"
#include "internal/vpn/protection_identities.h"
#include "internal/vpn/wfp_error.h"

namespace norvale::vpn {

namespace wfp = platform::wfp;

Error openFilterEngine(wfp::WfpEngineHandle* engine) {
  return wfpError("open", wfp::FwpmEngineOpen0(nullptr, wfp::RPC_C_AUTHN_WINNT, nullptr, nullptr, engine));
}

Error firewallTransaction(const FirewallBody& body) {
  wfp::WfpEngineHandle engine = nullptr;
  if (auto err = openFilterEngine(&engine)) return err;
  // The steps run in a lambda so that each early return still reaches the close below.
  auto result = [&]() -> Error {
    if (auto err = wfpError("begin", wfp::FwpmTransactionBegin0(engine, 0))) return err;
    bool committed = false;
    auto abort = [&] {
      if (!committed) wfp::FwpmTransactionAbort0(engine);
    };
    auto sublayer = protectionSublayer();
    // An existing sublayer is the normal case after an earlier run and does not fail the
    // transaction.
    if (auto code = wfp::FwpmSubLayerAdd0(engine, &sublayer, nullptr); code && code != wfp::FWP_E_ALREADY_EXISTS) {
      abort();
      return wfpError("add sublayer", code);
    }
    // Keys with no filter are expected, since a set need not use all of them. Deleting the whole
    // range clears a larger earlier set too, and the body can add under any key without a clash.
    for (int i = 0; i < kFilterKeyCount; ++i) {
      auto key = filterKey(i);
      auto code = wfp::FwpmFilterDeleteByKey0(engine, &key);
      if (code && code != wfp::FWP_E_FILTER_NOT_FOUND) {
        abort();
        return wfpError("remove filter", code);
      }
    }
    // The body's error is returned unchanged, after the abort has restored the deleted filters.
    if (auto err = body(engine)) {
      abort();
      return err;
    }
    // A failed commit ends the transaction in the engine already.
    committed = true;
    return wfpError("commit", wfp::FwpmTransactionCommit0(engine));
  }();
  wfp::FwpmEngineClose0(engine);
  return result;
}

}  // namespace norvale::vpn
