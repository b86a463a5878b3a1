#pragma once
// Standard streams. Every prompt or message is one write, and standard output
// is flushed before standard input is read, so prompts appear in order even
// when output is a pipe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::platform {

enum class Stream { kStdin, kStdout, kStderr };

// One complete write of the text (retried on short writes and EINTR).
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// Reads up to and including the first line feed from the process's one
// buffered reader over standard input, so answers piped in at once reach the
// later prompts too. End of input or a read error ends the line early and is
// not reported; the text read so far (with its line feed, if any) is returned.
std::string ReadLine();
// A line given to ReadPromptLine did not fit its limit.
extern const util::Error ErrLineTooLong;  // "line too long"
// The next line from the same reader, for a prompt loop: the text without
// its line feed (and a carriage return right before it), nullopt at end of
// input; a last line without a line feed still counts. Fails with the read
// error, or with ErrLineTooLong when the line with its line feed needs more
// than max bytes (nothing more than max bytes is held).
util::Result<std::optional<std::string>> ReadPromptLine(std::size_t max);
// True once a read reached end of input with nothing buffered.
bool StdinAtEOF();

// Whether the stream is an interactive terminal.
bool IsTerminal(Stream s);

// Reads one line from the terminal on standard input with echo off; false
// when standard input is no terminal, echo cannot be changed or the read
// fails.
// Echo is restored before returning, and by RestoreTerminal() if the process
// ends during the read.
bool ReadLineNoEcho(std::string* line);
// Puts back the terminal state a hidden read changed, if one is in progress.
void RestoreTerminal();

// Writes the prompt to standard output (no line feed), reads one answer line
// and gives it trimmed of white space at both ends.
std::string Ask(std::string_view prompt);

}  // namespace vesk::platform
