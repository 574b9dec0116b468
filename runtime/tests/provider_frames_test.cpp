/*
 * Checks how newline-framed JSON from a provider is read when lines are too long, damaged or cut
 * off. The scan tests feed text straight into a TopLevelScan and look at its summary, role and
 * description. The reader tests run a helper script that writes prescribed bytes into a pipe, and
 * a FrameReader turns these into frames, skipped lines and one closing item. Some of them share a
 * ResumeCell with the reader to follow one awaited reply, and one replaces the clock so that a
 * deadline passes without waiting.
 */
#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "provider_frames/provider_frames.hpp"

namespace provider_frames {
namespace {

// Summary of one unusable line as the reader would scan it.
FrameSummary scan_line(std::string_view line) {
  // The summary is taken without an error text and with the normal limit; tests that need another
  // error, size or limit set it on the result.
  TopLevelScan scan;
  scan.feed(line);
  return scan.summary(std::nullopt, frame_limit);
}

TEST(ProviderFrameScan, TopLevelIdsReadAsTheirKind) {
  // An unreadable id is still an id that was seen, which is different from having none. Number and
  // text stay apart: the quoted 42 is text. The largest number accepted is 18446744073709551615,
  // the top of 64 unsigned bits, and one more is unreadable. The scan is looser than JSON in
  // taking a leading plus, but the plus needs digits after it. When a key is repeated the last
  // value counts, with its escapes decoded.
  const std::vector<std::pair<std::string, FrameId>> cases = {
      {R"({"id":-1,"result":1})", FrameId::unreadable()},
      {R"({"id":1.5,"result":1})", FrameId::unreadable()},
      {R"({"id":null,"result":1})", FrameId::unreadable()},
      {R"({"id":"a b","result":1})", FrameId::unreadable()},
      {R"({"id":[7],"result":1})", FrameId::unreadable()},
      {R"({"id":"42","result":1})", FrameId::of_text("42")},
      {R"({"id":+42,"result":1})", FrameId::of_number(42)},
      {R"({"id":18446744073709551615,"result":1})", FrameId::of_number(18446744073709551615ULL)},
      {R"({"id":18446744073709551616,"result":1})", FrameId::unreadable()},
      {R"({"id":+,"result":1})", FrameId::unreadable()},
      {R"({"id":1,"id":"x\u0041","result":1})", FrameId::of_text("xA")},
  };
  for (const auto& [line, id] : cases) {
    // The line end belongs to the bytes fed in and must not disturb a complete object.
    auto summary = scan_line(line + "\n");
    ASSERT_TRUE(summary.id.has_value()) << line;
    EXPECT_EQ(*summary.id, id) << line;
    EXPECT_TRUE(summary.complete) << line;
  }
  // A text id never makes a reply; a number with "result" does.
  EXPECT_EQ(scan_line(R"({"id":"42","result":{}})").role().kind, FrameRole::Kind::Unknown);
  // A reply has its number in the last field and leaves the id field at its default. A request
  // does the reverse, keeping its id and a 0 at the end.
  EXPECT_EQ(scan_line(R"({"id":+42,"error":{"code":1}})").role(),
            (FrameRole{FrameRole::Kind::Response, std::nullopt, FrameId{}, 42}));
}

TEST(ProviderFrameScan, MethodsAndTheirEscapes) {
  auto slash = scan_line(R"({"method":"item\u002fstarted","params":{"a":"}]"}})");
  EXPECT_EQ(slash.method, std::optional<std::string>("item/started"));
  EXPECT_EQ(slash.role().kind, FrameRole::Kind::Notification);

  // A code point of 128 or more cannot be kept: the method is unknown but was seen.
  auto wide = scan_line(R"({"method":"caf\u00e9","id":3})");
  EXPECT_FALSE(wide.method.has_value());
  EXPECT_TRUE(wide.has_method);
  EXPECT_EQ(wide.role(), (FrameRole{FrameRole::Kind::Request, std::nullopt, FrameId::of_number(3), 0}));

  // A space makes the method unreadable, but the id after it is still picked up.
  auto spaced = scan_line(R"({"method":"has space","id":"r-1"})");
  EXPECT_FALSE(spaced.method.has_value());
  EXPECT_EQ(spaced.role().id, FrameId::of_text("r-1"));

  // Brackets inside nested strings do not end the nested value.
  auto nested = scan_line(R"({"params":{"t":"{[\"]"},"method":"x/y"} )");
  EXPECT_TRUE(nested.complete);
  EXPECT_EQ(nested.method, std::optional<std::string>("x/y"));

