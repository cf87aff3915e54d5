/*
 * Runs one QUIC version 1 connection, client or server, on top of ngtcp2 with GnuTLS doing the TLS
 * handshake. InitClient or InitServer creates the ngtcp2 state and has to succeed before packets
 * are read or serviced. ReadPacket feeds incoming packets to ngtcp2, whose callbacks update the
 * connection and call the handler, while Service runs timers and writes what is pending. Datagrams
 * can also leave straight from the caller's thread through SendDatagram. The recursive mutex mu_
 * guards the state, and send_mu_, taken while mu_ is held, keeps packets in order on the socket.
 * Closing ends in FinishCloseLocked, after which closed_ turns most methods into early returns.
 */
#include "orvik/internal/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <set>

#include "base/context.h"
#include "orvik/internal/quic/close_error.h"
#include "orvik/internal/quic/transport_core.h"

namespace norvale::orvik::quic {

// Comes both from the size check in SendDatagramLocked and from ngtcp2 rejecting the write as an
// invalid argument. The datagram is not queued in either case.
const Error ErrDatagramTooLarge = Error::Sentinel("datagram too large");
const Error ErrDatagramsUnsupported = Error::Sentinel("datagrams not supported by the peer");
// The refused datagram is dropped and counted in datagrams_dropped. A sender that would rather
// wait can call WaitDatagramRoom first.
const Error ErrDatagramQueueFull = Error::Sentinel("datagram send queue full");

namespace {

// TLS 1.3 only, AEADs QUIC defines, and no legacy session id (RFC 9001 §8.4).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Serves both as the queue's capacity and as the limit WaitDatagramRoom tests. The two must agree,
// or a waiter could wake to a queue that still refuses its datagram.
constexpr std::size_t kMaxQueuedDatagrams = 64;
constexpr std::size_t kPacketBuffer = 1500;
// Most pieces handed to ngtcp2 in one write. A stream with more chunks sends the rest in later
// passes; a datagram with more parts goes through the queue, which gives it back as one piece.
constexpr std::size_t kMaxVecs = 16;

// The returned path points into both arguments, so they have to outlive its use. That is why they
// are taken by mutable reference and not by value.
ngtcp2_path PathOf(sockaddr_storage& local, sockaddr_storage& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  p.local.addrlen = SockaddrLen(local);
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  p.remote.addrlen = SockaddrLen(remote);
  return p;
}

// The key holds raw bytes with an explicit length, so ids containing zero bytes stay distinct.
std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Aborts when the generator fails: carrying on would mean predictable connection ids and reset
// tokens.
void Random(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

// The result carries both causes, so a caller can test for the specific timeout or just for a
// closed connection.
Error Closed(const Error& sentinel) { return Error::WithCauses(sentinel.text(), {sentinel, ErrConnectionClosed}); }

// ngtcp2's allocations go through these hooks so they can be counted.
std::atomic<std::uint64_t> g_ngtcp2_allocs{0};
// Relaxed order is enough because the counters guard no other data.
std::atomic<std::uint64_t> g_ngtcp2_frees{0};

void* MemMalloc(std::size_t size, void*) {
  g_ngtcp2_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void MemFree(void* ptr, void*) {
  if (ptr) g_ngtcp2_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(ptr);
}
void* MemCalloc(std::size_t nmemb, std::size_t size, void*) {
  g_ngtcp2_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::calloc(nmemb, size);
}
// A block that moves counts as one allocation and one free, and one resized in place counts as
// neither. Growing from null is a single allocation. A failed resize returns null but leaves the
// old block alive, so nothing is counted, whereas null for size zero counts as a free.
void* MemRealloc(void* ptr, std::size_t size, void*) {
  void* moved = std::realloc(ptr, size);
  if (moved != ptr) {
    if (moved) g_ngtcp2_allocs.fetch_add(1, std::memory_order_relaxed);
    if (ptr && (moved || size == 0)) g_ngtcp2_frees.fetch_add(1, std::memory_order_relaxed);
  }
  return moved;
}

// ngtcp2 receives the address of this table with each new connection, so it has to outlive them
// all.
ngtcp2_mem g_ngtcp2_mem{nullptr, MemMalloc, MemFree, MemCalloc, MemRealloc};

// Turns a failure found on this side into the transport error code that the peer is sent. The
// final false marks it as local, where ReadPacket passes true for a close that came from the peer.
Error LibError(int rv) { return TransportCloseError(ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv), false); }

}  // namespace

// The two counters are read one after the other, so their difference is approximate while
// connections are running.
Ngtcp2AllocStats Ngtcp2Allocations() {
  return {.allocations = g_ngtcp2_allocs.load(std::memory_order_relaxed),
          .frees = g_ngtcp2_frees.load(std::memory_order_relaxed)};
}

// GnuTLS keeps the address of this reference as its session pointer, so it lives on the heap at a
// fixed place until the session is freed.
struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

// The ngtcp2 and GnuTLS callbacks; they run inside ngtcp2 calls made under the
// connection's lock.
struct ConnectionCallbacks {
  static Connection* Of(void* user_data) { return static_cast<Connection*>(user_data); }

  // Reads conn_ at the time of the call, which lets the constructor install this before the ngtcp2
  // connection exists.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Of(ref->user_data)->conn_; }

  static void Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

  // Supplies a further id for the peer to address us by. It has to be registered with the
  // transport before the peer can use it, or packets carrying it would not find this connection.
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                void* user_data) {
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Connection* c = Of(user_data);
    std::string key = CidKey(cid->data, cid->datalen);
    c->cids_.push_back(key);
    c->core_->Register(key, c->shared_from_this());
    return 0;
  }

