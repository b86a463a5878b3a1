#pragma once
// JSON for the product's records: one writer and one decoder with the same
// rules everywhere. No Boost in this header.
//
// Writing. Members come out in the order they are written:
//   json::Writer w;                           // compact; Writer(json::Style::kIndented)
//   w.BeginObject();                          //   gives two spaces per level, ": " after keys
//   w.Text("type", env.type);                 // always written
//   w.TextOmitEmpty("req_id", env.req_id);    // left out when ""
//   w.RawOmitEmpty("payload", env.payload);   // exact JSON bytes, embedded as a value
//   w.EndObject();
//   std::string out = w.Take();               // no trailing line feed
// Text is written with each byte that is not valid UTF-8 as U+FFFD (one per
// byte); '<', '>' and '&' stay as they are; '"', '\' and control characters
// are escaped (\n \r \t \b \f, else \u00XX in lowercase hex).
//
// Reading binds members to fields; missing ones (and members whose value is
// null) leave the field as it was, except that a Raw target receives "null"
// and an optional integer is reset. The whole text is checked first (so a
// syntax error anywhere wins over a type error); members that no field binds
// are then skipped, not stored, so decoding takes memory only for the fields
// it fills (and the longest key), whatever else the text holds. A Custom
// target receives its member's whole tree (Parse's cost, about 80 bytes a
// value):
//   util::Status st = json::Decode(text, {
//       {"type", &env.type},
//       {"argv", &cmd.argv},                  // list of text
//       {"timeout", &cmd.timeout},            // integer: only a JSON integer in range
//       {"payload", json::Raw(&env.payload)}, // the member's exact bytes
//       {"machines", json::Custom([&](const json::Value& v, std::string_view path) {
//          ... iterate v.size()/v.at(i), json::DecodeObject(v.at(i), {...}, path) ...
//       })},
//   });
//
// Error texts (stable; callers may print them unchanged):
//   syntax (kind kSyntaxError):
//     "unexpected end of JSON input"
//     "invalid character 'x' looking for beginning of value"
//     "invalid character 'x' looking for beginning of object key string"
//     "invalid character 'x' after object key"
//     "invalid character 'x' after object key:value pair"
//     "invalid character 'x' after array element"
//     "invalid character 'x' in string literal"
//     "invalid character 'x' in string escape code"
//     "invalid character 'x' in \u hexadecimal character escape"
//     "invalid character 'x' in literal true (expecting 'r')"
//     "invalid character 'x' in numeric literal"
//     "invalid character 'x' after top-level value"
//     "exceeded max depth"
//   types (kind kTypeError), naming the member's key (nested: "a.b", "argv[1]"):
//     "cannot decode number 2.0 into integer field \"v\""   (fraction, exponent,
//                                                            or out of range)
//     "cannot decode string into integer field \"v\""
//     "cannot decode number into text field \"stdout\""
//     "cannot decode string into boolean field \"ok\""
//     "cannot decode object into list field \"argv\""
//     "cannot decode array into object field \"x\""; at the top: "... into object"
// A character is shown in single quotes; quote, backslash and bytes outside
// printable ASCII are escaped ('\'', '\\', '\n', '\xff').

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace vesk::json {

inline const util::ErrorKind kSyntaxError{"json syntax error"};
inline const util::ErrorKind kTypeError{"json type error"};

enum class Style { kCompact, kIndented };

class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  // Containers. Inside an object name each member with Key() first (or use
  // the member forms below).
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  // Values.
  void String(std::string_view text);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // Embeds json as it is (not re-indented). The caller vouches that it is one
  // valid JSON value; see Validate.
  void Raw(std::string_view json);

  // Members. The OmitEmpty forms write nothing for "", 0, false, {}.
  void Text(std::string_view key, std::string_view v) { Key(key), String(v); }
  void TextOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) Text(key, v);
  }
  void Integer(std::string_view key, std::int64_t v) { Key(key), Int(v); }
  void IntegerOmitZero(std::string_view key, std::int64_t v) {
    if (v != 0) Integer(key, v);
  }
  void Boolean(std::string_view key, bool v) { Key(key), Bool(v); }
  void BooleanOmitFalse(std::string_view key, bool v) {
    if (v) Boolean(key, v);
  }
  void TextList(std::string_view key, const std::vector<std::string>& v);
  void TextListOmitEmpty(std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) TextList(key, v);
  }
  void RawMember(std::string_view key, std::string_view json) { Key(key), Raw(json); }
  void RawOmitEmpty(std::string_view key, std::string_view json) {
    if (!json.empty()) RawMember(key, json);
  }

  // The text written so far; the writer is then empty.
  std::string Take();
  // Reserve room for a large text.
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  struct Level {
    bool object;
    std::size_t count;
  };
  void beforeValue();
  void newline(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends text as a JSON string (quotes included) under the writing rules.
void AppendString(std::string& out, std::string_view text);
// The number of bytes AppendString appends for text, for reserving room.
std::size_t QuotedSize(std::string_view text);

// A parsed JSON value. It points into the text it was parsed from, which must
// outlive it.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The value's exact bytes in the source text.
  std::string_view raw() const { return raw_; }
  // Elements of an array, members of an object (in source order).
  std::size_t size() const { return children_.size(); }
  const Value& at(std::size_t i) const { return children_[i]; }
  // The decoded key of member i of an object.
  const std::string& key(std::size_t i) const { return keys_[i]; }
  // A string's decoded text (invalid UTF-8 bytes become U+FFFD); "" otherwise.
  std::string text() const;
  // The same into *out, reusing its storage.
  void AssignText(std::string* out) const;
  // True for the literal true.
  bool boolean() const { return kind_ == Kind::kBool && raw_[0] == 't'; }

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  std::string_view raw_;
  bool escapes_ = false;  // a string holding a backslash escape
  bool shallow_ = false;  // a container whose children were not kept
  std::vector<std::string> keys_;
  std::vector<Value> children_;
};

