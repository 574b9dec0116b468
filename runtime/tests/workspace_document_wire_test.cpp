// Replication batches and requests in their wire form, and the "VLD1" transfer packets that carry
// batches: golden bytes, bounds, reassembly, and an independent python encoder and patch applier.

#include <gtest/gtest.h>

#include <sstream>

#include "base/build_paths.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "workspace_document_wire/document_wire.hpp"
#include "python_script.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_wire_test {

namespace {

using namespace workspace_replication;
using namespace workspace_replication::documents;
using document_wire::Assembly;
using document_wire::Outgoing;

// Dereferences without a check, so it is only for literals known to parse.
Json parse(std::string_view text) { return *Json::parse(text); }

// Holds one change of each kind, Root, Put, Row and Remove, and fills each optional member. It
// must be kept in step with sample_text, which is its exact wire form.
Batch sample_batch() {
  Batch b;
  b.binding = {"ws-1", "inc-9"};
  b.document = *workspace_document::read_document(R"({"surface":"conversation","agent":4})");
  b.reset = false;
  b.base = Cursor{"inc-9:1", 3};
  b.base_lower = ChronologyKey{1, 2, 3, 4};
  b.cursor = Cursor{"inc-9:1", 5};
  b.lower = ChronologyKey{1, 2, 3, 4};
  b.more = true;
  b.total = 2;
  b.changes.push_back(delta::Root{*read_patches(R"([{"op":"set","path":["trimmed"],"value":false}])")});
  b.changes.push_back(delta::Put{parse(R"({"id":"r1","key":[1,2,3,4],"output":"é"})")});
  b.changes.push_back(delta::Row{"r0", *read_patches(R"([{"op":"text","path":["output"],"at":0,"delete":0,"text":"x"}])")});
  b.changes.push_back(delta::Remove{"r9"});
  return b;
}

// Adjacent literals join into one line of JSON. Both the order of the members and the é written as
// plain UTF-8 instead of an escape belong to the expected bytes.
const char* sample_text =
    R"({"version":1,"binding":{"workspace":"ws-1","host_incarnation":"inc-9"},)"
    R"("document":{"surface":"conversation","agent":4},"reset":false,"base":{"epoch":"inc-9:1","sequence":3},)"
    R"("base_lower":[1,2,3,4],"cursor":{"epoch":"inc-9:1","sequence":5},"lower":[1,2,3,4],"more":true,"total":2,)"
    R"("changes":[{"change":"root","patches":[{"op":"set","path":["trimmed"],"value":false}]},)"
    R"({"change":"put","row":{"id":"r1","key":[1,2,3,4],"output":"é"}},)"
    R"({"change":"row","id":"r0","patches":[{"op":"text","path":["output"],"at":0,"delete":0,"text":"x"}]},)"
    R"({"change":"remove","id":"r9"}]})";

TEST(DocumentBatch, WritesItsGoldenTextAndReadsItBack) {
  EXPECT_EQ(*batch_text(sample_batch()), sample_text);
  // The batch read back is compared through its text: writing it again must give the same bytes,
  // so a member lost in reading would show.
  auto again = read_batch(sample_text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*batch_text(*again), sample_text);

  // Only what is needed is set here. The absent optionals are written as null, not left out, and
  // null reads back as absent.
  Batch bare;
  bare.binding = {"w", "h"};
  bare.document = *workspace_document::read_document(R"({"surface":"notifications"})");
  bare.cursor = {"e", 0};
  const std::string bare_text = *batch_text(bare);
  EXPECT_EQ(bare_text, R"({"version":1,"binding":{"workspace":"w","host_incarnation":"h"},)"
                       R"("document":{"surface":"notifications"},"reset":false,"base":null,"base_lower":null,)"
                       R"("cursor":{"epoch":"e","sequence":0},"lower":null,"more":false,"total":0,"changes":[]})");
  auto read = read_batch(bare_text);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->base);
  EXPECT_FALSE(read->base_lower);
  EXPECT_FALSE(read->lower);
}

