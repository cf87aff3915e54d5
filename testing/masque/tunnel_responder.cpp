// The tunnel's far side: capsules first, then one answer per packet.
#include "testing/masque/tunnel_responder.h"

#include <algorithm>

#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/http3/datagram.h"
#include "orvik/internal/http3/frame.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/session.h"
#include "orvik/internal/quic/connection.h"

namespace norvale::testing {

namespace connectip = orvik::connectip;
namespace http3 = orvik::http3;

namespace {

// Big-endian, keeping only the low 16 bits: 1210 (0x04BA) is stored as 0x04, 0xBA.
void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Swaps source and destination and refreshes the IPv4 header checksum.
void TurnAround(std::vector<std::uint8_t>& p) {
  // Bytes 12 to 15 hold the source and 16 to 19 the destination, also when options follow.
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  // The checksum covers its own field, so the old value must be zero before the sum.
  p[10] = p[11] = 0;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options raise it.
  std::size_t header = std::size_t{p[0] & 0x0fu} * 4;
  Put16(p.data() + 10, connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data(), header})));
}

// A frame of `type` whose payload is one varint.
http3::Bytes VarintFrame(std::uint64_t type, std::uint64_t value) {
  http3::Bytes payload, frame;
  http3::AppendVarint(payload, value);
  http3::AppendFrame(frame, type, payload);
  return frame;
}

// A UDP packet from 192.0.2.1 to the client's address, `total` bytes long.
std::vector<std::uint8_t> UdpToClient(std::size_t total) {
  // `total` must be at least 28, the IPv4 and UDP headers. The payload stays zero, and so does the
  // UDP checksum, which over IPv4 means that none was computed. For 1210 the UDP length is 1190.
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  Put16(p.data() + 2, total);
  p[8] = 64;
  p[9] = 17;
  // The destination is fixed and equals only the default of Options::assigned.
  const std::uint8_t src[] = {192, 0, 2, 1}, dst[] = {172, 16, 0, 2};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  Put16(p.data() + 10, connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data(), 20})));
  Put16(p.data() + 20, 4000);
  Put16(p.data() + 22, 4000);
  Put16(p.data() + 24, total - 20);
  return p;
}

// Compares positions in Quirk: a new tolerated quirk must stand between kNone and
// kGoawayNotRequestStream, or Misbehave will not send the second address that tests wait for.
bool Tolerated(Quirk q) { return q > Quirk::kNone && q < Quirk::kGoawayNotRequestStream; }

}  // namespace

std::string TunnelResponder::end_reason() const {
  std::lock_guard lock(mu_);
  return end_reason_;
}

// Serve stores a reason when a read fails, and that alone makes this true; it is false when
// `limit` passes first. The predicate also covers a stream that ended before the call.
bool TunnelResponder::WaitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [&] { return !end_reason_.empty(); });
}

// Sends one answer the way the quirk asks. `answered_` rises only when the send reports no error,
// as an Error is true on failure. The extra datagram for context 7 is not counted, and the normal
// answer still follows it.
void TunnelResponder::SendAnswer(const std::shared_ptr<http3::RequestStream>& stream,
                                 std::span<const std::uint8_t> answer) {
  const Quirk q = options_.quirk;
  if (q == Quirk::kUnknownContextIds) {
    std::uint8_t prefix[http3::kMaxDatagramPrefix];
    std::size_t n = http3::WriteDatagramPrefix(prefix, static_cast<std::uint64_t>(stream->id()), 7);
    std::span<const std::uint8_t> parts[] = {{prefix, n}, answer};
    (void)stream->connection()->SendDatagram(parts);
  }
  if (q == Quirk::kDatagramCapsules) {
    // The capsule names no stream, since it already travels on one; the payload needs just the
    // context id before the packet.
    http3::Bytes payload{0};  // context 0: a whole packet
    payload.insert(payload.end(), answer.begin(), answer.end());
    if (!stream->WriteCapsule(http3::kCapsuleDatagram, payload)) answered_.fetch_add(1);
    return;
  }
  if (!stream->SendDatagram(answer)) answered_.fetch_add(1);
}

