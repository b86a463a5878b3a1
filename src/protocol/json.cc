#include "protocol/json.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace vesk::protocol::json {

namespace {

constexpr int kMaxDepth = 1000;  // far beyond any record; keeps recursion shallow
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Byte classes for the string loops: 1 = quote, backslash or control
// character; 2 = non-ASCII (needs the UTF-8 check).
struct ByteClasses {
  unsigned char c[256];
  constexpr ByteClasses() : c() {
    for (int i = 0; i < 256; ++i) c[i] = i < 0x20 || i == '"' || i == '\\' ? 1 : i >= 0x80 ? 2 : 0;
  }
};
constexpr ByteClasses kClass;

bool needsCare(unsigned char c) { return kClass.c[c] != 0; }

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c < 0x20 || c >= 0x7f) {
    std::string s = "'\\x";
    s += kHex[c >> 4];
    s += kHex[c & 15];
    s += '\'';
    return s;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

util::Error syntaxError(std::string msg) { return util::Error::OfKind(&kSyntaxError, std::move(msg)); }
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

int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned read4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + hexVal(static_cast<unsigned char>(s[i + k]));
  return v;
}

// Decodes the inside of a string literal that the parser has validated.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c != '\\') {
      if (c < 0x80) {
        std::size_t j = i + 1;
        while (j < body.size() && static_cast<unsigned char>(body[j]) < 0x80 && body[j] != '\\') ++j;
        out.append(body.substr(i, j - i));
        i = j;
        continue;
      }
      util::Rune r = util::DecodeRune(body, i);
      if (r.valid) {
        out.append(body.substr(i, r.len));
      } else {
        out.append(kReplacement);
      }
      i += r.len;
      continue;
    }
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp = read4(body, i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' &&
            body[i + 1] == 'u') {
          char32_t lo = read4(body, i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        util::AppendRune(out, cp);  // a lone surrogate becomes U+FFFD
        break;
      }
    }
  }
  return out;
}

}  // namespace

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && !needsCare(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s.data() + i, j - i);
    if (j == n) break;
    i = j;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      util::Rune r = util::DecodeRune(s, i);
      if (r.valid) {
        out.append(s.data() + i, r.len);
      } else {
        out.append(kReplacement);
      }
      i += r.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_ += ',';
  if (style_ == Style::kIndented) newline(stack_.size());
}

void Writer::Key(std::string_view key) {
  Level& l = stack_.back();
  if (l.count++ > 0) out_ += ',';
  if (style_ == Style::kIndented) newline(stack_.size());
  AppendString(out_, key);
  out_ += style_ == Style::kIndented ? ": " : ":";
  after_key_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::EndObject() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && style_ == Style::kIndented) newline(stack_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::EndArray() { EndObject(), out_.back() = ']'; }

void Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void Writer::TextList(std::string_view key, const std::vector<std::string>& v) {
  Key(key);
  BeginArray();
  for (const auto& s : v) String(s);
  EndArray();
}

std::string Writer::Take() {
  std::string s = std::move(out_);
  out_.clear();
  stack_.clear();
  after_key_ = false;
  return s;
}

// ---- parsing ----

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  util::Status ParseValue(Value* v, int depth);
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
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
  const std::size_t n = s_.size();
  bool plain = true;
  for (;;) {
    unsigned char seen = 0;
    while (i_ < n) {
      unsigned char k = kClass.c[static_cast<unsigned char>(s_[i_])];
      if (k == 1) break;
      seen |= k;
      ++i_;
    }
    if (seen) plain = false;
    if (i_ >= n) return eof();
    unsigned char c = Peek();
    if (c == '"') {
      ++i_;
      if (v) v->plain_ = plain;
      return util::Ok();
    }
    if (c < 0x20) return bad("in string literal");
    plain = false;
    ++i_;
    if (AtEnd()) return eof();
    switch (s_[i_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i_;
        break;
      case 'u':
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (AtEnd()) return eof();
          if (hexVal(Peek()) < 0) return bad("in \\u hexadecimal character escape");
        }
        break;
      default:
        return bad("in string escape code");
    }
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
  if (kind_ != Kind::kString) return {};
  std::string_view body = raw_.substr(1, raw_.size() - 2);
  if (plain_) return std::string(body);
  return unescape(body);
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
      *s = v.text();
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

util::Status DecodeObject(const Value& v, std::initializer_list<Field> fields,
                          std::string_view path) {
  if (v.is_null()) return util::Ok();
  if (v.kind() != Value::Kind::kObject) return mismatch(v, "object", path);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string& key = v.key(i);
    for (const Field& f : fields) {
      if (f.key != key) continue;
      if (auto st = DecodeTarget(v.at(i), f.target, memberPath(path, key)); !st) return st;
      break;
    }
  }
  return util::Ok();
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

}  // namespace vesk::protocol::json
