#include "qel-core/project/cycles.h"

#include <algorithm>
#include <set>

namespace qel_core::project {
namespace {

struct Arc {
  int to;
  std::uint64_t line;
};

// The graph on the names that have calls. A call repeated to the same target
// only ever closes or reopens what its first occurrence did, so only the
// first is kept; targets without calls of their own can't be on a cycle.
struct Graph {
  std::vector<std::string> names;
  std::vector<std::vector<Arc>> out;

  explicit Graph(const RefGraph& g) {
    std::map<std::string, int> index;
    for (const auto& [name, edges] : g) {
      index.emplace(name, static_cast<int>(names.size()));
      names.push_back(name);
    }
    out.resize(names.size());
    for (const auto& [name, edges] : g) {
      auto& arcs = out[index[name]];
      for (const auto& e : edges) {
        auto to = index.find(e.target);
        if (to == index.end()) continue;
        if (std::none_of(arcs.begin(), arcs.end(), [&](const Arc& a) { return a.to == to->second; }))
          arcs.push_back({to->second, e.line});
      }
    }
  }
  int size() const { return static_cast<int>(names.size()); }
};

// Johnson's enumeration of the elementary cycles, each as a sequence of nodes
// starting at its least node; time linear in the graph per cycle.
class Elementary {
 public:
  explicit Elementary(const Graph& g) : g_(g), blocked_(g.size()), b_(g.size()) {
    for (start_ = 0; start_ < g.size(); ++start_) {
      for (int v = start_; v < g.size(); ++v) {
        blocked_[v] = false;
        b_[v].clear();
      }
      circuit(start_);
    }
  }
  std::vector<std::vector<int>> cycles;

 private:
  bool circuit(int v) {
    bool found = false;
    stack_.push_back(v);
    blocked_[v] = true;
    for (const Arc& a : g_.out[v]) {
      if (a.to < start_) continue;
      if (a.to == start_) {
        cycles.push_back(stack_);
        found = true;
      } else if (!blocked_[a.to] && circuit(a.to)) {
        found = true;
      }
    }
    if (found) {
      unblock(v);
    } else {
      for (const Arc& a : g_.out[v])
        if (a.to >= start_) b_[a.to].insert(v);
    }
    stack_.pop_back();
    return found;
  }
  void unblock(int v) {
    blocked_[v] = false;
    auto waiting = std::move(b_[v]);
    b_[v].clear();
    for (int w : waiting)
      if (blocked_[w]) unblock(w);
  }

  const Graph& g_;
  int start_ = 0;
  std::vector<bool> blocked_;
  std::vector<std::set<int>> b_;
  std::vector<int> stack_;
};

class Search {
 public:
  explicit Search(const RefGraph& graph) : g_(graph), pos_(g_.size(), -1) {
    Elementary e(g_);
    cycles_ = std::move(e.cycles);
    for (std::size_t c = 0; c < cycles_.size(); ++c) {
      std::vector<int> key = cycles_[c];
      std::sort(key.begin(), key.end());
      auto [it, added] = set_ids_.emplace(key, static_cast<int>(set_nodes_.size()));
      if (added) set_nodes_.push_back(key);
      set_of_.push_back(it->second);
      const auto& seq = cycles_[c];
      for (std::size_t j = 0; j < seq.size(); ++j)
        by_arc_[{seq[j], seq[(j + 1) % seq.size()]}].push_back(static_cast<int>(c));
    }
    reported_.assign(set_nodes_.size(), false);
    unreported_ = set_nodes_.size();
  }

  std::vector<RefCycle> run() {
    for (int s = 0; s < g_.size(); ++s)
      if (worth_entering(s)) walk(s);
    return std::move(found_);
  }