// Runs at most once per Serve call, after the first packet was handled. Results of writes are
// dropped because the client may already be closing the connection in response to an earlier one.
void TunnelResponder::Misbehave(const std::shared_ptr<http3::RequestStream>& stream) {
  const std::shared_ptr<orvik::quic::Connection>& conn = stream->connection();
  auto session = stream->session();
  if (!session) return;
  const std::int64_t control = session->control_stream();
  // The last argument stays false so that the control stream remains open after the frame;
  // kCloseControlStream is the case that ends it.
  auto on_control = [&](const http3::Bytes& frame) { (void)conn->WriteStream(control, frame, false); };
  switch (options_.quirk) {
    case Quirk::kNone:
    case Quirk::kUnknownContextIds:
    case Quirk::kDatagramCapsules:
    case Quirk::kCloseUnderTraffic:
      break;  // in the answers
    // Reserved HTTP/3 types have the form 0x1f * N + 0x21: N = 1 gives 0x40 on the control stream,
    // N = 2 gives 0x5f on the request stream and N = 3 gives 0x7e as a stream type. Capsules use
    // 0x29 * N + 0x17, here 0x40.
    case Quirk::kGrease: {
      const std::uint8_t junk[] = {'g', 'r', 'e', 'a', 's', 'e'};
      http3::Bytes frame;
      http3::AppendFrame(frame, 0x1f * 1 + 0x21, junk);
      on_control(frame);
      // AppendFrame adds to what is there, so without this the request stream would carry the
      // first frame too.
      frame.clear();
      http3::AppendFrame(frame, 0x1f * 2 + 0x21, junk);
      (void)conn->WriteStream(stream->id(), frame, false);
      if (auto id = conn->OpenUniStream(); id.ok()) {
        http3::Bytes bytes;
        // A unidirectional stream opens with its type as a varint; what follows belongs to that
        // type.
        http3::AppendVarint(bytes, 0x1f * 3 + 0x21);
        bytes.insert(bytes.end(), std::begin(junk), std::end(junk));
        (void)conn->WriteStream(*id, bytes, true);
      }
      (void)stream->WriteCapsule(0x29 * 1 + 0x17, junk);
      break;
    }
    case Quirk::kUnknownCapsule: {
      const std::uint8_t payload[] = {'n', 'v'};
      (void)stream->WriteCapsule(0x2a, payload);
      break;
    }
    case Quirk::kLargeUnknownCapsule:
      (void)stream->WriteCapsule(0x2a, http3::Bytes(100'000, 0x55));
      break;
    case Quirk::kDatagramWithoutContext: {
      std::uint8_t quarter[8];
      // An HTTP datagram starts with the stream id divided by 4, which is exact for a request
      // stream: stream 4 is written as 1. The context id that belongs after it is left out. Eight
      // bytes hold the longest varint.
      std::size_t n = http3::WriteVarint(quarter, static_cast<std::uint64_t>(stream->id()) / 4);
      std::span<const std::uint8_t> parts[] = {{quarter, n}};
      (void)conn->SendDatagram(parts);
      break;
    }
    case Quirk::kOversizedPacket: {
      // As a DATAGRAM capsule, which no path MTU limits.
      http3::Bytes payload{0};
      std::vector<std::uint8_t> packet = UdpToClient(1210);
      payload.insert(payload.end(), packet.begin(), packet.end());
      (void)stream->WriteCapsule(http3::kCapsuleDatagram, payload);
      break;
    }
    case Quirk::kFinishedStreams:
      // Within the client's initial allowance of 100 streams.
      for (int i = 0; i < 90; ++i) {
        auto id = conn->OpenUniStream();
        // Stops at the first refusal, so a lower stream limit means fewer streams and not a failed
        // test.
        if (!id.ok()) break;
        http3::Bytes bytes;
        // N starts at 4, above the values kGrease uses: i = 0 gives 0x1f * 4 + 0x21 = 0x9d, and
        // each stream gets a type of its own.
        http3::AppendVarint(bytes, 0x1f * static_cast<std::uint64_t>(i + 4) + 0x21);
        bytes.push_back(static_cast<std::uint8_t>(i));
        (void)conn->WriteStream(*id, bytes, true);
      }
      break;
    case Quirk::kGoawayNotRequestStream:
      // Requests use client-initiated bidirectional streams, whose ids are multiples of 4, so 1
      // cannot name one.
      on_control(VarintFrame(http3::kFrameGoaway, 1));
      break;
    case Quirk::kGoawayRaised:
      // A later GOAWAY may repeat or lower the id but not raise it, so the second frame is the
      // violation and the order matters.
      on_control(VarintFrame(http3::kFrameGoaway, 4));
      on_control(VarintFrame(http3::kFrameGoaway, 8));
      break;
    case Quirk::kMalformedAddressAssign: {
      const std::uint8_t cut[] = {0x00, 0x04, 172, 16};  // request id 0, IPv4, half an address
      (void)stream->WriteCapsule(connectip::kCapsuleAddressAssign, cut);
      break;
    }
    case Quirk::kMalformedRoute: {
      http3::Bytes payload;
      connectip::IpAddressRange backwards{.start = connectip::IpAddress::V4(10, 0, 0, 9),
                                          .end = connectip::IpAddress::V4(10, 0, 0, 1)};
      connectip::AppendRouteAdvertisement(payload, std::span(&backwards, 1));
      (void)stream->WriteCapsule(connectip::kCapsuleRouteAdvertisement, payload);
      break;
    }
    case Quirk::kMaxPushId:
      on_control(VarintFrame(http3::kFrameMaxPushId, 0));
      break;
    case Quirk::kCancelPush:
      on_control(VarintFrame(http3::kFrameCancelPush, 0));
      break;
    case Quirk::kGoawayThenClose:
      // Id 4 still covers a request on stream 0: a tunnel there is ended by the close that
      // follows, not by the GOAWAY.
      on_control(VarintFrame(http3::kFrameGoaway, 4));
      session->Close(http3::kH3NoError, "going away");
      break;
    case Quirk::kResetStream:
      stream->Abort(http3::kH3RequestCancelled, Error::New("reset by the test server"));
      break;
    case Quirk::kApplicationClose:
      session->Close(http3::kH3InternalError, "test server failure");
      break;
    case Quirk::kCloseControlStream:
      (void)conn->WriteStream(control, {}, true);
      break;
  }
  // Reached by kUnknownContextIds and kDatagramCapsules as well, although the switch sends nothing
  // for them.
  if (Tolerated(options_.quirk)) {
    // After the rest on the stream: once the client holds this address, it has
    // read past everything above that the stream carried.
    connectip::AssignedAddress both[] = {
        {.request_id = 0, .prefix = {.address = options_.assigned, .length = 32}},
        {.request_id = 0, .prefix = {.address = connectip::IpAddress::V4(172, 16, 0, 3), .length = 32}}};
    http3::Bytes payload;
    connectip::AppendAddressAssign(payload, both);
    (void)stream->WriteCapsule(connectip::kCapsuleAddressAssign, payload);
  }
}

std::vector<std::uint8_t> TunnelResponder::Answer(std::span<const std::uint8_t> packet) const {
  std::vector<std::uint8_t> out;
  // AnswerInto may have copied the packet before it gave up, for example on TCP, so the copy is
  // cleared to keep "empty means no answer".
  if (!AnswerInto(packet, out)) out.clear();
  return out;
}

// Copies the packet into `out` and edits the copy into its answer. `out` must not be the storage
// behind `packet`. After false its contents mean nothing, and Serve then sends nothing.
bool TunnelResponder::AnswerInto(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) const {
  // Must come first: the fixed offsets below are read only from a packet that CheckPacket
  // accepted.
  if (!connectip::CheckPacket(packet).ok() || (packet[0] >> 4) != 4) return false;
  std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
  out.assign(packet.begin(), packet.end());
  // Other ICMP falls through to the UDP test, fails it there and gets no answer.
  if (packet[9] == 1 && packet.size() >= header + 8 && packet[header] == 8) {  // ICMP echo request
    out[header] = 0;
    // Zeroed before the sum, which runs from the ICMP header to the end of the packet. Id,
    // sequence and data stay as received, so the sender can match the reply.
    out[header + 2] = out[header + 3] = 0;
    Put16(out.data() + header + 2,
          connectip::ChecksumFinish(connectip::ChecksumAdd(0, {out.data() + header, out.size() - header})));
    TurnAround(out);
    return true;
  }
  if (packet[9] != 17 || packet.size() < header + 8) return false;
  // Swaps the two ports, bytes 0 and 1 with bytes 2 and 3 of the UDP header.
  std::swap_ranges(out.begin() + static_cast<std::ptrdiff_t>(header), out.begin() + static_cast<std::ptrdiff_t>(header) + 2,
                   out.begin() + static_cast<std::ptrdiff_t>(header) + 2);
  // Read from `packet`, because the ports in `out` have already changed places.
  std::size_t dst_port = (std::size_t{packet[header + 2]} << 8) | packet[header + 3];
  std::size_t dns = header + 8;
  // 12 bytes of DNS header, then at least a root label (1), type (2) and class (2). Anything
  // shorter sent to port 53 is echoed like other UDP.
  if (dst_port == 53 && packet.size() >= dns + 12 + 5) {
    // The question ends at the root label, then type and class.
    std::size_t q = dns + 12;
    while (q < packet.size() && packet[q] != 0) q += std::size_t{packet[q]} + 1;
    std::size_t question_end = q + 5;
    // Also catches a label length that carried `q` beyond the packet.
    if (question_end > packet.size()) return false;
    // Drops whatever followed the first question, such as an EDNS record, to agree with the zero
    // counts written below. The query id remains from the copy.
    out.resize(question_end);
    out[dns + 2] = 0x81, out[dns + 3] = 0x80;                          // response, recursion available
    out[dns + 6] = 0, out[dns + 7] = 1;                                // one answer
    out[dns + 8] = out[dns + 9] = out[dns + 10] = out[dns + 11] = 0;  // no others
    // 0xc00c points back to offset 12 of the message, the name in the question. Then come type A,
    // class IN, a lifetime of 60 seconds and a data length of 4.
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.insert(out.end(), std::begin(answer), std::end(answer));
    // Takes four bytes, so `dns_answer` has to be an IPv4 address.
    out.insert(out.end(), options_.dns_answer.bytes.begin(), options_.dns_answer.bytes.begin() + 4);
    // The lengths must be set before TurnAround, whose checksum covers the total. In the a.b
    // example 49 + 16 gives 65 in all and 45 for UDP.
    Put16(out.data() + 2, out.size());
    Put16(out.data() + header + 4, out.size() - header);
  }
  out[header + 6] = out[header + 7] = 0;  // no UDP checksum
  TurnAround(out);
  return true;
}

// Blocks its caller for the life of the stream. The counters and the end reason belong to the
// responder, so streams served by the same one share them.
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
  // 65536 bytes exceed the largest IPv4 packet, 65535.
  std::vector<std::uint8_t> buf(65536), answer;
  answer.reserve(4096);
  // Counting starts at 1, so a `cut_after_datagrams` of 0 never matches.
  for (int count = 1;; ++count) {
    auto n = stream->ReceiveDatagram(buf);
    if (!n.ok()) {
      std::lock_guard lock(mu_);
      end_reason_ = n.error().text();
      ended_.notify_all();
      return;
    }
    received_.fetch_add(1);
    // The datagram that reaches the limit is counted but not answered: with 3, at most two answers
    // go out.
    if (count == options_.cut_after_datagrams) {
      stream->Close();
      return;
    }
    if (options_.quirk == Quirk::kCloseUnderTraffic && count == 5) {
      if (auto session = stream->session()) session->Close(orvik::http3::kH3NoError, "");
      // Goes back to the read so that the error from the closed session is recorded as the end
      // reason.
      continue;
    }
    // Also skips Misbehave, so with `drop` set the quirks sent from there never happen.
    if (options_.drop) continue;
    // The first packet is answered before the misbehaviour starts, and Misbehave runs even when
    // that packet had no answer.
    if (AnswerInto(std::span(buf.data(), *n), answer)) SendAnswer(stream, answer);
    if (count == 1 && options_.quirk != Quirk::kNone) Misbehave(stream);
  }
}

}  // namespace norvale::testing
