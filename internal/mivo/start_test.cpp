// Starting a runtime through the stand-in library: the C records it receives,
// the callbacks it makes from its own thread, and the client calls after.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/mivo/client.h"
#include "internal/mivo/testing/stub_library.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::mivo {
namespace {

using namespace std::chrono_literals;

// Finds a function of the stub in the copy that is already loaded; RTLD_NOLOAD never loads one, so
// Load has to come first. The handle is closed at once, and the returned pointer is usable only
// while the library stays loaded.
template <typename Fn>
Fn Sym(const char* name) {
  void* h = dlopen(MIVO_STUB_OK, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}

// Kinds delivered to OnChange, shared with the notifier's thread.
struct Kinds {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::uint32_t> seen;
  // Waits for equality, not inclusion: with {1, 5} wanted, a stray kind that arrives before the
  // match keeps the condition false until the ten seconds are over and the result is false.
  bool WaitFor(std::set<std::uint32_t> want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen == want; });
  }
};

// Loads the stub for each test and sets its scripted results to neutral both before and after,
// because they are held in the shared library and not in the fixture.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = Load(MIVO_STUB_OK);
    ASSERT_TRUE(lib.ok()) << lib.error().text();
    lib_ = *lib;
    set_result_ = Sym<void (*)(std::int32_t, const char*)>("stub_set_result");
    set_start_status_ = Sym<stub_set_start_status_fn>("stub_set_start_status");
    recorded_ = Sym<stub_recorded_fn>("stub_recorded");
    script_ = Sym<stub_script_fn>("stub_script");
    wait_script_ = Sym<stub_wait_script_fn>("stub_wait_script");
    send_again_ = Sym<stub_send_again_fn>("stub_send_again");
    calls_ = Sym<int (*)()>("stub_call_count");
    set_start_status_(MIVO_OK);
    set_result_(MIVO_OK, nullptr);
    script_(nullptr, 0, nullptr, 0, 0);
  }
  void TearDown() override {
    // The script runs on the library's own thread, so it is waited for before its settings are
    // cleared and before the server and transport it uses are destroyed.
    wait_script_();
    set_start_status_(MIVO_OK);
    set_result_(MIVO_OK, nullptr);
    script_(nullptr, 0, nullptr, 0, 0);
  }

  // Options with every plain text filled in, but no callback, evidence or initial customer; tests
  // add or blank what they are about.
  Options Basic() {
    return Options{.server_origin = "https://a.test",
                   .app_key = "nva_key",
                   .app_id = "com.norvale.windows",
                   .app_version = "1.0.9",
                   .data_dir = "/data/attribution",
                   .environment = 3,
                   .key_scope = 2};
  }

  // The order of these members matters: base is built from net and server, so both must be
  // declared before it, and they are destroyed after it.
  std::unique_ptr<testing::TestServer> server = testing::TestServer::Start();
  testing::LoopbackNetwork net;
  BaseTransport base{net.Source(), server->ca_pem()};
  Library lib_;
  void (*set_result_)(std::int32_t, const char*) = nullptr;
  stub_set_start_status_fn set_start_status_ = nullptr;
  stub_recorded_fn recorded_ = nullptr;
  stub_script_fn script_ = nullptr;
  stub_wait_script_fn wait_script_ = nullptr;
  stub_send_again_fn send_again_ = nullptr;
  int (*calls_)() = nullptr;
};

