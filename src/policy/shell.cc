#include "policy/detail/shell.h"

#include <cstdint>
#include <cstdlib>

#include "policy/detail/normalize.h"
#include "util/utf8.h"

namespace vesk::policy {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The index just past the ')' that closes the '(' at text[open], minding
// quotes, escapes, backticks and nested parentheses; kNpos when unclosed.
std::size_t skipParens(std::string_view text, std::size_t open) {
  std::vector<char> stack{'('};
  std::size_t j = open + 1;
  while (j < text.size()) {
    char c = text[j];
    char top = stack.back();
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (top == '"') {
      if (c == '"') {
        stack.pop_back();
      } else if (c == '`') {
        stack.push_back('`');
      } else if (c == '$' && j + 1 < text.size() && text[j + 1] == '(') {
        stack.push_back('(');
        ++j;
      }
    } else if (top == '`') {
      if (c == '`') stack.pop_back();
    } else if (c == '\'') {
      std::size_t e = text.find('\'', j + 1);
      if (e == kNpos) return kNpos;
      j = e;
    } else if (c == '"' || c == '`' || c == '(') {
      stack.push_back(c);
    } else if (c == ')') {
      stack.pop_back();
      if (stack.empty()) return j + 1;
    }
    ++j;
  }
  return kNpos;
}

// The index of the '}' that closes the "${" at text[dollar], braces counted
// as ExpandAway counts them; kNpos when unclosed.
std::size_t closingBrace(std::string_view text, std::size_t dollar) {
  std::size_t depth = 0;
  for (std::size_t j = dollar + 1; j < text.size(); ++j) {
    if (text[j] == '{') {
      ++depth;
    } else if (text[j] == '}' && --depth == 0) {
      return j;
    }
  }
  return kNpos;
}

// The index of the quote that ends the $'...' body starting at text[from].
std::size_t ansiCEnd(std::string_view text, std::size_t from) {
  std::size_t j = from;
  while (j < text.size() && text[j] != '\'') {
    j += (text[j] == '\\' && j + 1 < text.size()) ? 2 : 1;
  }
  return j < text.size() ? j : kNpos;
}

class Decoder {
 public:
  Decoder(std::string_view text, Unknown unknown) : t_(text), unknown_(unknown) {
    out_.reserve(text.size());
  }

