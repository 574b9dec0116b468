// Feeds arbitrary bytes to the data-channel frame decoder. Whatever decodes must encode back to
// exactly the bytes it came from: the layout leaves no room for two spellings of one frame.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "remote_transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace remote_transport;
  const std::span<const std::uint8_t> input(data, size);
  const auto frame = decode_frame(input);
  if (!frame) {
    const bool contract = frame.error().kind == NativeErrorKind::Contract;
    if (!contract && frame.error().kind != NativeErrorKind::InvalidFrame) std::abort();
    return 0;
  }
  if (size > kFrameMax || frame->payload.size() > kFramePayloadMax) std::abort();
  if (!is_identifier(frame->session_id, kIdentifierMax) || static_cast<std::uint8_t>(frame->lane) > 1) std::abort();
  const auto bytes = encode_frame(*frame);
  if (!bytes || !std::equal(bytes->begin(), bytes->end(), input.begin(), input.end())) std::abort();
  return 0;
}