TEST_F(StartTest, RecordsFieldByFieldAndServesTheLibrarysThread) {
  server->Handle("/v1/config", testing::Reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}}));
  const std::string url = server->URL("/v1/config");
  cTransportRequest req{};
  req.structSize = sizeof req;
  req.timeoutMS = 10'000;
  req.method = "GET";
  req.url = url.c_str();
  req.headers = "Accept: application/json";
  // Kind 5 comes twice, and 0 and 64 lie just outside the accepted range 1 to 63. The callback
  // drops those two, so the set of delivered kinds ends up as {1, 5}.
  const std::uint32_t kinds[] = {5, 1, 5, 0, 64};
  script_(kinds, 5, &req, 4096, 4096);

  // Shared with the lambda, since the notifier's thread is detached and may still hold the
  // function when the test body ends.
  auto seen = std::make_shared<Kinds>();
  Options o = Basic();
  o.allow_insecure_loopback = true;
  o.startup_evidence = StartupEvidence{.installer_token = InstallerHandoff{"tok", MIVO_SOURCE_SIGNATURE_TAG}};
  o.on_change = [seen](std::uint32_t kind) {
    std::lock_guard lock(seen->mu);
    seen->seen.insert(kind);
    seen->cv.notify_all();
  };
  auto client = StartWithTransport(lib_, &base, o);
  ASSERT_TRUE(client.ok()) << client.error().text();

  // The request is made on the stub's thread, so its outcome is read only after this wait returns.
  const stub_sent* sent = wait_script_();
  EXPECT_EQ(sent->result, MIVO_SEND_COMPLETE);
  EXPECT_EQ(sent->response.status, 200u);
  // The body is bounded by bodySize and is not assumed to end in a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent->body), sent->response.bodySize), R"({"ok":true})");
  EXPECT_TRUE(seen->WaitFor({1, 5}));

  const stub_record& r = *recorded_();
  EXPECT_EQ(r.structSize, 88u);
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(r.environment, 3u);
  EXPECT_EQ(r.keyScope, 2u);
  // The stub numbers the texts in this order: 0 server origin, 1 app key, 2 app id, 3 app version,
  // 4 data directory, 5 startup evidence, 6 initial customer. text_null is kept beside them
  // because an absent text and an empty one mean different things.
  const char* want[] = {"https://a.test", "nva_key", "com.norvale.windows", "1.0.9", "/data/attribution",
                        R"({"schema_version":1,"installer_token":{"token":"tok","source":"signature_tag"}})"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(r.text_null[i]) << i;
    EXPECT_STREQ(r.text[i], want[i]) << i;
  }
  EXPECT_TRUE(r.text_null[6]);  // no initial customer
  EXPECT_EQ(r.onChange, &norvale_mivo_change_callback);
  EXPECT_EQ(r.transportSize, 24u);
  EXPECT_EQ(r.send, &norvale_mivo_send);
  // Numbers, never pointers, and counted apart.
  EXPECT_NE(r.changeUserData, nullptr);
  // The bound is 1,048,576. Numbers counted up from 1 stay far below it in a test run, while the
  // address of a live object would normally be far above it.
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(r.changeUserData), 1u << 20);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(r.transportUserData), 1u << 20);

  ASSERT_FALSE(client->Shutdown(10s));
  // A late request from the library's worker after shutdown answers 1.
  EXPECT_EQ(send_again_(), MIVO_SEND_FAILED);
  // The stub is still scripted to succeed, so this refusal comes from the client, which remembers
  // its first shutdown.
  EXPECT_EQ(client->Shutdown(10s).text(), "mivo: shutdown");
}

TEST_F(StartTest, WithoutOnChangeOrTransport) {
  // The stub would accept this start, so the error shows that the binding checks the transport
  // itself.
  auto nil = StartWithTransport(lib_, nullptr, Basic());
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().text(), "mivo: invalid_argument: the transport is nil");
  EXPECT_TRUE(HasStatus(nil.error(), MIVO_INVALID_ARGUMENT));

  Options o = Basic();
  o.data_dir = "";
  o.initial_customer_user_id = "cust-1";
  auto client = StartWithTransport(lib_, &base, o);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const stub_record& r = *recorded_();
  // Without on_change the library gets neither a function nor a number.
  EXPECT_EQ(r.onChange, nullptr);
  EXPECT_EQ(r.changeUserData, nullptr);
  EXPECT_EQ(r.flags, 0u);
  // An empty data directory arrives as an empty text, whereas absent evidence in the next slot
  // arrives as null.
  EXPECT_FALSE(r.text_null[4]);
  EXPECT_STREQ(r.text[4], "");
  EXPECT_TRUE(r.text_null[5]);  // no evidence
  EXPECT_STREQ(r.text[6], "cust-1");

  // A failing shutdown still releases the transport.
  set_result_(MIVO_TIMEOUT, nullptr);
  // The timeout is scripted, so the check does not depend on the 1ns really running out.
  EXPECT_EQ(client->Shutdown(1ns).text(), "mivo: timeout");
  set_result_(MIVO_OK, nullptr);
  script_(nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(send_again_(), MIVO_SEND_FAILED);
}

