// The connection trace's lines: their formats, the event limit, the end line's totals, the packet
// window, the candidate lines, and the address tags that never show an address.

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "workspace_connection_trace/connection_trace.hpp"

namespace workspace_connection_trace_test {

namespace {

using namespace workspace_connection_trace;
using workspace_ice::IpAddress;
using workspace_ice::SocketAddress;

// Collects what a trace writes. The sink keeps a pointer to this object, so the object must
// outlive the trace. The tests declare it first, so the trace is destroyed before it and the end
// line still has somewhere to go.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  LineSink sink() {
    return [this](std::string_view line) {
      // Lines can arrive from several threads at once, and a vector cannot take concurrent
      // appends.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // The lines with the "Workspace trace pid=P peer=N " prefix removed, after checking it.
  std::vector<std::string> bodies(std::uint64_t id) {
    // Built from the running process and the given id, so a line written by another trace fails
    // the check below.
    const std::string prefix = fmt::format("Workspace trace pid={} peer={} ", ::getpid(), id);
    std::vector<std::string> out;
    // Reads without taking the lock, so call this only once no thread can still write to the sink.
    for (const auto& line : lines) {
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
};

// The text must be a valid numeric address, because the parse result is dereferenced directly.
SocketAddress address(const char* ip, std::uint16_t port) { return SocketAddress{*IpAddress::parse(ip), port}; }

// Builds the start of a STUN message: the type in two bytes, high byte first, and the magic cookie
// at offset 4. Other bytes keep the filler 7, among them the twelve of the transaction id at
// offset 8. Type 0x0101 gives the bytes 01 01. The size must be at least 8, or the cookie would
// not fit.
std::string stun(std::uint16_t type, bool cookie, std::size_t size = 20) {
  std::string bytes(size, '\x07');
  bytes[0] = static_cast<char>(type >> 8);
  bytes[1] = static_cast<char>(type & 0xFF);
  const char magic[4] = {'\x21', '\x12', '\xA4', '\x42'};
  for (int i = 0; i < 4; ++i) bytes[4 + i] = cookie ? magic[i] : '\0';
  return bytes;
}

}  // namespace

TEST(WorkspaceConnectionTrace, EventLimitThenEndLineWithTrueTotals) {
  Lines out;
  base::TestClock clock;
  // Copied out of the trace, which no longer exists when the lines are read.
  std::uint64_t id = 0;
  {
    auto trace = ConnectionTrace::create({out.sink(), &clock});
    id = trace->id();
    clock.advance(std::chrono::milliseconds(1500));
    // Two events more than the limit of 512: steps 512 and 513 are counted but get no line of
    // their own.
    for (int i = 0; i < 514; ++i) trace->event(fmt::format("step {}", i));
    trace->channel_message(Direction::Tx);
    trace->channel_message(Direction::Rx);
    trace->channel_message(Direction::Rx);
  }
  const auto bodies = out.bodies(id);
  // 512 event lines, the limit line, the counts line and the end line make 515. The last two
  // appear when the trace is destroyed at the end of the block.
  ASSERT_EQ(bodies.size(), 515u);
  EXPECT_EQ(bodies[0], "+1500ms step 0");
  EXPECT_EQ(bodies[511], "+1500ms step 511");
  EXPECT_EQ(bodies[512], "event_limit=512; counters continue");
  // The end line ends at its events; the channel's counts stand on their own line before it.
  EXPECT_EQ(bodies[513], "channel_counts channel_tx=1 channel_rx=2");
  // The total includes the two unwritten events, but not the limit line or the counts line.
  EXPECT_EQ(bodies[514], "end elapsed_ms=1500 udp_tx=0 udp_rx=0 events=514");
}

// Every end line reads as "end elapsed_ms= udp_tx= udp_rx= events=" and nothing after, whether or
// not the trace's data channel carried messages; only one that did writes the counts line.
TEST(WorkspaceConnectionTrace, EveryEndLineEndsAtItsEvents) {
  struct Case {
    std::string name;
    int sent = 0;
    int received = 0;
    // What must follow the single event line, in order. A channel that carried nothing has no
    // counts line, so its list is one shorter.
    std::vector<std::string> last;
  };
  const std::vector<Case> cases = {
      {"a gateway connection's trace", 0, 0, {"end elapsed_ms=0 udp_tx=0 udp_rx=0 events=1"}},
      {"a channel that only received", 0, 3,
       {"channel_counts channel_tx=0 channel_rx=3", "end elapsed_ms=0 udp_tx=0 udp_rx=0 events=1"}},
      {"a channel that only sent", 2, 0,
       {"channel_counts channel_tx=2 channel_rx=0", "end elapsed_ms=0 udp_tx=0 udp_rx=0 events=1"}},
  };
  const std::regex end_format(R"(end elapsed_ms=\d+ udp_tx=\d+ udp_rx=\d+ events=\d+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines out;
    base::TestClock clock;
    std::uint64_t id = 0;
    {
      auto trace = ConnectionTrace::create({out.sink(), &clock});
      id = trace->id();
      // Gives the trace one event, so that events=1 in each case shows that channel messages do
      // not add to that total.
      trace->event("gateway_connected");
      for (int i = 0; i < c.sent; ++i) trace->channel_message(Direction::Tx);
      for (int i = 0; i < c.received; ++i) trace->channel_message(Direction::Rx);
    }
    const auto bodies = out.bodies(id);
    // Has to stop the test on a mismatch, since begin() + 1 below needs at least one line.
    ASSERT_EQ(bodies.size(), 1 + c.last.size());
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + 1, bodies.end()), c.last);
    // regex_match must fit the whole line, so a field added after events= would fail here.
    EXPECT_TRUE(std::regex_match(bodies.back(), end_format)) << bodies.back();
  }
}

TEST(WorkspaceConnectionTrace, ExactlyOneLimitLineUnderConcurrency) {
  Lines out;
  auto trace = ConnectionTrace::create({out.sink(), nullptr});
  std::vector<std::thread> threads;
  // Four threads with 300 events each cross the limit while running together. If counting and
  // comparing with the limit were separate steps, the limit line could be written twice or not at
  // all.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) trace->event("x");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trace->events(), 1200u);
  std::lock_guard lock(out.mutex);
  // The trace is still alive, so there is no end line yet: 512 events and the limit line make 513.
  EXPECT_EQ(out.lines.size(), 513u);
  EXPECT_EQ(std::count_if(out.lines.begin(), out.lines.end(),
                          [](const std::string& line) { return line.ends_with("event_limit=512; counters continue"); }),
            1);
}

TEST(WorkspaceConnectionTrace, IdsFollowEachOtherWhateverTheKind) {
  auto first = ConnectionTrace::create({[](std::string_view) {}, nullptr});
  auto second = ConnectionTrace::create({[](std::string_view) {}, nullptr});
  // Holds only while nothing else in the process creates a trace between the two calls above.
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_GE(first->id(), 1u);
}

TEST(WorkspaceConnectionTrace, PacketKindsTable) {
  // For DTLS the first byte counts: 0x14 and 0x3F are accepted, while their neighbours 0x13 and
  // 0x40 are not. STUN needs the cookie and a full 20-byte header, so the message with zeros in
  // place of the cookie and the one of 19 bytes are both "other".
  const std::pair<std::string, std::string_view> cases[] = {
      {stun(0x0001, true), "stun_binding_request"},
      {stun(0x0101, true), "stun_binding_success"},
      {stun(0x0111, true), "stun_binding_error"},
      {stun(0x0003, true, 64), "stun_other"},
      {stun(0x0001, false), "other"},
      {stun(0x0001, true, 19), "other"},
      {std::string(1, '\x16') + std::string(40, 'a'), "dtls"},
      {std::string(1, '\x14'), "dtls"},
      {std::string(1, '\x3F'), "dtls"},
      {std::string(1, '\x40'), "other"},
      {std::string(1, '\x13'), "other"},
  };
  for (const auto& [bytes, kind] : cases) {
    const PacketKind packet = classify_packet(bytes);
    EXPECT_EQ(packet.kind, kind);
    if (kind.starts_with("stun")) {
      // The transaction is the tag of the twelve id bytes at offset 8, never the raw bytes.
      EXPECT_EQ(packet.transaction, ConnectionTrace::tag(bytes.substr(8, 12)));
      EXPECT_EQ(packet.transaction.size(), 16u);
    } else {
      EXPECT_EQ(packet.transaction, "-");
    }
  }
}

TEST(WorkspaceConnectionTrace, PacketsAreDescribedOnlyInTheirWindowAndAlwaysCounted) {
  Lines out;
  base::TestClock clock;
  auto trace = ConnectionTrace::create({out.sink(), &clock});
  // One address of each family shows which end the family field describes. It follows the remote
  // one: v6 for the first packet, v4 for the second.
  const SocketAddress local = address("10.0.0.2", 5000), remote = address("2001:db8::7", 3478);
  trace->packet(Direction::Tx, local, remote, stun(0x0001, true));
  clock.advance(std::chrono::seconds(45));
  trace->packet(Direction::Rx, remote, local, std::string(3, '\x17'));  // exactly 45 s: still described
  clock.advance(std::chrono::milliseconds(500));
  // At 45.5 s the packet is past the window. It still raises udp_tx to 2 but writes no line, which
  // leaves two lines for three packets.
  trace->packet(Direction::Tx, local, remote, std::string(3, '\x17'));
  EXPECT_EQ(trace->udp_tx(), 2u);
  EXPECT_EQ(trace->udp_rx(), 1u);
  const auto bodies = out.bodies(trace->id());
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], fmt::format("+0ms udp_tx local={} remote={} family=v6 kind=stun_binding_request transaction={} "
                                   "bytes=20",
                                   ConnectionTrace::address_tag(local), ConnectionTrace::address_tag(remote),
                                   ConnectionTrace::tag(stun(0x0001, true).substr(8, 12))));
  EXPECT_EQ(bodies[1], fmt::format("+45000ms udp_rx local={} remote={} family=v4 kind=dtls transaction=- bytes=3",
                                   ConnectionTrace::address_tag(remote), ConnectionTrace::address_tag(local)));
}

