// One HTTP/3 connection: the control and QPACK streams, the client's
// SETTINGS, the extended CONNECT on each request stream, its capsules, and
// the HTTP datagrams of every open tunnel.
package main

import (
	"bufio"
	"bytes"
	"context"
	"errors"
	"fmt"
	"io"
	"net/netip"
	"sync"

	"github.com/lucas-clemente/quic-go"
	"github.com/marten-seemann/qpack"
)

type h3conn struct {
	peer *peer
	conn quic.Connection
	// The client's SETTINGS, once they arrive.
	settings chan []setting

	mu      sync.Mutex
	tunnels map[uint64]*tunnel // by quarter stream ID
}

// connError ends the connection with an HTTP/3 error and reports it.
func (c *h3conn) connError(code uint64, format string, args ...any) {
	reason := fmt.Sprintf(format, args...)
	c.peer.ev.printf("connection error 0x%x: %s", code, reason)
	c.conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
}

func (c *h3conn) liveTunnels() []*tunnel {
	c.mu.Lock()
	defer c.mu.Unlock()
	var out []*tunnel
	for _, t := range c.tunnels {
		out = append(out, t)
	}
	return out
}

func (c *h3conn) run() {
	if err := c.openOwnStreams(); err != nil {
		c.connError(h3GeneralProtocolError, "opening the control streams: %v", err)
		return
	}
	go c.acceptUniStreams()
	go c.readDatagrams()
	for {
		str, err := c.conn.AcceptStream(context.Background())
		if err != nil {
			c.reportEnd(err)
			return
		}
		go c.serveRequest(str)
	}
}

// reportEnd says how the connection ended, naming the client's close code
// and reason when it closed it.
func (c *h3conn) reportEnd(err error) {
	var app *quic.ApplicationError
	if errors.As(err, &app) && app.Remote {
		c.peer.ev.printf("closed by client code=0x%x reason=%q", uint64(app.ErrorCode), app.ErrorMessage)
		return
	}
	c.peer.ev.printf("connection ended: %v", err)
}

// openOwnStreams sends the control stream with SETTINGS, and the QPACK
// streams (empty: the peer uses no dynamic table).
func (c *h3conn) openOwnStreams() error {
	control, err := c.conn.OpenUniStream()
	if err != nil {
		return err
	}
	b := appendVarint(nil, streamControl)
	b = appendFrame(b, frameSettings, encodeSettings([]setting{
		{id: settingEnableConnectProtocol, value: 1},
		{id: settingH3Datagram, value: 1},
		{id: settingGrease, value: 0x6e76},
	}))
	if _, err := control.Write(b); err != nil {
		return err
	}
	for _, typ := range []uint64{streamQpackEncoder, streamQpackDecoder} {
		s, err := c.conn.OpenUniStream()
		if err != nil {
			return err
		}
		if _, err := s.Write(appendVarint(nil, typ)); err != nil {
			return err
		}
	}
	return nil
}

func (c *h3conn) acceptUniStreams() {
	seen := map[uint64]bool{}
	for {
		str, err := c.conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		r := bufio.NewReader(str)
		typ, err := readVarint(r)
		if err != nil {
			continue
		}
		switch typ {
		case streamPush:
			c.connError(h3StreamCreationError, "a push stream from the client")
			return
		case streamControl, streamQpackEncoder, streamQpackDecoder:
			if seen[typ] {
				c.connError(h3StreamCreationError, "second stream of type 0x%x", typ)
				return
			}
			seen[typ] = true
			if typ == streamControl {
				go c.readControl(r)
			} else {
				go c.drainQpack(typ, r)
			}
		default:
			// Unknown and reserved stream types are read no further.
			str.CancelRead(h3StreamCreationError)
		}
	}
}

// drainQpack reads a QPACK stream. With no dynamic table offered, the
// client's encoder has nothing to send, and the decoder stream only
// acknowledgements the peer needs none of.
func (c *h3conn) drainQpack(typ uint64, r *bufio.Reader) {
	n, err := io.Copy(io.Discard, r)
	if err == nil {
		c.connError(h3ClosedCriticalStream, "QPACK stream 0x%x closed", typ)
		return
	}
	if n > 0 && typ == streamQpackEncoder {
		c.peer.ev.printf("ignored %d bytes of QPACK encoder instructions", n)
	}
}