// A start that the library refuses must undo what was set up for it: the transport's number, the
// change number and the notifier's thread. The checks below take them in that order.
TEST_F(StartTest, FailedStartLeavesNothingRegistered) {
  // The count covers the whole process, so the test compares with the value before the start and
  // not with zero.
  const int threads = Notifier::LiveThreads();
  set_start_status_(MIVO_UNSAFE_DATA_DIRECTORY);
  Options o = Basic();
  o.on_change = [](std::uint32_t) {};
  auto client = StartWithTransport(lib_, &base, o);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text(), "mivo: unsafe_data_directory");
  EXPECT_EQ(send_again_(), MIVO_SEND_FAILED);
  // The change number is no longer known: a callback with it does nothing.
  EXPECT_EQ(norvale_mivo_change_callback(recorded_()->changeUserData, 1), 0);
  // The thread is detached and may end after the failed start has returned, so the count is
  // polled, up to 1000 times with at least 1ms between tries.
  for (int i = 0; i < 1000 && Notifier::LiveThreads() != threads; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Notifier::LiveThreads(), threads);

  // A refused option ends the start before the library is called.
  set_start_status_(MIVO_OK);
  // The start status is OK again, so a failure now comes from checking the options and not from
  // the stub.
  o.app_key = std::string("a\0b", 3);
  auto refused = StartWithTransport(lib_, &base, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "mivo: invalid_argument: a string argument contains a NUL byte");
}

