// The non-template part of the JSON reader and writer: the bounded parser (a
// SAX handler over nlohmann-json that enforces depth and repeated members while
// it builds, so nothing unbounded is built first), the error texts, the member
// lookup of records, and the compact writer with Go's number and text forms.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/format.h"
#include "base/json_value.h"

namespace norvale::json {

const Error ErrSyntax = Error::Sentinel("invalid JSON");
const Error ErrTrailingData = Error::Sentinel("data after the top-level value");
const Error ErrTooDeep = Error::Sentinel("JSON nesting too deep");
const Error ErrTooLarge = Error::Sentinel("JSON document too large");
const Error ErrWrongType = Error::Sentinel("JSON value of the wrong type");
const Error ErrUnknownMember = Error::Sentinel("unknown JSON member");
const Error ErrRepeatedMember = Error::Sentinel("repeated JSON member");

namespace {

// Names taken from a document appear in messages cut to this many bytes, so a
// huge name cannot flood a log.
constexpr std::size_t kMaxNameInMessage = 64;

// The cut counts bytes and may split a UTF-8 sequence. The messages in this file pass the joined
// path through Quote, which shows the leftover bytes as \xNN. A 70-byte name becomes its first 64
// bytes and "...".
std::string BoundedName(std::string_view name) {
  if (name.size() <= kMaxNameInMessage) return std::string(name);
  return std::string(name.substr(0, kMaxNameInMessage)) + "...";
}

// Segments are joined with dots, except that one in square brackets is taken as an array index and
// attached directly: "items", "[3]", "id" give items[3].id.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& seg : path) {
    if (!out.empty() && !(seg.size() > 1 && seg.front() == '[' && seg.back() == ']')) out += '.';
    out += seg;
  }
  return out;
}

const char* GotText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number with a fraction or exponent";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Folds A to Z only and needs no locale; bytes of non-ASCII characters must match exactly. The
// length test comes first, so b[i] stays in range.
bool AsciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool NameMatches(std::string_view doc_name, std::string_view declared, bool fold) {
  return doc_name == declared || (fold && AsciiFoldEqual(doc_name, declared));
}

}  // namespace

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "unsupported";
  }
}

// ---------------------------------------------------------------------------
// Decoding.

namespace detail {

// Only the first error is kept, so the message names the earliest problem and later calls change
// nothing. An empty path means the top-level value itself has the wrong type.
void DecodeState::WrongType(const Value& got, std::string_view want) {
  if (err) return;
  if (path.empty()) {
    err = Errorf("{}: the document must be {}, not {}", ErrWrongType, want, GotText(got));
  } else {
    err = Errorf("{}: member {} must be {}, not {}", ErrWrongType, Quote(JoinPath(path)), want, GotText(got));
  }
}

void DecodeState::OutOfRange(std::string_view want) {
  // (want names the type's range, never the document's number)
  if (err) return;
  if (path.empty()) {
    err = Errorf("{}: the document must be {}, not a number out of that range", ErrWrongType, want);
  } else {
    err = Errorf("{}: member {} must be {}, not a number out of that range", ErrWrongType,
                 Quote(JoinPath(path)), want);
  }
}

void DecodeState::Unknown(std::string_view name) {
  if (err) return;
  // An unknown member has no PathScope of its own, so its name is put on the path just for the
  // message and removed again to keep the path balanced.
  path.push_back(BoundedName(name));
  err = Errorf("{} {}", ErrUnknownMember, Quote(JoinPath(path)));
  path.pop_back();
}

// The parser stores an integer without a minus sign as unsigned and one with it as signed, so both
// kinds must be handled. The unsigned branch compares with hi alone, which relies on lo <= 0 <=
// hi. For -128 to 127, the input 200 arrives unsigned and fails as out of range. out is written
// only on success.
bool ReadSigned(DecodeState& s, const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  const auto want = [&] { return fmt::format("an integer from {} to {}", lo, hi); };
  if (v.type() == Value::value_t::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) {
      s.OutOfRange(want());
      return false;
    }
    out = i;
    return true;
  }
  if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) {
      s.OutOfRange(want());
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  s.WrongType(v, "an integer");
  return false;
}