  // Removes the id from the routing table and from cids_ together, so cids_ keeps listing exactly
  // what closing still has to unregister.
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection* c = Of(user_data);
    std::string key = CidKey(cid->data, cid->datalen);
    c->core_->Unregister(key);
    std::erase(c->cids_, key);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Connection* c = Of(user_data);
    auto* session = static_cast<gnutls_session_t>(c->session_);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
      c->verify_error_ = Error::New("tls: no application protocol");
      if (c->client_) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A missing verifier counts as a pass, which can happen on a server only, because InitTls
    // refuses a client without one.
    Error err = c->verifier_ ? c->verifier_->RequireVerified() : Error();
    if (err) {
      c->verify_error_ = err;
      if (c->client_) return NGTCP2_ERR_CALLBACK_FAILURE;
      // A server refuses after its own handshake finished: the peer learns it
      // from a CONNECTION_CLOSE carrying the TLS alert.
      std::uint64_t code = NGTCP2_CRYPTO_ERROR | c->verifier_->FailureAlert();
      // This runs inside an ngtcp2 call, so the close is recorded here and written later by
      // Service. Returning before OnHandshakeDoneLocked keeps the handler from being told that a
      // refused peer has connected.
      c->pending_close_ = true;
      c->pending_close_app_ = false;
      c->pending_close_code_ = code;
      c->pending_close_err_ = TransportCloseError(code, "", false, err);
      return 0;
    }
    // A client is connected only once the handshake is confirmed.
    if (!c->client_) c->OnHandshakeDoneLocked();
    return 0;
  }

  // Installed for clients only. In TLS 1.3 the server can still reject the client's certificate
  // after the client has finished its own side, so completion alone would report success too
  // early.
  static int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
    Connection* c = Of(user_data);
    if (c->client_ && !c->verify_error_) c->OnHandshakeDoneLocked();
    return 0;
  }

  // Without a handler the bytes are discarded, yet flow control credit is still returned, so the
  // peer does not stall.
  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    Connection* c = Of(user_data);
    if (c->handler_) {
      c->handler_->OnStreamData(*c, stream_id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    // The handler consumed the bytes (it bounds what it buffers).
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
    // The stream's window and the connection's are separate limits. If this one were not reopened,
    // all streams together would stop once the 4 MiB granted in FillParams had arrived.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }

  // ngtcp2 keeps pointers into the chunks for retransmission, so a chunk may be freed only when it
  // is acknowledged to its end. With base 0 and chunks of 100 and 50 bytes, an acknowledgement up
  // to 120 frees the first and moves base to 100; the second waits until 150.
  static int AckedStreamDataOffset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                                   void* user_data, void*) {
    Connection* c = Of(user_data);
    auto it = c->send_.find(stream_id);
    if (it == c->send_.end()) return 0;
    Connection::SendStream& s = it->second;
    std::uint64_t acked = offset + len;
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= acked && s.base + s.chunks.front().size() <= s.sent) {
      s.base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    return 0;
  }

  // Whatever was still queued goes with the entry. WritePendingLocked allows for this happening in
  // the middle of its own write.
  static int StreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    Of(user_data)->send_.erase(stream_id);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_code, void* user_data,
                         void*) {
    Connection* c = Of(user_data);
    if (c->handler_) c->handler_->OnStreamReset(*c, stream_id, app_code);
    return 0;
  }

  // Reports through the same handler method as StreamReset, so the handler cannot tell from the
  // call whether the peer stopped sending or stopped reading.
  static int StreamStopSending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_code, void* user_data, void*) {
    Connection* c = Of(user_data);
    // The stream's queued data stays until the write path sees the stream
    // shut (NGTCP2_ERR_STREAM_SHUT_WR) or it closes: this callback can run
    // inside a write that is still reading that data.
    if (c->handler_) c->handler_->OnStreamReset(*c, stream_id, app_code);
    return 0;
  }

  // The bytes belong to ngtcp2 and last only for this call, so a handler that wants them later has
  // to copy them.
  static int RecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    Connection* c = Of(user_data);
    ++c->stats_.datagrams_received;
    if (c->handler_) c->handler_->OnDatagram(*c, {data, len});
    return 0;
  }

  // Loss is counted and nothing is resent, since QUIC datagrams are unreliable.
  static int LostDatagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ++Of(user_data)->stats_.datagrams_lost;
    return 0;
  }

  // GnuTLS: after the peer's CertificateVerify, before its Finished.
  static int VerifyPeer(gnutls_session_t session) {
    // InitTls stored this reference as the session pointer, and its user_data is the connection.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Connection* c = Of(ref->user_data);
    if (!c->verifier_) return 0;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    std::vector<Bytes> chain;
    // GnuTLS returns null when the peer sent no certificate. The chain is then empty and the
    // verifier decides what that means.
    for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (Error err = c->verifier_->Check(chain)) {
      // Kept because the handshake failure reaches ReadPacket as a bare error code; there this
      // becomes the cause in the connection's error. A nonzero return makes GnuTLS abort the
      // handshake.
      c->verify_error_ = err;
      return -1;
    }
    return 0;
  }

  // Clears the table first, so that callbacks not set here are null, which ngtcp2 reads as not
  // provided. The two roles differ in how they start the handshake, and only the client waits for
  // its confirmation.
  static void Fill(ngtcp2_callbacks& cb, bool client) {
    cb = {};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.handshake_confirmed = HandshakeConfirmed;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = GetNewConnectionId;
    cb.remove_connection_id = RemoveConnectionId;
    cb.handshake_completed = HandshakeCompleted;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = AckedStreamDataOffset;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.stream_stop_sending = StreamStopSending;
    cb.recv_datagram = RecvDatagram;
    cb.lost_datagram = LostDatagram;
  }
};

