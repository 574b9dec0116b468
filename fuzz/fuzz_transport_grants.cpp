// Feeds arbitrary text to the strict reader of the session grant's wire form, and what it reads on
// through the grant checks, the admission expectation and the move to the local clock. A wire that
// reads must write back to a text that reads as the same wire; nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_transport/admission.hpp"
#include "remote_transport/grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace remote_transport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto wire = read_session_grant_wire(text);
  if (!wire) return 0;
  const auto again = read_session_grant_wire(session_grant_wire_json(*wire));
  if (!again || !(*again == *wire)) std::abort();

  const auto expected = expectation(*wire);
  ServerClockSlot slot;
  const base::MonoTime now = base::mono_now();
  slot.store(ServerClock{wire->issued_at_ms + (wire->expires_at_ms - wire->issued_at_ms) / 2, now});
  const auto grant = local_grant(slot, *wire, 1'000'000, now);
  if (!grant) return 0;
  const SessionGrantWire& local = grant->wire();
  if (local.issued_at_ms >= local.expires_at_ms || local.expires_at_ms - local.issued_at_ms > kGrantLifetimeMax) std::abort();
  if (!expected) std::abort();  // every text of an issued grant passed the same rules
  AdmissionVerifier verifier;
  const auto admitted = verifier.admit(*grant, *expected, local.issued_at_ms);
  if (!admitted) std::abort();  // a grant admitted against its own expectation at its issue time
  if (verifier.admit(*grant, *expected, local.issued_at_ms).error().kind != TransportErrorKind::Replay) std::abort();
  return 0;
}
