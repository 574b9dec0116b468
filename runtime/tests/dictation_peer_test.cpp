// The host's dictation peer against the real dictation service (its worker, the generated whisper
// model in a private profile), and a viewer's recording sent through the per-viewer server and
// coming back as the view's events.

#include <gtest/gtest.h>

#include <thread>

#include "base/hash.hpp"
#include "dictation/model.hpp"
#include "dictation/peer.hpp"
#include "dictation_support.hpp"
#include "document_session_support.hpp"
#include "workspace_network/host_dictation.hpp"

namespace dictation_peer_test {

namespace {

using namespace std::chrono_literals;
using dictation::peer::Peer;
using dictation_test::ProfileHome;

// Identities are 32 hexadecimal digits and may mix cases, as this one does.
const std::string id_a = "0123456789abcdef0123456789ABCDEF";
const std::string id_b = "fedcba9876543210fedcba9876543210";

// Gives a distinct valid identity for each n: 1 becomes 1001, written as 3e9 after 29 zeros. The
// buffer holds the 32 digits and the terminating zero.
std::string numbered_id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n + 1000);
  return text;
}

std::string target_json(std::string_view workspace = "rw-1") {
  return R"({"workspace":")" + std::string(workspace) + R"(","entity":"agent-1","input":"composer","generation":"3"})";
}

// The extra text is pasted in just before the inner closing brace, so it has to start with a
// comma, as in ,"live":true. Nothing is escaped here.
std::string begin(const std::string& id, std::string_view language = "en", std::string_view extra = "",
                  std::string_view workspace = "rw-1") {
  return R"({"dictation":{"op":"begin","id":")" + id + R"(","target":)" + target_json(workspace) +
         R"(,"language":")" + std::string(language) + "\"" + std::string(extra) + "}}";
}

// Takes the pcm text as it stands, so that a test can send base64 that no encoder would produce;
// chunk() below is the way to send real bytes.
std::string chunk_text(const std::string& id, std::uint64_t offset, std::string_view pcm) {
  return R"({"dictation":{"id":")" + id + R"(","op":"chunk","offset":)" + std::to_string(offset) + R"(,"pcm":")" +
         std::string(pcm) + "\"}}";
}

std::string chunk(const std::string& id, std::uint64_t offset, std::string_view bytes) {
  return chunk_text(id, offset, base::base64_encode(bytes));
}

// The count and digest are the caller's claims and are not computed here, which lets the tests
// make either one wrong.
std::string finish(const std::string& id, std::uint64_t bytes, const std::string& sha256) {
  return R"({"dictation":{"op":"finish","id":")" + id + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" +
         sha256 + "\"}}";
}

std::string cancel(const std::string& id) { return R"({"dictation":{"op":"cancel","id":")" + id + "\"}}"; }

// Some audio: a rising ramp, so that chunks at different offsets differ.
std::string audio(std::size_t bytes, std::uint8_t seed = 1) {
  // With seed 1 the bytes run 1, 8, 15 and so on, and the pattern repeats after 256 bytes. Two
  // chunks of equal length therefore need different seeds to differ.
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 7 + seed) & 0xff);
  return out;
}

// The reference points into the reply, so the reply must outlive it.
const base::json::Object& members(const base::json::Value& reply) {
  return reply.as_object().at("dictation_reply").as_object();
}

// A missing member reads as "absent", which keeps it apart from an empty string. Values other than
// strings become compact JSON: the number 4096 gives "4096", and an object such as the target
// gives its whole text.
std::string text_at(const base::json::Value& reply, std::string_view key) {
  const base::json::Value* value = members(reply).if_contains(key);
  if (value == nullptr) return "absent";
  if (value->is_string()) return std::string(value->as_string());
  return *base::json::to_compact(*value);
}

// "phase", then the detail of an error or the offset of an upload reply.
std::string brief(const std::optional<base::json::Value>& reply) {
  // No reply at all is told apart from any phase, because a message that is not for dictation, or
  // a poll with nothing to say, yields nullopt.
  if (!reply) return "none";
  const std::string phase = text_at(*reply, "phase");
  if (phase == "error") return "error: " + text_at(*reply, "detail");
  if (phase == "recording" || phase == "uploading") return phase + " " + text_at(*reply, "offset");
  return phase;
}

