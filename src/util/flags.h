#pragma once
// Command-line flags: one or two leading hyphens, the value after '=' or as
// the next argument. Parsing stops at the first argument that is not a flag
// ("-" included) or after a lone "--".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::util {

// Returned by Parse when -h or -help was asked for (the usage was printed).
extern const Error ErrHelp;

class FlagSet {
 public:
  // `output` receives the complaint and the flag list (one call each time).
  FlagSet(std::string name, std::function<void(std::string_view)> output);

  // A text flag. A word in back quotes in `usage` names its value in the
  // flag list.
  void String(std::string name, std::string* target, std::string def, std::string usage);

  // Parses args, setting the flags met. On a malformed or unknown flag the
  // complaint and the flag list go to the output and the error is returned;
  // flags parsed before it keep their values.
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags (valid after Parse).
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of <name>:\n" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, def, usage;
    std::string* target;
  };
  Status fail(std::string complaint);
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vesk::util
