// A window that hosts one structured console's composer with its microphone button, for tests under
// a real X server. A recording plays as the microphone and the real whisper engine transcribes it with a generated
// model that hears any speech as "Hello world.".
// Usage: dictation_window <out folder> <recording.wav | system> [streaming | install]
// With "system" the microphone is the system's sound server's default source, through ALSA.
// With "streaming" the engine is the streaming English recognizer with a generated transducer that
// writes "HELLO WORLD" for every burst of sound. With "install" no model is installed and models
// download from the host named in LOOMHALL_WINDOW_SPEECH_SOURCE.
//
// It writes "<out>/controls" (tab-separated window pixels): "composer X Y" inside the field and
// "microphone X Y" on the button; every text the composer sends goes to "<out>/sent-N", and the
// draft to "<out>/draft" whenever it changes, and the text the frame draws to "<out>/screen" (as the
// deskloom window writes it). A file "<out>/open-settings" opens the Voice dictation window;
// "<out>/shoot-NAME" writes the next frame to "<out>/NAME.png".

#include <cstdio>
#include <optional>
#include <string_view>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>

#include "../../runtime/tests/dictation_support.hpp"
#include "console_test_support.hpp"
#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "gui/window.hpp"
#include "theme/palette.hpp"
#include "screen_text.hpp"
#include "window_program.hpp"
#include "window_speech_source.hpp"

namespace {

namespace fs = std::filesystem;
using window_program::publish;

class DictationWindow final : public gui::App {
 public:
  explicit DictationWindow(fs::path out) : out_(std::move(out)) {
    console_.console_id = 3;
    console_.display_name = "builder";
    view_.dictation_target =
        dictation::Target::make(std::uint64_t{1}, std::uint64_t{3}, "agent-prompt", std::uint64_t{1});
  }

  void update(gui::Context& context) override {
    shots_.write_taken(context);
    look_for_requests(context);
    context.request_repaint_after(0.1);
    // Dropped before the frame's text is read: it draws the Voice dictation window.
    std::optional<dictation_ui::Frame> guard(std::in_place, context);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::Begin("composer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::Dummy(ImVec2(1, display.y - 160));
    const ImVec2 composer = ImGui::GetCursorScreenPos();
    if (auto text = view_.input_ui(context, console_, true, false)) {
      publish(out_ / fmt::format("sent-{}", ++sent_), *text);
      console_.draft.clear();
    }
    ImGui::End();
    guard.reset();
    if (console_.draft != draft_) {
      draft_ = console_.draft;
      publish(out_ / "draft", draft_);
    }
    const std::string controls = fmt::format("composer\t{}\t{}\nmicrophone\t{}\t{}\n", int(composer.x + 80),
                                             int(composer.y + 30), int(display.x - 40), int(composer.y + 60));
    if (controls != controls_) {
      controls_ = controls;
      publish(out_ / "controls", controls);
    }
    if (std::string text = screen_.read(); text != screen_written_) {
      screen_written_ = std::move(text);
      publish(out_ / "screen", screen_written_);
    }
  }

 private:
  void look_for_requests(gui::Context& context) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(out_, ignored)) {
      if (entry.path().filename() == "open-settings") {
        fs::remove(entry.path(), ignored);
        auto& state = dictation_ui::state(context);
        state.settings_open = true;
        state.pending = dictation_ui::service()->preferences();
      } else {
        shots_.take(context, entry.path());
      }
    }
  }

  fs::path out_;
  console_test::Console console_;
  structured_console::ConsoleView view_;
  window_program::Shots shots_{out_};
  int sent_ = 0;
  std::string draft_;
  std::string controls_;
  screen_text::ScreenText screen_;
  std::string screen_written_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool streaming = argc == 4 && std::string_view(argv[3]) == "streaming";
  const bool install = argc == 4 && std::string_view(argv[3]) == "install";
  if (argc != 3 && !streaming && !install) {
    std::fprintf(stderr, "usage: dictation_window <out folder> <recording.wav | system> [streaming | install]\n");
    return 2;
  }
  const fs::path out = argv[1];
  ::setenv("XDG_DATA_HOME", (out / "profile").c_str(), 1);
  if (std::string_view(argv[2]) != "system") {
    auto host = dictation::capture::WaveHost::open(argv[2]);
    if (!host) {
      std::fprintf(stderr, "%s\n", host.error().c_str());
      return 1;
    }
    dictation::capture::set_host(*host);
  }
  dictation::Preferences preferences;
  // The held-F8 journey looks at the words while the recording runs: the longest silence wait
  // keeps it running through a slow decode on a busy machine. Streaming ends its utterances on 3.
  preferences.silence_seconds = streaming ? 3 : 16;
  if (streaming) preferences.engine = "streaming-en";
  if (auto saved = dictation::model::save_preferences(preferences); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  std::optional<dictation_test::InstalledWhisper> whisper;
  std::optional<dictation_test::InstalledStreaming> streaming_model;
  if (install) {
    dictation::model::set_source(window_program::speech_source());
  } else if (streaming) {
    const std::array<std::string, 4> files = dictation_test::streaming_model();
    if (!files[0].empty()) streaming_model.emplace(files);
  } else if (const std::string model = dictation_test::whisper_model(); !model.empty()) {
    whisper.emplace(model);
  }
  if (!install && !whisper && !streaming_model) {
    std::fprintf(stderr, "Cannot generate the speech model\n");
    return 1;
  }
  dictation_ui::use_service(dictation::Service::create({}));
  gui::WindowOptions options;
  options.title = "Dictation test";
  // An installation runs in the application's own first size, where the Voice dictation window
  // must fit with its progress rows.
  options.width = install ? 1380 : 900;
  options.height = install ? 850 : 760;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<DictationWindow>(out);
  });
  dictation_ui::use_service(nullptr);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
