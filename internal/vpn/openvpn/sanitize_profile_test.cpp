// SanitizeProfile: one row per refusal, plus the accepted shapes that matter
// (CRLF, "--" prefixes, comments in blocks, repeated remotes, transport choice).
#include "internal/vpn/openvpn/sanitize_profile.h"

#include <gtest/gtest.h>

#include <string>

namespace norvale::vpn::openvpn {
namespace {

// Drives SanitizeProfile through a single table in which each row gives a profile, the relay
// address and either the exact error text or the exact result. Most rows share the same remote
// line and CA block and change one thing, so a failure points at one rule. The loop at the end
// runs each row and checks the refusal or the three result fields, never both.
constexpr std::string_view kIP = "203.0.113.7";
// Serves as input and as expected output: a CA block without comments, blank lines or CRs comes
// through unchanged. A row that expects only this text therefore shows that its other directives
// were consumed or dropped.
const std::string kCA = "<ca>\nMIIB1\nMIIB2\n</ca>\n";

// Members left out of a row take the defaults here, so a row names only what it changes.
// Designated initializers must follow the declaration order, so moving a member means reordering
// the rows.
struct Case {
  std::string name;
  std::string profile;
  // Matches the address in the shared remote line. Rows that test the address check itself
  // override it.
  std::string ip = std::string(kIP);
  // Compared as the whole text, so rewording an error in the sanitizer breaks the rows that expect
  // it.
  std::string want_error;  // empty: accepted
  std::string want_kept;
  // The default 0 lies outside the accepted range 1..65535, so an accepted row that forgets its
  // port fails instead of passing unnoticed.
  int want_port = 0;
  std::string want_transport;
};

// All rows live in one test, and the trace set in the loop names the row in each failure message.
TEST(SanitizeProfileTest, Table) {
  // Ends with LF so that rows can append further lines directly. Its port 1194 is the one expected
  // wherever a row adds no other remote.
  const std::string remote = "remote 203.0.113.7 1194\n";
  // The NUL row passes an explicit length of 11, because a string built from the plain literal
  // would end at the NUL after 8 characters and the row would test nothing. The row with joined
  // fields turns "  data-ciphers   AES-256-GCM:AES-128-GCM  " into "data-ciphers
  // AES-256-GCM:AES-128-GCM", while "--cipher" keeps its dashes. Repeating the remote with port
  // 1194 is accepted, but 1194 followed by 443 is refused. For the transport, "remote ... 443 tcp"
  // after "proto udp" gives "tcp4-client", and a later remote without a transport leaves that
  // choice alone.
  const std::vector<Case> cases = {
      {.name = "example",
       .profile = "client\ndev tun\nproto udp\nremote 203.0.113.7 1194\ncipher AES-128-CBC\n<ca>\nMIIB1\nMIIB2\n</ca>\n",
       .want_kept = "cipher AES-128-CBC\n<ca>\nMIIB1\nMIIB2\n</ca>\n",
       .want_port = 1194,
       .want_transport = "udp4"},
      {.name = "invalid server ip", .profile = "proto udp\n" + remote + kCA, .ip = "203.0.113", .want_error = "invalid server IPv4 address"},
      {.name = "ipv6 server ip", .profile = "proto udp\n" + remote + kCA, .ip = "2001:db8::1", .want_error = "invalid server IPv4 address"},
      {.name = "nul", .profile = "proto udp\n" + remote + std::string("cipher A\0B\n", 11) + kCA, .want_error = "invalid profile character"},
      {.name = "cr inside a line", .profile = "proto udp\r\n" + remote + "cipher A\rB\n" + kCA, .want_error = "invalid profile character"},
      {.name = "crlf accepted",
       .profile = "proto udp\r\nremote 203.0.113.7 1194\r\ncipher AES-256-GCM\r\n<ca>\r\nMIIB1\r\n</ca>\r\n",
       .want_kept = "cipher AES-256-GCM\n<ca>\nMIIB1\n</ca>\n",
       .want_port = 1194,
       .want_transport = "udp4"},
      {.name = "nested block", .profile = "proto udp\n" + remote + "<ca>\n<key>\n</key>\n</ca>\n", .want_error = "nested inline block"},
      {.name = "unsupported block", .profile = "proto udp\n" + remote + "<connection>\n</connection>\n" + kCA,
       .want_error = "unsupported inline block <connection>"},
      {.name = "block tag with blanks", .profile = "proto udp\n" + remote + "<ca >\n</ca>\n", .want_error = "unsupported inline block <ca >"},
      {.name = "unknown directive", .profile = "proto udp\n" + remote + "up /bin/sh\n" + kCA,
       .want_error = "unsupported OpenVPN directive up"},
      {.name = "unknown directive with dashes", .profile = "proto udp\n" + remote + "--script-security 3\n" + kCA,
       .want_error = "unsupported OpenVPN directive script-security"},
      {.name = "directive case matters", .profile = "proto udp\n" + remote + "Cipher AES\n" + kCA,
       .want_error = "unsupported OpenVPN directive Cipher"},
      {.name = "proto without argument", .profile = "proto\n" + remote + kCA, .want_error = "invalid proto"},
      {.name = "proto with two arguments", .profile = "proto udp tcp\n" + remote + kCA, .want_error = "invalid proto"},
      {.name = "auth-user-pass with a file", .profile = "proto udp\n" + remote + "auth-user-pass /etc/pass\n" + kCA,
       .want_error = "external credential files prohibited"},
      {.name = "bare auth-user-pass dropped", .profile = "proto udp\n" + remote + "auth-user-pass\n" + kCA,
       .want_kept = kCA, .want_port = 1194, .want_transport = "udp4"},
      {.name = "host instead of ip", .profile = "proto udp\nremote relay.example 1194\n" + kCA,
       .want_error = "profile remote does not match catalogue"},
      {.name = "remote without port", .profile = "proto udp\nremote 203.0.113.7\n" + kCA,
       .want_error = "profile remote does not match catalogue"},
      {.name = "remote with four arguments", .profile = "proto udp\nremote 203.0.113.7 1194 udp x\n" + kCA,
       .want_error = "profile remote does not match catalogue"},
      {.name = "port zero", .profile = "proto udp\nremote 203.0.113.7 0\n" + kCA, .want_error = "invalid server port"},
      {.name = "port too large", .profile = "proto udp\nremote 203.0.113.7 65536\n" + kCA, .want_error = "invalid server port"},
      {.name = "port with sign", .profile = "proto udp\nremote 203.0.113.7 +443\n" + kCA, .want_error = "invalid server port"},
      {.name = "two remotes, different ports", .profile = "proto udp\n" + remote + "remote 203.0.113.7 443\n" + kCA,
       .want_error = "multiple remotes not supported"},
      {.name = "two remotes, same port", .profile = "proto udp\n" + remote + remote + kCA,
       .want_kept = kCA, .want_port = 1194, .want_transport = "udp4"},
      {.name = "quoted kept directive", .profile = "proto udp\n" + remote + "verify-x509-name 'relay one' name\n" + kCA,
       .want_error = "quoted profile directives prohibited"},
      {.name = "backslash in kept directive", .profile = "proto udp\n" + remote + "cipher A\\B\n" + kCA,
       .want_error = "quoted profile directives prohibited"},
      {.name = "quote in a dropped directive is fine", .profile = "proto udp\n" + remote + "route \"x\"\n" + kCA,
       .want_kept = kCA, .want_port = 1194, .want_transport = "udp4"},
      {.name = "no ca", .profile = "proto udp\n" + remote, .want_error = "profile missing complete CA/remote"},
      {.name = "unclosed ca", .profile = "proto udp\n" + remote + "<ca>\nMIIB1\n", .want_error = "profile missing complete CA/remote"},
      {.name = "no remote", .profile = "proto udp\n" + kCA, .want_error = "profile missing complete CA/remote"},
      {.name = "no transport", .profile = remote + kCA, .want_error = "unsupported transport"},
      {.name = "transport case matters", .profile = "proto UDP\n" + remote + kCA, .want_error = "unsupported transport"},
      {.name = "udp6 refused", .profile = "proto udp6\n" + remote + kCA, .want_error = "unsupported transport"},
      {.name = "dashes kept, fields joined by single blanks",
       .profile = "--cipher\tAES-256-GCM\n  data-ciphers   AES-256-GCM:AES-128-GCM  \nproto tcp\n" + remote + kCA,
       .want_kept = "--cipher AES-256-GCM\ndata-ciphers AES-256-GCM:AES-128-GCM\n" + kCA,
       .want_port = 1194,
       .want_transport = "tcp4-client"},
      {.name = "comment inside ca dropped", .profile = "proto udp\n" + remote + "<ca>\n# note\nMIIB1\n; other\n\n</ca>\n",
       .want_kept = "<ca>\nMIIB1\n</ca>\n", .want_port = 1194, .want_transport = "udp4"},
      {.name = "remote's transport wins over proto", .profile = "proto udp\nremote 203.0.113.7 443 tcp\n" + kCA,
       .want_kept = kCA, .want_port = 443, .want_transport = "tcp4-client"},
      {.name = "later remote without transport keeps the earlier",
       .profile = "proto udp\nremote 203.0.113.7 443 tcp-client\nremote 203.0.113.7 443\n" + kCA,
       .want_kept = kCA, .want_port = 443, .want_transport = "tcp4-client"},
      {.name = "later proto replaces", .profile = "proto tcp\nproto udp4\n" + remote + kCA,
       .want_kept = kCA, .want_port = 1194, .want_transport = "udp4"},
      {.name = "all four blocks",
       .profile = "proto tcp4-client\n" + remote + kCA + "<cert>\nC\n</cert>\n<key>\nK\n</key>\n<tls-auth>\nT\n</tls-auth>\n",
       .want_kept = kCA + "<cert>\nC\n</cert>\n<key>\nK\n</key>\n<tls-auth>\nT\n</tls-auth>\n",
       .want_port = 1194,
       .want_transport = "tcp4-client"},
      {.name = "closing tag of another block inside ca", .profile = "proto udp\n" + remote + "<ca>\n</key>\n</ca>\n",
       .want_error = "nested inline block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SanitizeProfile(c.profile, c.ip);
    // A refusal row ends inside this branch, since a failed result holds no profile for the
    // comparisons below to read.
    if (!c.want_error.empty()) {
      // An ASSERT leaves the whole test function, so the rows after a wrongly accepted profile do
      // not run. The EXPECT checks let the loop go on.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    // Must come before the dereferences below. On failure it prints the unexpected refusal, which
    // usually tells which rule rejected the row.
    ASSERT_TRUE(got.ok()) << got.error().text();
    // An exact comparison: it fixes the order of the kept lines, the LF endings and the absence of
    // dropped lines, not just the presence of the kept ones.
    EXPECT_EQ(got->kept, c.want_kept);
    EXPECT_EQ(got->port, c.want_port);
    EXPECT_EQ(got->transport, c.want_transport);
  }
}

}  // namespace
}  // namespace norvale::vpn::openvpn
