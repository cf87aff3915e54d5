// The credentials an enrolment produces are enough for a session: the client
// certificate made from the stored private key, with the endpoint key pinned,
// completes a QUIC handshake and the CONNECT-IP request with a MASQUE server
// that presents the key the registration API handed out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/network/http/client.h"
#include "orvik/api/certificate.h"
#include "orvik/config/credentials.h"
#include "orvik/internal/connect_tunnel.h"
#include "orvik/internal/quic/quic_config.h"
#include "orvik/internal/quic/tls_config.h"
#include "orvik/libtunnel/enroll.h"
#include "testing/https/loopback_network.h"
#include "testing/masque/masque_server.h"
#include "testing/registration/registration_api.h"

namespace norvale::orvik::libtunnel {
namespace {

TEST(EnrolledCredentials, CompleteAHandshakeWithTheMasqueServer) {
  // The loaded configuration is process-wide, so it is reset before and after to keep this test
  // apart from others.
  config::ResetConfigForTesting();
  testing::TestKey endpoint_key = testing::MakeEcKey();
  // One key pair serves both sides: the MASQUE server presents it, and the registration API below
  // hands out its public half. The pinned handshake can succeed only if enrolment carries that key
  // through unchanged.
  auto masque = testing::MasqueServer::Start(testing::MakeCertificate(endpoint_key, 7, false), endpoint_key.private_der);
  ASSERT_TRUE(masque.ok()) << masque.error().text();

  auto api = testing::RegistrationApi::Start({.endpoint_public_key = endpoint_key.public_der});
  testing::LoopbackNetwork net;
  auto client = network::Client::ForTesting(net.Source(), {}, api->ca_pem());
  // The empty name, locale and model take the defaults.
  auto doc = EnrollWithClient(Context::Background(), client, "", "", "", {.origin = api->origin()});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  // An Error is true on failure, so false means the document was accepted; AppConfig() then
  // returns it.
  ASSERT_FALSE(config::LoadConfig(*doc));

  // What a session start does with the credentials.
  const config::Config creds = config::AppConfig();
  auto priv = creds.GetEcPrivateKey();
  ASSERT_TRUE(priv.ok()) << priv.error().text();
  auto peer = creds.GetEcEndpointPublicKey();
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  auto chain = api::GenerateCert(*priv, priv->PublicKey());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  auto tls = quic::PrepareTlsConfig(*priv->Sec1Der(), *peer->PkixDer(), *chain, "masque.test");
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  const sockaddr_storage server_address = (*masque)->address();
  // Enrolment strips the port from the endpoint, so the port the test server listens on is
  // supplied here, converted from network byte order.
  auto endpoint = config::SelectEndpointFromConfig(ntohs(reinterpret_cast<const sockaddr_in*>(&server_address)->sin_port));
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, which lets the kernel pick a free one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  {
    // The inner block destroys the tunnel and the transport before the socket they use is closed
    // below.
    auto transport = quic::Transport::New(fd);
    ASSERT_TRUE(transport.ok()) << transport.error().text();
    auto tunnel = connectTunnel(Context::Background(), *tls, quic::DefaultQuicConfig(30s, 1200), "https://masque.test",
                                *endpoint, **transport);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
    EXPECT_EQ(tunnel->response.status, 200);
    // Status 200 alone does not show that the client identified itself, so the server's record is
    // checked for the certificate.
    EXPECT_TRUE((*masque)->record().client_certificate_presented);
    // Closing goes from the inside out: the CONNECT-IP stream, the QUIC connection, the transport
    // and last the descriptor.
    tunnel->ip->Close();
    tunnel->quic->Close(0, "connect-ip tunnel closed");
    (*transport)->Close();
  }
  close(fd);
  EXPECT_EQ(api->Problems(), std::vector<std::string>{});
  config::ResetConfigForTesting();
}

}  // namespace
}  // namespace norvale::orvik::libtunnel
