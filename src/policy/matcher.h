#pragma once
// Byte-string pattern sets compiled once per rule set, so that evaluation
// costs time linear in the command text however many patterns there are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::policy {

// A trie of patterns with Aho-Corasick failure links.
class PatternSet {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  PatternSet() : PatternSet(std::vector<std::string>{}) {}
  // Empty patterns are ignored (they would match everywhere).
  explicit PatternSet(const std::vector<std::string>& patterns);

  // The smallest index of a pattern that occurs in text as a substring, or
  // kNone. Linear in text.
  std::size_t FirstOccurring(std::string_view text) const;

  // True when some pattern equals text, or is a prefix of it directly followed
  // by a space. Linear in text.
  bool CoversCommand(std::string_view text) const;

 private:
  std::int32_t child(std::int32_t node, unsigned char b) const;

  // Node n's edges are edge_byte_/edge_to_[first_[n], first_[n + 1]), sorted.
  std::vector<std::int32_t> first_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::int32_t> edge_to_;
  std::vector<std::int32_t> fail_;
  // Smallest index of a pattern ending exactly at the node, or -1.
  std::vector<std::int32_t> ends_;
  // Smallest index of a pattern that is a suffix of the node's path, or -1.
  std::vector<std::int32_t> best_;
  std::array<std::int32_t, 256> root_next_{};
};

}  // namespace vesk::policy
