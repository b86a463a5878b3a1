#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "json/json.h"
#include "json/word.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace vesk::json {

namespace {

using word::copy8;
using word::firstByte;
using word::kOnes;
using word::load8;
using word::zeroBytes;

constexpr int kMaxDepth = 1000;  // far beyond any record; keeps recursion shallow

// What may follow a backslash in a string, apart from u and its digits.
constexpr auto kSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c < 0x20 || c >= 0x7f) {
    std::string s = "'\\x";
    s += util::kHexLower[c >> 4];
    s += util::kHexLower[c & 15];
    s += '\'';
    return s;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

util::Error syntaxError(std::string msg) {
  return util::Error::OfKind(&kSyntaxError, std::move(msg));
}
util::Error typeError(std::string msg) { return util::Error::OfKind(&kTypeError, std::move(msg)); }

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

unsigned read4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + util::HexDigitValue(s[i + k]);
  return v;
}

// Unescapes the inside of a validated string literal, byte by byte (bytes
// that are not valid UTF-8 pass through), writing to o, and returns the end
// of what was written. The text never grows, so o may be p itself or lie
// before it (in_place).
char* unescapeValid(const char* p, std::size_t n, char* o, bool in_place) {
  const char* end = p + n;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t m = zeroBytes(load8(p) ^ (kOnes * '\\'));
      if (m == 0) {
        copy8(o, p);
        p += 8;
        o += 8;
        continue;
      }
      // The bytes before the backslash. In place, a wider store would
      // overwrite bytes not yet read until the output trails by a word.
      std::size_t k = firstByte(m);
      if (!in_place || p - o >= 8) {
        copy8(o, p);
      } else {
        std::memmove(o, p, k);
      }
      p += k;
      o += k;
    }
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    char e = p[1];
    p += 2;
    switch (e) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '/': *o++ = '/'; break;
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'u': {
        std::string_view rest(p, static_cast<std::size_t>(end - p));
        char32_t cp = read4(rest, 0);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          char32_t lo = read4(rest, 6);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        o += util::EncodeRune(cp, o);  // a lone surrogate becomes U+FFFD
        break;
      }
    }
  }
  return o;
}

// Decodes the inside of a string literal that the parser has validated into
// *out, reusing its storage. escapes: the body holds a backslash. body must
// not point into *out.
void decodeString(std::string_view body, bool escapes, std::string* out) {
  const bool valid = util::ValidUTF8(body);
  if (!escapes) {
    if (valid) {
      out->assign(body);
    } else {
      *out = util::ToValidUTF8(body);
    }
    return;
  }
  out->resize(body.size());
  char* end = unescapeValid(body.data(), body.size(), out->data(), false);
  out->resize(static_cast<std::size_t>(end - out->data()));
  // An escape writes a whole sequence starting with ASCII or a lead byte, so
  // it neither completes nor extends the invalid bytes around it: repairing
  // now gives what repairing first would, with one copy fewer alive.
  if (!valid) *out = util::ToValidUTF8(*out);
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses the value at the current position. With v, records its kind and
  // bytes; its children are stored only when deep (else checked, not kept).
  util::Status ParseValue(Value* v, int depth, bool deep = true);
  // Moves the decoded text of string value v, parsed from *text, into *out,
  // reusing text's storage when the bytes are valid UTF-8.
  static void TakeText(const Value& v, std::string* text, std::string* out);
  // Calls fn(key, value) for each member of an object, or fn(value) for each
  // element of an array, given the container's checked text. Each value is
  // shallow: nothing of the container is stored, so memory stays bounded by
  // the longest key whatever the container holds.
  template <typename Fn>
  static util::Status ForEachMember(std::string_view object, std::string* key, Fn&& fn);
  template <typename Fn>
  static util::Status ForEachElement(std::string_view array, Fn&& fn);
  std::size_t Pos() const { return i_; }
  static bool IsShallow(const Value& v) { return v.shallow_; }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[i_]); }

 private:
  util::Error eof() const { return syntaxError("unexpected end of JSON input"); }
  util::Error bad(const char* where) const {
    return syntaxError("invalid character " + quoteChar(Peek()) + " " + where);
  }
  util::Status parseString(Value* v);
  util::Status parseNumber();
  util::Status parseLiteral(std::string_view word);

  std::string_view s_;
  std::size_t i_ = 0;
};

util::Status Parser::parseLiteral(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
    if (AtEnd()) return eof();
    if (s_[i_] != word[k]) {
      std::string where = "in literal " + std::string(word) + " (expecting " +
                          quoteChar(static_cast<unsigned char>(word[k])) + ")";
      return bad(where.c_str());
    }
  }
  return util::Ok();
}

