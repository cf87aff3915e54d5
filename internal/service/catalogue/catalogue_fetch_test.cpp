// The catalogue end to end: the provider's download through the service's HTTP
// client against the local HTTPS fixture, at the 8 MiB limit and one byte
// over, with a failing status and with an answer that does not come.
#include <gtest/gtest.h>

#include <future>

#include "internal/network/http/client_fixture.h"
#include "internal/service/catalogue/catalogue_doc.h"
#include "internal/service/catalogue/download.h"
#include "internal/service/catalogue/provider.h"

namespace norvale::catalogue {
namespace {

using testdoc::Row;

// A valid catalogue of exactly `size` bytes: the banner line carries the padding.
std::string CatalogueOfSize(std::size_t size) {
  const std::string rows = testdoc::Document(std::vector<Row>{{.host = "big"}});
  std::string doc = "*" + std::string(size - rows.size() - 3, '=') + "\r\n" + rows;
  EXPECT_EQ(doc.size(), size);
  return doc;
}

class CatalogueFetchTest : public network::ClientTest {
 protected:
  std::string host = fmt::format("catalogue.norvale.test:{}", server->port());
  network::Transports via = Via();
  Provider provider{{.download = [this](const Context& ctx, bool bound) {
    return DownloadCatalogue(ctx, bound, host, via);
  }}};
};

TEST_F(CatalogueFetchTest, Answers) {
  struct Case {
    const char* name;
    testing::Handler handler;
    std::string want_id;
    std::string want_err;  // the end of the error's text
  };
  const Case cases[] = {
      {.name = "exactly 8 MiB", .handler = testing::Reply(200, CatalogueOfSize(kCatalogueLimit)), .want_id = "big"},
      {.name = "one byte over", .handler = testing::Reply(200, CatalogueOfSize(kCatalogueLimit + 1)),
       .want_err = "response exceeds size limit"},
      {.name = "status other than 200", .handler = testing::Reply(503, testdoc::Document(std::vector<Row>{{}})),
       .want_err = "upstream HTTP request failed: 503 Service Unavailable"},
      {.name = "not a catalogue", .handler = testing::Reply(200, "<html></html>"),
       .want_err = "catalogue contains no servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Handle(std::string(kCataloguePath), c.handler);
    Provider fresh{{.download = [this](const Context& ctx, bool bound) {
      return DownloadCatalogue(ctx, bound, host, via);
    }}};
    auto got = fresh.Catalogue(Context::Background(), true);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().id, c.want_id);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().text().ends_with(c.want_err)) << got.error().text();
    }
  }
  const auto requests = server->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/iphone/");
}

TEST_F(CatalogueFetchTest, SlowAnswerEndsWithTheCallersContext) {
  auto gate = std::make_shared<testing::Gate>();
  server->Handle(std::string(kCataloguePath), testing::ReplyStalled(1000, 10, gate));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] { return provider.Catalogue(c, true); });
  ASSERT_TRUE(server->WaitForRequests(1));
  cancel();
  auto got = call.get();
  gate->Open();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().text();

  // Nothing was kept, so the next call downloads again.
  server->Handle(std::string(kCataloguePath), testing::Reply(200, testdoc::Document(std::vector<Row>{{.host = "a"}})));
  auto again = provider.Catalogue(Context::Background(), true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->front().id, "a");
  EXPECT_EQ(server->Requests().size(), 2u);
}

}  // namespace
}  // namespace norvale::catalogue
