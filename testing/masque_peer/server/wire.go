// The wire formats the peer speaks: QUIC variable-length integers, HTTP/3
// frames and stream types, the SETTINGS it announces, and capsules.
package main

import (
	"bufio"
	"errors"
	"fmt"
	"io"
)

// HTTP/3 frame types.
const (
	frameData        = 0x00
	frameHeaders     = 0x01
	frameCancelPush  = 0x03
	frameSettings    = 0x04
	framePushPromise = 0x05
	frameGoaway      = 0x07
	frameMaxPushID   = 0x0d
)

// reservedFrame tells the HTTP/2 frame types that HTTP/3 reserves: receiving
// one is an error wherever it arrives.
func reservedFrame(typ uint64) bool {
	return typ == 0x02 || typ == 0x06 || typ == 0x08 || typ == 0x09
}

// frameAllowedOnRequest tells whether a frame type may arrive on a request
// stream from a client: DATA, HEADERS and unknown (extension) types.
func frameAllowedOnRequest(typ uint64) bool {
	switch typ {
	case frameCancelPush, frameSettings, framePushPromise, frameGoaway, frameMaxPushID:
		return false
	}
	return !reservedFrame(typ)
}

// Unidirectional stream types.
const (
	streamControl      = 0x00
	streamPush         = 0x01
	streamQpackEncoder = 0x02
	streamQpackDecoder = 0x03
)

// Settings identifiers.
const (
	settingEnableConnectProtocol = 0x08
	settingH3Datagram            = 0x33
	// A reserved identifier (0x1f * N + 0x21) that receivers must ignore.
	settingGrease = 0x1f*7 + 0x21
)

// Application error codes.
const (
	h3NoError              = 0x100
	h3GeneralProtocolError = 0x101
	h3StreamCreationError  = 0x103
	h3ClosedCriticalStream = 0x104
	h3FrameUnexpected      = 0x105
	h3ExcessiveLoad        = 0x107
	h3SettingsError        = 0x109
	h3MissingSettings      = 0x10a
	h3RequestIncomplete    = 0x10d
	h3MessageError         = 0x10e
	qpackDecompressionFail = 0x200
)

// Capsule types.
const (
	capsuleDatagram           = 0x00
	capsuleAddressAssign      = 0x01
	capsuleAddressRequest     = 0x02
	capsuleRouteAdvertisement = 0x03
)

// The largest frame payload (HEADERS, SETTINGS) and known capsule the peer
// buffers; unknown frames and capsules of any length are skipped unread.
const maxBuffered = 64 << 10

const maxVarint = 1<<62 - 1

var errTruncated = errors.New("truncated")

func appendVarint(b []byte, v uint64) []byte {
	switch {
	case v < 1<<6:
		return append(b, byte(v))
	case v < 1<<14:
		return append(b, byte(v>>8)|0x40, byte(v))
	case v < 1<<30:
		return append(b, byte(v>>24)|0x80, byte(v>>16), byte(v>>8), byte(v))
	case v <= maxVarint:
		return append(b, byte(v>>56)|0xc0, byte(v>>48), byte(v>>40), byte(v>>32),
			byte(v>>24), byte(v>>16), byte(v>>8), byte(v))
	}
	panic("varint out of range")
}

// parseVarint reads one integer from the front of b and gives the rest.
func parseVarint(b []byte) (uint64, []byte, error) {
	if len(b) == 0 {
		return 0, nil, errTruncated
	}
	n := 1 << (b[0] >> 6)
	if len(b) < n {
		return 0, nil, errTruncated
	}
	v := uint64(b[0] & 0x3f)
	for _, c := range b[1:n] {
		v = v<<8 | uint64(c)
	}
	return v, b[n:], nil
}

// readVarint reads one integer from r; io.EOF only when r ends before its
// first byte.
func readVarint(r io.ByteReader) (uint64, error) {
	first, err := r.ReadByte()
	if err != nil {
		return 0, err
	}
	n := 1 << (first >> 6)
	v := uint64(first & 0x3f)
	for i := 1; i < n; i++ {
		c, err := r.ReadByte()
		if err != nil {
			return 0, io.ErrUnexpectedEOF
		}
		v = v<<8 | uint64(c)
	}
	return v, nil
}

func appendFrame(b []byte, typ uint64, payload []byte) []byte {
	b = appendVarint(b, typ)
	b = appendVarint(b, uint64(len(payload)))
	return append(b, payload...)
}

func appendCapsule(b []byte, typ uint64, payload []byte) []byte {
	return appendFrame(b, typ, payload) // the same type-length-value layout
}

// frameReader reads HTTP/3 frames from one stream.
type frameReader struct {
	r *bufio.Reader
}

func newFrameReader(r io.Reader) *frameReader { return &frameReader{r: bufio.NewReader(r)} }

// next gives the next frame's type and length; io.EOF at a clean end of the
// stream between frames.
func (f *frameReader) next() (typ, length uint64, err error) {
	if typ, err = readVarint(f.r); err != nil {
		return 0, 0, err
	}
	if length, err = readVarint(f.r); err != nil {
		return 0, 0, io.ErrUnexpectedEOF
	}
	return typ, length, nil
}

// payload reads a frame payload of at most maxBuffered bytes.
func (f *frameReader) payload(length uint64) ([]byte, error) {
	if length > maxBuffered {
		return nil, fmt.Errorf("frame of %d bytes is larger than %d", length, maxBuffered)
	}
	b := make([]byte, length)
	if _, err := io.ReadFull(f.r, b); err != nil {
		return nil, io.ErrUnexpectedEOF
	}
	return b, nil
}

func (f *frameReader) skip(length uint64) error {
	if n, err := io.CopyN(io.Discard, f.r, int64(length)); err != nil || uint64(n) != length {
		return io.ErrUnexpectedEOF
	}
	return nil
}

type setting struct{ id, value uint64 }

func encodeSettings(settings []setting) []byte {
	var p []byte
	for _, s := range settings {
		p = appendVarint(p, s.id)
		p = appendVarint(p, s.value)
	}
	return p
}

// parseSettings refuses a repeated identifier (a connection error).
func parseSettings(p []byte) ([]setting, error) {
	var out []setting
	seen := map[uint64]bool{}
	for len(p) > 0 {
		var s setting
		var err error
		if s.id, p, err = parseVarint(p); err != nil {
			return nil, err
		}
		if s.value, p, err = parseVarint(p); err != nil {
			return nil, err
		}
		if seen[s.id] {
			return nil, fmt.Errorf("setting 0x%x repeated", s.id)
		}
		seen[s.id] = true
		out = append(out, s)
	}
	return out, nil
}
