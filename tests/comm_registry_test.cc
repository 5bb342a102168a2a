// The interception library's communicator registry, driven without MPI: each simulated rank has a
// registry of its own and handles of its own, and makes the calls a real job would.
#include "comm_registry.h"
#include "rank_list.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using vostra::CommRegistry;
using vostra::Handle;
using vostra::Naming;

namespace {

constexpr int RANKS = 4;
constexpr Handle WORLD = 1;

// Four ranks; a rank's handles differ from another's, as pointers or table indices would.
struct Job {
  CommRegistry rank[RANKS];
  Job() {
    for (auto& r : rank) r.add_predefined(WORLD, "world", {0, 1, 2, 3});
  }
  static Handle handle(int r, int n) { return 1000 * static_cast<Handle>(r + 1) + static_cast<Handle>(n); }
};

TEST(CommRegistry, RanksLeftOutOfACreatingCallStillCountIt) {
  Job job;
  std::string low[RANKS], parity[RANKS], created[RANKS];
  for (int r = 0; r < RANKS; ++r) {
    // MPI_Comm_split with MPI_UNDEFINED on ranks 2 and 3.
    low[r] = job.rank[r].created(Naming::Partition, WORLD, r < 2 ? Job::handle(r, 1) : 0,
                                 r < 2 ? std::vector<int>{0, 1} : std::vector<int>{});
    parity[r] = job.rank[r].created(Naming::Partition, WORLD, Job::handle(r, 2),
                                    r % 2 ? std::vector<int>{1, 3} : std::vector<int>{0, 2});
    // MPI_Comm_create with a group that leaves rank 3 out, then a dup of world.
    job.rank[r].created(Naming::Partition, WORLD, r < 3 ? Job::handle(r, 3) : 0,
                        r < 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{});
    created[r] = job.rank[r].created(Naming::Parent, WORLD, Job::handle(r, 4), {0, 1, 2, 3});
  }
  EXPECT_EQ(low[0], low[1]);
  EXPECT_EQ(low[2], "");
  EXPECT_EQ(parity[0], parity[2]);
  EXPECT_EQ(parity[1], parity[3]);
  EXPECT_NE(parity[0], parity[1]) << "disjoint children of one split have ids of their own";
  for (int r = 1; r < RANKS; ++r) EXPECT_EQ(created[r], created[0]);
  EXPECT_EQ(created[0], "world.3");
  // A child's children are numbered from the child, the same way everywhere.
  std::string grandchild[2];
  for (int r : {0, 2}) grandchild[r / 2] = job.rank[r].created(Naming::Parent, Job::handle(r, 2), Job::handle(r, 9), {0, 2});
  EXPECT_EQ(grandchild[0], grandchild[1]);
  EXPECT_EQ(grandchild[0], parity[0] + ".0");
}

TEST(CommRegistry, CallsOverGroupsNameByContent) {
  Job job;
  // MPI_Comm_create_group over {1, 3}, twice with one tag, once with another: only 1 and 3 call it.
  std::string first[RANKS], second[RANKS], other[RANKS];
  for (int r : {1, 3}) {
    first[r] = job.rank[r].created(Naming::Group, WORLD, Job::handle(r, 1), {1, 3}, {}, 5);
    second[r] = job.rank[r].created(Naming::Group, WORLD, Job::handle(r, 2), {1, 3}, {}, 5);
    other[r] = job.rank[r].created(Naming::Group, WORLD, Job::handle(r, 3), {1, 3}, {}, 6);
  }
  EXPECT_EQ(first[1], first[3]);
  EXPECT_EQ(second[1], second[3]);
  EXPECT_EQ(other[1], other[3]);
  EXPECT_EQ(std::set<std::string>({first[1], second[1], other[1]}).size(), 3u);
  // The world's own numbering is untouched by them.
  EXPECT_EQ(job.rank[0].created(Naming::Parent, WORLD, Job::handle(0, 4), {0, 1, 2, 3}), "world.0");
  EXPECT_EQ(job.rank[1].created(Naming::Parent, WORLD, Job::handle(1, 4), {0, 1, 2, 3}), "world.0");

  // MPI_Intercomm_create: each side sees its own group as local, the other as remote.
  std::string inter[RANKS];
  for (int r = 0; r < RANKS; ++r) {
    std::vector<int> even{0, 2}, odd{1, 3};
    inter[r] = job.rank[r].created(Naming::TwoGroups, WORLD, Job::handle(r, 5), r % 2 ? odd : even,
                                   r % 2 ? even : odd, 9);
  }
  for (int r = 1; r < RANKS; ++r) EXPECT_EQ(inter[r], inter[0]);
  auto info = job.rank[1].find(Job::handle(1, 5));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->members, (std::vector<int>{1, 3}));
  EXPECT_EQ(info->remote, (std::vector<int>{0, 2}));
}