// Creates no ngtcp2 or TLS state, which is left to InitClient or InitServer. The reference stores
// this, so the object must stay at one address.
Connection::Connection(std::shared_ptr<TransportCore> core, bool client, Clock& clock)
    : core_(std::move(core)),
      client_(client),
      clock_(clock),
      conn_ref_(std::make_unique<ConnRef>()),
      dgram_queue_(kMaxQueuedDatagrams) {
  conn_ref_->ref.get_conn = ConnectionCallbacks::GetConn;
  conn_ref_->ref.user_data = this;
}

// Works after a failed or partial Init too, since each handle is checked. The ngtcp2 connection
// goes first because it refers to the TLS session, and the session goes before the credentials it
// uses. After a close cids_ is already empty.
Connection::~Connection() {
  for (const std::string& cid : cids_) core_->Unregister(cid);
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// ngtcp2 counts time in nanoseconds and needs it not to run backwards, hence the steady clock.
std::uint64_t Connection::Now() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Steady().time_since_epoch()).count());
}

// Needs conn_ to exist, because its last step attaches the session to it. The session and the
// credentials are stored in members as soon as they are allocated, so an early error return leaves
// them for the destructor to free.
Error Connection::InitTls(const TlsConfig& tls) {
  gnutls_session_t s = nullptr;
  // Tickets are switched off, so a connection does not resume an earlier session and goes through
  // a full handshake.
  int rv = gnutls_init(&s, (client_ ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_TICKETS);
  if (rv != 0) return Errorf("tls: init: {}", gnutls_strerror(rv));
  session_ = s;
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0) return Errorf("tls: priority: {}", gnutls_strerror(rv));
  // Makes GnuTLS hand its handshake messages and keys to ngtcp2, which carries them in QUIC
  // packets in place of TLS records.
  rv = client_ ? ngtcp2_crypto_gnutls_configure_client_session(s) : ngtcp2_crypto_gnutls_configure_server_session(s);
  if (rv != 0) return Error::New("tls: configure quic session");
  gnutls_session_set_ptr(s, &conn_ref_->ref);

  gnutls_certificate_credentials_t cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) != 0) return Errorf("tls: credentials: {}", gnutls_strerror(rv));
  cred_ = cred;
  // An empty chain is accepted, as for a client that presents no certificate.
  if (!tls.certificate_chain.empty()) {
    std::vector<gnutls_x509_crt_t> crts;
    gnutls_x509_privkey_t key = nullptr;
    // Runs on success as well as on failure: GnuTLS makes its own copies of the certificates and
    // key when they are added to the credentials.
    auto cleanup = [&] {
      for (auto c : crts) gnutls_x509_crt_deinit(c);
      if (key) gnutls_x509_privkey_deinit(key);
    };
    Error err;
    for (const Bytes& der : tls.certificate_chain) {
      gnutls_x509_crt_t crt = nullptr;
      gnutls_x509_crt_init(&crt);
      // Added before the import, so that a certificate that fails to parse is still released by
      // cleanup.
      crts.push_back(crt);
      gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
      if ((rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER)) != 0) {
        err = Errorf("tls: certificate: {}", gnutls_strerror(rv));
        break;
      }
    }
    if (!err) {
      gnutls_x509_privkey_init(&key);
      gnutls_datum_t d{const_cast<unsigned char*>(tls.private_key.data()), static_cast<unsigned>(tls.private_key.size())};
      if ((rv = gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_DER, nullptr, 0)) != 0) {
        err = Errorf("tls: private key: {}", gnutls_strerror(rv));
      } else if ((rv = gnutls_certificate_set_x509_key(cred, crts.data(), static_cast<unsigned>(crts.size()), key)) < 0) {
        err = Errorf("tls: certificate and key: {}", gnutls_strerror(rv));
      }
    }
    cleanup();
    if (err) return err;
  }
  gnutls_certificate_set_verify_function(cred, ConnectionCallbacks::VerifyPeer);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return Errorf("tls: credentials: {}", gnutls_strerror(rv));
  // The entries point into the strings of tls.alpn, which is enough because GnuTLS copies the
  // names when they are set.
  std::vector<gnutls_datum_t> protos;
  for (const std::string& p : tls.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // The mandatory flag makes the handshake fail when both sides have no protocol in common,
  // instead of going on without one.
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY)) != 0) {
    return Errorf("tls: alpn: {}", gnutls_strerror(rv));
  }
  if (client_) {
    // Only announces the wanted name to the server; it does not make GnuTLS compare that name with
    // the certificate.
    if (!tls.server_name.empty()) gnutls_server_name_set(s, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
  } else {
    // With the ignore setting the client is not asked for a certificate at all.
    gnutls_certificate_server_set_request(s, tls.require_client_certificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  }
  // A new verifier for this connection, because it is asked later about this handshake's outcome
  // and alert.
  if (tls.new_verifier) verifier_ = tls.new_verifier();
  // A client without a check would trust any server; refuse to build one.
  if (client_ && !verifier_) return Error::New("tls: no peer verification configured");
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  return {};
}

namespace {

// Sets what this side grants the peer, not what it may send itself. The data limits are starting
// windows that RecvStreamData reopens as bytes are consumed: 4 MiB for the connection, 1 MiB for a
// bidirectional stream and 256 KiB for a unidirectional one.
void FillParams(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicConfig& quic, bool client,
                std::uint64_t now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // The count is passed on without conversion, so the configured durations have to be in
  // nanoseconds. The idle timeout below relies on the same.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(quic.handshake_idle_timeout.count());
  // The ngtcp2 setting is the negative of ours, so enabling discovery means writing 0.
  settings.no_pmtud = quic.path_mtu_discovery ? 0 : 1;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 4 << 20;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 256 << 10;
  // A server may open no bidirectional streams towards a client, while a client may have 100 open
  // towards a server.
  params.initial_max_streams_bidi = client ? 0 : 100;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(quic.max_idle_timeout.count());
  // Zero tells the peer that datagrams are not accepted here.
  params.max_datagram_frame_size = quic.enable_datagrams ? quic.max_datagram_frame_size : 0;
}

}  // namespace

Error Connection::InitClient(const sockaddr_storage& local, const sockaddr_storage& remote, const TlsConfig& tls,
                             const QuicConfig& quic) {
  // The size is not passed on to ngtcp2, so a value other than 0 (no preference) or 1200 is
  // refused rather than silently ignored.
  if (quic.initial_packet_size != 0 && quic.initial_packet_size != 1200) {
    return Errorf("quic: initial packet size {} not supported", quic.initial_packet_size);
  }
  // The addresses are stored before the path is built, since the path points at these members.
  // SendPacketLocked also sends to remote_.
  local_ = local;
  remote_ = remote;
  quic_ = quic;
  ngtcp2_cid dcid{}, scid{};
  // A client makes up the first destination id itself, and the server replaces it with one of its
  // own. QUIC requires at least 8 unpredictable bytes here and version 1 allows at most 20.
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  Random(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  ConnectionCallbacks::Fill(cb, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillParams(settings, params, quic, true, Now());
  ngtcp2_path path = PathOf(local_, remote_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, &g_ngtcp2_mem, this);
  if (rv != 0) return Errorf("quic: new connection: {}", ngtcp2_strerror(rv));
  // Has to follow the creation of conn_, and comes before registration so that a failed setup
  // leaves no id in the routing table.
  NV_RETURN_IF_ERROR(InitTls(tls));
  std::string key = CidKey(scid.data, scid.datalen);
  cids_.push_back(key);
  // The transport gets a shared pointer, so the connection must already be owned by one when Init
  // is called.
  core_->Register(key, shared_from_this());
  return {};
}

Error Connection::InitServer(const sockaddr_storage& local, const sockaddr_storage& remote, const TlsConfig& tls,
                             const QuicConfig& quic, const std::uint8_t* pkt, std::size_t len) {
  ngtcp2_pkt_hd hd{};
  // Reads just the header to learn the ids and the version. The packet's contents are not
  // processed here, so the same packet still has to be given to ReadPacket.
  if (ngtcp2_accept(&hd, pkt, len) != 0) return Error::New("quic: not an initial packet");
  local_ = local;
  remote_ = remote;
  quic_ = quic;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  Random(scid.data, scid.datalen);
  ngtcp2_callbacks cb;
  ConnectionCallbacks::Fill(cb, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillParams(settings, params, quic, false, Now());
  // The client compares this with the destination id it first used and ends the handshake if they
  // differ.
  params.original_dcid = hd.dcid;
  ngtcp2_path path = PathOf(local_, remote_);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, &g_ngtcp2_mem, this);
  if (rv != 0) return Errorf("quic: new connection: {}", ngtcp2_strerror(rv));
  NV_RETURN_IF_ERROR(InitTls(tls));
  // The client goes on using the id it made up until it has seen ours, so both must lead to this
  // connection during the handshake.
  for (const ngtcp2_cid* cid : {&scid, &hd.dcid}) {
    std::string key = CidKey(cid->data, cid->datalen);
    cids_.push_back(key);
    core_->Register(key, shared_from_this());
  }
  return {};
}

// Runs its body once; later calls return at the flag. It is called from ngtcp2 callbacks with mu_
// held, so OnConnected also runs under the lock.
void Connection::OnHandshakeDoneLocked() {
  if (handshake_done_) return;
  handshake_done_ = true;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  Duration remote_idle = remote ? Duration(remote->max_idle_timeout) : Duration::zero();
  // The interval takes both sides' idle timeouts into account, with zero standing in when the
  // peer's parameters are absent. A result of zero leaves keep-alive off.
  Duration keep = KeepAliveInterval(quic_.keep_alive_period, quic_.max_idle_timeout, remote_idle);
  if (keep > Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep.count()));
  // handshake_done_ is already true here, so the handler sees a connected connection. The event is
  // set afterwards, so a thread waiting on it resumes once OnConnected has returned.
  if (handler_) handler_->OnConnected(*this);
  connected_event_.Set();
}

// A packet may go directly to the socket only if no batch is being collected, the caller did not
// ask to hold it, and nothing older is held back, since a direct send would overtake that.
bool Connection::SendsAtOnceLocked(bool defer) const {
  return !batching_ && !defer && !(deferred_ && deferred_->size() > 0);
}

// Sends a finished packet by one of three routes: straight to the socket, into the batch that
// Service collects, or into this connection's own held-back batch.
void Connection::SendPacketLocked(const std::uint8_t* data, std::size_t len, bool defer) {
  if (SendsAtOnceLocked(defer)) {
    std::lock_guard order(send_mu_);
    core_->Send(remote_, data, len);
    return;
  }
  if (batching_) {
    core_->batch().Add(core_->fd(), remote_, {data, len});
    return;
  }
  // Created on first use, so connections that hold nothing back do not carry a batch.
  if (!deferred_) deferred_ = std::make_unique<SendBatch>(&core_->sends());
  deferred_->Add(core_->fd(), remote_, {data, len});
  // Reached without defer when older packets are held: this one joins behind them and all leave
  // together, in order.
  if (!defer) {
    FlushDeferredLocked();
  } else if (!leader_flushes_ && core_->OnLeaderThread()) {
    // The leader's next flush sends it, whatever else it read for. Another
    // sender sends what it held back with its next packet.
    leader_flushes_ = true;
    core_->Defer(shared_from_this());
  }
}

// The flag is cleared even when nothing is held, so that the next deferred packet on the leader's
// thread registers for a flush again.
void Connection::FlushDeferredLocked() {
  leader_flushes_ = false;
  if (!deferred_ || deferred_->size() == 0) return;
  std::lock_guard order(send_mu_);
  deferred_->Flush(core_->fd());
}

// Processes one packet and all the callbacks it causes under mu_. Acknowledgements and other
// answers are left to a later write; the only packet sent from here is a close after an error.
void Connection::ReadPacket(const sockaddr_storage& local, const sockaddr_storage& remote,
                            std::span<const std::uint8_t> pkt) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Copies, because the path needs mutable addresses that stay valid throughout the call.
  sockaddr_storage l = local, r = remote;
  ngtcp2_path path = PathOf(l, r);
  ngtcp2_pkt_info pi{};
  // While this is above zero, Close records its request instead of calling back into ngtcp2.
  ++callback_depth_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), Now());
  --callback_depth_;
  // A discarded packet is dropped quietly and the connection carries on.
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer has closed the connection, so its code and reason are reported as a remote error
      // and no close is sent in return.
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
      bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      FinishCloseLocked(app ? ApplicationCloseError(cc.error_code, reason, true)
                            : TransportCloseError(cc.error_code, reason, true));
      return;
    }
    case NGTCP2_ERR_CRYPTO:
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // A stored verification error is treated as a TLS failure even when ngtcp2 reports merely
      // that a callback failed, so the caller learns the real cause.
      if (verify_error_ || rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        // The alert is taken from ngtcp2 first, then from the verifier, and falls back to 80 when
        // neither has one.
        if (verify_error_ && verifier_ && alert == 0) alert = verifier_->FailureAlert();
        if (alert == 0) alert = 80;  // internal error
        // TLS alerts occupy the low byte of QUIC's crypto error range, which starts at 0x100:
        // alert 80 becomes 0x150.
        std::uint64_t code = NGTCP2_CRYPTO_ERROR | alert;
        FailLocked(TransportCloseError(code, "", false, verify_error_), true, false, code, "");
        return;
      }
      if (pending_close_) return;  // Service writes it
      FailLocked(LibError(rv), true, false, ngtcp2_err_infer_quic_transport_error_code(rv), "");
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      // Ends the connection on this side without telling the peer.
      FinishCloseLocked(Error::WithCauses("quic: connection dropped", {ErrConnectionClosed}));
      return;
    default:
      FailLocked(LibError(rv), true, false, ngtcp2_err_infer_quic_transport_error_code(rv), "");
  }
}

