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
using word::stopBytes;
using word::zeroBytes;

constexpr int kMaxDepth = 1000;  // far beyond any record; keeps recursion shallow

// The index of the first quote, backslash or control character in p[i, n),
// or n.
std::size_t nextStop(const char* p, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    if (std::uint64_t m = stopBytes(load8(p + i)); m != 0) return i + firstByte(m);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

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

// Unescapes the inside of a validated string literal whose bytes are valid
// UTF-8, writing to o, and returns the end of what was written. The text
// never grows, so o may be p itself or lie before it (in_place).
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
  std::string repaired;
  if (!util::ValidUTF8(body)) {
    // Escapes are ASCII, so repairing first gives the same text as repairing
    // while unescaping.
    repaired = util::ToValidUTF8(body);
    body = repaired;
  }
  if (!escapes) {
    out->assign(body);
    return;
  }
  out->resize(body.size());
  char* end = unescapeValid(body.data(), body.size(), out->data(), false);
  out->resize(static_cast<std::size_t>(end - out->data()));
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  util::Status ParseValue(Value* v, int depth);
  // Moves the decoded text of string value v, parsed from *text, into *out,
  // reusing text's storage when the bytes are valid UTF-8.
  static void TakeText(const Value& v, std::string* text, std::string* out);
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
    i_ = nextStop(p, i_, n);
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

util::Status Parser::ParseValue(Value* v, int depth) {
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
        if (st = ParseValue(v ? &child : nullptr, depth + 1); !st) return st;
        if (v) {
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
        if (st = ParseValue(v ? &child : nullptr, depth + 1); !st) return st;
        if (v) v->children_.push_back(std::move(child));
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

namespace {

util::Result<Value> parse(std::string_view text, bool first_only) {
  Parser p(text);
  Value v;
  if (auto st = p.ParseValue(&v, 0); !st) return st.error();
  if (!first_only) {
    p.SkipSpace();
    if (!p.AtEnd()) {
      return syntaxError("invalid character " + quoteChar(p.Peek()) + " after top-level value");
    }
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

util::Error mismatch(const Value& v, const char* what, std::string_view name) {
  std::string msg = "cannot decode ";
  msg += kindName(v.kind());
  msg += " into ";
  msg += what;
  if (!name.empty()) {
    msg += " field \"";
    msg += name;
    msg += '"';
  }
  return typeError(std::move(msg));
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
  Parser p(text);
  if (auto st = p.ParseValue(nullptr, 0); !st) return st;
  p.SkipSpace();
  if (!p.AtEnd()) {
    return syntaxError("invalid character " + quoteChar(p.Peek()) + " after top-level value");
  }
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
      std::vector<std::string> out;
      out.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        const Value& e = v.at(i);
        if (e.is_null()) {
          out.emplace_back();
          continue;
        }
        if (e.kind() != Value::Kind::kString) {
          std::string n(name);
          n += '[' + std::to_string(i) + ']';
          return mismatch(e, "text", n);
        }
        out.push_back(e.text());
      }
      *list = std::move(out);
      return util::Ok();
    }
    util::Status operator()(const RawTarget& r) const {
      r.out->assign(v.raw());
      return util::Ok();
    }
    util::Status operator()(const CustomTarget& c) const { return c.fn(v, name); }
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

// Decodes the members of object v in order, leaving out member `skip`.
util::Status decodeMembers(const Value& v, std::initializer_list<Field> fields,
                           std::string_view path, std::size_t skip) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == skip) continue;
    const Field* f = fieldFor(fields, v.key(i));
    if (!f) continue;
    if (auto st = DecodeTarget(v.at(i), f->target, memberPath(path, v.key(i))); !st) return st;
  }
  return util::Ok();
}

// Smaller members are copied: taking over the text only pays for large ones.
constexpr std::size_t kTakeOverMin = 4096;

// The member of object v that receives the storage of the text it was parsed
// from: the largest text or raw member, when it is the last member with its
// key (an earlier duplicate is overwritten). v.size() when there is none.
std::size_t pickDonor(const Value& v, std::initializer_list<Field> fields) {
  std::size_t best = v.size();
  std::size_t best_size = kTakeOverMin - 1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Value& m = v.at(i);
    if (m.raw().size() <= best_size) continue;
    const Field* f = fieldFor(fields, v.key(i));
    if (!f) continue;
    const bool text =
        std::holds_alternative<std::string*>(f->target) && m.kind() == Value::Kind::kString;
    const bool raw = std::holds_alternative<RawTarget>(f->target) && !m.is_null();
    if (!text && !raw) continue;
    best = i;
    best_size = m.raw().size();
  }
  for (std::size_t j = best + 1; j < v.size(); ++j) {
    if (v.key(j) == v.key(best)) return v.size();
  }
  return best;
}

util::Status decodeOwned(std::string&& text_in, std::initializer_list<Field> fields,
                         bool first_only) {
  // Held here, so that a target may even be the caller's string.
  std::string text = std::move(text_in);
  auto v = parse(text, first_only);
  if (!v) return v.error();
  if (v->is_null()) return util::Ok();
  if (v->kind() != Value::Kind::kObject) return mismatch(*v, "object", {});
  const std::size_t donor = pickDonor(*v, fields);
  if (auto st = decodeMembers(*v, fields, {}, donor); !st) return st;
  if (donor == v->size()) return util::Ok();
  const Value& m = v->at(donor);
  const Target& target = fieldFor(fields, v->key(donor))->target;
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
  if (v.is_null()) return util::Ok();
  if (v.kind() != Value::Kind::kObject) return mismatch(v, "object", path);
  return decodeMembers(v, fields, path, v.size());
}

util::Status DecodeOwned(std::string&& text, std::initializer_list<Field> fields) {
  return decodeOwned(std::move(text), fields, false);
}

util::Status DecodeFirstOwned(std::string&& text, std::initializer_list<Field> fields) {
  return decodeOwned(std::move(text), fields, true);
}

util::Status Decode(std::string_view text, std::initializer_list<Field> fields) {
  auto v = Parse(text);
  if (!v) return v.error();
  return DecodeObject(*v, fields);
}

util::Status DecodeFirst(std::string_view text, std::initializer_list<Field> fields) {
  auto v = ParseFirst(text);
  if (!v) return v.error();
  return DecodeObject(*v, fields);
}

}  // namespace vesk::json