util::Status Parser::parseNumber() {
  auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
  auto need = [&]() -> util::Status {
    if (AtEnd()) return eof();
    if (!digit()) return bad("in numeric literal");
    return util::Ok();
  };
  if (s_[i_] == '-') {
    ++i_;
    if (auto st = need(); !st) return st;
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (digit()) ++i_;
  }
  if (!AtEnd() && s_[i_] == '.') {
    ++i_;
    if (auto st = need(); !st) return st;
    while (digit()) ++i_;
  }
  if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (auto st = need(); !st) return st;
    while (digit()) ++i_;
  }
  return util::Ok();
}

util::Status Parser::parseString(Value* v) {
  ++i_;  // opening quote
  const char* p = s_.data();
  const std::size_t n = s_.size();
  bool escapes = false;
  for (;;) {
    i_ = word::NextStop(p, i_, n);
    if (i_ >= n) return eof();
    const unsigned char c = Peek();
    if (c == '"') {
      ++i_;
      if (v) v->escapes_ = escapes;
      return util::Ok();
    }
    if (c != '\\') return bad("in string literal");
    escapes = true;
    ++i_;
    if (AtEnd()) return eof();
    const char e = s_[i_];
    if (e == 'u') {
      ++i_;
      for (int k = 0; k < 4; ++k, ++i_) {
        if (AtEnd()) return eof();
        if (util::HexDigitValue(static_cast<char>(Peek())) < 0)
          return bad("in \\u hexadecimal character escape");
      }
      continue;
    }
    if (!kSimpleEscape[static_cast<unsigned char>(e)]) return bad("in string escape code");
    ++i_;
  }
}

util::Status Parser::ParseValue(Value* v, int depth, bool deep) {
  Value* const keep = deep ? v : nullptr;
  if (depth > kMaxDepth) return syntaxError("exceeded max depth");
  SkipSpace();
  if (AtEnd()) return eof();
  const std::size_t start = i_;
  util::Status st;
  Value::Kind kind;
  switch (Peek()) {
    case '{': {
      kind = Value::Kind::kObject;
      ++i_;
      SkipSpace();
      if (AtEnd()) return eof();
      if (Peek() == '}') {
        ++i_;
        break;
      }
      for (;;) {
        SkipSpace();
        if (AtEnd()) return eof();
        if (Peek() != '"') return bad("looking for beginning of object key string");
        Value key;
        const std::size_t kstart = i_;
        if (st = parseString(&key); !st) return st;
        key.kind_ = Value::Kind::kString;
        key.raw_ = s_.substr(kstart, i_ - kstart);
        SkipSpace();
        if (AtEnd()) return eof();
        if (Peek() != ':') return bad("after object key");
        ++i_;
        Value child;
        if (st = ParseValue(keep ? &child : nullptr, depth + 1); !st) return st;
        if (keep) {
          v->keys_.push_back(key.text());
          v->children_.push_back(std::move(child));
        }
        SkipSpace();
        if (AtEnd()) return eof();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        if (Peek() == '}') {
          ++i_;
          break;
        }
        return bad("after object key:value pair");
      }
      break;
    }
    case '[': {
      kind = Value::Kind::kArray;
      ++i_;
      SkipSpace();
      if (AtEnd()) return eof();
      if (Peek() == ']') {
        ++i_;
        break;
      }
      for (;;) {
        Value child;
        if (st = ParseValue(keep ? &child : nullptr, depth + 1); !st) return st;
        if (keep) v->children_.push_back(std::move(child));
        SkipSpace();
        if (AtEnd()) return eof();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        if (Peek() == ']') {
          ++i_;
          break;
        }
        return bad("after array element");
      }
      break;
    }
    case '"':
      kind = Value::Kind::kString;
      if (st = parseString(v); !st) return st;
      break;
    case 't':
      kind = Value::Kind::kBool;
      if (st = parseLiteral("true"); !st) return st;
      break;
    case 'f':
      kind = Value::Kind::kBool;
      if (st = parseLiteral("false"); !st) return st;
      break;
    case 'n':
      kind = Value::Kind::kNull;
      if (st = parseLiteral("null"); !st) return st;
      break;
    default:
      if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
        kind = Value::Kind::kNumber;
        if (st = parseNumber(); !st) return st;
        break;
      }
      return bad("looking for beginning of value");
  }
  if (v) {
    v->kind_ = kind;
    v->shallow_ = !deep && (kind == Value::Kind::kArray || kind == Value::Kind::kObject);
    v->raw_ = s_.substr(start, i_ - start);
  }
  return util::Ok();
}

