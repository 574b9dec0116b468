#pragma once
// One frame of the workspace data channel: a fragment of one message with the header that names its
// session, workspace, connection epoch, message, lane and place among the message's fragments.
//
// The codec checks structure only. Whether a well-formed frame belongs to the running session is the
// reassembler's decision, so a frame of version 2 or message 0 decodes here and is refused there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/identifiers.hpp"

namespace remote_transport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFramePayloadMax = 16384;
// The largest whole message, at most 16 frames.
inline constexpr std::size_t kMessageMax = 262144;
// The fixed header: version 2, two length bytes, epoch 8, message 8, lane 1, index 2, count 2.
inline constexpr std::size_t kFrameFixedBytes = 25;
// The largest data-channel message the decoder looks at; a frame with both identifiers at 64
// bytes and a full payload is 16537 bytes, so the rest is slack the format has always allowed.
inline constexpr std::size_t kFrameMax = 16544;

struct Frame {
  std::uint16_t version = kProtocolVersion;
  std::string session_id;
  RemoteWorkspaceId workspace_id;
  std::uint64_t connection_epoch = 0;
  std::uint64_t message_id = 0;
  Lane lane = Lane::Control;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 1;
  Bytes payload;

  bool operator==(const Frame&) const = default;
};

// The frame's bytes, or InvalidFrame for a payload over 16384 bytes. Each identifier's length is
// written as one byte: frames come from the scheduler, whose identifiers passed the 64-byte rule.
base::Expected<Bytes, NativeError> encode_frame(const Frame& frame);

// A frame that owns copies of the identifiers and the payload; InvalidFrame for a structural fault,
// Contract(InvalidIdentifier) for a session or workspace identifier that breaks the rule.
base::Expected<Frame, NativeError> decode_frame(std::span<const std::uint8_t> bytes);

}  // namespace remote_transport
