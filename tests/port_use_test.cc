#include "port_use.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

TEST(Ports, BoundPortIsInUse) {
  // Bind an ephemeral port on loopback, then ask about it.
  auto s = bind_loopback();
  ASSERT_TRUE(s);
  const int port = s->port;
  EXPECT_TRUE(check_port_is_used(port));
  s.reset();
  EXPECT_FALSE(check_port_is_used(port));
}

}  // namespace
