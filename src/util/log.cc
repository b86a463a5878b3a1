#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vesk::util {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by sinkMutex().
LogSink& sinkLocked() {
  static LogSink sink;
  return sink;
}

std::mutex& timeMutex() {
  static std::mutex mu;
  return mu;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  char buf[32];
  // std::localtime shares one buffer; the lock makes the call safe.
  std::lock_guard<std::mutex> lock(timeMutex());
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", std::localtime(&now));
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = timestamp();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = sinkLocked();
  }
  if (sink) {
    sink(line);
    return;
  }
  // Standard error is unbuffered, so this is one write of the whole line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  LogSink old = std::move(sinkLocked());
  sinkLocked() = std::move(sink);
  return old;
}

}  // namespace vesk::util