// Runs on real time, not on the rig's test clock. The condition is tried before the deadline is
// looked at, so it is called at least once, and it may do work of its own, such as pumping a
// session.
template <class Predicate>
bool wait_for(Predicate done, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The real service with its worker and the generated model, its preferences saved first.
struct Rig {
  // The order of the members matters: the profile and the model exist before the constructor body
  // saves preferences and creates the service. Destruction runs the other way, so the clock
  // outlives the rig's hold on the service. Peers use the clock too and must be gone before the
  // rig.
  ProfileHome home;
  dictation_test::InstalledWhisper model{dictation_test::hello_world_model()};
  base::TestClock clock;
  std::shared_ptr<dictation::Service> service;

  explicit Rig(dictation::Preferences preferences = {}) {
    EXPECT_TRUE(dictation::model::save_preferences(preferences));
    service = dictation::Service::create({.clock = &clock});
    // Without this wait a test could send its first begin before the service is ready.
    EXPECT_TRUE(wait_for([&] { return service->ready(); }));
  }
  std::unique_ptr<Peer> peer() { return std::make_unique<Peer>("rw-1", service, clock); }
  // Probes by taking the slot: a success means it was free, and the reservation is given back when
  // it goes out of scope on return. While a recording holds the slot, the probe fails and changes
  // nothing.
  bool slot_free() {
    auto reservation = service->reserve("recording", 60s);
    return reservation.has_value();
  }
};

TEST(DictationPeer, WhatIsADictationMessageAndWhatIsMalformed) {
  Rig rig;
  auto peer = rig.peer();
  // The opening bytes have to match exactly: a space before the brace, before the colon or after
  // the brace makes it some other message. The answer is then nullopt and not an error, so the
  // caller can tell that the text was not for this peer.
  for (std::string_view other : {R"( {"dictation":{}})", R"({"dictation" :{}})", R"({ "dictation":{}})",
                                 R"({"dictation")", R"({"type":"read"})"}) {
    EXPECT_EQ(peer->handle(other), std::nullopt) << other;
  }

  struct Case {
    std::string message;
    std::string reply;
    std::string id;
  };
  // Valid JSON filled up with spaces to 16385 bytes, one more than 16 KiB, so the length alone is
  // the reason for the refusal.
  const std::string padded = begin(id_a) + std::string(16385 - begin(id_a).size(), ' ');
  const std::vector<Case> cases = {
      {padded, "error: Audio packet too large", ""},
      {begin(id_a) + " x", "error: Malformed dictation packet", ""},
      {R"({"dictation":{"op":"cancel","id":")" + id_a + R"("},"more":1})", "error: Malformed dictation packet", ""},
      {R"({"dictation":{"op":"cancel","id":")" + id_a + R"(","ID":"x"}})", "error: Malformed dictation packet", ""},
      {R"({"dictation":{"op":"cancel","id":")" + id_a + R"(","id":")" + id_a + R"("}})",
       "error: Malformed dictation packet", ""},
      {R"({"dictation":{"op":"cancel","id":7}})", "error: Malformed dictation packet", ""},
      {R"({"dictation":{"id":")" + id_a + R"("}})", "error: Malformed dictation packet", ""},
      {R"({"dictation":{"op":"pause","id":")" + id_a + R"("}})", "error: Malformed dictation packet", ""},
      {begin(id_a, "en", R"(,"stream_version":256)"), "error: Malformed dictation packet", ""},
      {chunk_text(id_a, 0, "AAAA").replace(chunk_text(id_a, 0, "AAAA").find("0,"), 1, "-1"),
       "error: Malformed dictation packet", ""},
      {begin(id_a.substr(1)), "error: Invalid dictation identity", id_a.substr(1)},
      {begin(id_a + "0"), "error: Invalid dictation identity", id_a + "0"},
      {begin("g" + id_a.substr(1)), "error: Invalid dictation identity", "g" + id_a.substr(1)},
  };
  for (const Case& c : cases) {
    auto reply = peer->handle(c.message);
    ASSERT_TRUE(reply) << c.message;
    EXPECT_EQ(brief(reply), c.reply) << c.message;
    // A malformed packet is answered with an empty id, even where an id could be read from it. An
    // identity of the wrong form is echoed as it was sent.
    EXPECT_EQ(text_at(*reply, "id"), c.id) << c.message;
  }
  // None of the refusals spent an identity, which is why id_a can still begin below.
  EXPECT_EQ(peer->used_identities(), 0u);
  // An acceptable begin has the op anywhere, and the reply's members in byte order.
  auto begun = peer->handle(R"({"dictation":{"id":")" + id_a + R"(","language":"","target":)" + target_json() +
                            R"(,"op":"begin"}})");
  ASSERT_TRUE(begun);
  EXPECT_EQ(*base::json::to_compact(*begun),
            R"({"dictation_reply":{"id":")" + id_a +
                R"(","offset":0,"phase":"recording","target":{"entity":"agent-1","generation":"3","input":"composer","workspace":"rw-1"}}})");
}

