#pragma once
// The one shape of session description that the session transport accepts, and the certificate
// fingerprint read from it: exactly one "m=application " media line and a SHA-256 fingerprint, the
// same value on every fingerprint line. The fingerprint binds the data channel's peer to its grant,
// so a description with two different fingerprints or a second media section is refused outright.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote_transport/errors.hpp"

namespace workspace_signaling {

inline constexpr std::size_t kMaxDescriptionBytes = 32768;

inline constexpr std::string_view kSdpTooLarge = "sdp_too_large";
inline constexpr std::string_view kInvalidWorkspaceSdp = "invalid_workspace_sdp";

// A refused description: the detail for diagnostics and the WebRTC layer's error it stands for.
struct DescriptionRefusal {
  std::string_view detail;  // kSdpTooLarge or kInvalidWorkspaceSdp

  remote_transport::NativeError native() const { return remote_transport::NativeErrorKind::InvalidDescription; }
  bool operator==(const DescriptionRefusal&) const = default;
};

// The fingerprint: 32 upper-case hexadecimal pairs joined by ":" (95 characters). It always meets
// the peer-fingerprint identifier rule, so the grant module's parser accepts it unchanged.
base::Expected<std::string, DescriptionRefusal> sdp_fingerprint(std::string_view sdp);

}  // namespace workspace_signaling