// In Service this object is declared after the lock, so it is destroyed first and flushes with mu_
// still held. That covers the early returns too, including the close packet FailLocked has just
// added to the batch.
Connection::BatchScope::~BatchScope() {
  c_.batching_ = false;
  if (c_.core_->batch().size() == 0) return;
  std::lock_guard order(c_.send_mu_);
  c_.core_->batch().Flush(c_.core_->fd());
}

// The handler is called after the lock is released, and the local shared pointer keeps it alive if
// it is replaced meanwhile.
void Connection::EndReceiveBatch() {
  std::shared_ptr<ConnectionHandler> h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  if (h) h->OnReceiveBatchEnd(*this);
}

// Tries to tell the peer, then closes regardless of whether that worked. In the draining period
// QUIC forbids sending, so the close packet is skipped there.
void Connection::FailLocked(const Error& err, bool send_close, bool app, std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  if (send_close && conn_ && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (app) {
      ngtcp2_connection_close_error_set_application_error(&cc, code, r, reason.size());
    } else {
      ngtcp2_connection_close_error_set_transport_error(&cc, code, r, reason.size());
    }
    std::array<std::uint8_t, kPacketBuffer> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, Now());
    // Zero or a negative result means there is no close packet to send; the local close below
    // still happens.
    if (n > 0) SendPacketLocked(buf.data(), static_cast<std::size_t>(n));
  }
  FinishCloseLocked(err);
}

