#include "util/flags.h"

#include <algorithm>

#include "util/format.h"
#include "util/quote.h"

namespace vesk::util {

const Error ErrHelp = Error::Sentinel("flag: help requested");

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(def), std::move(usage), target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::fail(std::string complaint) {
  Error err = Error::New(complaint);
  output_(complaint + "\n" + Usage());
  return err;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t minuses = 1;
    if (a[1] == '-') {
      minuses = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return fail("bad flag syntax: " + a);
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        output_(Usage());
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *f->target = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string usage = f->usage;
    std::string value_name = "string";
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    std::string line = "  -" + f->name + " " + value_name;
    line += "\n    \t";
    line += usage;
    if (!f->def.empty()) line += " (default " + Quote(f->def) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace vesk::util
