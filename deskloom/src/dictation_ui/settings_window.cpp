// The Voice dictation window: edits a copy of the Voice preferences that the service takes only on
// "Save voice preferences" or "Install / reinstall selected model", and follows an installation.

#include <algorithm>
#include <optional>

#include <imgui_stdlib.h>

#include "dictation/gpu.hpp"
#include "dictation_ui/dictation_ui.hpp"
#include "theme/fitted_window.hpp"
#include "theme/gradients.hpp"
#include "theme/palette.hpp"

namespace dictation_ui {
namespace {

const ImVec4 kCyan(0 / 255.f, 237 / 255.f, 255 / 255.f, 1);
const ImVec4 kBody(212 / 255.f, 212 / 255.f, 218 / 255.f, 1);
const ImVec4 kRed(255 / 255.f, 128 / 255.f, 128 / 255.f, 1);
const ImVec4 kLabel(160 / 255.f, 160 / 255.f, 170 / 255.f, 1);
constexpr float kFieldWidth = 210;

// Wraps at the right edge of the content region, which is what a wrap position of 0 means. Both
// pushes are popped here, else every later widget would inherit the colour and the wrapping. The
// text is drawn unformatted, so a percent sign in it is harmless.
void small_print(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kLabel);
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Leaves the cursor in the second column, so the next widget the caller draws becomes this label's
// field. Call it only between BeginTable and EndTable of a two-column table.
void label_cell(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
}

// The widgets write straight into `edited`. Nothing reaches the service from here; settings_window
// carries the copy over to the next frame.
void input_section(dictation::Preferences& edited) {
  theme::tron_rule("INPUT", theme::CYAN);
  if (ImGui::BeginTable("voice-input", 2, ImGuiTableFlags_SizingFixedFit)) {
    label_cell("Dictation");
    ImGui::Checkbox("Enable voice dictation", &edited.enabled);
    label_cell("Push-to-talk");
    ImGui::SetNextItemWidth(84);
    // The preview shows the stored key whatever it is; a key outside the five offered is kept
    // until the user picks another, and no row is highlighted for it.
    if (ImGui::BeginCombo("##voice-push-key", edited.push_key.c_str())) {
      for (const char* key : {"F6", "F7", "F8", "F9", "F10"}) {
        if (ImGui::Selectable(key, edited.push_key == key)) edited.push_key = key;
      }
      ImGui::EndCombo();
    }
    ImGui::SameLine();
    ImGui::Checkbox("Ctrl", &edited.ctrl);
    ImGui::SameLine();
    ImGui::Checkbox("Shift", &edited.shift);
    ImGui::SameLine();
    ImGui::Checkbox("Alt", &edited.alt);
    ImGui::EndTable();
  }
  small_print(
      "Hold the shortcut while the draft has focus. Leaving the input, changing selection, hiding the page or "
      "disconnecting cancels the recording.");
}

void sending_section(dictation::Preferences& edited) {
  theme::tron_rule("SENDING", theme::VIOLET);
  ImGui::Checkbox("Send automatically when dictation finishes", &edited.auto_send);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Silence before auto-send");
  ImGui::SameLine();
  // The slider needs an int while the preference is narrower, so the value goes through a local
  // and is written back only when the slider reports a change.
  int silence = edited.silence_seconds;
  ImGui::SetNextItemWidth(160);
  if (ImGui::SliderInt("##voice-silence", &silence, 3, 16, "%d s")) {
    edited.silence_seconds = static_cast<std::uint8_t>(silence);
  }
  // Built after the slider, so the sentence names the new number in the same frame. to_string
  // promotes the small integer to int and prints digits, not a character.
  small_print("Recording ends after " + std::to_string(edited.silence_seconds) +
              " seconds without speech, then sends when automatic sending is on. Turn it off to review the draft "
              "first.");
}

void transcription_section(dictation::Preferences& edited) {
  theme::tron_rule("TRANSCRIPTION", theme::GREEN);
  // Read before the combo is drawn: a pick in this frame changes `edited.engine` but not this
  // flag, so the combo's own preview follows one frame later. Any engine other than "streaming-en"
  // is previewed as Whisper.
  const bool streaming = edited.engine == "streaming-en";
  if (ImGui::BeginTable("voice-transcription", 2, ImGuiTableFlags_SizingFixedFit)) {
    label_cell("Speech recognition");
    ImGui::SetNextItemWidth(kFieldWidth);
    if (ImGui::BeginCombo("##voice-engine", streaming ? "Live streaming · English" : "Whisper · multilingual")) {
      if (ImGui::Selectable("Live streaming · English", streaming)) edited.engine = "streaming-en";
      if (ImGui::Selectable("Whisper · multilingual", !streaming)) edited.engine = "whisper";
      ImGui::EndCombo();
    }
    // Tests the engine afresh, so the row comes or goes in the frame of the pick. Hiding it leaves
    // `edited.model` alone, and going back to Whisper finds the earlier model.
    if (edited.engine == "whisper") {
      label_cell("Model");
      ImGui::SetNextItemWidth(kFieldWidth);
      // Only the preview is shortened. The comparisons below and the installation use the full
      // stored id.
      const std::string shown = edited.model == "large-v3-turbo-q8_0" ? "large-v3-turbo" : edited.model;
      if (ImGui::BeginCombo("##voice-model", shown.c_str())) {
        if (ImGui::Selectable("base · 148 MB download", edited.model == "base")) edited.model = "base";
        if (ImGui::Selectable("small · 488 MB download", edited.model == "small")) edited.model = "small";
        if (ImGui::Selectable("large-v3-turbo · most accurate · 874 MB download",
                              edited.model == "large-v3-turbo-q8_0")) {
          edited.model = "large-v3-turbo-q8_0";
        }
        // Refers to the last item drawn, so it must stay directly behind the turbo row.
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Needs a GPU to keep up with live dictation; on a CPU it is slow.");
        ImGui::EndCombo();
      }
    }
    label_cell("Language");
    ImGui::SetNextItemWidth(kFieldWidth);
    ImGui::InputTextWithHint("##voice-language", "blank = engine default", &edited.language);
    label_cell("Microphone");
    ImGui::SetNextItemWidth(kFieldWidth);
    ImGui::InputTextWithHint("##voice-device", "blank = system default", &edited.device);
    ImGui::EndTable();
  }
  small_print(edited.engine == "streaming-en"
                  ? "Streaming processes audio continuously and supports English only. The model downloads "
                    "automatically on first use (73 MB)."
                  : "Whisper detects the language automatically, or use en, pt, ja, es, de, fr, zh. Setting your "
                    "language avoids misheard sentences on short clips. Larger models are more accurate; "
                    "large-v3-turbo needs a GPU to keep up.");
}

// Draws after transcription_section, so it installs and describes the engine picked in this same
// frame.
void install_row(State& state, const dictation::Preferences& edited) {
  const char* install = "Install / reinstall selected model";
  const float row = ImGui::GetContentRegionAvail().x;
  // The order matters: configure runs only on a click, and the installation is requested only if
  // it returns true.
  if (ImGui::Button(install) && state.configure(edited)) {
    // The streaming engine is installed under its engine name, Whisper under its model: engine
    // "whisper" with model "small" asks for "small". A refusal lands in `state.error`, which
    // settings_window draws further down beside the save button.
    auto job = service()->install(edited.engine == "streaming-en" ? std::string("streaming-en") : edited.model);
    if (job) state.install_job = std::move(*job);
    else state.error = job.error();
  }
  const std::string backend =
      edited.engine == "streaming-en" ? "Backend: CPU (streaming engine)" : "Backend: " + dictation::gpu::label();
  // Beside the button where the window is wide enough, else on a line of its own.
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width the button takes when drawn: its text plus the frame padding on both sides.
  const float button = ImGui::CalcTextSize(install).x + 2 * style.FramePadding.x;
  // With a button of 240, a spacing of 10 and a text of 180, a row of 430 or more keeps both on
  // one line.
  if (row >= button + style.ItemSpacing.x + ImGui::CalcTextSize(backend.c_str()).x) {
    ImGui::SameLine();
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(kLabel, "%s", backend.c_str());
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip(
        "Whisper runs on the GPU when this PC has a Vulkan-capable graphics driver, and on the CPU otherwise. The "
        "backend is confirmed when a model loads.");
  }
  // Each status is read once, so the phase, message and progress used below come from the same
  // reading.
  const dictation::Status view = service()->status();
  const std::optional<dictation::Status> job =
      state.install_job ? std::optional(state.install_job->status()) : std::nullopt;
  // A failed installation is the service's status too: it is said once, in red, as the
  // installation's.
  const bool failed = job && job->phase == "error";
  // If the job failed with "disk full" and the service reports the same text, only the job's line
  // appears; a different service error is shown as well.
  if (view.phase == "error" && !(failed && view.message == job->message)) {
    ImGui::TextColored(kRed, "%s", view.message.c_str());
  }
  if (failed) {
    ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    ImGui::TextWrapped("%s", job->message.c_str());
    ImGui::PopStyleColor();
  } else if (job) {
    // An installation that has not failed shows its message, then a bar and a cancel button while
    // busy, or its phase once it has ended.
    ImGui::TextUnformatted(job->message.c_str());
    if (job->busy()) {
      ImGui::ProgressBar(job->progress, ImVec2(-1, 0));
      // Cancelling goes through `state.install_job`, because `job` is only a status and not the
      // installation itself.
      if (ImGui::Button("Cancel download")) state.install_job->cancel();
    } else {
      ImGui::TextUnformatted(job->phase.c_str());
    }
  }
  small_print("Reconnect or change the default microphone before retrying a failed recording.");
}

}  // namespace

void settings_window(gui::Context&, State& state) {
  // The first frame starts from the service's preferences; later ones continue from `pending`,
  // which the end of this function refills.
  dictation::Preferences edited = state.pending ? *state.pending : service()->preferences();
  bool open = true;
  bool save = false;
  // It opens as tall as its content within the application's window, and scrolls inside when the
  // window is smaller; the user may resize it from there.
  constexpr const char* title = "Voice dictation###voice-dictation";
  theme::fit_next_window(title, 540, 340);
  // Begin returns false when the content need not be drawn; `save` then stays false. End is still
  // required, so it stands outside the block.
  if (ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse)) {
    // install_row reads this spacing in its width check. It is popped before End, inside the same
    // window.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 8));
    ImGui::TextColored(kCyan, "VOICE DICTATION");
    ImGui::TextColored(kBody, "Dictate into the selected input. Audio is transcribed on this device.");
    input_section(edited);
    sending_section(edited);
    transcription_section(edited);
    install_row(state, edited);
    theme::tron_rule("REMOTE VIEWERS", theme::AMBER);
    ImGui::Checkbox("Allow dictation from authenticated workspace viewers", &edited.allow_remote);
    small_print("Viewers send audio to this desktop and receive text only. No recording files or transcript logs are created.");
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
    // Only notes the click; validation and saving wait until the window is complete. An error from
    // saving therefore appears in the next frame.
    save = ImGui::Button("Save voice preferences");
    if (!state.error.empty()) {
      ImGui::SameLine();
      ImGui::TextColored(kRed, "%s", state.error.c_str());
    }
    ImGui::PopStyleVar();
  }
  ImGui::End();
  if (save) {
    // A complaint from validate is shown instead of saving, and configure is not called, so the
    // service is not handed the rejected values.
    if (auto invalid = edited.validate()) state.error = *invalid;
    else state.configure(edited);
  }
  state.settings_open = open;
  // Stored whether or not anything was saved, so unsaved edits, even invalid ones, survive to the
  // next frame.
  state.pending = edited;
}

}  // namespace dictation_ui
