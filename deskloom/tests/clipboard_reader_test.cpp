// What the clipboard's reader makes of what another program's clipboard offers and sends: the
// text form it asks for, the text of each form, the sentence of each outcome without text, and the
// reads themselves from real owners on a real X server: xclip's text, image and 8 MB sent in
// increments, and this folder's x_client.py owners that refuse to list their forms, answer late
// or never.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/process/process.hpp"
#include "gui/clipboard_reader.hpp"
#include "gui/paste_delivery.hpp"
#include "gui/input_events.hpp"
#include "shell/terminal_routing.hpp"
#include "terminal_view/terminal_view.hpp"
#include "wait_until.hpp"
#include "window_test_support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ClipboardReader, TheBestTextFormIsAskedForAndAListWithoutOneHoldsNoText) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> asked;
  };
  const std::vector<Case> cases = {
      {{"TARGETS", "STRING", "UTF8_STRING", "TEXT"}, "UTF8_STRING"},
      {{"TARGETS", "TEXT", "STRING"}, "STRING"},
      {{"text/plain", "text/plain;charset=utf-8"}, "text/plain;charset=utf-8"},
      {{"TARGETS", "TEXT"}, "TEXT"},
      {{"TARGETS", "image/png", "TIMESTAMP"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string named;
    for (const std::string& form : c.offered) named += form + " ";
    EXPECT_EQ(gui::best_text_form(c.offered), c.asked) << named;
  }
  // An owner that lists nothing is asked for the text forms one after the other, UTF-8 first.
  EXPECT_EQ(gui::fallback_text_forms(), (std::vector<std::string>{"UTF8_STRING", "STRING", "TEXT"}));
}

TEST(ClipboardReader, EachFormIsReadAsUtf8OrSaysWhyNot) {
  struct Case {
    const char* type;
    std::string bytes;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"UTF8_STRING", std::string("a\xff" "b"), "a\xef\xbf\xbd" "b"},
      {"STRING", "gr\xfc\xdf", "gr\xc3\xbc\xc3\x9f"},
      {"text/plain;charset=utf-8", "line\nnext", "line\nnext"},
      {"COMPOUND_TEXT", "plain ascii", "plain ascii"},
      {"COMPOUND_TEXT", "\x1b-A\xe9", std::nullopt},
      {"image/png", "\x89PNG", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const base::Result<std::string> read = gui::decode_clipboard_text(c.type, c.bytes);
    if (c.text) {
      ASSERT_TRUE(read) << c.type << ": " << read.error();
      EXPECT_EQ(*read, *c.text) << c.type;
    } else {
      ASSERT_FALSE(read) << c.type;
      EXPECT_NE(read.error().find("which this program does not read"), std::string::npos) << read.error();
    }
  }
}

TEST(ClipboardReader, EveryOutcomeWithoutTextSaysItsOwnTruth) {
  using gui::PasteOutcome;
  const auto limit = std::chrono::milliseconds(5000);
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::text, "hello", {}}, limit), "");
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::no_owner, {}, {}}, limit), "");
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::no_text_form, {}, {}}, limit), "The clipboard holds no text to paste.");
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::no_answer, {}, {}}, limit),
            "The program that holds the clipboard did not answer within 5 seconds; nothing was pasted.");
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::no_answer, {}, {}}, std::chrono::milliseconds(1000)),
            "The program that holds the clipboard did not answer within 1 second; nothing was pasted.");
  EXPECT_EQ(gui::paste_sentence({PasteOutcome::unreadable, {}, "it is larger than 64 MiB, the most a paste takes"},
                                limit),
            "The clipboard's text could not be read: it is larger than 64 MiB, the most a paste takes.");
}

