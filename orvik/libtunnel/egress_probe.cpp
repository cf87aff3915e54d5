// The probe's packet, its reply walk and its task.
#include "orvik/libtunnel/egress_probe.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

#include "base/log.h"

namespace norvale::orvik::libtunnel {

using connectip::IpAddress;

namespace {

// Learns an address by sending a hand-built IPv4/UDP DNS query and picking its answer out of the
// packets on their way to the device. Run builds and sends one query per attempt, taking the
// resolvers in turn, then waits on done_. Meanwhile EgressProbeDevice::WritePacket offers each
// packet to the attached probe; consumeReply takes the first match, stores the address and sets
// done_, which wakes Run. The two sides share armed_, resolver_ and resolved_, and nothing is
// matched until Start has armed the probe.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// There is no bounds check: the caller must already know that at + 1 lies inside the span.
std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{p[at]} << 8) | p[at + 1]);
}

std::string AddrText(const IpAddress& a) { return a.String(); }

}  // namespace

const std::array<IpAddress, 2>& ProbeResolvers() {
  static const std::array<IpAddress, 2> resolvers = {IpAddress::V4(208, 67, 222, 222),
                                                     IpAddress::V4(208, 67, 220, 220)};
  return resolvers;
}

Result<IpAddress> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.version = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.version = 6;
    return a;
  }
  return Errorf("ParseAddr({:?}): unable to parse IP", s);
}

// Turns a dotted name into length-prefixed labels: "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty
// name, a doubled dot or a trailing dot yields an empty label and is refused.
Result<std::vector<std::uint8_t>> encodeQName(std::string_view name) {
  std::vector<std::uint8_t> out;
  // Each dot becomes a length byte, so only the first length and the closing zero are extra.
  out.reserve(name.size() + 2);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A length byte of 64 or more would read as a compression pointer or a
    // reserved form, and one of 256 or more would wrap: refuse both.
    if (label.empty() || label.size() > 63) {
      return Errorf("egressprobe: label {:?} of {} bytes outside 1..63", std::string(label), label.size());
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > 255) return Errorf("egressprobe: name of {} bytes exceeds 255", out.size());
  return out;
}

// Sums the pieces as if they were joined, carrying a half-filled word from one to the next. Pieces
// {0x12} and {0x34, 0x56} give 0x1234 + 0x5600 = 0x6834, and the result is its complement, 0x97cb.
std::uint16_t checksum16(std::span<const std::span<const std::uint8_t>> pieces) {
  std::uint64_t sum = 0;
  bool odd = false;  // a high byte is waiting for its low half
  std::uint8_t high = 0;
  for (std::span<const std::uint8_t> piece : pieces) {
    for (std::uint8_t b : piece) {
      if (odd) {
        sum += (std::uint32_t{high} << 8) | b;
      } else {
        high = b;
      }
      odd = !odd;
    }
  }
  // A last byte without a partner counts as the high half of a word padded with zero.
  if (odd) sum += std::uint32_t{high} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Returns the offset just past the name, which may equal msg.size(), so callers check again before
// reading on. Nothing if the name runs off the end.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> msg, std::size_t pos) {
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    std::uint8_t b = msg[pos];
    if (b == 0) return pos + 1;
    // A compression pointer takes two bytes and ends the name; it is stepped over, not followed,
    // so the walk only moves forward.
    if (b >= 192) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      return pos + 2;
    }
    pos += std::size_t{b} + 1;
  }
}