std::string Value::text() const {
  std::string out;
  AssignText(&out);
  return out;
}

void Value::AssignText(std::string* out) const {
  if (kind_ != Kind::kString) {
    out->clear();
    return;
  }
  std::string_view body = raw_.substr(1, raw_.size() - 2);
  // The text may be parsed from *out itself: decode into a fresh string then.
  const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const std::uintptr_t lo = at(out->data());
  if (at(body.data()) + body.size() > lo && at(body.data()) < lo + out->capacity()) {
    std::string tmp;
    decodeString(body, escapes_, &tmp);
    *out = std::move(tmp);
    return;
  }
  decodeString(body, escapes_, out);
}

template <typename Fn>
util::Status Parser::ForEachMember(std::string_view object, std::string* key, Fn&& fn) {
  Parser p(object);
  p.i_ = 1;  // past '{'
  for (;;) {
    p.SkipSpace();
    if (p.Peek() == '}') return util::Ok();
    if (p.Peek() == ',') {
      ++p.i_;
      p.SkipSpace();
    }
    // The text was checked whole before: nothing below can fail.
    Value k;
    const std::size_t kstart = p.i_;
    (void)p.parseString(&k);
    k.kind_ = Value::Kind::kString;
    k.raw_ = p.s_.substr(kstart, p.i_ - kstart);
    k.AssignText(key);
    p.SkipSpace();
    ++p.i_;  // ':'
    Value child;
    (void)p.ParseValue(&child, 0, false);
    if (auto st = fn(std::string_view(*key), child); !st) return st;
  }
}

template <typename Fn>
util::Status Parser::ForEachElement(std::string_view array, Fn&& fn) {
  Parser p(array);
  p.i_ = 1;  // past '['
  for (;;) {
    p.SkipSpace();
    if (p.Peek() == ']') return util::Ok();
    if (p.Peek() == ',') ++p.i_;
    Value child;
    (void)p.ParseValue(&child, 0, false);
    if (auto st = fn(child); !st) return st;
  }
}

namespace {

util::Error afterTopLevel(const Parser& p) {
  return syntaxError("invalid character " + quoteChar(p.Peek()) + " after top-level value");
}

// Checks the first JSON value of text (and, unless first_only, that only
// white space follows) without storing anything; gives the value's bytes.
util::Result<std::string_view> checkFirst(std::string_view text, bool first_only) {
  Parser p(text);
  p.SkipSpace();
  const std::size_t start = p.Pos();
  if (auto st = p.ParseValue(nullptr, 0); !st) return st.error();
  const std::size_t end = p.Pos();
  if (!first_only) {
    p.SkipSpace();
    if (!p.AtEnd()) return afterTopLevel(p);
  }
  return text.substr(start, end - start);
}

util::Result<Value> parse(std::string_view text, bool first_only) {
  Parser p(text);
  Value v;
  if (auto st = p.ParseValue(&v, 0); !st) return st.error();
  if (!first_only) {
    p.SkipSpace();
    if (!p.AtEnd()) return afterTopLevel(p);
  }
  return v;
}

std::string memberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string s(path);
  s += '.';
  s += key;
  return s;
}

util::Error mismatch(Value::Kind kind, const char* what, std::string_view name) {
  std::string msg = "cannot decode ";
  msg += kindName(kind);
  msg += " into ";
  msg += what;
  if (!name.empty()) {
    msg += " field \"";
    msg += name;
    msg += '"';
  }
  return typeError(std::move(msg));
}

util::Error mismatch(const Value& v, const char* what, std::string_view name) {
  return mismatch(v.kind(), what, name);
}

// The kind of a checked value, from its first byte.
Value::Kind kindOf(std::string_view raw) {
  switch (raw[0]) {
    case '{': return Value::Kind::kObject;
    case '[': return Value::Kind::kArray;
    case '"': return Value::Kind::kString;
    case 't':
    case 'f': return Value::Kind::kBool;
    case 'n': return Value::Kind::kNull;
    default: return Value::Kind::kNumber;
  }
}

// Reads an integer number literal into T, refusing fractions, exponents and
// values out of T's range.
template <typename T>
util::Status decodeInt(const Value& v, std::string_view name, T* out) {
  if (v.kind() != Value::Kind::kNumber) return mismatch(v, "integer", name);
  std::string_view raw = v.raw();
  T x{};
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), x);
  if (ec != std::errc() || ptr != raw.data() + raw.size()) {
    std::string msg = "cannot decode number ";
    msg += raw;
    msg += " into integer field \"";
    msg += name;
    msg += '"';
    return typeError(std::move(msg));
  }
  *out = x;
  return util::Ok();
}

}  // namespace

