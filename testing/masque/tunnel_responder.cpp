// The tunnel's far side: capsules first, then one answer per packet.
#include "testing/masque/tunnel_responder.h"

#include <algorithm>

#include "orvik/internal/connectip/ip_packet.h"

namespace norvale::testing {

namespace connectip = orvik::connectip;

namespace {

void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Swaps source and destination and refreshes the IPv4 header checksum.
void TurnAround(std::vector<std::uint8_t>& p) {
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[10] = p[11] = 0;
  std::size_t header = std::size_t{p[0] & 0x0fu} * 4;
  Put16(p.data() + 10, connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data(), header})));
}

}  // namespace

std::vector<std::uint8_t> TunnelResponder::Answer(std::span<const std::uint8_t> packet) const {
  std::vector<std::uint8_t> out;
  if (!AnswerInto(packet, out)) out.clear();
  return out;
}

bool TunnelResponder::AnswerInto(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) const {
  if (!connectip::CheckPacket(packet).ok() || (packet[0] >> 4) != 4) return false;
  std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
  out.assign(packet.begin(), packet.end());
  if (packet[9] == 1 && packet.size() >= header + 8 && packet[header] == 8) {  // ICMP echo request
    out[header] = 0;
    out[header + 2] = out[header + 3] = 0;
    Put16(out.data() + header + 2,
          connectip::ChecksumFinish(connectip::ChecksumAdd(0, {out.data() + header, out.size() - header})));
    TurnAround(out);
    return true;
  }
  if (packet[9] != 17 || packet.size() < header + 8) return false;
  std::swap_ranges(out.begin() + static_cast<std::ptrdiff_t>(header), out.begin() + static_cast<std::ptrdiff_t>(header) + 2,
                   out.begin() + static_cast<std::ptrdiff_t>(header) + 2);
  std::size_t dst_port = (std::size_t{packet[header + 2]} << 8) | packet[header + 3];
  std::size_t dns = header + 8;
  if (dst_port == 53 && packet.size() >= dns + 12 + 5) {
    // The question ends at the root label, then type and class.
    std::size_t q = dns + 12;
    while (q < packet.size() && packet[q] != 0) q += std::size_t{packet[q]} + 1;
    std::size_t question_end = q + 5;
    if (question_end > packet.size()) return false;
    out.resize(question_end);
    out[dns + 2] = 0x81, out[dns + 3] = 0x80;                          // response, recursion available
    out[dns + 6] = 0, out[dns + 7] = 1;                                // one answer
    out[dns + 8] = out[dns + 9] = out[dns + 10] = out[dns + 11] = 0;  // no others
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.insert(out.end(), std::begin(answer), std::end(answer));
    out.insert(out.end(), options_.dns_answer.bytes.begin(), options_.dns_answer.bytes.begin() + 4);
    Put16(out.data() + 2, out.size());
    Put16(out.data() + header + 4, out.size() - header);
  }
  out[header + 6] = out[header + 7] = 0;  // no UDP checksum
  TurnAround(out);
  return true;
}

void TunnelResponder::Serve(const std::shared_ptr<orvik::http3::RequestStream>& stream, const Context& ctx) {
  if (options_.unknown_capsule) {
    const std::uint8_t payload[] = {'n', 'v'};
    (void)stream->WriteCapsule(0x2a, payload);
  }
  // Routes before the address: a client that sees its address knows its routes.
  {
    orvik::http3::Bytes payload;
    connectip::IpAddressRange all{.start = connectip::IpAddress::V4(0, 0, 0, 0),
                                  .end = connectip::IpAddress::V4(255, 255, 255, 255)};
    if (options_.malformed_capsule) std::swap(all.start, all.end);
    connectip::AppendRouteAdvertisement(payload, std::span(&all, 1));
    (void)stream->WriteCapsule(connectip::kCapsuleRouteAdvertisement, payload);
  }
  if (options_.send_address) {
    orvik::http3::Bytes payload;
    connectip::AssignedAddress a{.request_id = 0, .prefix = {.address = options_.assigned, .length = 32}};
    connectip::AppendAddressAssign(payload, std::span(&a, 1));
    (void)stream->WriteCapsule(connectip::kCapsuleAddressAssign, payload);
  }
  if (options_.cut_after_handshake) {
    stream->Close();
    return;
  }
  // The end of `ctx` ends the stream, which wakes the read below; the buffers
  // are reused, so answering allocates nothing per packet.
  Subscription end = ctx.OnDone([stream] { stream->Close(); });
  std::vector<std::uint8_t> buf(65536), answer;
  answer.reserve(4096);
  for (int count = 1;; ++count) {
    auto n = stream->ReceiveDatagram(buf);
    if (!n.ok()) return;
    received_.fetch_add(1);
    if (count == options_.cut_after_datagrams) {
      stream->Close();
      return;
    }
    if (options_.drop) continue;
    if (!AnswerInto(std::span(buf.data(), *n), answer)) continue;
    if (!stream->SendDatagram(answer)) answered_.fetch_add(1);
  }
}

}  // namespace norvale::testing
