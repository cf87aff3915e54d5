/*
 * Checks the binding against stub libraries named by the MIVO_STUB macros, and checks status
 * names, C strings and JSON decoding without any library. The load tests compare refusal texts,
 * then ask the loader whether the refused file is still mapped. StubTest loads the working stub
 * for each test and reaches the stub's control functions through a second handle. Its test sets a
 * result, calls through the resolved entry table, and compares the stub's free counter before and
 * after.
 */
#include "internal/mivo/binding.h"

#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

namespace norvale::mivo {
namespace {

using SetResultFn = void (*)(std::int32_t, const char*);
using CountFn = int (*)();

// Whether the file is still mapped into the process.
bool StillLoaded(const char* path) {
  // RTLD_NOLOAD yields a handle only for a file that is already mapped, so the probe cannot load
  // the file itself. Success adds a reference, which the dlclose below gives back to leave the
  // count as it was.
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(LoadTest, RefusesWithExactTexts) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string missing = MIVO_STUB_MISSING;
  const std::string abi2 = MIVO_STUB_ABI2;
  const Case cases[] = {
      {"libmivo_v1.so", "mivo: the library path \"libmivo_v1.so\" is not absolute"},
      {"", "mivo: the library path \"\" is not absolute"},
      {"./lib/x.so", "mivo: the library path \"./lib/x.so\" is not absolute"},
      {abi2, "mivo: " + abi2 + " implements interface version 2, this wrapper needs 1"},
  };
  for (const auto& c : cases) {
    auto lib = Load(c.path);
    ASSERT_FALSE(lib.ok()) << c.path;
    EXPECT_EQ(lib.error().text(), c.want);
  }
  // A Library never unloads itself, so the file can only be gone because Load closed its handle
  // when it refused the version.
  EXPECT_FALSE(StillLoaded(abi2.c_str()));

  // The first missing name is reported, though the service never calls it,
  // with the loader's own text after it.
  auto lib = Load(missing);
  ASSERT_FALSE(lib.ok());
  // Only the start is compared in full, because the rest is the dynamic loader's own wording.
  const std::string prefix = "mivo: " + missing + " does not export mivo_claim_installer_token: ";
  EXPECT_EQ(lib.error().text().substr(0, prefix.size()), prefix);
  EXPECT_NE(lib.error().text().find("undefined symbol: mivo_claim_installer_token"), std::string::npos);
  EXPECT_FALSE(StillLoaded(missing.c_str()));

  auto absent = Load("/nonexistent/libmivo_v1.so");
  ASSERT_FALSE(absent.ok());
  // Searching backwards from position 0 can match only at 0, so this is a "starts with" test.
  EXPECT_EQ(absent.error().text().rfind("mivo: load /nonexistent/libmivo_v1.so: ", 0), 0u)
      << absent.error().text();
  EXPECT_NE(absent.error().text().find("No such file"), std::string::npos);
}

TEST(LoadTest, BesideTheProgram) {
  const std::string stub = MIVO_STUB_OK;
  // The stub's folder stands in for the program's, so joining it with the file name must give back
  // the stub's path exactly.
  const std::string folder = stub.substr(0, stub.rfind('/'));
  auto lib = LoadBeside(folder + "/norvale-service", "libmivo_stub_ok.so");
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  EXPECT_EQ(lib->Path(), stub);
  // A relative program path yields a relative library path, which is refused.
  auto rel = LoadBeside("norvale-service", "libmivo_v1.so");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().text(), "mivo: the library path \"libmivo_v1.so\" is not absolute");
}

TEST(StatusTest, NamesAndCarriedStatus) {
  // The gap and negative values pin the fallback: 17 lies just past not_found and is printed as a
  // number, and INT32_MIN must print with its sign although it has no positive counterpart.
  const std::pair<Status, const char*> cases[] = {
      {0, "ok"},          {1, "invalid_argument"},       {6, "timeout"},       {13, "reentrant"},
      {16, "not_found"},  {15, "unsafe_data_directory"}, {17, "status_17"},    {42, "status_42"},
      {-1, "status_-1"},  {INT32_MIN, "status_-2147483648"},
  };
  for (const auto& [s, name] : cases) {
    EXPECT_EQ(StatusName(s), name);
    EXPECT_EQ(StatusError(s).text(), std::string("mivo: ") + name);
  }
  // Two layers of wrapping make the lookup walk the causes. The check against 1 shows that it
  // compares the value instead of accepting any status it finds.
  Error wrapped = Wrap(Wrap(StatusError(16), "token hand-off"), "verb");
  EXPECT_TRUE(HasStatus(wrapped, 16));
  EXPECT_FALSE(HasStatus(wrapped, 1));
  EXPECT_EQ(StatusOf(wrapped), 16);
  EXPECT_EQ(StatusOf(Wrap(StatusError(-1), "x")), -1);
  EXPECT_EQ(StatusOf(Error::New("mivo: not_found")), std::nullopt);  // the text alone carries nothing

  Error bad = InvalidArgument("a detail");
  EXPECT_EQ(bad.text(), "mivo: invalid_argument: a detail");
  EXPECT_TRUE(HasStatus(Wrap(bad, "start"), MIVO_INVALID_ARGUMENT));
}

TEST(CStringTest, RefusesEmbeddedNul) {
  // The last letter takes two bytes in UTF-8, so four characters make a length of 5.
  auto ok = CString("caf\xc3\xa9");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "caf\xc3\xa9");
  EXPECT_EQ(std::strlen(ok->c_str()), 5u);
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and hold just "a", which is accepted.
  auto bad = CString(std::string_view("a\0b", 3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "mivo: invalid_argument: a string argument contains a NUL byte");
  EXPECT_TRUE(HasStatus(bad.error(), MIVO_INVALID_ARGUMENT));
}

// A small record for Decode: the 32-bit count gives a range to overflow, and the optional note
// shows that null and absent both read as no value.
struct StartupProbe {
  static constexpr std::string_view kTypeName = "mivo.StartupState";
  std::int64_t schema_version = 0;
  std::uint32_t count = 0;
  std::optional<std::string> note;
};
void DescribeJson(json::Members& m, StartupProbe& r) {
  m.Field("schema_version", r.schema_version).Field("count", r.count).Field("note", r.note);
}

// The result and the free counter live inside the stub, which stays mapped between tests, so tests
// must compare counter differences and not absolute values.
class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = Load(MIVO_STUB_OK);
    ASSERT_TRUE(lib.ok()) << lib.error().text();
    lib_ = *lib;
    // Asking for the copy already mapped makes the control functions act on the same state as
    // lib_. The pointers outlive the dlclose because the reference taken by Load is never
    // released.
    void* h = dlopen(MIVO_STUB_OK, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    set_result_ = reinterpret_cast<SetResultFn>(dlsym(h, "stub_set_result"));
    frees_ = reinterpret_cast<CountFn>(dlsym(h, "stub_free_count"));
    dlclose(h);
  }
  // Fetches the startup text as a client would, with an odd pointer value as a marker to detect a
  // write to the output on failure.
  Result<std::string> GetStartup() {
    char* out = reinterpret_cast<char*>(0x1);  // must stay untouched on failure
    Status s = lib_.Proc<HandleTextFn>(Entry::GetStartupState)(1, &out);
    if (s != MIVO_OK) {
      EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    }
    // On failure null is passed in place of the marker, which is not a real allocation.
    return lib_.Take(s, s == MIVO_OK ? out : nullptr);
  }
  Library lib_;
  SetResultFn set_result_ = nullptr;
  CountFn frees_ = nullptr;
};

