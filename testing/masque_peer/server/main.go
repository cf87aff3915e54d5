// A CONNECT-IP test server on a QUIC stack other than the client's (quic-go),
// with its own HTTP/3 framing, for tests that run the client against a peer
// it was not written with. It listens on loopback only, presents the
// certificate it is given, admits only the client key it is given, answers
// the extended CONNECT with an address and a route, and answers inside the
// tunnel: ICMP echo and UDP echo.
//
// It reports what happens as lines on standard output ("listening ADDR"
// first) and takes commands on standard input: "ping" sends an ICMP echo
// request to each tunnel's client, "udp PORT TEXT" a UDP datagram. It stops,
// closing its connections, when standard input ends.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"net/netip"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

type options struct {
	listen    netip.AddrPort
	protocol  string
	authority string
	assigned  netip.Prefix
	// The advertised route: one inclusive range, any protocol.
	routeStart, routeEnd netip.Addr
	// The address the peer's own packets come from.
	self netip.Addr
}

// events writes report lines; goroutines share it.
type events struct{ mu sync.Mutex }

func (e *events) printf(format string, args ...any) {
	e.mu.Lock()
	defer e.mu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "masque_peer: "+format+"\n", args...)
	os.Exit(2)
}

func readPEM(path, label string) []byte {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	block, _ := pem.Decode(data)
	if block == nil || block.Type != label {
		fail("%s: no %s block", path, label)
	}
	return block.Bytes
}

func parseRange(s string) (netip.Addr, netip.Addr, error) {
	from, to, ok := strings.Cut(s, "-")
	if !ok {
		return netip.Addr{}, netip.Addr{}, fmt.Errorf("route %q is not START-END", s)
	}
	start, err := netip.ParseAddr(from)
	if err != nil {
		return netip.Addr{}, netip.Addr{}, err
	}
	end, err := netip.ParseAddr(to)
	if err != nil {
		return netip.Addr{}, netip.Addr{}, err
	}
	if !start.Is4() || !end.Is4() || end.Less(start) {
		return netip.Addr{}, netip.Addr{}, fmt.Errorf("route %q is not an IPv4 range", s)
	}
	return start, end, nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "loopback address and UDP port to listen on")
	certFile := flag.String("cert", "", "PEM certificate to present")
	keyFile := flag.String("key", "", "PEM private key of the certificate")
	clientKeyFile := flag.String("client-key", "", "PEM public key the client certificate must carry")
	protocol := flag.String("protocol", "connect-ip", "the :protocol of the extended CONNECT")
	authority := flag.String("authority", "", "the :authority requests must name (any when empty)")
	assign := flag.String("assign", "172.16.0.2/32", "the IPv4 prefix assigned to each client")
	route := flag.String("route", "0.0.0.0-255.255.255.255", "the IPv4 range advertised")
	self := flag.String("self", "192.0.2.1", "the IPv4 address of the peer's own packets")
	flag.Parse()

	var o options
	var err error
	if o.listen, err = netip.ParseAddrPort(*listen); err != nil {
		fail("-listen: %v", err)
	}
	// A test server: never reachable from off this machine.
	if !o.listen.Addr().IsLoopback() {
		fail("-listen: %s is not a loopback address", o.listen.Addr())
	}
	if o.assigned, err = netip.ParsePrefix(*assign); err != nil || !o.assigned.Addr().Is4() {
		fail("-assign: %q is not an IPv4 prefix", *assign)
	}
	if o.routeStart, o.routeEnd, err = parseRange(*route); err != nil {
		fail("-route: %v", err)
	}
	if o.self, err = netip.ParseAddr(*self); err != nil || !o.self.Is4() {
		fail("-self: %q is not an IPv4 address", *self)
	}
	o.protocol, o.authority = *protocol, *authority
	if *certFile == "" || *keyFile == "" || *clientKeyFile == "" {
		fail("-cert, -key and -client-key are required")
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("%v", err)
	}
	clientKey := readPEM(*clientKeyFile, "PUBLIC KEY")

	ev := &events{}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{"h3"},
		MinVersion:   tls.VersionTLS13,
		// The chain is self-signed; the key is what identifies the client.
		ClientAuth: tls.RequireAnyClientCert,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				ev.printf("refused: no client certificate")
				return errors.New("no client certificate")
			}
			c, err := x509.ParseCertificate(raw[0])
			if err != nil {
				ev.printf("refused: client certificate: %v", err)
				return err
			}
			if !bytes.Equal(c.RawSubjectPublicKeyInfo, clientKey) {
				ev.printf("refused: client certificate carries another key")
				return errors.New("client key not admitted")
			}
			return nil
		},
	}
	quicConf := &quic.Config{
		EnableDatagrams:      true,
		HandshakeIdleTimeout: 30 * time.Second,
		MaxIdleTimeout:       60 * time.Second,
	}
	ln, err := quic.ListenAddr(o.listen.String(), tlsConf, quicConf)
	if err != nil {
		fail("%v", err)
	}
	p := &peer{opts: o, ev: ev, conns: map[*h3conn]bool{}}
	ev.printf("listening %s", ln.Addr())

	go p.commands()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go p.serve(conn)
	}
}

// commands runs the lines of standard input; its end stops the peer.
func (p *peer) commands() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fields := strings.SplitN(in.Text(), " ", 3)
		switch fields[0] {
		case "ping":
			p.each(func(t *tunnel) { t.ping() })
		case "udp":
			if len(fields) != 3 {
				p.ev.printf("bad command: %q", in.Text())
				continue
			}
			port, err := strconv.ParseUint(fields[1], 10, 16)
			if err != nil {
				p.ev.printf("bad command: %q", in.Text())
				continue
			}
			p.each(func(t *tunnel) { t.udp(uint16(port), fields[2]) })
		default:
			p.ev.printf("bad command: %q", in.Text())
		}
	}
	p.mu.Lock()
	for c := range p.conns {
		c.conn.CloseWithError(h3NoError, "")
	}
	p.mu.Unlock()
	p.ev.printf("stopped")
	os.Exit(0)
}

type peer struct {
	opts  options
	ev    *events
	mu    sync.Mutex
	conns map[*h3conn]bool
}

func (p *peer) each(f func(*tunnel)) {
	p.mu.Lock()
	var all []*tunnel
	for c := range p.conns {
		all = append(all, c.liveTunnels()...)
	}
	p.mu.Unlock()
	if len(all) == 0 {
		p.ev.printf("no tunnel")
	}
	for _, t := range all {
		f(t)
	}
}

func (p *peer) serve(conn quic.Connection) {
	c := &h3conn{peer: p, conn: conn, tunnels: map[uint64]*tunnel{}, settings: make(chan []setting, 1)}
	p.mu.Lock()
	p.conns[c] = true
	p.mu.Unlock()
	defer func() {
		p.mu.Lock()
		delete(p.conns, c)
		p.mu.Unlock()
	}()
	p.ev.printf("connection from %s alpn=%s", conn.RemoteAddr(), conn.ConnectionState().TLS.NegotiatedProtocol)
	if !conn.ConnectionState().SupportsDatagrams {
		conn.CloseWithError(h3SettingsError, "QUIC datagrams are required")
		return
	}
	c.run()
}
