#pragma once
// Readings of a command text closer to what a POSIX shell or bash makes of
// it than the normaliser's one-rewrite-at-a-time renderings: every construct
// that may expand to nothing does so at once, and brace lists multiply out.
// Evaluation tries deny rules against these too, and in allow-list mode asks
// that each piece of the text be covered however it is read. Pure; linear in
// the input (brace expansion spends a budget and gives up when it runs out).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::policy {

// How an expansion whose value this side cannot know is read.
enum class Unknown { kEmpty, kSpace };

// One pass over text that, together:
// - drops each backslash-newline (outside single quotes);
// - decodes $'...' as bash does (DecodeANSIC) and reads $"..." as "...";
// - reads ${name}, $name, $0..$9, $@, $*, $! as nothing, and ${...} with
//   any other operator likewise, but IFS as one space; with Unknown::kSpace
//   every one of them reads as one space (names are taken to be unset: the
//   text's author cannot set the agent's environment);
// - reads ${name-word} and its kin (:- = := ? :?) as their word, and with
//   Unknown::kSpace ${name+word} and ${name:+word} too (a set name);
// - reads $(...) (arithmetic included) and `...` as nothing (kSpace: one
//   space), as an empty command substitution gives.
// Quotes stay (Normalize drops them); an unterminated construct and all after
// it stay as written. readUnknown, when given, says whether any expansion was
// read as unknown (if not, both Unknown values give the same text).
std::string ShellDecoded(std::string_view text, Unknown unknown, bool* readUnknown = nullptr);

// Decodes the body of one $'...' as bash does: the escapes UnescapeANSI
// knows, plus \nnn octal and \cX control characters; \x and octal values
// are single bytes, \u and \U are written as UTF-8; NUL is left out.
std::string DecodeANSIC(std::string_view body);

// Every $'...' decoded through DecodeANSIC wherever it stands, quotes or not
// (bash decodes one inside an array subscript that it later evaluates).
std::string AnsiCDecodedFully(std::string_view text);

// Bytes brace expansion may still write; shared by the calls of one
// evaluation so that expansions, which multiply, stay bounded in total.
struct BraceBudget {
  std::size_t left;
};

// text with each word's brace lists ({a,b}, nested ones too) and sequences
// ({a..c}, {1..3}, {1..9..2}) expanded the way bash does, results joined by
// spaces; "${...}" is passed over. Quotes are not honoured, so a quoted
// brace list expands as well, which only adds readings. Nullopt when the
// budget ran out.
std::optional<std::string> BraceExpanded(std::string_view text, BraceBudget& budget);

// True when the first word of a command piece (raw text) is a plain literal
// the shell runs as written: letters, digits, non-ASCII and - _ . / + : @ %
// , ^ ~ only. Anything else ($, quotes, backslashes, braces, globs, =) may
// make the shell run another word than the one the normal form shows.
bool PlainCommandWord(std::string_view piece);

// True when text holds ${name=word} or ${name:=word} (an array element too):
// an assignment that a later expansion (${v@P}, an arithmetic subscript)
// could run as a command, however the value was pieced together.
bool AssignsInExpansion(std::string_view text);

// True when a command piece (raw text) whose first word is plain goes on with
// '(' as its next word: a function definition (or a syntax error).
bool DefinesFunction(std::string_view piece);

// Offsets of each '>' outside quotes that sends output to a file: every
// output redirection except duplication (>&2, 2>&1, >&-) and /dev/null as
// the target; "<>" (opened for writing too) counts, ">(" does not (it is a
// nested command). In increasing order.
std::vector<std::size_t> OutputRedirections(std::string_view text);

}  // namespace vesk::policy
