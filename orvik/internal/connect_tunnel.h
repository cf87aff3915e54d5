// One attempt of a MASQUE session's transport: dial QUIC to the endpoint,
// start HTTP/3 with datagrams and the service's extra setting, and open the
// CONNECT-IP stream with an extended CONNECT. What it returns is what the
// CONNECT-IP layer and the packet pumps run on.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "orvik/internal/http3/message.h"
#include "orvik/internal/http3/request_stream.h"
#include "orvik/internal/http3/session.h"
#include "orvik/internal/quic/transport.h"

namespace norvale::orvik {

// The protocol token of the MASQUE service's CONNECT-IP.
inline constexpr char kConnectIpProtocol[] = "cf-connect-ip";
// What a refused client certificate is reported as.
inline constexpr char kLoginFailedText[] =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

// "missing HTTP/3 UDP endpoint"
extern const Error ErrMissingUdpEndpoint;

// The SETTINGS our HTTP/3 client announces: exactly {0x33: 1, 0x276: 1}.
http3::Settings ClientSettings();

struct TunnelConnection {
  // The HTTP/3 client connection; Close ends it with its QUIC connection.
  std::shared_ptr<http3::Session> h3;
  // The CONNECT-IP stream: datagrams and capsules.
  std::shared_ptr<http3::RequestStream> ip;
  // The answer to the extended CONNECT (any 2xx).
  http3::Response response;
  std::shared_ptr<quic::Connection> quic;
};

// The endpoint is the MASQUE service's UDP address; without one the attempt
// fails with ErrMissingUdpEndpoint. `connect_uri` is an https URI without
// template variables. On failure everything made is closed (code 0, reason
// "connect-ip dial failed" once the QUIC connection exists).
Result<TunnelConnection> connectTunnel(const Context& ctx, const quic::TlsConfig& tls, const quic::QuicConfig& quic,
                                       std::string_view connect_uri, const std::optional<sockaddr_storage>& endpoint,
                                       quic::Transport& transport);

// The extended CONNECT for `connect_uri`: :method CONNECT, :protocol
// "cf-connect-ip", :scheme https, :authority and :path from the URI.
Result<http3::Request> ConnectIpRequest(std::string_view connect_uri);

}  // namespace norvale::orvik