  // A key that overflows the token makes the structure ambiguous.
  auto overflow = scan_line("{\"" + std::string(200, 'k') + "\":1,\"method\":\"a\"}");
  EXPECT_TRUE(overflow.ambiguous);
  EXPECT_EQ(overflow.role().kind, FrameRole::Kind::Unknown);
}

TEST(ProviderFrameScan, PiecesAndWholeLinesScanAlike) {
  const std::vector<std::string> lines = {
      R"({"method":"a/b","params":{"x":[1,{"y":"]}\"{"}],"z":"\\"},"id":12})",
      "{\"result\":\"" + std::string(300, 'r') + "\\\",\\\\\",\"id\":4}",
      "{\"" + std::string(150, 'k') + "\\\"\":{\"a\":\"}\"},\"method\":\"m\"}",
      R"({"id":1,"error":{"code":-1}} trailing)",
      R"({"params":[[[[[[[[]]]]]]]],"method":"deep"})",
  };
  for (const auto& line : lines) {
    // Feeding single bytes puts a piece boundary inside each escape, key and number. The scan
    // therefore has to carry its whole state from one feed to the next, as it must when a line
    // arrives in several reads.
    TopLevelScan bytewise;
    for (char byte : line) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.summary(std::nullopt, frame_limit), scan_line(line)) << line;
  }
  // After its 300 letters the value holds an escaped quote and an escaped backslash before the
  // real closing quote. An over-long value costs nothing but its text, so the reply to 4 is still
  // recognized.
  auto escaped_after_overflow = scan_line(lines[1]);
  EXPECT_TRUE(escaped_after_overflow.complete);
  EXPECT_EQ(escaped_after_overflow.role(), (FrameRole{FrameRole::Kind::Response, std::nullopt, FrameId{}, 4}));
  // An over-long key marks the structure as ambiguous, but scanning goes on and finds the method
  // after it.
  auto quoted_long_key = scan_line(lines[2]);
  EXPECT_EQ(quoted_long_key.method, std::optional<std::string>("m"));
  EXPECT_TRUE(quoted_long_key.ambiguous);
}

TEST(ProviderFrameScan, DescriptionsSayWhatWasLost) {
  // Five characters and the newline make the 6 bytes reported. The flag given to describe chooses
  // the opening sentence: true for a line that did not parse, false for one over the limit.
  auto brace = scan_line("{abcd\n");
  EXPECT_TRUE(brace.object);
  EXPECT_TRUE(brace.ambiguous);
  EXPECT_FALSE(brace.complete);
  EXPECT_EQ(brace.role().kind, FrameRole::Kind::Unknown);
  brace.error = "expected value at line 1 column 2";
  EXPECT_EQ(brace.describe(true),
            "Provider sent 6 bytes that are not a JSON document; the frame was skipped; what it was could not be "
            "established, so any request or turn it carried is uncertain; its structure was ambiguous; expected "
            "value at line 1 column 2. Reading continues at the next frame.");

  auto request = scan_line(R"({"id":9,"method":"item/tool/call","params":{}})");
  // The size is set by hand, which tests the wording without scanning 40 million bytes.
  request.bytes = 40'000'000;
  EXPECT_EQ(request.describe(false),
            "Provider frame of 40000000 bytes exceeds the 33554432 byte frame limit and was skipped; it was a "
            "request for item/tool/call with id 9. Reading continues at the next frame.");

  auto unreadable_request = scan_line(R"({"id":null,"method":"a"})");
  // With a limit of 0 the sentence still names the normal 33554432 bytes.
  unreadable_request.limit = 0;
  EXPECT_EQ(unreadable_request.describe(false),
            "Provider frame of 24 bytes exceeds the 33554432 byte frame limit and was skipped; it was a request for "
            "a whose id could not be read. Reading continues at the next frame.");

  // A method that is not a string still counts as seen, so without an id the line is called a
  // notification.
  EXPECT_EQ(scan_line(R"({"method":5})").describe(true),
            "Provider sent 12 bytes that are not a JSON document; the frame was skipped; it was a notification whose "
            "method could not be read. Reading continues at the next frame.");
  EXPECT_EQ(scan_line(R"({"id":4,"result":[1,2]})").describe(true),
            "Provider sent 23 bytes that are not a JSON document; the frame was skipped; it was the reply to request "
            "4. Reading continues at the next frame.");
  // An array gets both remarks: it did not start an object, and its structure was ambiguous.
  EXPECT_EQ(scan_line("[1,2]").describe(true),
            "Provider sent 5 bytes that are not a JSON document; the frame was skipped; what it was could not be "
            "established, so any request or turn it carried is uncertain; the line did not start a JSON object; its "
            "structure was ambiguous. Reading continues at the next frame.");
}

