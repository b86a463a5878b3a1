#pragma once
// The process-wide logger: each line is prefixed with local time as
// "YYYY/MM/DD HH:MM:SS " and written to standard error in one write.
#include <functional>
#include <string>
#include <string_view>

#include "util/format.h"

namespace vesk::util {

void LogLine(std::string_view text);

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Sprintf(fmt, args...));
}

// Replaces where finished lines go (tests capture them); an empty function
// restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace vesk::util