TEST_F(StubTest, TakeFreesOnceAndOnlyAfterSuccess) {
  EXPECT_EQ(lib_.Path(), MIVO_STUB_OK);
  EXPECT_EQ(lib_.Proc<AbiVersionFn>(Entry::AbiVersion)(), 1u);

  int before = frees_();
  set_result_(0, R"({"schema_version":1})");
  auto text = GetStartup();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"schema_version":1})");
  EXPECT_EQ(frees_(), before + 1);

  // A zero status with a null result: an empty text, and the free still runs.
  set_result_(0, nullptr);
  text = GetStartup();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
  EXPECT_EQ(frees_(), before + 2);
  // Empty text is no JSON document, so this fails in the first read, before a schema version can
  // be compared.
  auto decoded = Decode<StartupProbe>(*text);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text().rfind("mivo: decode mivo.StartupState: ", 0), 0u) << decoded.error().text();

  // A failed call: the status error, nothing freed.
  set_result_(2, "unused");
  text = GetStartup();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "mivo: not_ready");
  EXPECT_EQ(frees_(), before + 2);
}

TEST(DecodeTest, SchemaFirstThenRecordAtItsWidth) {
  struct Case {
    const char* doc;
    const char* want;  // "" for success
  };
  // A null version keeps the default 0 and is refused before the wrongly typed count is looked at,
  // while a version given as text already fails in the first read. 4294967296 is one more than a
  // 32-bit count can hold.
  const Case cases[] = {
      {R"({"schema_version":1,"count":7,"extra":{"x":[1]}})", ""},
      {R"({"schema_version":1,"count":7,"note":null})", ""},
      {R"({"schema_version":2,"count":7})", "mivo: mivo.StartupState has schema version 2, this wrapper reads 1"},
      {R"({"count":7})", "mivo: mivo.StartupState has schema version 0, this wrapper reads 1"},
      {R"({"schema_version":null,"count":"secret"})",
       "mivo: mivo.StartupState has schema version 0, this wrapper reads 1"},
      {R"({"schema_version":1,"count":4294967296})", "mivo: decode mivo.StartupState: "},
      {R"({"schema_version":1,"count":-1})", "mivo: decode mivo.StartupState: "},
      {R"({"schema_version":1,"count":1.5})", "mivo: decode mivo.StartupState: "},
      {R"({"schema_version":1,"note":"hidden-value","count":"hidden-value"})", "mivo: decode mivo.StartupState: "},
      {R"({"schema_version":"1"})", "mivo: decode mivo.StartupState: "},
  };
  for (const auto& c : cases) {
    auto r = Decode<StartupProbe>(c.doc);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().text();
      EXPECT_EQ(r->count, 7u);
      EXPECT_FALSE(r->note.has_value());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.doc;
    const std::string& got = r.error().text();
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    // An expected text ending in ": " is only a prefix, so some detail must follow it.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_GT(got.size(), std::strlen(c.want));
    }
    EXPECT_EQ(got.find("hidden-value"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace norvale::mivo