func (c *h3conn) readControl(r *bufio.Reader) {
	fr := &frameReader{r: r}
	first := true
	for {
		typ, length, err := fr.next()
		if err == io.EOF {
			c.connError(h3ClosedCriticalStream, "control stream closed")
			return
		}
		if err != nil {
			return // the connection ended
		}
		if first != (typ == frameSettings) {
			if first {
				c.connError(h3MissingSettings, "control stream began with frame 0x%x", typ)
			} else {
				c.connError(h3FrameUnexpected, "second SETTINGS")
			}
			return
		}
		switch {
		case typ == frameSettings:
			p, err := fr.payload(length)
			if err != nil {
				c.connError(h3ExcessiveLoad, "SETTINGS: %v", err)
				return
			}
			settings, err := parseSettings(p)
			if err != nil {
				c.connError(h3SettingsError, "SETTINGS: %v", err)
				return
			}
			var line bytes.Buffer
			for _, s := range settings {
				fmt.Fprintf(&line, " 0x%x=%d", s.id, s.value)
			}
			c.peer.ev.printf("client settings%s", line.String())
			c.settings <- settings
			first = false
		case typ == frameData || typ == frameHeaders || typ == framePushPromise || reservedFrame(typ):
			c.connError(h3FrameUnexpected, "frame 0x%x on the control stream", typ)
			return
		default:
			// GOAWAY, MAX_PUSH_ID and unknown frames: nothing to act on for
			// a server that pushes nothing and serves until closed.
			if err := fr.skip(length); err != nil {
				return
			}
		}
	}
}

// clientSettings waits for the client's SETTINGS.
func (c *h3conn) clientSettings() ([]setting, bool) {
	select {
	case s := <-c.settings:
		c.settings <- s // for any later request
		return s, true
	case <-c.conn.Context().Done():
		return nil, false
	}
}

func (c *h3conn) readDatagrams() {
	for {
		msg, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		quarter, rest, err := parseVarint(msg)
		if err != nil {
			continue
		}
		c.mu.Lock()
		t := c.tunnels[quarter]
		c.mu.Unlock()
		if t == nil {
			// Not (or no longer) a tunnel: dropped, as a datagram may
			// arrive before its request or after its end.
			c.peer.ev.printf("dropped datagram for stream %d", quarter*4)
			continue
		}
		t.datagram(rest, false)
	}
}

// A request stream: one extended CONNECT.
func (c *h3conn) serveRequest(str quic.Stream) {
	fr := newFrameReader(str)
	var fields []qpack.HeaderField
	for fields == nil {
		typ, length, err := fr.next()
		if err != nil {
			// The stream ended (or the connection did) before a request.
			str.CancelWrite(h3RequestIncomplete)
			return
		}
		switch typ {
		case frameHeaders:
			p, err := fr.payload(length)
			if err != nil {
				str.CancelRead(h3ExcessiveLoad)
				str.CancelWrite(h3ExcessiveLoad)
				return
			}
			if fields, err = qpack.NewDecoder(nil).DecodeFull(p); err != nil {
				c.connError(qpackDecompressionFail, "QPACK: %v", err)
				return
			}
			if fields == nil {
				fields = []qpack.HeaderField{}
			}
		case frameData:
			c.connError(h3FrameUnexpected, "DATA before HEADERS")
			return
		default:
			if !frameAllowedOnRequest(typ) {
				c.connError(h3FrameUnexpected, "frame 0x%x on a request stream", typ)
				return
			}
			if err := fr.skip(length); err != nil {
				return
			}
		}
	}
	req := map[string]string{}
	var line bytes.Buffer
	for _, f := range fields {
		if _, dup := req[f.Name]; dup && f.IsPseudo() {
			c.reject(str, 400, "repeated "+f.Name)
			return
		}
		req[f.Name] = f.Value
		fmt.Fprintf(&line, " %s=%q", f.Name, f.Value)
	}
	c.peer.ev.printf("request%s", line.String())
	opts := c.peer.opts
	switch {
	case req[":method"] != "CONNECT" || req[":protocol"] != opts.protocol:
		c.reject(str, 501, "not an extended CONNECT for "+opts.protocol)
		return
	case req[":scheme"] != "https" || req[":path"] == "" || req[":authority"] == "":
		c.reject(str, 400, "missing :scheme, :path or :authority")
		return
	case opts.authority != "" && req[":authority"] != opts.authority:
		c.reject(str, 404, "unknown authority "+req[":authority"])
		return
	}
	settings, ok := c.clientSettings()
	if !ok {
		return
	}
	datagrams := false
	for _, s := range settings {
		datagrams = datagrams || (s.id == settingH3Datagram && s.value == 1)
	}
	if !datagrams {
		c.reject(str, 400, "the client did not announce HTTP datagrams")
		return
	}

	t := &tunnel{c: c, str: str, quarter: uint64(str.StreamID()) / 4}
	var resp []byte
	resp = appendFrame(resp, frameHeaders, encodeFields(
		qpack.HeaderField{Name: ":status", Value: "200"},
		qpack.HeaderField{Name: "capsule-protocol", Value: "?1"}))
	var assign []byte
	assign = appendVarint(assign, 0) // request ID: unsolicited
	assign = append(assign, 4)
	a := opts.assigned.Addr().As4()
	assign = append(assign, a[:]...)
	assign = append(assign, byte(opts.assigned.Bits()))
	var routes []byte
	routes = append(routes, 4)
	s, e := opts.routeStart.As4(), opts.routeEnd.As4()
	routes = append(routes, s[:]...)
	routes = append(routes, e[:]...)
	routes = append(routes, 0) // any protocol
	var capsules []byte
	// Routes first: a client that waits for its address then finds the
	// routes already known.
	capsules = appendCapsule(capsules, capsuleRouteAdvertisement, routes)
	capsules = appendCapsule(capsules, capsuleAddressAssign, assign)
	resp = appendFrame(resp, frameData, capsules)
	c.mu.Lock()
	c.tunnels[t.quarter] = t
	c.mu.Unlock()
	defer func() {
		c.mu.Lock()
		delete(c.tunnels, t.quarter)
		c.mu.Unlock()
	}()
	if err := t.write(resp); err != nil {
		return
	}
	c.peer.ev.printf("tunnel open stream=%d assigned=%s route=%s-%s", str.StreamID(), opts.assigned,
		opts.routeStart, opts.routeEnd)
	t.readCapsules(fr)
}