TEST(DocumentBatch, ReaderRefusesWholeWithTheReadersMessage) {
  const std::string text = sample_text;
  // Cuts out one member with the comma before it, up to the next comma that is followed by a
  // quote: ,"more":true goes and ,"total" stays. It suits neither the first member nor a value
  // that holds such a comma itself, which is why the object under base is erased by its own
  // positions in the table.
  auto without = [&](std::string_view member) {
    std::string t = text;
    const auto at = t.find(member);
    const auto end = t.find(",\"", at);
    t.erase(at - 1, end - at + 1);
    return t;
  };
  struct Case {
    std::string text;
    const char* error;  // empty: reads
  };
  std::string three = text;
  // The searched text is 17 characters long. Its opening quote keeps it from matching inside
  // "base_lower", which comes earlier and has the same numbers.
  three.replace(three.find("\"lower\":[1,2,3,4]"), 17, "\"lower\":[1,2,3]");
  std::string five = text;
  five.replace(five.find("\"lower\":[1,2,3,4]"), 17, "\"lower\":[1,2,3,4,5]");
  std::string negative = text;
  negative.replace(negative.find("\"lower\":[1,2,3,4]"), 17, "\"lower\":[1,-2,3,4]");
  std::string extra = text;
  extra.insert(1, "\"note\":1,");
  // An optional member such as base may be missing altogether, but more and total must be there,
  // even though a writer's defaults for them exist. A chronology key takes exactly four numbers,
  // none of them negative.
  const Case cases[] = {
      {without("\"more\""), "missing field `more`"},
      {without("\"total\""), "missing field `total`"},
      {std::string(text).erase(text.find("\"base\":{"), text.find("\"base_lower\"") - text.find("\"base\":{")), ""},
      {extra, "unknown field `note`"},
      {three, "invalid length 3"},
      {five, "invalid length 5"},
      {negative, "invalid value"},
  };
  for (const Case& c : cases) {
    auto read = read_batch(c.text);
    if (!*c.error) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      // The sentence is searched for inside the error, so the reader may add more around it.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(DocumentBatch, RequestsReadAndWriteByOperation) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Which members are required or known depends on the operation: subscribe needs a document, ack
  // a cursor. Members left out or null are accepted where they are optional.
  const Case cases[] = {
      {R"({"operation":"ack","delivery":3,"lower":null})", "missing field `cursor`"},
      {R"({"operation":"subscribe","document":{"surface":"manager"}})", ""},
      {R"({"operation":"subscribe","cursor":null})", "missing field `document`"},
      {R"({"operation":"sample","document":{"surface":"manager"}})", "unknown variant `sample`"},
      {R"({"document":{"surface":"manager"}})", "missing field `operation`"},
      {R"({"operation":"unsubscribe","x":1})", "unknown field `x`"},
      {R"({"operation":"history","before":[1,2,3]})", "invalid length 3"},
  };
  for (const Case& c : cases) {
    auto read = read_request(std::string_view(c.text));
    if (!*c.error) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // The operation is found wherever it stands in the text. The writer puts it first and spells out
  // the absent cursor and lower as null.
  auto subscribe = read_request(std::string_view(R"({"document":{"surface":"manager"},"operation":"subscribe"})"));
  EXPECT_EQ(*write_request(*subscribe), R"({"operation":"subscribe","document":{"surface":"manager"},"cursor":null,"lower":null})");
  EXPECT_EQ(*write_request(request::Ack{7, {"e", 2}, ChronologyKey{1, 2, 3, 4}}),
            R"({"operation":"ack","delivery":7,"cursor":{"epoch":"e","sequence":2},"lower":[1,2,3,4]})");
  EXPECT_EQ(*write_request(request::History{{0, 0, 1, 2}}), R"({"operation":"history","before":[0,0,1,2]})");
  // Sample has no wire form in either direction: the reader above refuses its name, and the writer
  // refuses the value.
  EXPECT_FALSE(write_request(request::Sample{}));
}

// A batch whose text is exactly `length` bytes, by padding the display name.
Batch batch_of_length(std::size_t length) {
  Batch b;
  b.binding = {"w", "h"};
  b.document = *workspace_document::read_document(R"({"surface":"manager"})");
  b.cursor = {"e", 1};
  b.reset = true;
  // The size is taken while changes is still empty, so adding the overhead of one Root change with
  // an empty value gives the length before padding. Each p adds exactly one byte, as it needs no
  // escape. The length must be at least base plus overhead, or the unsigned subtraction wraps
  // round.
  const std::size_t base = batch_text(b)->size();
  const std::size_t overhead = std::string(R"({"change":"root","patches":[{"op":"set","path":[],"value":""}]})").size();
  b.changes.push_back(delta::Root{{patch::Set{{}, *Json::string(std::string(length - base - overhead, 'p'))}}});
  EXPECT_EQ(batch_text(b)->size(), length);
  return b;
}

// "pending", "complete" or the refusal.
std::string outcome(base::Result<std::optional<document_wire::Delivery>> r) {
  // Folds the three results into one string, so a failed comparison shows the actual refusal.
  if (!r) return r.error();
  return *r ? "complete" : "pending";
}

// Drains the sender: next_packet gives nothing once the whole text is cut. The text itself stays
// readable through bytes(), which later checks rely on.
std::vector<std::string> all_packets(Outgoing& out) {
  std::vector<std::string> packets;
  while (auto p = out.next_packet()) packets.push_back(std::move(*p));
  return packets;
}

TEST(DocumentWire, CutsTextIntoPacketsWithTheGoldenHeader) {
  auto exact = Outgoing::make("sub-1", 2, batch_of_length(12288));
  ASSERT_TRUE(exact);
  auto one = all_packets(*exact);
  ASSERT_EQ(one.size(), 1u);
  // A packet is 53 fixed bytes, the identity and up to 12288 bytes of text, so a text of exactly
  // that length needs no second packet.
  EXPECT_EQ(one[0].size(), 53u + 5 + 12288);
  // The 26 bytes are the mark "VLD1", the identity's length and its five letters, the delivery in
  // 8 bytes, the text's length in 4 (0x3000 is 12288) and the chunk's offset in 4, with the
  // highest byte first.
  EXPECT_EQ(base::to_hex(one[0].substr(0, 26)), "564c4431" "05" "7375622d31" "0000000000000002" "00003000" "00000000");
  auto longer = Outgoing::make("sub-1", 2, batch_of_length(12289));
  auto two = all_packets(*longer);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 53u + 5 + 1);
  // With a five-letter identity the length starts at 4 + 1 + 5 + 8 = 18. Here it reads 0x3001,
  // 12289, and the offset beside it 0x3000, where the second chunk begins.
  EXPECT_EQ(base::to_hex(two[1].substr(18, 8)), "0000300100003000");

  // An identity has 1 to 96 characters; a hyphen is accepted, as in "sub-1", an underscore is not.
  EXPECT_EQ(Outgoing::make("", 1, batch_of_length(400)).error(), "Invalid subscription identity");
  EXPECT_EQ(Outgoing::make(std::string(97, 'a'), 1, batch_of_length(400)).error(), "Invalid subscription identity");
  EXPECT_EQ(Outgoing::make("a_b", 1, batch_of_length(400)).error(), "Invalid subscription identity");
}

TEST(DocumentWire, AssemblyRefusesBrokenPacketsAndKeepsItsState) {
  // Time is handed in by the test, so expiry depends on neither the running clock nor any waiting.
  const auto now = document_wire::Clock::time_point{} + std::chrono::hours(1);
  auto out = Outgoing::make("s", 5, batch_of_length(30000));
  const auto packets = all_packets(*out);
  // The 30000 bytes are cut into 12288, 12288 and 5424.
  ASSERT_EQ(packets.size(), 3u);
  Assembly a;
  // An acceptance also becomes a string, so a packet wrongly let through fails the comparison and
  // not the access to an error.
  auto refuse = [&](std::string packet) {
    auto r = a.accept(packet, now);
    return r ? std::string("accepted") : r.error();
  };
  // Byte 4 holds the identity's length and byte 5 its first character, so each of these copies
  // breaks one header rule.
  std::string zero_length = packets[0];
  zero_length[4] = 0;
  std::string long_id = packets[0];
  long_id[4] = 97;
  std::string underscore = packets[0];
  underscore[5] = '_';
  EXPECT_EQ(refuse(zero_length), "Invalid document packet header");
  EXPECT_EQ(refuse(long_id), "Invalid document packet header");
  EXPECT_EQ(refuse(underscore), "Invalid document packet header");
  EXPECT_EQ(refuse("VLD"), "Invalid document packet header");
  std::string odd_offset = packets[1];
  // With the one-letter identity the offset field starts at 18. Changing its two low bytes turns
  // 0x3000 into 0x2FFF, which is no multiple of the chunk size.
  odd_offset[5 + 1 + 8 + 4 + 3] = static_cast<char>(0xFF);  // offset 12287
  odd_offset[5 + 1 + 8 + 4 + 2] = 0x2F;
  EXPECT_EQ(refuse(odd_offset), "Invalid document chunk bounds");
  // One byte short, the chunk no longer has the size that its offset and the text's length call
  // for.
  EXPECT_EQ(refuse(packets[0].substr(0, packets[0].size() - 1)), "Invalid document chunk bounds");
  EXPECT_EQ(refuse(packets[1]), "Missing document start");
  EXPECT_EQ(a.reserved(), 0u);

  EXPECT_EQ(outcome(a.accept(packets[0], now)), "pending");
  EXPECT_EQ(outcome(a.accept(packets[0], now)), "pending");  // a repeat changes nothing
  // The gap is refused but the transfer survives it: packet 1 is still accepted below and
  // completes with packet 2.
  EXPECT_EQ(refuse(packets[2]), "Missing document chunk");
  auto other = Outgoing::make("s", 6, batch_of_length(30000));
  // Same identity, next delivery: while delivery 5 is unfinished, the start of 6 is refused and
  // does not replace it.
  EXPECT_EQ(refuse(all_packets(*other)[0]), "Interleaved document delivery");
  EXPECT_EQ(outcome(a.accept(packets[1], now)), "pending");
  auto done = a.accept(packets[2], now);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->delivery, 5u);
  EXPECT_EQ((*done)->digest, base::sha256_hex(out->bytes()));
  EXPECT_EQ(a.reserved(), 0u);
  // Completion forgets the transfer, so a late packet from its middle finds no start to belong to.
  EXPECT_EQ(refuse(packets[1]), "Missing document start");
  EXPECT_EQ(outcome(a.accept(packets[0], now)), "pending");  // the completed delivery starts again
  a.remove("s");
  EXPECT_EQ(a.reserved(), 0u);

  // A corrupted text is refused at completion and the next start is clean.
  std::string corrupt = packets[2];
  // Flips the lowest bit of the closing brace, 0x7D to 0x7C. Header and chunk size stay valid, so
  // the fault shows only when the whole text is checked.
  corrupt.back() ^= 1;
  ASSERT_EQ(outcome(a.accept(packets[0], now)), "pending");
  ASSERT_EQ(outcome(a.accept(packets[1], now)), "pending");
  EXPECT_EQ(refuse(corrupt), "Document batch digest mismatch");
  EXPECT_TRUE(a.transfers().empty());
  EXPECT_EQ(outcome(a.accept(packets[0], now)), "pending");
}

