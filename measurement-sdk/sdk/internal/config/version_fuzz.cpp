// Version never crashes, and wherever the protocol library itself parses the
// body as unknown fields, Version agrees with it: the first top-level varint
// field 1, "config response has no field 1", or the over-long varint failure
// (the library takes a 10th varint byte above 1).
#include <google/protobuf/unknown_field_set.h>

#include <cstdlib>
#include <string>

#include "measurement-sdk/sdk/internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale::msdk::config;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto got = Version(body);

  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(body)) return 0;
  if (!got.ok() && (norvale::Is(got.error(), ErrOverlongVarint) || norvale::Is(got.error(), ErrGroupsTooDeep))) return 0;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.number() == 1 && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      if (!got.ok() || *got != static_cast<std::int64_t>(f.varint())) std::abort();
      return 0;
    }
  }
  if (got.ok() || !norvale::Is(got.error(), ErrNoField1)) std::abort();
  return 0;
}