Result<std::vector<std::uint8_t>> buildProbeQuery(const IpAddress& src, const IpAddress& dst, std::uint16_t src_port,
                                                  std::uint16_t id, std::string_view name) {
  if (src.version != 4 || dst.version != 4) {
    return Errorf("egressprobe: IPv4 addresses required, got src={} dst={}", AddrText(src), AddrText(dst));
  }
  auto qname = encodeQName(name);
  if (!qname.ok()) return qname.error();
  const std::size_t n = qname->size();
  // 20 bytes of IPv4, 8 of UDP, 12 of DNS header, the name, then 4 for type and class. The zero
  // fill matters: both checksum fields must be zero while they are summed.
  std::vector<std::uint8_t> p(44 + n, 0);
  p[0] = 0x45;
  Put16(&p[2], static_cast<std::uint32_t>(44 + n));
  Put16(&p[4], id);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.bytes.data(), 4);
  std::memcpy(&p[16], dst.bytes.data(), 4);
  std::span<const std::uint8_t> header(p.data(), 20);
  // Has to follow every other write to the first 20 bytes, which it covers.
  Put16(&p[10], checksum16(std::span(&header, 1)));
  Put16(&p[20], src_port);
  Put16(&p[22], 53);
  Put16(&p[24], static_cast<std::uint32_t>(24 + n));
  Put16(&p[28], id);
  Put16(&p[30], 0x0100);  // recursion desired
  Put16(&p[32], 1);
  std::memcpy(&p[40], qname->data(), n);
  Put16(&p[40 + n], 1);  // A
  Put16(&p[42 + n], 1);  // IN
  // The UDP checksum also covers the addresses, the protocol and the UDP length. These 12 bytes
  // are summed but not sent.
  const std::uint8_t pseudo[12] = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19],
                                   0,     17,    p[24], p[25]};
  const std::span<const std::uint8_t> pieces[] = {pseudo, std::span(p).subspan(20)};
  std::uint16_t udp_sum = checksum16(pieces);
  // A computed 0 goes out as all ones: 0 would say "no checksum" (RFC 768).
  Put16(&p[26], udp_sum == 0 ? 0xffff : udp_sum);
  return p;
}

// Accepts only a response from this resolver to our address and port with our id, and returns its
// first IPv4 address record.
std::optional<IpAddress> parseProbeReply(std::span<const std::uint8_t> packet, const IpAddress& ours,
                                         const IpAddress& resolver, std::uint16_t port, std::uint16_t id) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != 17) return std::nullopt;
  const std::size_t ihl = std::size_t{packet[0] & 0x0fu} * 4;
  // Room for the UDP and DNS headers is proven here, which the fixed-offset reads below rely on.
  if (ihl < 20 || packet.size() < ihl + 20) return std::nullopt;
  if (resolver.version != 4 || ours.version != 4) return std::nullopt;
  if (std::memcmp(&packet[12], resolver.bytes.data(), 4) != 0 || std::memcmp(&packet[16], ours.bytes.data(), 4) != 0) {
    return std::nullopt;
  }
  if (Get16(packet, ihl) != 53 || Get16(packet, ihl + 2) != port) return std::nullopt;
  std::span<const std::uint8_t> dns = packet.subspan(ihl + 8);
  // The top bit of the third DNS byte marks a response, so a query is refused.
  if (Get16(dns, 0) != id || (dns[2] & 0x80) == 0) return std::nullopt;
  const std::size_t questions = Get16(dns, 4);
  const std::size_t answers = Get16(dns, 6);
  if (answers < 1) return std::nullopt;
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    auto end = skipName(dns, pos);
    if (!end || *end + 4 > dns.size()) return std::nullopt;
    pos = *end + 4;
  }
  for (std::size_t i = 0; i < answers; ++i) {
    auto end = skipName(dns, pos);
    // Type, class, TTL and data length take 10 bytes after the name.
    if (!end || *end + 10 > dns.size()) return std::nullopt;
    std::size_t at = *end;
    const std::uint16_t type = Get16(dns, at), cls = Get16(dns, at + 2), len = Get16(dns, at + 8);
    const std::size_t data = at + 10;
    if (data + len > dns.size()) return std::nullopt;
    if (type == 1 && cls == 1 && len == 4) return IpAddress::V4(dns[data], dns[data + 1], dns[data + 2], dns[data + 3]);
    // Records of another kind, such as a CNAME ahead of the address, are skipped by their length.
    pos = data + len;
  }
  return std::nullopt;
}