bool ReadUnsigned(DecodeState& s, const Value& v, std::uint64_t hi, std::uint64_t& out) {
  const auto want = [&] { return fmt::format("an integer from 0 to {}", hi); };
  if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u > hi) {
      s.OutOfRange(want());
      return false;
    }
    out = u;
    return true;
  }
  // Reached for integers written with a minus sign: -0 is accepted as 0. The sign is tested before
  // the cast, which would turn -1 into the largest 64-bit value.
  if (v.type() == Value::value_t::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > hi) {
      s.OutOfRange(want());
      return false;
    }
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  s.WrongType(v, "an integer");
  return false;
}

std::string MapKeySegment(std::string_view key) { return BoundedName(key); }

// Null, "", [] and {} count as empty; 0 and false do not. Strings need the second test because
// nlohmann's empty() returns false for a string whatever its length.
bool IsEmptyValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return true;
    case Value::value_t::object:
    case Value::value_t::array:
    case Value::value_t::string: return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
    default: return false;
  }
}

bool IsNull(const Value& v) { return v.is_null(); }
bool IsBool(const Value& v) { return v.is_boolean(); }
bool IsNumber(const Value& v) { return v.is_number(); }
bool IsString(const Value& v) { return v.is_string(); }
bool IsArray(const Value& v) { return v.is_array(); }
bool IsObject(const Value& v) { return v.is_object(); }
bool BoolOf(const Value& v) { return v.get<bool>(); }
double DoubleOf(const Value& v) { return v.get<double>(); }
const std::string& StringOf(const Value& v) { return v.get_ref<const std::string&>(); }

std::size_t ArraySize(const Value& v) { return v.size(); }
const Value& ArrayElement(const Value& v, std::size_t i) { return v.get_ref<const Value::array_t&>()[i]; }
std::size_t ObjectSize(const Value& v) { return v.size(); }
const std::string& MemberName(const Value& v, std::size_t i) {
  // ordered_map's own operator[] looks up by key, so the cast to the underlying vector is what
  // gives access by position. The index is not checked.
  return static_cast<const Value::object_t::Container&>(v.get_ref<const Value::object_t&>())[i].first;
}
const Value& MemberValue(const Value& v, std::size_t i) {
  return static_cast<const Value::object_t::Container&>(v.get_ref<const Value::object_t&>())[i].second;
}

// With move_values the tree is emptied as it is read, which saves a deep copy. ParseAndDecode can
// ask for this because it owns the tree and drops it on return. A moved member's value becomes
// null but its name stays, so the strict check in ReadObject still sees it.
void StoreValue(DecodeState& s, const Value& v, Value& out) {
  if (s.move_values) {
    out = std::move(const_cast<Value&>(v));
  } else {
    out = v;
  }
}

// A top-level null succeeds and leaves out untouched. Otherwise the result comes from s.err,
// because failures are recorded in the state, not returned by decode.
Error DecodeWith(DecodeState& s, const Value& v, DecodeFn decode, void* out) {
  if (v.is_null()) return {};
  try {
    decode(s, v, out);
  } catch (...) {
    // Only allocation can throw here; never let it cross the module boundary.
    return Error::New("decode JSON: out of memory");
  }
  return s.err;
}

Error ParseAndDecode(std::string_view doc, const ReadOptions& opts, DecodeFn decode, void* out) {
  auto v = Parse(doc, opts);
  if (!v.ok()) return v.error();
  DecodeState s{.strict = opts.strict, .fold_case = opts.fold_case, .move_values = true};
  return DecodeWith(s, *v, decode, out);
}

}  // namespace detail