// Sets closed_ and err_ before calling out, so a handler that calls back in finds a closed
// connection with its error. conn_ and session_ stay allocated until the destructor, which is why
// alpn still answers after a close.
void Connection::FinishCloseLocked(const Error& err) {
  if (closed_) return;
  closed_ = true;
  err_ = err;
  for (const std::string& cid : cids_) core_->Unregister(cid);
  cids_.clear();
  send_.clear();
  dgram_queue_.Clear();
  // Threads in WaitDatagramRoom test closed_ again and return false.
  dgram_room_.notify_all();
  // The local copy keeps the handler alive through its own OnClosed call, even if that call lets
  // go of it.
  if (auto h = handler_) h->OnClosed(*this, err);
  closed_event_.Set();
  core_->Wake();
}

// The first close wins: a later call changes neither the code nor the reason.
void Connection::Close(std::uint64_t app_code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_ || pending_close_) return;
  // ngtcp2 is in the middle of a call here and must not be entered again to write the close. The
  // arguments are copied for Service, including the reason, whose view may not outlive this call.
  if (callback_depth_ > 0) {
    pending_close_ = true;
    pending_close_app_ = true;
    pending_close_code_ = app_code;
    pending_close_reason_ = std::string(reason);
    pending_close_err_ = ApplicationCloseError(app_code, reason, false);
    core_->Wake();
    return;
  }
  FailLocked(ApplicationCloseError(app_code, reason, false), true, true, app_code, reason);
}

Error Connection::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

// Empty until a protocol has been agreed. The name is copied because GnuTLS owns the memory it
// points to.
std::string Connection::alpn() {
  std::lock_guard lock(mu_);
  gnutls_datum_t proto{};
  if (!session_ || gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(session_), &proto) != 0) return "";
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

ConnectionStats Connection::Stats() {
  std::lock_guard lock(mu_);
  ConnectionStats s = stats_;
  if (conn_ && !closed_) s.path_max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return s;
}