util::Result<Value> Parse(std::string_view text) { return parse(text, false); }
util::Result<Value> ParseFirst(std::string_view text) { return parse(text, true); }

util::Status Validate(std::string_view text) {
  auto raw = checkFirst(text, false);
  if (!raw) return raw.error();
  return util::Ok();
}

util::Status DecodeTarget(const Value& v, const Target& target, std::string_view name) {
  if (v.is_null()) {
    if (auto* r = std::get_if<RawTarget>(&target)) r->out->assign(v.raw());
    if (auto* o = std::get_if<std::optional<std::int64_t>*>(&target)) (*o)->reset();
    return util::Ok();
  }
  struct Visitor {
    const Value& v;
    std::string_view name;
    util::Status operator()(std::string* s) const {
      if (v.kind() != Value::Kind::kString) return mismatch(v, "text", name);
      v.AssignText(s);
      return util::Ok();
    }
    util::Status operator()(std::int32_t* p) const { return decodeInt(v, name, p); }
    util::Status operator()(std::int64_t* p) const { return decodeInt(v, name, p); }
    util::Status operator()(std::uint32_t* p) const { return decodeInt(v, name, p); }
    util::Status operator()(std::uint64_t* p) const { return decodeInt(v, name, p); }
    util::Status operator()(std::optional<std::int64_t>* p) const {
      std::int64_t x = 0;
      if (auto st = decodeInt(v, name, &x); !st) return st;
      *p = x;
      return util::Ok();
    }
    util::Status operator()(bool* b) const {
      if (v.kind() != Value::Kind::kBool) return mismatch(v, "boolean", name);
      *b = v.boolean();
      return util::Ok();
    }
    util::Status operator()(std::vector<std::string>* list) const {
      if (v.kind() != Value::Kind::kArray) return mismatch(v, "list", name);
      // Counted first, so that the list is allocated once at its size.
      std::size_t count = 0;
      (void)Parser::ForEachElement(v.raw(), [&](const Value&) {
        ++count;
        return util::Ok();
      });
      std::vector<std::string> out;
      out.reserve(count);
      auto st = Parser::ForEachElement(v.raw(), [&](const Value& e) -> util::Status {
        if (e.is_null()) {
          out.emplace_back();
          return util::Ok();
        }
        if (e.kind() != Value::Kind::kString) {
          std::string n(name);
          n += '[' + std::to_string(out.size()) + ']';
          return mismatch(e, "text", n);
        }
        out.push_back(e.text());
        return util::Ok();
      });
      if (!st) return st;
      *list = std::move(out);
      return util::Ok();
    }
    util::Status operator()(const RawTarget& r) const {
      r.out->assign(v.raw());
      return util::Ok();
    }
    util::Status operator()(const CustomTarget& c) const {
      if (!Parser::IsShallow(v)) return c.fn(v, name);
      // A custom target sees the member's whole tree.
      auto deep = Parse(v.raw());
      if (!deep) return deep.error();
      return c.fn(*deep, name);
    }
  };
  return std::visit(Visitor{v, name}, target);
}

