/*
 * Reads the utmp file record by record, keeps the user entries whose process still runs, and
 * derives the session facts from their host fields. The machine and the user question share this
 * reader and the same test for a remote host; they differ in which entries count. The file is read
 * afresh on each call, so no state is kept.
 */
#include "mivo/windows/session_facts.h"

#include <signal.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace mivo::windows {
namespace {

struct Entry {
  int pid = 0;
  std::string host;
};

// Live USER_PROCESS entries; none when the file cannot be read.
std::optional<std::vector<Entry>> live_entries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<Entry> out;
  struct utmp record {};
  constexpr std::size_t kMaxRecords = 65'536;  // bounds a hostile or runaway file
  // A partial record at the end fails the read and is dropped.
  for (std::size_t i = 0; i < kMaxRecords && in.read(reinterpret_cast<char*>(&record), sizeof record); ++i) {
    if (record.ut_type != USER_PROCESS || record.ut_pid <= 0) continue;
    // Signal 0 delivers nothing and only probes the pid; EPERM means the process exists under
    // another user, so it counts as live.
    if (kill(record.ut_pid, 0) != 0 && errno != EPERM) continue;
    // A host that fills ut_host has no terminating null.
    out.push_back({record.ut_pid, std::string(record.ut_host, strnlen(record.ut_host, sizeof record.ut_host))});
  }
  return out;
}

}  // namespace

bool utmp_host_is_remote(std::string_view host) {
  if (host.empty()) return false;
  // An X display: ":N", ":N.S", or "host:N" written by display managers for a local seat.
  if (host.front() == ':') return false;
  return true;
}

SessionFacts machine_session_facts(const std::string& utmp_path) {
  const auto entries = live_entries(utmp_path);
  if (!entries) return {false, SessionProtocol::unknown};
  if (entries->empty()) return {false, SessionProtocol::none};
  for (const Entry& e : *entries) {
    if (utmp_host_is_remote(e.host)) return {true, SessionProtocol::rdp};
  }
  return {false, SessionProtocol::console};
}

SessionFacts user_session_facts(const std::string& utmp_path, int session_id,
                                std::optional<std::string_view> ssh_connection) {
  SessionFacts facts{ssh_connection.has_value() && !ssh_connection->empty(), SessionProtocol::unknown};
  const auto entries = live_entries(utmp_path);
  if (!entries) return facts;
  for (const Entry& e : *entries) {
    if (e.pid != session_id) continue;
    const bool remote = utmp_host_is_remote(e.host);
    // An SSH connection stays decisive here: with host ":0" the result is remote, yet the protocol
    // is console.
    facts.remote_session = facts.remote_session || remote;
    facts.protocol = remote ? SessionProtocol::rdp : SessionProtocol::console;
    break;
  }
  return facts;
}

}  // namespace mivo::windows
