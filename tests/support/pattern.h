#pragma once
// Test bytes that show where they came from: n letters in a cycle that
// `salt` shifts, so that a reordered, repeated or missing run fails a
// comparison.

#include <cstddef>
#include <string>

namespace vesk::testsupport {

inline std::string Pattern(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return s;
}

}  // namespace vesk::testsupport
