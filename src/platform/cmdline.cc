// The Windows command line of an argument list: pure text work, the same on
// every platform, so that it is tested everywhere.
#include "platform/process.h"

namespace vesk::platform {
namespace {

void appendQuoted(std::string& out, const std::string& arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos;
  if (plain) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendQuoted(out, args[i]);
  }
  return out;
}

}  // namespace vesk::platform
