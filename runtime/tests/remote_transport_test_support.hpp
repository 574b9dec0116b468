#pragma once
// What the session transport's tests share: a grant wire, the session it admits, frames of that
// session, and the independent reading of the wire formats in transport_wire_check.py run as a
// real process.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"
#include "python_script.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/frame.hpp"
#include "remote_transport/grant.hpp"

namespace remote_transport_test {

using namespace remote_transport;

// The grant that transport_wire_check.py's own example describes.
inline SessionGrantWire sample_wire(std::uint64_t issued = 1000, std::uint64_t expires = 61000) {
  return SessionGrantWire{.protocol_version = 1,
                          .session_id = "sess-1",
                          .principal = "user:42",
                          .source_device = "dev-viewer",
                          .destination_device = "dev-host",
                          .workspace_id = "ws-1",
                          .host_incarnation = "inc-7",
                          .grant_revision = 3,
                          .nonce = "nonce_AbC-09",
                          .peer_fingerprint = "sha-256:AB:CD",
                          .connection_epoch = 11,
                          .issued_at_ms = issued,
                          .expires_at_ms = expires};
}

// The session of the sample grant, running from `issued` to `expires` on the session clock.
inline AdmittedSession sample_session(std::uint64_t expires = 61000) {
  return AdmittedSession{.principal = "user:42",
                         .session_id = "sess-1",
                         .source_device = "dev-viewer",
                         .destination_device = "dev-host",
                         .workspace_id = "ws-1",
                         .host_incarnation = "inc-7",
                         .grant_revision = 3,
                         .connection_epoch = 11,
                         .expires_at_ms = expires,
                         .protocol_version = 1,
                         .operations = kGatewayOperations};
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Byte i is (7 * i + 3) mod 256, as in the python script.
inline Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((7 * i + 3) % 256);
  return out;
}

// A frame of the sample session.
inline Frame frame_of(std::uint64_t message_id, std::uint16_t index, std::uint16_t count, Bytes payload,
                      Lane lane = Lane::Control) {
  return Frame{.version = 1,
               .session_id = "sess-1",
               .workspace_id = *RemoteWorkspaceId::parse("ws-1"),
               .connection_epoch = 11,
               .message_id = message_id,
               .lane = lane,
               .fragment_index = index,
               .fragment_count = count,
               .payload = std::move(payload)};
}

// transport_wire_check.py as a real process: its standard output, one string a line.
struct WireScript {
  test_support::PythonScript script{"runtime/tests/transport_wire_check.py", "transport-wire"};

  std::vector<std::string> run(const std::vector<std::string>& args) { return script.lines(args); }
  std::string file(const std::string& name, std::string_view content) { return script.file(name, content); }
};

}  // namespace remote_transport_test