TEST_F(StartTest, TrackAndViews) {
  auto client = StartWithTransport(lib_, &base, Basic());
  ASSERT_TRUE(client.ok()) << client.error().text();

  // An equal count after the refused name proves that the library was not called for it.
  int before = calls_();
  EXPECT_EQ(client->Track(std::string("a\0b", 3)).text(),
            "mivo: invalid_argument: a string argument contains a NUL byte");
  EXPECT_EQ(calls_(), before);
  EXPECT_FALSE(client->Track("first_open_ip_t"));
  std::map<std::string, json::Value> props{{"n", 1}};
  EXPECT_FALSE(client->Track("x", &props));
  set_result_(MIVO_INVALID_ARGUMENT, nullptr);
  Error bad = client->Track("bad name");
  // The status survives wrapping, so a caller can add context to an error and still test for its
  // cause.
  EXPECT_TRUE(HasStatus(Wrap(bad, "track"), MIVO_INVALID_ARGUMENT));

  // PAID marks the place of the paid_evidence value, so the text is not valid JSON until with()
  // has filled it in. last_sequence is the largest unsigned 64-bit value, to show that no digits
  // are lost on the way.
  const std::string snapshot = R"({"schema_version":1,"change_sequence":7,"sdk_version":"1.2.3",
    "identity":{"installation_id":null,"key_thumbprint":"kt","credential_protection":"tpm","fraud_confidence":"high",
                "sequence_reserved":10},
    "startup":{"block_reason":null},
    "sdk_config":{"config_version":4,"freshness":"fresh","effective_modules":["events","paid"]},
    "event_runtime":{"active":true,"status":"running","pending_persistence":0,"pending_persistence_capacity":64,
                     "queued_events":2,"blocked_events":0,"last_sequence":18446744073709551615,
                     "last_delivery_code":"ok"},
    "referral_commands":{"pending":0,"incoming_link_rejected":false},
    "referral_state_sync":{"active":false,"pending":false},
    "privacy_support_code":{"protection":"dpapi","registered":true},
    "paid_evidence":PAID,"future_section":{}})";
  // find is case-sensitive, so it passes over "paid" in effective_modules and in the member name
  // and stops at the marker. The work is done on a copy, which leaves the template ready for the
  // next case.
  auto with = [&](const std::string& paid) {
    std::string s = snapshot;
    s.replace(s.find("PAID"), 4, paid);
    return s;
  };
  struct Case {
    std::string paid;
    bool ok;
    bool has_paid;
    std::string error;
  };
  // collections is a 32-bit count: 4294967295 just fits, 4294967296 is one too large, and 1.5 is
  // not a whole number. The last two must fail the whole document instead of wrapping or rounding.
  // A null section is accepted and leaves the member empty.
  const Case cases[] = {
      {"null", true, false, ""},
      {R"({"active":true,"debug_overrides":"route_gate","subjects":[{"purpose":"conversion","event_name":"first_open_ip_t",
          "phase":"collecting","collections":4294967295,"decision_states":[]}]})",
       true, true, ""},
      {R"({"active":true,"subjects":[{"purpose":"install","phase":"p","collections":4294967296}]})", false, false,
       "mivo: decode mivo.DiagnosticSnapshot: "},
      {R"({"active":true,"subjects":[{"purpose":"install","phase":"p","collections":1.5}]})", false, false,
       "mivo: decode mivo.DiagnosticSnapshot: "},
  };
  for (const auto& c : cases) {
    // Kept in a named variable so that the pointer from c_str() stays valid during the call below.
    std::string text = with(c.paid);
    set_result_(MIVO_OK, text.c_str());
    auto snap = client->DiagnosticSnapshot();
    ASSERT_EQ(snap.ok(), c.ok) << c.paid;
    if (!c.ok) {
      // Only the start is compared, which leaves the wording of the detail open.
      EXPECT_EQ(snap.error().text().substr(0, c.error.size()), c.error);
      // "kt" is the key thumbprint in the document above, used here as a probe for leaked content.
      EXPECT_EQ(snap.error().text().find("kt"), std::string::npos);  // never quotes the document
      continue;
    }
    EXPECT_EQ(snap->event_runtime.last_sequence, UINT64_MAX);
    EXPECT_EQ(snap->sdk_config.effective_modules, (std::vector<std::string>{"events", "paid"}));
    EXPECT_EQ(snap->sdk_config.config_version, 4);
    EXPECT_EQ(snap->paid_evidence.has_value(), c.has_paid);
    if (c.has_paid) {
      ASSERT_EQ(snap->paid_evidence->subjects.size(), 1u);
      EXPECT_EQ(snap->paid_evidence->subjects[0].collections, UINT32_MAX);
      EXPECT_EQ(snap->paid_evidence->subjects[0].event_name, "first_open_ip_t");
    }
  }

  // The call succeeds in both of these cases, yet the view is refused: version 2 is not the
  // supported one, and a missing version counts as 0.
  set_result_(MIVO_OK, R"({"schema_version":2,"state":"ready"})");
  EXPECT_EQ(client->StartupState().error().text(), "mivo: mivo.StartupState has schema version 2, this wrapper reads 1");
  set_result_(MIVO_OK, R"({"state":"ready"})");
  EXPECT_EQ(client->AttributionTouch().error().text(),
            "mivo: mivo.AttributionTouch has schema version 0, this wrapper reads 1");
  // change_sequence is left out and the decoding still succeeds, so an absent member is not an
  // error in itself.
  set_result_(MIVO_OK, R"({"schema_version":1,"touch_kind":"referral","acquisition":{"source":"s","medium":"m"}})");
  auto touch = client->AttributionTouch();
  ASSERT_TRUE(touch.ok()) << touch.error().text();
  EXPECT_EQ(touch->acquisition->medium, "m");
  // A failing status comes without a document, and the error is just the status by name.
  set_result_(MIVO_NOT_READY, nullptr);
  EXPECT_EQ(client->StartupState().error().text(), "mivo: not_ready");

  // Back to success, so that the refusal after Shutdown can be put down to the client and not to
  // the stub.
  set_result_(MIVO_OK, nullptr);
  ASSERT_FALSE(client->Shutdown(0ns));
  EXPECT_EQ(client->StartupState().error().text(), "mivo: shutdown");
}

}  // namespace
}  // namespace norvale::mivo
