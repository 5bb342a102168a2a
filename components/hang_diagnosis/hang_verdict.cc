/*
 * Explains why a job's blocked MPI calls can't complete. diagnose_hang builds a Diagnosis that
 * turns each report into a Call, gathers member lists, and models the wait as a graph. A rank's
 * node needs its calls, a call needs its parts, and a part needs a peer rank, any member of a
 * communicator, or every member missing from a collective. The graph is solved twice: once with
 * paused ranks like any other, once with them unable to progress. classify then explains a proven
 * hang as a cycle, collective mismatch or unmatched wait, unproven describes what the calls wait
 * for otherwise, and HangVerdict turns the result into a record.
 */
#include "hang_verdict.h"

#include "call_model.h"
#include "text.h"
#include "wait_graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

using hang::build_call;
using hang::Call;
using hang::comms_meet;
using hang::Component;
using hang::Graph;
using hang::Part;
using hang::tags_meet;
using hang::value_of;

namespace {

// Bounds on what a record may make us hold: the reference server parses whatever arrives.
constexpr std::size_t MAX_CYCLES = 8;
constexpr std::size_t MAX_EDGES = 16;  // followed per wildcard while looking for cycles

std::string rank_phrase(const std::vector<int>& ranks) {
  return (ranks.size() == 1 ? "rank " : "ranks ") + format_rank_list(ranks);
}

// Where a rank stands, apart from its calls' dependencies.
enum class Standing { blocked, finished, finalizing, computing, in_mpi, thread_outside, no_activity, gone, missing };

// Such a rank will never take part in another call, so verdict fixes its node as unable to
// progress.
bool dead(Standing s) { return s == Standing::finished || s == Standing::finalizing; }

class Diagnosis {
 public:
  // Calls of ranks already finished are stale and are skipped. A report's own `members` fill in a
  // communicator the job doesn't list, and the first report wins; job.comms then add the rest.
  // Lists built here live in owned_, a deque, so the pointers in members_ stay valid as it grows.
  Diagnosis(const std::vector<HangRecord>& blocked, const JobState& job) : job_(job) {
    for (auto& r : blocked) {
      auto call = build_call(r);
      if (!call) continue;
      if (auto s = state(call->rank); s && s->finished) continue;  // stale: it has returned since
      auto members = value_of(r, "members");
      std::string comm(value_of(r, "comm"));
      if (!comm.empty() && !members.empty() && !job.comms.count(comm) && !members_.count(comm))
        if (auto list = parse_rank_list(members)) members_[comm] = &owned_.emplace_back(std::move(*list));
      calls_.push_back(std::move(*call));
    }
    for (auto& [comm, list] : job.comms) members_[comm] = &list;
    world_ = job.world;
    // Without a job size, the length of a reported world list gives it.
    if (!world_ && members_.count("world")) world_ = static_cast<int>(members_["world"]->size());
    // With a known size and no world list, world is ranks 0 to size-1: size 4 gives [0,1,2,3].
    if (world_ && !members_.count("world")) {
      auto& all = owned_.emplace_back(*world_);
      for (int i = 0; i < *world_; ++i) all[i] = i;
      members_["world"] = &all;
    }
  }

