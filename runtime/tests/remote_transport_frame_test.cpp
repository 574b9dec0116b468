// The data-channel frame: the decoder's checks in their order, the encoder's one check, and the
// byte layout against an independent python reading of the format.

#include <gtest/gtest.h>

#include <random>

#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "remote_transport/scheduler.hpp"
#include "remote_transport_test_support.hpp"

namespace remote_transport_frame_test {

using namespace remote_transport;
using namespace remote_transport_test;

// A message of raw bytes: version, the two identifiers as given, then `tail` after them.
Bytes raw(std::string_view session, std::string_view workspace, const Bytes& tail, std::uint16_t version = 1) {
  // Checks nothing, so it can build messages that the encoder would not. The version is written
  // high byte first, and each identifier follows a single length byte, which limits the texts
  // given here to 255 bytes.
  Bytes out = {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(session.size())};
  out.insert(out.end(), session.begin(), session.end());
  out.push_back(static_cast<std::uint8_t>(workspace.size()));
  out.insert(out.end(), workspace.begin(), workspace.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Epoch 1, message 2, the lane byte, index 0, count 1, then `payload` bytes.
Bytes tail(std::uint8_t lane, std::size_t payload, std::size_t cut = 0) {
  // 21 bytes: 8 of epoch, 8 of message number, 1 of lane, 2 of index and 2 of count, high byte
  // first. With the version and the two length bytes, a frame has 25 bytes besides its identifiers
  // and payload.
  Bytes out = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, lane, 0, 0, 0, 1};
  out.resize(out.size() + payload, 0xAB);
  // Bytes are removed from the end: with no payload, a cut of 5 leaves 16 bytes and takes the lane
  // byte too, while a cut of 4 leaves 17, ending with the lane. `cut` must not exceed 21 +
  // payload, or the size would wrap.
  out.resize(out.size() - cut);
  return out;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Renders a NativeError, so identifier errors read "Contract(...)" without the outer
// "Native(...)".
std::string outcome(const base::Expected<Frame, NativeError>& decoded) {
  return decoded ? "ok" : render(decoded.error());
}

TEST(RemoteTransportFrame, TheDecoderChecksInItsOrder) {
  const std::string invalid = "InvalidFrame";
  const std::string bad_session = "Contract(InvalidIdentifier(\"session\"))";
  const std::string bad_workspace = "Contract(InvalidIdentifier(\"workspace\"))";
  const std::string s64(64, 's'), w64(64, 'w');
  // 25 + 0 + 64 + 16455 = 16544: as long as the decoder looks at, with an empty session identifier.
  const Bytes longest = raw("", w64, tail(0, 16455));
  // The longest frame that can be accepted has 25 + 64 + 64 + 16384 = 16537 bytes, fewer than
  // kFrameMax. The length check therefore does not replace the separate check of the payload size.
  ASSERT_EQ(longest.size(), kFrameMax);
  Bytes longer = longest;
  // One byte more changes the answer from the bad session to InvalidFrame, which shows that the
  // length is judged before the identifiers.
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    // InvalidFrame means that the bytes could not be read as a frame, InvalidIdentifier that a
    // text was read whole but breaks the identifier rule. "a\xff" is not UTF-8 and gives the
    // first; "caf\xc3\xa9" is valid UTF-8 and gives the second.
    std::string result;
  };
  const Case cases[] = {
      {"full payload", raw(s64, w64, tail(1, 16384)), "ok"},
      {"payload over the limit", raw("s", "w", tail(0, 16385)), invalid},
      {"16544 bytes pass the length check", longest, bad_session},
      {"16545 bytes are refused before anything is read", longer, invalid},
      {"empty message", {}, invalid},
      {"one byte", {0}, invalid},
      {"two bytes", {0, 1}, invalid},
      {"session shorter than its length", cut(raw("abc", "", {}), 5), invalid},
      {"session of 65 bytes", raw(std::string(65, 's'), "w", tail(0, 0)), bad_session},
      {"empty session", raw("", "w", tail(0, 0)), bad_session},
      {"session with a space", raw("a b", "w", tail(0, 0)), bad_session},
      {"session with a slash", raw("a/b", "w", tail(0, 0)), bad_session},
      {"session not UTF-8", raw("a\xff", "w", tail(0, 0)), invalid},
      {"accented session", raw("caf\xc3\xa9", "w", tail(0, 0)), bad_session},
      {"no workspace length", cut(raw("s", "", {}), 4), invalid},
      {"workspace shorter than its length", cut(raw("s", "abc", {}), 7), invalid},
      {"workspace of 65 bytes", raw("s", std::string(65, 'w'), tail(0, 0)), bad_workspace},
      {"empty workspace", raw("s", "", tail(0, 0)), bad_workspace},
      {"workspace with a space", raw("s", "a b", tail(0, 0)), bad_workspace},
      {"workspace with a slash", raw("s", "a/b", tail(0, 0)), bad_workspace},
      {"workspace not UTF-8", raw("s", "\xc3", tail(0, 0)), invalid},
      {"accented workspace", raw("s", "\xc3\xa9t\xc3\xa9", tail(0, 0)), bad_workspace},
      {"16 bytes after the identifiers", raw("s", "w", tail(0, 0, 5)), invalid},
      {"lane byte 2", raw("s", "w", tail(2, 0)), invalid},
      {"lane byte 2 with the header cut short", raw("s", "w", tail(2, 0, 4)), invalid},
      {"20 bytes after the identifiers", raw("s", "w", tail(1, 0, 1)), invalid},
      {"empty payload", raw("s", "w", tail(1, 0)), "ok"},
      {"version 2", raw("s", "w", tail(0, 3), 2), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(decode_frame(c.bytes)), c.result) << c.name;

  // What the codec leaves to the reassembler is returned as read.
  Frame odd = frame_of(0, 5, 3, bytes_of("x"));
  // Neither side of the codec judges the version, so 2 must survive encoding and decoding
  // unchanged.
  odd.version = 2;
  const auto decoded = decode_frame(*encode_frame(odd));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, odd);
  EXPECT_TRUE(decode_frame(*encode_frame(frame_of(1, 0, 0, {}))));
}

TEST(RemoteTransportFrame, TheEncoderRefusesOnlyAnOversizePayload) {
  Frame frame = frame_of(7, 0, 1, pattern(16384), Lane::BulkState);
  const auto bytes = encode_frame(frame);
  ASSERT_TRUE(bytes);
  // 25 fixed bytes, the identifiers' 6 and 4, and a payload of exactly the largest size.
  EXPECT_EQ(bytes->size(), 25 + 6 + 4 + 16384u);
  EXPECT_EQ(*decode_frame(*bytes), frame);
  // One byte over the limit, 16385, is enough for a refusal.
  frame.payload.push_back(0);
  EXPECT_EQ(encode_frame(frame).error(), NativeError(NativeErrorKind::InvalidFrame));
}

// The python script writes golden frames from its own description of the layout: our encoder
// writes the same bytes for the same fields, and our decoder reads their bytes as those fields.
TEST(RemoteTransportFrame, GoldenFramesMatchAnIndependentEncoderBothWays) {
  WireScript script;
  const auto lines = script.run({"frames"});
  // Without this count, a script that printed nothing would let the loop below pass without
  // comparing a frame.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) {
    // Each line holds the frame in hex, a tab, and a JSON object with the fields that the frame
    // was made from.
    const auto tab = line.find('\t');
    const std::string hex = line.substr(0, tab);
    const auto fields = base::json::parse(line.substr(tab + 1));
    ASSERT_TRUE(fields);
    const auto& f = fields->as_object();
    const auto u64 = [&](const char* key) { return f.at(key).to_number<std::uint64_t>(); };
    Frame expected{.version = static_cast<std::uint16_t>(u64("version")),
                   .session_id = std::string(f.at("session_id").as_string()),
                   .workspace_id = *RemoteWorkspaceId::parse(std::string(f.at("workspace_id").as_string())),
                   .connection_epoch = u64("connection_epoch"),
                   .message_id = u64("message_id"),
                   .lane = static_cast<Lane>(u64("lane")),
                   .fragment_index = static_cast<std::uint16_t>(u64("fragment_index")),
                   .fragment_count = static_cast<std::uint16_t>(u64("fragment_count")),
                   .payload = {}};
    const std::string payload_hex(f.at("payload").as_string());
    for (std::size_t i = 0; i < payload_hex.size(); i += 2) {
      expected.payload.push_back(static_cast<std::uint8_t>(std::stoul(payload_hex.substr(i, 2), nullptr, 16)));
    }
    // The first direction: our encoder on their fields. The second starts from their bytes alone,
    // so an error made alike in our encoder and decoder cannot cancel out.
    EXPECT_EQ(base::to_hex(std::span<const std::uint8_t>(*encode_frame(expected))), hex);
    Bytes theirs;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      theirs.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    const auto decoded = decode_frame(theirs);
    // Prints only the first 80 digits, since the hex of a frame can run to tens of thousands.
    ASSERT_TRUE(decoded) << hex.substr(0, 80);
    EXPECT_EQ(*decoded, expected);
  }
}

// The scheduler cuts a message into the same frames as the script's reading of the rule.
TEST(RemoteTransportFrame, FragmentsOfAMessageMatchAnIndependentCut) {
  WireScript script;
  AdmittedSession session = sample_session(1'000'000);
  session.session_id = "sess-1";
  session.workspace_id = "ws.A:b_c";
  // The largest epoch, so that all eight of its bytes are set in the frame.
  session.connection_epoch = ~std::uint64_t{0};
  const ActiveSessionGate gate(session);
  // Sizes around the cut at 16384 bytes: nothing, one byte, exactly one full fragment, and one
  // byte more, which needs a second. 40000 makes two full fragments and one of 7232 bytes, and
  // 262144 makes 16 full ones.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{40000}, std::size_t{262144}}) {
    // Message numbers start at 1 in a new scheduler, so each size needs its own for its message to
    // be number 9 again.
    BoundedScheduler scheduler(session);
    // The script's message is number 9 on lane 1.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(scheduler.enqueue(gate, 0, Lane::BulkState, {}));
    ASSERT_EQ(*scheduler.enqueue(gate, 0, Lane::BulkState, pattern(size)), 9u);
    // Draining passes over the eight empty messages and stops at the batch that starts with
    // message 9. That batch is taken as the whole message, so a missing fragment would show in the
    // comparison.
    std::vector<Frame> frames;
    while (frames.empty() || frames.front().message_id != 9) frames = *scheduler.drain_next(gate, 0);
    std::vector<std::string> ours;
    for (const Frame& frame : frames) ours.push_back(base::to_hex(std::span<const std::uint8_t>(*encode_frame(frame))));
    EXPECT_EQ(script.run({"fragments", std::to_string(size)}), ours) << size;
  }
}

