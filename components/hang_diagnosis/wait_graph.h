// An AND/OR wait-for graph and its solver, knowing nothing of MPI: nodes that can make progress
// when any or all of what they need can, and the least fixed point that says which stay stuck.
// The diagnosis builds one for the blocked calls of a job.
#pragma once

#include <cstddef>
#include <vector>

namespace hang {

// Nodes are ranks, calls, and what calls wait for; an edge says "needs". A node can make
// progress when any (ANY) or all (ALL) of what it needs can. The least fixed point from
// "nothing blocked can" is what is sure to stay stuck.
class Graph {
 public:
  enum Op : unsigned char { ANY, ALL };
  int add(Op op) {
    ops_.push_back(op);
    needs_.emplace_back();
    return static_cast<int>(ops_.size() - 1);
  }
  void need(int node, int what) { needs_[node].push_back(what); }
  const std::vector<int>& needs(int node) const { return needs_[node]; }
  std::size_t size() const { return ops_.size(); }

  // fixed[i]: 1 can, 0 can't, -1 as its needs say.
  std::vector<char> solve(const std::vector<signed char>& fixed) const {
    const std::size_t n = ops_.size();
    build_users();
    std::vector<char> can(n, 0);
    std::vector<std::size_t> remaining(n);
    std::vector<int> queue;
    for (std::size_t i = 0; i < n; ++i) {
      remaining[i] = needs_[i].size();
      if (fixed[i] == 1 || (fixed[i] == -1 && ops_[i] == ALL && needs_[i].empty())) {
        can[i] = 1;
        queue.push_back(static_cast<int>(i));
      }
    }
    while (!queue.empty()) {
      int x = queue.back();
      queue.pop_back();
      for (int k = user_start_[x]; k < user_start_[x + 1]; ++k) {
        int u = users_[k];
        if (can[u] || fixed[u] != -1) continue;
        if (ops_[u] == ANY || --remaining[u] == 0) {
          can[u] = 1;
          queue.push_back(u);
        }
      }
    }
    return can;
  }

  // Nodes that need `node`, directly.
  template <class F>
  void for_users(int node, F&& f) const {
    build_users();
    for (int k = user_start_[node]; k < user_start_[node + 1]; ++k) f(users_[k]);
  }

 private:
  void build_users() const {
    if (user_start_.size() == ops_.size() + 1) return;
    user_start_.assign(ops_.size() + 1, 0);
    for (auto& n : needs_)
      for (int d : n) ++user_start_[d + 1];
    for (std::size_t i = 0; i < ops_.size(); ++i) user_start_[i + 1] += user_start_[i];
    users_.assign(user_start_.back(), 0);
    std::vector<int> at(user_start_.begin(), user_start_.end() - 1);
    for (std::size_t i = 0; i < needs_.size(); ++i)
      for (int d : needs_[i]) users_[at[d]++] = static_cast<int>(i);
  }

  std::vector<Op> ops_;
  std::vector<std::vector<int>> needs_;
  mutable std::vector<int> user_start_, users_;
};

}  // namespace hang
