/*
 * Pins how the transport's errors render and compare, which texts pass as identifiers, and how the
 * server clock is carried forward from one observation. Errors nest in three levels, a
 * TransportError inside a NativeError inside a SignalingError, and each level adds its wrapper to
 * the text. The clock slot is read at times passed in by the test, so no test here has to sleep.
 */
#include "remote_transport/errors.hpp"
#include "remote_transport/identifiers.hpp"
#include "remote_transport/server_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace remote_transport_errors_test {

using namespace remote_transport;
using namespace std::chrono_literals;

TEST(RemoteTransportErrors, RenderingsNestAndCarryTheirData) {
  struct Case {
    // Every row is converted to the outermost error type, so the text shows the level it began at:
    // a NativeError gains "Native(...)", a TransportError "Native(Contract(...))".
    SignalingError error;
    const char* text;
  };
  const Case cases[] = {
      {SignalingErrorKind::ReplyTimeout, "ReplyTimeout"},
      {SignalingError::refused(404), "Refused(404)"},
      {TransportError::plain(TransportErrorKind::Expired), "Native(Contract(Expired))"},
      {NativeError(NativeErrorKind::Timeout), "Native(Timeout)"},
      {TransportError::invalid_identifier(field::session), "Native(Contract(InvalidIdentifier(\"session\")))"},
      {TransportError::queue_full(Lane::BulkState), "Native(Contract(QueueFull(BulkState)))"},
      {TransportError::queue_full(Lane::Control), "Native(Contract(QueueFull(Control)))"},
      {TransportError::message_too_large(262145, 262144),
       "Native(Contract(MessageTooLarge { actual: 262145, maximum: 262144 }))"},
      {TransportError::fragment_too_large(16385, 16384),
       "Native(Contract(FragmentTooLarge { actual: 16385, maximum: 16384 }))"},
      {TransportError::unsupported_protocol(2), "Native(Contract(UnsupportedProtocol(2)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.error), c.text);

  const TransportError too_large = TransportError::message_too_large(7, 5);
  EXPECT_EQ(too_large.actual, 7u);
  EXPECT_EQ(too_large.maximum, 5u);
  // Wrapping in one step or by way of NativeError gives equal values.
  EXPECT_EQ(SignalingError(too_large), SignalingError(NativeError(too_large)));
  // Equality covers the data carried, here the lane and below the status, not just the kind.
  EXPECT_NE(SignalingError(TransportError::queue_full(Lane::Control)),
            SignalingError(TransportError::queue_full(Lane::BulkState)));
  EXPECT_NE(SignalingError::refused(404), SignalingError::refused(409));
}

TEST(RemoteTransportErrors, IdentifierRuleTable) {
  struct Case {
    std::string text;
    // The limit is inclusive and counts bytes: 64 pass, 65 fail.
    std::size_t max;
    bool ok;
  };
  const Case cases[] = {
      {"a", 64, true},
      {"Az09-.:_", 64, true},
      {std::string(64, 'x'), 64, true},
      {std::string(65, 'x'), 64, false},
      {std::string(96, 'x'), kPrincipalMax, true},
      {std::string(128, 'x'), kPeerFingerprintMax, true},
      {std::string(129, 'x'), kPeerFingerprintMax, false},
      {"", 64, false},
      {"has space", 64, false},
      {"has/slash", 64, false},
      {"caf\xc3\xa9", 64, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_identifier(c.text, c.max), c.ok) << c.text;
  EXPECT_EQ(RemoteWorkspaceId::parse("ws-1")->str(), "ws-1");
  EXPECT_EQ(RemoteWorkspaceId::parse("ws 1").error(), TransportError::invalid_identifier(field::workspace));
  // The error names the field that was checked, so a caller can tell which text was refused.
  EXPECT_EQ(check_identifier("", 64, field::device).error().field, "device");
}

TEST(ServerClockSlot, ReadsNothingUntilObservedThenAdvancesMonotonicallyAndSaturates) {
  ServerClockSlot slot;
  EXPECT_FALSE(slot.server_now_ms().has_value());

  const base::MonoTime start = base::mono_now();
  // The request took 300 ms: the whole round trip is added to the service's time.
  const ServerClock clock = ServerClock::observed(1'000'000, start, start + 300ms);
  EXPECT_EQ(clock.server_time_ms, 1'000'300u);
  slot.store(clock);
  EXPECT_EQ(slot.server_now_ms(start + 300ms), 1'000'300u);
  // The slot adds the time since the reply: 700 ms gives 1'001'000 here and 1'200 ms gives
  // 1'001'500 below.
  const std::uint64_t first = *slot.server_now_ms(start + 1s);
  const std::uint64_t second = *slot.server_now_ms(start + 1500ms);
  EXPECT_EQ(second - first, 500u);

  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding 50 to max - 10 would wrap round to 39; the sum stops at the maximum instead.
  const ServerClock near_end = ServerClock::observed(max - 10, start, start + 50ms);
  EXPECT_EQ(near_end.server_time_ms, max);
  // Built directly, without `observed`, so the saturation tested next is that of the read itself.
  slot.store(ServerClock{max - 10, start});
  EXPECT_EQ(slot.server_now_ms(start + 1h), max);
}

}  // namespace remote_transport_errors_test
