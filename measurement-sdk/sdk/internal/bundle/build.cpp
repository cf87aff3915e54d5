/*
 * Packs queued records, oldest first, into the bundles of one batch and numbers them. Build works
 * in two passes: the first fills bundles until the records or the bundles run out, the second sets
 * times and numbers, since a bundle's end is known only when it is full. sizeReserve keeps room in
 * the first pass for what the second adds.
 */
#include <limits>

#include "measurement-sdk/sdk/internal/bundle/bundle.h"
#include "measurement-sdk/sdk/measurementpb/log_route.h"

namespace norvale::msdk::bundle {
namespace {

// Each event's tag and length prefix, counted as a fixed 3 bytes in the running
// size even where the real prefix is longer, as the protocol's own clients do.
constexpr std::size_t kEventPrefix = 3;

// The next bundle number; wraps rather than overflowing on a damaged counter.
std::int64_t following(std::int64_t n) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + 1); }

}  // namespace

std::size_t sizeReserve() {
  static const std::size_t reserve = [] {
    // The largest value takes 9 bytes as a varint, so seven fields need 63 bytes plus their tags,
    // 73 in all. That leaves a limit of 65,463.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    measurementpb::Bundle b;
    b.set_upload_timestamp_millis(kMax);
    b.set_start_timestamp_millis(kMax);
    b.set_end_timestamp_millis(kMax);
    b.set_previous_bundle_end_timestamp_millis(kMax);
    b.set_bundle_sequential_index(kMax);
    b.set_previous_bundle_start_timestamp_millis(kMax);
    b.set_delivery_index(kMax);
    return b.ByteSizeLong();
  }();
  return reserve;
}

Result<Built> Build(std::span<const store::Record> records, const PropsFunc& props, const Counters& counters,
                    std::int64_t now_ms, const Meta& meta) {
  measurementpb::RouteLibraryLog();
  const std::size_t limit = kMaxBundleSize - sizeReserve();
  Built out{.next = counters};
  measurementpb::Batch batch;
  measurementpb::Bundle* current = nullptr;
  std::uint64_t version = 0;
  std::size_t size = 0;

  for (const store::Record& r : records) {
    const std::size_t e = r.event.ByteSizeLong();
    // With a running size of 65,000, an event of 460 bytes just fits (65,463); one of 461 opens a
    // new bundle.
    const bool fresh = current == nullptr || r.props != version ||
                       static_cast<std::size_t>(current->event_size()) >= kMaxEvents ||
                       size + e + kEventPrefix > limit;
    if (fresh) {
      // Records from here on stay out of `taken`, so the caller can send them later.
      if (static_cast<std::size_t>(batch.bundle_size()) >= kMaxBundles) break;
      auto list = props(r.props);
      if (!list.ok()) return list.error();
      const std::vector<store::Prop> none;
      *batch.add_bundle() = newBundle(list->has_value() ? **list : none, meta);
      current = batch.mutable_bundle(batch.bundle_size() - 1);
      version = r.props;
      size = current->ByteSizeLong();
    }
    *current->add_event() = r.event;
    size += e + kEventPrefix;
    ++out.taken;
  }
  if (out.taken == 0) return out;

  Counters& c = out.next;
  for (measurementpb::Bundle& b : *batch.mutable_bundle()) {
    // A bundle is only added together with an event, so event(0) exists.
    const std::int64_t start = b.event(0).timestamp_millis();
    const std::int64_t end = b.event(b.event_size() - 1).timestamp_millis();
    b.set_upload_timestamp_millis(now_ms);
    b.set_start_timestamp_millis(start);
    b.set_end_timestamp_millis(end);
    // 0 means no bundle came before. Within a batch each bundle points to the one just numbered.
    if (c.prev_start_ms != 0) {
      b.set_previous_bundle_start_timestamp_millis(c.prev_start_ms);
      b.set_previous_bundle_end_timestamp_millis(c.prev_end_ms);
    }
    b.set_bundle_sequential_index(c.seq);
    b.set_delivery_index(c.delivery);
    c.prev_start_ms = start;
    c.prev_end_ms = end;
    c.seq = following(c.seq);
    c.delivery = following(c.delivery);
  }
  out.batch = std::move(batch);
  return out;
}

}  // namespace norvale::msdk::bundle
