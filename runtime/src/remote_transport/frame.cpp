/*
 * Turns a frame into the bytes of one data-channel message and back, with numbers in big-endian
 * order. The encoder appends the fields front to back; the decoder walks the same layout with a
 * shrinking span and checks what is left before each read. The two must change together: no field
 * carries a tag, so one shifted byte would misread everything after it.
 */
#include "remote_transport/frame.hpp"

#include <string_view>

#include "base/text.hpp"

namespace remote_transport {

namespace {

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One length byte, then the raw bytes without a terminator: "abc" becomes 03 61 62 63.
void put_text(Bytes& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Folds the bytes in most significant first: 01 02 gives (1 << 8) | 2 = 258. The caller must have
// checked that `width` bytes are there; a width over 8 would shift the first ones out.
std::uint64_t get_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// The view points into the caller's buffer, so decode_frame copies the session text into the Frame
// it returns.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<NativeError> invalid_frame() { return std::unexpected(NativeError(NativeErrorKind::InvalidFrame)); }

}  // namespace

base::Expected<Bytes, NativeError> encode_frame(const Frame& frame) {
  if (frame.payload.size() > kFramePayloadMax) return invalid_frame();
  Bytes out;
  out.reserve(kFrameMax);
  put_u16(out, frame.version);
  put_text(out, frame.session_id);
  put_text(out, frame.workspace_id.str());
  put_u64(out, frame.connection_epoch);
  put_u64(out, frame.message_id);
  out.push_back(static_cast<std::uint8_t>(frame.lane));
  put_u16(out, frame.fragment_index);
  put_u16(out, frame.fragment_count);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

base::Expected<Frame, NativeError> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kFrameMax) return invalid_frame();
  // Two version bytes and the session's length byte, so that rest[0] exists below.
  if (bytes.size() < 3) return invalid_frame();
  const auto version = static_cast<std::uint16_t>(get_be(bytes.data(), 2));
  std::span<const std::uint8_t> rest = bytes.subspan(2);

  const std::size_t session_length = rest[0];
  rest = rest.subspan(1);
  if (rest.size() < session_length) return invalid_frame();
  const std::string_view session = as_text(rest.first(session_length));
  rest = rest.subspan(session_length);
  // This order picks the error: broken UTF-8 is InvalidFrame, while valid UTF-8 that holds, say, a
  // space goes on to the identifier rule and fails as Contract(InvalidIdentifier).
  if (!base::text::is_valid_utf8(session)) return invalid_frame();
  if (!is_identifier(session, kIdentifierMax)) return std::unexpected(TransportError::invalid_identifier(field::session));

  if (rest.empty()) return invalid_frame();
  const std::size_t workspace_length = rest[0];
  rest = rest.subspan(1);
  if (rest.size() < workspace_length) return invalid_frame();
  const std::string_view workspace_text = as_text(rest.first(workspace_length));
  rest = rest.subspan(workspace_length);
  if (!base::text::is_valid_utf8(workspace_text)) return invalid_frame();
  auto workspace = RemoteWorkspaceId::parse(std::string(workspace_text));
  if (!workspace) return std::unexpected(workspace.error());

  // The lane byte is judged before the shorter tails are: a frame with a bad lane is a bad frame
  // however much of the header follows it.
  const std::size_t r = rest.size();
  if (r <= 16) return invalid_frame();
  if (rest[16] >= 2) return invalid_frame();
  if (r <= 20) return invalid_frame();
  // The fixed tail takes 21 bytes, so r = 21 is a frame with an empty payload and r = 16405 one
  // with a full payload. The check on kFrameMax does not cover this, because short identifiers
  // leave room for a longer payload under that limit.
  if (r > 21 + kFramePayloadMax) return invalid_frame();

  const std::uint8_t* p = rest.data();
  return Frame{
      .version = version,
      .session_id = std::string(session),
      .workspace_id = std::move(*workspace),
      .connection_epoch = get_be(p, 8),
      .message_id = get_be(p + 8, 8),
      .lane = static_cast<Lane>(p[16]),
      .fragment_index = static_cast<std::uint16_t>(get_be(p + 17, 2)),
      .fragment_count = static_cast<std::uint16_t>(get_be(p + 19, 2)),
      .payload = Bytes(p + 21, p + r),
  };
}

}  // namespace remote_transport