std::pair<std::uint16_t, std::uint16_t> NewProbeIds() {
  // The generator is shared by all callers and is not thread-safe by itself. Ports fall in
  // 30000..59999.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  auto port = static_cast<std::uint16_t>(30000 + std::uniform_int_distribution<int>(0, 29999)(rng));
  auto id = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65535)(rng));
  return {port, id};
}

EgressProbe::EgressProbe(IpAddress our_ip, StoreIfCurrent store, std::uint16_t src_port, std::uint16_t tx_id,
                         std::string name)
    : our_ip_(our_ip), store_(std::move(store)), src_port_(src_port), tx_id_(tx_id), name_(std::move(name)) {}

EgressProbe::~EgressProbe() {
  if (task_.joinable()) {
    // The task holds a reference to the probe, so the last one may be dropped on the task's own
    // thread. A thread cannot join itself, and destroying a joinable std::thread would terminate
    // the process.
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

void EgressProbe::Start(const Context& ctx, ProbeSender sender) {
  // Armed before the thread exists, so even the first reply finds the probe ready.
  // shared_from_this requires that a shared_ptr already owns the probe.
  armed_.store(true);
  task_ = std::thread([self = shared_from_this(), ctx, sender = std::move(sender)] { self->Run(ctx, sender); });
}

void EgressProbe::Join() {
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void EgressProbe::Run(const Context& ctx, const ProbeSender& sender) {
  const auto& resolvers = ProbeResolvers();
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    const int index = attempt % static_cast<int>(resolvers.size());
    // Set before sending, so that a quick reply is checked against the right resolver.
    resolver_.store(index);
    auto query = buildProbeQuery(our_ip_, resolvers[static_cast<std::size_t>(index)], src_port_, tx_id_, name_);
    if (!query.ok()) {
      Logf("[libtunnel] egress probe build failed: {}", query.error());
      // Every attempt uses the same address and name, so another try would fail too.
      return;
    }
    if (Error err = sender(*query)) Logf("[libtunnel] egress probe send failed: {}", err);
    auto [attempt_ctx, cancel] = WithTimeout(ctx, kProbeAttemptTimeout);
    bool resolved = done_.Wait(attempt_ctx);
    cancel();
    if (resolved) {
      std::string egress;
      {
        std::lock_guard lock(resolved_mu_);
        egress = resolved_;
      }
      Logf("[libtunnel] egress probe resolved: {}", egress);
      return;
    }
    // Tells a cancelled caller from an attempt that merely timed out; only the first ends the loop
    // early.
    if (ctx.Done()) return;
  }
  // armed_ stays set here, so a late reply from the last resolver is still taken and stored.
  Logf("[libtunnel] egress probe gave up after {} attempts", kProbeAttempts);
}

// True means the packet was the probe's and must go no further; false leaves it to the device.
bool EgressProbe::consumeReply(std::span<const std::uint8_t> packet) {
  if (!armed_.load()) return false;
  const int index = resolver_.load();
  if (index < 0) return false;
  // Quick refusals before the walk: most inbound packets are not UDP from 53.
  if (packet.size() < 40 || packet[9] != 17) return false;
  auto address = parseProbeReply(packet, our_ip_, ProbeResolvers()[static_cast<std::size_t>(index)], src_port_, tx_id_);
  if (!address) return false;
  // Two replies racing: only the first is taken.
  if (!armed_.exchange(false)) return false;
  std::string text = address->String();
  {
    // The text is in place before done_ is set, so Run finds it when it wakes.
    std::lock_guard lock(resolved_mu_);
    resolved_ = text;
  }
  store_(text);
  std::call_once(once_, [this] { done_.Set(); });
  return true;
}

Error EgressProbeDevice::WritePacket(std::span<const std::uint8_t> packet) {
  std::shared_ptr<EgressProbe> probe;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the probe alive through consumeReply even if Attach replaces it, and mu_ is
    // not held while store_ or the inner device runs.
    probe = probe_;
  }
  if (probe && probe->consumeReply(packet)) return {};
  return inner_->WritePacket(packet);
}

void EgressProbeDevice::Attach(std::shared_ptr<EgressProbe> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}

}  // namespace norvale::orvik::libtunnel
