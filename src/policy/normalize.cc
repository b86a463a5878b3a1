#include "policy/normalize.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace vesk::policy {
namespace {

// Field-separator spellings, lower-case because they are matched after
// lower-casing; where several start at one position the earlier one wins.
constexpr std::string_view kFieldSeparators[] = {"${ifs:0:1}", "${ifs%?}", "${ifs}", "$ifs"};

bool isDeleted(char c) { return c == '"' || c == '\'' || c == '\\' || c == '`'; }

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Normalize(std::string_view text) {
  const std::string lower = util::ToLower(text);
  const std::string_view s = lower;

  // Field separators and deleted characters in one pass: entries are matched
  // against the text before deletion, as if deletion ran afterwards.
  std::string stripped;
  stripped.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '$') {
      bool replaced = false;
      for (std::string_view sep : kFieldSeparators) {
        if (s.compare(i, sep.size(), sep) == 0) {
          stripped += ' ';
          i += sep.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    if (!isDeleted(s[i])) stripped += s[i];
    ++i;
  }

  // Fold white space. The text is valid UTF-8 here (ToLower replaced every
  // invalid byte), so each decode consumes a whole character.
  std::string out;
  out.reserve(stripped.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < stripped.size();) {
    auto b = static_cast<unsigned char>(stripped[i]);
    std::size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = isAsciiSpace(b);
    } else {
      util::Rune r = util::DecodeRune(stripped, i);
      len = r.len;
      space = util::IsSpaceRune(r.cp);
    }
    if (space) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(stripped, i, len);
    }
    i += len;
  }
  return out;
}

bool hasSubstitution(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '(' && (text[i - 1] == '$' || text[i - 1] == '<' || text[i - 1] == '>')) {
      return true;
    }
  }
  return false;
}

std::string expandAway(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i++];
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

std::string flattenBraces(std::string_view text) {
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

std::string ansiCDecoded(std::string_view text) {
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
    out += unescapeANSI(text.substr(i + 2, j - i - 2));
    i = j + 1;
  }
  return out;
}

std::string unescapeANSI(std::string_view body) {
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
        util::AppendRune(out, value > 0x10FFFF ? util::kReplacementChar
                                               : static_cast<char32_t>(value));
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
    int d = hexValue(text[n]);
    if (d < 0) break;
    value = (value << 4) | static_cast<std::uint64_t>(d);
    ++n;
  }
  return {value, n};
}

}  // namespace vesk::policy
