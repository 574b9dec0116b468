/*
 * Applies one byte rule to identifier texts, with the length limit given by the caller. The parse
 * functions run it and then move the text into a type whose constructor from text is private, so
 * code that receives such a value need not check it again.
 */
#include "remote_transport/identifiers.hpp"

namespace remote_transport {

namespace {
// Plain range comparisons do not depend on the locale, and a byte above 127 matches none of them
// whether char is signed or not.
bool identifier_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}
}  // namespace

bool is_identifier(std::string_view text, std::size_t max_bytes) {
  // The limit is inclusive: with 64, a text of 64 bytes passes and one of 65 fails.
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!identifier_byte(c)) return false;
  }
  return true;
}

base::Expected<void, TransportError> check_identifier(std::string_view text, std::size_t max_bytes,
                                                      std::string_view field_name) {
  if (is_identifier(text, max_bytes)) return {};
  return std::unexpected(TransportError::invalid_identifier(field_name));
}

base::Expected<RemoteWorkspaceId, TransportError> RemoteWorkspaceId::parse(std::string text) {
  if (!is_identifier(text, kIdentifierMax)) return std::unexpected(TransportError::invalid_identifier(field::workspace));
  return RemoteWorkspaceId(std::move(text));
}

base::Expected<AdmissionNonce, TransportError> AdmissionNonce::parse(std::string text) {
  if (!is_identifier(text, kPrincipalMax)) return std::unexpected(TransportError::invalid_identifier(field::admission_nonce));
  return AdmissionNonce(std::move(text));
}

base::Expected<PeerFingerprint, TransportError> PeerFingerprint::parse(std::string text) {
  if (!is_identifier(text, kPeerFingerprintMax)) {
    return std::unexpected(TransportError::invalid_identifier(field::peer_fingerprint));
  }
  return PeerFingerprint(std::move(text));
}

}  // namespace remote_transport
