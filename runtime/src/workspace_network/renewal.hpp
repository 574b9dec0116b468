#pragma once
// Keeps one running session's grant alive: every 15 s it asks the gateway for a renewed grant
// and hands it to the channel, which checks it and extends the session. It returns when the
// sign-in is no longer current, the grant has run out, a renewal fails for good, or the session's
// stop watch says so; its caller then ends the session. It shows nothing; each failed renewal
// leaves one line "Workspace session renewal: <error>".

#include <string_view>

#include "remote_transport/errors.hpp"
#include "workspace_network/host_request.hpp"
#include "workspace_network/session_link.hpp"

namespace workspace_network {

inline constexpr std::chrono::milliseconds renewal_interval{15000};
inline constexpr std::chrono::milliseconds renewal_retry{2000};

// Whether a failed renewal ends renewal, or is tried again over a new gateway connection.
bool renewal_final(const rt::SignalingError& error);

// Blocks the calling thread of the session until renewal ends (see above). The gateway connection
// of a successful renewal is kept for the next; it is dropped after every failure.
void maintain_session(std::string_view gateway_address, SessionLink& channel, const IdentityRef& identity,
                      const SessionSeams& seams, const StopReader& stop);

}  // namespace workspace_network
