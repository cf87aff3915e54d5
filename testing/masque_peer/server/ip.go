// The far side of the tunnel: IPv4 packets from the client are checked and
// answered the way a small network would (ICMP echo, UDP echo), and packets
// the peer starts itself are built here.
package main

import (
	"encoding/binary"
	"fmt"
	"net/netip"
)

const (
	protoICMP = 1
	protoUDP  = 17
)

func checksum(sum uint32, b []byte) uint32 {
	for len(b) >= 2 {
		sum += uint32(binary.BigEndian.Uint16(b))
		b = b[2:]
	}
	if len(b) == 1 {
		sum += uint32(b[0]) << 8
	}
	return sum
}

func finish(sum uint32) uint16 {
	for sum>>16 != 0 {
		sum = sum&0xffff + sum>>16
	}
	return ^uint16(sum)
}

// ipv4 is one checked IPv4 packet: its header and its payload (up to the
// total length).
type ipv4 struct {
	header   []byte
	payload  []byte
	protocol byte
	src, dst netip.Addr
}

func parseIPv4(p []byte) (ipv4, error) {
	if len(p) < 20 || p[0]>>4 != 4 {
		return ipv4{}, fmt.Errorf("not an IPv4 packet (%d bytes)", len(p))
	}
	ihl := int(p[0]&0x0f) * 4
	total := int(binary.BigEndian.Uint16(p[2:4]))
	if ihl < 20 || total < ihl || total > len(p) {
		return ipv4{}, fmt.Errorf("bad IPv4 lengths: header %d, total %d in %d bytes", ihl, total, len(p))
	}
	if finish(checksum(0, p[:ihl])) != 0 {
		return ipv4{}, fmt.Errorf("bad IPv4 header checksum")
	}
	if off := binary.BigEndian.Uint16(p[6:8]); off&0x3fff != 0 {
		return ipv4{}, fmt.Errorf("fragments are not handled")
	}
	return ipv4{
		header:   p[:ihl],
		payload:  p[ihl:total],
		protocol: p[9],
		src:      netip.AddrFrom4(*(*[4]byte)(p[12:16])),
		dst:      netip.AddrFrom4(*(*[4]byte)(p[16:20])),
	}, nil
}

// buildIPv4 makes a packet with a plain 20-byte header.
func buildIPv4(protocol byte, src, dst netip.Addr, payload []byte) []byte {
	p := make([]byte, 20+len(payload))
	p[0] = 0x45
	binary.BigEndian.PutUint16(p[2:4], uint16(len(p)))
	p[6] = 0x40 // don't fragment
	p[8] = 64
	p[9] = protocol
	s, d := src.As4(), dst.As4()
	copy(p[12:16], s[:])
	copy(p[16:20], d[:])
	binary.BigEndian.PutUint16(p[10:12], finish(checksum(0, p[:20])))
	copy(p[20:], payload)
	return p
}

func icmpEcho(typ byte, id, seq uint16, data []byte) []byte {
	m := make([]byte, 8+len(data))
	m[0] = typ
	binary.BigEndian.PutUint16(m[4:6], id)
	binary.BigEndian.PutUint16(m[6:8], seq)
	copy(m[8:], data)
	binary.BigEndian.PutUint16(m[2:4], finish(checksum(0, m)))
	return m
}

func udpDatagram(src, dst netip.AddrPort, data []byte) []byte {
	u := make([]byte, 8+len(data))
	binary.BigEndian.PutUint16(u[0:2], src.Port())
	binary.BigEndian.PutUint16(u[2:4], dst.Port())
	binary.BigEndian.PutUint16(u[4:6], uint16(len(u)))
	copy(u[8:], data)
	s, d := src.Addr().As4(), dst.Addr().As4()
	sum := checksum(0, s[:])
	sum = checksum(sum, d[:])
	sum += protoUDP + uint32(len(u))
	c := finish(checksum(sum, u))
	if c == 0 {
		c = 0xffff
	}
	binary.BigEndian.PutUint16(u[6:8], c)
	return u
}

// answer gives the reply to one packet from the client (nil for none) and a
// line saying what arrived.
func answer(pkt ipv4) ([]byte, string) {
	switch pkt.protocol {
	case protoICMP:
		m := pkt.payload
		if len(m) < 8 || finish(checksum(0, m)) != 0 {
			return nil, fmt.Sprintf("dropped ICMP from %s: bad message", pkt.src)
		}
		id, seq := binary.BigEndian.Uint16(m[4:6]), binary.BigEndian.Uint16(m[6:8])
		switch m[0] {
		case 8:
			reply := buildIPv4(protoICMP, pkt.dst, pkt.src, icmpEcho(0, id, seq, m[8:]))
			return reply, fmt.Sprintf("icmp echo request from %s to %s id=%d seq=%d", pkt.src, pkt.dst, id, seq)
		case 0:
			return nil, fmt.Sprintf("icmp echo reply from %s to %s id=%d seq=%d", pkt.src, pkt.dst, id, seq)
		}
		return nil, fmt.Sprintf("dropped ICMP type %d from %s", m[0], pkt.src)
	case protoUDP:
		u := pkt.payload
		if len(u) < 8 || int(binary.BigEndian.Uint16(u[4:6])) != len(u) {
			return nil, fmt.Sprintf("dropped UDP from %s: bad length", pkt.src)
		}
		if binary.BigEndian.Uint16(u[6:8]) != 0 {
			s, d := pkt.src.As4(), pkt.dst.As4()
			sum := checksum(0, s[:])
			sum = checksum(sum, d[:])
			sum += protoUDP + uint32(len(u))
			if finish(checksum(sum, u)) != 0 {
				return nil, fmt.Sprintf("dropped UDP from %s: bad checksum", pkt.src)
			}
		}
		src := netip.AddrPortFrom(pkt.src, binary.BigEndian.Uint16(u[0:2]))
		dst := netip.AddrPortFrom(pkt.dst, binary.BigEndian.Uint16(u[2:4]))
		reply := buildIPv4(protoUDP, pkt.dst, pkt.src, udpDatagram(dst, src, u[8:]))
		return reply, fmt.Sprintf("udp from %s to %s len=%d data=%q", src, dst, len(u)-8, u[8:])
	}
	return nil, fmt.Sprintf("dropped protocol %d from %s", pkt.protocol, pkt.src)
}