// A real pipe fed by the byte-script helper; the reader under test reads its standard output.
class ScriptedStream {
 public:
  // All steps travel to the script as one JSON argument, an array of arrays. A failed spawn is
  // recorded with EXPECT, since fatal gtest assertions do not work in a constructor, and child_
  // then stays empty.
  explicit ScriptedStream(const std::vector<boost::json::array>& steps) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/provider_frames/byte_script.py",
                    boost::json::serialize(boost::json::array(steps.begin(), steps.end()))};
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stdout_mode = base::process::Stdio::Pipe;
    // Complaints from the script go to the test's own error output and cannot mix with the frames
    // under test.
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }
  // The descriptor still belongs to child_, so the stream must outlive a reader that uses it. The
  // tests declare the stream first, which destroys it last.
  int fd() { return child_.stdout_pipe().get(); }
  // Lets a script that waits go on.
  void go() { ASSERT_EQ(::write(child_.stdin_pipe().get(), "\n", 1), 1); }

 private:
  base::process::Child child_;
};

boost::json::array text(std::string_view bytes) { return boost::json::array{"text", bytes}; }
// Sends a unit and a count instead of the text itself; tens of megabytes would not fit into a
// command-line argument.
boost::json::array repeat(std::string_view unit, std::uint64_t count) { return boost::json::array{"repeat", unit, count}; }
boost::json::array wait() { return boost::json::array{"wait"}; }

// The closing item is included and is the last one, so the list is one longer than the number of
// frames and skipped lines.
std::vector<Inbound> read_all(FrameReader& reader) {
  std::vector<Inbound> items;
  for (;;) {
    items.push_back(reader.next());
    if (items.back().is_closed()) return items;
  }
}

// The substitute text makes a comparison fail readably, and lets this serve as a failure message
// for items of other kinds.
std::string closed_reason(const Inbound& item) {
  return item.closed() ? item.closed()->reason : std::string("(not closed)");
}

TEST(ProviderFrameReader, FramesBlankLinesAndEndsOfStream) {
  {
    // Lines of nothing but spaces, tabs or a carriage return give no item. A frame may be any JSON
    // value, here an object, an array and a number, so three frames and the closing make four
    // items.
    ScriptedStream stream({text("\n  \t\n\r\n{\"id\":1}\n[1,2]\n 42 \n\n")});
    FrameReader reader(stream.fd());
    auto items = read_all(reader);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].frame()->value, boost::json::parse(R"({"id":1})"));
    EXPECT_EQ(items[1].frame()->value, boost::json::parse("[1,2]"));
    EXPECT_EQ(items[2].frame()->value, boost::json::value(42));
    EXPECT_EQ(closed_reason(items[3]), "Provider protocol stream closed");
  }
  {
    // Text without a final newline is not handed out as a frame, not even when it could be one;
    // the closing reason gives its 10 bytes.
    ScriptedStream stream({text("{\"id\":1}\n0123456789")});
    FrameReader reader(stream.fd());
    auto items = read_all(reader);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(closed_reason(items[1]), "Provider protocol stream closed inside a frame after 10 bytes");
  }
}

TEST(ProviderFrameReader, UnusableLinesAreSkippedWithWhatTheScanLearned) {
  // Invalid UTF-8 inside a notification, then binary garbage, then a good frame.
  ScriptedStream stream({text("{\"method\":\"item/started\",\"params\":\""), boost::json::array{"hex", "ff fe"},
                         text("\"}\n"), boost::json::array{"hex", "00 01 02 9f 0a"}, text("{\"id\":2,\"result\":null}\n")});
  FrameReader reader(stream.fd());
  Inbound bad_text = reader.next();
  ASSERT_TRUE(bad_text.is_skipped()) << closed_reason(bad_text);
  EXPECT_TRUE(bad_text.skipped()->unparsable);
  EXPECT_TRUE(bad_text.skipped()->summary.error.has_value());
  EXPECT_EQ(bad_text.skipped()->summary.role(),
            (FrameRole{FrameRole::Kind::Notification, std::string("item/started"), FrameId{}, 0}));

  Inbound garbage = reader.next();
  ASSERT_TRUE(garbage.is_skipped()) << closed_reason(garbage);
  EXPECT_FALSE(garbage.skipped()->summary.object);
  // The count includes the newline: four garbage bytes and the 0a.
  EXPECT_EQ(garbage.skipped()->summary.bytes, 5u);
  EXPECT_EQ(reader.unreadable_run(), 2u);

  // A single good frame sets the run of unreadable ones back to zero.
  EXPECT_TRUE(reader.next().is_frame());
  EXPECT_EQ(reader.unreadable_run(), 0u);
}

