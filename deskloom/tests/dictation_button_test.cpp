// The microphone button in headless frames: push-to-talk in the composer writes the words as they
// are recognised and sends them when dictation finishes, with a recording of speech played back as
// the microphone and a service of the test's own running the real whisper engine.

#include <gtest/gtest.h>

#include <SDL_keycode.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <sstream>
#include <thread>

#include "../../runtime/tests/https_server_support.hpp"
#include "console_test_support.hpp"
#include "dictation_rig_support.hpp"
#include "gui/headless.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_button_test {

namespace {

using namespace std::chrono_literals;

// The decoding threads run below the program's priority, and under the thread checker a short
// clip's decode beside a busy machine's other work takes minutes.
constexpr auto decode_wait = 300s;

using Rig = dictation_test::ButtonRig;

struct Composer {
  gui::HeadlessHost host{800, 400};
  console_test::Console console;
  structured_console::ConsoleView view;
  std::vector<std::string> sent;
  bool drawn = true;

  Composer() {
    view.dictation_target = dictation::Target::make(std::uint64_t{1}, std::uint64_t{7}, "agent-prompt", std::uint64_t{1});
    frame();
    host.click(200, 20, draw());  // focus the field
  }
  std::function<void()> draw() {
    return [this] {
      std::optional<dictation_ui::Frame> guard(std::in_place, host.context());
      if (drawn) {
        if (auto text = view.input_ui(host.context(), console, true, false)) sent.push_back(*text);
      }
      guard.reset();
    };
  }
  void frame() { host.frame(draw()); }
  dictation_ui::State& state() { return dictation_ui::state(host.context()); }
  std::string phase() { return state().job ? state().job->status().phase : "none"; }
  // Frames at a real pace until `done` holds.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      frame();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST(DictationButton, HoldingF8WritesWordsAsSpokenAndSendsWhenSpeechStops) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  Rig rig(dictation_test::speech_wav(3, 0.6), 16);
  Composer composer;
  composer.host.key_code(SDLK_F8, true);
  composer.frame();
  ASSERT_TRUE(composer.state().job) << composer.state().error;
  EXPECT_TRUE(composer.state().held);
  // Still held: words appear while the recording runs.
  ASSERT_TRUE(composer.frames_until([&] { return composer.console.draft == "Hello world."; }, decode_wait));
  EXPECT_EQ(composer.phase(), "recording");
  EXPECT_TRUE(composer.sent.empty());
  // Released: the recording ends, the text is final and sent once.
  composer.host.key_code(SDLK_F8, false);
  ASSERT_TRUE(composer.frames_until([&] { return !composer.sent.empty(); }, decode_wait));
  EXPECT_EQ(composer.sent, std::vector<std::string>{"Hello world."});
  for (int i = 0; i < 5; ++i) composer.frame();
  EXPECT_EQ(composer.sent.size(), 1u);
}

TEST(DictationButton, ShortcutModifiersFollowTheToolkitRule) {
  Rig rig(dictation_test::wav_bytes(48000, {{0.3, true}}));
  struct Case {
    std::uint16_t modifiers;
    bool ctrl;
    bool starts;
  };
  for (const Case c : {Case{gui::kCtrl, false, false}, Case{gui::kShift, false, true}, Case{0, true, false},
                       Case{gui::kCtrl, true, true}}) {
    dictation::Preferences preferences = rig.service->preferences();
    preferences.ctrl = c.ctrl;
    ASSERT_TRUE(rig.service->configure(preferences));
    Composer composer;
    composer.host.key_code(SDLK_F8, true, c.modifiers);
    composer.frame();
    EXPECT_EQ(composer.state().job != nullptr, c.starts) << c.modifiers << " ctrl=" << c.ctrl;
    composer.state().cancel();
    composer.host.key_code(SDLK_F8, false, c.modifiers);
    composer.frame();
    // The cancelled job frees the slot: a reservation taken and dropped at once shows it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!rig.service->reserve("recording", 1s) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
}

TEST(DictationButton, NotDrawnCancelsAndDisabledOpensTheWindow) {
  Rig rig(dictation_test::wav_bytes(48000, {{3.0, true}}));
  Composer composer;
  composer.host.key_code(SDLK_F8, true);
  composer.frame();
  ASSERT_TRUE(composer.frames_until([&] { return composer.phase() == "recording"; }));
  auto job = composer.state().job;
  composer.drawn = false;  // another agent's composer is drawn instead
  composer.frame();
  EXPECT_EQ(job->status().phase, "cancelled");
  EXPECT_FALSE(composer.state().job);
  composer.host.key_code(SDLK_F8, false);
  composer.drawn = true;
  composer.frame();

  dictation::Preferences off = rig.service->preferences();
  off.enabled = false;
  ASSERT_TRUE(rig.service->configure(off));
  composer.host.click(200, 20, composer.draw());
  composer.host.key_code(SDLK_F8, true);
  composer.frame();
  EXPECT_TRUE(composer.state().settings_open);
  EXPECT_FALSE(composer.state().job);
}

TEST(DictationButton, TerminalLineGetsOneLineAndTwoButtonsShareOnlyTheError) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  Rig rig(dictation_test::speech_wav(1.5));
  gui::HeadlessHost host(800, 300);
  std::string line = "ls";
  std::string other;
  bool send = false;
  const auto terminal = dictation::Target::make(std::uint64_t{1}, std::uint64_t{9}, "terminal-line", std::uint64_t{9});
  const auto prompt = dictation::Target::make(std::uint64_t{1}, std::uint64_t{7}, "agent-prompt", std::uint64_t{1});
  dictation::Status other_status;
  ImVec2 button;
  const auto draw = [&] {
    dictation_ui::Frame guard(host.context());
    ImGui::InputText("##line", &line);
    const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    button = ImVec2(rect.Max.x - 10, rect.Max.y - 8);  // inside the button 3 points from the corner
    auto microphone = dictation_ui::microphone(host.context(), line, terminal, true, ImGui::IsItemActive(), rect);
    send = send || microphone.send;
    ImGui::InputText("##other", &other);
    const ImRect other_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    dictation_ui::microphone(host.context(), other, prompt, true, false, other_rect);
    other_status = dictation_ui::state(host.context()).status_of(prompt);
  };
  host.frame(draw);
  host.frame(draw);
  host.click(button.x, button.y, draw);
  auto& state = dictation_ui::state(host.context());
  ASSERT_TRUE(state.job) << state.error;
  const auto until = std::chrono::steady_clock::now() + decode_wait;
  while (!send && std::chrono::steady_clock::now() < until) {
    host.frame(draw);
    EXPECT_EQ(other_status.phase, "idle");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(send);
  EXPECT_EQ(line, "ls Hello world.");
  EXPECT_TRUE(other.empty());
}

// The Voice dictation window is drawn once a frame, however many inputs draw a microphone, and
// stays open on a page without any.
TEST(DictationButton, TheVoiceWindowIsDrawnOnceWhateverTheNumberOfButtons) {
  gui::HeadlessHost host(1000, 900);
  dictation_ui::state(host.context()).settings_open = true;
  std::vector<std::string> texts(3);
  std::optional<float> content;
  for (int buttons : {1, 0, 3, 1}) {
    for (int frame = 0; frame < 3; ++frame) {
      host.frame([&] {
        dictation_ui::Frame guard(host.context());
        for (int i = 0; i < buttons; ++i) {
          ImGui::PushID(i);
          ImGui::InputText("##input", &texts[i]);
          const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
          const auto target = dictation::Target::make(std::uint64_t{1}, std::uint64_t(10 + i), "agent-prompt",
                                                      std::uint64_t{1});
          dictation_ui::microphone(host.context(), texts[i], target, true, false, rect);
          ImGui::PopID();
        }
      });
    }
    ImGuiWindow* window = ImGui::FindWindowByName("Voice dictation###voice-dictation");
    ASSERT_NE(window, nullptr) << buttons;
    EXPECT_TRUE(window->WasActive) << buttons;
    if (!content) content = window->ContentSize.y;
    EXPECT_EQ(window->ContentSize.y, *content) << buttons << " buttons";
  }
}

// The Voice dictation window fits the application's window at its first size and at the smallest
// the window can be: all of it inside, its rows scrolling inside it, the last button reachable
// whole at the bottom and the backend line whole within its width, for either engine.
TEST(DictationVoiceWindow, FitsTheApplicationWindowAndScrollsInside) {
  struct Case {
    ImVec2 display;
    std::string_view engine;
  };
  const Case cases[] = {{ImVec2(1380, 850), "streaming-en"}, {ImVec2(1380, 850), "whisper"},
                        {ImVec2(960, 600), "streaming-en"}, {ImVec2(960, 600), "whisper"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " in " + std::to_string(int(c.display.x)) + "x" + std::to_string(int(c.display.y)));
    gui::HeadlessHost host(c.display.x, c.display.y);
    auto& state = dictation_ui::state(host.context());
    state.settings_open = true;
    dictation::Preferences preferences = dictation_ui::service()->preferences();
    preferences.engine = std::string(c.engine);
    state.pending = preferences;
    const auto draw = [&] { dictation_ui::Frame guard(host.context()); };
    for (int i = 0; i < 4; ++i) host.frame(draw);
    ImGuiWindow* window = ImGui::FindWindowByName("Voice dictation###voice-dictation");
    ASSERT_NE(window, nullptr);
    const ImRect display(ImVec2(0, 0), c.display);
    EXPECT_TRUE(display.Contains(window->Rect())) << window->Pos.x << "," << window->Pos.y << " " << window->Size.x
                                                  << "x" << window->Size.y;
    // Scrolled to the bottom, the last button and the backend line lie whole inside the window.
    ImGui::SetScrollY(window, window->ScrollMax.y);
    for (int i = 0; i < 2; ++i) host.frame(draw);
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    bool saw_save = false, saw_backend = false;
    std::istringstream lines(screen);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string text = line.substr(0, line.find('\t'));
      float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      if (std::sscanf(line.c_str() + text.size(), "\t%f\t%f\t%f\t%f", &x0, &y0, &x1, &y1) != 4) continue;
      const bool inside = window->InnerClipRect.Contains(ImRect(x0, y0, x1, y1));
      if (text.find("Save voice preferences") != std::string::npos) saw_save = inside;
      if (text.find("Backend:") != std::string::npos) saw_backend = inside;
    }
    EXPECT_TRUE(saw_save) << screen;
    EXPECT_TRUE(saw_backend) << screen;
  }
}

// The Voice dictation window in headless frames.
struct VoiceWindow {
  gui::HeadlessHost host{1000, 900};

