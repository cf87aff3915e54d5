#include "orvik/internal/connect_tunnel.h"

#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/quic/close_error.h"

namespace norvale::orvik {

const Error ErrMissingUdpEndpoint = Error::Sentinel("missing HTTP/3 UDP endpoint");

namespace {

constexpr std::string_view kAccessDenied = "tls: access denied";

bool MentionsAccessDenied(const Error& err) { return err.text().find(kAccessDenied) != std::string::npos; }

Error LoginFailed(const Error& cause) { return Error::WithCauses(kLoginFailedText, {cause}); }

}  // namespace

http3::Settings ClientSettings() {
  return {{.id = http3::kSettingH3Datagram, .value = 1}, {.id = http3::kSettingMasqueClient, .value = 1}};
}

Result<http3::Request> ConnectIpRequest(std::string_view uri) {
  constexpr std::string_view kScheme = "https://";
  if (!uri.starts_with(kScheme)) return Error::New("connect-ip URI must be an https URI");
  if (uri.find_first_of("{}") != std::string_view::npos) return Error::New("connect-ip URI template has variables");
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path[0] == '?') path = std::string("/").append(path);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Error::New("connect-ip URI has no valid host");
  }
  http3::Request r;
  r.method = "CONNECT";
  r.protocol = kConnectIpProtocol;
  r.scheme = "https";
  r.authority = std::string(authority);
  r.path = std::move(path);
  // RFC 9484 needs the Capsule Protocol. No user-agent field is sent (the
  // empty user agent) and no accept-encoding (compression off).
  r.headers = {{"capsule-protocol", "?1"}};
  return r;
}

Result<TunnelConnection> connectTunnel(const Context& ctx, const quic::TlsConfig& tls, const quic::QuicConfig& quic,
                                       std::string_view connect_uri, const std::optional<sockaddr_storage>& endpoint,
                                       quic::Transport& transport) {
  if (!endpoint) return ErrMissingUdpEndpoint;
  auto request = ConnectIpRequest(connect_uri);
  if (!request.ok()) return request.error();

  // The tunnel reads only CONNECT-IP's capsules; any other is skipped as it
  // arrives, whatever its length.
  auto h3 = std::make_shared<http3::Session>(http3::SessionOptions{
      .settings = ClientSettings(),
      .capsule_types = {connectip::kCapsuleAddressAssign, connectip::kCapsuleAddressRequest,
                        connectip::kCapsuleRouteAdvertisement}});
  auto conn = transport.Dial(ctx, *endpoint, tls, quic, h3);
  if (!conn.ok()) {
    // A refused client certificate reaches us after our side of the handshake
    // finished, so it ends the dial itself.
    if (MentionsAccessDenied(conn.error())) return LoginFailed(conn.error());
    return conn.error();
  }

  auto dial = [&](http3::Response* response) -> Result<std::shared_ptr<http3::RequestStream>> {
    auto settings = h3->WaitPeerSettings(ctx);
    if (!settings.ok()) return settings.error();
    // The server's extended-CONNECT setting is not required; its datagram one is.
    if (http3::FindSetting(*settings, http3::kSettingH3Datagram).value_or(0) != 1) {
      return Error::New("connect-ip: server didn't enable HTTP/3 datagram support");
    }
    // HTTP/3 datagrams ride on QUIC DATAGRAM frames: announcing the one
    // without the other is a settings error (RFC 9297 §2.1.1).
    if (!(*conn)->PeerAcceptsDatagrams()) {
      return Errorf("{}: server enabled HTTP/3 datagrams without QUIC datagram support", http3::ErrSettings);
    }
    auto stream = h3->RoundTrip(ctx, *request, response);
    if (!stream.ok()) return stream.error();
    if (response->status < 200 || response->status > 299) {
      (*stream)->Close();
      return Errorf("connect-ip: server responded with {}", http3::StatusText(response->status));
    }
    return stream;
  };
  TunnelConnection out;
  auto stream = dial(&out.response);
  if (!stream.ok()) {
    (*conn)->Close(0, "connect-ip dial failed");
    if (MentionsAccessDenied(stream.error())) return LoginFailed(stream.error());
    return Errorf("failed to dial connect-ip: {}", stream.error());
  }
  out.h3 = std::move(h3);
  out.ip = std::move(*stream);
  out.quic = std::move(*conn);
  return out;
}

}  // namespace norvale::orvik