  std::string run() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      Context ctx = stack_.back();
      if (!special(c, ctx)) {
        std::size_t j = i_ + 1;
        while (j < t_.size() && !special(t_[j], ctx)) ++j;
        out_.append(t_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') {
          i_ += 2;  // line continuation: the shell joins the two lines
        } else {
          out_.append(t_.substr(i_, 2));
          i_ += 2;
        }
        continue;
      }
      if (ctx == kDouble) {
        if (c == '"') stack_.pop_back();
        if (c == '$' || c == '`') {
          if (!expansion()) break;
          continue;
        }
        out_ += c;
        ++i_;
        continue;
      }
      if (ctx == kWord && c == '}') {
        stack_.pop_back();
        ++i_;
        continue;
      }
      if (c == '\'') {
        std::size_t e = t_.find('\'', i_ + 1);
        if (e == kNpos) break;
        out_.append(t_.substr(i_, e - i_ + 1));
        i_ = e + 1;
        continue;
      }
      if (c == '"') stack_.push_back(kDouble);
      if (c == '$' || c == '`') {
        if (!expansion()) break;
        continue;
      }
      out_ += c;
      ++i_;
    }
    // Unterminated: the rest stays as written.
    if (i_ < t_.size()) out_.append(t_.substr(i_));
    return std::move(out_);
  }

  bool readUnknown() const { return unknowns_; }

 private:
  enum Context : char { kTop, kDouble, kWord };

  // Characters that may start or end something in context ctx.
  static bool special(char c, Context ctx) {
    switch (c) {
      case '\\':
      case '"':
      case '$':
      case '`': return true;
      case '\'': return ctx != kDouble;
      case '}': return ctx == kWord;
      default: return false;
    }
  }

  std::string_view unknownValue(std::string_view name) {
    unknowns_ = true;
    return (unknown_ == Unknown::kSpace || name == "IFS") ? " " : "";
  }

  // Handles the '$' or '`' at i_; false when the construct is unterminated.
  bool expansion() {
    const bool quoted = stack_.back() == kDouble;
    if (t_[i_] == '`') {
      std::size_t j = i_ + 1;
      while (j < t_.size() && t_[j] != '`') j += t_[j] == '\\' ? 2 : 1;
      if (j >= t_.size()) return false;
      out_.append(unknownValue({}));
      i_ = j + 1;
      return true;
    }
    if (i_ + 1 >= t_.size()) {
      out_ += '$';
      ++i_;
      return true;
    }
    char d = t_[i_ + 1];
    if (d == '\'' && !quoted) {
      std::size_t e = ansiCEnd(t_, i_ + 2);
      if (e == kNpos) return false;
      out_ += DecodeANSIC(t_.substr(i_ + 2, e - i_ - 2));
      i_ = e + 1;
      return true;
    }
    if (d == '"' && !quoted) {
      ++i_;  // $"..." is "..." translated, which leaves it as it is here
      return true;
    }
    if (d == '(') {
      std::size_t e = skipParens(t_, i_ + 1);
      if (e == kNpos) return false;
      out_.append(unknownValue({}));
      i_ = e;
      return true;
    }
    if (d == '{') return braced();
    if (isNameStart(d)) {
      std::size_t j = i_ + 1;
      while (j < t_.size() && isNameChar(t_[j])) ++j;
      out_.append(unknownValue(t_.substr(i_ + 1, j - i_ - 1)));
      i_ = j;
      return true;
    }
    if (isDigit(d) || d == '@' || d == '*' || d == '!') {
      out_.append(unknownValue({}));
      i_ += 2;
      return true;
    }
    out_ += '$';
    ++i_;
    return true;
  }

  // "${" at i_.
  bool braced() {
    std::size_t j = i_ + 2;
    std::string_view name;
    if (j < t_.size() && isNameStart(t_[j])) {
      std::size_t k = j;
      while (k < t_.size() && isNameChar(t_[k])) ++k;
      name = t_.substr(j, k - j);
      j = k;
    } else if (j < t_.size() && (isDigit(t_[j]) || t_[j] == '@' || t_[j] == '*')) {
      name = t_.substr(j, 1);
      ++j;
    }
    if (!name.empty() && name != "IFS" && j < t_.size()) {
      // An unset name gives the word of - = ? and nothing for +; a set one
      // (the environment's) gives the word of +, which kSpace reads.
      const std::string_view ops = unknown_ == Unknown::kSpace ? "-=?+" : "-=?";
      std::size_t op = 0;
      if (t_[j] == ':' && j + 1 < t_.size() && ops.find(t_[j + 1]) != kNpos) {
        op = 2;
      } else if (ops.find(t_[j]) != kNpos) {
        op = 1;
      }
      if (op != 0) {
        // The word is read in place; its closing brace is dropped when met.
        stack_.push_back(kWord);
        i_ = j + op;
        return true;
      }
    }
    std::size_t e = closingBrace(t_, i_);
    if (e == kNpos) return false;
    out_.append(unknownValue(name));
    i_ = e + 1;
    return true;
  }

  std::string_view t_;
  Unknown unknown_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<Context> stack_{kTop};
  bool unknowns_ = false;
};

// --- brace expansion ---

// A sequence expression's items ({a..e}, {1..10}, {10..1..3}, {01..10}), or
// false when content is not one.
struct Sequence {
  bool letters = false;
  std::int64_t from = 0, to = 0, step = 1;
  std::size_t width = 0;  // zero-padding width, 0 for none
};

bool parseInt(std::string_view s, std::int64_t& v) {
  std::size_t k = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (k == s.size() || s.size() - k > 15) return false;
  for (std::size_t m = k; m < s.size(); ++m) {
    if (!isDigit(s[m])) return false;
  }
  v = std::strtoll(std::string(s).c_str(), nullptr, 10);
  return true;
}

bool parseSequence(std::string_view content, Sequence& seq) {
  if (content.size() > 48) return false;
  std::size_t dots = content.find("..");
  if (dots == kNpos) return false;
  std::string_view a = content.substr(0, dots);
  std::string_view rest = content.substr(dots + 2);
  std::string_view b = rest, inc;
  if (std::size_t d2 = rest.find(".."); d2 != kNpos) {
    b = rest.substr(0, d2);
    inc = rest.substr(d2 + 2);
  }
  if (!inc.empty()) {
    if (!parseInt(inc, seq.step)) return false;
    seq.step = std::llabs(seq.step);
    if (seq.step == 0) seq.step = 1;
  }
  if (a.size() == 1 && b.size() == 1 && isNameStart(a[0]) && a[0] != '_' && isNameStart(b[0]) &&
      b[0] != '_') {
    seq.letters = true;
    seq.from = a[0];
    seq.to = b[0];
    return true;
  }
  if (!parseInt(a, seq.from) || !parseInt(b, seq.to)) return false;
  auto padded = [](std::string_view s) {
    std::size_t k = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    return s.size() > k + 1 && s[k] == '0';
  };
  if (padded(a) || padded(b)) seq.width = std::max(a.size(), b.size());
  return true;
}

std::string sequenceItem(const Sequence& seq, std::int64_t v) {
  if (seq.letters) return std::string(1, static_cast<char>(v));
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::size_t want = seq.width > (v < 0 ? 1 : 0) ? seq.width - (v < 0 ? 1 : 0) : 0;
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  return v < 0 ? "-" + digits : digits;
}

