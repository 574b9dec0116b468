#pragma once
// The microphone button that text inputs draw in their bottom-right corner, its context menu and
// the Voice dictation window. One dictation state serves every button of the window: one
// recording at a time, belonging to the input named by its `Target`. The frame guard cancels that
// recording as soon as its input is not drawn in a frame or the window loses keyboard focus.
//
// Everything here runs on the user-interface thread; jobs are read and asked to stop through their
// own locks and flags.

#include <memory>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "dictation/service.hpp"
#include "dictation_types/dictation_types.hpp"
#include "gui/context.hpp"

namespace dictation_ui {

struct State {
  std::string error;
  dictation::LiveDraft live;
  dictation::TextReveal reveal;
  std::optional<dictation::Target> target;
  std::optional<dictation::Preferences> pending;
  std::shared_ptr<dictation::Job> job;
  std::shared_ptr<dictation::Job> install_job;
  bool seen = false;
  bool held = false;
  bool released = false;
  bool auto_send_ready = false;
  bool settings_open = false;

  void start(const dictation::Target& target);
  void cancel();
  bool configure(const dictation::Preferences& preferences);
  // The job's status when `for_target` owns the recording, else "idle".
  dictation::Status status_of(const dictation::Target& for_target) const;
};

// Created first in every frame, dropped after everything is drawn.
class Frame {
 public:
  explicit Frame(gui::Context& context);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  gui::Context& context_;
};

struct Microphone {
  // A key or click acted, the draft was written, or the input's dictation is busy: the input does
  // not submit on its own send key this frame.
  bool changed = false;
  // A finished dictation is to be submitted as the input's own send action would.
  bool send = false;
};

// Drawn right after the input, every frame the input is drawn; `rect` is the input's rectangle.
Microphone microphone(gui::Context& context, std::string& text, dictation::Target target, bool accepts_text,
                      bool focused, const ImRect& rect);
// The recording belongs to `target` and is busy.
bool busy(gui::Context& context, const dictation::Target& target);

// The window's one dictation state.
State& state(gui::Context& context);

// The service every button uses: the program's own unless a test program sets another.
void use_service(std::shared_ptr<dictation::Service> service);
std::shared_ptr<dictation::Service> service();

// The Voice dictation window, drawn while the state's `settings_open` is set.
void settings_window(gui::Context& context, State& state);

}  // namespace dictation_ui
