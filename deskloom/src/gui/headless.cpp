/*
 * Drives a toolkit context by hand, with no window or renderer behind it. Pointer calls write the
 * toolkit's IO state, keys, text and the wheel go both there and into the context's event list,
 * and `raw_frame` runs the frame that reads them and then empties the list. Input must therefore
 * be given before the frame meant to see it. Requests the views make of the desktop end in the
 * shell's record, and copying and pasting pass through the same shell.
 */
#include "gui/headless.hpp"

#include "gui/event_batch.hpp"
#include "gui/field_edit.hpp"
#include "gui/paste_delivery.hpp"
#include "gui/root_window.hpp"
#include "gui/touch_events.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_keycode.h>

namespace gui {
namespace {

// The SDL key code of each named key, in the order of the enumeration.
constexpr int kKeyCode[] = {SDLK_TAB,    SDLK_RETURN, SDLK_SPACE,  SDLK_ESCAPE, SDLK_LEFT,     SDLK_RIGHT,
                            SDLK_UP,     SDLK_DOWN,   SDLK_BACKSPACE, SDLK_DELETE, SDLK_HOME,   SDLK_END,
                            SDLK_PAGEUP, SDLK_PAGEDOWN, SDLK_INSERT, SDLK_a,      SDLK_c,        SDLK_f,
                            SDLK_v,      SDLK_x,      SDLK_y,      SDLK_z};

// The enumerator's value is the table index, so a new key needs its code at the same position in
// both: `Key::Insert` is 14 and picks SDLK_INSERT.
int code_of(Key key) { return kKeyCode[static_cast<int>(key)]; }

// The toolkit's key array (512 entries) is indexed by SDL key code: ASCII codes as they are,
// codes made from a scan code after them, other characters folded into the rest.
int index_of_code(int code) {
  if (code >= 0 && code < 128) return code;
  // Slots 128 to 427. SDLK_LEFT is scan code 80 with the mask bit set, so it lands on 208.
  if ((code & SDLK_SCANCODE_MASK) != 0) return 128 + ((code & ~SDLK_SCANCODE_MASK) % 300);
  // Slots 428 to 511, where characters may share one: code 233 leaves 65 and lands on 493.
  return 428 + (code % 84);
}

// The toolkit looks its named keys up through these pairs. Both the key map and `key_code` go
// through `index_of_code`, so a press sets the very slot the toolkit reads. F has no pair: its
// press reaches the views, but no toolkit key.
const std::pair<ImGuiKey, int> kToolkitKeys[] = {
    {ImGuiKey_Tab, SDLK_TAB},           {ImGuiKey_LeftArrow, SDLK_LEFT},  {ImGuiKey_RightArrow, SDLK_RIGHT},
    {ImGuiKey_UpArrow, SDLK_UP},        {ImGuiKey_DownArrow, SDLK_DOWN},  {ImGuiKey_PageUp, SDLK_PAGEUP},
    {ImGuiKey_PageDown, SDLK_PAGEDOWN}, {ImGuiKey_Home, SDLK_HOME},       {ImGuiKey_End, SDLK_END},
    {ImGuiKey_Insert, SDLK_INSERT},     {ImGuiKey_Delete, SDLK_DELETE},   {ImGuiKey_Backspace, SDLK_BACKSPACE},
    {ImGuiKey_Space, SDLK_SPACE},       {ImGuiKey_Enter, SDLK_RETURN},    {ImGuiKey_Escape, SDLK_ESCAPE},
    {ImGuiKey_KeyPadEnter, SDLK_KP_ENTER}, {ImGuiKey_A, SDLK_a},          {ImGuiKey_C, SDLK_c},
    {ImGuiKey_V, SDLK_v},               {ImGuiKey_X, SDLK_x},             {ImGuiKey_Y, SDLK_y},
    {ImGuiKey_Z, SDLK_z}};

// One atlas for every headless context in the process: baking fonts is the slow part of
// starting a context, and the atlas is read-only once built. Nothing is drawn, so its pixels
// go at once. A host whose views add glyphs bakes an atlas of its own.
ImFontAtlas& shared_atlas(Fonts& fonts) {
  // Built on the first call and kept for the life of the process, because the contexts made with
  // it point to it without owning it.
  static ImFontAtlas* atlas = nullptr;
  static Fonts* baked = nullptr;
  static Fonts copy;
  if (!atlas) {
    atlas = new ImFontAtlas();
    copy.build(*atlas, 1.0f);
    atlas->ClearTexData();
    baked = &copy;
  }
  fonts = *baked;
  return *atlas;
}

}  // namespace

// Carries nothing out: each request is counted or stored for the caller to inspect.
class HeadlessHost::Shell final : public WindowShell {
 public:
  ShellRecord record;
  void minimise() override { ++record.minimised; }
  void toggle_maximise() override {
    ++record.maximise_toggles;
    record.maximised = !record.maximised;
  }
  bool is_maximised() const override { return record.maximised; }
  void close() override { ++record.closes; }
  void begin_drag() override { ++record.drags; }
  void begin_resize(ResizeDirection d) override { record.resizes.push_back(d); }
  void add_drag_region(Rect r) override { record.drag_regions.push_back(r); }
  void add_resize_region(ResizeDirection d, Rect r) override { record.resize_regions.push_back({d, r}); }
  void copy_text(const std::string& text) override {
    record.copied.push_back(text);
    record.clipboard = text;
  }
  // The unreadable case is tested first, so it wins when `clipboard_late` is set too, and
  // `clipboard_no_text` counts only with it. A late clipboard gives an empty text marked pending.
  ClipboardText clipboard_text() override {
    if (record.clipboard_unreadable) return ClipboardText{{}, true, record.clipboard_no_text};
    if (record.clipboard_late) {
      ClipboardText read;
      read.pending = true;
      return read;
    }
    return ClipboardText{record.clipboard};
  }
  ClipboardText press_paste() { return delivery.press(clipboard_text()); }
  // Shared by key presses, the toolkit's fields, late answers and the end of each frame, so one
  // object follows a paste all the way.
  PasteDelivery delivery;
  base::Status open_url(std::string_view url) override {
    record.opened.emplace_back(url);
    return base::ok();
  }
};

HeadlessHost::HeadlessHost(float width, float height) : shell_(std::make_unique<Shell>()) {
  Fonts fonts;
  ImFontAtlas& atlas = shared_atlas(fonts);
  // The caller's current context is put back at the end, so making a host does not redirect
  // toolkit calls meant for another.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  use_wiping_toolkit_memory();
  ImGuiContext* imgui = ImGui::CreateContext(&atlas);
  context_ = std::make_unique<Context>(imgui, *shell_, false, Waker::headless());
  context_->fonts() = fonts;
  ImGui::SetCurrentContext(imgui);
  ImGuiIO& io = ImGui::GetIO();
  // With no file names the toolkit neither loads nor saves settings, so one run cannot influence
  // the next.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // A blinking caret would keep an idle window drawing: a window that draws only when something
  // changes shows it steady.
  io.ConfigInputTextCursorBlink = false;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  // As the window's OpenGL 3.3 renderer: a draw list may hold more than 65,536 vertices (a large
  // terminal screen does), split by vertex offsets rather than refused.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.FontDefault = fonts.font(Family::Proportional, 14.5f);
  for (const auto& [toolkit, code] : kToolkitKeys) io.KeyMap[toolkit] = index_of_code(code);
  // The toolkit's value for no pointer: nothing is hovered until `move_mouse`.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  // The toolkit's fields copy and paste through the shell, as in the window.
  io.ClipboardUserData = shell_.get();
  // The toolkit takes plain function pointers, so the lambda captures nothing and finds the shell
  // through `ClipboardUserData`.
  io.GetClipboardTextFn = [](void* shell) {
    auto* held = static_cast<Shell*>(shell);
    return held->delivery.field_reads(held->clipboard_text());
  };
  io.SetClipboardTextFn = [](void* shell, const char* text) { static_cast<Shell*>(shell)->copy_text(text); };
  ImGui::SetCurrentContext(previous);
}

// The context wraps the toolkit's, so it goes first. The shell and the host's own atlas are
// members, destroyed after this body, and so outlive the toolkit context that points to them.
HeadlessHost::~HeadlessHost() {
  ImGuiContext* imgui = context_->imgui();
  context_.reset();
  ImGui::DestroyContext(imgui);
}

ShellRecord& HeadlessHost::shell() { return shell_->record; }

// Null before the first frame, and valid only until the next one begins.
ImDrawData* HeadlessHost::draw_data() const {
  ImGui::SetCurrentContext(context_->imgui());
  return ImGui::GetDrawData();
}

void HeadlessHost::raw_frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_->imgui());
  set_current(context_.get());
  ImGuiIO& io = ImGui::GetIO();
  // Baking has to happen before `NewFrame`, which locks the atlas. It goes into the host's own
  // atlas, since other hosts still use the shared one, and the default font is fetched again from
  // the new bake.
  if (context_->fonts().needs_bake(1.0f)) {
    if (!own_atlas_) own_atlas_ = std::make_unique<ImFontAtlas>();
    context_->fonts().build(*own_atlas_, 1.0f);
    own_atlas_->ClearTexData();
    io.Fonts = own_atlas_.get();
    io.FontDefault = context_->fonts().font(Family::Proportional, 14.5f);
  }
  io.DeltaTime = static_cast<float>(pending_dt_);
  now_ += pending_dt_;
  // An advance lasts one frame: after `advance_time(2.0)` the next frame moves the clock by 2
  // seconds, the one after by 1/60.
  pending_dt_ = 1.0 / 60.0;
  context_->set_now(now_);
  context_->next_frame_number();
  context_->repaint().due(now_);
  // Regions are declared anew by each frame, so the record holds those of the last one, while
  // copies, resizes and opened addresses pile up.
  shell_->record.drag_regions.clear();
  shell_->record.resize_regions.clear();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  fit_field_state(*context_->imgui());
  // The delivery is given the frame's events, so this must come before they are cleared.
  shell_->delivery.frame_done(context_->events());
  context_->events().clear();
  touch_events(*context_).clear();
  set_current(nullptr);
}

