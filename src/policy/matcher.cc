#include "policy/matcher.h"

#include <algorithm>
#include <utility>

namespace vesk::policy {
namespace {

std::int32_t minIndex(std::int32_t a, std::int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

PatternSet::PatternSet(const std::vector<std::string>& patterns) {
  // Build the trie with per-node sorted child lists, then flatten it.
  std::vector<std::vector<std::pair<unsigned char, std::int32_t>>> kids(1);
  ends_.assign(1, -1);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (patterns[p].empty()) continue;
    std::int32_t node = 0;
    for (char ch : patterns[p]) {
      auto b = static_cast<unsigned char>(ch);
      auto& list = kids[node];
      auto it = std::lower_bound(list.begin(), list.end(), b,
                                 [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != list.end() && it->first == b) {
        node = it->second;
        continue;
      }
      auto next = static_cast<std::int32_t>(kids.size());
      list.insert(it, {b, next});
      kids.emplace_back();
      ends_.push_back(-1);
      node = next;
    }
    ends_[node] = minIndex(ends_[node], static_cast<std::int32_t>(p));
  }

  const std::size_t n = kids.size();
  first_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    first_[i + 1] = first_[i] + static_cast<std::int32_t>(kids[i].size());
  }
  edge_byte_.reserve(first_[n]);
  edge_to_.reserve(first_[n]);
  for (auto& list : kids) {
    for (auto [b, to] : list) {
      edge_byte_.push_back(b);
      edge_to_.push_back(to);
    }
  }
  kids.clear();
  kids.shrink_to_fit();

  // Breadth-first failure links; a node's failure target is shallower, so it
  // is final before the node is reached.
  fail_.assign(n, 0);
  best_.assign(n, -1);
  best_[0] = ends_[0];
  root_next_.fill(0);
  std::vector<std::int32_t> queue;
  queue.reserve(n);
  for (std::int32_t e = first_[0]; e < first_[1]; ++e) {
    root_next_[edge_byte_[e]] = edge_to_[e];
    queue.push_back(edge_to_[e]);
    best_[edge_to_[e]] = ends_[edge_to_[e]];
  }
  for (std::size_t q = 0; q < queue.size(); ++q) {
    std::int32_t u = queue[q];
    for (std::int32_t e = first_[u]; e < first_[u + 1]; ++e) {
      unsigned char b = edge_byte_[e];
      std::int32_t v = edge_to_[e];
      std::int32_t f = fail_[u];
      std::int32_t target;
      while (true) {
        target = child(f, b);
        if (target >= 0 || f == 0) break;
        f = fail_[f];
      }
      fail_[v] = target > 0 ? target : 0;
      best_[v] = minIndex(ends_[v], best_[fail_[v]]);
      queue.push_back(v);
    }
  }
}

std::int32_t PatternSet::child(std::int32_t node, unsigned char b) const {
  if (node == 0) return root_next_[b] != 0 ? root_next_[b] : -1;
  std::int32_t lo = first_[node], hi = first_[node + 1];
  if (hi - lo <= 8) {
    for (std::int32_t e = lo; e < hi; ++e) {
      if (edge_byte_[e] == b) return edge_to_[e];
    }
    return -1;
  }
  auto begin = edge_byte_.begin() + lo, end = edge_byte_.begin() + hi;
  auto it = std::lower_bound(begin, end, b);
  if (it == end || *it != b) return -1;
  return edge_to_[lo + (it - begin)];
}

std::size_t PatternSet::FirstOccurring(std::string_view text) const {
  if (first_.back() == 0) return kNone;  // no patterns
  std::int32_t found = -1;
  std::int32_t state = 0;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    // Each failure step makes the state shallower and each byte deepens it by
    // at most one, so the whole scan is linear.
    std::int32_t next;
    while ((next = child(state, b)) < 0 && state != 0) state = fail_[state];
    state = next < 0 ? 0 : next;
    if (best_[state] >= 0) {
      found = minIndex(found, best_[state]);
      if (found == 0) break;
    }
  }
  return found < 0 ? kNone : static_cast<std::size_t>(found);
}

bool PatternSet::CoversCommand(std::string_view text) const {
  std::int32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (node != 0 && ends_[node] >= 0 && text[i] == ' ') return true;
    node = child(node, static_cast<unsigned char>(text[i]));
    if (node < 0) return false;
  }
  return node != 0 && ends_[node] >= 0;
}

}  // namespace vesk::policy
