#include "policy/detail/normalize.h"

#include "util/codec.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace vesk::policy {
namespace {

// Field-separator spellings, lower-case because they are matched after
// lower-casing; where several start at one position the earlier one wins.
constexpr std::string_view kFieldSeparators[] = {"${ifs:0:1}", "${ifs%?}", "${ifs}", "$ifs"};

bool isDeleted(char c) { return c == '"' || c == '\'' || c == '\\' || c == '`'; }

// ASCII characters that Normalize only lower-cases: not white space, not
// deleted, not the '$' that may start a field-separator spelling.
struct CopiedTable {
  bool v[256] = {};
  constexpr CopiedTable() {
    for (int c = 0x21; c < 0x7F; ++c) {
      v[c] = c != '"' && c != '\'' && c != '\\' && c != '`' && c != '$';
    }
  }
};
constexpr CopiedTable kCopied;
bool isCopied(unsigned char c) { return kCopied.v[c]; }

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The lower-cased character at text[i] (U+FFFD for an invalid byte); i moves
// past it.
char32_t lowerAt(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
  }
  util::Rune r = util::DecodeRune(text, i);
  i += r.len;
  return r.valid ? util::ToLowerRune(r.cp) : util::kReplacementChar;
}

// The byte length of the field-separator spelling that starts at text[i]
// once lower-cased, or 0. Simple case mapping is one code point to one, so
// matching character by character is matching in the lower-cased text.
std::size_t separatorAt(std::string_view text, std::size_t i) {
  for (std::string_view sep : kFieldSeparators) {
    std::size_t j = i;
    std::size_t k = 0;
    while (k < sep.size() && j < text.size() && lowerAt(text, j) == static_cast<char32_t>(sep[k])) {
      ++k;
    }
    if (k == sep.size()) return j - i;
  }
  return 0;
}

}  // namespace

std::string Normalize(std::string_view text) {
  // The four steps run fused in one pass over the text: each character is
  // lower-cased as it is read, separator spellings are matched against the
  // lower-cased characters ahead (before deletion, as if deletion ran
  // afterwards), and a separator counts as white space for the folding.
  std::string out;
  out.resize(text.size() + 8);
  char* w = out.data();
  char* cap = w + out.size();
  auto ensure = [&](std::size_t k) {
    if (static_cast<std::size_t>(cap - w) >= k) return;
    std::size_t used = static_cast<std::size_t>(w - out.data());
    out.resize(out.size() * 2 + k);
    w = out.data() + used;
    cap = out.data() + out.size();
  };
  bool pendingSpace = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (isCopied(b)) {
      // A run of characters that are only lower-cased: one capacity check.
      std::size_t j = i + 1;
      while (j < text.size() && isCopied(static_cast<unsigned char>(text[j]))) ++j;
      ensure(j - i + 1);
      if (pendingSpace) *w++ = ' ';
      pendingSpace = false;
      for (; i < j; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        *w++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      continue;
    }
    if (b < 0x80) {
      if (b == '$') {
        if (std::size_t len = separatorAt(text, i); len != 0) {
          pendingSpace = w != out.data();
          i += len;
          continue;
        }
      }
      ++i;
      if (isDeleted(static_cast<char>(b))) continue;
      if (isAsciiSpace(b)) {
        pendingSpace = w != out.data();
        continue;
      }
      ensure(2);
      if (pendingSpace) *w++ = ' ';
      pendingSpace = false;
      *w++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      continue;
    }
    char32_t c = lowerAt(text, i);
    if (util::IsSpaceRune(c)) {
      pendingSpace = w != out.data();
    } else {
      ensure(5);
      if (pendingSpace) *w++ = ' ';
      pendingSpace = false;
      char buf[4];
      std::size_t n = util::EncodeRune(c, buf);
      for (std::size_t k = 0; k < n; ++k) *w++ = buf[k];
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

bool HasSubstitution(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '(' && (text[i - 1] == '$' || text[i - 1] == '<' || text[i - 1] == '>')) {
      return true;
    }
  }
  return false;
}

std::string ExpandAway(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      std::size_t next = text.find('$', i + 1);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t depth = 0;
    std::size_t j = i + 1;
    for (; j < text.size(); ++j) {
      if (text[j] == '{') {
        ++depth;
      } else if (text[j] == '}' && --depth == 0) {
        break;
      }
    }
    if (j >= text.size()) {
      // Unterminated: nothing after it can close, so the rest stays as is.
      out.append(text.substr(i));
      return out;
    }
    out.append(replacement);
    i = j + 1;
  }
  return out;
}

std::string FlattenBraces(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    std::string_view inner = text.substr(i + 1, close - i - 1);
    if (inner.find(',') == std::string_view::npos) {
      out.append(text.substr(i, close - i + 1));
    } else {
      out += ' ';
      for (char c : inner) out += (c == ',') ? ' ' : c;
      out += ' ';
    }
    i = close + 1;
  }
  return out;
}

std::string AnsiCDecoded(std::string_view text) {
  if (text.find("$'") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '\'') {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 2;
    while (j < text.size() && text[j] != '\'') {
      j += (text[j] == '\\' && j + 1 < text.size()) ? 2 : 1;
    }
    if (j >= text.size()) {
      out.append(text.substr(i));
      return out;
    }
    out += UnescapeANSI(text.substr(i + 2, j - i - 2));
    i = j + 1;
  }
  return out;
}

std::string UnescapeANSI(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = body[i + 1];
    char simple = 0;
    std::size_t most = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\'': simple = '\''; break;
      case '?': simple = '?'; break;
      case '\\': simple = '\\'; break;
      case 'E':
      case 'e': simple = '\x1b'; break;
      case 'a': simple = '\a'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'v': simple = '\v'; break;
      case 'x': most = 2; break;
      case 'u': most = 4; break;
      case 'U': most = 8; break;
      default: break;
    }
    if (simple != 0) {
      out += simple;
      i += 2;
      continue;
    }
    if (most != 0) {
      auto [value, digits] = parseHexDigits(body.substr(i + 2), most);
      if (digits != 0) {
        // AppendRune writes U+FFFD for surrogates and values beyond U+10FFFF.
        util::AppendRune(out,
                         value > 0x10FFFF ? util::kReplacementChar : static_cast<char32_t>(value));
        i += 2 + digits;
        continue;
      }
    }
    out += c;
    out += e;
    i += 2;
  }
  return out;
}

std::pair<std::uint64_t, std::size_t> parseHexDigits(std::string_view text, std::size_t most) {
  if (most > 16) most = 16;
  std::uint64_t value = 0;
  std::size_t n = 0;
  while (n < most && n < text.size()) {
    int d = util::HexDigitValue(text[n]);
    if (d < 0) break;
    value = (value << 4) | static_cast<std::uint64_t>(d);
    ++n;
  }
  return {value, n};
}

}  // namespace vesk::policy
