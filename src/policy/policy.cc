#include "policy/policy.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "crypto/crypto.h"
#include "policy/detail/normalize.h"
#include "policy/detail/shell.h"
#include "policy/detail/split.h"
#include "policy/matcher.h"
#include "util/codec.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/unicode.h"

namespace vesk::policy {

struct Policy::Rules {
  std::vector<std::string> deny;
  bool allowOnly = false;
  std::vector<std::string> allow;
  // Compiled from the lists above when the rules are installed.
  PatternSet denySet;
  PatternSet allowSet;
};

namespace {

constexpr std::string_view kDenyPrefix = "denied by command policy (";

// A carriage return ends a statement in PowerShell as a line feed does, so
// both start a new line of commands; a CR LF pair only leaves an empty line.
constexpr std::string_view kLineBreaks = "\n\r";

// Cuts a comment: the first '#' at the start or right after a space or tab.
std::string_view stripComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return util::TrimSpace(line.substr(0, i));
    }
  }
  return line;
}

struct Parsed {
  std::shared_ptr<Policy::Rules> rules = std::make_shared<Policy::Rules>();
  std::vector<std::string> ignored;
};

Parsed parse(std::string_view text) {
  Parsed p;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = stripComment(util::TrimSpace(text.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    std::vector<std::string>* list = nullptr;
    std::string_view rest;
    if (util::StartsWith(line, "deny:")) {
      list = &p.rules->deny;
      rest = line.substr(5);
    } else if (line == "allowonly") {
      p.rules->allowOnly = true;
      continue;
    } else if (util::StartsWith(line, "allow:")) {
      list = &p.rules->allow;
      rest = line.substr(6);
    }
    std::string pattern = list ? Normalize(rest) : std::string();
    if (pattern.empty()) {
      p.ignored.emplace_back(line);
    } else {
      list->push_back(std::move(pattern));
    }
  }
  p.rules->denySet = PatternSet(p.rules->deny);
  p.rules->allowSet = PatternSet(p.rules->allow);
  return p;
}

void addUnique(std::vector<std::string>& list, std::string candidate) {
  if (std::find(list.begin(), list.end(), candidate) == list.end()) {
    list.push_back(std::move(candidate));
  }
}

std::string deniedBy(std::string_view what) {
  std::string r(kDenyPrefix);
  r.append(what);
  r += ')';
  return r;
}

// Where the command text is cut into pieces, as SplitLines cuts it: line
// breaks, then the list and pipe separators.
bool isPieceBreak(char c) { return c == '\n' || c == '\r' || c == '&' || c == ';' || c == '|'; }

// Brace expansion may write a few times the text, and a little more for a
// short text, before the evaluation gives up on it.
std::size_t braceBudgetFor(std::string_view text) { return 4 * text.size() + (64 << 10); }

bool holdsNested(std::string_view text) {
  return HasSubstitution(text) || text.find('`') != std::string_view::npos;
}

struct Readings {
  std::vector<std::string> normal;  // plain normal form first, no duplicates
  bool nested = false;              // some reading starts a nested command
  bool overflow = false;            // brace expansion ran out of budget
};

// Adds the shell's readings of text (normalised, when new) to r: for deny
// rules both ways of reading unknown values; for an allow-list piece the
// faithful one (unset names read as nothing) and a look for nested commands.
void addShellReadings(std::string_view text, BraceBudget& budget, bool forPiece, Readings& r) {
  bool unknowns = false;
  bool special = false;
  for (char c : text) {
    if (c == '$' || c == '`' || c == '\\' || c == '{') {
      special = true;
      break;
    }
  }
  for (Unknown u : {Unknown::kEmpty, Unknown::kSpace}) {
    // Without an unknown value in it, both readings are the same.
    if (!special || (u == Unknown::kSpace && (forPiece || !unknowns))) break;
    std::string decoded = ShellDecoded(text, u, &unknowns);
    if (forPiece && !r.nested) r.nested = holdsNested(decoded);
    std::optional<std::string> expanded = BraceExpanded(decoded, budget);
    if (!expanded) {
      r.overflow = true;
      continue;
    }
    if (*expanded != text) addUnique(r.normal, Normalize(*expanded));
  }
  if (!forPiece) {
    // bash expands brace lists before anything else, so a list can also
    // build what is decoded afterwards ("z{$,}u'apx'").
    if (!special || text.find('{') == std::string_view::npos) return;
    std::optional<std::string> expanded = BraceExpanded(text, budget);
    if (!expanded) {
      r.overflow = true;
    } else if (*expanded != text) {
      addUnique(r.normal, Normalize(ShellDecoded(*expanded, Unknown::kEmpty)));
    }
    return;
  }
  if (!r.nested && text.find("$'") != std::string_view::npos) {
    r.nested = holdsNested(AnsiCDecodedFully(text));
  }
  for (const auto& n : r.normal) r.nested = r.nested || HasSubstitution(n);
}

// True when every command of every reading is covered by an allow rule.
bool coveredEveryWay(const Policy::Rules& rules, const Readings& r) {
  if (r.overflow) return false;
  for (std::size_t k = 1; k < r.normal.size(); ++k) {
    std::string_view n = r.normal[k];
    std::size_t start = 0;
    for (std::size_t i = 0; i <= n.size(); ++i) {
      if (i < n.size() && n[i] != '&' && n[i] != ';' && n[i] != '|') continue;
      std::string_view c = util::TrimSpace(n.substr(start, i - start));
      start = i + 1;
      if (!c.empty() && !rules.allowSet.CoversCommand(c)) return false;
    }
  }
  return true;
}

}  // namespace

