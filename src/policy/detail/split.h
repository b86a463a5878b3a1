#pragma once
// How evaluation cuts a command text into the pieces rules are tried
// against; exposed for tests.
#include <string>
#include <string_view>
#include <vector>

namespace vesk::policy {

// The normalised simple commands of a command text: each line (ended by LF
// or CR) normalised, then cut at '&', ';' and '|'; empty pieces dropped.
std::vector<std::string> SplitLines(std::string_view text);
// The commands of one normalised line.
std::vector<std::string> SplitCommands(std::string_view line);
// The normalised renderings of a whole command text that deny rules are
// tried against: plain first, then with "${...}" removed and spaced, with
// ANSI-C quoting decoded, and with brace lists flattened; no duplicates.
std::vector<std::string> DenyRenderings(std::string_view text);

}  // namespace vesk::policy