  std::optional<HangVerdict> verdict() {
    if (calls_.empty()) return std::nullopt;
    build();
    // Per node: -1 leaves a blocked rank for solve to decide, 0 fixes a dead rank as unable to
    // progress, and 1 lets any other known rank move on its own; fixed_b also sets live paused
    // ranks to 0.
    std::vector<signed char> fixed_a(graph_.size(), -1), fixed_b;
    for (std::size_t i = 0; i < ranks_.size(); ++i) {
      int node = rank_nodes_[i];
      Standing s = standing_[i];
      fixed_a[node] = s == Standing::blocked ? -1 : dead(s) ? 0 : 1;
    }
    fixed_b = fixed_a;
    for (std::size_t i = 0; i < ranks_.size(); ++i)
      if (paused(i) && !dead(standing_[i])) fixed_b[rank_nodes_[i]] = 0;
    // can_a_ and can_b_ say per node whether it can progress, first with paused ranks treated like
    // the rest, then with them held still.
    can_a_ = graph_.solve(fixed_a);
    can_b_ = graph_.solve(fixed_b);

    // Stopped workloads are not counted as stuck themselves, only as what others wait for.
    std::vector<int> stuck_a = stuck(can_a_), stuck_b;
    for (int i : stuck(can_b_))
      if (!paused(i)) stuck_b.push_back(i);
    // Nothing is stuck under either assumption, so the verdict only describes what the calls wait
    // for.
    if (stuck_a.empty() && stuck_b.empty()) return unproven();

    if (!stuck_b.empty()) {
      // Ranks whose wait leads to a workload stopped in the debugger: the debugger at work.
      std::vector<char> tainted(graph_.size(), 0);
      std::vector<int> queue;
      for (std::size_t i = 0; i < ranks_.size(); ++i)
        if (paused(i) && !dead(standing_[i])) {
          tainted[rank_nodes_[i]] = 1;
          queue.push_back(rank_nodes_[i]);
        }
      while (!queue.empty()) {
        int x = queue.back();
        queue.pop_back();
        // for_users yields the nodes that need x; taint spreads only through those that can't
        // progress with paused ranks held.
        graph_.for_users(x, [&](int u) {
          if (!can_b_[u] && !tainted[u]) {
            tainted[u] = 1;
            queue.push_back(u);
          }
        });
      }
      std::vector<int> clean, held;
      // Untainted stuck ranks are a hang with or without the debugger and are classified alone.
      // The held ones, and the paused ranks they reach, go just before the closing detail
      // sentence, which classify always appends last.
      for (int i : stuck_b) (tainted[rank_nodes_[i]] ? held : clean).push_back(i);
      if (!clean.empty()) {
        HangVerdict v = classify(clean, can_b_);
        if (!held.empty()) {
          v.details.insert(v.details.end() - 1, {"paused", format_rank_list(paused_in(closure(held, can_b_)))});
          v.details.insert(v.details.end() - 1, {"others", format_rank_list(ranks_of(held))});
        }
        return v;
      }
    }

    HangVerdict v;
    v.kind = "paused";
    // Here every rank stuck with paused ranks held leads to a paused one, or no such rank is
    // stuck.
    auto involved = stuck_b.empty() ? closure(stuck_a, can_a_) : closure(stuck_b, can_b_);
    v.ranks = ranks_of(involved);
    auto paused_ranks = paused_in(involved);
    auto waiting = ranks_of(stuck_b);
    v.details.emplace_back("paused", format_rank_list(paused_ranks));
    if (!waiting.empty()) v.details.emplace_back("waiting", format_rank_list(waiting));
    // if_resumed names the kind the wait would have with the paused ranks running on; its detail
    // sentence is left out so this verdict keeps one.
    if (!stuck_a.empty()) {
      // What the reports show with the stopped workloads running on.
      HangVerdict resumed = classify(stuck_a, can_a_);
      v.details.emplace_back("if_resumed", resumed.kind);
      for (auto& d : resumed.details)
        if (d.first != "detail") v.details.push_back(d);
    }
    std::string stopped = rank_phrase(paused_ranks) + ", stopped in the debugger";
    v.details.emplace_back("detail", waiting.empty()
                                         ? stopped + ", " + (paused_ranks.size() == 1 ? "is" : "are") +
                                               " part of this wait: nothing is decided while stopped"
                                         : rank_phrase(waiting) + " wait" + (waiting.size() == 1 ? "s" : "") +
                                               " for " + stopped + ": not a deadlock");
    return v;
  }

 private:
  const RankState* state(int rank) const {
    auto it = job_.ranks.find(rank);
    return it == job_.ranks.end() ? nullptr : &it->second;
  }
  bool paused(std::size_t i) const {
    auto s = state(ranks_[i]);
    return s && s->paused;
  }
  const std::vector<int>* members(const std::string& comm) const {
    auto it = members_.find(comm);
    return it == members_.end() ? nullptr : it->second;
  }

  // Indices follow first sight; each new rank gets an ANY node, which its calls later feed through
  // graph_.need, and an empty call list.
  int rank_index(int rank) {
    auto [it, added] = index_.try_emplace(rank, static_cast<int>(ranks_.size()));
    if (added) {
      ranks_.push_back(rank);
      rank_nodes_.push_back(graph_.add(Graph::ANY));
      calls_of_.emplace_back();
    }
    return it->second;
  }
  int rank_node(int rank) { return rank_nodes_[rank_index(rank)]; }
  // After build(): every rank the calls name has an index; others were never heard of.
  std::optional<std::size_t> find(int rank) const {
    auto it = index_.find(rank);
    if (it == index_.end()) return std::nullopt;
    return static_cast<std::size_t>(it->second);
  }

