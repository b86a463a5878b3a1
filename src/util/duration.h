#pragma once
#include <chrono>
#include <string>

namespace vesk::util {

// Compact form: 2s, 1m4s, 2h0m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vesk::util
