#include "platform/stdio.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/posix/write_all.h"

namespace vesk::platform {
namespace {

// The one buffered reader over standard input.
struct StdinReader {
  std::mutex mu;  // guards everything below
  char buf[4096];
  std::size_t start = 0, end = 0;
  bool eof = false;
};

StdinReader& reader() {
  static StdinReader r;
  return r;
}

// Terminal state saved by a hidden read in progress.
std::mutex g_termMu;  // guards g_saved, g_hidden
termios g_saved{};
bool g_hidden = false;

}  // namespace

void WriteOut(std::string_view text) {
  std::fflush(stdout);
  (void)posix::WriteAll(STDOUT_FILENO, text);
}

void WriteErr(std::string_view text) { (void)posix::WriteAll(STDERR_FILENO, text); }

std::string ReadLine() {
  std::fflush(stdout);
  StdinReader& r = reader();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string line;
  for (;;) {
    for (std::size_t i = r.start; i < r.end; ++i) {
      if (r.buf[i] == '\n') {
        line.append(r.buf + r.start, i + 1 - r.start);
        r.start = i + 1;
        return line;
      }
    }
    line.append(r.buf + r.start, r.end - r.start);
    r.start = r.end = 0;
    if (r.eof) return line;
    ssize_t n = ::read(STDIN_FILENO, r.buf, sizeof r.buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.eof = true;
      return line;
    }
    r.end = static_cast<std::size_t>(n);
  }
}

const util::Error ErrLineTooLong = util::Error::Sentinel("line too long");

util::Result<std::optional<std::string>> ReadPromptLine(std::size_t max) {
  std::fflush(stdout);
  StdinReader& r = reader();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string line;
  bool any = false;
  for (;;) {
    for (std::size_t i = r.start; i < r.end; ++i) {
      if (r.buf[i] != '\n') continue;
      if (line.size() + (i - r.start) + 1 > max) return ErrLineTooLong;
      line.append(r.buf + r.start, i - r.start);
      r.start = i + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    any = any || r.end > r.start;
    line.append(r.buf + r.start, r.end - r.start);
    r.start = r.end = 0;
    // Without its line feed the line already fills the limit.
    if (line.size() >= max) return ErrLineTooLong;
    if (r.eof) break;
    ssize_t n = ::read(STDIN_FILENO, r.buf, sizeof r.buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.eof = true;
      return util::Error::New(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) r.eof = true;
    r.end = static_cast<std::size_t>(n);
  }
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

bool StdinAtEOF() {
  StdinReader& r = reader();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.eof && r.start == r.end;
}

bool IsTerminal(Stream s) {
  int fd = s == Stream::kStdin    ? STDIN_FILENO
           : s == Stream::kStdout ? STDOUT_FILENO
                                  : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

bool ReadLineNoEcho(std::string* line) {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return false;
  termios quiet = old;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  {
    std::lock_guard<std::mutex> lock(g_termMu);
    g_saved = old;
    g_hidden = true;
  }
  // TCSANOW: what was typed ahead is kept, not thrown away.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    std::lock_guard<std::mutex> lock(g_termMu);
    g_hidden = false;
    return false;
  }
  // Read straight from the terminal, byte by byte, so nothing typed after
  // the line is taken from the shared reader's future input.
  std::string got;
  bool ok = true;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0 || c == '\n') break;
    got += c;
  }
  RestoreTerminal();
  if (ok) *line = std::move(got);
  return ok;
}

void RestoreTerminal() {
  std::lock_guard<std::mutex> lock(g_termMu);
  if (!g_hidden) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_hidden = false;
}

}  // namespace vesk::platform
