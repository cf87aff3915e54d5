// A small rtnetlink client: request/dump over a route socket (a dump that the
// kernel marks interrupted by a concurrent change is run again from the start)
// and a multicast listener thread for change notifications. Everything the IP
// Helper layer reads from the kernel goes through here.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::iphelper {

// Runs one NLM_F_DUMP request of `type` whose body is `body` (an ifinfomsg,
// ifaddrmsg or rtmsg). `restart` is called before every attempt (so the caller
// drops rows of an interrupted one), `on_message` for each answer message.
Error NetlinkDump(std::uint16_t type, std::span<const std::uint8_t> body, const std::function<void()>& restart,
                  const std::function<void(const nlmsghdr*)>& on_message);

// Sends one request with NLM_F_ACK (or a plain get answered by one message)
// and calls `on_message` for each answer message.
Error NetlinkRequest(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> body,
                     const std::function<void(const nlmsghdr*)>& on_message);

// Listens to the rtnetlink multicast `groups` (RTMGRP_* bits) on a thread of its
// own and calls `on_message` for every message, or `on_overflow` when the
// kernel dropped messages (ENOBUFS). Destroying the result stops and joins the
// thread (unless called from inside a callback, which only stops it).
Result<std::unique_ptr<Registration>> NetlinkListen(std::uint32_t groups,
                                                    std::function<void(const nlmsghdr*)> on_message,
                                                    std::function<void()> on_overflow);

// Walks the rtattr list that follows a message body of `body_len` bytes.
template <typename F>
void ForEachAttr(const nlmsghdr* h, std::size_t body_len, F&& f);

}  // namespace norvale::iphelper

#include <linux/rtnetlink.h>

namespace norvale::iphelper {

template <typename F>
void ForEachAttr(const nlmsghdr* h, std::size_t body_len, F&& f) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(NLMSG_DATA(h));
  std::size_t total = h->nlmsg_len >= NLMSG_HDRLEN ? h->nlmsg_len - NLMSG_HDRLEN : 0;
  if (total < NLMSG_ALIGN(body_len)) return;
  auto* rta = reinterpret_cast<const rtattr*>(base + NLMSG_ALIGN(body_len));
  int len = static_cast<int>(total - NLMSG_ALIGN(body_len));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(rta);
}

}  // namespace norvale::iphelper