void HeadlessHost::frame(const std::function<void()>& draw) {
  raw_frame([&] { root_window(draw); });
}

void HeadlessHost::move_mouse(float x, float y) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGui::GetIO().MousePos = ImVec2(x, y);
}

void HeadlessHost::mouse_down(bool down) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGui::GetIO().MouseDown[0] = down;
}

// The toolkit finds clicks by comparing the button between frames, so press and release each need
// their own. The first frame lets it see the pointer in place before the press.
void HeadlessHost::click(float x, float y, const std::function<void()>& draw) {
  move_mouse(x, y);
  frame(draw);
  mouse_down(true);
  frame(draw);
  mouse_down(false);
  frame(draw);
}

void HeadlessHost::key(Key k, bool down, std::uint16_t modifiers) { key_code(code_of(k), down, modifiers); }

void HeadlessHost::key_code(int code, bool down, std::uint16_t modifiers) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = (modifiers & kShift) != 0;
  io.KeyCtrl = (modifiers & kCtrl) != 0;
  io.KeyAlt = (modifiers & kAlt) != 0;
  io.KeySuper = (modifiers & kSuper) != 0;
  io.KeysDown[index_of_code(code)] = down;
  // The clipboard is read through the callback, so only when `record_key` calls it.
  record_key(context_->events(), code, modifiers, down, false, [this] { return shell_->press_paste(); });
}

