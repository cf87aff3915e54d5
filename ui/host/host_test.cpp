/*
 * Checks text conversion, window placement, session state and the instance lock, partly by running
 * tables of inputs against expected values. The session tests that need a channel pass FakeScreens
 * to it as its messenger, so they can read the messages sent and make calls in the other
 * direction. They keep the channel in an inner block, so that the checks after it also cover its
 * destructor. The lock tests take real file locks in a temporary folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/ui/fake_screens.h"
#include "ui/host/geometry.h"
#include "ui/host/instance_mutex.h"
#include "ui/host/session_channel.h"
#include "ui/host/text.h"

namespace norvale::ui {
namespace {

using platform::codec::EncodableValue;
using platform::codec::MethodAnswer;

TEST(TextTest, Utf8FromWide) {
  EXPECT_EQ(Utf8FromWide(nullptr), "");
  EXPECT_EQ(Utf8FromWide(u""), "");
  // U+00E9 takes two bytes (C3 A9) and U+20AC three (E2 82 AC), so this covers the lengths below a
  // surrogate pair's four.
  EXPECT_EQ(Utf8FromWide(u"Norvale \u00e9\u20ac"), "Norvale \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(Utf8FromWide(u"\U0001F600"), "\xF0\x9F\x98\x80");  // a surrogate pair
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, 0};
  EXPECT_EQ(Utf8FromWide(lone_high), "");
  EXPECT_EQ(Utf8FromWide(lone_low), "");
}

TEST(TextTest, CommandLineArgumentsDropTheProgramAndBadText) {
  const char* argv[] = {"norvale", "--flag", "caf\xC3\xA9", "bad\xFF", ""};
  // Refused text keeps its slot: the argument ending in FF becomes an empty string, just like the
  // truly empty one after it, so four arguments give four results.
  EXPECT_EQ(CommandLineArguments(5, argv), (std::vector<std::string>{"--flag", "caf\xC3\xA9", "", ""}));
  EXPECT_TRUE(CommandLineArguments(1, argv).empty());
}

TEST(GeometryTest, PlacesTheWindowForDpiAndWorkArea) {
  struct Case {
    const char* name;
    int dpi;
    std::optional<Rect> work;
    // Sizes scale by dpi / 96 and are then cut at the work area's right and bottom edges: 1100
    // becomes 1650 at 144 dpi, and an edge at 1024 leaves 1024 - 10 = 1014. At 120 dpi the origin
    // 10 * 1.25 = 12.5 comes out as 12.
    WindowPlacement want;
  } cases[] = {
      {.name = "96 dpi", .dpi = 96, .work = Rect{0, 0, 1920, 1080}, .want = {{10, 10}, {1100, 720}}},
      {.name = "144 dpi", .dpi = 144, .work = Rect{0, 0, 3840, 2160}, .want = {{15, 15}, {1650, 1080}}},
      {.name = "small work area", .dpi = 96, .work = Rect{0, 0, 1024, 700}, .want = {{10, 10}, {1014, 690}}},
      {.name = "144 dpi on 1920x1200", .dpi = 144, .work = Rect{0, 0, 1920, 1200}, .want = {{15, 15}, {1650, 1080}}},
      {.name = "work area left edge unused", .dpi = 96, .work = Rect{500, 500, 1024, 700}, .want = {{10, 10}, {1014, 690}}},
      {.name = "no monitor info", .dpi = 120, .work = std::nullopt, .want = {{12, 12}, {1375, 900}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceWindow(kWindowOrigin, kWindowSize, c.dpi, c.work), c.want) << c.name;
  }
  // The minimum follows the same scale: at 168 dpi the factor is 1.75, so 480 by 600 becomes 840
  // by 1050.
  EXPECT_EQ(MinimumTrackSize(96), (Size{480, 600}));
  EXPECT_EQ(MinimumTrackSize(120), (Size{600, 750}));
  EXPECT_EQ(MinimumTrackSize(168), (Size{840, 1050}));
  // The rectangle holds edges, not a size, and is not scaled again: 1750 - 100 = 1650 and 1130 -
  // 50 = 1080.
  EXPECT_EQ(SuggestedPlacement(Rect{100, 50, 1750, 1130}), (WindowPlacement{{100, 50}, {1650, 1080}}));
}

TEST(SessionTest, ChangeCodesDecideAway) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> codes;
    // Both flags start false. Lock, disconnect, unlock, connect sends true at the lock and false
    // only at the connect, because the disconnect holds the away state over the unlock.
    std::vector<bool> sent;  // the "away" values sent, in order
  } cases[] = {
      {.name = "lock then unlock", .codes = {kSessionLock, kSessionUnlock}, .sent = {true, false}},
      {.name = "locked and disconnected",
       .codes = {kSessionLock, kConsoleDisconnect, kSessionUnlock, kConsoleConnect},
       .sent = {true, false}},
      {.name = "remote disconnect", .codes = {kRemoteDisconnect, kRemoteConnect}, .sent = {true, false}},
      {.name = "double lock", .codes = {kSessionLock, kSessionLock}, .sent = {true}},
      {.name = "logon, logoff, remote control",
       .codes = {kSessionLogon, kSessionLogoff, kSessionRemoteControl, 0, 99},
       .sent = {}},
  };
  for (const Case& c : cases) {
    testing::FakeScreens screens;
    {
      SessionChannel channel(screens, SessionFlags{}, [] { return false; });
      for (std::uint32_t code : c.codes) channel.HandleSessionChange(code);
    }
    std::vector<bool> sent;
    for (const auto& call : screens.Invocations(kSessionChannel)) {
      EXPECT_EQ(call.method, "away") << c.name;
      // std::get throws when the argument is not a bool, so a wrong type fails the test too.
      sent.push_back(std::get<bool>(call.arguments));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_TRUE(screens.Violations().empty()) << c.name;
  }
}

TEST(SessionTest, InitialQuery) {
  struct Case {
    const char* name;
    // The level 2 row carries values that would set both flags at level 1, so it shows that the
    // level alone rules them out. Rows without a level rely on SessionInfo's default being 1.
    Result<SessionInfo> query;
    SessionFlags want;
  } cases[] = {
      {.name = "fails", .query = Error::New("no session bus"), .want = {}},
      {.name = "level 2", .query = SessionInfo{.level = 2, .session_flags = 0, .connect_state = 4}, .want = {}},
      {.name = "flags 0 is locked", .query = SessionInfo{.session_flags = 0}, .want = {.locked = true}},
      {.name = "flags 1 is unlocked", .query = SessionInfo{.session_flags = 1}, .want = {}},
      {.name = "flags -1 is unknown", .query = SessionInfo{.session_flags = -1}, .want = {}},
      {.name = "disconnected", .query = SessionInfo{.session_flags = 1, .connect_state = 4}, .want = {.disconnected = true}},
  };
  for (const Case& c : cases) EXPECT_EQ(InitialSessionFlags(c.query), c.want) << c.name;
}

TEST(SessionTest, AnswersTheScreens) {
  testing::FakeScreens screens;
  // Captured by reference, so that flipping it later shows that the channel asks anew on a call
  // instead of keeping an earlier answer.
  bool focused = false;
  {
    SessionChannel channel(screens, InitialSessionFlags(Error::New("no bus")), [&] { return focused; });
    const int away = screens.Call(kSessionChannel, "isAway", EncodableValue());
    EXPECT_EQ(screens.AnswerOf(away)->value, EncodableValue(false));
    channel.HandleSessionChange(kSessionLock);
    // The argument 1 makes no difference: the handler looks at the method name alone.
    EXPECT_EQ(screens.AnswerOf(screens.Call(kSessionChannel, "isAway", 1))->value, EncodableValue(true));
    // Another window in front.
    EXPECT_EQ(screens.AnswerOf(screens.Call(kSessionChannel, "isFocused", EncodableValue()))->value,
              EncodableValue(false));
    focused = true;
    EXPECT_EQ(screens.AnswerOf(screens.Call(kSessionChannel, "isFocused", EncodableValue()))->value,
              EncodableValue(true));
    // "away" goes only from the channel to the screens, so a call the other way is unknown to the
    // handler.
    EXPECT_EQ(screens.AnswerOf(screens.Call(kSessionChannel, "away", true))->kind, MethodAnswer::Kind::kNotImplemented);
  }
  EXPECT_FALSE(screens.HasHandler(kSessionChannel));
  EXPECT_TRUE(screens.Violations().empty());
}

class InstanceMutexTest : public ::testing::Test {
 protected:
  InstanceMutexTest() {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/norvale-uimutex-XXXXXX";
    // Going on with an empty dir_ would make InstanceLockPath choose the fallback folder instead
    // of the test's own.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~InstanceMutexTest() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstanceMutexTest, SecondInstanceInTheSameSession) {
  const InstanceScope scope{.runtime_dir = dir_, .session_id = "c2", .display = ":0", .uid = ::getuid()};
  InstanceMutex first = CreateInstanceMutex(scope);
  EXPECT_FALSE(first.second());
  EXPECT_TRUE(first.lock.valid());
  // A flock belongs to the open file, not to the process, so a second open conflicts even within
  // this one process, as long as `first` still holds its descriptor.
  InstanceMutex second = CreateInstanceMutex(scope);
  EXPECT_EQ(second.last_error, kErrorAlreadyExists);
  EXPECT_FALSE(second.lock.valid());
  // Another login session runs beside it.
  InstanceScope other = scope;
  other.session_id = "c3";
  EXPECT_FALSE(CreateInstanceMutex(other).second());
  // The file stays, private, after the first lets go.
  const std::string path = *InstanceLockPath(scope);
  first.lock.Reset();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Closing the descriptor freed the lock, so the leftover file alone does not block a new first
  // instance.
  EXPECT_FALSE(CreateInstanceMutex(scope).second());
}

TEST_F(InstanceMutexTest, NamesAndFallbackFolder) {
  // With no runtime folder and no session id the path takes both fallbacks, the private folder and
  // the display, and ":1/x" becomes "_1_x".
  InstanceScope scope{.display = ":1/x", .uid = ::getuid(), .fallback_parent = dir_};
  auto path = InstanceLockPath(scope);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, dir_ + "/norvale-ui-" + std::to_string(::getuid()) + "/Norvale.UI.v1.display-_1_x.lock");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/norvale-ui-" + std::to_string(::getuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symlinked or shared folder is refused, and the program runs as the first.
  std::filesystem::remove_all(dir_ + "/norvale-ui-" + std::to_string(::getuid()));
  ::mkdir((dir_ + "/elsewhere").c_str(), 0700);
  // The link's target is a 0700 folder of the same user, so only the link itself can cause the
  // refusal.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/norvale-ui-" + std::to_string(::getuid())).c_str()), 0);
  EXPECT_FALSE(InstanceLockPath(scope).ok());
  InstanceMutex m = CreateInstanceMutex(scope);
  EXPECT_FALSE(m.second());
  EXPECT_FALSE(m.lock.valid());
  ::unlink((dir_ + "/norvale-ui-" + std::to_string(::getuid())).c_str());
  ::mkdir((dir_ + "/norvale-ui-" + std::to_string(::getuid())).c_str(), 0777);
  ::chmod((dir_ + "/norvale-ui-" + std::to_string(::getuid())).c_str(), 0777);
  // The chmod is there because the umask may take bits from mkdir's 0777. With group and other
  // bits set, the folder is refused.
  EXPECT_FALSE(InstanceLockPath(scope).ok());
}

}  // namespace
}  // namespace norvale::ui