// The paste asked for is taken by the terminal that holds the keyboard as its own and sends
// nothing; its answer is a paste of its own for that terminal alone, whose sentence that terminal
// says, and which, left by every terminal (a text field asked for it, or its terminal no longer
// holds the keyboard), is the status line's.
TEST(ClipboardReader, APendingPasteSendsNothingAndItsAnswerSaysWhyWhereverItLands) {
  gui::InputEvent pending{gui::EventKind::Paste};
  pending.pending = true;
  pending.paste = 1;
  gui::InputEvent typed{gui::EventKind::Text};
  typed.text = "a";
  std::vector<gui::InputEvent> events = {pending, typed};
  terminal_view::RoutedInput routed = terminal_view::translate(events, true, false, 7);
  EXPECT_EQ(routed.inputs, std::vector<std::string>{"a"}) << "the keys after the paste go on";
  EXPECT_FALSE(routed.unreadable_paste);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].consumed && events[0].taker == 7) << "the terminal took the paste as its own";

  const std::string no_answer = "The program that holds the clipboard did not answer within 5 seconds; nothing was pasted.";
  struct Case {
    const char* what;
    std::uint64_t taker;     // the terminal whose press the answer is for; 0 for a field's
    std::uint64_t terminal;  // the terminal that holds the keyboard now
    bool text;               // the answer brought text (else it says why not)
    bool taken;
    std::optional<std::string> said;  // the status line's, when no terminal took it
  };
  const std::vector<Case> cases = {
      {"its terminal takes the sentence", 7, 7, false, true, std::nullopt},
      {"its terminal takes the text", 7, 7, true, true, std::nullopt},
      {"another terminal leaves the sentence", 7, 8, false, false, no_answer},
      {"another terminal leaves the text", 7, 8, true, false, std::string(gui::paste_not_put_in_sentence)},
      {"a field's sentence", 0, 8, false, false, no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gui::InputEvent answer{gui::EventKind::Paste};
    answer.paste = 1;
    answer.taker = c.taker;
    if (c.text) {
      answer.text = "late text";
    } else {
      answer.unreadable = true;
      answer.sentence = no_answer;
    }
    events = {answer};
    routed = terminal_view::translate(events, false, false, c.terminal);
    EXPECT_EQ(events.empty(), c.taken);
    EXPECT_EQ(routed.unreadable_paste, c.taken && !c.text);
    EXPECT_EQ(routed.inputs, c.taken && c.text ? std::vector<std::string>{"late text"} : std::vector<std::string>{});
    if (c.taken && !c.text) {
      EXPECT_EQ(routed.paste_sentence, no_answer);
    }
    EXPECT_EQ(shell::unrouted_paste_sentence(events), c.said);
  }

  // A text read at once goes to the terminal that holds the keyboard, and says nothing.
  gui::InputEvent text{gui::EventKind::Paste};
  text.text = "at once";
  events = {text};
  EXPECT_EQ(shell::unrouted_paste_sentence(events), std::nullopt) << "text says nothing";
  routed = terminal_view::translate(events, false, false, 8);
  EXPECT_EQ(routed.inputs, std::vector<std::string>{"at once"});
}

