#include "base/net/loopback.hpp"

#include <gtest/gtest.h>

#include <chrono>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_net_test {

TEST(BaseNet, APeerOnThisMachineIsKnownAsLoopback) {
  auto listener = base::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const auto deadline = base::net::Deadline::clock::now() + std::chrono::seconds(5);
  auto endpoint = base::net::parse_endpoint(listener->endpoint());
  ASSERT_TRUE(endpoint);
  auto client = base::net::connect(*endpoint, deadline);
  ASSERT_TRUE(client) << client.error();
  auto accepted = listener->accept(deadline);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_TRUE((*accepted)->peer_is_loopback());
  EXPECT_TRUE(client->peer_is_loopback());
  // A socket that is not connected tells nothing, so it is not taken for a local peer.
  EXPECT_FALSE(base::net::Socket().peer_is_loopback());
}

}  // namespace base_net_test
