#include <algorithm>
#include <cstring>

#include "json/json.h"
#include "json/word.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace vesk::json {

namespace {

using word::copy8;
using word::firstByte;
using word::kHighBits;
using word::load8;
using word::stopBytes;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How each ASCII byte is written inside a JSON string: its length (1 for
// itself) and its form, padded to eight bytes so that it can be stored whole.
struct EscapeTable {
  unsigned char len[128];
  char form[128][8];
  constexpr EscapeTable() : len(), form() {
    for (int c = 0; c < 128; ++c) {
      if (c < 0x20) {
        len[c] = 6;
        const char u[6] = {'\\', 'u', '0', '0', util::kHexLower[c >> 4], util::kHexLower[c & 15]};
        for (int k = 0; k < 6; ++k) form[c][k] = u[k];
      } else {
        len[c] = 1;
        form[c][0] = static_cast<char>(c);
      }
    }
    const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                             {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
    for (const auto& p : pairs) {
      const auto c = static_cast<unsigned char>(p[0]);
      len[c] = 2;
      form[c][0] = '\\';
      form[c][1] = p[1];
      for (int k = 2; k < 8; ++k) form[c][k] = 0;
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

std::size_t QuotedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t len = 2;
  std::size_t i = 0;
  while (i < n) {
    // ASCII words: whole when plain, else by table (cheaper than branching
    // on each escape in text that has many).
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = load8(s.data() + i);
      if (w & kHighBits) break;
      if (stopBytes(w) == 0) {
        len += 8;
        continue;
      }
      const unsigned char* q = p + i;
      len += kEscape.len[q[0]] + kEscape.len[q[1]] + kEscape.len[q[2]] + kEscape.len[q[3]] +
             kEscape.len[q[4]] + kEscape.len[q[5]] + kEscape.len[q[6]] + kEscape.len[q[7]];
    }
    // One byte or one sequence at a time until the next word.
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop) {
      if (p[i] < 0x80) {
        len += kEscape.len[p[i]];
        ++i;
        continue;
      }
      util::Rune r = util::DecodeRune(s, i);
      len += r.valid ? r.len : kReplacement.size();
      i += r.len;
    }
  }
  return len;
}

void AppendString(std::string& out, std::string_view s) {
  const std::size_t len = QuotedSize(s);
  if (len == s.size() + 2) {  // nothing to escape or replace
    out.reserve(out.size() + len);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + len);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  *o++ = '"';
  std::size_t i = 0;
  while (i < n) {
    // Whole words while at least 16 bytes of text remain: at least 17 bytes
    // of output then remain, so the stores below (up to 15 ahead) fit.
    while (i + 16 <= n) {
      std::uint64_t w = load8(s.data() + i);
      if (w & kHighBits) break;
      copy8(o, s.data() + i);
      std::uint64_t m = stopBytes(w);
      if (m == 0) {
        o += 8;
        i += 8;
        continue;
      }
      // The bytes before the first escape are in place; write the escape.
      std::size_t k = firstByte(m);
      const unsigned char c = p[i + k];
      std::memcpy(o + k, kEscape.form[c], 8);
      o += k + kEscape.len[c];
      i += k + 1;
    }
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        std::memcpy(o, kEscape.form[c], kEscape.len[c]);
        o += kEscape.len[c];
        ++i;
        continue;
      }
      util::Rune r = util::DecodeRune(s, i);
      if (r.valid) {
        std::memcpy(o, p + i, r.len);
        o += r.len;
      } else {
        std::memcpy(o, kReplacement.data(), kReplacement.size());
        o += kReplacement.size();
      }
      i += r.len;
    }
  }
  *o = '"';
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

}  // namespace vesk::json
