// The library transport's per-request cost against the loopback HTTPS fixture:
// every request on a fresh connection (keep-alive off, as the transport sends),
// beside a bare libcurl handle that reuses its connection for every request.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include "mivo/windows/winhttp_transport.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace {

using namespace mivo;
using namespace mivo::windows;

// Serves a fixed 512-byte body, small enough that the connection and the request dominate the cost
// and not the data. The caller owns the server and must keep it alive while requests run.
std::unique_ptr<norvale::testing::TestServer> start_server() {
  auto server = norvale::testing::TestServer::Start();
  server->Handle("/small", norvale::testing::Reply(200, std::string(512, 'x')));
  return server;
}

void BM_TransportFreshConnection(benchmark::State& state) {
  // The transport is given this server's own CA, so the HTTPS handshake can be verified against
  // the fixture's certificate.
  auto server = start_server();
  auto transport = WinHttpTransport::for_test(PlainHttpPolicy::https_only, server->ca_pem(), TransportTimeouts{},
                                              literal_addresses_only);
  // Built once outside the loop, so parsing the URL is not timed.
  const HttpRequest request = *http_request_new(HttpMethod::get, server->URL("/small"), {}, {});
  for (auto _ : state) {
    TransportResult r = transport->send(request);
    if (!std::holds_alternative<HttpResponse>(r)) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}

// libcurl treats any other return value than the number of bytes offered as a write error. Without
// a callback it would print each body to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_CurlReusedConnectionBaseline(benchmark::State& state) {
  auto server = start_server();
  CURL* h = curl_easy_init();
  const std::string url = server->URL("/small");
  // The blob's data field is a plain void pointer, hence the const_cast. CURL_BLOB_COPY makes
  // libcurl keep its own copy of the certificate.
  curl_blob ca{const_cast<char*>(server->ca_pem().data()), server->ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  // The handle keeps its connection between calls, so the first iteration pays for the TCP and TLS
  // handshakes and the later ones can skip them.
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
  }
  curl_easy_cleanup(h);
}

BENCHMARK(BM_TransportFreshConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlReusedConnectionBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
