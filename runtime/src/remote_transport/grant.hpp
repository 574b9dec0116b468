#pragma once
// Session grants: the signaling gateway's permission for one session, read from its wire form,
// moved from the gateway's clock onto this computer's session clock and checked field by field.
//
// A grant carries no signature. It is trusted because of the channel it arrives on and because
// admission binds it to the data channel's peer certificate; the checks here are field checks.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/identifiers.hpp"
#include "remote_transport/server_clock.hpp"

namespace remote_transport {

// The longest a grant may live, issue to expiry.
inline constexpr std::uint64_t kGrantLifetimeMax = 60000;
// The operation set of every grant from the gateway: operations 0 and 1.
inline constexpr std::uint8_t kGatewayOperations = 0b11;

// The grant as the gateway sends it. Times are milliseconds since the Unix epoch on the gateway's
// clock until `local_grant` rewrites them. The member order is the key order of the JSON object.
struct SessionGrantWire {
  std::uint16_t protocol_version = 0;
  std::string session_id;
  std::string principal;
  std::string source_device;
  std::string destination_device;
  std::string workspace_id;
  std::string host_incarnation;
  std::uint64_t grant_revision = 0;
  std::string nonce;
  std::string peer_fingerprint;
  std::uint64_t connection_epoch = 0;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;

  bool operator==(const SessionGrantWire&) const = default;
};

// The strict reader of the wire form: exactly the thirteen keys, each once, each of its type.
// Records that hold a grant embed it through "remote_transport/grant_json.hpp".
base::Result<SessionGrantWire> read_session_grant_wire(std::string_view json);
// The compact JSON of the wire form, keys in their declared order; for traces and tests.
std::string session_grant_wire_json(const SessionGrantWire& wire);

// A verified grant whose two times are on the session clock (`now_ms`).
class SessionGrant {
 public:
  // Checks the version, the non-zero revision, epoch and operation set and the lifetime; the texts
  // are taken as already checked.
  static base::Expected<SessionGrant, TransportError> issue(SessionGrantWire fields, std::uint8_t operations);
  // Checks every text of a wire whose times are already local, then issues it with operations 0 and 1.
  static base::Expected<SessionGrant, TransportError> from_verified_wire(SessionGrantWire wire);

  // The grant's fields (times local); the operation set is not part of the wire form.
  const SessionGrantWire& wire() const { return fields_; }
  std::uint8_t operations() const { return operations_; }

 private:
  SessionGrant(SessionGrantWire fields, std::uint8_t operations)
      : fields_(std::move(fields)), operations_(operations) {}

  SessionGrantWire fields_;
  std::uint8_t operations_ = 0;
};

// Milliseconds since the Unix epoch on the session clock: the wall clock read once per process,
// then advanced by the monotonic clock, saturating. It never goes backwards, even when the wall
// clock is set back, which is what lets expiry checks of a running session be trusted.
std::uint64_t now_ms();

// Moves a wire from the gateway's clock onto the session clock and verifies it: the time the grant
// has run and the time it has left, both measured on the gateway's clock through the shared server
// clock slot, are anchored at the local now. ServerTimingUnavailable before the first observation;
// every check failure as Native(Contract(...)).
base::Expected<SessionGrant, SignalingError> local_grant(const ServerClockSlot& server_clock, SessionGrantWire wire);
// The same with the two clocks given: `local_now_ms` on the session clock and `mono_now` for the
// server clock's reading.
base::Expected<SessionGrant, SignalingError> local_grant(const ServerClockSlot& server_clock, SessionGrantWire wire,
                                                         std::uint64_t local_now_ms, base::MonoTime mono_now);

}  // namespace remote_transport
