// The links that carry whole messages between a viewer's session and a workspace owner's session:
// the loopback pair and the link over real pipes, their lanes, limits and ends, and the frame
// reader of the pipes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "message_links.hpp"
#include "workspace_commands/message_link.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_message_link_test {

namespace {

namespace wc = workspace_commands;
using namespace std::chrono_literals;

constexpr auto patience = 30s;
using workspace_commands_test::link_kinds;
using workspace_commands_test::LinkKind;

TEST(WorkspaceMessageLink, CarriesWholeMessagesInOrderOnTheirLanesUntilClosed) {
  for (const LinkKind& kind : link_kinds()) {
    SCOPED_TRACE(kind.name);
    auto [a, b] = kind.make();
    const std::vector<wc::LinkMessage> sent = {
        {wc::Lane::Control, ""},
        {wc::Lane::BulkState, "{\"bulk\":1}"},
        {wc::Lane::Control, std::string(wc::max_link_message_bytes, 'x')},
        {wc::Lane::Control, std::string("\0\xff", 2)},
    };
    // A pipe holds less than the largest message: the sender runs beside the receiver.
    std::thread sender([&, &a = a] {
      for (const wc::LinkMessage& m : sent) EXPECT_TRUE(a->send(m.lane, m.bytes));
      auto over = a->send(wc::Lane::Control, std::string(wc::max_link_message_bytes + 1, 'x'));
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error(), "Message exceeds the 256 KiB link limit");
    });
    struct Ending {
      wc::MessageLink& link;
      std::thread& thread;
      ~Ending() {
        if (!thread.joinable()) return;
        link.close();  // a sender stuck on a full pipe gives up
        thread.join();
      }
    } ending{*b, sender};
    for (const wc::LinkMessage& m : sent) {
      auto got = b->receive(patience);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->lane, m.lane);
      EXPECT_EQ(got->bytes, m.bytes);
    }
    sender.join();
    auto nothing = b->receive(10ms);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), base::RecvTimeoutError::Timeout) << "the refused message never went out";

    // What was sent before a close still arrives; then the link reads as closed on both sides.
    ASSERT_TRUE(a->send(wc::Lane::Control, "last words"));
    a->close();
    a->close();
    auto last = b->receive(patience);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->bytes, "last words");
    auto closed = b->receive(patience);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), base::RecvTimeoutError::Closed);
    auto refused = b->send(wc::Lane::Control, "anyone?");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Message link is closed")) << refused.error();
    auto own = a->send(wc::Lane::Control, "after");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), "Message link is closed");
    EXPECT_EQ(a->receive(patience).error(), base::RecvTimeoutError::Closed);
  }
}

TEST(WorkspaceMessageLink, ClosingWakesAReceiveWaitingOnAnotherThread) {
  for (const LinkKind& kind : link_kinds()) {
    SCOPED_TRACE(kind.name);
    auto [a, b] = kind.make();
    base::Expected<wc::LinkMessage, base::RecvTimeoutError> got = std::unexpected(base::RecvTimeoutError::Timeout);
    std::thread waiting([&, &a = a] { got = a->receive(600s); });
    a->close();
    waiting.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), base::RecvTimeoutError::Closed);
    EXPECT_EQ(b->receive(patience).error(), base::RecvTimeoutError::Closed) << "the other side sees the end";
  }
}

TEST(WorkspaceMessageLink, FramesAreCutFromAStreamAndABrokenOneEndsIt) {
  // Two frames fed a byte at a time come out whole, in order.
  const std::string stream = wc::encode_link_frame(wc::Lane::Control, "one") +
                             wc::encode_link_frame(wc::Lane::BulkState, std::string(70000, 'b'));
  wc::LinkFrameReader reader;
  std::vector<wc::LinkMessage> out;
  for (char c : stream) {
    reader.feed(std::string_view(&c, 1));
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error();
    if (*next) out.push_back(std::move(**next));
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (wc::LinkMessage{wc::Lane::Control, "one"}));
  EXPECT_EQ(out[1], (wc::LinkMessage{wc::Lane::BulkState, std::string(70000, 'b')}));
  EXPECT_EQ(reader.pending(), 0u);

  struct Case {
    std::string name;
    std::string bytes;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"an unknown lane", std::string("\x02\0\0\0\0", 5), "Message link frame has an unknown lane"},
      {"a length past the limit", std::string("\0\0\x04\0\x01", 5), "Message exceeds the 256 KiB link limit"},
      {"a good frame, then a bad lane", wc::encode_link_frame(wc::Lane::Control, "ok") + std::string("\x07", 1) +
                                            std::string(4, '\0'),
       "Message link frame has an unknown lane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wc::LinkFrameReader broken;
    broken.feed(c.bytes);
    auto first = broken.next();
    if (first && *first) first = broken.next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.sentence);
    broken.feed(wc::encode_link_frame(wc::Lane::Control, "later"));
    EXPECT_FALSE(broken.next()) << "a broken stream stays broken";

    // Over a real pipe the link reads as closed after the good messages before the break.
    auto pipe = base::fs::make_pipe();
    auto unused = base::fs::make_pipe();
    ASSERT_TRUE(pipe && unused);
    ASSERT_TRUE(base::fs::write_all(pipe->second.get(), c.bytes));
    auto link = wc::pipe_link(std::move(pipe->first), std::move(unused->second));
    ASSERT_TRUE(link) << link.error();
    auto got = (*link)->receive(patience);
    if (got) {
      EXPECT_EQ(got->bytes, "ok");
      got = (*link)->receive(patience);
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), base::RecvTimeoutError::Closed);
  }
}

}  // namespace

}  // namespace workspace_message_link_test
