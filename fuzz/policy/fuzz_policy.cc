// Parses a rules text and evaluates a command against it. The input is split
// at the first NUL byte: rules before it, the command text after; a second NUL
// turns the remainder into an argument list (NUL-separated).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/normalize.h"
#include "policy/policy.h"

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
  (void)p.Evaluate(command, {});

  // Invariants that hold for every text.
  std::string n = vesk::policy::Normalize(command);
  if (!n.empty() && (n.front() == ' ' || n.back() == ' ')) __builtin_trap();
  if (n.find("  ") != std::string::npos) __builtin_trap();
  (void)vesk::policy::splitLines(command);
  (void)vesk::policy::unescapeANSI(command);
  return 0;
}