// Asking for a member also declares it: the name is recorded before the object is searched, even
// if it is absent, and ReadObject later checks the document against that list. Once an error is
// set the result is nullptr, which stops further reading. A member whose value is JSON null is
// treated as absent.
const Value* Members::Find(std::string_view name) {
  if (!state_ || state_->err) return nullptr;
  declared_.emplace_back(name);
  if (!object_ || !object_->is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : object_->get_ref<const Value::object_t&>()) {
    // With fold_case several spellings may match and the search runs on, so the last one wins: in
    // {"id":1,"ID":2}, "id" finds 2.
    if (NameMatches(k, name, state_->fold_case)) {
      found = &v;
      if (!state_->fold_case) break;  // names are unique once parsed
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

void Members::Key(std::string_view name) { enc_->Key(name); }

// One describe function serves both directions: with state_ set it reads, with enc_ set it writes.
// When reading, an absent or null member skips describe, and the PathScope lets errors inside name
// the outer member.
Members& Members::Object(std::string_view name, const std::function<void(Members&)>& describe) {
  if (state_) {
    if (const Value* v = Find(name)) {
      detail::PathScope scope(*state_, std::string(name));
      ReadObject(*state_, *v, describe);
    }
  } else if (enc_) {
    Key(name);
    WriteObject(*enc_, describe);
  }
  return *this;
}

void ReadObject(detail::DecodeState& s, const Value& v, const std::function<void(Members&)>& describe) {
  if (!v.is_object()) {
    s.WrongType(v, "an object");
    return;
  }
  Members m(&s, &v);
  describe(m);
  // The strict pass has to follow describe, which fills declared_. It is skipped after an error so
  // that the first one stands, and it stops at the first undeclared name.
  if (s.err || !s.strict) return;
  for (const auto& [name, _] : v.get_ref<const Value::object_t&>()) {
    bool known = false;
    for (const auto& d : m.declared_) {
      if (NameMatches(name, d, s.fold_case)) {
        known = true;
        break;
      }
    }
    if (!known) {
      s.Unknown(name);
      return;
    }
  }
}

void WriteObject(detail::Encoder& enc, const std::function<void(Members&)>& describe) {
  enc.BeginObject();
  Members m(&enc);
  describe(m);
  enc.EndObject();
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

// Builds a Value from nlohmann's SAX events. Objects are appended to directly
// (ordered_map's own insert scans linearly, which a large document would turn
// quadratic); repeated names are found through a hash index once an object has
// more than a few members.
class Builder {
 public:
  using Object = Value::object_t;
  using MemberList = Object::Container;  // the vector under ordered_map

  explicit Builder(const ReadOptions& opts) : strict_(opts.strict), max_depth_(opts.max_depth) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t i) { return Put(Value(i)); }
  bool number_unsigned(Value::number_unsigned_t u) { return Put(Value(u)); }
  bool number_float(Value::number_float_t d, const std::string&) { return Put(Value(d)); }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return Put(Value(nullptr)); }  // never produced from JSON text
  bool start_object(std::size_t) { return Open(Value::object(), false); }
  bool start_array(std::size_t) { return Open(Value::array(), true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  // Called before each member's value. It picks f.slot, the position in the member vector; the
  // next Put or Open stores the value there through Slot.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    MemberList& members = f.value->get_ref<Object&>();
    std::optional<std::size_t> existing;
    if (f.index) {
      if (auto it = f.index->find(k); it != f.index->end()) existing = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          existing = i;
          break;
        }
      }
    }
    if (existing) {
      if (strict_) {
        std::vector<std::string> path = Path();
        path.push_back(BoundedName(k));
        err_ = Errorf("{} {}", ErrRepeatedMember, Quote(JoinPath(path)));
        return false;
      }
      f.slot = *existing;  // the last value wins, in the first one's place
      f.key = std::move(k);
      return true;
    }
    f.slot = members.size();
    f.key = k;
    if (f.index) {
      f.index->emplace(k, f.slot);
    } else if (members.size() + 1 > kLinearScanMax) {
      // Built when the 17th member arrives: the 16 present are indexed along with the new one.
      // From then on lookups use the index, so a new name must be added to both.
      f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
      f.index->emplace(k, f.slot);
    }
    // The null holds the place until the value arrives. Growing the vector may move its elements,
    // but no frame points into it, because only the innermost open container grows.
    members.emplace_back(std::move(k), nullptr);
    return true;
  }

  // done_ tells the cases apart: an error after a complete root value means trailing data. 406 is
  // nlohmann's id for number overflow. The library's own message is left out because it can quote
  // the input.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) {
      err_ = Errorf("{}: {} near byte {}", ErrSyntax, ErrTrailingData, position);
    } else if (ex.id == 406) {
      err_ = Errorf("{}: number out of range near byte {}", ErrSyntax, position);
    } else {
      err_ = Errorf("{}: syntax error near byte {}", ErrSyntax, position);
    }
    return false;
  }

  Error err() const { return err_ ? err_ : Errorf("{}: syntax error", ErrSyntax); }
  Value TakeRoot() { return std::move(root_); }

 private:
  static constexpr std::size_t kLinearScanMax = 16;

  // One open container, outermost first in frames_. For a nested one, value points into the parent
  // container and stays valid because the parent gets no new element until this frame is closed.
  struct Frame {
    Value* value;
    bool array;
    std::size_t slot = 0;  // object: where the current member's value goes
    std::string key;       // object: the current member's name, for messages
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // For an array this appends an element on each call, so it must be called exactly once per
  // value. For an object it returns the place chosen by key(), which must have run first.
  Value* Slot() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.array) {
      auto& arr = f.value->get_ref<Value::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    return &static_cast<MemberList&>(f.value->get_ref<Object&>())[f.slot].second;
  }

  bool Put(Value v) {
    *Slot() = std::move(v);
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool Open(Value container, bool array) {
    // Checked before anything is stored: with max_depth 2, "[[" is accepted and a third "[" is
    // refused. A limit of zero or less refuses all containers, while a lone scalar still passes,
    // since Put does not check depth.
    if (frames_.size() + 1 > static_cast<std::size_t>(std::max(max_depth_, 0))) {
      err_ = Errorf("{}: more than {} levels", ErrTooDeep, max_depth_);
      return false;
    }
    // Taken before the push, because Slot() works on frames_.back(), which must still be the
    // parent.
    Value* slot = Slot();
    *slot = std::move(container);
    frames_.push_back(Frame{.value = slot, .array = array});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  // Names the containers around the innermost one, which the loop leaves out because key() appends
  // the repeated name itself. In {"a":[{"b":1,"b":2}]} the frames give "a" and "[0]", and the
  // message reads a[0].b. The open element of an array is its last, hence size() - 1.
  std::vector<std::string> Path() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.array) {
        path.push_back(fmt::format("[{}]", f.value->size() - 1));
      } else {
        path.push_back(BoundedName(f.key));
      }
    }
    return path;
  }

  bool strict_;
  int max_depth_;
  Value root_;
  std::vector<Frame> frames_;
  bool done_ = false;
  Error err_;
};

}  // namespace

