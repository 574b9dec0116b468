#pragma once
// The pure pieces of driving webrtcbin: the ICE server addresses in the form it takes them, and the
// fingerprint of the DTLS peer's certificate, which webrtcbin does not compare with the
// description's fingerprint itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.hpp"
#include "workspace_ice/config.hpp"

namespace workspace_webrtc {

// webrtcbin takes one STUN server ("stun://host:port"), without a user name or credential, and any
// number of TURN servers with their credentials inside the address ("turn://user:pass@host:port"),
// which makes those secrets.
struct StackServers {
  std::optional<std::string> stun;
  std::vector<base::SecretText> turn;
  // What of the configuration the stack cannot take, in the configuration's order, as trace events
  // that name each server by its tag: "stun_server_unused server={}" for every STUN address after
  // the first, "stun_credential_unused server={}" when the STUN server's entry has a user name or
  // a credential.
  std::vector<std::string> unused;
};

// The first STUN address becomes the STUN server; every TURN address becomes a TURN server, in
// order, with its entry's user name and credential, percent-encoded so that ":" and "@" in them
// stay inside.
StackServers stack_servers(const workspace_ice::NativeConfig& config);

// True for an address beginning "turn:" or "turns:".
bool is_relay_url(std::string_view url);

// The SHA-256 of the DER form of the first certificate of a PEM text, as 32 upper-case
// hexadecimal pairs joined by ":", the form of a description's fingerprint; none when the text
// holds no certificate.
std::optional<std::string> certificate_fingerprint(std::string_view pem);

}  // namespace workspace_webrtc
