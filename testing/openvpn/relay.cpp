/*
 * Runs a real openvpn server in a peer namespace and links the test's own namespace to it. Start
 * writes a login script and a configuration into the options' directory and spawns the server,
 * which Stop or the destructor ends. The configuration binds kRelayAddress, so the peer must hold
 * that address first, which the veth from BuildClientSide provides.
 */
#include "testing/openvpn/relay.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace norvale::testing::openvpn {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::unique_ptr<Relay>> Relay::Start(const netns::PeerNamespace& peer, const TestCA& ca,
                                            RelayOptions options) {
  std::unique_ptr<Relay> relay(new Relay());
  // The argument is moved from here, so the rest reads the relay's own copy through `o`.
  relay->options_ = std::move(options);
  relay->ca_pem_ = ca.cert_pem();
  const RelayOptions& o = relay->options_;
  auto issued = ca.Issue({"relay-1"}, {kRelayAddress});
  if (!issued.ok()) return Errorf("relay certificate: {}", issued.error());

  // The exit status of the last test is the verdict, with 0 accepting the login. User and password
  // stand inside single quotes, so neither may contain one.
  const std::string script = o.dir + "/verify.sh";
  {
    std::ofstream out(script);
    // The login arrives in a file: user on the first line, password on the second.
    out << "#!/bin/sh\n{ read u; read p; } < \"$1\"\n[ \"$u\" = '" << o.user << "' ] && [ \"$p\" = '" << o.password
        << "' ]\n";
  }
  // The server runs the script as a program, which needs the execute bit.
  if (::chmod(script.c_str(), 0700) != 0) return Error::Sys(errno, "chmod " + script);
  const std::string conf = o.dir + "/server.conf";
  {
    std::ofstream out(conf);
    // "via-file" hands the script a file name as its first argument. The exit notice is written
    // for UDP alone, as openvpn refuses it over TCP.
    out << "port 1194\nproto " << o.proto << "\nlocal " << kRelayAddress << "\ndev tun\ntopology subnet\n"
        << "server " << kTunnelNetwork << " 255.255.255.0\n"
        << "dh none\nverify-client-cert none\nscript-security 2\nauth-user-pass-verify " << script
        << " via-file\nkeepalive 10 60\n"
        << (o.proto.starts_with("udp") ? "explicit-exit-notify 1\n" : "") << "verb 3\n"
        << "<ca>\n" << ca.cert_pem() << "</ca>\n<cert>\n" << issued->cert_pem << "</cert>\n<key>\n"
        << issued->key_pem << "</key>\n";
    if (!out) return Error::New("write " + conf);
  }
  const std::string log = o.dir + "/server.log";
  int spawned = 0;
  // The child inherits the network namespace it is spawned in. posix_spawn returns its error
  // number, so that is kept instead of errno. Success means the process exists, not that it
  // listens yet.
  NV_RETURN_IF_ERROR(peer.Run([&] {
    const char* argv[] = {"openvpn", "--config", conf.c_str(), "--log", log.c_str(), nullptr};
    spawned = ::posix_spawn(&relay->pid_, kOpenVpnProgram, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  }));
  if (spawned != 0) return Error::Sys(spawned, "start the relay");
  return relay;
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  // Also keeps -1 away from kill, where it would signal every process the test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Relay::Profile() const {
  const bool udp = options_.proto.starts_with("udp");
  return std::string("client\ndev tun\nproto ") + (udp ? "udp" : "tcp-client") + "\nremote " + kRelayAddress +
         " 1194\n<ca>\n" + ca_pem_ + "</ca>\n";
}

std::string Relay::Log() const { return ReadFile(options_.dir + "/server.log"); }

Error BuildClientSide(const netns::PeerNamespace& peer, const std::string& tun) {
  // Each step builds on the one before: the route needs the veth, and the alias needs the TUN
  // device.
  NV_RETURN_IF_ERROR(netns::PrepareOwnNamespace());
  NV_RETURN_IF_ERROR(netns::AddVeth(kClientLink, kClientPrefix, peer, kPeerLink, kPeerPrefix));
  NV_RETURN_IF_ERROR(netns::Ip({"route", "add", "default", "via", kRelayAddress, "dev", kClientLink}));
  NV_RETURN_IF_ERROR(netns::Ip({"tuntap", "add", "mode", "tun", "name", tun}));
  return netns::SetAlias(tun, "Norvale OpenVPN");
}

// Deleting one end of a veth removes the other too. Results are ignored, so a half-built setup can
// be taken down as well.
void TearDownClientSide(const std::string& tun) {
  (void)netns::Ip({"link", "del", kClientLink});
  (void)netns::Ip({"tuntap", "del", "mode", "tun", "name", tun});
}

}  // namespace norvale::testing::openvpn