namespace {

const Field* fieldFor(std::initializer_list<Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

// Decodes the members of the checked object text in order, leaving out the
// member with index `skip`; members no field binds are passed over.
util::Status decodeMembers(std::string_view object, std::initializer_list<Field> fields,
                           std::string_view path, std::size_t skip) {
  std::string key;
  std::size_t i = 0;
  return Parser::ForEachMember(object, &key, [&](std::string_view k, const Value& v) {
    if (i++ == skip) return util::Ok();
    const Field* f = fieldFor(fields, k);
    if (!f) return util::Ok();
    return DecodeTarget(v, f->target, memberPath(path, k));
  });
}

// Decodes checked text holding one value (an object, or null which sets
// nothing) into the fields, leaving out member `skip`.
util::Status decodeChecked(std::string_view raw, std::initializer_list<Field> fields,
                           std::string_view path, std::size_t skip) {
  const Value::Kind kind = raw.empty() ? Value::Kind::kNull : kindOf(raw);
  if (kind == Value::Kind::kNull) return util::Ok();
  if (kind != Value::Kind::kObject) return mismatch(kind, "object", path);
  return decodeMembers(raw, fields, path, skip);
}

// Smaller members are copied: taking over the text only pays for large ones.
constexpr std::size_t kTakeOverMin = 4096;

// The member of the checked object that receives the storage of the text it
// was parsed from: the largest text or raw member, when it is the last
// member with its key (an earlier duplicate is overwritten).
struct Donor {
  std::size_t index = kNoMember;
  std::string key;
  Value value;
};

Donor pickDonor(std::string_view object, std::initializer_list<Field> fields) {
  Donor best;
  std::size_t best_size = kTakeOverMin - 1;
  bool overwritten = false;
  std::string key;
  std::size_t i = 0;
  (void)Parser::ForEachMember(object, &key, [&](std::string_view k, const Value& m) {
    const std::size_t index = i++;
    if (best.index != kNoMember && k == best.key) overwritten = true;
    if (m.raw().size() <= best_size) return util::Ok();
    const Field* f = fieldFor(fields, k);
    if (!f) return util::Ok();
    const bool text =
        std::holds_alternative<std::string*>(f->target) && m.kind() == Value::Kind::kString;
    const bool raw = std::holds_alternative<RawTarget>(f->target) && !m.is_null();
    if (!text && !raw) return util::Ok();
    best.index = index;
    best.key.assign(k);
    best.value = m;
    best_size = m.raw().size();
    overwritten = false;
    return util::Ok();
  });
  if (overwritten) best.index = kNoMember;
  return best;
}

util::Status decodeOwned(std::string&& text_in, std::initializer_list<Field> fields,
                         bool first_only) {
  // Held here, so that a target may even be the caller's string.
  std::string text = std::move(text_in);
  auto raw = checkFirst(text, first_only);
  if (!raw) return raw.error();
  if (kindOf(*raw) != Value::Kind::kObject) return decodeChecked(*raw, fields, {}, kNoMember);
  const Donor donor = pickDonor(*raw, fields);
  if (auto st = decodeMembers(*raw, fields, {}, donor.index); !st) return st;
  if (donor.index == kNoMember) return util::Ok();
  const Value& m = donor.value;
  const Target& target = fieldFor(fields, donor.key)->target;
  if (auto* out = std::get_if<std::string*>(&target)) {
    Parser::TakeText(m, &text, *out);
  } else {
    const auto off = static_cast<std::size_t>(m.raw().data() - text.data());
    const std::size_t len = m.raw().size();
    text.erase(off + len);
    text.erase(0, off);
    *std::get<RawTarget>(target).out = std::move(text);
  }
  return util::Ok();
}

}  // namespace

void Parser::TakeText(const Value& v, std::string* text, std::string* out) {
  std::string_view body = v.raw_.substr(1, v.raw_.size() - 2);
  if (!util::ValidUTF8(body)) {
    v.AssignText(out);  // repairing may lengthen the text: not in place
    return;
  }
  const auto off = static_cast<std::size_t>(body.data() - text->data());
  char* base = text->data();
  char* end;
  if (v.escapes_) {
    end = unescapeValid(base + off, body.size(), base, true);
  } else {
    std::memmove(base, base + off, body.size());
    end = base + body.size();
  }
  text->resize(static_cast<std::size_t>(end - base));
  *out = std::move(*text);
}

util::Status DecodeObject(const Value& v, std::initializer_list<Field> fields,
                          std::string_view path) {
  return decodeChecked(v.raw(), fields, path, kNoMember);
}

util::Status DecodeOwned(std::string&& text, std::initializer_list<Field> fields) {
  return decodeOwned(std::move(text), fields, false);
}

util::Status DecodeFirstOwned(std::string&& text, std::initializer_list<Field> fields) {
  return decodeOwned(std::move(text), fields, true);
}

namespace {

// Whether a text or raw target holds the text being decoded (a caller may
// decode a string into itself). Writing that target would free or overwrite
// the text while later members are still read from it.
bool targetHoldsText(std::string_view text, std::initializer_list<Field> fields) {
  const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  for (const Field& f : fields) {
    const std::string* s = nullptr;
    if (auto* p = std::get_if<std::string*>(&f.target)) s = *p;
    if (auto* r = std::get_if<RawTarget>(&f.target)) s = r->out;
    if (s != nullptr && at(text.data()) <= at(s->data()) + s->capacity() &&
        at(s->data()) < at(text.data()) + text.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace

util::Status Decode(std::string_view text, std::initializer_list<Field> fields) {
  if (targetHoldsText(text, fields)) return DecodeOwned(std::string(text), fields);
  auto raw = checkFirst(text, false);
  if (!raw) return raw.error();
  return decodeChecked(*raw, fields, {}, kNoMember);
}

util::Status DecodeFirst(std::string_view text, std::initializer_list<Field> fields) {
  if (targetHoldsText(text, fields)) return DecodeFirstOwned(std::string(text), fields);
  auto raw = checkFirst(text, true);
  if (!raw) return raw.error();
  return decodeChecked(*raw, fields, {}, kNoMember);
}

}  // namespace vesk::json