// Returns the ngtcp2 timestamp of the next timer, or 0 once the connection is closed. Due timers
// run before the write, because they decide what counts as lost and must be resent.
std::uint64_t Connection::Service() {
  std::lock_guard lock(mu_);
  // A leader's deferred answers first: they are what the peer waits for.
  FlushDeferredLocked();
  // What this round writes leaves in one system call where it can.
  BatchScope batch(*this);
  if (closed_) return 0;
  if (pending_close_) {
    FailLocked(pending_close_err_, true, pending_close_app_, pending_close_code_, pending_close_reason_);
    return 0;
  }
  std::uint64_t now = Now();
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    ++callback_depth_;
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    --callback_depth_;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // An idle close before the handshake is done is reported as a handshake timeout, since the
      // peer was never connected.
      FinishCloseLocked(Closed(handshake_done_ ? ErrIdleTimeout : ErrHandshakeTimeout));
      return 0;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      FinishCloseLocked(Closed(ErrHandshakeTimeout));
      return 0;
    }
    if (rv != 0) {
      FailLocked(LibError(rv), true, false, ngtcp2_err_infer_quic_transport_error_code(rv), "");
      return 0;
    }
  }
  WritePendingLocked();
  if (closed_) return 0;
  // Checked a second time because a handler called during the timers or the write may have called
  // Close, which then only recorded the request.
  if (pending_close_) {
    FailLocked(pending_close_err_, true, pending_close_app_, pending_close_code_, pending_close_reason_);
    return 0;
  }
  // Read after writing, since sending packets sets new loss and pacing deadlines.
  return ngtcp2_conn_get_expiry(conn_);
}

// Writes in three phases: stream data, queued datagrams, then whatever control frames remain. As
// soon as ngtcp2 has no more room the later phases are skipped, and the next Service continues
// from the stored offsets.
void Connection::WritePendingLocked() {
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint64_t ts = Now();
  // Streams stopped by flow control are passed over for the rest of this call so that others can
  // proceed. The next call tries them again.
  std::set<std::int64_t> blocked;
  auto write = [&](std::int64_t sid, const ngtcp2_vec* v, std::size_t nv, std::uint32_t flags,
                   ngtcp2_ssize* ndata) -> ngtcp2_ssize {
    ++callback_depth_;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), ndata, flags, sid, v, nv, ts);
    --callback_depth_;
    return n;
  };
  bool congested = false;
  // Stream data, stream by stream.
  for (;;) {
    // The search starts over for each packet, since a write can erase entries. The first stream in
    // the map is therefore served until it is finished or blocked.
    auto it = send_.begin();
    for (; it != send_.end(); ++it) {
      const SendStream& s = it->second;
      // A stream with no bytes left still qualifies while its end has not been sent.
      if (!blocked.contains(it->first) && (s.sent < s.queued || (s.fin && !s.fin_sent))) break;
    }
    if (it == send_.end()) break;
    const SendStream& s = it->second;
    std::array<ngtcp2_vec, kMaxVecs> vecs;
    std::size_t nv = 0;
    // Walks the chunks by stream offset and skips what was already sent. With base 100, sent 130
    // and chunks of 50 and 40 bytes, the first contributes its last 20 bytes, from offset 130, and
    // the second all 40, so covered_end is 190.
    std::uint64_t start = s.base;
    std::uint64_t covered_end = s.sent;
    for (const Bytes& chunk : s.chunks) {
      std::uint64_t end = start + chunk.size();
      if (end > s.sent && nv < kMaxVecs) {
        std::uint64_t from = std::max(start, s.sent) - start;
        vecs[nv++] = {const_cast<std::uint8_t*>(chunk.data()) + from, static_cast<std::size_t>(chunk.size() - from)};
        covered_end = end;
      }
      start = end;
    }
    // The end of the stream may be announced only if the offered pieces reach the last queued
    // byte. With more than kMaxVecs unsent chunks it waits for a later pass.
    bool all = covered_end == s.queued;
    std::uint32_t flags = (s.fin && all) ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
    const std::int64_t sid = it->first;
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = write(sid, vecs.data(), nv, flags, &ndata);
    // Callbacks inside the write (a peer's STOP_SENDING, a stream closing)
    // may have dropped the stream's state: look it up again.
    it = send_.find(sid);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      // The peer no longer takes data on this stream, so its queue is dropped; otherwise the loop
      // would pick it again forever.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (it != send_.end()) send_.erase(it);
        continue;
      }
      FailLocked(LibError(static_cast<int>(n)), true, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)), "");
      return;
    }
    // ngtcp2 may take fewer bytes than offered, so sent advances by what it took. The end counts
    // as sent only if everything queued went in.
    if (ndata >= 0 && it != send_.end()) {
      SendStream& st = it->second;
      st.sent += static_cast<std::uint64_t>(ndata);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.sent == st.queued) st.fin_sent = true;
    }
    if (n == 0) {
      congested = true;
      break;
    }
    SendPacketLocked(buf.data(), static_cast<std::size_t>(n));
  }
  // Datagrams are not tried once the streams have used up the room. A false result also covers a
  // failed connection, so the last loop is skipped then too.
  if (!congested) congested = !WriteQueuedDatagramsLocked(ts);
  // Acknowledgements, control frames, probes.
  while (!congested && !closed_) {
    // Stream id -1 asks for a packet without new stream data.
    ngtcp2_ssize n = write(-1, nullptr, 0, NGTCP2_WRITE_STREAM_FLAG_NONE, nullptr);
    if (n < 0) {
      FailLocked(LibError(static_cast<int>(n)), true, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)), "");
      return;
    }
    if (n == 0) break;
    SendPacketLocked(buf.data(), static_cast<std::size_t>(n));
  }
  // Tells ngtcp2's pacing when this burst went out; without it packets would not be spread over
  // time.
  if (!closed_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Returns true when the queue was emptied and false when ngtcp2 had no room or the connection
// failed. Callers have to check closed_ to tell those two apart.
bool Connection::WriteQueuedDatagramsLocked(std::uint64_t ts, bool defer) {
  if (dgram_queue_.empty()) return true;
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool progressed = false;
  bool room = true;
  while (!dgram_queue_.empty()) {
    std::span<const std::uint8_t> d = dgram_queue_.Front();
    ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    ++callback_depth_;
    // Each attempt uses a new id, even for a datagram tried before. That does no harm, as
    // LostDatagram ignores the id.
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_dgram_id_++, &v,
                                                 d.empty() ? 0 : 1, ts);
    --callback_depth_;
    if (n < 0) {
      // Such a datagram will not become sendable by waiting, so it is dropped and counted; left at
      // the front it would block all those behind it.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        ++stats_.datagrams_dropped;
        dgram_queue_.Pop();
        progressed = true;
        continue;
      }
      FailLocked(LibError(static_cast<int>(n)), true, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)), "");
      return false;
    }
    // A packet can be produced without the datagram in it when other frames took the space. The
    // datagram then stays at the front for the next pass.
    if (accepted) {
      ++stats_.datagrams_sent;
      dgram_queue_.Pop();
      progressed = true;
    }
    if (n == 0) {
      room = false;
      break;
    }
    SendPacketLocked(buf.data(), static_cast<std::size_t>(n), defer);
  }
  if (progressed) dgram_room_.notify_all();
  return room;
}

