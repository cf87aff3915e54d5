// The latency probe's window and range, measured on a fake clock through a
// dialer seam: the dialer stands for the relay and says how long it took.
#include "internal/network/http/probe.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/network/http/limits.h"

namespace norvale::network {
namespace {

// Tests the probe without a network or real waiting. WithDialer puts a lambda in place of the
// dialer, the lambda advances a FakeClock by the time the connect should take, and Probe reads
// that clock through its context before and after the dial. A successful dial returns one end of a
// local socket pair, made here, since Probe resets the connection and needs a real descriptor.
OwnedFd ConnectedSocket() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  return OwnedFd(fds[0]);
}

// Transports whose probe dialer runs `dial` with the clock the test advances.
Transports WithDialer(DialFunc dial) {
  return Transports{.probe_dialer = [dial](const Context&, bool) -> Result<DialFunc> { return dial; }};
}

TEST(Probe, KeepsOnlyConnectTimesFromOneTo2000Milliseconds) {
  struct Case {
    const char* name;
    Duration connect;  // how long the relay takes to accept
    bool fails = false;
    std::int64_t want;
  };
  // Times are cut to whole milliseconds before the range check: 999us becomes 0 and is too short,
  // while 2000ms + 999us becomes 2000 and still counts. 2.5 s lies inside the 3 s window, so that
  // connect succeeds and is dropped for its length alone. The refused case takes a usable 5 ms,
  // which shows that a failed connect is not timed.
  const Case cases[] = {
      {.name = "under a millisecond", .connect = 999us, .want = 0},
      {.name = "one millisecond", .connect = 1ms, .want = 1},
      {.name = "truncated, not rounded", .connect = 41ms + 999us, .want = 41},
      {.name = "2000 ms", .connect = 2000ms + 999us, .want = 2000},
      {.name = "2001 ms", .connect = 2001ms, .want = 0},
      {.name = "2.5 s", .connect = 2500ms, .want = 0},
      {.name = "refused", .connect = 5ms, .fails = true, .want = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto via = WithDialer([&](const Context&, std::string_view network, std::string_view address) -> Result<OwnedFd> {
      EXPECT_EQ(network, "tcp4");
      EXPECT_EQ(address, "192.0.2.1:443");
      clock.Advance(c.connect);
      if (c.fails) return Error::New("connect: connection refused");
      return ConnectedSocket();
    });
    auto got = Probe(Context::Background(clock), "192.0.2.1:443", true, via);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Probe, ConnectGetsAThreeSecondWindow) {
  FakeClock clock;
  SteadyTime start = clock.Steady();
  auto via = WithDialer([&](const Context& ctx, std::string_view, std::string_view) -> Result<OwnedFd> {
    EXPECT_EQ(ctx.Deadline(), start + kProbeWindow);
    // Moving the clock right up to the deadline is enough to expire the window's context.
    clock.Advance(kProbeWindow);  // the relay never answers
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    return ctx.Err();
  });
  auto got = Probe(Context::Background(clock), "192.0.2.1:443", false, via);
  // Only the window has run out, not the caller's context, so the result is latency 0 and no
  // error.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, 0);
}

TEST(Probe, CallerCancellationIsAnError) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto via = WithDialer([&](const Context& dial_ctx, std::string_view, std::string_view) -> Result<OwnedFd> {
    clock.Advance(10ms);
    // This cancels the caller's context, from which the dial's context derives. Probe checks the
    // caller's context after the dial and returns its error in place of a 0.
    cancel();
    return dial_ctx.Err();
  });
  auto got = Probe(ctx, "192.0.2.1:443", true, via);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

TEST(Probe, DialerErrorPassesThrough) {
  const Error no_adapter = Error::Sentinel("discover underlying network: no physical default route");
  // Fails while the dialer is being obtained, before any connect, and the same sentinel has to
  // reach the caller.
  Transports via{.probe_dialer = [&](const Context&, bool bound) -> Result<DialFunc> {
    EXPECT_TRUE(bound);
    return no_adapter;
  }};
  auto got = Probe(Context::Background(), "192.0.2.1:443", true, via);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(no_adapter));
}

}  // namespace
}  // namespace norvale::network
