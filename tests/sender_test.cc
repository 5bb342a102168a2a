// The interception library's sender: a hang report on a large communicator, with a deep stack of
// long names, stays small and reaches the local master whole, with what it left out counted.
#include "collector.h"
#include "sender.h"
#include "rank_list.h"
#include "test_support.h"
#include "trace_codec.h"
#include "trace_record.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

using namespace testing_support;

namespace {

TEST(Sender, ReportOnALargeCommunicatorStaysSmallAndCountsWhatItLeftOut) {
  TempDir dir;
  Collector collector(100);
  collector.listen((dir.path() / "server.sock").string());
  collector.start();

  // A strided split of 16,384 ranks: 8,192 members, in a list of about 40 KB.
  std::vector<int> members;
  for (int r = 0; r < 16384; r += 2) members.push_back(r);
  const vostra::Handle comm = 0x5eed;
  vostra::g_comms.add_predefined(comm, "world.7@0", members);
  const std::string full_list = rank_list::format(members);
  ASSERT_GT(full_list.size(), 30000u);

  vostra::ThreadSlot* slot = vostra::claim_slot();
  slot->tid.store(static_cast<int>(::syscall(SYS_gettid)));
  slot->op.store(vostra::OP_Recv);
  slot->peer.store(5);
  slot->tag.store(7);
  slot->root.store(vostra::NO_RANK);
  slot->comm.store(comm);
  slot->start_ns.store(1);
  slot->caller_pc.store(0x1000);
  slot->seq.store(slot->seq.load() | 1);  // in the call

  vostra::Sender sender({.socket_path = collector.server()->path(), .interval_s = 0.1});
  sender.set_world(4, 16384);
  // 40 frames of C++ names of 700 bytes, a two-byte character where a cut would fall.
  sender.set_stack_reader([](int, std::uint64_t, std::uint64_t) {
    std::vector<std::string> frames;
    for (int f = 0; f < 40; ++f)
      frames.push_back("ns::caf\xc3\xa9_" + std::to_string(f) + std::string(501, 'x') + "\xc3\xa9" + std::string(200, 'y') +
                       " (/src/caf\xc3\xa9.cc:" + std::to_string(f) + ")");
    return frames;
  });
  sender.pass(vostra::monotonic_ns(), false);
  slot->seq.store(slot->seq.load() + 1);  // the call returns
  vostra::g_comms.freed(comm);

  ASSERT_TRUE(eventually([&] { return collector.deadlock_buffer().size() == 1; }, 5000ms));
  std::string text = *collector.deadlock_buffer().pop_newest();
  EXPECT_LE(text.size(), 8u * 1024) << "far below one write kept whole and one text of the master";
  auto record = parse_trace("deadlock" + text);
  auto value = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string("(none)") : trace_codec::decode(it->get<std::string>());
  };
  EXPECT_EQ(value("call"), "MPI_Recv");
  EXPECT_EQ(value("comm"), "world.7@0");
  EXPECT_EQ(value("peer"), "10");
  EXPECT_EQ(value("tag"), "7");
  EXPECT_EQ(value("members"), "(none)") << "a cut list must not pass for the whole";
  EXPECT_EQ(value("members_count"), "8192");
  const std::string prefix = value("members_prefix");
  EXPECT_FALSE(prefix.empty());
  EXPECT_EQ(full_list.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(full_list[prefix.size()], ',');
  int frames = 0;
  while (record.contains("frame" + std::to_string(frames))) {
    std::string frame = value(("frame" + std::to_string(frames)).c_str());
    EXPECT_LE(frame.size(), 512u);
    EXPECT_TRUE(is_valid_utf8(frame)) << "cut between the bytes of a character";
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_EQ(value("frames_cut"), std::to_string(40 - frames));
}

}  // namespace