// Both decoders judge the same mutated frames: they accept the same ones and read the same fields.
TEST(RemoteTransportFrame, AnIndependentDecoderAgreesOnMutatedFrames) {
  // A fixed seed, and remainders of the engine's output in place of a library distribution, give
  // the same inputs on every run, so the index in a failure message can be looked up again.
  std::mt19937 random(20261218);
  std::vector<Bytes> inputs;
  // The seeds are an ordinary frame, one whose session identifier is at the 64-byte limit, and one
  // with the shortest identifiers and no payload.
  const Bytes seeds[] = {*encode_frame(frame_of(3, 1, 2, pattern(40))),
                         raw(std::string(64, 'q'), "w.x", tail(1, 30)), raw("s", "w", tail(0, 0))};
  for (int n = 0; n < 1500; ++n) {
    Bytes b = seeds[n % 3];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % b.size();
      switch (random() % 4) {
        case 0: b[at] = static_cast<std::uint8_t>(random()); break;
        case 1: b.resize(at); break;
        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random())); break;
        default: b[at] = static_cast<std::uint8_t>(b[at] + 1); break;
      }
      // A cut at position 0 empties the message, and the next edit would then take a remainder by
      // zero. The empty message is kept as an input.
      if (b.empty()) break;
    }
    inputs.push_back(std::move(b));
  }
  std::string hex_lines;
  // An empty input still gets its own blank line, so that verdict i belongs to input i.
  for (const Bytes& b : inputs) hex_lines += (b.empty() ? "" : base::to_hex(std::span<const std::uint8_t>(b))) + "\n";
  WireScript script;
  const auto verdicts = script.run({"decode", script.file("frames", hex_lines)});
  ASSERT_EQ(verdicts.size(), inputs.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = decode_frame(inputs[i]);
    // Only the verdict has to agree, not the reason for a refusal: the script answers "invalid"
    // for all of them.
    ASSERT_EQ(ours.has_value(), verdicts[i] != "invalid") << i << ": " << verdicts[i];
    if (!ours) continue;
    ++accepted;
    const auto theirs = base::json::parse(verdicts[i]);
    const auto& f = theirs->as_object();
    EXPECT_EQ(f.at("session_id").as_string(), ours->session_id);
    EXPECT_EQ(f.at("workspace_id").as_string(), ours->workspace_id.str());
    EXPECT_EQ(f.at("message_id").to_number<std::uint64_t>(), ours->message_id);
    EXPECT_EQ(f.at("fragment_count").to_number<std::uint64_t>(), ours->fragment_count);
    EXPECT_EQ(f.at("payload").as_string(), base::to_hex(std::span<const std::uint8_t>(ours->payload)));
  }
  // The mutations keep some frames whole, so both sides of the comparison are exercised.
  EXPECT_GT(accepted, 0u);
}

}  // namespace remote_transport_frame_test