TEST(DictationPeer, BeginChecksTargetLanguageAndTheOneRecording) {
  Rig rig;
  auto peer = rig.peer();
  struct Case {
    std::string message;
    std::string reply;
  };
  // Each row spoils one field, and id_a can serve them all because the target and the language are
  // checked before an identity counts as used. Language codes of 17 letters, with a capital, a
  // digit or an underscore are refused.
  const std::vector<Case> refused = {
      {begin(id_a, "en", "", "rw-2"), "error: Dictation target does not belong to this admitted workspace"},
      {begin(id_a, "en", "", std::string(513, 'w')), "error: Dictation target does not belong to this admitted workspace"},
      {begin(id_a, "En"), "error: Invalid preferred language"},
      {begin(id_a, "e1"), "error: Invalid preferred language"},
      {begin(id_a, "pt_br"), "error: Invalid preferred language"},
      {begin(id_a, std::string(17, 'a')), "error: Invalid preferred language"},
  };
  for (const Case& c : refused) EXPECT_EQ(brief(peer->handle(c.message)), c.reply) << c.message;
  EXPECT_EQ(peer->used_identities(), 0u);

  EXPECT_EQ(brief(peer->handle(begin(id_a, ""))), "recording 0");
  // The service's single slot is taken at begin, before any audio has arrived.
  EXPECT_FALSE(rig.slot_free());
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 0, audio(4096)))), "uploading 4096");
  // A repeated begin tells where the upload stands; one that differs ends it.
  EXPECT_EQ(brief(peer->handle(begin(id_a, ""))), "recording 4096");
  // A refusal ends the upload only when it names the upload's own identity. This one names id_b,
  // so id_a's upload goes on; the next begin names id_a with another language and ends it.
  EXPECT_EQ(brief(peer->handle(begin(id_b, ""))), "error: A dictation is already in progress on this connection");
  EXPECT_TRUE(peer->uploading());
  EXPECT_EQ(brief(peer->handle(begin(id_a, "pt"))), "error: A dictation is already in progress on this connection");
  EXPECT_FALSE(peer->uploading());
  EXPECT_TRUE(rig.slot_free()) << "cancelling released the reservation";
  // Ending a recording does not give its identity back, even when the new begin is the same as the
  // first.
  EXPECT_EQ(brief(peer->handle(begin(id_a, ""))),
            "error: Dictation identity already used; start a new recording (reconnect after 256 recordings)");
}

