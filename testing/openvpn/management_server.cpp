// The scripted management stand-in (see management_server.h).
#include "testing/openvpn/management_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace norvale::testing::openvpn {

// Bounds WaitForRead and WaitForClose, so a client that stays silent makes them return false
// instead of hanging the test.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Binds and listens before the thread starts, so a client can connect as soon as this returns: the
// kernel queues the connection until Serve accepts it. On an error return the destructor closes
// the listening socket.
Result<std::unique_ptr<ScriptedManagementServer>> ScriptedManagementServer::Listen(int port, std::string password) {
  std::unique_ptr<ScriptedManagementServer> s(new ScriptedManagementServer());
  s->password_ = std::move(password);
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Error::Sys(errno, "management server");
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_fd_, 4) != 0)
    return Error::Sys(errno, "management server");
  // With port 0 the kernel picks a free port, and reading the bound address back tells which one.
  socklen_t len = sizeof addr;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The thread keeps a raw pointer. The object stays at its heap address when the unique_ptr
  // moves, and the destructor joins the thread before the members go.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

ScriptedManagementServer::~ScriptedManagementServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Both sockets are shut down first and closed after the join. Closing earlier would free
  // descriptor numbers that Serve may still be using.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  CloseConnection();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (conn_fd_ >= 0) ::close(conn_fd_);
}

void ScriptedManagementServer::Serve() {
  for (;;) {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again while no client has come.
    int n = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (n > 0) break;
  }
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    std::lock_guard lock(mu_);
    conn_fd_ = fd;
    accepted_ = true;
  }
  changed_.notify_all();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Taken after the read returns, so a blocked read does not hold up the waiting methods.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      peer_closed_ = true;
      changed_.notify_all();
      return;
    }
    reads_.emplace_back(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

bool ScriptedManagementServer::WaitAccepted(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return accepted_; });
}

bool ScriptedManagementServer::Send(std::string_view text) {
  // Sends outside the lock, so Serve can go on recording while a send blocks.
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = conn_fd_;
  }
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ScriptedManagementServer::AllRead() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& r : reads_) all += r;
  return all;
}

bool ScriptedManagementServer::WaitForRead(std::string_view text) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kWaitLimit, [&] {
    // Joined afresh on each wake, so a text split over two reads is still found. AllRead would
    // lock mu_ a second time here.
    std::string all;
    for (const auto& r : reads_) all += r;
    return all.find(text) != std::string::npos;
  });
}

bool ScriptedManagementServer::WaitForClose() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kWaitLimit, [&] { return peer_closed_; });
}

std::vector<std::string> ScriptedManagementServer::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

bool ScriptedManagementServer::PasswordMatched() {
  std::string all = AllRead();
  // The newline is part of the comparison, so "abcd" does not pass for "abc". Nothing waits here:
  // before the line has arrived the result is false.
  return all.starts_with(password_ + "\n");
}

void ScriptedManagementServer::CloseConnection() {
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

}  // namespace norvale::testing::openvpn