  VoiceWindow() { dictation_ui::state(host.context()).settings_open = true; }
  std::function<void()> draw() {
    return [this] {
      // The guard draws the window when it is dropped.
      dictation_ui::Frame guard(host.context());
      // Tall enough that every row shows without scrolling, so the button finder can reach it.
      if (ImGui::FindWindowByName("Voice dictation###voice-dictation") != nullptr) {
        ImGui::SetWindowPos("Voice dictation###voice-dictation", ImVec2(10, 10));
        ImGui::SetWindowSize("Voice dictation###voice-dictation", ImVec2(440, 880));
      }
    };
  }
  // Where the window's button `label` is drawn, found by moving the pointer down the window until
  // the button is the hovered item; nothing when the window does not draw it.
  std::optional<ImVec2> button(const char* label) {
    host.frame(draw());
    ImGuiWindow* window = ImGui::FindWindowByName("Voice dictation###voice-dictation");
    if (window == nullptr) return std::nullopt;
    const ImGuiID id = window->GetID(label);
    for (float y = window->Pos.y; y < window->Pos.y + window->Size.y; y += 3) {
      const ImVec2 at(window->Pos.x + 40, y);
      host.move_mouse(at.x, at.y);
      host.frame(draw());
      if (ImGui::GetCurrentContext()->HoveredIdPreviousFrame == id) return at;
    }
    return std::nullopt;
  }
  bool click(const char* label) {
    auto at = button(label);
    if (at) host.click(at->x, at->y, draw());
    return at.has_value();
  }
};

// Installing from a loopback model host: "Cancel download" stops it with no partial file and the
// old model kept; a second installation puts the verified model in place.
TEST(DictationVoiceWindow, InstallsFromTheHostAndCancellingLeavesNoPartialFile) {
  dictation_test::ProfileHome home;
  https_test::DocumentServer server;
  const std::string model = dictation_test::hello_world_model();
  ASSERT_FALSE(model.empty());
  server.body_file("model.bin", model);
  dictation::model::Source source = dictation::model::release_source();
  source.base_url = server.address();
  source.trust_anchors = server.authority();
  source.whisper[0] = {"base", base::sha256_hex(model), model.size()};
  dictation::model::set_source(source);
  const std::string path = "/" + source.whisper_repository + "/resolve/" + source.whisper_revision + "/ggml-base.bin";
  https_test::Route slow;
  slow.body_file = "model.bin";
  slow.ranges = "yes";
  slow.pause_after = 1 << 20;
  slow.pause_seconds = 2.0;
  server.route(path, slow);
  const std::filesystem::path folder = *dictation::model::directory();
  file_test::write_file(folder / "ggml-base.bin", "old model");
  auto service = dictation::Service::create({});
  while (!service->ready()) std::this_thread::sleep_for(5ms);
  dictation_ui::use_service(service);
  const auto partial_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const auto frames_until = [&](VoiceWindow& window, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + decode_wait;
    while (!done() && std::chrono::steady_clock::now() < until) {
      window.host.frame(window.draw());
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };

  VoiceWindow window;
  auto& state = dictation_ui::state(window.host.context());
  ASSERT_TRUE(window.click("Install / reinstall selected model"));
  ASSERT_TRUE(state.install_job) << state.error;
  ASSERT_TRUE(frames_until(window, [&] { return state.install_job->status().progress > 0.0f; }));
  ASSERT_TRUE(window.click("Cancel download"));
  ASSERT_TRUE(frames_until(window, [&] { return !state.install_job->status().busy(); }));
  EXPECT_EQ(state.install_job->status().phase, "cancelled");
  // The window says "cancelled" at once; the download stops at its next piece and removes its
  // temporary file, after which the service takes a new installation.
  EXPECT_TRUE(frames_until(window, [&] { return partial_files().empty(); })) << partial_files()[0];
  EXPECT_EQ(file_test::read_file(folder / "ggml-base.bin"), "old model");

  https_test::Route quick;
  quick.body_file = "model.bin";
  quick.ranges = "yes";
  server.route(path, quick);
  const std::shared_ptr<dictation::Job> cancelled = state.install_job;
  ASSERT_TRUE(frames_until(window, [&] {
    if (state.install_job == cancelled) {
      state.error.clear();
      window.click("Install / reinstall selected model");
    }
    return state.install_job != cancelled;
  })) << state.error;
  ASSERT_TRUE(frames_until(window, [&] { return !state.install_job->status().busy(); }));
  EXPECT_NE(state.install_job->status().phase, "error") << state.install_job->status().message;
  EXPECT_EQ(file_test::read_file(folder / "ggml-base.bin"), model);
  EXPECT_TRUE(partial_files().empty());

  dictation_ui::use_service(nullptr);
  service.reset();
  dictation::model::set_source(dictation::model::release_source());
}

// An installation that fails is said once, whichever engine it was for: the service's status,
// which holds the same failure, is not said again, nor the job's bare phase.
TEST(DictationVoiceWindow, AFailedInstallationIsSaidOnce) {
  dictation_test::ProfileHome home;
  constexpr std::string_view failure = "Downloaded model failed integrity verification";
  dictation::Service::Options options;
  options.engines.install = [&](const std::string&, dictation::Job&) { return base::Status(base::fail(std::string(failure))); };
  options.engines.prepare_streaming = [&](dictation::Job&, bool) { return base::Status(base::fail(std::string(failure))); };
  auto service = dictation::Service::create(std::move(options));
  while (!service->ready()) std::this_thread::sleep_for(5ms);
  dictation_ui::use_service(service);
  {
    VoiceWindow window;
    auto& state = dictation_ui::state(window.host.context());
    ASSERT_TRUE(window.click("Install / reinstall selected model"));
    ASSERT_TRUE(state.install_job) << state.error;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((state.install_job->status().busy() || service->status().phase != "error") &&
           std::chrono::steady_clock::now() < until) {
      window.host.frame(window.draw());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(state.install_job->status().phase, "error");
    window.host.frame(window.draw());
    window.host.frame(window.draw());
    screen_text::ScreenText reader;
    const std::string screen = reader.read();
    // The window's runs of text, the rows of a wrapped sentence joined by single spaces.
    std::string said;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
      const std::string text = line.substr(0, line.find('\t'));
      EXPECT_NE(text, "error") << screen;
      said += text + " ";
    }
    std::size_t times = 0;
    for (std::size_t at = said.find(failure); at != std::string::npos; at = said.find(failure, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << screen;
  }
  dictation_ui::use_service(nullptr);
  service.reset();
}

}  // namespace
}  // namespace dictation_button_test