TEST(DocumentWire, PendingTransfersAreBoundedAndExpire) {
  const auto start = document_wire::Clock::time_point{} + std::chrono::hours(1);
  Assembly a;
  // Each text needs two packets and only the first is delivered, so nine transfers stay open,
  // started one second apart.
  for (int i = 0; i < 9; ++i) {
    auto out = Outgoing::make("s" + std::to_string(i), 1, batch_of_length(20000));
    ASSERT_EQ(outcome(a.accept(*out->next_packet(), start + std::chrono::seconds(i))), "pending") << i;
  }
  auto tenth = Outgoing::make("t", 1, batch_of_length(20000));
  const std::string tenth_start = *tenth->next_packet();
  // The limit here is the number of transfers: nine times 20000 is only 180000 bytes, far less
  // than the two large texts further down may hold together.
  EXPECT_EQ(a.accept(tenth_start, start).error(), "Document assembly memory limit");
  // After 30 seconds s0 has reached exactly the age that expires, while s1 is at 29 and stays.
  EXPECT_EQ(a.expire(start + std::chrono::seconds(30)), std::vector<std::string>{"s0"});
  EXPECT_EQ(a.transfers().size(), 8u);
  // The full length given in the header is reserved from the first packet on, not just the 12288
  // bytes that have arrived.
  EXPECT_EQ(a.reserved(), 8u * 20000);
  EXPECT_EQ(outcome(a.accept(tenth_start, start)), "pending");

  Assembly big;
  // Each of these is 32 MiB, and two are still accepted. The 400 bytes after them are refused for
  // the sum of the lengths, as only two transfers are open.
  auto huge = Outgoing::make("h", 1, batch_of_length(33554432));
  auto huge2 = Outgoing::make("i", 1, batch_of_length(33554432));
  auto small = Outgoing::make("j", 1, batch_of_length(400));
  ASSERT_EQ(outcome(big.accept(*huge->next_packet(), start)), "pending");
  ASSERT_EQ(outcome(big.accept(*huge2->next_packet(), start)), "pending");
  EXPECT_EQ(big.accept(*small->next_packet(), start).error(), "Document assembly memory limit");
}

