#pragma once
// The `ref()` cycles among a project's SQL files, each reported once.
//
// The order, rotation and closing call of every cycle are those of a plain
// depth-first walk over every simple path from every name in order, which
// tells cycles apart by their set of names. That walk is exponential on
// graphs with many paths (a ladder of diamonds); this search gives the same
// answer and only enters a name when its subtree still holds a cycle that
// has not been reported yet.
//
//   RefGraph g{{"a", {{"b", 3}}}, {"b", {{"a", 7}}}};
//   find_cycles(g);  // {{"a", "b"}, 7}: "a → b → a", closed by b's line 7

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel_core::project {

struct RefEdge {
  std::string target;
  std::uint64_t line = 0;  // 1-based line of the call
};

/// SQL name → its `ref()` calls in text order; only names with calls are keys.
using RefGraph = std::map<std::string, std::vector<RefEdge>>;

struct RefCycle {
  /// The cycle as met: names.front() is also the name it returns to; the
  /// call closing it is in names.back()'s file, at `line`.
  std::vector<std::string> names;
  std::uint64_t line = 0;
  friend bool operator==(const RefCycle&, const RefCycle&) = default;
};

/// Every cycle, once per set of names, in the order the walk meets them.
std::vector<RefCycle> find_cycles(const RefGraph& graph);

}  // namespace qel_core::project
