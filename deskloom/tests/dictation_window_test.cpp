// Dictation in a real window under a private X server: F8 held in the composer while a recording
// plays as the microphone writes the words as they come and sends them when speech stops; the
// Voice dictation window draws its sections and installs a model from a loopback host. The
// pictures stay in the build folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../runtime/tests/dictation_support.hpp"
#include "../../runtime/tests/https_server_support.hpp"
#include "../../runtime/tests/pulse_server_support.hpp"
#include "base/build_paths.hpp"
#include "base/hash.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_window_test {

namespace {

using namespace window_test;

// Starts the window program (with the engine named in $4, if any), focuses its composer and holds F8.
const char* kStart = R"SH(
set -u
out="$1"; prog="$2"; wav="$3"
"$prog" "$out" "$wav" ${4:-} 2>"$out/stderr" &
pid=$!
ctl="$out/controls"
within=60
value() { awk -F'\t' -v k="$1" -v n="${2:-2}" '$1==k { print $n; exit }' "$ctl"; }
wait_for '[ -s "$ctl" ]' || { echo "failed no-controls"; kill $pid; exit 1; }
wid=$(xdotool search --name "Dictation test" | head -n 1)
[ -n "$wid" ] || fail no-window
xdotool mousemove --window "$wid" $(value composer 2) $(value composer 3) click 1; sleep 0.5
xdotool keydown F8
touch "$out/speak"
)SH";

const char* kSession = R"SH(
wait_for 'grep -q "Hello world." "$out/draft" 2>/dev/null' || fail words
shoot speaking
xdotool keyup F8
wait_for '[ -s "$out/sent-1" ]' || fail sent
touch "$out/open-settings"
sleep 0.5
shoot settings
finish
)SH";

// The streaming engine's draft grows while the user speaks: the first utterance is kept at its
// endpoint and the second joins it.
const char* kStreamingSession = R"SH(
wait_for 'grep -qx "HELLO WORLD" "$out/draft" 2>/dev/null' || fail first
shoot first-utterance
wait_for 'grep -q "HELLO WORLD HELLO WORLD" "$out/draft" 2>/dev/null' || fail second
shoot both-utterances
xdotool keyup F8
wait_for '[ -s "$out/sent-1" ]' || fail sent
touch "$out/open-settings"
sleep 0.5
shoot streaming-settings
finish
)SH";

TEST(DictationWindow, LiveStreamingEnglishWritesEachUtteranceAsItIsSpoken) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!fs::exists(fs::path(build_paths::binary_dir()) / "libsherpa-onnx-c-api.so")) {
    GTEST_SKIP() << "the streaming library is not installed (run scripts/install-speech)";
  }
  const fs::path out = fresh_out("dictation-streaming-window");
  file_test::write_file(out / "bursts.wav", dictation_test::wav_bytes(48000, {{0.5, false},
                                                                           {0.5, true},
                                                                           {2.0, false},
                                                                           {0.5, true},
                                                                           {5.0, false}}));
  XvfbRun r = run({"--screen", "1000x800x24", "bash", "-c",
                   std::string(kShellFunctions) + kStart + kStreamingSession, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/dictation_window", (out / "bursts.wav").string(),
                   "streaming"});
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);
  EXPECT_EQ(slurp(out / "sent-1"), "HELLO WORLD HELLO WORLD");
  EXPECT_TRUE(picture(out / "first-utterance.png") && picture(out / "both-utterances.png") &&
              picture(out / "streaming-settings.png"));
}

// The microphone is the default source of a private PulseAudio server, reached through ALSA as on
// a desktop; the speech starts once F8 is held, silence before and after it.
TEST(DictationWindow, HoldingF8InARealWindowSendsTheWordsAndTheVoiceWindowDraws) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  if (auto missing = pulse_test::PulseServer::missing()) GTEST_SKIP() << *missing;
  const fs::path out = fresh_out("dictation-window");
  pulse_test::PulseServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.feed(dictation_test::speech_wav(3, 8, true), "silence", out / "speak"));
  XvfbRun r = run({"--screen", "1000x800x24", "bash", "-c",
                   std::string(kShellFunctions) + kStart + kSession, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/dictation_window", "system"});
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);
  EXPECT_EQ(slurp(out / "sent-1"), "Hello world.");
  auto speaking = picture(out / "speaking.png");
  auto settings = picture(out / "settings.png");
  ASSERT_TRUE(speaking && settings);
  // The stop square of a running recording, in its own red.
  EXPECT_TRUE(has_colour(*speaking, 255, 110, 100));
}

// The Voice dictation window opened in a real window installs the whisper model from a loopback
// host: "Cancel download" stops the first installation with no partial file left and the old model
// kept; the second puts the verified model in place.
const char* kInstallSession = R"SH(
set -u
out="$1"; prog="$2"; scr="$out/screen"
"$prog" "$out" system install 2>"$out/stderr" &
pid=$!
within=60
wait_for '[ -s "$out/controls" ]' || { echo "failed no-controls"; kill $pid; exit 1; }
wid=$(xdotool search --name "Dictation test" | head -n 1)
[ -n "$wid" ] || fail no-window
partial() { find "$out/profile" -name '*.part' | grep -q .; }
touch "$out/open-settings"
wait_for 'shows "Install / reinstall selected model"' || fail voice-window
shoot voice-window
click_until "Install / reinstall selected model" 'shows "Cancel download"' || fail downloading
wait_for partial || fail no-partial
shoot downloading
click_until "Cancel download" 'shows "cancelled"' || fail cancel
wait_for '! partial' || fail partial-left
shoot cancelled
# The service takes a new installation once the cancelled download has stopped: the button is
# pressed again until it does, for up to 100 s.
expires_in 100
until click "Install / reinstall selected model"; within=5 wait_for 'shows "Cancel download" || shows "ready"'; do
  expired && break
done
wait_for 'shows "ready"' || fail installed
shoot installed
finish
)SH";

TEST(DictationWindow, VoiceWindowInstallsFromALoopbackHostAndCancellingLeavesNoPartialFile) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string model = dictation_test::hello_world_model();
  ASSERT_FALSE(model.empty());
  https_test::DocumentServer server;
  server.body_file("model.bin", model);
  const dictation::model::Source release = dictation::model::release_source();
  https_test::Route slow;
  slow.body_file = "model.bin";
  slow.ranges = "yes";
  slow.pause_after = 1 << 20;
  slow.pause_seconds = 2.0;
  server.route("/" + release.whisper_repository + "/resolve/" + release.whisper_revision + "/ggml-base.bin", slow);
  const fs::path out = fresh_out("dictation-install-window");
  const std::string named = fmt::format("{} {} {} {}", server.address(), server.authority().string(),
                                        base::sha256_hex(model), model.size());
  XvfbRun r = run({"bash", "-c",
                   std::string(kShellFunctions) + kScreenFunctions + kInstallSession, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/dictation_window"},
                  {{"LOOMHALL_WINDOW_SPEECH_SOURCE", named}});
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);
  std::optional<fs::path> installed;
  for (const auto& entry : fs::recursive_directory_iterator(out / "profile")) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    if (entry.path().filename() == "ggml-base.bin") installed = entry.path();
  }
  ASSERT_TRUE(installed);
  EXPECT_TRUE(slurp(*installed) == model);
  EXPECT_TRUE(picture(out / "voice-window.png") && picture(out / "downloading.png") &&
              picture(out / "cancelled.png") && picture(out / "installed.png"));
}

}  // namespace

}  // namespace dictation_window_test