// Texts of a megabyte and more have their digests taken on workers, beside the writing at the
// sender and beside the parsing at the receiver. A text that fails its digest is refused whole,
// also where it still parses (the same padding with one letter changed), wherever the changed
// byte lies, and the assembly is left as a clean start finds it.
TEST(DocumentWire, LargeTextsAreCheckedWholeBesideTheirParsing) {
  const auto now = document_wire::Clock::time_point{} + std::chrono::hours(1);
  const std::size_t length = (2 << 20) + 12345;
  // Guards the test itself: below this threshold the digest would not be taken beside the parsing,
  // and the cases would pass without reaching that path.
  ASSERT_GE(length, document_wire::digest_beside_from);
  auto out = Outgoing::make("big", 3, batch_of_length(length));
  ASSERT_TRUE(out);
  EXPECT_EQ(base::to_hex(std::span<const std::uint8_t>(out->digest())), base::sha256_hex(out->bytes()));
  const auto packets = all_packets(*out);
  // The text starts after the 53 fixed bytes and the three letters of "big".
  const std::size_t header = 53 + 3;

  // Hands over the packets in order and stops early at a refusal or at a completion before the
  // last one, so either shows up as an outcome the caller does not expect.
  auto deliver = [&](Assembly& a, const std::vector<std::string>& list) -> base::Result<std::optional<document_wire::Delivery>> {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      auto r = a.accept(list[i], now);
      if (!r || *r) return r;
    }
    return a.accept(list.back(), now);
  };
  Assembly a;
  struct Case {
    std::size_t packet;
    char replacement;  // 'q' still parses, '"' does not
  };
  // First, middle and last packet, each once with a letter that leaves valid JSON and once with a
  // quote that ends the string too early.
  const Case cases[] = {{0, 'q'}, {packets.size() / 2, 'q'}, {packets.size() - 1, 'q'},
                        {0, '"'}, {packets.size() / 2, '"'}, {packets.size() - 1, '"'}};
  for (const Case& c : cases) {
    auto broken = packets;
    std::string& packet = broken[c.packet];
    char& byte = packet[header + (packet.size() - header) / 2];
    // Makes sure the changed byte lies in the padding, not in the JSON around it, so that q really
    // leaves a text that parses.
    ASSERT_EQ(byte, 'p');
    byte = c.replacement;
    // The digest has the last word: the quote breaks the parsing as well, yet the same sentence is
    // reported in all six cases.
    EXPECT_EQ(outcome(deliver(a, broken)), "Document batch digest mismatch") << c.packet << " " << c.replacement;
    EXPECT_TRUE(a.transfers().empty());
    EXPECT_EQ(a.reserved(), 0u);
  }
  // The same assembly has just refused six deliveries of this identity and number, and must take
  // the intact one as if new.
  auto done = deliver(a, packets);
  ASSERT_TRUE(done && *done) << outcome(std::move(done));
  EXPECT_EQ((*done)->digest, base::sha256_hex(out->bytes()));
  EXPECT_EQ(*batch_text((*done)->batch), out->bytes());

  // A large transfer dropped halfway, while its worker still has bytes to take.
  for (std::size_t i = 0; i < packets.size() / 2; ++i) ASSERT_EQ(outcome(a.accept(packets[i], now)), "pending");
  // Removal must give back the reservation and leave the identity free, so the same packets can
  // start over on the next lines.
  a.remove("big");
  EXPECT_EQ(a.reserved(), 0u);
  for (std::size_t i = 0; i < packets.size() / 2; ++i) ASSERT_EQ(outcome(a.accept(packets[i], now)), "pending");
  EXPECT_EQ(a.expire(now + document_wire::transfer_lifetime), std::vector<std::string>{"big"});
}

