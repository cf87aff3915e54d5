// Cost of reading documents: the strict check plus typed decoding of a 1 MiB
// document beside nlohmann parsing the same bytes, and the worst cases the
// limits allow (100 levels of nesting, 50,000 members in one object, long
// strings full of escapes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/writer.h"

namespace {

using namespace mivo;

// One list element of the large document. It mixes text, numbers, a flag, an optional, a list, a
// map and an enumeration, so that typed decoding has varied work to do in each element.
struct BenchItem {
  std::string id;
  std::uint32_t count = 0;
  std::int64_t delta = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  TextMap params;
  TouchKind kind = TouchKind::referral;

  static constexpr std::string_view wire_name = "BenchItem";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("id", &BenchItem::id),       member("count", &BenchItem::count),
                      member("delta", &BenchItem::delta), member("flag", &BenchItem::flag),
                      member("note", &BenchItem::note),   member("tags", &BenchItem::tags),
                      member("params", &BenchItem::params), member("kind", &BenchItem::kind)};
  }
};

struct BenchDoc {
  std::uint32_t schema_version = 1;
  std::vector<BenchItem> items;
  static constexpr std::string_view wire_name = "BenchDoc";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("schema_version", &BenchDoc::schema_version),
                      wire::member("items", &BenchDoc::items)};
  }
};

struct MapDoc {
  TextMap params;
  static constexpr std::string_view wire_name = "MapDoc";
  static constexpr auto wire_members() { return std::tuple{wire::member("params", &MapDoc::params)}; }
};

struct TextDoc {
  std::string text;
  static constexpr std::string_view wire_name = "TextDoc";
  static constexpr auto wire_members() { return std::tuple{wire::member("text", &TextDoc::text)}; }
};

// Builds the text on the first call and keeps it in a function-local static, so the three 1MiB
// benchmarks read identical bytes. The callers pass it as an argument to run_decode, which puts
// the building before the timed loop.
const std::string& one_mib_document() {
  static const std::string text = [] {
    BenchDoc doc;
    std::size_t i = 0;
    std::string out;
    while (true) {
      BenchItem item;
      // Starting at 1,000,000 keeps the number at seven digits for i below 9,000,000, so these ids
      // all have 4 + 7 + 26 = 37 characters.
      item.id = "ins_" + std::to_string(1'000'000 + i) + "0123456789abcdef0123456789";
      item.count = static_cast<std::uint32_t>(i * 7);
      item.delta = -static_cast<std::int64_t>(i);
      item.flag = i % 2 == 0;
      // Items 0, 3, 6 and so on carry a note with a two-byte UTF-8 character, quotes and a line
      // break, which need escaping when written. The others leave it empty, so both cases occur
      // throughout the text.
      if (i % 3 == 0) item.note = "caf\xC3\xA9 \"quoted\" line\nbreak";
      item.tags = {"alpha", "beta", "gamma"};
      item.params = {{"campaign", "spring"}, {"medium", "link"}, {"source", "friend"}};
      item.kind = i % 2 ? TouchKind::paid : TouchKind::referral;
      doc.items.push_back(std::move(item));
      ++i;
      // Each size check writes the whole document again, so it runs once per 256 items instead of
      // after each one. The loop ends at the first batch that reaches 1,048,576 - 4,096 =
      // 1,044,480 bytes, and the result can pass that mark by up to a batch.
      if (i % 256 == 0) {
        out = wire::write_document(doc);
        if (out.size() >= (1u << 20) - 4096) break;
      }
    }
    return out;
  }();
  return text;
}

// Even levels open an array and odd levels an object with the single member k. The second loop
// runs backwards so that each closer matches the opener of its level: nested(3) gives [{"k":[1]}].
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += "1";
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