func encodeFields(fields ...qpack.HeaderField) []byte {
	var b bytes.Buffer
	enc := qpack.NewEncoder(&b)
	for _, f := range fields {
		enc.WriteField(f)
	}
	enc.Close()
	return b.Bytes()
}

// reject answers a request with a final status and ends the stream.
func (c *h3conn) reject(str quic.Stream, status int, why string) {
	c.peer.ev.printf("rejected with %d: %s", status, why)
	str.Write(appendFrame(nil, frameHeaders, encodeFields(qpack.HeaderField{Name: ":status", Value: fmt.Sprint(status)})))
	str.Close()
	str.CancelRead(h3NoError)
}

// dataReader gives the bytes of a request stream's DATA frames as one
// sequence (the capsule stream), skipping unknown frames.
type dataReader struct {
	fr   *frameReader
	left uint64
	err  error // why the capsule stream ended
}

func (d *dataReader) ReadByte() (byte, error) {
	for d.left == 0 {
		if d.err != nil {
			return 0, d.err
		}
		typ, length, err := d.fr.next()
		if err != nil {
			d.err = err
			continue
		}
		switch {
		case typ == frameData:
			d.left = length
		case typ == frameHeaders || !frameAllowedOnRequest(typ):
			// After a CONNECT only DATA and extension frames may follow.
			d.err = &unexpectedFrame{typ: typ}
		default:
			if err := d.fr.skip(length); err != nil {
				d.err = err
			}
		}
	}
	b, err := d.fr.r.ReadByte()
	if err != nil {
		d.err = io.ErrUnexpectedEOF
		return 0, d.err
	}
	d.left--
	return b, nil
}

func (d *dataReader) Read(p []byte) (int, error) {
	n := 0
	for n < len(p) {
		b, err := d.ReadByte()
		if err != nil {
			if n > 0 {
				return n, nil
			}
			return 0, err
		}
		p[n] = b
		n++
	}
	return n, nil
}

type unexpectedFrame struct{ typ uint64 }

func (e *unexpectedFrame) Error() string { return fmt.Sprintf("frame 0x%x after the CONNECT", e.typ) }

// A tunnel: an accepted CONNECT-IP request stream and its datagrams.
type tunnel struct {
	c       *h3conn
	str     quic.Stream
	quarter uint64

	writeMu sync.Mutex
	seq     uint16
}

func (t *tunnel) write(b []byte) error {
	t.writeMu.Lock()
	defer t.writeMu.Unlock()
	_, err := t.str.Write(b)
	return err
}