TEST(ProviderFrameReader, FrameLimitBoundary) {
  // A JSON string of exactly 33,554,432 bytes, then the same with one byte more.
  const std::uint64_t inner = frame_limit - 2;
  // The second frame begins in the write that ends the first, so it is waiting when the first is
  // read; the provider then pauses until the test lets it go on.
  ScriptedStream stream({text("\""), repeat("a", inner), text("\"\n\""), repeat("a", inner + 1), text("\"\n"),
                         wait(), text("{\"ok\":true}\n")});
  FrameReader reader(stream.fd());
  Inbound whole = reader.next();
  ASSERT_TRUE(whole.is_frame());
  EXPECT_EQ(whole.frame()->value.as_string().size(), inner);
  // More output is waiting: the large line buffer is kept for it rather than grown again.
  EXPECT_GT(reader.line_capacity(), kept_line_capacity);

  Inbound over = reader.next();
  ASSERT_TRUE(over.is_skipped()) << closed_reason(over);
  EXPECT_FALSE(over.skipped()->unparsable);
  // The reported size does include the newline: 33554431 letters, 2 quotes and 1 newline are
  // 33554434, the limit plus 2. The line was skipped for its length, not for a parse failure, so
  // there is no error text.
  EXPECT_EQ(over.skipped()->summary.bytes, frame_limit + 2);
  EXPECT_FALSE(over.skipped()->summary.error.has_value());
  // The provider has paused: the memory is given back.
  EXPECT_LE(reader.line_capacity(), kept_line_capacity);
  stream.go();

  Inbound after = reader.next();
  ASSERT_TRUE(after.is_frame());
  EXPECT_EQ(after.frame()->value, boost::json::parse(R"({"ok":true})"));
}

TEST(ProviderFrameReader, OverLongNotificationIsDescribed) {
  const std::string head = R"({"method":"item/commandExecution/outputDelta","params":{"delta":")";
  // The method stands at the front, so the scan knows it long before the line passes the limit,
  // and the skipped frame can still be named.
  ScriptedStream stream({text(head), repeat("z", frame_limit), text("\"}}\n")});
  FrameReader reader(stream.fd());
  Inbound item = reader.next();
  ASSERT_TRUE(item.is_skipped()) << closed_reason(item);
  const auto& summary = item.skipped()->summary;
  EXPECT_EQ(summary.role().kind, FrameRole::Kind::Notification);
  EXPECT_NE(summary.describe(false).find("; it was a item/commandExecution/outputDelta notification"),
            std::string::npos);
  EXPECT_EQ(closed_reason(reader.next()), "Provider protocol stream closed");
}

