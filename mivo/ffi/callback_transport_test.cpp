/*
 * Runs CallbackTransport against a fake host whose answers come from a HostScript passed as user
 * data. The fake records what it was given and fills in the scripted reply, and the tests then
 * inspect both the script and the returned result. Separate tests cover the mapping of result
 * codes and sizes, the conversion of the request, and the refusals that must happen before the
 * host is reached.
 */
#include "mivo/ffi/callback_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mivo/ffi/reentrancy_guard.h"

namespace mivo::ffi {
namespace {

using namespace std::chrono_literals;

// What the fake host saw and how it answers.
struct HostScript {
  std::int32_t result = MIVO_SEND_COMPLETE;
  std::uint32_t status = 200;
  std::uint64_t headers_size = 0;
  std::uint64_t body_size = 0;
  int calls = 0;
  bool guard_was_set = false;
  // The pointers in this copy refer to strings local to send, so method, url and headers must not
  // be followed once send has returned. That is why the method text is copied separately.
  cTransportRequest seen{};
  std::string method;
  bool buffers_zero = false;
};

std::int32_t fake_send(void* user_data, const cTransportRequest* request, cTransportResponse* response) {
  auto* s = static_cast<HostScript*>(user_data);
  ++s->calls;
  s->guard_was_set = t_in_host_callback;
  s->seen = *request;
  s->method = request->method;
  // Checks the capacities first; zero then stays true only while each byte read is zero, so both
  // loops stop at the first other value. This has to happen before the memcpy below writes to the
  // headers.
  bool zero = response->headersCapacity == 65536 && response->bodyCapacity == 1048576;
  for (std::uint64_t i = 0; zero && i < response->bodyCapacity; ++i) zero = response->body[i] == 0;
  for (std::uint64_t i = 0; zero && i < response->headersCapacity; ++i) zero = response->headers[i] == 0;
  s->buffers_zero = zero;
  std::memcpy(response->headers, "A: b\r\n", 6);
  response->status = s->status;
  response->headersSize = s->headers_size;
  response->bodySize = s->body_size;
  response->interfaceIndex = 7;
  return s->result;
}

// The limits are chosen for their conversion: the total has a fraction to drop, and 50 days is
// 4,320,000,000 ms, just above the 32-bit maximum of 4,294,967,295.
RawRequest request(std::string_view url = "https://a.example/", std::string_view headers = "") {
  return RawRequest{.method = "GET", .url = url, .header_block = headers, .body = {},
                    .total_timeout = 1999999999ns, .connect_timeout = 50ns * 24 * 3600 * 1'000'000'000LL,
                    .read_write_timeout = 20s};
}

struct ResultCase {
  std::string name;
  std::int32_t result;
  std::uint32_t status;
  std::uint64_t headers_size;
  std::uint64_t body_size;
  // Empty when a response is expected; otherwise the exact fault, status included.
  std::optional<TransportFault> fault;
};

TEST(CallbackTransport, Results) {
  // The sizes come in pairs, at the capacity and one above it. A default TransportFault has to
  // equal the plain failure that send returns. Result 3 keeps its status for 413 but becomes a
  // plain failure for 0.
  const ResultCase cases[] = {
      {.name = "complete", .result = 0, .status = 200, .headers_size = 6, .body_size = 0, .fault = std::nullopt},
      {.name = "headers 65536", .result = 0, .status = 200, .headers_size = 65536, .body_size = 0, .fault = std::nullopt},
      {.name = "headers 65537", .result = 0, .status = 200, .headers_size = 65537, .body_size = 0, .fault = TransportFault{}},
      {.name = "body 1048576", .result = 0, .status = 200, .headers_size = 0, .body_size = 1048576, .fault = std::nullopt},
      {.name = "body 1048577", .result = 0, .status = 200, .headers_size = 0, .body_size = 1048577, .fault = TransportFault{}},
      {.name = "failed", .result = 1, .status = 0, .headers_size = 0, .body_size = 0, .fault = TransportFault{}},
      {.name = "unknown 7", .result = 7, .status = 0, .headers_size = 0, .body_size = 0, .fault = TransportFault{}},
      {.name = "timed out", .result = 2, .status = 0, .headers_size = 0, .body_size = 0, .fault = TransportFault{TransportFaultKind::timeout, 0}},
      {.name = "too large 413", .result = 3, .status = 413, .headers_size = 0, .body_size = 0, .fault = TransportFault{TransportFaultKind::too_large, 413}},
      {.name = "too large 0", .result = 3, .status = 0, .headers_size = 0, .body_size = 0, .fault = TransportFault{}},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostScript script{.result = c.result, .status = c.status, .headers_size = c.headers_size, .body_size = c.body_size};
    CallbackTransport t(fake_send, &script, std::make_shared<std::atomic<bool>>(false));
    RawResult r = t.send(request());
    // The flag must be set while the host runs and cleared again by the time send returns.
    EXPECT_TRUE(script.guard_was_set);
    EXPECT_FALSE(t_in_host_callback);
    EXPECT_TRUE(script.buffers_zero);
    if (c.fault) {
      EXPECT_EQ(std::get<TransportFault>(r), *c.fault);
    } else {
      const RawResponse& response = std::get<RawResponse>(r);
      EXPECT_EQ(response.headers.size(), c.headers_size);
      EXPECT_EQ(response.body.size(), c.body_size);
      EXPECT_EQ(response.interface_index, 7u);
    }
  }
}

TEST(CallbackTransport, RequestRecord) {
  HostScript script;
  // A null closed flag is allowed, and the request still reaches the host.
  CallbackTransport t(fake_send, &script, nullptr);
  (void)t.send(request());
  EXPECT_EQ(script.method, "GET");
  EXPECT_EQ(script.seen.body, nullptr);
  EXPECT_EQ(script.seen.bodySize, 0u);
  EXPECT_EQ(script.seen.timeoutMS, 1999u);
  EXPECT_EQ(script.seen.connectTimeoutMS, 4294967295u);
  EXPECT_EQ(script.seen.readWriteTimeoutMS, 20000u);
}

TEST(CallbackTransport, RefusesWithoutCallingTheHost) {
  HostScript script;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  CallbackTransport t(fake_send, &script, closed);
  // The lengths 12 and 6 are given explicitly because a string_view made from the bare literal
  // would stop at the zero byte and hide it from the test.
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t.send(request(std::string_view("https://a\0b/", 12)))));
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t.send(request("https://a.example/", std::string_view("A: \0\r\n", 6)))));
  // The transport shares this flag, so a change made after construction takes effect on the next
  // send. The call count of zero then covers all three refusals.
  closed->store(true);
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t.send(request())));
  EXPECT_EQ(script.calls, 0);
}

}  // namespace
}  // namespace mivo::ffi
