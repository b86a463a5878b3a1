#pragma once
// A command policy: deny rules, and an optional allow-list mode in which every
// command must be covered by an allow rule. The rules text, one directive a
// line ('#' after a blank starts a comment):
//   deny:<pattern>   refuse any command in which the pattern occurs
//   allowonly        turn on allow-list mode
//   allow:<pattern>  in allow-list mode, let commands starting with it run
// Patterns are kept in normalised form (see normalize.h).
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::policy {

class Policy {
 public:
  Policy();
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;
  ~Policy();

  // Parses rules and installs the result whole, replacing every rule that was
  // there. Returns the lines that match no directive (trimmed, without their
  // comment), in order. Never fails.
  std::vector<std::string> Replace(std::string_view rules);

  // "deny:<p>" for each deny pattern, then "allowonly" if set, then
  // "allow:<p>" for each allow pattern; empty for an empty policy.
  std::vector<std::string> Describe() const;

  // The denial reason, or the empty text when the command may run. A
  // non-empty argv is judged alone (no shell: joined and normalised); else
  // the command text is judged as a shell would see it. Linear in the input.
  std::string Evaluate(std::string_view command, const std::vector<std::string>& argv) const;

  struct Rules;

 private:
  std::shared_ptr<const Rules> snapshot() const;

  mutable std::shared_mutex mu_;  // guards rules_
  std::shared_ptr<const Rules> rules_;
};

// Empty for no lines; else "ignored N rule line(s), which match no directive
// in the grammar: " and the quoted form of the lines joined with " | ".
std::string IgnoredWarning(const std::vector<std::string>& ignored);

// What a rules file's bytes hold. A UTF-8 byte-order mark is dropped
// (bom_stripped says so); a UTF-16 mark or a NUL byte means the file is not
// UTF-8 text and would parse as nothing, so `unreadable` gives the cause (to
// follow "cannot read <path>: ") and text is empty.
struct RulesFile {
  std::string_view text;
  bool bom_stripped = false;
  std::string unreadable;
};
RulesFile CheckRulesFile(std::string_view bytes);

// 16 lowercase hex digits: the first 8 bytes of SHA-256 of the text as is.
std::string Fingerprint(std::string_view rules);
}  // namespace vesk::policy
