// Structured agents in the real application window under a private X server, driven by xdotool
// as a person's hands and read back from the text the window draws. The providers are the real
// tools from tests/peers: Codex against the scripted model server (a "codex" wrapper first on
// PATH adds the overrides that point it there) and Claude Code against the scripted Messages
// server, each in the test's temporary home.
//
// A user starts a Codex agent from "+ agent", sends a prompt and sees the streamed reply, asks for
// a command that needs approval and approves it with its rule, renames the agent in its identity
// card and gives it full access through the confirmation; starts a Claude Code agent, answers its
// question and retires it after the confirmation; then restarts the program, finds the renamed
// Codex agent kept with its permissions, and talks to its resumed conversation.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <string>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace agents_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
set -u
out="$1"; prog="$2"; fixtures="$3"; peers="$4"; project="$5"
scr="$out/screen"
pid=$$
/usr/bin/python3 "$fixtures/scripted_model_server.py" "$out/model-requests" > "$out/codex-port" 2>/dev/null &
servers=$!
/usr/bin/python3 "$fixtures/acp/scripted_messages_server.py" > "$out/claude-port" 2>/dev/null &
servers="$servers $!"
trap 'kill $servers 2>/dev/null' EXIT
wait_for '[ -s "$out/codex-port" ] && [ -s "$out/claude-port" ]' || { echo "failed servers"; exit 1; }
codex_port=$(head -n 1 "$out/codex-port"); claude_port=$(head -n 1 "$out/claude-port")
mkdir -p "$out/bin"
cat > "$out/bin/codex" <<EOS
#!/bin/sh
exec "$peers/codex" -c 'model_provider="mock"' -c 'model_providers.mock.name="mock"' \
  -c 'model_providers.mock.base_url="http://127.0.0.1:$codex_port/v1"' \
  -c 'model_providers.mock.wire_api="responses"' -c 'model="mock-model"' "\$@"
EOS
chmod +x "$out/bin/codex"
export PATH="$out/bin:$peers:$PATH" ANTHROPIC_BASE_URL="http://127.0.0.1:$claude_port" \
  ANTHROPIC_API_KEY=sk-test-not-a-real-key CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1