// Zero means no datagram can be sent now: the connection is closed, not yet connected, or the peer
// accepts none.
std::size_t Connection::MaxDatagramPayloadLocked() {
  if (closed_ || !handshake_done_) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // Short header: flags, destination id, packet number (up to 4), AEAD tag;
  // then the DATAGRAM frame's type and length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  // With a path of 1200 bytes and an 8-byte destination id the overhead is 1+8+4+16+1+2 = 32,
  // leaving 1168. If the peer's frame limit is 65535, its share is 65526 and the path decides.
  // Both subtractions stop at zero so that small values do not wrap around.
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t by_path = path > overhead ? path - overhead : 0;
  std::uint64_t frame = remote->max_datagram_frame_size;
  std::uint64_t by_peer = frame > 9 ? frame - 9 : 0;  // type byte and up to 8 length bytes
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_peer));
}

std::size_t Connection::MaxDatagramPayload() {
  std::lock_guard lock(mu_);
  return MaxDatagramPayloadLocked();
}

// Tells what the peer announced, without looking at closed_, so the answer stays the same after a
// close.
bool Connection::PeerAcceptsDatagrams() {
  std::lock_guard lock(mu_);
  if (!handshake_done_ || !conn_) return false;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  return remote && remote->max_datagram_frame_size > 0;
}

// Has to be asked before a write, since the write itself puts bytes in flight. Nothing in flight
// means no earlier packet has set a loss timer that the transport could be waiting on.
bool Connection::StartsBurstLocked() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight == 0;
}

void Connection::ArmLossTimerLocked() {
  // Not the connection's whole expiry: that is the pacing deadline of the
  // datagram just sent, which concerns no one while nothing is queued.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  core_->WakeBy(stat.loss_detection_timer, true);
}

// Uses the same test for unfinished streams as WritePendingLocked, so the two need to change
// together.
bool Connection::HasQueuedSends() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!dgram_queue_.empty()) return true;
  for (const auto& [id, s] : send_)
    if (s.sent < s.queued || (s.fin && !s.fin_sent)) return true;
  return false;
}

// With more set, the packet may be held back so that it leaves together with those that follow;
// the final call of a series has to pass false to release them. The lock is passed down because
// the inner call may release it.
Error Connection::SendDatagram(std::span<const std::span<const std::uint8_t>> parts, bool more) {
  std::unique_lock lock(mu_);
  Error err = SendDatagramLocked(lock, parts, more);
  // What was held back for this packet leaves now, whatever became of it
  // (refused, queued). A packet that left with the lock released found
  // nothing held.
  if (!more && lock.owns_lock()) FlushDeferredLocked();
  return err;
}