// A text whose escapes outgrow the room its batch was given moves to a larger buffer while the
// sender's digest worker is reading it; the digest is still that of the final bytes.
TEST(DocumentWire, ASenderDigestFollowsTheTextWhenItsBufferMoves) {
  // The byte 0x01 is written in JSON as a six-character escape, so 3 MiB of it grow to 18 MiB of
  // text, which is the bound checked below.
  Batch b = batch_of_length(400);
  b.changes.push_back(
      delta::Row{"r0", {patch::Text{{Segment::name("output")}, 0, 0, std::string(3 << 20, '\x01') + "end"}}});
  auto out = Outgoing::make("esc", 1, b);
  ASSERT_TRUE(out);
  EXPECT_GT(out->bytes().size(), std::size_t{18} << 20);
  EXPECT_EQ(base::to_hex(std::span<const std::uint8_t>(out->digest())), base::sha256_hex(out->bytes()));
  EXPECT_EQ(out->bytes(), *batch_text(b));

  // A text that fails past the first megabyte is refused as a small one is, the worker let go.
  std::get<delta::Row>(b.changes.back()).patches.push_back(
      patch::Text{{Segment::name("output")}, 0, 0, std::string(2 << 20, 'x') + "\xff"});
  // The byte 0xFF never occurs in UTF-8, so the text cannot be written. It stands behind 2 MiB of
  // valid letters and the long change before it, so the failure comes late in the writing.
  EXPECT_EQ(Outgoing::make("esc", 2, b).error(), "Cannot encode document batch");
}