TEST(CommRegistry, UnknownParentsAndAFullTableNeverRepeatIds) {
  Job job;
  // A parent the registry never saw (made by a call it doesn't wrap): the child is named by content.
  std::string a = job.rank[0].created(Naming::Parent, 777, Job::handle(0, 1), {0, 1});
  std::string b = job.rank[1].created(Naming::Parent, 888, Job::handle(1, 1), {0, 1});
  std::string c = job.rank[0].created(Naming::Parent, 777, Job::handle(0, 2), {0, 1});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);

  CommRegistry full;
  full.add_predefined(WORLD, "world", {0});
  std::set<std::string> ids;
  for (std::size_t i = 0; i < CommRegistry::CAPACITY + 10; ++i)
    ids.insert(full.created(Naming::Parent, WORLD, 10 + i, {0}));
  EXPECT_EQ(ids.size(), CommRegistry::CAPACITY + 10) << "ids stay unique past a full table";
  EXPECT_GT(full.overflowed(), 0u) << "and the registry says it could not hold some";
  EXPECT_EQ(full.id_of(10 + CommRegistry::CAPACITY + 5), "unknown");
}

TEST(CommRegistry, ThreadsCreatingAtOnceGetDistinctIds) {
  CommRegistry registry;
  registry.add_predefined(WORLD, "world", {0});
  registry.add_predefined(2, "self.0", {0});
  constexpr int PER_THREAD = 2000;
  std::vector<std::string> ids[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < PER_THREAD; ++i)
        ids[t].push_back(registry.created(Naming::Parent, t ? 2 : WORLD, 100000 * (t + 1) + i, {0}));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < PER_THREAD; ++i) {
      EXPECT_EQ(ids[t][static_cast<std::size_t>(i)], (t ? "self.0." : "world.") + std::to_string(i));
      EXPECT_EQ(registry.id_of(100000 * (t + 1) + static_cast<Handle>(i)), ids[t][static_cast<std::size_t>(i)]);
    }
}

TEST(CommRegistry, FreedCommunicatorsAreForgotten) {
  CommRegistry registry;
  registry.add_predefined(WORLD, "world", {0, 1});
  std::string id = registry.created(Naming::Parent, WORLD, 5, {0, 1});
  EXPECT_EQ(registry.freed(5), id);
  EXPECT_FALSE(registry.freed(5));
  EXPECT_EQ(registry.id_of(5), "unknown");
}

TEST(CommRegistry, RanksInRangeNotation) {
  const std::vector<std::pair<std::vector<int>, std::string>> cases = {
      {{}, ""}, {{4}, "4"}, {{0, 1, 2, 3}, "0-3"}, {{0, 1, 2, 3, 8, 10, 11, 12}, "0-3,8,10-12"}, {{0, 2, 4}, "0,2,4"}};
  for (auto& [ranks, text] : cases) EXPECT_EQ(rank_list::format(ranks), text);
}

}  // namespace
