#include "delivery.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace testing_support;

namespace {

// What is undelivered, said for the log: the post in flight and what waits behind it; nothing
// once all is taken.
TEST(Delivery, SaysWhatIsUndeliveredOrNothing) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::promise<void> started;
  std::atomic<int> calls{0};
  Delivery delivery(
      [&](const std::string&, const Json&) {
        if (calls++ == 0) {
          started.set_value();
          answered.wait();
        }
        return PostResult::taken;
      },
      {}, nullptr);
  // Declared after the delivery, gone before it: a failed check never leaves its thread waiting.
  struct Release {
    std::promise<void>& answer;
    bool given = false;
    void operator()() {
      if (!given) answer.set_value();
      given = true;
    }
    ~Release() { (*this)(); }
  } release{answer};
  EXPECT_EQ(delivery.undelivered(), std::nullopt);

  delivery.send("/group_info/", Json::object(), false);
  started.get_future().wait();
  delivery.send("/deadlock/", Json::array(), false);
  auto said = delivery.undelivered();
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("a post to /group_info/ had no answer from the porting server after "), std::string::npos) << *said;
  EXPECT_NE(said->find("; 1 payload was never sent (the first to /deadlock/)"), std::string::npos) << *said;

  release();
  ASSERT_TRUE(delivery.flush(Seconds(10)));
  EXPECT_EQ(delivery.undelivered(), std::nullopt);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