TEST(ClipboardReader, ReadsRealOwnersWholeAndSaysWhatEachOtherOneCameTo) {
  const char* path_value = std::getenv("PATH");
  for (const char* tool : {"Xvfb", "xclip"}) {
    if (!base::process::find_program(tool, path_value ? path_value : "")) GTEST_SKIP() << tool << " is not installed";
  }
  auto server = window_test::start_own_x_server("64x64x24", 60s);
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string display = server->name;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("clipboard-reader-" + display.substr(1));
  std::filesystem::create_directories(folder);
  std::atomic<int> answers{0};
  gui::ClipboardReader reader(display, 1500ms, [&] { answers.fetch_add(1); });
  // One read, waited for with a deadline.
  auto read = [&]() -> std::optional<gui::ClipboardAnswer> {
    if (!reader.ask()) return std::nullopt;
    std::optional<gui::ClipboardAnswer> got;
    test_support::wait_until([&] { return (got = reader.take()).has_value(); }, 60s, 10ms);
    return got;
  };
  auto spawn = [&](const std::string& program, std::vector<std::string> args) {
    base::process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env.set = {{"DISPLAY", display}};
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << program << ": " << (child ? "" : child.error());
    return child;
  };
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return (folder / name).string();
  };
  // Until an owner holds the clipboard, a read says nobody does; then, the owner's answer.
  auto read_once_held = [&](auto&& still_waiting) {
    std::optional<gui::ClipboardAnswer> got;
    test_support::wait_until([&] { return !still_waiting(got = read()); }, 60s, 25ms);
    return got;
  };
  auto nobody = [](const std::optional<gui::ClipboardAnswer>& a) {
    return !a || a->outcome == gui::PasteOutcome::no_owner;
  };

  std::optional<gui::ClipboardAnswer> got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, gui::PasteOutcome::no_owner);

  const std::string large(8u << 20, 'x');
  const std::vector<std::pair<std::string, std::string>> texts = {{"words", "some words \xc3\xa9"},
                                                                  {"large", large}};
  for (const auto& [name, text] : texts) {
    auto owner = spawn("xclip", {"-quiet", "-selection", "clipboard", "-i", write(name, text)});
    ASSERT_TRUE(owner);
    got = read_once_held(nobody);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->outcome, gui::PasteOutcome::text) << name << ": " << got->why;
    EXPECT_EQ(got->text.size(), text.size()) << name;
    EXPECT_TRUE(got->text == text) << name;
    owner->kill_and_reap();
  }
  {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
    auto owner = spawn("xclip", {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", write("p.png", png)});
    ASSERT_TRUE(owner);
    // The last owner's text may still be served a moment after it ended.
    got = read_once_held([&](const std::optional<gui::ClipboardAnswer>& a) {
      return nobody(a) || a->outcome == gui::PasteOutcome::text;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome, gui::PasteOutcome::no_text_form);
    owner->kill_and_reap();
  }
  const std::string client = std::string(build_paths::source_dir()) + "/deskloom/tests/x_client.py";
  struct Owner {
    std::vector<std::string> flags;
    gui::PasteOutcome outcome;
    std::string text;
  };
  const std::vector<Owner> owners = {
      {{"--refuse-targets"}, gui::PasteOutcome::text, "listed nothing"},
      {{"--targets-after", "0.6", "--text-after", "0.6"}, gui::PasteOutcome::text, "late each time"},
      {{"--never"}, gui::PasteOutcome::no_answer, ""},
      // An answer after the limit lands on the reader's window, which is still there: the owner,
      // which ends on any error, lives, and its late answer is dropped.
      {{"--text-after", "2"}, gui::PasteOutcome::no_answer, ""},
  };
  int round = 0;
  for (const Owner& o : owners) {
    const std::string ready = (folder / ("held-" + std::to_string(++round))).string();
    std::vector<std::string> args = {client, "serve", write("t" + std::to_string(round), o.text.empty() ? "unsent" : o.text),
                                     ready};
    args.insert(args.end(), o.flags.begin(), o.flags.end());
    auto owner = spawn("/usr/bin/python3", args);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(ready); }, 60s, 25ms));
    got = read();
    ASSERT_TRUE(got) << o.flags.front();
    EXPECT_EQ(got->outcome, o.outcome) << o.flags.front() << ": " << got->why;
    EXPECT_EQ(got->text, o.text) << o.flags.front();
    if (o.flags.front() == "--text-after") {
      // The late text comes while the next read waits for its own answer, and is told apart.
      auto again = read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->outcome, gui::PasteOutcome::no_answer);
      auto state = owner->try_wait();
      EXPECT_TRUE(state && !state->has_value()) << "the owner ended";
    }
    owner->kill_and_reap();
  }
  {
    // An owner that ends on the request, without an answer: said at once, not after the limit.
    const std::string ready = (folder / "held-exit").string();
    auto owner = spawn("/usr/bin/python3", {client, "hold-exit", ready});
    ASSERT_TRUE(owner);
    ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(ready); }, 60s, 25ms));
    got = read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outcome, gui::PasteOutcome::unreadable);
    EXPECT_EQ(got->why, "the program that held it let it go before it gave it");
    owner->kill_and_reap();
  }
  EXPECT_GE(answers.load(), 9);
  std::filesystem::remove_all(folder);
}

}  // namespace
