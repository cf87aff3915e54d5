// The scripted attribution back end served over the HTTPS test server, so the
// real library reaches it through the binding's own transport: every request
// the server takes on one of the back end's routes is handed to the back end as
// a host transport would hand it, and its answer is written back. A send
// failure the back end is scripted to give closes the connection unanswered.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "mivo/testing/backend/scripted_backend.h"
#include "testing/https/test_server.h"

namespace norvale::mivo::testing {

// A name the test server's certificate covers.
inline constexpr std::string_view kBackendHost = "backend.norvale.test";

// The back end's own routes and the event batch route.
inline constexpr std::string_view kEventBatchRoute = "/v1/events/batch";

inline void ServeBackend(norvale::testing::TestServer& server, ::mivo::testing::ScriptedBackend& backend,
                         std::initializer_list<std::string_view> paths = {::mivo::testing::kBootstrapRoute,
                                                                          ::mivo::testing::kSdkConfigRoute,
                                                                          ::mivo::testing::kPrivacyCodeRoute,
                                                                          kEventBatchRoute}) {
  for (std::string_view path : paths) {
    server.Handle(std::string(path), [&backend](const norvale::testing::RecordedRequest& r,
                                                norvale::testing::ResponseWriter& w) {
      std::string block;
      for (const auto& [name, value] : r.headers.Fields()) block += name + ": " + value + "\r\n";
      const std::string url = backend.origin() + r.target;
      const ::mivo::RawRequest raw{
          .method = r.method,
          .url = url,
          .header_block = block,
          .body = ::mivo::ByteView(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()),
      };
      ::mivo::RawResult result = backend.send(raw);
      const auto* response = std::get_if<::mivo::RawResponse>(&result);
      if (response == nullptr) {
        w.CloseConnection();
        return;
      }
      norvale::network::Header headers;
      std::string_view rest(reinterpret_cast<const char*>(response->headers.data()), response->headers.size());
      while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
        headers.Add(std::move(name), std::string(value));
      }
      w.WriteHead(static_cast<int>(response->status), headers, response->body.size());
      w.Write(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    });
  }
}

}  // namespace norvale::mivo::testing
