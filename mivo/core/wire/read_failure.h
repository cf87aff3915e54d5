// Why a typed read refused a document. The description is for diagnosis only:
// callers replace the whole failure with their own fixed text or code, so no
// document byte ever reaches a view or a log through it.
#pragma once

#include <cstdint>
#include <string>

#include "mivo/core/checked.h"

namespace mivo::wire {

enum class ReadFailureKind : std::uint8_t {
  unknown_member,
  missing_member,
  duplicate_member,
  wrong_type,
  out_of_range,
  unknown_spelling,
  wrong_shape,
  rule,             // a member's reading rule refused its value
  unreadable_text,  // a string the library cannot hold (an unpaired surrogate)
};

struct ReadFailure {
  ReadFailureKind kind;
  std::string description;
};

using ReadStatus = Checked<void, ReadFailure>;
template <class T>
using ReadResult = Checked<T, ReadFailure>;

}  // namespace mivo::wire
