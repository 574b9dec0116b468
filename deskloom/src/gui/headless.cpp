#include "gui/headless.hpp"

#include "gui/root_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {
namespace {

constexpr int kKeyIndex[] = {1, 2, 3, 4, 5, 6, 7, 8};  // indices into the toolkit's key array

int index_of(Key key) { return kKeyIndex[static_cast<int>(key)]; }

// One atlas for every headless context in the process: baking fonts is the slow part of
// starting a context, and the atlas is read-only once built. Nothing is drawn, so its pixels
// go at once. A host whose views add glyphs bakes an atlas of its own.
ImFontAtlas& shared_atlas(Fonts& fonts) {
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
  void copy_text(const std::string& text) override { record.copied.push_back(text); }
};

HeadlessHost::HeadlessHost(float width, float height) : shell_(std::make_unique<Shell>()) {
  Fonts fonts;
  ImFontAtlas& atlas = shared_atlas(fonts);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* imgui = ImGui::CreateContext(&atlas);
  context_ = std::make_unique<Context>(imgui, *shell_, false, Waker::headless());
  context_->fonts() = fonts;
  ImGui::SetCurrentContext(imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  io.FontDefault = fonts.font(Family::Proportional, 14.5f);
  io.KeyMap[ImGuiKey_Tab] = index_of(Key::Tab);
  io.KeyMap[ImGuiKey_Enter] = index_of(Key::Enter);
  io.KeyMap[ImGuiKey_KeyPadEnter] = index_of(Key::Enter);
  io.KeyMap[ImGuiKey_Space] = index_of(Key::Space);
  io.KeyMap[ImGuiKey_Escape] = index_of(Key::Escape);
  io.KeyMap[ImGuiKey_LeftArrow] = index_of(Key::Left);
  io.KeyMap[ImGuiKey_RightArrow] = index_of(Key::Right);
  io.KeyMap[ImGuiKey_UpArrow] = index_of(Key::Up);
  io.KeyMap[ImGuiKey_DownArrow] = index_of(Key::Down);
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ImGui::SetCurrentContext(previous);
}

HeadlessHost::~HeadlessHost() {
  ImGuiContext* imgui = context_->imgui();
  context_.reset();
  ImGui::DestroyContext(imgui);
}

ShellRecord& HeadlessHost::shell() { return shell_->record; }

ImDrawData* HeadlessHost::draw_data() const {
  ImGui::SetCurrentContext(context_->imgui());
  return ImGui::GetDrawData();
}

void HeadlessHost::raw_frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_->imgui());
  set_current(context_.get());
  ImGuiIO& io = ImGui::GetIO();
  if (context_->fonts().needs_bake(1.0f)) {
    if (!own_atlas_) own_atlas_ = std::make_unique<ImFontAtlas>();
    context_->fonts().build(*own_atlas_, 1.0f);
    own_atlas_->ClearTexData();
    io.Fonts = own_atlas_.get();
    io.FontDefault = context_->fonts().font(Family::Proportional, 14.5f);
  }
  io.DeltaTime = static_cast<float>(pending_dt_);
  now_ += pending_dt_;
  pending_dt_ = 1.0 / 60.0;
  context_->set_now(now_);
  context_->next_frame_number();
  context_->repaint().due(now_);
  shell_->record.drag_regions.clear();
  shell_->record.resize_regions.clear();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  context_->events().clear();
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

void HeadlessHost::click(float x, float y, const std::function<void()>& draw) {
  move_mouse(x, y);
  frame(draw);
  mouse_down(true);
  frame(draw);
  mouse_down(false);
  frame(draw);
}

void HeadlessHost::key(Key key, bool down) {
  ImGui::SetCurrentContext(context_->imgui());
  ImGui::GetIO().KeysDown[index_of(key)] = down;
}

void HeadlessHost::tap(Key k, const std::function<void()>& draw) {
  key(k, true);
  frame(draw);
  key(k, false);
  frame(draw);
}

}  // namespace gui
