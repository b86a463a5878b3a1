// Parses a rules text and evaluates a command against it. The input is split
// at the first NUL byte: rules before it, the command text after; a second NUL
// turns the remainder into an argument list (NUL-separated).
//
// Besides the invariants below, it checks that the evaluation never allows
// what the plain rewritings alone would refuse: a deny pattern found in one
// of those renderings, or an allow-list failure on their commands, must end
// in a refusal however much more the evaluation looks at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/detail/normalize.h"
#include "policy/detail/split.h"
#include "policy/policy.h"

namespace {

using vesk::policy::Normalize;

// The renderings built by the plain rewritings, one at a time.
std::vector<std::string> plainRenderings(std::string_view text) {
  std::vector<std::string> out{Normalize(text)};
  if (text.find("${") != std::string_view::npos) {
    out.push_back(Normalize(vesk::policy::ExpandAway(text, "")));
    out.push_back(Normalize(vesk::policy::ExpandAway(text, " ")));
  }
  if (text.find('\'') != std::string_view::npos && text.find('\\') != std::string_view::npos) {
    out.push_back(Normalize(vesk::policy::AnsiCDecoded(text)));
  }
  if (text.find('{') != std::string_view::npos && text.find(',') != std::string_view::npos) {
    out.push_back(Normalize(vesk::policy::FlattenBraces(text)));
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether the plain rules refuse the command text: a deny pattern in a plain
// rendering, or in allow-list mode a backtick, no command, an uncovered
// command or a covered one holding a substitution.
bool plainlyRefused(const std::vector<std::string>& described, std::string_view command) {
  std::vector<std::string> deny, allow;
  bool allowOnly = false;
  for (const auto& d : described) {
    if (startsWith(d, "deny:")) deny.push_back(d.substr(5));
    if (d == "allowonly") allowOnly = true;
    if (startsWith(d, "allow:")) allow.push_back(d.substr(6));
  }
  for (const auto& r : plainRenderings(command)) {
    for (const auto& p : deny) {
      if (r.find(p) != std::string::npos) return true;
    }
  }
  if (!allowOnly) return false;
  if (command.find('`') != std::string_view::npos) return true;
  std::vector<std::string> commands = vesk::policy::SplitLines(command);
  if (commands.empty()) return true;
  for (const auto& c : commands) {
    bool covered = false;
    for (const auto& p : allow) covered = covered || c == p || startsWith(c, p + " ");
    if (!covered || vesk::policy::HasSubstitution(c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view rules = in.substr(0, cut);
  std::string_view command = cut == std::string_view::npos ? in : in.substr(cut + 1);

  std::vector<std::string> argv;
  if (std::size_t second = command.find('\0'); second != std::string_view::npos) {
    std::string_view rest = command.substr(second + 1);
    command = command.substr(0, second);
    for (;;) {
      std::size_t z = rest.find('\0');
      argv.emplace_back(rest.substr(0, z));
      if (z == std::string_view::npos) break;
      rest = rest.substr(z + 1);
    }
  }

  vesk::policy::Policy p;
  (void)p.Replace(rules);
  (void)p.Describe();
  (void)p.Evaluate(command, argv);
  if (plainlyRefused(p.Describe(), command) && p.Evaluate(command, {}).empty()) __builtin_trap();

  // Invariants that hold for every text.
  std::string n = vesk::policy::Normalize(command);
  if (!n.empty() && (n.front() == ' ' || n.back() == ' ')) __builtin_trap();
  if (n.find("  ") != std::string::npos) __builtin_trap();
  (void)vesk::policy::SplitLines(command);
  (void)vesk::policy::UnescapeANSI(command);
  return 0;
}