  void build() {
    // An ALL node that needs nothing, given to every part that shouldn't hold its call back:
    // matched or uncertain parts.
    true_node_ = graph_.add(Graph::ALL);
    // Every rank the job knows gets an index first, so ranks with no blocked call still get a node
    // and a standing.
    for (auto& [rank, s] : job_.ranks) rank_index(rank);
    for (std::size_t c = 0; c < calls_.size(); ++c) calls_of_[rank_index(calls_[c].rank)].push_back(c);

    // Who is in which collective, and the point-to-point ends that meet each other.
    struct End {
      std::size_t call;
      int rank;
      const Component* part;
    };
    // Sends are filed under their destination and receives under their own rank, so each end finds
    // its possible partners with one lookup.
    std::map<int, std::vector<End>> sends_to, recvs_at;
    for (std::size_t c = 0; c < calls_.size(); ++c) {
      auto& call = calls_[c];
      for (auto& p : call.parts) {
        if (p.part == Part::collective) groups_[group_key(p)].insert(call.rank);
        if (p.part == Part::send) sends_to[*p.peer].push_back({c, call.rank, &p});
        if (p.part == Part::recv) recvs_at[call.rank].push_back({c, call.rank, &p});
      }
    }
    // Two ends meet when they belong to different calls, the receive names the sender or any
    // source, and tags and communicators agree; the two halves of one Sendrecv never match each
    // other.
    auto meet = [](const End& send, const End& recv) {
      return send.call != recv.call && (recv.part->any_source || *recv.part->peer == send.rank) &&
             tags_meet(send.part->tag, recv.part->tag) && comms_meet(send.part->comm, recv.part->comm);
    };
    for (std::size_t c = 0; c < calls_.size(); ++c) {
      auto& call = calls_[c];
      for (auto& p : call.parts) {
        End self{c, call.rank, &p};
        if (p.part == Part::send)
          for (auto& r : recvs_at[*p.peer]) p.matched = p.matched || meet(self, r);
        if (p.part == Part::recv)
          for (auto& s : sends_to[call.rank]) p.matched = p.matched || meet(s, self);
      }
    }

    for (auto& call : calls_) {
      // A Finalize call gets no node; standing marks its rank finalizing instead.
      if (call.finalize) continue;
      // call.all decides whether the call needs every part (ALL) or any one of them (ANY).
      call.node = graph_.add(call.all ? Graph::ALL : Graph::ANY);
      graph_.need(rank_node(call.rank), call.node);
      for (auto& p : call.parts) {
        p.node = part_node(p);
        graph_.need(call.node, p.node);
      }
    }

    standing_.resize(ranks_.size());
    // Standings come last because part_node may have added ranks that are only named as peers or
    // members.
    for (std::size_t i = 0; i < ranks_.size(); ++i) standing_[i] = standing(i);
  }

  static std::string group_key(const Component& p) { return p.op + '\n' + p.comm + '\n' + p.root; }

  // A part whose communicator members aren't known becomes uncertain, with its reason in `why` for
  // unproven to report.
  int part_node(Component& p) {
    if (p.matched || p.part == Part::uncertain) return true_node_;
    if (p.peer) return rank_node(*p.peer);
    auto list = members(p.comm);
    if (!list) {
      p.why = p.comm.empty() ? "its communicator is not reported" : "the members of " + p.comm + " are not known";
      p.part = Part::uncertain;
      return true_node_;
    }
    if (p.part == Part::recv) {  // from any source: any member may send, itself included
      auto [it, added] = any_nodes_.try_emplace(p.comm, -1);
      if (added) {
        it->second = graph_.add(Graph::ANY);
        int node = it->second;
        for (int m : *list) graph_.need(node, rank_node(m));
      }
      return it->second;
    }
    // A collective waits for every member that isn't in it with the same root.
    std::string key = group_key(p);
    // One node per collective key, shared by every member's call. Example: MPI_Bcast root 0 on a
    // communicator of ranks 0-3, with ranks 0 and 1 in it, needs ranks 2 and 3.
    auto [it, added] = group_nodes_.try_emplace(key, -1);
    if (added) {
      it->second = graph_.add(Graph::ALL);
      int node = it->second;
      auto& in = groups_[key];
      for (int m : *list)
        if (!in.count(m)) graph_.need(node, rank_node(m));
    }
    return it->second;
  }