 private:
  // The walk from `s` over simple paths, with an explicit stack of cursors.
  void walk(int s) {
    std::vector<std::size_t> cursor;
    enter(s, cursor);
    while (!cursor.empty()) {
      int top = path_.back();
      const auto& arcs = g_.out[top];
      if (cursor.back() == arcs.size()) {
        cursor.pop_back();
        pos_[top] = -1;
        path_.pop_back();
        continue;
      }
      const Arc& a = arcs[cursor.back()++];
      if (pos_[a.to] >= 0) {
        close(pos_[a.to], a.line);
      } else if (worth_entering(a.to)) {
        enter(a.to, cursor);
      }
    }
  }

  void enter(int v, std::vector<std::size_t>& cursor) {
    pos_[v] = static_cast<int>(path_.size());
    path_.push_back(v);
    cursor.push_back(0);
  }

  void close(int from, std::uint64_t line) {
    std::vector<int> key(path_.begin() + from, path_.end());
    std::sort(key.begin(), key.end());
    // Every closed path is an elementary cycle, so its set is known.
    int id = set_ids_.at(key);
    if (reported_[id]) return;
    reported_[id] = true;
    --unreported_;
    RefCycle c;
    for (std::size_t i = from; i < path_.size(); ++i) c.names.push_back(g_.names[path_[i]]);
    c.line = line;
    found_.push_back(std::move(c));
  }

  // Whether the subtree of `t` on top of the current path can report a cycle
  // not reported yet: either one that runs through the end of the path into
  // `t` and back into the path, or one clear of the path that `t` reaches.
  bool worth_entering(int t) {
    if (unreported_ == 0) return false;
    if (!path_.empty()) {
      auto it = by_arc_.find({path_.back(), t});
      if (it != by_arc_.end())
        for (int c : it->second)
          if (!reported_[set_of_[c]] && continues_path(cycles_[c], t)) return true;
    }
    std::vector<bool> seen(g_.size(), false);
    std::vector<int> todo{t};
    seen[t] = true;
    while (!todo.empty()) {
      int v = todo.back();
      todo.pop_back();
      for (const Arc& a : g_.out[v])
        if (!seen[a.to] && pos_[a.to] < 0) {
          seen[a.to] = true;
          todo.push_back(a.to);
        }
    }
    for (std::size_t id = 0; id < set_nodes_.size(); ++id) {
      if (reported_[id]) continue;
      const auto& nodes = set_nodes_[id];
      bool clear = std::all_of(nodes.begin(), nodes.end(), [&](int v) { return pos_[v] < 0; });
      if (clear && std::any_of(nodes.begin(), nodes.end(), [&](int v) { return seen[v]; }))
        return true;
    }
    return false;
  }

  // Whether `seq`, which holds the arc from the path's end to `t`, meets the
  // path exactly in a run that ends the path, read backwards from its end.
  bool continues_path(const std::vector<int>& seq, int t) const {
    const int n = static_cast<int>(seq.size());
    int j = static_cast<int>(std::find(seq.begin(), seq.end(), path_.back()) - seq.begin());
    int k = static_cast<int>(path_.size()) - 1;
    int run = 0;
    while (k >= 0 && seq[j] == path_[k] && seq[j] != t) {
      ++run;
      --k;
      j = (j + n - 1) % n;
    }
    int on_path = static_cast<int>(
        std::count_if(seq.begin(), seq.end(), [&](int v) { return pos_[v] >= 0; }));
    return on_path == run;
  }

  Graph g_;
  std::vector<int> pos_;  // position on the path, or -1
  std::vector<int> path_;
  std::vector<std::vector<int>> cycles_;
  std::vector<int> set_of_;
  std::vector<std::vector<int>> set_nodes_;
  std::map<std::vector<int>, int> set_ids_;
  std::map<std::pair<int, int>, std::vector<int>> by_arc_;
  std::vector<bool> reported_;
  std::size_t unreported_ = 0;
  std::vector<RefCycle> found_;
};

}  // namespace

std::vector<RefCycle> find_cycles(const RefGraph& graph) { return Search(graph).run(); }

}  // namespace qel_core::project