Result<Value> Parse(std::string_view doc, const ReadOptions& opts) {
  if (doc.size() > opts.max_bytes) {
    return Errorf("{}: {} bytes, limit {}", ErrTooLarge, doc.size(), opts.max_bytes);
  }
  // nlohmann skips a byte-order mark; JSON text has none.
  if (doc.starts_with("\xEF\xBB\xBF")) return Errorf("{}: syntax error near byte 1", ErrSyntax);
  try {
    Builder b(opts);
    const char* begin = doc.data();
    const char* end = begin + doc.size();
    // With first_value_only the parser stops after one value and does not judge the rest, so the
    // NUL check below is skipped for it as well.
    if (!Value::sax_parse(begin, end, &b, nlohmann::detail::input_format_t::json, /*strict=*/!opts.first_value_only,
                          /*ignore_comments=*/false)) {
      return b.err();
    }
    if (opts.first_value_only) return b.TakeRoot();
    // nlohmann takes a NUL byte for the end of the input; JSON text has none,
    // so one after a complete value is trailing data.
    if (const auto nul = doc.find('\0'); nul != std::string_view::npos) {
      return Errorf("{}: {} near byte {}", ErrSyntax, ErrTrailingData, nul + 1);
    }
    return b.TakeRoot();
  } catch (...) {
    // The parser reports through the handler; only allocation can throw. Its
    // texts would quote the input, so none of it is kept.
    return Errorf("{}: the reader failed", ErrSyntax);
  }
}