  // The order of tests matters: finished wins over all, any Finalize call makes the rank
  // finalizing, silence means gone only when not paused, and blocked needs a call on as many
  // threads as inmpi and on every known thread. Example: inmpi 2 with calls on one thread gives
  // in_mpi; inmpi 1, known threads a and b and a call on a gives thread_outside.
  Standing standing(std::size_t i) const {
    const RankState* s = state(ranks_[i]);
    if (s && s->finished) return Standing::finished;
    std::set<std::string> threads;
    for (auto c : calls_of_[i]) {
      if (calls_[c].finalize) return Standing::finalizing;
      threads.insert(calls_[c].thread);
    }
    if (!s) return threads.empty() ? Standing::missing : Standing::no_activity;
    if (!s->active && !s->paused) return Standing::gone;
    if (!s->inmpi) return Standing::no_activity;
    if (threads.empty()) return *s->inmpi > 0 ? Standing::in_mpi : Standing::computing;
    if (threads.size() < static_cast<std::size_t>(*s->inmpi)) return Standing::in_mpi;
    for (auto& t : s->threads)
      if (!threads.count(t)) return Standing::thread_outside;
    return Standing::blocked;
  }

  // Indices of blocked ranks whose node can't progress, ordered by world rank.
  std::vector<int> stuck(const std::vector<char>& can) const {
    std::vector<int> out;
    for (std::size_t i = 0; i < ranks_.size(); ++i)
      if (standing_[i] == Standing::blocked && !can[rank_nodes_[i]]) out.push_back(static_cast<int>(i));
    std::sort(out.begin(), out.end(), [&](int a, int b) { return ranks_[a] < ranks_[b]; });
    return out;
  }

  // Rank indices reached from `from` through what can't make progress: the ranks involved.
  std::vector<int> closure(const std::vector<int>& from, const std::vector<char>& can) const {
    std::vector<char> seen(graph_.size(), 0);
    std::vector<int> queue;
    for (int i : from) {
      seen[rank_nodes_[i]] = 1;
      queue.push_back(rank_nodes_[i]);
    }
    while (!queue.empty()) {
      int x = queue.back();
      queue.pop_back();
      // Only nodes that can't progress are followed, since a wait that can be met leads no
      // further.
      for (int d : graph_.needs(x))
        if (!can[d] && !seen[d]) {
          seen[d] = 1;
          queue.push_back(d);
        }
    }
    std::vector<int> out;
    for (std::size_t i = 0; i < ranks_.size(); ++i)
      if (seen[rank_nodes_[i]]) out.push_back(static_cast<int>(i));
    return out;
  }

