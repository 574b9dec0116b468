// Feeds arbitrary bytes to the readers of the signaling bodies and to the checks of a session
// description, and checks their promises: a request or response that reads is written back and
// read again to the same value and the same text; an accepted description has one fingerprint of
// 32 upper-case pairs; a description usable in relay-only mode is usable in any mode; the trace
// writes at most one line per candidate line it looks at, and never more than 128.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace_connection_trace/connection_trace.hpp"
#include "workspace_ice/candidates.hpp"
#include "workspace_signaling/exchange.hpp"
#include "workspace_signaling/sdp.hpp"

namespace {

namespace ws = workspace_signaling;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value) return;
  auto written = write(*value);
  require(written.has_value());
  auto again = read(*written);
  require(again.has_value() && *again == *value);
  auto rewritten = write(*again);
  require(rewritten && *rewritten == *written);
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void check_description(std::string_view sdp) {
  auto fingerprint = ws::sdp_fingerprint(sdp);
  if (fingerprint) {
    require(sdp.size() <= ws::kMaxDescriptionBytes);
    require(fingerprint->size() == 95);
    for (std::size_t i = 0; i < fingerprint->size(); ++i)
      require(i % 3 == 2 ? (*fingerprint)[i] == ':' : is_upper_hex((*fingerprint)[i]));
  } else {
    require(fingerprint.error().detail == (sdp.size() > ws::kMaxDescriptionBytes ? ws::kSdpTooLarge
                                                                                  : ws::kInvalidWorkspaceSdp));
  }
  if (workspace_ice::has_usable_candidate(sdp, true)) require(workspace_ice::has_usable_candidate(sdp, false));
  const auto counts = workspace_ice::count_candidates(sdp);
  require(counts.host + counts.reflexive + counts.relay <= sdp.size());
  std::size_t candidate_lines = 0;
  workspace_ice::for_each_candidate_line(sdp, [&](std::string_view) { return ++candidate_lines, true; });
  std::size_t lines = 0;
  {
    auto trace = workspace_connection_trace::ConnectionTrace::create({[&](std::string_view) { ++lines; }, nullptr});
    trace->candidates("remote", sdp);
  }
  // The candidate lines written plus the end line.
  require(lines <= std::min<std::size_t>(candidate_lines, workspace_connection_trace::kCandidateLimit) + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (selector % 3) {
    case 0: round_trip(text, ws::read_request, ws::write_request); break;
    case 1: round_trip(text, ws::read_response_text, ws::write_response); break;
    default: check_description(text); break;
  }
  return 0;
}
