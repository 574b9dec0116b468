#pragma once
// The identifier rule of the session transport, and the checked workspace identifier.
// An identifier is 1 to N bytes of ASCII letters, digits, "-", ".", ":" and "_"; every one of those is
// one byte, so the byte length is the character length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote_transport/errors.hpp"

namespace remote_transport {

// The one protocol version of grants, sessions and frames.
inline constexpr std::uint16_t kProtocolVersion = 1;

// Longest identifier for each kind of field.
inline constexpr std::size_t kIdentifierMax = 64;           // session, workspace, device, host incarnation
inline constexpr std::size_t kPrincipalMax = 96;            // principal, admission nonce
inline constexpr std::size_t kPeerFingerprintMax = 128;     // peer fingerprint

bool is_identifier(std::string_view text, std::size_t max_bytes);

// Ok, or InvalidIdentifier naming `field_name` (one of the names in `remote_transport::field`).
base::Expected<void, TransportError> check_identifier(std::string_view text, std::size_t max_bytes,
                                                      std::string_view field_name);

// A workspace identifier that has passed the rule with N = 64. It owns its text.
class RemoteWorkspaceId {
 public:
  static base::Expected<RemoteWorkspaceId, TransportError> parse(std::string text);

  const std::string& str() const { return text_; }
  bool operator==(const RemoteWorkspaceId&) const = default;
  auto operator<=>(const RemoteWorkspaceId&) const = default;

 private:
  explicit RemoteWorkspaceId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A grant's single-use admission nonce: the rule with N = 96. It owns its text.
class AdmissionNonce {
 public:
  static base::Expected<AdmissionNonce, TransportError> parse(std::string text);

  const std::string& str() const { return text_; }
  bool operator==(const AdmissionNonce&) const = default;

 private:
  explicit AdmissionNonce(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A peer certificate fingerprint: the rule with N = 128. It owns its text.
class PeerFingerprint {
 public:
  static base::Expected<PeerFingerprint, TransportError> parse(std::string text);

  const std::string& str() const { return text_; }
  bool operator==(const PeerFingerprint&) const = default;

 private:
  explicit PeerFingerprint(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace remote_transport
