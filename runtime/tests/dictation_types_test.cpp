// Dictation's shared vocabulary: joining recognised text, revealing it, live drafts, targets and
// the Voice preferences with their stored form.

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.hpp"
#include "dictation/model.hpp"
#include "dictation_types/dictation_types.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_types_test {

namespace {

using dictation::append;
using dictation::LiveDraft;
using dictation::Preferences;
using dictation::Target;
using dictation::TextReveal;

// The outcome column stands for two things. "added" and "nothing" mean the call succeeded and
// returned true or false, while any other string is the exact error expected. The text is compared
// in every row, so a refused piece must also leave the draft as it was.
TEST(DictationAppend, JoinsCleansAndRefusesByTheTable) {
  struct Case {
    std::string name, text, piece;
    bool terminal;
    std::string expected;
    std::string outcome;  // "added", "nothing", or the refusal
  };
  // 16384 bytes is the longest piece accepted. The last row goes one byte over with nothing but
  // spaces, so the length has to be measured before trimming; trimmed first, that piece would
  // count as "nothing" instead of being refused.
  const std::string full_piece(16384, 'a');
  const std::vector<Case> cases = {
      {"trimmed into empty", "", "  hello  ", false, "hello", "added"},
      {"separating space", "hello", "world", false, "hello world", "added"},
      {"ends in space", "hello ", "world", false, "hello world", "added"},
      {"ends in line feed", "hello\n", "world", false, "hello\nworld", "added"},
      {"only blanks", "keep", " \t\r\n\x01 ", false, "keep", "nothing"},
      {"terminal flattens", "", "a\nb\tc", true, "a b c", "added"},
      {"ordinary keeps tab and newline, drops CR", "", "a\nb\tc\rd", false, "a\nb\tcd", "added"},
      {"piece at the limit", "", full_piece, false, full_piece, "added"},
      {"piece past the limit, even blank", "x", std::string(16385, ' '), false, "x",
       "Transcription exceeds the text limit"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    auto added = append(text, c.piece, c.terminal);
    if (c.outcome == "added" || c.outcome == "nothing") {
      // An ASSERT in this loop ends the whole test, so later rows do not run. It has to be one
      // here, because the next line dereferences the result.
      ASSERT_TRUE(added) << c.name << ": " << added.error();
      EXPECT_EQ(*added, c.outcome == "added") << c.name;
    } else {
      ASSERT_FALSE(added) << c.name;
      EXPECT_EQ(added.error(), c.outcome) << c.name;
    }
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// This limit applies to the joined draft, apart from the limit on a single piece, and it is lower
// for a terminal target: 16383 against 65536.
TEST(DictationAppend, ResultLimitsCountTheSeparatingSpace) {
  struct Case {
    bool terminal;
    std::size_t limit;
  };
  // For the ordinary limit, 65534 characters plus a space plus "y" make exactly 65536 and are
  // accepted, while starting from 65535 would make 65537 and is refused. Leaving the separating
  // space out of the count would let the second one through.
  for (const Case c : {Case{false, 65536}, Case{true, 16383}}) {
    // The text plus a space plus one character lands exactly on the limit, then one past it.
    std::string fits(c.limit - 2, 'x');
    ASSERT_TRUE(append(fits, "y", c.terminal));
    EXPECT_EQ(fits.size(), c.limit);
    std::string over(c.limit - 1, 'x');
    auto refused = append(over, "y", c.terminal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The draft is full. Shorten it, then insert the transcription again");
    // The refusal must come before anything is written, so not even the separating space may
    // remain in the draft.
    EXPECT_EQ(over.size(), c.limit - 1);
  }
}

TEST(DictationReveal, RunsLinearlyOverAThirdOfASecondAndCountsCharacters) {
  TextReveal reveal;
  reveal.set("0123456789", 0.0);
  EXPECT_EQ(reveal.advance(false, 0.0), "");
  EXPECT_EQ(reveal.advance(false, 0.175), "01234");
  // Had this call restarted the reveal at 2.0, the advance to 0.175 below would no longer give
  // five characters.
  reveal.set("0123456789", 2.0);  // unchanged text: no restart
  EXPECT_EQ(reveal.advance(false, 0.175), "01234");
  EXPECT_EQ(reveal.advance(false, 0.35), "0123456789");

  reveal.set("ééééé", 3.0);  // nothing shared: as many characters as were shown appear at once
  EXPECT_EQ(reveal.shown, "ééééé");
  // The count is in characters, not bytes: each "é" takes two bytes in UTF-8, so a byte count
  // would give 10 here. Ten characters were visible before, but the new text has only five, which
  // caps the value.
  EXPECT_EQ(reveal.from, 5u);
  reveal.set("ab", 4.0);
  EXPECT_EQ(reveal.advance(true, 4.0), "ab");
}

// Each update carries the whole transcript so far, not an addition. The second call therefore
// replaces "hello" after "note"; appending would give "note hello hello world".
TEST(DictationDraft, RebuildsFromTheUsersTextAndStopsOnAnEdit) {
  LiveDraft draft;
  std::string input = "note";
  ASSERT_TRUE(draft.update(input, "hello", false));
  ASSERT_TRUE(draft.update(input, "hello world", false));
  EXPECT_EQ(input, "note hello world");

  // The input now differs from what the last update wrote, which is how an edit is noticed. The
  // refused update must leave the input alone, including the added "!".
  input += "!";
  auto refused = draft.update(input, "hello world again", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dictation stopped because you edited the draft; your edits were kept");
  EXPECT_EQ(input, "note hello world!");
}

// The draft last wrote "note hello". The input still begins with that and the transcript "hello
// there" extends "hello", so the new " there" goes in ahead of the user's " mine".
TEST(DictationDraft, FinishOnEditMergesOnlyWhenTheTranscriptExtendsTheDraft) {
  LiveDraft draft;
  std::string input = "note";
  ASSERT_TRUE(draft.update(input, "hello", false));
  input += " mine";
  draft.finish_on_edit(input, "hello there", false);
  EXPECT_EQ(input, "note hello there mine");

  std::string changed = "note help";  // the user changed dictated text: it stands
  draft.finish_on_edit(changed, "hello there", false);
  EXPECT_EQ(changed, "note help");
}

TEST(DictationTarget, ValidityTerminalAndJsonForm) {
  // The numbers become decimal strings, in the order workspace, entity, input, generation.
  const Target made = Target::make(std::uint64_t{7}, std::uint64_t{42}, "agent-prompt", std::uint64_t{3});
  EXPECT_EQ(made, (Target{"7", "42", "agent-prompt", "3"}));
  EXPECT_TRUE(made.valid());
  EXPECT_FALSE((Target{"", "1", "x", "1"}.valid()));
  // An entry may hold up to 512 bytes, so 513 fails and 512 passes. Empty entries and ones
  // containing a tab are invalid as well.
  EXPECT_FALSE((Target{std::string(513, 'a'), "1", "x", "1"}.valid()));
  EXPECT_TRUE((Target{std::string(512, 'a'), "1", "x", "1"}.valid()));
  EXPECT_FALSE((Target{"a\tb", "1", "x", "1"}.valid()));
  EXPECT_TRUE((Target{"1", "1", "terminal-line", "1"}.terminal()));
  EXPECT_TRUE((Target{"1", "1", "terminal", "1"}.terminal()));
  // A shortened name and a capitalised one both fail, so neither a loose prefix match nor ignoring
  // case would do.
  EXPECT_FALSE((Target{"1", "1", "termina", "1"}.terminal()));
  EXPECT_FALSE((Target{"1", "1", "Terminal-line", "1"}.terminal()));

  auto text = base::json::to_compact(made);
  ASSERT_TRUE(text);
  // The keys come out in alphabetical order, unlike the order of the members.
  EXPECT_EQ(*text, R"({"entity":"42","generation":"3","input":"agent-prompt","workspace":"7"})");
  EXPECT_EQ(*base::json::read<Target>(*text), made);
  // Reading a target is strict: an extra key, a missing "generation" and a repeated "entity" are
  // each refused.
  EXPECT_FALSE(base::json::read<Target>(R"({"entity":"1","generation":"1","input":"x","workspace":"1","y":"2"})"));
  EXPECT_FALSE(base::json::read<Target>(R"({"entity":"1","input":"x","workspace":"1"})"));
  EXPECT_FALSE(base::json::read<Target>(R"({"entity":"1","entity":"1","generation":"1","input":"x","workspace":"1"})"));
}

// This pins the exact stored bytes, so changing a default, a key's name or the order of keys fails
// here.
TEST(DictationPreferences, DefaultsWriteTheStoredLineOf218Bytes) {
  const std::string text = dictation::model::preferences_text(Preferences{});
  EXPECT_EQ(text,
            R"({"enabled":true,"auto_send":true,"silence_seconds":15,"allow_remote":true,"model":"base",)"
            R"("engine":"whisper","engine_defaults_revision":1,"language":"","device":"","push_key":"F8",)"
            R"("ctrl":false,"shift":false,"alt":false})");
  EXPECT_EQ(text.size(), 218u);
}

TEST(DictationPreferences, ValidationTable) {
  struct Case {
    std::string name;
    std::function<void(Preferences&)> change;
    // Empty when the changed preferences are valid.
    std::optional<std::string> sentence;
  };
  const std::string shortcut = "Invalid microphone/shortcut preference";
  const std::string language = "Use an ISO language code such as pt, ja, en, or leave it empty for automatic detection";
  const std::vector<Case> cases = {
      {"defaults", [](Preferences&) {}, std::nullopt},
      {"engine", [](Preferences& p) { p.engine = "vosk"; }, "Unknown speech engine"},
      {"silence 2", [](Preferences& p) { p.silence_seconds = 2; }, "Silence wait must be 3 to 16 seconds"},
      {"silence 17", [](Preferences& p) { p.silence_seconds = 17; }, "Silence wait must be 3 to 16 seconds"},
      {"silence 3", [](Preferences& p) { p.silence_seconds = 3; }, std::nullopt},
      {"silence 16", [](Preferences& p) { p.silence_seconds = 16; }, std::nullopt},
      {"tiny", [](Preferences& p) { p.model = "tiny"; }, "Choose multilingual base, small or large-v3-turbo"},
      {"turbo without q8", [](Preferences& p) { p.model = "large-v3-turbo"; },
       "Choose multilingual base, small or large-v3-turbo"},
      {"language upper", [](Preferences& p) { p.language = "Pt"; }, language},
      {"language digit", [](Preferences& p) { p.language = "p1"; }, language},
      {"language underscore", [](Preferences& p) { p.language = "pt_br"; }, language},
      {"language 17 bytes", [](Preferences& p) { p.language = std::string(17, 'a'); }, language},
      {"language hyphen", [](Preferences& p) { p.language = "pt-br"; }, std::nullopt},
      {"key lower", [](Preferences& p) { p.push_key = "f8"; }, shortcut},
      {"key F11", [](Preferences& p) { p.push_key = "F11"; }, shortcut},
      {"device 513", [](Preferences& p) { p.device = std::string(513, 'd'); }, shortcut},
  };
  for (const Case& c : cases) {
    // Every row starts from fresh defaults, so a refusal can only come from the one field the row
    // changes.
    Preferences preferences;
    c.change(preferences);
    EXPECT_EQ(preferences.validate(), c.sentence) << c.name;
  }
}

TEST(DictationPreferences, StoredFormReadingAndMigration) {
  using dictation::model::parse_preferences;
  struct Case {
    std::string name, text;
    std::optional<std::string> engine;  // none: unreadable
  };
  // Without a revision, a stored "streaming-en" is turned into "whisper"; at revision 1 it is kept
  // as the user's setting. Unknown keys are ignored, but repeated keys, wrong types and values
  // that fail validation make the whole text unreadable.
  const std::vector<Case> cases = {
      {"empty object migrates", "{}", "whisper"},
      {"streaming without revision migrates", R"({"engine":"streaming-en"})", "whisper"},
      {"streaming at revision 1 stays", R"({"engine":"streaming-en","engine_defaults_revision":1})", "streaming-en"},
      {"unknown key ignored", R"({"colour":"blue"})", "whisper"},
      {"silence 300", R"({"silence_seconds":300})", std::nullopt},
      {"silence text", R"({"silence_seconds":"5"})", std::nullopt},
      {"silence 2 invalid", R"({"silence_seconds":2})", std::nullopt},
      {"repeated key", R"({"ctrl":true,"ctrl":false})", std::nullopt},
      {"wrong type", R"({"enabled":"yes"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = parse_preferences(c.text);
    ASSERT_EQ(read.has_value(), c.engine.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->engine, *c.engine) << c.name;
      // Even "{}" ends at revision 1, so storing the result again would not set off the migration
      // a second time.
      EXPECT_EQ(read->engine_defaults_revision, 1) << c.name;
    }
  }
}

TEST(DictationStatus, BusyPhases) {
  for (const char* phase : {"preparing", "recording", "uploading", "transcribing", "installing", "verifying"}) {
    EXPECT_TRUE(dictation::Status::busy(phase)) << phase;
  }
  // Phase names are matched exactly, so "Recording" with a capital does not count as busy although
  // "recording" does.
  for (const char* phase : {"done", "ready", "disabled", "error", "cancelled", "idle", "Recording"}) {
    EXPECT_FALSE(dictation::Status::busy(phase)) << phase;
  }
}

}  // namespace

}  // namespace dictation_types_test