# An agent's card in the sidebar's team list (recent provider sessions, left of it, keep names).
in_team() { awk -F'\t' -v t="$1" '$1==t && $2>=30 && $2<240 { f=1 } END { exit !f }' "$scr"; }
# Clicks an agent's card in the team list (not a recent provider session of the same name).
click_team() { set -- $(awk -F'\t' -v t="$1" '$1==t && $2>=30 && $2<240 { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr"); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; }
count() { grep -c "^$1	" "$scr" 2>/dev/null; }
# Whether a run with text $2 lies below the last run with text $1.
below() { awk -F'\t' -v a="$1" -v b="$2" '$1 == a { ya = $3 } $1 == b { yb[n++] = $3 }
  END { if (ya == "") exit 1; for (i = 0; i < n; i++) if (yb[i] + 0 > ya + 0) exit 0; exit 1 }' "$scr"; }
opened() {
  wait_for 'shows agent' || { echo "failed no-window $1"; exit 1; }
  wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
}
add_agent() {
  click_until agent "shows '$1'" || fail "menu $1"
  click "$1"
}

start
opened first
# Codex: a streamed reply, then a command approved with its rule.
add_agent Codex
wait_for 'shows Ready && shows "Message…"' || fail codex-ready
say "hello" || fail codex-say
wait_for 'shows "Hello from the scripted model."' || fail codex-reply
wait_for 'shows "You · sent"' && echo "prompt row"
say "run-approval" || fail approval-say
wait_for 'shows "Always approve matching commands"' || fail approval
shoot approval
click "Always approve matching commands"
wait_for '[ -f "$project/approved-by-rule.txt" ]' || fail approved-command
wait_for 'grep -q "^Finished call" "$scr"' || fail approved-reply
shoot codex
# Renamed in place in the identity card; full access only through its confirmation.
name=$(grep -o '^Codex [0-9]*	' "$scr" | head -n 1 | tr -d '\t')
# A click a busy window lost leaves the name as it was: click and type again.
for try in 1 2 3; do
  set -- $(settled at_right "$name" 880); [ $# -eq 2 ] || break
  xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.4
  press ctrl+a; xdotool type --delay 30 "Builder"; press Return
  within=10 wait_for 'shows Builder' && break
done
shows Builder || fail rename
click_until Read-only 'shows "Full access…"' || fail permissions-list
click_until "Full access…" 'shows "Enable full access"' || fail full-access-confirmation
shoot full-access
click "Enable full access"
wait_for 'shows "Full access"' || fail full-access
# Claude Code: a question answered with one of its options.
add_agent "Claude Code"
wait_for '[ "$(count Ready)" -ge 3 ]' || fail claude-ready
say "ASK-QUESTION" || fail claude-say
wait_for 'shows "Which colour?" && shows "Send answers"' || fail question
shoot question
click Blue
click "Send answers"
wait_for 'grep -q "^Tool finished" "$scr"' || fail answered
shoot claude
grep -o '^Claude Code [0-9]*	' "$scr" | head -n 1 | tr -d '\t' > "$out/claude-name"
# Claude Code is retired after its confirmation: it is not kept.
click_until Retire 'shows "Retire agent"' || fail retire-confirmation
click "Retire agent"
wait_for "! in_team '$(cat "$out/claude-name")'" || fail retired
finish

# Restarted: the renamed Codex agent is kept with its permissions and resumes its conversation;
# the retired agent is gone.
start
opened again
wait_for "in_team Builder" || fail kept
in_team "$(cat "$out/claude-name")" && echo "retired agent came back"
# The kept agent is restored in the frames after start-up; a click that lands before its card
# takes selection is made again.
for try in 1 2 3 4 5 6; do
  click_team Builder
  within=15 wait_for 'shows "Full access"' && break
done
shows "Full access" || fail kept-permissions
# The restored conversation ends with the approval turn; its first reply may lie above the view.
wait_for 'shows "run-approval" && shows "Message…"' || fail history
say "hello again" || fail resumed-say
wait_for 'below "hello again" "Hello from the scripted model."' || fail resumed-reply
shoot resumed
finish
)SH";

TEST(AgentsWindow, StartTalkApproveAnswerAndResumeAfterARestart) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path peers = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin";
  if (!fs::exists(peers / "codex") || !fs::exists(peers / "claude"))
    GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  auto home = base::fs::TempFolder::create("agents-window-home").value();
  auto project = base::fs::TempFolder::create("agents-window-project").value();
  // The pictures stay in the build folder for a person to look at.
  const fs::path out = fresh_out("agents-window");
  // Codex refuses a home folder that does not exist.
  for (const char* folder : {"claude-config", "codex"}) fs::create_directories(home.path() / folder);
  XvfbRun r = run({"bash", "-c",
                   std::string(kShellFunctions) + kScreenFunctions + kFlow, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/deskloom_window",
                   std::string(build_paths::source_dir()) + "/runtime/tests/fixtures", peers.string(), project.path().string()},
                  home_env(home.path(), {{"CODEX_HOME", (home.path() / "codex").string()},
                                         {"CLAUDE_CONFIG_DIR", (home.path() / "claude-config").string()}}),
                  600s);
  // A failed step leaves what the window showed last and what the model server was asked.
  const bool failed = r.out.find("failed") != std::string::npos;
  std::string requests = slurp(out / "model-requests");
  if (requests.size() > 4096) requests = "…" + requests.substr(requests.size() - 4096);
  SCOPED_TRACE(r.out + slurp(out / "stderr") +
               (failed ? "\ninput:\n" + slurp(out / "input") + "\nscreen:\n" + slurp(out / "screen") + "\nmodel requests:\n" + requests : ""));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("prompt row"), std::string::npos) << "the prompt shows as the user's row";
  EXPECT_NE(r.out.find("shot resumed"), std::string::npos);
  EXPECT_TRUE(fs::exists(project.path() / "approved-by-rule.txt"));
  EXPECT_NE(slurp(out / "screen").find("Hello from the scripted model."), std::string::npos);
  EXPECT_EQ(r.out.find("retired agent came back"), std::string::npos);
  for (const char* name : {"approval.png", "codex.png", "full-access.png", "question.png", "claude.png", "resumed.png"}) {
    auto shot = picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380);
  }
}

}  // namespace

}  // namespace agents_window_test