// Targets a member can be bound to.
struct RawTarget {
  std::string* out;
};
inline RawTarget Raw(std::string* out) { return {out}; }
struct CustomTarget {
  // Called with the member's value (never null) and its path for messages.
  std::function<util::Status(const Value&, std::string_view path)> fn;
};
inline CustomTarget Custom(std::function<util::Status(const Value&, std::string_view)> fn) {
  return {std::move(fn)};
}

using Target =
    std::variant<std::string*, std::int32_t*, std::int64_t*, std::uint32_t*, std::uint64_t*, bool*,
                 std::vector<std::string>*, std::optional<std::int64_t>*, RawTarget, CustomTarget>;

struct Field {
  std::string_view key;
  Target target;
};

// Parses text that holds exactly one JSON value (white space around it).
util::Result<Value> Parse(std::string_view text);
// Parses the first JSON value of text; what follows it is ignored.
util::Result<Value> ParseFirst(std::string_view text);
// Ok when text is exactly one JSON value, else the syntax error.
util::Status Validate(std::string_view text);

// Decodes an object (or null, which sets nothing) into the fields.
util::Status Decode(std::string_view text, std::initializer_list<Field> fields);
// The same for the first JSON value of text; what follows is ignored.
util::Status DecodeFirst(std::string_view text, std::initializer_list<Field> fields);
// Decode and DecodeFirst taking text over: the largest text or raw member
// receives text's own storage (decoded in place) instead of a copy. text is
// left empty.
util::Status DecodeOwned(std::string&& text, std::initializer_list<Field> fields);
util::Status DecodeFirstOwned(std::string&& text, std::initializer_list<Field> fields);
// The same for a parsed value; path prefixes member names in messages.
util::Status DecodeObject(const Value& v, std::initializer_list<Field> fields,
                          std::string_view path = {});
// Decodes one value into one target; name is used in messages.
util::Status DecodeTarget(const Value& v, const Target& target, std::string_view name);

}  // namespace vesk::json
