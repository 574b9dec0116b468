// Feeds arbitrary bytes, cut into pieces, to the frame reader of a pipe-backed message link and
// checks its promises: every message it hands out has a known lane and fits the limit, the frames
// of those messages are exactly the bytes consumed, a broken stream stays broken, and the way the
// bytes were cut never changes what comes out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_commands/message_link.hpp"

namespace {

namespace wc = workspace_commands;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<wc::LinkMessage> messages;
  bool broken = false;
};

Outcome read_all(std::string_view stream, std::size_t piece) {
  wc::LinkFrameReader reader;
  Outcome out;
  for (std::size_t at = 0; at < stream.size() && !out.broken; at += piece) {
    reader.feed(stream.substr(at, piece));
    while (true) {
      auto next = reader.next();
      if (!next) {
        out.broken = true;
        require(!reader.next());
        break;
      }
      if (!*next) break;
      require((*next)->lane == wc::Lane::Control || (*next)->lane == wc::Lane::BulkState);
      require((*next)->bytes.size() <= wc::max_link_message_bytes);
      out.messages.push_back(std::move(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome cut = read_all(stream, piece);
  const Outcome whole = read_all(stream, stream.size() + 1);
  require(cut.messages == whole.messages && cut.broken == whole.broken);
  std::string consumed;
  for (const wc::LinkMessage& m : whole.messages) consumed += wc::encode_link_frame(m.lane, m.bytes);
  require(stream.substr(0, consumed.size()) == consumed);
  return 0;
}