// Works in place through nested arrays and objects. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
void NumbersToDouble(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer: v = static_cast<double>(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: v = static_cast<double>(v.get<std::uint64_t>()); break;
    case Value::value_t::array:
    case Value::value_t::object:
      for (auto& e : v) NumbersToDouble(e);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not
// begin one (the rules of RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The bounds test comes first, so a sequence cut off at the end of the text reads nothing past
  // it. Only the second byte is ever given narrower limits.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte alone decides the special cases: E0 A0 80 is U+0800, the first code point
    // needing three bytes, and ED 9F BF is U+D7FF, the last before the surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain bytes at once.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    const std::size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence, as Go does
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them as Go does.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

namespace detail {

// Writes the comma between array elements. In an object Key writes it, so a value after a key
// needs none, and neither does the root value.
void Encoder::BeforeValue() {
  if (frames_.empty() || !frames_.back().array) return;
  if (frames_.back().any) out_ += ',';
  frames_.back().any = true;
}

void Encoder::Null() {
  BeforeValue();
  out_ += "null";
}

void Encoder::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Encoder::Int(std::int64_t i) {
  BeforeValue();
  // Enough for the longest value, -9223372036854775808 with 20 characters. to_chars adds no
  // terminating NUL, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Encoder::Uint(std::uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Encoder::Double(double d) {
  // Must come before BeforeValue, because Null calls it too and an array would get two commas.
  if (!std::isfinite(d)) return Null();  // JSON has no form for them
  BeforeValue();
  if (d == 0) {
    out_ += '0';  // negative zero too
    return;
  }
  // Go's form: the shortest digits that read back as the same double, in plain
  // decimal unless the magnitude is below 1e-6 or at least 1e21.
  char sci[64];
  // Without a precision to_chars yields the shortest round-trip digits, with an exponent of at
  // least two digits: 1234.5 gives "1.2345e+03".
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    const std::size_t e = text.find('e');
    out_.append(text.substr(0, e + 2));  // mantissa, "e", sign
    std::string_view exp_digits = text.substr(e + 2);
    if (exp_digits.size() > 1 && exp_digits.front() == '0') exp_digits.remove_prefix(1);  // "e-07" -> "e-7"
    out_.append(exp_digits);
    return;
  }
  // Spell the same digits out in plain decimal.
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  if (mantissa.front() == '-') {
    out_ += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times 10^(exp10 + 1).
  const int point = exp10 + 1;
  // The point falls before, after or inside the digits. 0.00015 has digits 15 and point -3, giving
  // "0.", three zeros and 15; 1500 has 15 and point 4, giving 15 and two zeros; 1234.5 has 12345
  // and point 4, giving 1234.5.
  if (point <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-point), '0');
    out_ += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out_.append(digits, 0, static_cast<std::size_t>(point));
    out_ += '.';
    out_.append(digits, static_cast<std::size_t>(point));
  }
}

void Encoder::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

// The text is inserted unchecked, so it must be one complete JSON value. Empty text becomes null,
// since a key or comma with nothing after it would be invalid.
void Encoder::Raw(std::string_view text) {
  BeforeValue();
  out_ += text.empty() ? std::string_view("null") : text;
}

void Encoder::JsonValue(const Value& v, bool sort_keys) {
  switch (v.type()) {
    case Value::value_t::boolean: return Bool(v.get<bool>());
    case Value::value_t::number_integer: return Int(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return Uint(v.get<std::uint64_t>());
    case Value::value_t::number_float: return Double(v.get<double>());
    case Value::value_t::string: return String(v.get_ref<const std::string&>());
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) JsonValue(e, sort_keys);
      return EndArray();
    case Value::value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      BeginObject();
      if (sort_keys) {
        // Pointers are sorted, so the members are not copied and v stays unchanged. Names compare
        // byte by byte, and nested objects are sorted too, as sort_keys is passed down.
        std::vector<const Value::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& kv : members) sorted.push_back(&kv);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* kv : sorted) {
          Key(kv->first);
          JsonValue(kv->second, sort_keys);
        }
      } else {
        for (const auto& [k, e] : members) {
          Key(k);
          JsonValue(e, sort_keys);
        }
      }
      return EndObject();
    }
    default: return Null();  // null, and kinds JSON text never yields
  }
}

void Encoder::BeginObject() {
  // Runs before the push, because the comma belongs to the enclosing array and BeforeValue looks
  // at the top frame.
  BeforeValue();
  out_ += '{';
  frames_.push_back(Frame{.array = false, .any = false});
}

void Encoder::Key(std::string_view name) {
  if (frames_.back().any) out_ += ',';
  frames_.back().any = true;
  AppendQuoted(out_, name);
  out_ += ':';
}

void Encoder::EndObject() {
  frames_.pop_back();
  out_ += '}';
}

void Encoder::BeginArray() {
  BeforeValue();
  out_ += '[';
  frames_.push_back(Frame{.array = true, .any = false});
}

void Encoder::EndArray() {
  frames_.pop_back();
  out_ += ']';
}

}  // namespace detail

}  // namespace norvale::json
