// Fuzz target for the JSON readers and writer: arbitrary bytes go through the
// lenient and the strict reader, into a raw value and into a typed record; every
// failure must carry one of the documented kinds, and whatever is accepted must
// write back to bytes that read again and write to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace norvale::json {
namespace {

struct Inner {
  std::string mode = "fastest";
  std::optional<std::int64_t> limit;
};
void DescribeJson(Members& m, Inner& i) {
  m.Field("mode", i.mode);
  m.Field("limit", i.limit, kOmitEmpty);
}

struct Record {
  bool flag = true;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  int i32 = 0;
  double d = 0;
  std::string text;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, bool> flags;
  std::map<std::string, Value> config;
  RawJson raw;
};
void DescribeJson(Members& m, Record& r) {
  m.Field("flag", r.flag);
  m.Field("i64", r.i64);
  m.Field("u64", r.u64);
  m.Field("i32", r.i32);
  m.Field("d", r.d);
  m.Field("text", r.text, kOmitEmpty);
  m.Field("inner", r.inner);
  m.Field("list", r.list, kOmitEmpty);
  m.Field("flags", r.flags, kOmitEmpty);
  m.Field("config", r.config, kOmitEmpty | kSortKeys);
  m.Field("raw", r.raw, kOmitEmpty);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckKind(const Error& err) {
  Check(Is(err, ErrSyntax) || Is(err, ErrTooDeep) || Is(err, ErrTooLarge) || Is(err, ErrWrongType) ||
        Is(err, ErrUnknownMember) || Is(err, ErrRepeatedMember));
}

void RunValue(std::string_view doc, const ReadOptions& opts) {
  auto v = Parse(doc, opts);
  if (!v.ok()) return CheckKind(v.error());
  for (bool sort : {false, true}) {
    const std::string once = Write(*v, {.sort_keys = sort});
    auto again = Parse(once, {.strict = true, .max_bytes = once.size(), .max_depth = opts.max_depth});
    Check(again.ok());
    Check(Write(*again, {.sort_keys = sort}) == once);
  }
}

void RunRecord(std::string_view doc, const ReadOptions& opts) {
  Record r;
  if (Error err = Read(doc, r, opts)) return CheckKind(err);
  const std::string once = Write(r);
  Record back;
  Check(!Read(once, back, {.strict = true, .max_bytes = once.size() + 1, .max_depth = 64}));
  Check(Write(back) == once);
}

}  // namespace
}  // namespace norvale::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale::json;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  // The first byte picks a depth bound so both sides of it get exercised.
  const int depth = size > 0 ? 1 + data[0] % 16 : 8;
  for (bool strict : {false, true}) {
    RunValue(doc, {.strict = strict, .max_depth = depth});
    RunRecord(doc, {.strict = strict, .max_depth = depth});
  }
  RunRecord(doc, {.fold_case = true});
  return 0;
}