TEST(DictationPeer, ChunkRulesWithoutStreamVersionTwo) {
  Rig rig;
  auto peer = rig.peer();
  // 8192 bytes is the largest chunk taken, so after these two the next expected offset is 16384.
  const std::string first = audio(8192, 1);
  const std::string second = audio(8192, 2);
  // The message is built by a function because each case runs under a new identity. The flag
  // upload_stays tells whether the upload survives the reply.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> message;
    std::string reply;
    bool upload_stays;
  };
  // A repeated chunk is answered with the total so far, 16384, not with its own end at 8192. The
  // encoding must be strict: 8192 bytes take 10924 characters, so 10925 is too many. "AAA" lacks
  // its padding, and "AAB=" carries 18 bits for 16 bits of data with the last two not zero.
  const std::vector<Case> cases = {
      {"the first chunk again", [&](auto& id) { return chunk(id, 0, first); }, "uploading 16384", true},
      {"the next chunk", [&](auto& id) { return chunk(id, 16384, audio(2)); }, "uploading 16386", true},
      {"another identity", [&](auto&) { return chunk(id_b, 16384, audio(2)); }, "error: Audio upload identity changed",
       true},
      {"same offset, other bytes", [&](auto& id) { return chunk(id, 0, second); },
       "error: Conflicting duplicate audio chunk", false},
      {"a gap", [&](auto& id) { return chunk(id, 16386, audio(2)); }, "error: Missing audio chunk; retry the recording",
       false},
      {"8193 bytes", [&](auto& id) { return chunk(id, 16384, audio(8193)); }, "error: Invalid audio bounds", false},
      {"odd length", [&](auto& id) { return chunk(id, 16384, audio(3)); }, "error: Invalid audio bounds", false},
      {"10925 characters", [&](auto& id) { return chunk_text(id, 16384, std::string(10925, 'A')); },
       "error: Audio chunk too large", false},
      {"no padding", [&](auto& id) { return chunk_text(id, 16384, "AAA"); }, "error: Invalid audio encoding", false},
      {"bits past the end", [&](auto& id) { return chunk_text(id, 16384, "AAB="); }, "error: Invalid audio encoding",
       false},
      {"a space", [&](auto& id) { return chunk_text(id, 16384, "AA AAA=="); }, "error: Invalid audio encoding", false},
      {"URL alphabet", [&](auto& id) { return chunk_text(id, 16384, "AA-_"); }, "error: Invalid audio encoding", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Identities cannot be used twice on a connection and all cases share one peer, so each takes
    // the next number.
    const std::string id = numbered_id(n++);
    ASSERT_EQ(brief(peer->handle(begin(id))), "recording 0") << c.name;
    ASSERT_EQ(brief(peer->handle(chunk(id, 0, first))), "uploading 8192") << c.name;
    ASSERT_EQ(brief(peer->handle(chunk(id, 8192, second))), "uploading 16384") << c.name;
    EXPECT_EQ(brief(peer->handle(c.message(id))), c.reply) << c.name;
    EXPECT_EQ(peer->uploading(), c.upload_stays) << c.name;
    // The slot follows the upload: it is held as long as the upload stays and is free as soon as a
    // refusal has ended it.
    EXPECT_EQ(rig.slot_free(), !c.upload_stays) << c.name;
    // Cancel gets the same answer whether the upload is still there or has ended already. Where it
    // is still there, this frees the peer for the next case.
    EXPECT_EQ(brief(peer->handle(cancel(id))), "cancelled") << c.name;
  }
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 0, first))), "error: No audio upload for this recording");
  EXPECT_EQ(brief(peer->handle(cancel(id_a))), "cancelled");  // nothing matched, still answered
}

TEST(DictationPeer, FinishVerifiesTheWholeRecording) {
  Rig rig;
  auto peer = rig.peer();
  // 7998 bytes is one 16-bit sample short of 8000, the quarter of a second that is accepted
  // further down.
  const std::string recording = audio(7998);
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::string sha256;
  };
  // This is the digest of exactly the 8000 bytes that the loop uploads, so in its row only the
  // upper-case letters are wrong.
  std::string upper = base::sha256_hex(recording + audio(2));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row has one fault. The first has a true count and digest but is too short, the third
  // claims 8002 bytes when 8000 arrived, and the last has the digest of other audio.
  const std::vector<Case> cases = {
      {"7998 bytes", 7998, base::sha256_hex(recording)},
      {"upper-case digest", 8000, upper},
      {"count differs", 8002, base::sha256_hex(recording + audio(2))},
      {"digest differs", 8000, base::sha256_hex(audio(8000, 9))},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = numbered_id(n++);
    ASSERT_EQ(brief(peer->handle(begin(id))), "recording 0");
    ASSERT_EQ(brief(peer->handle(chunk(id, 0, recording))), "uploading 7998");
    // Rows that claim more than 7998 bytes get one more sample, which brings the upload to 8000
    // and rules out its length as the reason for the refusal.
    if (c.bytes > 7998) ASSERT_EQ(brief(peer->handle(chunk(id, 7998, audio(2)))), "uploading 8000");
    // A finish for another identity is refused and leaves the upload alone, so the proper finish
    // that follows still has something to verify.
    EXPECT_EQ(brief(peer->handle(finish(id_b, c.bytes, c.sha256))), "error: Recording identity changed") << c.name;
    EXPECT_TRUE(peer->uploading()) << c.name;
    EXPECT_EQ(brief(peer->handle(finish(id, c.bytes, c.sha256))),
              "error: Audio verification failed or the recording was too short")
        << c.name;
    EXPECT_FALSE(peer->uploading()) << c.name;
    EXPECT_TRUE(rig.slot_free()) << c.name;
    EXPECT_EQ(brief(peer->handle(chunk(id, 8000, audio(2)))), "error: No audio upload for this recording") << c.name;
  }
  EXPECT_EQ(brief(peer->handle(finish(id_a, 8000, upper))), "error: No recording to transcribe");

  // A verified recording is handed over; its finish repeated is answered again while it runs.
  const std::string whole = audio(8000);
  ASSERT_EQ(brief(peer->handle(begin(id_a))), "recording 0");
  ASSERT_EQ(brief(peer->handle(chunk(id_a, 0, whole))), "uploading 8000");
  EXPECT_EQ(brief(peer->handle(finish(id_a, 8000, base::sha256_hex(whole)))), "transcribing");
  // After the handover the peer no longer has an upload but still has a running job; the two
  // states are separate, and either one blocks another begin.
  EXPECT_FALSE(peer->uploading());
  EXPECT_TRUE(peer->running());
  EXPECT_EQ(brief(peer->handle(finish(id_a, 8000, base::sha256_hex(whole)))), "transcribing");
  // Another recording waits until this one has ended.
  EXPECT_EQ(brief(peer->handle(begin(id_b))), "error: A dictation is already in progress on this connection");
  // The refused begin named id_b, so the running job of id_a was not touched.
  EXPECT_TRUE(peer->running());
  EXPECT_EQ(brief(peer->handle(begin(id_a))), "error: A dictation is already in progress on this connection");
  EXPECT_FALSE(peer->running()) << "a refusal naming the running recording cancels it";
}

