#pragma once
// The canonical form in which patterns and commands are compared, and the
// rewritings from which evaluation builds further renderings of a command
// text. All are pure, never fail, and run in time linear in their input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::policy {

// Lower-cases (Unicode simple mapping; each invalid UTF-8 byte becomes
// U+FFFD), replaces the shell's field-separator spellings ("${ifs:0:1}",
// "${ifs%?}", "${ifs}", "$ifs") by a space, deletes '"', '\'', '\\' and '`',
// and folds runs of Unicode white space into single spaces, trimming both ends.
std::string Normalize(std::string_view text);

// True when text holds "$(", "<(" or ">(" (command or process substitution).
bool HasSubstitution(std::string_view text);

// Replaces each "${...}" (braces counted, so nested ones belong to it) by
// replacement; an unterminated one and everything after it stay as written.
std::string ExpandAway(std::string_view text, std::string_view replacement);

// Replaces each "{...}" holding a comma (up to the first '}', no nesting) by
// its content with commas as spaces, padded by one space on each side.
std::string FlattenBraces(std::string_view text);

// Decodes each complete ANSI-C quoted string "$'...'" through UnescapeANSI;
// an unterminated one and everything after it stay as written.
std::string AnsiCDecoded(std::string_view text);

// Decodes the escapes of one ANSI-C quoted body: \" \' \? \\ \e \E \a \b \f
// \n \r \t \v, and \x, \u, \U with up to 2, 4, 8 hex digits (written as
// UTF-8, U+FFFD when not a scalar value). Anything else stays as written.
std::string UnescapeANSI(std::string_view body);

// Reads at most `most` (<= 16) hex digits from the start of text: the value
// and how many digits were read (0 and 0 when text does not start with one).
std::pair<std::uint64_t, std::size_t> parseHexDigits(std::string_view text, std::size_t most);

}  // namespace vesk::policy