Policy::Policy() : rules_(std::make_shared<Rules>()) {}
Policy::~Policy() = default;

std::vector<std::string> Policy::Replace(std::string_view rules) {
  Parsed p = parse(rules);
  std::shared_ptr<const Rules> fresh = std::move(p.rules);
  {
    std::unique_lock lock(mu_);
    rules_.swap(fresh);
  }
  // The old rule set is released here, outside the lock.
  return std::move(p.ignored);
}

std::shared_ptr<const Policy::Rules> Policy::snapshot() const {
  std::shared_lock lock(mu_);
  return rules_;
}

std::vector<std::string> Policy::Describe() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(rules_->deny.size() + rules_->allow.size() + 1);
  for (const auto& p : rules_->deny) out.push_back("deny:" + p);
  if (rules_->allowOnly) out.emplace_back("allowonly");
  for (const auto& p : rules_->allow) out.push_back("allow:" + p);
  return out;
}

std::string Policy::Evaluate(std::string_view command, const std::vector<std::string>& argv) const {
  // The rule set is immutable once installed, so holding a reference to it
  // is the same as copying its fields under the lock.
  const std::shared_ptr<const Rules> rules = snapshot();
  if (rules->deny.empty() && !rules->allowOnly) return {};

  const bool argvForm = !argv.empty();
  std::vector<std::string> renderings;
  bool tooLarge = false;
  if (argvForm) {
    renderings.push_back(Normalize(util::Join(argv, " ")));
  } else if (!rules->deny.empty()) {
    BraceBudget budget{braceBudgetFor(command)};
    Readings all{DenyRenderings(command)};
    addShellReadings(command, budget, false, all);
    renderings = std::move(all.normal);
    tooLarge = all.overflow;
  } else {
    renderings.push_back(Normalize(command));
  }

  std::size_t first = PatternSet::kNone;
  for (const auto& r : renderings) {
    first = std::min(first, rules->denySet.FirstOccurring(r));
    if (first == 0) break;
  }
  // Brace lists that would expand past the budget cannot be searched
  // completely: refuse rather than guess, under the first rule.
  if (first == PatternSet::kNone && tooLarge) first = 0;
  if (first != PatternSet::kNone) return deniedBy("deny:" + rules->deny[first]);

  if (!rules->allowOnly) return {};
  if (argvForm) {
    const std::string& c = renderings.front();
    if (!rules->allowSet.CoversCommand(c)) {
      return deniedBy("allowlist mode: no allow: rule matches " + util::Quote(c));
    }
    return {};
  }
  if (command.find('`') != std::string_view::npos) {
    return deniedBy(
        "allowlist mode: backtick command substitution, which an allow rule cannot "
        "authorize");
  }
  // Each piece between separators is judged on its own raw text, so that how
  // the shell reads it (not only its normal form) decides.
  const std::vector<std::size_t> redirects = OutputRedirections(command);
  std::size_t nextRedirect = 0;
  BraceBudget budget{braceBudgetFor(command)};
  bool any = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && !isPieceBreak(command[i])) continue;
    const std::string_view piece = command.substr(start, i - start);
    const std::size_t pieceStart = start;
    start = i + 1;
    const std::string c = Normalize(piece);
    if (c.empty()) continue;
    any = true;
    bool redirected = false;
    while (nextRedirect < redirects.size() && redirects[nextRedirect] < i) {
      redirected = redirected || redirects[nextRedirect] >= pieceStart;
      ++nextRedirect;
    }
    Readings r;
    r.normal.push_back(c);
    addShellReadings(piece, budget, true, r);
    if (!rules->allowSet.CoversCommand(c) || !PlainCommandWord(piece) || DefinesFunction(piece) ||
        AssignsInExpansion(piece) || redirected || !coveredEveryWay(*rules, r)) {
      return deniedBy("allowlist mode: no allow: rule matches " + util::Quote(c));
    }
    if (r.nested) {
      return deniedBy("allowlist mode: " + util::Quote(c) +
                      " starts a nested command, which an allow rule cannot authorize; use "
                      "argv mode for a literal");
    }
  }
  if (!any) return deniedBy("allowlist mode: empty command");
  return {};
}