class Expander {
 public:
  Expander(BraceBudget& budget, std::string& out) : budget_(budget), out_(out) {}

  // Expands one word into out_, its results separated by spaces.
  bool word(std::string_view w, std::size_t depth) {
    if (depth == 0) first_ = true;
    if (!spend(w.size()) || depth > kMaxDepth) return false;
    // Pair the braces in one pass; the leftmost pair that holds a comma at
    // its own level, or a sequence, is the expression bash expands first.
    std::vector<std::size_t>& open = open_;
    std::vector<bool>& comma = comma_;
    open.clear();
    comma.clear();
    std::size_t start = kNpos, end = kNpos;
    for (std::size_t j = 0; j < w.size(); ++j) {
      if (w[j] == '$' && j + 1 < w.size() && w[j + 1] == '{') {
        // A parameter expansion is not a brace list; bash passes over it.
        std::size_t e = closingBrace(w, j);
        if (e == kNpos) break;
        j = e;
      } else if (w[j] == '{') {
        open.push_back(j);
        comma.push_back(false);
      } else if (w[j] == ',' && !open.empty()) {
        comma.back() = true;
      } else if (w[j] == '}' && !open.empty()) {
        std::size_t o = open.back();
        bool hasComma = comma.back();
        open.pop_back();
        comma.pop_back();
        Sequence seq;
        if ((start == kNpos || o < start) &&
            (hasComma || parseSequence(w.substr(o + 1, j - o - 1), seq))) {
          start = o;
          end = j;
        }
      }
    }
    if (start == kNpos) {
      emit(w);
      return true;
    }
    std::string_view pre = w.substr(0, start);
    std::string_view post = w.substr(end + 1);
    std::string_view content = w.substr(start + 1, end - start - 1);
    std::string item;
    Sequence seq;
    if (parseSequence(content, seq)) {
      std::int64_t span = seq.to >= seq.from ? seq.to - seq.from : seq.from - seq.to;
      std::int64_t count = span / seq.step + 1;
      if (static_cast<std::uint64_t>(count) > budget_.left / (pre.size() + post.size() + 1)) {
        return false;
      }
      std::int64_t dir = seq.to >= seq.from ? seq.step : -seq.step;
      for (std::int64_t k = 0, v = seq.from; k < count; ++k, v += dir) {
        item.assign(pre);
        item += sequenceItem(seq, v);
        item.append(post);
        if (!word(item, depth + 1)) return false;
      }
      return true;
    }
    // Alternatives: content cut at the commas of its own level.
    std::size_t level = 0, from = 0;
    for (std::size_t j = 0; j <= content.size(); ++j) {
      if (j < content.size()) {
        if (content[j] == '{') ++level;
        if (content[j] == '}' && level > 0) --level;
        if (content[j] != ',' || level != 0) continue;
      }
      item.assign(pre);
      item.append(content.substr(from, j - from));
      item.append(post);
      if (!word(item, depth + 1)) return false;
      from = j + 1;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxDepth = 200;

  bool spend(std::size_t n) {
    if (n + 1 > budget_.left) return false;
    budget_.left -= n + 1;
    return true;
  }

  void emit(std::string_view w) {
    if (!first_) out_ += ' ';
    first_ = false;
    out_.append(w);
  }

  BraceBudget& budget_;
  std::string& out_;
  bool first_ = true;
  // Scratch for pairing braces, reused by every call.
  std::vector<std::size_t> open_;
  std::vector<bool> comma_;
};

bool isWordBreak(char c) {
  return isAsciiSpace(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

bool isPlain(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '/':
    case '+':
    case ':':
    case '@':
    case '%':
    case ',':
    case '^':
    case '~': return true;
    default: return false;
  }
}

}  // namespace

std::string ShellDecoded(std::string_view text, Unknown unknown, bool* readUnknown) {
  Decoder d(text, unknown);
  std::string out = d.run();
  if (readUnknown) *readUnknown = d.readUnknown();
  return out;
}

std::string DecodeANSIC(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  auto byte = [&](unsigned v) {
    if ((v & 0xFF) != 0) out += static_cast<char>(v & 0xFF);
  };
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = body[i + 1];
    if (isOctal(e)) {
      unsigned v = 0;
      std::size_t k = i + 1;
      for (; k < body.size() && k < i + 4 && isOctal(body[k]); ++k) v = v * 8 + (body[k] - '0');
      byte(v);
      i = k;
      continue;
    }
    if (e == 'x') {
      auto [v, n] = parseHexDigits(body.substr(i + 2), 2);
      if (n != 0) {
        byte(static_cast<unsigned>(v));
        i += 2 + n;
        continue;
      }
    }
    if (e == 'u' || e == 'U') {
      auto [v, n] = parseHexDigits(body.substr(i + 2), e == 'u' ? 4 : 8);
      if (n != 0) {
        if (v != 0) {
          util::AppendRune(out, v > 0x10FFFF ? util::kReplacementChar : static_cast<char32_t>(v));
        }
        i += 2 + n;
        continue;
      }
    }
    if (e == 'c' && i + 2 < body.size()) {
      byte(static_cast<unsigned char>(body[i + 2]) & 0x1F);
      i += 3;
      continue;
    }
    // Everything else decodes as UnescapeANSI does.
    std::string two = UnescapeANSI(body.substr(i, 2));
    out += two;
    i += 2;
  }
  return out;
}

std::string AnsiCDecodedFully(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t d = text.find("$'", i);
    if (d == kNpos) break;
    std::size_t e = ansiCEnd(text, d + 2);
    if (e == kNpos) break;
    out.append(text.substr(i, d - i));
    out += DecodeANSIC(text.substr(d + 2, e - d - 2));
    i = e + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> BraceExpanded(std::string_view text, BraceBudget& budget) {
  if (text.find('{') == kNpos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Expander expander(budget, out);
  std::size_t i = 0;
  while (i < text.size()) {
    if (isWordBreak(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !isWordBreak(text[j])) ++j;
    std::string_view w = text.substr(i, j - i);
    if (w.find('{') == kNpos || w.find('}') == kNpos) {
      out.append(w);
    } else if (!expander.word(w, 0)) {
      return std::nullopt;
    }
    i = j;
  }
  return out;
}

bool AssignsInExpansion(std::string_view text) {
  for (std::size_t i = text.find("${"); i != kNpos; i = text.find("${", i + 2)) {
    std::size_t j = i + 2;
    while (j < text.size() && isNameChar(text[j])) ++j;
    if (j == i + 2) continue;
    if (j < text.size() && text[j] == '[') {
      std::size_t close = text.find(']', j);
      if (close == kNpos) continue;
      j = close + 1;
    }
    if (j < text.size() && text[j] == ':') ++j;
    if (j < text.size() && text[j] == '=') return true;
  }
  return false;
}

bool PlainCommandWord(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && isAsciiSpace(piece[i])) ++i;
  std::size_t start = i;
  while (i < piece.size() && !isAsciiSpace(piece[i])) {
    if (!isPlain(static_cast<unsigned char>(piece[i]))) return false;
    ++i;
  }
  return i > start;
}

bool DefinesFunction(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && isAsciiSpace(piece[i])) ++i;
  while (i < piece.size() && !isAsciiSpace(piece[i])) ++i;
  while (i < piece.size() && isAsciiSpace(piece[i])) ++i;
  return i < piece.size() && piece[i] == '(';
}

std::vector<std::size_t> OutputRedirections(std::string_view text) {
  std::vector<std::size_t> found;
  const std::size_t n = text.size();
  auto blank = [&](std::size_t k) { return k < n && (text[k] == ' ' || text[k] == '\t'); };
  auto wordEnd = [&](std::size_t k) {
    while (k < n && !isWordBreak(text[k])) ++k;
    return k;
  };
  bool dquote = false;
  std::size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (dquote) {
      if (c == '"') dquote = false;
      ++i;
      continue;
    }
    if (c == '"') {
      dquote = true;
      ++i;
      continue;
    }
    if (c == '\'') {
      std::size_t e =
          (i > 0 && text[i - 1] == '$') ? ansiCEnd(text, i + 1) : text.find('\'', i + 1);
      if (e == kNpos) break;
      i = e + 1;
      continue;
    }
    if (c == '<' && i + 1 < n && text[i + 1] == '>') {
      found.push_back(i + 1);  // read-write: creates the file
      i += 2;
      continue;
    }
    if (c != '>') {
      ++i;
      continue;
    }
    if (i + 1 < n && text[i + 1] == '(') {  // process substitution
      i += 2;
      continue;
    }
    const std::size_t at = i;
    std::size_t j = i + 1;
    if (j < n && (text[j] == '>' || text[j] == '|')) ++j;
    if (j < n && text[j] == '&') {
      // >&N, >&- duplicate or close a descriptor; >&word writes to a file.
      std::size_t k = j + 1;
      while (blank(k)) ++k;
      std::size_t e = k;
      while (e < n && (isDigit(text[e]) || text[e] == '-')) ++e;
      if (e > k && (e == n || isWordBreak(text[e]))) {
        i = e;
        continue;
      }
      j = k;
    }
    while (blank(j)) ++j;
    std::size_t e = wordEnd(j);
    if (text.substr(j, e - j) != "/dev/null") found.push_back(at);
    i = e > at + 1 ? e : at + 1;
  }
  return found;
}

}  // namespace vesk::policy