func (t *tunnel) readCapsules(fr *frameReader) {
	d := &dataReader{fr: fr}
	ev := t.c.peer.ev
	for {
		typ, err := readVarint(d)
		if err == io.EOF {
			ev.printf("request stream %d finished", t.str.StreamID())
			t.str.Close()
			return
		}
		if err != nil {
			t.endStream(err)
			return
		}
		length, err := readVarint(d)
		if err != nil {
			t.endStream(io.ErrUnexpectedEOF)
			return
		}
		switch typ {
		case capsuleDatagram, capsuleAddressAssign, capsuleAddressRequest, capsuleRouteAdvertisement:
			if length > maxBuffered {
				t.abort(h3MessageError, fmt.Sprintf("capsule 0x%x of %d bytes", typ, length))
				return
			}
			payload := make([]byte, length)
			if _, err := io.ReadFull(d, payload); err != nil {
				t.endStream(io.ErrUnexpectedEOF)
				return
			}
			if typ == capsuleDatagram {
				t.datagram(payload, true)
			} else {
				ev.printf("capsule 0x%x of %d bytes from the client", typ, length)
			}
		default:
			// Unknown capsules are skipped whatever their length.
			if n, err := io.CopyN(io.Discard, d, int64(length)); err != nil || uint64(n) != length {
				t.endStream(io.ErrUnexpectedEOF)
				return
			}
			ev.printf("skipped capsule 0x%x of %d bytes", typ, length)
		}
	}
}

// endStream ends the tunnel after its capsule stream failed: a stream the
// client reset, or the connection's end, or a malformed frame sequence.
func (t *tunnel) endStream(err error) {
	var app *quic.ApplicationError
	var reset *quic.StreamError
	var unexpected *unexpectedFrame
	switch {
	case errors.As(err, &unexpected):
		t.c.connError(h3FrameUnexpected, "%v", unexpected)
	case errors.As(err, &app), errors.Is(err, context.Canceled):
		// The connection ended; reportEnd says how.
	case errors.As(err, &reset):
		t.c.peer.ev.printf("request stream %d reset by the client code=0x%x", t.str.StreamID(), uint64(reset.ErrorCode))
		t.str.CancelWrite(h3NoError)
	case errors.Is(err, io.ErrUnexpectedEOF):
		t.abort(h3MessageError, "capsule stream ended inside a capsule")
	default:
		// The connection ended without a close from the client (idle
		// time-out, stateless reset); nothing is left to answer.
		t.c.peer.ev.printf("request stream %d ended: %v", t.str.StreamID(), err)
	}
}

func (t *tunnel) abort(code uint64, why string) {
	t.c.peer.ev.printf("request stream %d aborted 0x%x: %s", t.str.StreamID(), code, why)
	t.str.CancelRead(quic.StreamErrorCode(code))
	t.str.CancelWrite(quic.StreamErrorCode(code))
}

// datagram takes one HTTP datagram's payload (after the quarter stream ID):
// a context ID, then for context 0 an IP packet, answered in kind.
func (t *tunnel) datagram(payload []byte, asCapsule bool) {
	ev := t.c.peer.ev
	ctxID, packet, err := parseVarint(payload)
	if err != nil {
		ev.printf("dropped datagram without a context ID")
		return
	}
	if ctxID != 0 {
		ev.printf("dropped datagram with context ID %d", ctxID)
		return
	}
	pkt, err := parseIPv4(packet)
	if err != nil {
		ev.printf("dropped packet: %v", err)
		return
	}
	if !t.c.peer.opts.assigned.Contains(pkt.src) {
		ev.printf("dropped packet from %s: not the assigned address", pkt.src)
		return
	}
	reply, what := answer(pkt)
	via := "datagram"
	if asCapsule {
		via = "capsule"
	}
	ev.printf("%s (%s)", what, via)
	if reply != nil {
		t.send(reply)
	}
}

// send carries one IP packet to the client as an HTTP datagram.
func (t *tunnel) send(packet []byte) {
	msg := appendVarint(nil, t.quarter)
	msg = appendVarint(msg, 0)
	msg = append(msg, packet...)
	if err := t.c.conn.SendMessage(msg); err != nil {
		t.c.peer.ev.printf("datagram not sent: %v", err)
	}
}

func (t *tunnel) ping() {
	t.writeMu.Lock()
	t.seq++
	seq := t.seq
	t.writeMu.Unlock()
	opts := t.c.peer.opts
	t.send(buildIPv4(protoICMP, opts.self, opts.assigned.Addr(), icmpEcho(8, 0x7065, seq, []byte("ping from the peer"))))
	t.c.peer.ev.printf("sent icmp echo request to %s id=%d seq=%d", opts.assigned.Addr(), 0x7065, seq)
}

func (t *tunnel) udp(port uint16, text string) {
	opts := t.c.peer.opts
	src := netip.AddrPortFrom(opts.self, port)
	dst := netip.AddrPortFrom(opts.assigned.Addr(), port)
	t.send(buildIPv4(protoUDP, opts.self, opts.assigned.Addr(), udpDatagram(src, dst, []byte(text))))
	t.c.peer.ev.printf("sent udp to %s", dst)
}
