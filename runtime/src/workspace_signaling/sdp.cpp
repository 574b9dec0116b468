/*
 * Reads a session description in one pass over its lines and returns its certificate fingerprint,
 * or a refusal at the first line that breaks a rule. sdp_fingerprint counts the media lines and
 * passes what follows the hash name to fingerprint_value, which checks the pairs and evens out the
 * case so that repeated values compare as plain text. No state is kept between calls.
 */
#include "workspace_signaling/sdp.hpp"

#include <optional>

#include "base/text.hpp"

namespace workspace_signaling {

namespace {

constexpr std::string_view kMediaPrefix = "m=";
constexpr std::string_view kApplicationMedia = "m=application ";
constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kSha256Name = "sha-256 ";
constexpr std::size_t kFingerprintPairs = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value after "sha-256 " in upper case, or none when it is not 32 pairs of hex digits.
std::optional<std::string> fingerprint_value(std::string_view value) {
  std::size_t pairs = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    // The last pair has no colon after it and takes the rest of the text. A trailing colon, as in
    // "AB:", therefore leaves an empty last pair, which is refused.
    const std::string_view pair = value.substr(start, colon == std::string_view::npos ? value.npos : colon - start);
    if (pair.size() != 2 || !is_hex_digit(pair[0]) || !is_hex_digit(pair[1])) return std::nullopt;
    // Stops at the 33rd pair, so an overlong value is not scanned to its end.
    if (++pairs > kFingerprintPairs) return std::nullopt;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pairs != kFingerprintPairs) return std::nullopt;
  return base::text::ascii_upper(value);
}

}  // namespace

base::Expected<std::string, DescriptionRefusal> sdp_fingerprint(std::string_view sdp) {
  const DescriptionRefusal invalid{kInvalidWorkspaceSdp};
  if (sdp.size() > kMaxDescriptionBytes) return std::unexpected(DescriptionRefusal{kSdpTooLarge});
  std::size_t media_lines = 0;
  std::optional<std::string> fingerprint;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    // A carriage return before the line feed is white space, so trimming removes it as well.
    const std::string_view line = base::text::trim(sdp.substr(start, end - start));
    // Without a final line feed this becomes size + 1, which ends the loop.
    start = end + 1;
    if (line.size() < 2) continue;
    if (line.starts_with(kMediaPrefix)) {
      if (!line.starts_with(kApplicationMedia)) return std::unexpected(invalid);
      ++media_lines;
      continue;
    }
    if (!line.starts_with(kFingerprintPrefix)) continue;
    const std::string_view rest = line.substr(kFingerprintPrefix.size());
    // Another hash refuses the whole description, even when a valid SHA-256 line came before it.
    if (!rest.starts_with(kSha256Name)) return std::unexpected(invalid);
    auto value = fingerprint_value(rest.substr(kSha256Name.size()));
    if (!value || (fingerprint && *fingerprint != *value)) return std::unexpected(invalid);
    fingerprint = std::move(value);
  }
  // Checked after the last line, because the media line and the fingerprint may come in either
  // order.
  if (media_lines != 1 || !fingerprint) return std::unexpected(invalid);
  return std::move(*fingerprint);
}

}  // namespace workspace_signaling