struct Python {
  test_support::PythonScript script{"runtime/tests/document_wire_check.py", "document-wire"};

  std::string run(const std::vector<std::string>& args) { return script.run(args); }
  std::string file(const std::string& name, std::string_view content) { return script.file(name, content); }
};

TEST(DocumentWire, PacketsEqualAnIndependentStructEncoderByteForByte) {
  Python python;
  // The lengths lie below one chunk, exactly at it, one byte over, at four packets, and just past
  // a megabyte.
  for (std::size_t length : {std::size_t{400}, std::size_t{12288}, std::size_t{12289}, std::size_t{40000},
                             std::size_t{(1 << 20) + 1}}) {
    auto out = Outgoing::make("Sub-9z", 77, batch_of_length(length));
    std::string ours;
    // Packets may hold any byte, newlines too, so they are exchanged as one line of hex each.
    for (const auto& p : all_packets(*out)) ours += base::to_hex(p) + "\n";
    EXPECT_EQ(python.run({"packets", python.file("text", out->bytes()), "Sub-9z", "77"}), ours) << length;
    // The other direction: the script puts our packets together again and must arrive at the same
    // length and digest.
    EXPECT_EQ(python.run({"decode", python.file("packets", ours)}),
              "ok " + std::to_string(length) + " " + base::sha256_hex(out->bytes()) + "\n");
  }
}

TEST(DocumentWire, AnIndependentApplierAgreesWithOurPatchTexts) {
  Python python;
  // The pairs pick out awkward differences: 1 against 1.0, an element removed from the middle of
  // an array, and a root that changes its type. The letters é and è, C3 A9 and C3 A8, share their
  // first byte, and the two emoji share three of four, so a patch cut at the first differing byte
  // would split a character.
  const std::pair<const char*, const char*> pairs[] = {
      {R"({"a":1,"b":[1,2,3],"c":"h\u00e9llo"})", R"({"a":1.0,"b":[1,3],"c":"h\u00e8llo","d":null})"},
      {R"([{"x":[1,{"y":"z"}]},true])", R"([{"x":[1,{"y":"zz"},2]},false,-1])"},
      {R"({"t":"\ud83d\ude00a"})", R"({"t":"\ud83d\ude01a"})"},
      {R"("abc")", R"({"k":"abc"})"},
  };
  std::string lines;
  for (const auto& [a, b] : pairs) {
    // Our side only computes and writes the patches; applying them and comparing with the expected
    // value is left to the script.
    const Patches list = difference(parse(a), parse(b));
    std::string text;
    ASSERT_TRUE(write_patches(text, list));
    lines += std::string(R"({"before":)") + a + R"(,"patches":)" + text + R"(,"after":)" + b + "}\n";
  }
  // The applier refuses what ours refuses, with the same sentence.
  lines += R"({"before":"\u00e9","patches":[{"op":"text","path":[],"at":1,"delete":0,"text":"x"}],"after":null})" "\n";
  // Text positions count bytes: é takes two, so position 1 falls inside it and is refused. Counted
  // in characters it would be the end of the string and valid.
  EXPECT_EQ(python.run({"apply", python.file("cases", lines)}),
            "equal\nequal\nequal\nequal\nerror UTF-8 patch bounds\n");
}

}  // namespace

}  // namespace workspace_document_wire_test
