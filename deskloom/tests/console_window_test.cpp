// One structured console in a real window under a private X server, driven by xdotool as a
// person's hands: a dragged selection copied with Ctrl+C reads back through xclip exactly as
// `selected_text`; typing and Enter send, Shift+Enter breaks the line; a link click hands the
// address to "xdg-open"; the three layouts are drawn where they should be.

#include <unistd.h>
#include "base/build_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_window_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

// The window with a stub "xdg-open" first on PATH that records its one argument; the session:
// drag, copy, type, send, click the link, then each layout shot.
const char* kSession = R"SH(
set -u
out="$1"; prog="$2"
mkdir -p "$out/bin"
printf '#!/bin/sh\nprintf "%%s|%%s" "$#" "$1" > "%s/opened"\n' "$out" > "$out/bin/xdg-open"
chmod +x "$out/bin/xdg-open"
PATH="$out/bin:$PATH" "$prog" "$out" 2>"$out/stderr" &
pid=$!
ctl="$out/controls"
within=60
value() { awk -F'\t' -v k="$1" -v n="${2:-2}" '$1==k { print $n; exit }' "$ctl"; }
row_top() { awk -F'\t' -v n="$1" '$1=="row" { if (++i==n) { print $3; exit } }' "$ctl"; }
shoot() { touch "$out/shoot-$1"; wait_for "[ -s '$out/$1.png' ]" && cp "$ctl" "$out/controls-$1" && echo "shot $1"; }
wait_for '[ -s "$ctl" ] && grep -q "^composer" "$ctl"' || { echo "failed no-controls"; kill $pid; exit 1; }
wid=$(xdotool search --name "Console test" | head -n 1)
[ -n "$wid" ] || fail no-window
ox=$(value origin 2); oy=$(value origin 3); lh=$(value line)

# Drag from the header of the first row to the header of the third, then Ctrl+C. A busy machine can
# lose the press before the window has the pointer: the drag is made again until a selection shows.
x=$((ox + 120)); y0=$(( $(row_top 1) + 5 )); y2=$(( $(row_top 3) + 5 ))
drag() {
  xdotool mousemove --window "$wid" "$x" "$y0"; sleep 0.2
  xdotool mousedown 1; sleep 0.2
  for step in 1 2 3 4 5 6; do
    xdotool mousemove --window "$wid" "$x" $(( y0 + (y2 - y0) * step / 6 )); sleep 0.05
  done
  sleep 0.2; xdotool mouseup 1
}
for try in 1 2 3; do
  drag
  within=5 wait_for '[ -s "$out/selected" ]' && break
done
[ -s "$out/selected" ] || fail selection
press ctrl+c
wait_for 'timeout 5 xclip -o -selection clipboard > "$out/clipboard" 2>/dev/null && [ -s "$out/clipboard" ]' || fail clipboard
cp "$out/selected" "$out/selected-copied"

# Type into the composer once it has the keyboard: Enter sends; Shift+Enter breaks the line and the
# second Enter sends both.
set -- $(awk -F'\t' '$1=="composer" { print $2, $3; exit }' "$ctl")
for try in 1 2 3; do
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  within=5 wait_for "[ \"\$(value typing)\" = 1 ]" && break
done
[ "$(value typing)" = 1 ] || fail composer-focus
xdotool type --delay 30 "hello there"
press Return
wait_for '[ -f "$out/sent-1" ]' || fail first-send
xdotool type --delay 30 "line one"
press shift+Return
xdotool type --delay 30 "line two"
press Return
wait_for '[ -f "$out/sent-2" ]' || fail second-send

# The link at the start of the fourth row's body.
xdotool mousemove --window "$wid" $((ox + 40)) $(( $(row_top 4) + lh + lh / 2 )) click 1
wait_for '[ -s "$out/opened" ]' || fail link

for layout in console chat assistant; do
  touch "$out/layout-$layout"
  wait_for "grep -q '^layout	$layout' '$ctl'" || fail "layout-$layout"
  shoot "$layout"
done
finish
)SH";

// The controls file of one layout: named values, and rows in transcript order.
struct Geometry {
  float ox = 0, oy = 0, width = 0, line = 0;
  struct RowBand {
    std::string id;
    float top = 0, bottom = 0;
    std::string author;
  };
  std::vector<RowBand> rows;

  const RowBand& row(std::size_t i) const { return rows.at(i); }
  float middle(std::size_t i) const { return (rows.at(i).top + rows.at(i).bottom) / 2; }
  // The first row by this author.
  std::size_t first(const std::string& author) const {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].author == author) return i;
    return rows.size();
  }
};