TEST(DictationPeer, StreamVersionTwoKeepsOnlyTheLastChunk) {
  Rig rig;
  auto peer = rig.peer();
  // A live recording starts its job at begin, so uploading and running are both true from the
  // start, unlike a plain upload, which runs only after its finish.
  ASSERT_EQ(brief(peer->handle(begin(id_a, "", R"(,"live":true,"stream_version":2)"))), "recording 0");
  EXPECT_TRUE(peer->uploading());
  EXPECT_TRUE(peer->running());
  const std::string first = audio(4096, 1);
  const std::string second = audio(4096, 2);
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 0, first))), "uploading 4096");
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 4096, second))), "uploading 8192");
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 4096, second))), "uploading 8192");  // the last one again
  // Three bytes are not a whole number of 16-bit samples. The refusal names the current recording,
  // so it ends the upload and the job together.
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 8192, audio(3)))), "error: Invalid PCM chunk");
  EXPECT_FALSE(peer->uploading());
  EXPECT_FALSE(peer->running());
  // The worker holds a live recording's slot until it has seen the cancellation.
  ASSERT_TRUE(wait_for([&] { return rig.slot_free(); }));

  ASSERT_EQ(brief(peer->handle(begin(id_b, "", R"(,"live":true,"stream_version":2)"))), "recording 0");
  EXPECT_EQ(brief(peer->handle(chunk(id_b, 0, first))), "uploading 4096");
  EXPECT_EQ(brief(peer->handle(chunk(id_b, 4096, second))), "uploading 8192");
  // The same bytes at offset 0 would be accepted again without stream version two. Here they can
  // no longer be compared, because the chunk at 4096 has taken their place.
  EXPECT_EQ(brief(peer->handle(chunk(id_b, 0, first))), "error: Audio offset conflict");  // an earlier one
  EXPECT_FALSE(peer->running());
  ASSERT_TRUE(wait_for([&] { return rig.slot_free(); }));

  // A finish whose count differs cancels the job.
  const std::string id_c = numbered_id(1);
  ASSERT_EQ(brief(peer->handle(begin(id_c, "", R"(,"live":true,"stream_version":2)"))), "recording 0");
  EXPECT_EQ(brief(peer->handle(chunk(id_c, 0, first))), "uploading 4096");
  // 4096 bytes arrived and 4098 are claimed. The digest is left empty, and the reply is about the
  // count.
  EXPECT_EQ(brief(peer->handle(finish(id_c, 4098, ""))), "error: Audio offset conflict");
  EXPECT_FALSE(peer->running());
  EXPECT_TRUE(wait_for([&] { return rig.slot_free(); }));
}

