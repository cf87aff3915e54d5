// The registration API's documents: request bodies byte for byte, the error
// list's text, and how answers are read.
#include <gtest/gtest.h>

#include "orvik/models/account_data.h"
#include "orvik/models/api_error.h"
#include "orvik/models/requests.h"

namespace norvale::orvik::models {
namespace {

// Compares whole strings, so a changed order, a dropped empty member or a different default makes
// it fail.
TEST(Requests, WrittenInOrderWithEveryMember) {
  Registration reg{.key = "k", .tos = "t", .model = "PC", .serial_number = "s", .locale = "en_US"};
  EXPECT_EQ(json::Write(reg),
            R"({"key":"k","install_id":"","fcm_token":"","tos":"t","model":"PC","serial_number":"s",)"
            R"("os_version":"","key_type":"curve25519","tunnel_type":"wireguard","locale":"en_US"})");

  EXPECT_EQ(json::Write(DeviceUpdate{.key = "pk", .name = "norvale"}),
            R"({"key":"pk","key_type":"secp256r1","tunnel_type":"masque","name":"norvale"})");
  // Without a name the member disappears altogether instead of being written as "".
  EXPECT_EQ(json::Write(DeviceUpdate{.key = "pk"}), R"({"key":"pk","key_type":"secp256r1","tunnel_type":"masque"})");
}

TEST(ApiError, ErrorsAsStringJoinsMessagesInOrder) {
  struct Case {
    const char* name;
    std::vector<ErrorInfo> errors;
    std::string want;
  } cases[] = {
      {.name = "none", .errors = {}, .want = ""},
      {.name = "one", .errors = {{.code = 1, .message = "a"}}, .want = "a"},
      {.name = "two", .errors = {{.code = 1, .message = "a"}, {.code = 2, .message = "b"}}, .want = "a; b"},
      {.name = "an empty message keeps its place", .errors = {{.message = ""}, {.message = "b"}}, .want = "; b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the errors are set; the function does not look at the code or the success flag.
    EXPECT_EQ(ErrorsAsString(APIError{.errors = c.errors}, "; "), c.want);
  }
}

TEST(ApiError, ResultMayBeAnyValue) {
  APIError e;
  // Read returns an error that is true on failure, so ASSERT_FALSE means the document was
  // accepted.
  ASSERT_FALSE(json::Read(R"({"result":[1,{"x":null}],"success":false,"errors":[{"code":1001,"message":"m"}],)"
                          R"("messages":["n"]})",
                          e));
  // Writing the value back shows that the nested array and the null inside it survived reading.
  EXPECT_EQ(json::Write(e.result), R"([1,{"x":null}])");
  EXPECT_EQ(e.errors.at(0).code, 1001);
  EXPECT_EQ(e.messages, std::vector<std::string>{"n"});
}

// Answers are read over what the record holds: unknown members are ignored,
// missing ones keep their values, and a member of another JSON type fails
// however deep it sits.
TEST(AccountData, ReadOverCurrentValues) {
  AccountData reg;
  ASSERT_FALSE(json::Read(R"({"id":"dev","token":"tok","account":{"license":"L","quota":5},"unknown":{"a":[1]},)"
                          R"("config":{"interface":{"addresses":{"v4":"172.16.0.2"}}}})",
                          reg));
  EXPECT_EQ(reg.id, "dev");
  EXPECT_EQ(reg.account.license, "L");
  EXPECT_EQ(reg.config.network_interface.addresses.v4, "172.16.0.2");

  // Starts from the first answer, as a second answer read into the same record would: it names
  // only the peers, and the license, token and interface address must still be there.
  AccountData updated = reg;
  ASSERT_FALSE(json::Read(R"({"config":{"peers":[{"public_key":"P","endpoint":{"v4":"192.0.2.1:0","ports":[443]}}]}})",
                          updated));
  EXPECT_EQ(updated.account.license, "L");
  EXPECT_EQ(updated.token, "tok");
  ASSERT_EQ(updated.config.peers.size(), 1u);
  EXPECT_EQ(updated.config.peers[0].endpoint.ports, std::vector<std::int64_t>{443});
  EXPECT_EQ(updated.config.network_interface.addresses.v4, "172.16.0.2");

  // In order: a string for an integer, a number for a bool, a string for a nested bool, a string
  // inside an integer array, an array for an object, and a fraction for an integer. None is
  // converted, so "1" does not pass for 1 and 1 does not pass for true.
  for (const char* doc : {R"({"place":"1"})", R"({"enabled":1})", R"({"account":{"warp_plus":"yes"}})",
                          R"({"config":{"peers":[{"endpoint":{"ports":["443"]}}]}})", R"({"config":[]})",
                          R"({"place":1.5})"}) {
    SCOPED_TRACE(doc);
    // A fresh record per case, so nothing read by an earlier document carries over.
    AccountData a;
    Error err = json::Read(doc, a);
    EXPECT_TRUE(Is(err, json::ErrWrongType)) << err.text();
  }
}

}  // namespace
}  // namespace norvale::orvik::models