void HeadlessHost::tap(Key k, const std::function<void()>& draw, std::uint16_t modifiers) {
  tap_code(code_of(k), draw, modifiers);
}

void HeadlessHost::tap_code(int code, const std::function<void()>& draw, std::uint16_t modifiers) {
  key_code(code, true, modifiers);
  frame(draw);
  key_code(code, false, modifiers);
  frame(draw);
  ImGuiIO& io = ImGui::GetIO();
  // `key_code` leaves the modifiers of the release set; uncleared, a later click would count as
  // made with Ctrl or Shift held.
  io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
}

void HeadlessHost::type_text(const std::string& text) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  ime_.text(context_->events(), text);
}

int HeadlessHost::deliver(const std::vector<SDL_Event>& events, const std::function<void()>& draw) {
  EventBatch batch;
  std::size_t next = 0;
  int frames = 0;
  while (next < events.size()) {
    ImGui::SetCurrentContext(context_->imgui());
    batch.next_frame();
    // Taken once per frame, from the state the previous frame left, and applied to all events of
    // the batch.
    const bool typing = text_field_has_keyboard();
    // `must_wait` has to let at least one event through after `next_frame`, or the outer loop
    // would not advance. An empty list draws no frame and returns 0.
    for (; next < events.size() && !batch.must_wait(events[next], context_->keys_whole(), typing); ++next) {
      const SDL_Event& e = events[next];
      if (e.type == SDL_TEXTINPUT) type_text(e.text.text);
      if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) continue;
      const std::uint16_t mod = e.key.keysym.mod;
      const std::uint16_t modifiers = ((mod & KMOD_SHIFT) ? kShift : 0) | ((mod & KMOD_CTRL) ? kCtrl : 0) |
                                      ((mod & KMOD_ALT) ? kAlt : 0) | ((mod & KMOD_GUI) ? kSuper : 0);
      key_code(e.key.keysym.sym, e.type == SDL_KEYDOWN, modifiers);
    }
    frame(draw);
    ++frames;
  }
  return frames;
}

// Goes to the views' events alone; the toolkit gets only committed text.
void HeadlessHost::ime_preedit(const std::string& text) { ime_.preedit(context_->events(), text); }

void HeadlessHost::ime_commit(const std::string& text) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  ime_.text(context_->events(), text);
}

void HeadlessHost::answer_paste(const ClipboardAnswer& answer) {
  ImGui::SetCurrentContext(context_->imgui());
  shell_->delivery.deliver(answer, std::chrono::milliseconds(5000), context_->events());
}

void HeadlessHost::wheel(float dx, float dy) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGuiIO& io = ImGui::GetIO();
  // Added up, since several calls may precede one frame: two calls of `wheel(0, 1)` give the
  // toolkit 2, and the views two events of 1 each.
  io.MouseWheel += dy;
  io.MouseWheelH += dx;
  InputEvent event{EventKind::Wheel};
  event.wheel_x = dx;
  event.wheel_y = dy;
  context_->events().push(std::move(event));
}

}  // namespace gui