TEST(WorkspaceConnectionTrace, CandidateLinesWithTaggedEndpoints) {
  Lines out;
  base::TestClock clock;  // a slow machine must not move the "+0ms"
  auto trace = ConnectionTrace::create({out.sink(), &clock});
  // The first six candidates are written; an unfamiliar type or transport becomes "unknown", and
  // "UDP" reads the same as "udp". The last four are dropped whole: too few fields, a wrong
  // keyword in place of "typ", a port above 65535, and a host name where an address belongs.
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 UDP 100 192.168.1.5 54321 typ host\r\n"
      "a=candidate:2 1 udp 100 203.0.113.9 40000 typ srflx raddr 192.168.1.5 rport 54321\r\n"
      "a=candidate:3 1 tcp 100 fe80::1 9 typ host tcptype active\r\n"
      "a=candidate:4 1 udp 100 ::1 0 typ prflx\r\n"
      "a=candidate:5 1 sctp 100 10.0.0.1 7 typ relay\r\n"
      "a=candidate:6 1 udp 100 127.0.0.1 7 typ weird\r\n"
      "a=candidate:7 1 udp 100 192.168.1.5 54321 host\r\n"     // seven fields
      "a=candidate:8 1 udp 100 192.168.1.5 54321 type host\r\n"
      "a=candidate:9 1 udp 100 192.168.1.5 70000 typ host\r\n"
      "a=candidate:10 1 udp 100 x.local 1 typ host\r\n";
  trace->candidates("remote", sdp);
  const auto tag = [](const char* ip, std::uint16_t port) { return ConnectionTrace::address_tag(address(ip, port)); };
  const std::vector<std::string> expected = {
      "candidate side=remote endpoint=" + tag("192.168.1.5", 54321) + " kind=host protocol=udp class=private",
      "candidate side=remote endpoint=" + tag("203.0.113.9", 40000) + " kind=reflexive protocol=udp class=other",
      "candidate side=remote endpoint=" + tag("fe80::1", 9) + " kind=host protocol=tcp class=link_local",
      "candidate side=remote endpoint=" + tag("::1", 0) + " kind=peer_reflexive protocol=udp class=loopback",
      "candidate side=remote endpoint=" + tag("10.0.0.1", 7) + " kind=relay protocol=unknown class=private",
      "candidate side=remote endpoint=" + tag("127.0.0.1", 7) + " kind=unknown protocol=udp class=loopback",
  };
  auto bodies = out.bodies(trace->id());
  ASSERT_EQ(bodies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bodies[i], "+0ms " + expected[i]) << i;
  // Searches the raw lines, so an address showing up anywhere is caught, including the raddr of
  // the second candidate.
  for (const auto& line : out.lines) {
    EXPECT_EQ(line.find("192.168"), std::string::npos) << line;
    EXPECT_EQ(line.find("203.0"), std::string::npos) << line;
  }
}

