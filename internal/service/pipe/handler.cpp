/*
 * Turns one request text into one response. Handle parses and checks the envelope, takes a place
 * in the method's concurrency class, runs dispatch and turns a failure into an error response
 * carrying the request's id. dispatch compares the method name against a fixed chain; connect,
 * disconnect, setup and settings answer with a snapshot taken after the change. The two atomic
 * counters are the handler's own state that concurrent requests share.
 */
#include "internal/service/pipe/handler.h"

#include <array>

#include "base/format.h"
#include "internal/service/pipe/codes.h"

namespace norvale::service::pipe {
namespace {

enum class Concurrency { kNone, kNetwork, kProbe };

Concurrency ClassOf(std::string_view method) {
  if (method == "geo" || method == "config" || method == "resource" || method == "catalogue") {
    return Concurrency::kNetwork;
  }
  if (method == "probe") return Concurrency::kProbe;
  return Concurrency::kNone;
}

// Holds one place of a concurrency class and gives it back on every way out.
class ClassSlot {
 public:
  ClassSlot(std::atomic<std::int32_t>* counter, std::int32_t limit) : counter_(counter) {
    // Counts itself in first and checks afterwards, so two requests cannot both take the last
    // place: with a limit of 4, a fifth caller gets 4 back, sees 5 > 4 and undoes its own count.
    if (counter_ && counter_->fetch_add(1, std::memory_order_acq_rel) + 1 > limit) {
      counter_->fetch_sub(1, std::memory_order_acq_rel);
      // A cleared counter keeps the destructor from giving the place back a second time.
      counter_ = nullptr;
      full_ = true;
    }
  }
  ~ClassSlot() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }
  ClassSlot(const ClassSlot&) = delete;
  ClassSlot& operator=(const ClassSlot&) = delete;
  bool full() const { return full_; }

 private:
  std::atomic<std::int32_t>* counter_;
  bool full_ = false;
};

struct SetupParams {
  bool accepted = false;
};
void DescribeJson(json::Members& m, SetupParams& p) { m.Field("accepted", p.accepted); }

template <typename T>
json::RawJson Encoded(const T& v) {
  return json::RawJson{json::Write(v)};
}

}  // namespace

Response Handler::Handle(const Context& ctx, std::string_view request) {
  Request req;
  // The size is tested first, so an oversized request is never parsed; either failure answers with
  // an empty id.
  if (request.size() > kMaxMessageBytes || json::Read(request, req, {.max_bytes = kMaxMessageBytes})) {
    return ErrorResponse("", kCodeInvalidRequest, kTextInvalidJson);
  }
  if (req.version != 1 || req.id.empty() || req.id.size() > kMaxRequestIdBytes) {
    return ErrorResponse(std::move(req.id), kCodeInvalidRequest, kTextVersionAndId);
  }

  std::atomic<std::int32_t>* counter = nullptr;
  std::int32_t limit = 0;
  switch (ClassOf(req.method)) {
    case Concurrency::kNetwork:
      counter = &network_requests_;
      limit = kMaxNetworkRequests;
      break;
    case Concurrency::kProbe:
      counter = &probe_requests_;
      limit = kMaxProbeRequests;
      break;
    case Concurrency::kNone:
      break;
  }
  // Lives until Handle returns, so the place stays taken throughout dispatch; a null counter is
  // never full.
  ClassSlot slot(counter, limit);
  if (slot.full()) return ErrorResponse(std::move(req.id), kCodeBusy, kTextCapacityFull);

  auto result = dispatch(ctx, req.method, req.params.text);
  if (!result.ok()) {
    const Error err = result.error();
    return ErrorResponse(std::move(req.id), IsBusy(err) ? kCodeBusy : kCodeOperationFailed, err.text());
  }
  return Response{.id = std::move(req.id), .result = std::move(*result)};
}

Result<json::RawJson> Handler::dispatch(const Context& ctx, std::string_view method, std::string_view params) {
  if (method == "analytics") {
    if (analytics_ == nullptr) return Error::New(std::string(kTextAnalyticsUnavailable));
    auto r = analytics_->Handle(ctx, params);
    if (!r.ok()) return r.error();
    return Encoded(*r);
  }

  // Taken before the method runs, so config, catalogue, probe and resource each work from one copy
  // of the saved state; analytics has returned above without it.
  const store::Persistent saved = controller_.Persistent();
  if (method == "status" || method == "diagnostics") return Encoded(controller_.Snapshot());
  if (method == "connect") {
    store::Intent intent{.mode = ""};  // a request without a mode fails the controller's check
    NV_RETURN_IF_ERROR(decode(params, intent));
    // A protocol in the request decodes without error but is dropped before the controller sees
    // it.
    intent.protocol.clear();
    NV_RETURN_IF_ERROR(controller_.Connect(intent));
    return Encoded(controller_.Snapshot());
  }
  if (method == "disconnect") {
    NV_RETURN_IF_ERROR(controller_.Disconnect());
    return Encoded(controller_.Snapshot());
  }
  if (method == "setup") {
    SetupParams p;
    NV_RETURN_IF_ERROR(decode(params, p));
    // Absent params decode as {} and leave accepted false, so they are refused here too.
    if (!p.accepted) return Error::New(std::string(kTextSetupNotAccepted));
    NV_RETURN_IF_ERROR(controller_.Setup());
    return Encoded(controller_.Snapshot());
  }
  if (method == "settings") {
    std::map<std::string, bool> changes;
    NV_RETURN_IF_ERROR(decode(params, changes));
    NV_RETURN_IF_ERROR(controller_.Settings(changes));
    return Encoded(controller_.Snapshot());
  }
  if (method == "config") return config(ctx, saved);
  if (method == "catalogue") return catalogue(ctx, saved);
  if (method == "probe") return probe(ctx, params, saved);
  if (method == "geo") return geo(ctx, params);
  if (method == "resource") return resource(ctx, params, saved);
  return Errorf("unknown method {}", Quote(method));
}

}  // namespace norvale::service::pipe