TEST(DictationPeer, IdentitiesLastTheConnection) {
  Rig rig;
  auto peer = rig.peer();
  // Both peers share one service and so compete for its one slot, while each keeps its own list of
  // used identities.
  auto other = rig.peer();
  // A begin refused at the reservation still uses its identity.
  ASSERT_EQ(brief(other->handle(begin(id_b))), "recording 0");
  EXPECT_EQ(brief(peer->handle(begin(id_a))),
            "error: The host already has a dictation or installation in progress; retry when it finishes");
  other.reset();  // dropping a peer frees the slot at once
  EXPECT_EQ(brief(peer->handle(begin(id_a))),
            "error: Dictation identity already used; start a new recording (reconnect after 256 recordings)");
  // id_a was the first identity used, and 255 more make 256. Each recording is cancelled at once,
  // so the slot is free for the next; number 300 is then refused although it was never used.
  for (int n = 1; n < 256; ++n) {
    ASSERT_EQ(brief(peer->handle(begin(numbered_id(n)))), "recording 0") << n;
    ASSERT_EQ(brief(peer->handle(cancel(numbered_id(n)))), "cancelled") << n;
  }
  EXPECT_EQ(peer->used_identities(), 256u);
  EXPECT_EQ(brief(peer->handle(begin(numbered_id(300)))),
            "error: Dictation identity already used; start a new recording (reconnect after 256 recordings)");
}

TEST(DictationPeer, PollExpiresIdleUploadsAndWithdrawnPermission) {
  Rig rig;
  auto peer = rig.peer();
  ASSERT_EQ(brief(peer->handle(begin(id_a))), "recording 0");
  rig.clock.advance(90s);
  EXPECT_EQ(peer->poll(), std::nullopt);  // exactly 90 seconds is not idle yet
  EXPECT_EQ(brief(peer->handle(chunk(id_a, 0, audio(2)))), "uploading 2");
  // The test clock moves only when it is advanced, so no real time passes. The recording is now 91
  // seconds past its last chunk, one second over the limit, and the poll that finds this also
  // frees the slot.
  rig.clock.advance(91s);
  auto expired = peer->poll();
  EXPECT_EQ(brief(expired), "error: Recording/upload expired; current draft kept");
  EXPECT_EQ(text_at(*expired, "id"), id_a);
  EXPECT_TRUE(rig.slot_free());

  // Withdrawn permission: cancel itself is refused, and cancels by the refusal rule.
  ASSERT_EQ(brief(peer->handle(begin(id_b))), "recording 0");
  // Starts from the current preferences so that allow_remote is the one thing that changes.
  dictation::Preferences closed = rig.service->preferences();
  closed.allow_remote = false;
  ASSERT_TRUE(rig.service->configure(closed));
  EXPECT_EQ(brief(peer->handle(cancel(id_b))), "error: Host dictation disabled or viewer dictation not allowed");
  EXPECT_FALSE(peer->uploading());
  // The refusal of the cancel has already told the viewer, so the poll must not report the same
  // recording again.
  EXPECT_EQ(peer->poll(), std::nullopt);

  auto capabilities = peer->capabilities();
  // The whole text is compared, so a new member, a changed default or another order of members
  // fails here. Available is false because viewers' requests are switched off at this point, and
  // chunk_bytes is the 8192 that the chunk rules enforce.
  EXPECT_EQ(*base::json::to_compact(capabilities),
            R"({"dictation_reply":{"available":false,"backend":"cpu","chunk_bytes":8192,)"
            R"("detail":"On the desktop host, enable Voice, install a speech model, and enable requests from authenticated viewers",)"
            R"("engine":"whisper","id":"verlith-dictation-v1","live":true,"max_seconds":null,"mode":"base",)"
            R"("phase":"capabilities","sample_rate":16000,"silence_seconds":15,"stream_version":2,"version":1}})");

  dictation::Preferences open = closed;
  open.allow_remote = true;
  ASSERT_TRUE(rig.service->configure(open));
  const std::string id_c = numbered_id(7);
  const std::string whole = audio(8000);
  ASSERT_EQ(brief(peer->handle(begin(id_c))), "recording 0");
  ASSERT_EQ(brief(peer->handle(chunk(id_c, 0, whole))), "uploading 8000");
  // The finish hands the audio to the service, so what the next change of preferences stops is a
  // job and no longer an upload.
  ASSERT_EQ(brief(peer->handle(finish(id_c, 8000, base::sha256_hex(whole)))), "transcribing");
  // Changing the preferences cancels the service's job; the peer still tells why its recording ended.
  open.enabled = false;
  ASSERT_TRUE(rig.service->configure(open));
  auto disabled = peer->poll();
  EXPECT_EQ(brief(disabled), "error: Host dictation disabled");
  EXPECT_EQ(text_at(*disabled, "id"), id_c);
  EXPECT_FALSE(peer->running());
  // The ending is reported once; a second poll has nothing left to tell.
  EXPECT_EQ(peer->poll(), std::nullopt);
}

