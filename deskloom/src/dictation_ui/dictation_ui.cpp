/*
 * Lets an input be dictated into: a key press or button click starts a job, and its text flows
 * into the input's string frame by frame. `microphone` handles the key first, then copies text
 * through `write_text`, draws the button, acts on a click and finally decides whether to ask for
 * sending. All buttons share one `State`, kept in the GUI memory, whose `target` names the owning
 * input. `Frame` clears `seen` before drawing and checks it afterwards, so it must enclose every
 * `microphone` call of the frame.
 */
#include "dictation_ui/dictation_ui.hpp"

#include <SDL_keycode.h>

#include <algorithm>
#include <mutex>

#include "base/text.hpp"
#include "gui/input_events.hpp"
#include "gui/key_presses.hpp"

namespace dictation_ui {
namespace {

// The one identity under which the window's dictation state lives in the GUI memory.
constexpr std::uint32_t kStateId = 0x6d1c7a7e;
// Delays passed to `request_repaint_after`. Jobs and reveals advance without any user input, so
// the next frame has to be asked for; the reveal has the shortest delay because its text grows
// from frame to frame.
constexpr double kRevealRepaint = 0.016;
constexpr double kBusyRepaint = 0.1;
constexpr double kSettingsRepaint = 0.15;

// Allocated on first use and never deleted, as is the slot below, so code that still runs during
// program exit does not meet a destroyed mutex or pointer.
std::mutex& service_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<dictation::Service>& service_slot() {
  static auto* slot = new std::shared_ptr<dictation::Service>;
  return *slot;
}

// The SDL key code of the push-to-talk key; any other name means F8.
int push_key(const std::string& name) {
  if (name == "F6") return SDLK_F6;
  if (name == "F7") return SDLK_F7;
  if (name == "F9") return SDLK_F9;
  if (name == "F10") return SDLK_F10;
  return SDLK_F8;
}

// Takes this frame's presses of the key whose modifiers match, so the field never sees them.
bool take_press(gui::InputEvents& events, int code, const gui::ModifierRule& rule) {
  // The loop runs on after a match, so a second press in the same frame is consumed too.
  // Auto-repeat of a held key is not a new press.
  bool taken = false;
  for (gui::InputEvent& e : events.all()) {
    if (e.kind == gui::EventKind::Key && e.pressed && !e.repeat && !e.consumed && e.key == code && rule(e.modifiers)) {
      e.consumed = true;
      taken = true;
    }
  }
  return taken;
}

// The key went up this frame. Both hosts record every release in the frame's events, whichever
// widget has the focus, so a release after the focus moved still ends the recording.
bool released_now(const gui::InputEvents& events, int code) {
  // Modifiers are not compared: with Ctrl+F9, letting go of Ctrl before F9 must still end the
  // recording.
  for (const gui::InputEvent& e : events.all()) {
    if (e.kind == gui::EventKind::Key && !e.pressed && e.key == code) return true;
  }
  return false;
}

// Ctrl must match exactly; Shift and Alt must be held when asked for and are ignored otherwise.
gui::ModifierRule shortcut_rule(const dictation::Preferences& preferences) {
  // The flags are captured by value, so the rule does not depend on `preferences` staying alive.
  // With only Shift set, Shift+F8 and Shift+Alt+F8 match, while Ctrl+Shift+F8 does not.
  return [ctrl = preferences.ctrl, shift = preferences.shift, alt = preferences.alt](std::uint16_t held) {
    if (((held & gui::kCtrl) != 0) != ctrl) return false;
    if (shift && (held & gui::kShift) == 0) return false;
    if (alt && (held & gui::kAlt) == 0) return false;
    return true;
  };
}

ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

// `pending` restarts from the given preferences, replacing whatever an earlier opening left in it.
void open_settings(State& state, const dictation::Preferences& preferences) {
  state.settings_open = true;
  state.pending = preferences;
}

void draw_glyph(ImDrawList* list, ImVec2 c, float size, const dictation::Status& status, bool error) {
  const ImU32 grey = rgb(215, 215, 215);
  if (status.phase == "recording") {
    list->AddRectFilled(ImVec2(c.x - 5.5f, c.y - 5.5f), ImVec2(c.x + 5.5f, c.y + 5.5f), rgb(255, 110, 100), 2.0f);
  } else {
    list->AddRect(ImVec2(c.x - 3.5f, c.y - 9), ImVec2(c.x + 3.5f, c.y + 3), grey, 4.0f, 0, 1.6f);
    const ImVec2 cradle[] = {{c.x - 6, c.y - 1}, {c.x - 6, c.y + 3}, {c.x - 3, c.y + 6},
                             {c.x + 3, c.y + 6}, {c.x + 6, c.y + 3}, {c.x + 6, c.y - 1}};
    list->AddPolyline(cradle, 6, grey, 0, 1.5f);
    list->AddLine(ImVec2(c.x, c.y + 6), ImVec2(c.x, c.y + 10), grey, 1.5f);
    if (status.busy()) list->AddCircle(c, 0.48f * size, rgb(235, 180, 70), 0, 2.0f);
  }
  (void)error;
}

// Step 6: the job's new text into the input, revealed gradually while the user still speaks.
bool write_text(gui::Context& context, State& state, std::string& text, const dictation::Target& target,
                const dictation::Status& status) {
  const double now = ImGui::GetTime();
  // New text becomes the reveal's goal. Without new text there is still work while the reveal lags
  // behind; once both strings agree the frame can stop here.
  if (auto taken = state.job ? state.job->take_text() : std::nullopt) {
    state.reveal.set(std::move(*taken), now);
  } else if (state.reveal.shown == state.reveal.full) {
    return false;
  }
  // Once a draft has been written, any difference from `live.written` means something else changed
  // the input, normally the user typing.
  const bool edited = state.live.base && text != state.live.written;
  // Gradual reveal is only for speech in progress. After the key is released, the phase moves on
  // or the user edits, the whole text is due at once.
  const bool immediate = edited || state.released || status.phase != "recording";
  const std::string revealed(state.reveal.advance(immediate, now));
  bool changed = false;
  if (edited) {
    state.live.finish_on_edit(text, revealed, target.terminal());
    // The job is dropped so that later results cannot overwrite what the user typed. This path
    // returns false.
    state.cancel();
  } else if (auto updated = state.live.update(text, revealed, target.terminal()); updated) {
    state.auto_send_ready = !base::text::is_blank(revealed);
    state.error.clear();
    changed = true;
  } else {
    // `cancel` keeps `error`, so the reason stays visible on the button after the job is gone.
    state.cancel();
    state.error = updated.error();
  }
  if (state.reveal.shown != state.reveal.full) context.request_repaint_after(kRevealRepaint);
  return changed;
}

std::string tooltip(const State& state, const dictation::Status& status, const dictation::Preferences& preferences) {
  const std::string& message = state.error.empty() ? status.message : state.error;
  if (!message.empty()) return message + "\nRight-click for Voice settings";
  return "Dictate · " + preferences.push_key + " · right-click for Voice settings";
}

}  // namespace

void use_service(std::shared_ptr<dictation::Service> service) {
  std::lock_guard lock(service_mutex());
  service_slot() = std::move(service);
}

// Returns a shared pointer, so a caller's service outlives a swap by `use_service`. Setting a null
// one brings the global service back. The lock is released before `dictation::global` is called.
std::shared_ptr<dictation::Service> service() {
  {
    std::lock_guard lock(service_mutex());
    if (service_slot()) return service_slot();
  }
  return dictation::global();
}

State& state(gui::Context& context) {
  // The memory holds a pointer to the state, so the returned reference names the `State` object
  // itself and not the memory's entry.
  auto& shared = context.memory().get_or<std::shared_ptr<State>>(kStateId, std::make_shared<State>());
  return *shared;
}

void State::start(const dictation::Target& for_target) {
  // Stops any earlier job first, whichever input owned it; this keeps recordings to one at a time.
  // It also clears `held`, so a start by key must set `held` afterwards.
  cancel();
  error.clear();
  live = {};
  reveal = {};
  released = false;
  target = for_target;
  // The caller checked ownership before this input became the target. Without this mark the frame
  // guard would cancel the new recording at the end of the same frame.
  seen = true;
  auto recording = service()->record();
  if (recording) job = std::move(*recording);
  else error = recording.error();
}

// Safe to repeat: the job is taken out of the state before it is told to cancel, so a second call
// finds none. `target`, `error` and the text already written stay.
void State::cancel() {
  auto_send_ready = false;
  held = false;
  if (auto taken = std::exchange(job, nullptr)) taken->cancel();
}

bool State::configure(const dictation::Preferences& preferences) {
  error.clear();
  auto configured = service()->configure(preferences);
  if (!configured) error = configured.error();
  return configured.has_value();
}

dictation::Status State::status_of(const dictation::Target& for_target) const {
  if (target && *target == for_target && job) return job->status();
  return dictation::Status::at("idle", "");
}

Frame::Frame(gui::Context& context) : context_(context) { state(context).seen = false; }

Frame::~Frame() {
  State& shared = state(context_);
  const bool focused = !ImGui::GetIO().AppFocusLost;
  if (shared.target && (!shared.seen || !focused)) {
    shared.cancel();
    shared.target.reset();
  }
  // Read after the cancellation above, which empties `job`, so a recording just stopped asks for
  // no more frames.
  if (shared.job && shared.job->status().busy()) context_.request_repaint_after(kBusyRepaint);
  // Once per frame, however many inputs draw a button, and still while none does.
  if (shared.settings_open) {
    context_.request_repaint_after(kSettingsRepaint);
    settings_window(context_, shared);
  }
}

Microphone microphone(gui::Context& context, std::string& text, dictation::Target target, bool accepts_text,
                      bool focused, const ImRect& rect) {
  // The button lies inside the input just drawn, which must let it take the pointer.
  ImGui::SetItemAllowOverlap();
  State& shared = state(context);
  Microphone out;
  const bool owns = shared.target && *shared.target == target;
  // An input that is drawn but refuses text stays the owner and loses only its job.
  if (owns) {
    shared.seen = true;
    if (!accepts_text) shared.cancel();
  }
  const dictation::Preferences preferences = service()->preferences();
  const int key = push_key(preferences.push_key);

  // `take_press` comes last because it consumes the event: an unfocused or read-only input must
  // leave the key for others. A press during a busy dictation is swallowed without starting
  // another.
  if (focused && accepts_text && take_press(context.events(), key, shortcut_rule(preferences))) {
    out.changed = true;
    if (!preferences.enabled) {
      open_settings(shared, preferences);
    } else if (!shared.status_of(target).busy()) {
      shared.start(target);
      shared.held = true;
    }
  }
  // Ownership is tested again because the press above may just have claimed the target. A press
  // and release within one frame thus starts the recording and finishes it at once.
  if (shared.target && *shared.target == target && shared.held && released_now(context.events(), key)) {
    shared.held = false;
    shared.released = true;
    if (shared.job) shared.job->finish_recording();
  }

  dictation::Status status = shared.status_of(target);
  if (status.busy()) out.changed = true;
  const bool mine = shared.target && *shared.target == target;
  if (mine && accepts_text &&
      (status.phase == "recording" || status.phase == "transcribing" || status.phase == "done")) {
    if (write_text(context, shared, text, target, status)) out.changed = true;
    // Writing may have cancelled the job. Its status is then "idle", which keeps the "done" step
    // below from sending the text.
    status = shared.status_of(target);
  }

  // The button: a square inside the input, 3 points from its right and bottom edges.
  const float size = std::clamp(rect.GetHeight(), 18.0f, 30.0f);
  const ImVec2 min(rect.Max.x - size - 3, rect.Max.y - size - 3);
  const ImVec2 max(rect.Max.x - 3, rect.Max.y - 3);
  ImGui::PushID("dictation-microphone");
  // The target's three strings keep the button and its popup distinct when several inputs in one
  // window each draw a microphone.
  ImGui::PushID(target.workspace.c_str());
  ImGui::PushID(target.entity.c_str());
  ImGui::PushID(target.input.c_str());
  // The button is placed by hand, so the layout cursor is put back afterwards and later widgets
  // stay where they would have been.
  const ImVec2 restore = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(min);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
  ImGui::BeginDisabled(!accepts_text);
  const bool clicked = ImGui::Button("##microphone", ImVec2(size, size));
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  const bool error_dot = status.phase == "error" || !shared.error.empty();
  draw_glyph(list, centre, size, status, error_dot);
  if (error_dot) list->AddCircleFilled(ImVec2(max.x - 3, min.y + 3), 3.0f, rgb(255, 128, 128));
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", tooltip(shared, status, preferences).c_str());
  }
  // The popup attaches to the last submitted item, so no other widget may come between the button
  // and this call.
  if (ImGui::BeginPopupContextItem("dictation-menu")) {
    if (ImGui::Button("Voice settings")) {
      open_settings(shared, preferences);
      ImGui::CloseCurrentPopup();
    }
    if (status.busy() && ImGui::Button("Cancel dictation")) {
      shared.cancel();
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();
  ImGui::SetCursorScreenPos(restore);

  // A click ends a recording but keeps its result, cancels any other busy phase, and otherwise
  // starts one. A start by click leaves `held` false, so releasing the push-to-talk key does not
  // end it.
  if (clicked && accepts_text) {
    out.changed = true;
    if (status.phase == "recording") {
      shared.held = false;
      shared.released = true;
      if (shared.job) shared.job->finish_recording();
    } else if (status.busy()) {
      shared.cancel();
    } else if (preferences.enabled) {
      shared.start(target);
    } else {
      open_settings(shared, preferences);
    }
    status = shared.status_of(target);
  }

  if (status.busy()) context.request_repaint_after(kBusyRepaint);

  if (status.phase == "done") {
    const bool wanted = service()->preferences().auto_send && shared.auto_send_ready;
    // Cleared as soon as it is read, so later frames in which the job still reports "done" do not
    // ask to send again.
    shared.auto_send_ready = false;
    // Text that differs from the last written draft was changed by hand and is left for the user
    // to send.
    const bool untouched = !shared.live.base || text == shared.live.written;
    out.send = wanted && accepts_text && shared.target && *shared.target == target && shared.error.empty() &&
               !base::text::is_blank(text) && untouched;
  }
  return out;
}

bool busy(gui::Context& context, const dictation::Target& target) {
  State& shared = state(context);
  if (!shared.target || *shared.target != target) return false;
  return shared.status_of(target).busy();
}

}  // namespace dictation_ui