TEST(WorkspaceConnectionTrace, AtMostTheFirst128CandidateLines) {
  Lines out;
  auto trace = ConnectionTrace::create({out.sink(), nullptr});
  std::string sdp = "a=candidate:0 1 udp 1 10.0.0.1 1 typ\n";  // taken but not written
  for (int i = 1; i < 200; ++i) sdp += fmt::format("a=candidate:{} 1 udp 1 10.0.0.1 {} typ host\n", i, i);
  trace->candidates("local", sdp);
  // Candidates 0 to 127 are the 128 taken. Number 0 lacks its type and writes nothing but still
  // uses a place, so 127 lines remain.
  EXPECT_EQ(out.lines.size(), 127u);
  EXPECT_EQ(trace->events(), 127u);
}

TEST(WorkspaceConnectionTrace, AddressTagsAreSaltedPerProcess) {
  const SocketAddress a = address("192.168.1.5", 54321);
  const std::string tag = ConnectionTrace::address_tag(a);
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{16}"))) << tag;
  // The tag must stay the same within a process, or lines about one endpoint could not be matched
  // to each other.
  EXPECT_EQ(ConnectionTrace::address_tag(address("192.168.1.5", 54321)), tag);
  EXPECT_NE(ConnectionTrace::address_tag(address("192.168.1.5", 54322)), tag);
  // The unsalted digest of the text form, which anyone could compute for every likely address.
  EXPECT_EQ(a.text(), "192.168.1.5:54321");
  // If these were equal, the address could be found by hashing guesses, since nothing secret would
  // go into the tag.
  EXPECT_NE(tag, ConnectionTrace::tag(a.text()));
  EXPECT_EQ(ConnectionTrace::tag("abc"), base::sha256_hex("abc").substr(0, 16));
}

TEST(WorkspaceConnectionTrace, LongMessagesAreCutOnACharacterBoundary) {
  Lines out;
  base::TestClock clock;  // a slow machine must not move the "+0ms"
  auto trace = ConnectionTrace::create({out.sink(), &clock});
  // The accented letter takes two bytes in UTF-8 and begins at the last byte the limit allows.
  // Keeping it would go one byte over, and cutting at the limit would leave half a character, so
  // the whole letter is dropped. The time prefix does not count towards the limit.
  trace->event(std::string(kMaxMessageBytes - 1, 'a') + "\u00e9tail");
  const auto bodies = out.bodies(trace->id());
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], "+0ms " + std::string(kMaxMessageBytes - 1, 'a'));
}

}  // namespace workspace_connection_trace_test
