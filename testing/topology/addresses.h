// The addresses of the client/peer test topology, all from the documentation
// ranges. The client's veth is its physical adapter; the peer holds the
// gateway, the on-link resolver, the registration and MASQUE stand-ins and the
// "outside" hosts.
#pragma once

namespace norvale::testing::topology {

// The veth pair: the client's end and the peer's.
inline constexpr char kClientLink[] = "nvphys0";
inline constexpr char kPeerLink[] = "nvgw0";

inline constexpr char kClientV4[] = "198.51.100.2";
inline constexpr char kGatewayV4[] = "198.51.100.1";
inline constexpr char kClientV6[] = "2001:db8:1::2";
inline constexpr char kGatewayV6[] = "2001:db8:1::1";

// The resolver on the link (the gateway) and one outside.
inline constexpr char kLinkResolver[] = "198.51.100.1";
inline constexpr char kOutsideResolver[] = "203.0.113.53";
// TCP echo (port 7), UDP echo (port 7) and ICMP echo.
inline constexpr char kOutsideHost[] = "203.0.113.10";
// TCP echo (port 7) over IPv6.
inline constexpr char kOutsideV6Host[] = "2001:db8:2::10";
// What both resolvers answer to every A query.
inline constexpr char kResolverAnswer[] = "203.0.113.10";

// The stand-ins: registration over HTTPS, MASQUE on UDP 443, both on the
// gateway's address.
inline constexpr int kRegistrationPort = 8443;
inline constexpr int kMasquePort = 443;
inline constexpr int kEchoPort = 7;
// The MASQUE session's TLS server name and CONNECT-IP target.
inline constexpr char kMasqueServerName[] = "masque.test";
inline constexpr char kMasqueConnectUri[] = "https://masque.test";

}  // namespace norvale::testing::topology