// Multiplying by 7919, which shares no factor with 50,000, visits each remainder exactly once, so
// the names are all distinct but out of order: 0, 7919, 15838, and for i = 7 it is 55,433 - 50,000
// = 5433. The largest product, 49,999 * 7919 = 395,942,081, still fits a 32-bit int. A factor
// sharing a divisor with 50,000 would repeat names.
std::string many_members() {
  std::string s = "{\"params\":{";
  for (int i = 0; i < 50'000; ++i) {
    if (i) s += ",";
    s += "\"member_" + std::to_string(i * 7919 % 50'000) + "\":\"value\"";
  }
  return s + "}}";
}

std::string escaped_string() {
  std::string s = "{\"text\":\"";
  while (s.size() < 512 * 1024) s += "\\n\\t\\\"\\\\\\u00e9\\ud83d\\ude00 plain ";
  return s + "\"}";
}

// Only the loop over state is timed, so callers prepare their text beforehand. DoNotOptimize keeps
// the compiler from dropping a decode whose result is otherwise unused. The byte total, iterations
// times text size, lets the library report throughput, which makes inputs of different sizes
// comparable.
void run_decode(benchmark::State& state, const std::string& text, auto decode) {
  for (auto _ : state) benchmark::DoNotOptimize(decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Aborts when decoding fails, since an early refusal would otherwise be timed as if it were a full
// decode.
void BM_StrictCheckAndDecode_1MiB(benchmark::State& state) {
  run_decode(state, one_mib_document(), [](const std::string& t) {
    auto doc = wire::json_decode_document<BenchDoc>(t, limits::kReferralState);
    if (!doc) std::abort();
    return doc->items.size();
  });
}
// Runs the check alone on the text that BM_StrictCheckAndDecode_1MiB uses, so the gap between the
// two shows what typed decoding adds.
void BM_StrictCheckOnly_1MiB(benchmark::State& state) {
  run_decode(state, one_mib_document(),
             [](const std::string& t) { return json_check_document(t, limits::kReferralState).ok(); });
}
void BM_NlohmannParse_1MiB(benchmark::State& state) {
  run_decode(state, one_mib_document(), [](const std::string& t) { return nlohmann::json::parse(t).size(); });
}

// The text for 100 levels is 401 bytes: 50 array openers, 50 object openers of five bytes, the
// digit and 100 closers. The time therefore reflects depth rather than length.
void BM_StrictCheck_Nesting100(benchmark::State& state) {
  const std::string text = nested(100);
  run_decode(state, text, [](const std::string& t) { return json_check_document(t, 4096).ok(); });
}
void BM_NlohmannParse_Nesting100(benchmark::State& state) {
  const std::string text = nested(100);
  run_decode(state, text, [](const std::string& t) { return nlohmann::json::parse(t).size(); });
}

void BM_StrictCheck_50kMembers(benchmark::State& state) {
  const std::string text = many_members();
  run_decode(state, text, [](const std::string& t) { return json_check_document(t, limits::kReferralState).ok(); });
}
// Decodes the members into a TextMap, while BM_StrictCheck_50kMembers only checks the same text.
// The scattered names keep the map from being filled in key order.
void BM_TextMapDecode_50kMembers(benchmark::State& state) {
  const std::string text = many_members();
  run_decode(state, text, [](const std::string& t) {
    auto doc = wire::json_decode_document<MapDoc>(t, limits::kReferralState);
    if (!doc) std::abort();
    return doc->params.size();
  });
}
void BM_NlohmannParse_50kMembers(benchmark::State& state) {
  const std::string text = many_members();
  run_decode(state, text, [](const std::string& t) { return nlohmann::json::parse(t).size(); });
}

// Returns the size of the decoded text, so the unescaped string has to be produced in full and not
// merely checked.
void BM_StrictCheckAndDecode_EscapedString(benchmark::State& state) {
  const std::string text = escaped_string();
  run_decode(state, text, [](const std::string& t) {
    auto doc = wire::json_decode_document<TextDoc>(t, limits::kReferralState);
    if (!doc) std::abort();
    return doc->text.size();
  });
}
void BM_NlohmannParse_EscapedString(benchmark::State& state) {
  const std::string text = escaped_string();
  run_decode(state, text, [](const std::string& t) { return nlohmann::json::parse(t).size(); });
}

BENCHMARK(BM_StrictCheckAndDecode_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictCheckOnly_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse_1MiB)->Unit(benchmark::kMillisecond);
// The two nesting benchmarks keep the library's default unit, nanoseconds, because their input is
// only a few hundred bytes. In milliseconds the figures would round to almost nothing.
BENCHMARK(BM_StrictCheck_Nesting100);
BENCHMARK(BM_NlohmannParse_Nesting100);
BENCHMARK(BM_StrictCheck_50kMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextMapDecode_50kMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse_50kMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictCheckAndDecode_EscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse_EscapedString)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