  std::vector<int> ranks_of(const std::vector<int>& indices) const {
    std::vector<int> out;
    for (int i : indices) out.push_back(ranks_[i]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int> paused_in(const std::vector<int>& indices) const {
    std::vector<int> out;
    for (int i : indices)
      if (paused(i)) out.push_back(ranks_[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // "MPI_Recv tag 42", "MPI_Waitall MPI_Irecv from 3 tag 5 comm world.1".
  static std::string label(const Call& c, const Component& p, bool with_peer = false) {
    std::string s = c.call;
    // A part whose op differs from its call, such as an MPI_Irecv finished by MPI_Waitall, is
    // named after the call.
    if (p.op != c.call) s += " " + p.op;
    if (p.any_source) s += " from any source";
    else if (with_peer && p.peer) s += (p.part == Part::send ? " to " : " from ") + std::to_string(*p.peer);
    if (p.part == Part::collective && !p.root.empty()) s += " root " + p.root;
    if (p.tag == "any") s += " any tag";
    else if (!p.tag.empty()) s += " tag " + p.tag;
    if (!p.comm.empty() && p.comm != "world") s += " comm " + p.comm;
    return s;
  }

  // Blocked and in_mpi ranks are both named by their first reported call, or by an unreported one
  // when they have none.
  std::string state_label(std::optional<std::size_t> at) const {
    if (!at) return "not heard from";
    std::size_t i = *at;
    std::string s;
    switch (standing_[i]) {
      case Standing::finished: s = "finished"; break;
      case Standing::finalizing: s = "in MPI_Finalize"; break;
      case Standing::computing: s = "computing"; break;
      case Standing::gone: s = "gone"; break;
      case Standing::missing: s = "not heard from"; break;
      case Standing::no_activity: s = "no activity"; break;
      case Standing::thread_outside: s = "a thread outside MPI"; break;
      case Standing::in_mpi:
      case Standing::blocked:
        s = calls_of_[i].empty() ? "in an unreported MPI call" : "in " + calls_[calls_of_[i].front()].call;
        break;
    }
    if (paused(i)) s += " (stopped in the debugger)";
    return s;
  }

  // "0-1 in MPI_Bcast root 0; 2 finished": members grouped by where they are.
  std::string members_by_place(const std::string& comm, const std::vector<int>& list) const {
    std::vector<std::pair<std::string, std::vector<int>>> places;
    for (int m : list) {
      std::string place;
      auto at = find(m);
      // A member's place is its first collective on this communicator, else its standing; groups
      // keep the order in which they were first met.
      if (at)
        for (auto c : calls_of_[*at])
          for (auto& p : calls_[c].parts)
            if (place.empty() && p.part == Part::collective && p.comm == comm)
              place = "in " + p.op + (p.root.empty() ? "" : " root " + p.root);
      if (place.empty()) place = state_label(at);
      auto it = std::find_if(places.begin(), places.end(), [&](auto& e) { return e.first == place; });
      if (it == places.end()) places.push_back({place, {m}});
      else it->second.push_back(m);
    }
    std::vector<std::string> out;
    for (auto& [place, ranks] : places) out.push_back(format_rank_list(ranks) + " " + place);
    return join(out, "; ");
  }

  // A proven hang: the ranks in `stuck` can never make progress.
  HangVerdict classify(const std::vector<int>& stuck, const std::vector<char>& can) {
    HangVerdict v;
    v.ranks = ranks_of(closure(stuck, can));
    struct Edge {
      int to;
      std::size_t label;
    };
    std::vector<std::string> labels;
    std::map<int, std::vector<Edge>> edges;
    std::vector<int> marked(ranks_.size(), -1);  // the stuck rank that last took an edge to it
    std::vector<std::string> unmatched, mismatched_comms;
    std::vector<int> unmatched_ranks;
    for (int i : stuck) {
      for (auto c : calls_of_[i]) {
        auto& call = calls_[c];
        if (call.finalize || can[call.node]) continue;
        for (auto& p : call.parts) {
          if (can[p.node]) continue;
          if (p.part == Part::collective) {
            if (std::find(mismatched_comms.begin(), mismatched_comms.end(), p.comm) == mismatched_comms.end())
              mismatched_comms.push_back(p.comm);
            continue;
          }
          // A peer gives one target; otherwise the communicator's members, which part_node found,
          // because without them the part got true_node_.
          const std::vector<int> single{p.peer.value_or(0)};
          const std::vector<int>& targets = p.peer ? single : *members(p.comm);
          std::vector<std::pair<std::string, std::vector<int>>> dead_targets;
          std::size_t live = 0;
          labels.push_back(label(call, p));
          for (int t : targets) {
            // A stuck rank's other threads are stuck too: from any source means from the others.
            if (p.any_source && t == ranks_[i]) continue;
            int ti = static_cast<int>(*find(t));  // a target has a node
            if (can[rank_nodes_[ti]]) continue;
            // A dead target can't carry an edge; dead targets are grouped by state to explain an
            // unmatched wait.
            if (dead(standing_[ti])) {
              std::string place = state_label(ti);
              auto it = std::find_if(dead_targets.begin(), dead_targets.end(), [&](auto& e) { return e.first == place; });
              if (it == dead_targets.end()) dead_targets.push_back({place, {t}});
              else it->second.push_back(t);
              continue;
            }
            // One edge per (stuck rank, target); the first part's label wins.
            if (marked[ti] != i) {
              marked[ti] = i;
              edges[i].push_back({ti, labels.size() - 1});
            }
            // Any live target makes it no unmatched wait, and a few edges find a cycle.
            if (++live == MAX_EDGES) break;
          }
          // With no live target, the wait can never be met. Example: "2 MPI_Recv from 5 tag 1: 5
          // finished".
          if (!live) {
            std::string s = std::to_string(ranks_[i]) + " " + label(call, p, true);
            std::vector<std::string> places;
            for (auto& [place, ranks] : dead_targets) places.push_back(format_rank_list(ranks) + " " + place);
            if (places.empty()) places.push_back("no other rank");
            unmatched.push_back(s + ": " + join(places, ", "));
            unmatched_ranks.push_back(ranks_[i]);
          }
        }
      }
    }

    // Cycles along point-to-point waits, found by depth-first search from each stuck rank.
    std::vector<std::string> cycles;
    std::vector<int> cycle_ranks;
    struct Frame {
      int node;
      std::size_t next;
    };
    // color 0 means unvisited, 1 on the current path, 2 done; at gives a node's depth on the path.
    std::unordered_map<int, int> color, at;
    std::set<int> in_cycle;
    for (int start : stuck) {
      if (color[start]) continue;
      std::vector<Frame> path{{start, 0}};
      color[start] = 1;
      at[start] = 0;
      while (!path.empty()) {
        auto& top = path.back();
        auto& out = edges[top.node];
        if (top.next == out.size()) {
          color[top.node] = 2;
          path.pop_back();
          continue;
        }
        const Edge& e = out[top.next++];
        // An edge back to a node on the path closes a cycle that runs from that node's depth to
        // the top.
        if (color[e.to] == 1 && cycles.size() < MAX_CYCLES) {
          // Only cycles apart from those already named: one more way round is no news.
          std::size_t from = at[e.to];
          bool apart = std::none_of(path.begin() + from, path.end(), [&](const Frame& f) { return in_cycle.count(f.node); });
          if (apart) {
            std::string text;
            for (std::size_t k = from; k < path.size(); ++k) {
              int node = path[k].node;
              // next - 1 is the edge that frame took last, the one leading along the path.
              // Example: two ranks each receiving from the other give "0 -[MPI_Recv]-> 1
              // -[MPI_Recv]-> 0".
              text += std::to_string(ranks_[node]) + " -[" + labels[edges[node][path[k].next - 1].label] + "]-> ";
              cycle_ranks.push_back(ranks_[node]);
              in_cycle.insert(node);
            }
            cycles.push_back(text + std::to_string(ranks_[e.to]));
          }
        } else if (!color[e.to]) {
          color[e.to] = 1;
          at[e.to] = static_cast<int>(path.size());
          path.push_back({e.to, 0});
        }
      }
    }

    std::vector<std::string> mismatch;
    for (auto& comm : mismatched_comms) mismatch.push_back(comm + ": " + members_by_place(comm, *members(comm)));

    std::string sentence;
    // The kind is the first that applies: cycle, then collective mismatch, then unmatched; each
    // finding still gets its own detail.
    if (!cycles.empty()) {
      v.kind = "cycle";
      std::sort(cycle_ranks.begin(), cycle_ranks.end());
      cycle_ranks.erase(std::unique(cycle_ranks.begin(), cycle_ranks.end()), cycle_ranks.end());
      sentence = cycle_ranks.size() == 1
                     ? rank_phrase(cycle_ranks) + " waits for itself: its call can't complete"
                     : rank_phrase(cycle_ranks) + " wait for each other in a cycle: none of these calls can complete";
    } else if (!mismatch.empty()) {
      v.kind = "collective-mismatch";
      sentence = "the members of " + mismatched_comms.front() + " are not all in the same collective";
    } else if (!unmatched.empty()) {
      v.kind = "unmatched";
      sentence = rank_phrase(unmatched_ranks) + " waits for a peer that will never take part again";
    } else {
      v.kind = "unknown";  // not reached: every stuck rank leads to one of the above
      sentence = "the blocked calls can't complete, for reasons the reports don't show";
    }
    if (!cycles.empty()) v.details.emplace_back("cycle", join(cycles, " | "));
    if (!mismatch.empty()) v.details.emplace_back("mismatch", join(mismatch, " | "));
    if (!unmatched.empty()) v.details.emplace_back("unmatched", join(unmatched, "; "));
    // The sentence goes last, and verdict() inserts held ranks just before it.
    v.details.emplace_back("detail", sentence);
    return v;
  }

  // Nothing is proven stuck: say what the blocked calls wait for, as far as that is known.
  std::optional<HangVerdict> unproven() const {
    std::vector<int> waiting, outside_ranks, missing, silent, inside;
    std::vector<std::string> outside, uncertain;
    std::vector<char> seen(ranks_.size(), 0);
    std::vector<std::size_t> queue;
    std::map<std::string, bool> expanded;  // wildcard communicators and collectives walked: all in it?
    // The search starts from every rank with a blocked call; all of them are listed as waiting.
    for (std::size_t i = 0; i < ranks_.size(); ++i)
      if (!calls_of_[i].empty()) {
        waiting.push_back(ranks_[i]);
        seen[i] = 1;
        queue.push_back(i);
      }
    // Sorts a reached rank by standing; blocked, finished and finalizing ranks go in no list, and
    // a rank without an index counts as missing.
    auto note = [&](std::optional<std::size_t> at, int rank) {
      Standing s = at ? standing_[*at] : Standing::missing;
      switch (s) {
        case Standing::computing:
        case Standing::gone:
        case Standing::thread_outside:
          outside.push_back(std::to_string(rank) + " (" + state_label(at) + ")");
          outside_ranks.push_back(rank);
          break;
        case Standing::missing: missing.push_back(rank); break;
        case Standing::no_activity: silent.push_back(rank); break;
        case Standing::in_mpi: inside.push_back(rank); break;
        default: break;
      }
    };
    // Breadth-first along what each call waits for, through ranks that are wholly blocked.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      std::size_t i = queue[head];
      note(i, ranks_[i]);
      std::vector<int> targets;
      for (auto c : calls_of_[i]) {
        auto& call = calls_[c];
        // A Finalize call waits for every rank of the job; the "\nMPI_Finalize" key adds them only
        // once.
        if (call.finalize && world_ && expanded.try_emplace("\nMPI_Finalize", false).second)
          for (int r = 0; r < *world_; ++r) targets.push_back(r);
        for (auto& p : call.parts) {
          std::string what = std::to_string(ranks_[i]) + " " + label(call, p, true);
          auto doubt = [&](const std::string& why) {
            // One clause per call and reason: both halves of a Sendrecv say the same.
            std::string prefix = std::to_string(ranks_[i]) + " " + call.call;
            if (std::none_of(uncertain.begin(), uncertain.end(), [&](const std::string& u) {
                  return u.starts_with(prefix) && u.ends_with(why);
                }))
              uncertain.push_back(what + ": " + why);
          };
          if (p.part == Part::uncertain) {
            doubt(p.why);
          } else if (p.matched) {
            doubt("a matching call is blocked too");
          } else if (p.peer) {
            targets.push_back(*p.peer);
          } else if (auto list = members(p.comm)) {
            bool collective = p.part == Part::collective;
            // Collectives are keyed like groups_, and wildcard receives by their communicator
            // alone.
            std::string key = collective ? group_key(p) : "\n" + p.comm;
            auto [walked, first] = expanded.try_emplace(key, true);
            if (first) {  // walk its members once: the others in it wait for the same ranks
              auto group = groups_.find(key);
              for (int m : *list)
                if (!collective || !group->second.count(m)) {
                  targets.push_back(m);
                  walked->second = false;
                }
            }
            // The walk added no target, so the collective's whole communicator is in it and absent
            // members can't explain the wait.
            if (walked->second) doubt("every member is in it");
          }
        }
      }
      for (int t : targets) {
        auto at = find(t);
        if (!at) {
          note(at, t);
          continue;
        }
        // Each rank is looked at once and dead ones are passed over; only blocked ranks are
        // searched further, others are noted.
        if (seen[*at] || dead(standing_[*at])) continue;
        seen[*at] = 1;
        if (standing_[*at] == Standing::blocked) queue.push_back(*at);
        else note(at, t);
      }
    }
    for (auto* list : {&missing, &silent, &inside, &outside_ranks}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }

    HangVerdict v;
    std::vector<int> involved = waiting;
    for (auto* list : {&outside_ranks, &silent, &inside, &missing}) involved.insert(involved.end(), list->begin(), list->end());
    std::sort(involved.begin(), involved.end());
    involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
    v.ranks = involved;
    auto s = [](const std::vector<int>& ranks) { return ranks.size() == 1 ? "s" : ""; };
    std::string sentence;
    // outside-mpi needs every rank reached to have reported and at least one of them to be outside
    // MPI; the wording changes when a waiting rank is itself outside, for instance through a
    // thread that computes.
    if (missing.empty() && silent.empty() && !outside.empty()) {
      v.kind = "outside-mpi";
      bool apart = std::none_of(outside_ranks.begin(), outside_ranks.end(), [&](int r) {
        return std::binary_search(waiting.begin(), waiting.end(), r);
      });
      sentence = apart ? rank_phrase(waiting) + " wait" + s(waiting) + " for " + rank_phrase(outside_ranks) + ", outside MPI"
                       : rank_phrase(waiting) + " wait" + s(waiting) + " on what " + rank_phrase(outside_ranks) +
                             " must still do outside MPI";
    } else {
      v.kind = "unknown";
      // Every rank of the job not heard from is worth naming once the verdict is open.
      if (world_)
        for (int r = 0; r < *world_; ++r)
          if (!find(r) || standing_[*find(r)] == Standing::missing) missing.push_back(r);
      std::sort(missing.begin(), missing.end());
      missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
      std::vector<int> unheard = missing;
      unheard.insert(unheard.end(), silent.begin(), silent.end());
      std::sort(unheard.begin(), unheard.end());
      if (!unheard.empty())
        sentence = rank_phrase(unheard) + (unheard.size() == 1 ? " has" : " have") + " not reported how " +
                   (unheard.size() == 1 ? "it stands" : "they stand");
      else
        sentence = "the reports don't show why " + rank_phrase(waiting) + " wait" + s(waiting);
      if (!world_) sentence += "; the job's size is not known";
    }
    v.details.emplace_back("waiting", format_rank_list(waiting));
    if (!outside.empty()) v.details.emplace_back("outside", join(outside, ", "));
    if (!missing.empty()) v.details.emplace_back("missing", format_rank_list(missing));
    if (!silent.empty()) v.details.emplace_back("no_activity", format_rank_list(silent));
    if (!inside.empty()) v.details.emplace_back("inside_mpi", format_rank_list(inside));
    if (!uncertain.empty()) v.details.emplace_back("uncertain", join(uncertain, "; "));
    v.details.emplace_back("detail", sentence);
    return v;
  }

  // Held by reference, so the JobState must outlive this Diagnosis, as it does within
  // diagnose_hang's single expression.
  const JobState& job_;
  std::optional<int> world_;
  std::vector<Call> calls_;
  std::deque<std::vector<int>> owned_;
  std::map<std::string, const std::vector<int>*> members_;

  Graph graph_;
  int true_node_ = -1;
  std::unordered_map<int, int> index_;         // world rank -> index
  std::vector<int> ranks_, rank_nodes_;        // index -> world rank, its node
  std::vector<std::vector<std::size_t>> calls_of_;
  std::vector<Standing> standing_;
  std::map<std::string, std::set<int>> groups_;  // collective (op, comm, root) -> ranks in it
  // Shared nodes: one ANY per communicator for receives from any source, and one ALL per
  // collective key.
  std::map<std::string, int> any_nodes_, group_nodes_;
  std::vector<char> can_a_, can_b_;
};

}  // namespace

// ---------------------------------------------------------------- public helpers

bool HangVerdict::proven() const { return kind != "outside-mpi" && kind != "unknown"; }

// Linear search that returns the first detail with the key, or null.
const std::string* HangVerdict::detail(std::string_view key) const {
  for (auto& [k, v] : details)
    if (k == key) return &v;
  return nullptr;
}

// ordered_json keeps insertion order, so the record reads verdict, ranks, then the details in the
// order they were built.
nlohmann::ordered_json HangVerdict::to_record() const {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["verdict"] = kind;
  r["ranks"] = format_rank_list(ranks);
  // Decoded values are bytes from outside; JSON writes nothing but UTF-8.
  for (auto& [k, v] : details) r[k] = to_valid_utf8(v);
  return r;
}

// Each call builds a fresh Diagnosis, so nothing carries over from one diagnosis to the next.
std::optional<HangVerdict> diagnose_hang(const std::vector<HangRecord>& blocked, const JobState& job) {
  return Diagnosis(blocked, job).verdict();
}