// May return with the lock released, which the caller has to check before touching guarded state.
// On a closed connection the error that ended it is returned.
Error Connection::SendDatagramLocked(std::unique_lock<SpinningRecursiveMutex>& lock,
                                     std::span<const std::span<const std::uint8_t>> parts, bool defer) {
  if (closed_) return err_;
  if (!handshake_done_) return Error::New("quic: datagram before the handshake");
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return ErrDatagramsUnsupported;
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  // Checked before queueing, so the sender hears of an oversized datagram at once instead of
  // having it dropped later.
  if (size > MaxDatagramPayloadLocked()) return ErrDatagramTooLarge;
  auto enqueue = [&]() -> Error {
    const bool was_empty = dgram_queue_.empty();
    if (!dgram_queue_.Push(parts)) {
      ++stats_.datagrams_dropped;
      return ErrDatagramQueueFull;
    }
    // The transport's thread drains the whole queue once woken.
    if (was_empty) core_->Wake();
    return {};
  };
  // A direct send is allowed only while the queue is empty, as it would otherwise overtake older
  // datagrams.
  if (!dgram_queue_.empty() || parts.size() > kMaxVecs) {
    // In line behind the queue, which acknowledgements read since it last
    // stopped may have made room for: what fits leaves now, from here.
    Error err = enqueue();
    const std::uint64_t ts = Now();
    const bool burst_start = StartsBurstLocked();
    WriteQueuedDatagramsLocked(ts, defer);
    if (closed_) return err_;
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (burst_start) ArmLossTimerLocked();
    return err;
  }
  // ngtcp2 takes no empty pieces (it asserts on them): they are left out.
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  std::size_t nvecs = 0;
  for (auto p : parts) {
    // The bound holds because longer lists took the branch above. If every piece is empty, nvecs
    // is 0 and an empty datagram is sent.
    if (!p.empty()) vecs[nvecs++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  std::uint64_t ts = Now();
  const bool burst_start = StartsBurstLocked();
  ++callback_depth_;
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_dgram_id_++, vecs.data(),
                                               nvecs, ts);
  --callback_depth_;
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) return ErrDatagramTooLarge;
    if (n == NGTCP2_ERR_INVALID_STATE) return ErrDatagramsUnsupported;
    FailLocked(LibError(static_cast<int>(n)), true, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)), "");
    return err_;
  }
  std::size_t len = static_cast<std::size_t>(n);
  if (len > 0) {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // A packet that has to wait or join others is handed over here, and clearing len marks it as
    // dealt with. Otherwise it is sent at the end, after the lock is released.
    if (!SendsAtOnceLocked(defer)) {
      SendPacketLocked(buf.data(), len, defer);
      len = 0;
    }
  }
  Error err;
  // Without acceptance the datagram is queued, even if a packet carrying other frames was produced
  // and still has to go out.
  if (accepted) {
    ++stats_.datagrams_sent;
  } else {
    err = enqueue();
  }
  // Done before the unlock below, since it reads ngtcp2's state.
  if (burst_start) ArmLossTimerLocked();
  if (len > 0) {
    // The system call (which on loopback delivers the packet too) is made
    // outside the connection's lock, so a thread reading for the connection
    // does not wait for it; the send lock keeps the connection's packets in
    // the order they were written.
    std::lock_guard order(send_mu_);
    // Copied because remote_ may not be read once the lock is gone. The mutex is recursive, so a
    // caller that already held it still holds it after this unlock.
    const sockaddr_storage to = remote_;
    lock.unlock();
    core_->Send(to, buf.data(), len);
  }
  return err;
}

void Connection::NudgeReceiveLeader() { core_->NudgeLeader(); }

bool Connection::OnReceiveLeaderThread() const { return core_->OnLeaderThread(); }

ReceiveLead::ReceiveLead(Connection& c) : core_(c.core_) {}

ReceiveLead::~ReceiveLead() {
  if (held_) core_->Unlead(generation_);
}

// A lead held earlier may have ended since, so its generation is checked with the transport before
// it is trusted; otherwise a new one is requested.
bool ReceiveLead::Take() {
  if (held_ && core_->Leads(generation_)) return true;
  held_ = core_->TryLead(&generation_);
  return held_;
}

// Flushes first, because packets deferred to the leader would otherwise sit unsent while it waits.
bool ReceiveLead::Wait() {
  if (!held_) return false;
  core_->FlushAsLeader();
  return core_->WaitAsLeader(generation_);
}

bool ReceiveLead::Drive() {
  if (held_ && core_->DriveAsLeader()) return true;
  // With held_ cleared, the destructor does not try to hand back a lead that no longer exists.
  held_ = false;  // the transport has stopped, and the lead with it
  return false;
}

void ReceiveLead::Leave() {
  if (held_) core_->LeaveAsLeader();
}

// True means there was room at that moment; another sender may take it before the caller sends.
// False means the connection closed or the context ended.
bool Connection::WaitDatagramRoom(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The weak pointer keeps the subscription from prolonging the connection's life. Taking mu_
  // before notifying ensures the signal cannot fall between a waiter's test and its sleep, where
  // it would be lost.
  Subscription sub = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->dgram_room_.notify_all();
    }
  });
  dgram_room_.wait(lock, [&] { return closed_ || ctx.Done() || dgram_queue_.size() < kMaxQueuedDatagrams; });
  return !closed_ && !ctx.Done();
}

Result<std::int64_t> Connection::OpenBidiStream() {
  std::lock_guard lock(mu_);
  if (closed_) return err_;
  std::int64_t id = -1;
  // Does not wait: when the peer's stream limit is used up, this returns an error at once.
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    return Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
  }
  // Creates an empty entry, which marks the stream as open for WriteStream. Without it the first
  // write would fail as closed.
  send_[id];
  return id;
}

Result<std::int64_t> Connection::OpenUniStream() {
  std::lock_guard lock(mu_);
  if (closed_) return err_;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return Errorf("quic: open stream: {}", ngtcp2_strerror(rv));
  }
  send_[id];
  return id;
}

// Copies the data and returns without waiting for it to be sent. The amount queued is not limited
// here, so a fast writer has to limit itself.
Error Connection::WriteStream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  std::lock_guard lock(mu_);
  if (closed_) return err_;
  auto it = send_.find(stream_id);
  if (it == send_.end()) {
    // A peer-initiated bidirectional stream we answer on.
    if (ngtcp2_conn_is_local_stream(conn_, stream_id)) return Error::New("quic: stream closed");
    it = send_.emplace(stream_id, SendStream{}).first;
  }
  SendStream& s = it->second;
  if (s.fin) return Error::New("quic: write after the end of the stream");
  if (!data.empty()) {
    s.chunks.emplace_back(data.begin(), data.end());
    s.queued += data.size();
  }
  // An empty write with fin set is valid and sends just the end of the stream.
  s.fin = fin;
  core_->Wake();
  return {};
}

// Ends both directions and discards queued data that has not been sent. For a stream opened here,
// later writes then fail as closed.
void Connection::ShutdownStream(std::int64_t stream_id, std::uint64_t app_code) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  send_.erase(stream_id);
  ngtcp2_conn_shutdown_stream(conn_, stream_id, app_code);
  core_->Wake();
}

// Stops the receiving half alone; the send entry stays, so a reply can still be written. The wake
// gets the request to the peer written soon.
void Connection::StopReading(std::int64_t stream_id, std::uint64_t app_code) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, stream_id, app_code);
  core_->Wake();
}

}  // namespace norvale::orvik::quic
