/*
 * Checks find_cycles against hand-written answers, against a brute-force walk on random small
 * graphs, and on a ladder too big for that walk. Results are compared as whole vectors, so the
 * order of the cycles, the name each starts from and its closing line all count. The hand-written
 * cases also run through the brute-force walk, which pins down the reference that the random test
 * relies on.
 */
#include "qel-core/project/cycles.h"

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel_core::project {

// GoogleTest finds this through the namespace of RefCycle, so it has to stay outside the unnamed
// namespace below. A failure then prints a cycle as `a>b@4`.
void PrintTo(const RefCycle& c, std::ostream* os) {
  *os << fmt::format("{}@{}", fmt::join(c.names, ">"), c.line);
}

namespace {

// The plain walk over every simple path, which the search must agree with.
std::vector<RefCycle> every_path(const RefGraph& g) {
  std::vector<RefCycle> out;
  std::set<std::vector<std::string>> reported;
  std::vector<std::string> path;
  // The lambda receives itself as `self` in order to recurse, and needs the explicit return type
  // because it calls itself before one could be deduced.
  auto walk = [&](auto& self, const std::string& at) -> void {
    path.push_back(at);
    // `at` can't throw here: the walk is entered only with keys of `g`, from the outer loop or
    // after the `count` test.
    for (const auto& e : g.at(at)) {
      auto on = std::find(path.begin(), path.end(), e.target);
      if (on != path.end()) {
        // The cycle is the path from the target onwards: with path a, b, c and a call to b it is
        // b, c. Sorting only the key keeps that order in the result.
        std::vector<std::string> cycle(on, path.end());
        auto key = cycle;
        std::sort(key.begin(), key.end());
        if (reported.insert(key).second) out.push_back({cycle, e.line});
      } else if (g.count(e.target)) {
        self(self, e.target);
      }
    }
    path.pop_back();
  };
  for (const auto& [name, edges] : g) walk(walk, name);
  return out;
}

TEST(FindCycles, SmallCases) {
  struct Case {
    const char* what;
    RefGraph graph;
    std::vector<RefCycle> want;
  };
  // In the two-orders case the walk a, b, c closes {a, b, c}, then {b, c} and {a, b}; going a, c
  // closes {a, c}. The later path a, c, b closes the same three names again and adds nothing.
  const Case cases[] = {
      {"self reference", {{"a", {{"a", 2}}}}, {{{"a"}, 2}}},
      {"two names", {{"a", {{"b", 1}}}, {"b", {{"a", 4}}}}, {{{"a", "b"}, 4}}},
      {"no cycle, target without calls", {{"a", {{"b", 1}, {"x", 2}}}, {"b", {{"x", 1}}}}, {}},
      {"repeated call closes with its first line",
       {{"a", {{"b", 1}}}, {"b", {{"a", 5}, {"a", 9}}}},
       {{{"a", "b"}, 5}}},
      {"same names in two orders are one cycle",
       {{"a", {{"b", 1}, {"c", 2}}}, {"b", {{"c", 1}, {"a", 2}}}, {"c", {{"a", 1}, {"b", 2}}}},
       {{{"a", "b", "c"}, 1}, {{"b", "c"}, 2}, {{"a", "b"}, 2}, {{"a", "c"}, 1}}},
      {"met first from a later start's rotation",
       {{"a", {{"c", 1}}}, {"b", {{"c", 1}}}, {"c", {{"d", 1}}}, {"d", {{"c", 3}}}},
       {{{"c", "d"}, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_cycles(c.graph), c.want);
    EXPECT_EQ(every_path(c.graph), c.want);
  }
}

// Random small graphs, repeated calls included, against the plain walk.
TEST(FindCycles, AgreesWithTheWalkOverEveryPath) {
  // The fixed seed gives the same graphs on every run, so a failing round can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    int n = 1 + static_cast<int>(rng() % 7);
    int density = 1 + static_cast<int>(rng() % 4);
    RefGraph g;
    for (int v = 0; v < n; ++v) {
      std::vector<RefEdge> edges;
      int k = static_cast<int>(rng() % (density + 1));
      // Targets come from one letter more than there are names: with three names, a to d, where d
      // never has calls of its own.
      for (int i = 0; i < k; ++i)
        edges.push_back({std::string(1, static_cast<char>('a' + rng() % (n + 1))),
                         static_cast<std::uint64_t>(1 + rng() % 9)});
      if (!edges.empty()) g[std::string(1, static_cast<char>('a' + v))] = edges;
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(find_cycles(g), every_path(g));
  }
}

// A ladder of diamonds: 2^40 paths from top to bottom, a few cycles. The walk
// over every path would not finish; the search must.
TEST(FindCycles, LadderOfDiamondsFinishes) {
  const int rungs = 40;
  RefGraph g;
  for (int i = 0; i < rungs; ++i) {
    std::string top = fmt::format("d{:02}", i), next = fmt::format("d{:02}", i + 1);
    g[top] = {{"l" + top, 1}, {"r" + top, 2}};
    g["l" + top] = {{next, 1}};
    g["r" + top] = {{next, 1}};
  }
  std::string bottom = fmt::format("d{:02}", rungs);
  g[bottom] = {{"z", 1}};
  g["z"] = {{bottom, 2}, {"z", 3}};
  // Comes after ld05's call to the next rung, so the walk reaches the bottom first and meets this
  // cycle last.
  g["ld05"].push_back({"d05", 7});  // a cycle half-way down
  EXPECT_EQ(find_cycles(g),
            (std::vector<RefCycle>{{{bottom, "z"}, 2}, {{"z"}, 3}, {{"d05", "ld05"}, 7}}));
}

}  // namespace
}  // namespace qel_core::project