Geometry geometry(const fs::path& path) {
  Geometry g;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.empty()) continue;
    if (f[0] == "origin" && f.size() == 3) g.ox = std::stof(f[1]), g.oy = std::stof(f[2]);
    if (f[0] == "width" && f.size() == 2) g.width = std::stof(f[1]);
    if (f[0] == "line" && f.size() == 2) g.line = std::stof(f[1]);
    if (f[0] == "row" && f.size() == 5) g.rows.push_back({f[1], std::stof(f[2]), std::stof(f[3]), f[4]});
  }
  return g;
}

TEST(ConsoleWindow, SelectionCopyComposerLinkAndTheThreeLayoutsInARealWindow) {
  for (const char* tool : {"Xvfb", "xdotool", "xclip"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  // The pictures stay in the build folder for a person to look at.
  const fs::path out = fresh_out("console-window");
  XvfbRun r = run({"--screen", "1200x900x24", "bash", "-c",
                   std::string(kShellFunctions) + kSession, "xvfb", out.string(), std::string(build_paths::binary_dir()) + "/console_window"});
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);

  // The dragged selection, exactly as the console reads it, is what another program pastes.
  EXPECT_EQ(slurp(out / "selected-copied"), "first body\nsecond body");
  EXPECT_EQ(slurp(out / "clipboard"), slurp(out / "selected-copied"));
  // Enter sends what was typed; Shift+Enter put a line break into the second message.
  EXPECT_EQ(slurp(out / "sent-1"), "hello there");
  EXPECT_EQ(slurp(out / "sent-2"), "line one\nline two");
  // The opener got the address as its one argument.
  EXPECT_EQ(slurp(out / "opened"), "1|https://example.com/docs/start");

  // The seeded prompt ("Please check the build") and the note before it (the link) are probed.
  const Geometry console = geometry(out / "controls-console");
  const Geometry chat = geometry(out / "controls-chat");
  const Geometry assistant = geometry(out / "controls-assistant");
  const std::size_t prompt = console.first("user");
  ASSERT_LT(prompt, console.rows.size());
  ASSERT_GT(prompt, 0u);
  const std::size_t note = prompt - 1;
  ASSERT_EQ(console.row(note).author, "local");
  ASSERT_EQ(chat.rows.size(), console.rows.size());
  ASSERT_EQ(assistant.rows.size(), console.rows.size());

  auto console_shot = picture(out / "console.png");
  auto chat_shot = picture(out / "chat.png");
  auto assistant_shot = picture(out / "assistant.png");
  ASSERT_TRUE(console_shot && chat_shot && assistant_shot);
  // The ground beside the transcript (the window padding) is what the transcript stands on.
  const Pixel ground = pixel(*console_shot, 4, console.oy + 40);

  {  // Console: every row is a framed band across the whole width.
    const auto& g = console;
    for (std::size_t i : {note, prompt}) {
      for (float x : {g.ox + 2, g.ox + g.width * 0.5f, g.ox + g.width - 8}) {
        const Pixel p = pixel(*console_shot, x, g.row(i).top + 4);
        EXPECT_FALSE(same(p, ground)) << "console row " << i << " at x " << x << ": " << describe(p);
      }
    }
  }
  {  // Chat: rows take 78 % of the width, the user's at the right, the agent's unframed.
    const auto& g = chat;
    const Pixel left_of_user = pixel(*chat_shot, g.ox + g.width * 0.1f, g.middle(prompt));
    const Pixel user = pixel(*chat_shot, g.ox + g.width - 8, g.row(prompt).top + 4);
    const Pixel right_of_note = pixel(*chat_shot, g.ox + g.width * 0.9f, g.middle(note));
    const Pixel note_band = pixel(*chat_shot, g.ox + g.width * 0.7f, g.row(note).top + 4);
    EXPECT_TRUE(same(left_of_user, ground)) << describe(left_of_user);
    EXPECT_FALSE(same(user, ground)) << describe(user);
    EXPECT_TRUE(same(right_of_note, ground)) << describe(right_of_note);
    EXPECT_FALSE(same(note_band, ground)) << describe(note_band);
  }
  {  // Assistant: a centred column at most 784 wide; the user's message is a bubble at its right.
    const auto& g = assistant;
    const float column = std::min(g.width, 784.0f);
    const float column_left = g.ox + (g.width - column) / 2;
    const Pixel bubble = pixel(*assistant_shot, column_left + column - 10, g.middle(prompt) - 4);
    const Pixel left_of_bubble = pixel(*assistant_shot, column_left + 20, g.row(prompt).top + 12);
    EXPECT_TRUE(same(bubble, Pixel{0x2B, 0x2B, 0x2F})) << describe(bubble);
    EXPECT_TRUE(same(left_of_bubble, ground)) << describe(left_of_bubble);
    // Unframed notes: nothing at the right end of their header line.
    const Pixel note_end = pixel(*assistant_shot, column_left + column - 60, g.row(note).top + 12);
    EXPECT_TRUE(same(note_end, ground)) << describe(note_end);
  }
}

}  // namespace

}  // namespace console_window_test