// The speech sample as the bytes a viewer uploads.
std::string speech_bytes(double seconds) {
  const std::vector<std::int16_t> samples = dictation_test::speech_samples();
  // Never reads past the sample, so a longer request gives what there is. 1.5 seconds are 24000
  // samples, or 48000 bytes in the machine's own byte order.
  const auto count = std::min(samples.size(), static_cast<std::size_t>(seconds * 16000));
  return std::string(reinterpret_cast<const char*>(samples.data()), count * 2);
}

TEST(DictationPeer, AViewersRecordingComesBackAsTheViewsEvents) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  namespace dss = document_session_support;
  Rig rig;
  // The session gets a pointer to this object, so it is declared first and outlives the session.
  workspace_network::HostDictation dictation(rig.peer());
  dss::Session s(32, "host-dev", &dictation);
  s.admit();
  ASSERT_FALSE(s.ended()) << s.server->ending();

  // The probe goes in ahead of the recording, which is why "capabilities" is the first event
  // expected.
  s.viewer.to_host.push_back(*workspace_commands::write_control(dss::probe(workspace_commands::dictation_probe)));
  const std::string recording = speech_bytes(1.5);
  s.viewer.to_host.push_back(begin(id_a));
  // 48000 bytes make five chunks of 8192, up to 40960, and a last one of 7040. All are queued
  // before the session is pumped.
  for (std::size_t at = 0; at < recording.size(); at += 8192) {
    s.viewer.to_host.push_back(chunk(id_a, at, std::string_view(recording).substr(at, 8192)));
  }
  s.viewer.to_host.push_back(finish(id_a, recording.size(), base::sha256_hex(recording)));

  const auto events = [&] {
    // The events belong to the viewer's view and are read under its mutex. Copying them out as
    // short strings lets the caller look at them without the lock.
    std::lock_guard lock(s.viewer.mutex);
    std::vector<std::string> out;
    for (const auto& event : s.viewer.view.events) out.push_back(brief(event));
    return out;
  };
  const auto final_phase = [](const std::string& brief) {
    return brief == "done" || brief == "ready" || brief == "cancelled" || brief.starts_with("error");
  };
  // The condition also drives the session, as nothing moves without the pump. A session that ends
  // stops the wait early, and the check after it then prints the reason instead of a timeout.
  ASSERT_TRUE(wait_for(
      [&] {
        s.pump();
        const auto seen = events();
        return s.ended() || (seen.size() > 10 && final_phase(seen.back()));
      },
      240s));
  ASSERT_FALSE(s.ended()) << s.server->ending();
  const std::vector<std::string> seen = events();
  const std::vector<std::string> upload = {"capabilities",     "recording 0",      "uploading 8192",
                                           "uploading 16384",  "uploading 24576",  "uploading 32768",
                                           "uploading 40960",  "uploading 48000",  "transcribing"};
  // There have to be more events than the upload's nine before the range below is cut from the
  // front.
  ASSERT_GT(seen.size(), upload.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + upload.size()), upload);
  EXPECT_EQ(seen.back(), "done");
  {
    // The lock is held through these checks because last refers into the view's own list of
    // events.
    std::lock_guard lock(s.viewer.mutex);
    const base::json::Value& last = s.viewer.view.events.back();
    EXPECT_EQ(text_at(last, "text"), "Hello world.");
    EXPECT_EQ(text_at(last, "id"), id_a);
    EXPECT_EQ(text_at(last, "target"), *base::json::to_compact(*base::json::parse(
                                             R"({"entity":"agent-1","generation":"3","input":"composer","workspace":"rw-1"})")));
  }
  // The connection can dictate again, with a new identity.
  s.viewer.to_host.push_back(begin(id_b));
  // One pump carries the begin to the host and its reply back. id_b is needed because id_a is
  // spent on this connection.
  s.pump();
  EXPECT_EQ(events().back(), "recording 0");
}

}  // namespace

}  // namespace dictation_peer_test