TEST(ProviderFrameReader, NoNewlinePastTheFramingLimitCloses) {
  // The script sends well over the limit, yet the reason gives a fixed 67108865 bytes, twice the
  // frame limit plus one, regardless of how the pipe splits the data. The cell holds 0, so no
  // reply is awaited and no grace applies.
  ScriptedStream stream({text("{\"id\":7,\"result\":\""), repeat("q", framing_limit + 200'000)});
  auto cell = std::make_shared<ResumeCell>(0);
  FrameReader reader(stream.fd(), cell);
  EXPECT_EQ(closed_reason(reader.next()),
            "Provider stream is not newline-framed: no frame boundary in 67108865 bytes");
}

TEST(ProviderFrameReader, OverLongFrameCutByEndOfStream) {
  // The stream ends 5000 bytes past the limit without a newline. The first item is already the
  // closing one, with 33554432 + 5000 = 33559432 bytes; no skipped item comes before it.
  ScriptedStream stream({repeat("w", frame_limit + 5000)});
  FrameReader reader(stream.fd());
  EXPECT_EQ(closed_reason(reader.next()),
            "Provider protocol stream closed inside an over-long frame after 33559432 bytes");
}

// A clock that moves ten seconds each time it is read, so the grace runs out after a few pieces.
class SteppingClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return 0; }
  base::MonoTime now_mono() const override {
    // fetch_add returns the old count, so the first reading is one hour, the next one hour and ten
    // seconds. The counter is mutable because reading the clock is a const operation that has to
    // advance it.
    return base::MonoTime(std::chrono::seconds(10) * reads_.fetch_add(1) + std::chrono::hours(1));
  }
  int reads() const { return reads_.load(); }

 private:
  mutable std::atomic<int> reads_{0};
};

TEST(ProviderFrameReader, TrackedResumeReplyStreamsOnForTheGraceOnly) {
  // The cell holds the awaited id plus one, here 8 for id 7, which leaves 0 free to mean that
  // nothing is awaited.
  auto cell = std::make_shared<ResumeCell>(8);
  SteppingClock clock;
  // The id comes first, so the reader already knows this is the awaited reply when the framing
  // limit is passed. The same beginning with an empty cell closes the stream at the limit.
  ScriptedStream stream({text("{\"id\":7,\"result\":{\"turns\":\""), repeat("h", framing_limit + 2'000'000)});
  FrameReader reader(stream.fd(), cell, clock);
  EXPECT_EQ(closed_reason(reader.next()), "Provider resume frame exceeded the 30-second streaming recovery deadline");
  // Noted once at the start, then once per piece past the limit: 0 s, 10 s, 20 s, 30 s, then 40 s.
  EXPECT_EQ(clock.reads(), 5);
  // The reply did not arrive whole, so it still counts as awaited.
  EXPECT_EQ(cell->load(), 8u);
}

TEST(ProviderFrameReader, TrackedReplyClearsTheCell) {
  struct Case {
    std::string name;
    std::vector<boost::json::array> steps;
    std::uint64_t after;
  };
  // The cell is cleared for a reply to id 7, whether parsed or skipped for its length, as long as
  // the scan could tell what it was. A line that also has a method is no reply, another id does
  // not match, and the unbalanced bracket leaves the last line unidentified; these keep the 8.
  const std::vector<Case> cases = {
      {"parsed reply", {text("{\"id\":7,\"result\":{}}\n")}, 0},
      {"parsed reply with a method", {text("{\"id\":7,\"method\":\"x\",\"result\":{}}\n")}, 8},
      {"parsed reply to another id", {text("{\"id\":6,\"result\":{}}\n")}, 8},
      {"skipped over-long reply", {text("{\"id\":7,\"result\":\""), repeat("r", frame_limit), text("\"}\n")}, 0},
      {"skipped unparsable reply", {text("{\"id\":7,\"result\":[}\n")}, 8},
  };
  for (const auto& c : cases) {
    auto cell = std::make_shared<ResumeCell>(8);
    ScriptedStream stream(c.steps);
    FrameReader reader(stream.fd(), cell);
    Inbound item = reader.next();
    EXPECT_FALSE(item.is_closed()) << c.name << ": " << closed_reason(item);
    EXPECT_EQ(cell->load(), c.after) << c.name;
  }
}

// The good frame after the first ten bad ones restarts the count. Of the next seventeen, sixteen
// are returned as skipped and the last comes back as the closing item instead, so the frame behind
// it is not delivered.
TEST(ProviderFrameReader, SeventeenBadFramesInARowEndTheStream) {
  std::vector<boost::json::array> steps;
  for (int i = 0; i < 10; ++i) steps.push_back(text("not json\n"));
  steps.push_back(text("\n   \n"));  // blank lines neither count nor reset
  steps.push_back(text("{\"good\":1}\n"));
  for (int i = 0; i < 16; ++i) steps.push_back(text("{bad\n"));
  steps.push_back(text("\n"));
  steps.push_back(text("{bad\n"));
  steps.push_back(text("{\"never\":1}\n"));
  ScriptedStream stream(steps);
  FrameReader reader(stream.fd());
  auto items = read_all(reader);
  // Ten skipped, one frame, sixteen skipped and one closing make 28 items, at positions 0 to 9,
  // 10, 11 to 26 and 27.
  ASSERT_EQ(items.size(), 10u + 1u + 16u + 1u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(items[i].is_skipped());
    EXPECT_TRUE(items[i].skipped()->unparsable);
  }
  EXPECT_TRUE(items[10].is_frame());
  for (int i = 11; i < 27; ++i) EXPECT_TRUE(items[i].is_skipped());
  EXPECT_EQ(closed_reason(items[27]), "17 provider frames in a row could not be read; the stream is not usable");
}

TEST(ProviderFrameReader, ReadErrorIsASentence) {
  // Reading from descriptor -1 fails at once with EBADF, so no script is needed. The system's text
  // for that error ends the sentence.
  FrameReader reader(-1);
  EXPECT_EQ(closed_reason(reader.next()), "Provider protocol read failed: Bad file descriptor");
}

}  // namespace
}  // namespace provider_frames