std::string IgnoredWarning(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return {};
  return "ignored " + std::to_string(ignored.size()) +
         " rule line(s), which match no directive in the grammar: " +
         util::Quote(util::Join(ignored, " | "));
}

RulesFile CheckRulesFile(std::string_view bytes) {
  RulesFile f;
  if (util::StartsWith(bytes, "\xFF\xFE") || util::StartsWith(bytes, "\xFE\xFF")) {
    f.unreadable =
        "the file is UTF-16 text (it starts with a UTF-16 byte-order mark); save it as UTF-8";
    return f;
  }
  if (bytes.find('\0') != std::string_view::npos) {
    f.unreadable =
        "the file holds NUL bytes, so it is not UTF-8 text (UTF-16 perhaps); save it as UTF-8";
    return f;
  }
  f.text = bytes;
  if (util::StartsWith(bytes, "\xEF\xBB\xBF")) {
    f.text.remove_prefix(3);
    f.bom_stripped = true;
  }
  return f;
}

std::string Fingerprint(std::string_view rules) {
  std::string digest = crypto::Sha256(rules);
  return util::HexEncode(std::string_view(digest).substr(0, 8));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(kLineBreaks, start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Normalize(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    for (auto& c : SplitCommands(line)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> SplitCommands(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != '\n' && line[i] != '&' && line[i] != ';' && line[i] != '|') {
      continue;
    }
    std::string_view piece = util::TrimSpace(line.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::vector<std::string> DenyRenderings(std::string_view text) {
  std::vector<std::string> out;
  out.push_back(Normalize(text));
  // A rewriting that changed nothing normalises to the plain rendering, so
  // it is skipped without normalising it again.
  auto add = [&](const std::string& rewritten) {
    if (rewritten != text) addUnique(out, Normalize(rewritten));
  };
  if (text.find("${") != std::string_view::npos) {
    add(ExpandAway(text, ""));
    add(ExpandAway(text, " "));
  }
  if (text.find('\'') != std::string_view::npos && text.find('\\') != std::string_view::npos) {
    add(AnsiCDecoded(text));
  }
  if (text.find('{') != std::string_view::npos && text.find(',') != std::string_view::npos) {
    add(FlattenBraces(text));
  }
  return out;
}

}  // namespace vesk::policy
