// The self-update state of the application object: the hourly check and the download on worker
// threads, their results taken once per frame, the title row's button and the update window.

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app_updates/app_updates.hpp"
#include "base/worker.hpp"
#include "gui/context.hpp"
#include "gui/fonts.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

namespace app_updates {

namespace {

// The first check comes 8 seconds after construction. Later ones are counted from the start of the
// previous check, so a check begun at 8 s makes the next one due at 3608 s at the earliest.
constexpr auto first_check_after = std::chrono::seconds(8);
constexpr auto check_interval = std::chrono::seconds(3600);

// A turning arc of a quarter circle, the size of a line of text.
void spinner(gui::Context& context) {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Draw-list calls do not move the layout cursor, so the dummy item reserves the square that the
  // arc is painted over.
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(at.x + size / 2, at.y + size / 2);
  // The angle grows by 6 radians a second, about one turn in 1.05 s; the remainder is taken in
  // double so that a long uptime costs no precision in the float.
  const float start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2 * M_PI));
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The arc covers 1.5π, three quarters of the circle, and the gap makes the turning visible. The
  // radius is 2 px short of the half size, so the 2 px stroke stays inside the reserved square.
  list->PathArcTo(centre, size / 2 - 2, start, start + static_cast<float>(M_PI) * 1.5f, 16);
  list->PathStroke(theme::col(theme::CYAN), 0, 2.0f);
  context.request_repaint_after(0.033);
}

}  // namespace

// Only the clock's address is kept, so the clock must outlive this object.
Updates::Updates(Source source, std::optional<std::filesystem::path> cache_dir, const base::Clock& clock)
    : source_(std::move(source)),
      cache_dir_(std::move(cache_dir)),
      clock_(&clock),
      next_check_(clock.now_mono() + first_check_after) {}

void Updates::poll(gui::Context& context) {
  const base::MonoTime now = clock_->now_mono();
  // A frame is asked for only while a check is still to come; a worker wakes the window itself.
  if (!installer_ && !worker_) {
    const double wait = std::chrono::duration<double>(next_check_ - now).count();
    // An overdue check gives a negative wait, which is raised to 1 second.
    context.request_repaint_after(std::max(wait, 1.0));
  }
  if (worker_) {
    auto received = worker_->try_recv();
    if (received) {
      // The receiver is dropped once its single message is out; an empty `worker_` is what lets a
      // later check start.
      worker_.reset();
      busy_ = false;
      apply(std::move(*received));
    } else if (received.error() == base::TryRecvError::Closed) {
      // Every worker sends before it ends; a closed channel without a message means it was lost.
      worker_.reset();
      busy_ = false;
    }
  }
  if (!worker_ && !installer_ && now >= next_check_) {
    // Moved on before the worker starts, so a failed start is also retried only after an hour
    // instead of on every frame.
    next_check_ = now + check_interval;
    auto [sender, receiver] = base::oneshot<Event>();
    worker_.emplace(std::move(receiver));
    const gui::Waker waker = context.waker();
    // The worker gets copies of the source, deadline and waker and reports only through the
    // channel, so it never touches this object's fields from its own thread.
    auto started = jobs_.start(
        "update-check",
        [source = source_, deadline = feed_deadline, waker](base::OneshotSender<Event> result) mutable {
          // Two layers are unpacked here: `checked` is false on failure, while `*checked` is an
          // empty optional when there is no newer release.
          auto checked = check(source, deadline);
          Event event = !checked    ? Event(CheckFailed{checked.error()})
                        : *checked ? Event(Available{std::move(**checked)})
                                   : Event(NoUpdate{});
          // A receiver that was dropped (a download replaced this check) ignores the result.
          base::ignore(result.send(std::move(event)));
          // Woken after the send, so that the frame this causes finds the message in `poll`.
          waker.wake();
        },
        std::move(sender));
    if (!started) {
      worker_.reset();
      error_ = started.error();
    }
  }
}

void Updates::apply(Event event) {
  std::visit(
      [this](auto&& value) {
        using T = std::decay_t<decltype(value)>;
        // A release announced earlier stays in `available_`; only the error is cleared.
        if constexpr (std::is_same_v<T, NoUpdate>) {
          error_.reset();
        } else if constexpr (std::is_same_v<T, CheckFailed>) {
          error_ = std::move(value.text);
        } else if constexpr (std::is_same_v<T, Available>) {
          available_ = std::move(value.release);
          error_.reset();
        } else {
          if (value.installer) {
            // Once this is set `poll` starts no further checks, so the offered release can no
            // longer change under the downloaded installer.
            installer_ = std::move(*value.installer);
            error_.reset();
          } else {
            error_ = value.installer.error();
          }
          // Success and failure both open the window, even if the user chose "Later" during the
          // download.
          window_open_ = true;
        }
      },
      std::move(event));
}

// Needs `available_` to be set, because it is dereferenced for the worker's copy; `ui` returns
// early without one. While the download occupies `worker_`, `poll` starts no check.
void Updates::start_download(gui::Context& context) {
  busy_ = true;
  error_.reset();
  // Replaces an awaited check, whose result is then discarded by its channel.
  auto [sender, receiver] = base::oneshot<Event>();
  worker_.emplace(std::move(receiver));
  const gui::Waker waker = context.waker();
  auto started = jobs_.start(
      "update-download",
      [source = source_, release = *available_, cache = cache_dir_, deadline = download_deadline,
       waker](base::OneshotSender<Event> result) mutable {
        base::ignore(result.send(Event(Downloaded{download(source, release, cache, deadline)})));
        waker.wake();
      },
      std::move(sender));
  if (!started) {
    worker_.reset();
    busy_ = false;
    error_ = started.error();
  }
}

bool Updates::button(const std::string& text) {
  const bool clicked = ImGui::Button(text.c_str());
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const std::size_t hidden = text.find("##");
  // ImGui does not display what follows "##", so the key is the visible text; without a "##" the
  // search yields npos and the whole text is kept.
  drawn_[text.substr(0, hidden)] = {min.x, min.y, max.x, max.y};
  return clicked;
}

std::optional<std::string> Updates::button_label() const {
  if (!available_) return std::nullopt;
  if (busy_) return std::string("Downloading update…");
  return fmt::format("Update {} available", available_->version);
}

bool Updates::ui(gui::Context& context) {
  // Emptied first, so a button that is not drawn in this frame leaves no stale rectangle behind.
  drawn_.clear();
  const std::optional<std::string> label = button_label();
  if (!label) return false;
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::PushStyleColor(ImGuiCol_Button, theme::col(theme::scaled(theme::CYAN, 0.10f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::col(theme::scaled(theme::CYAN, 0.22f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme::col(theme::scaled(theme::CYAN, 0.30f)));
  if (button(*label + "##update-button")) window_open_ = true;
  ImGui::PopStyleColor(4);
  ImGui::PopFont();

  bool confirmed = false;
  if (!window_open_) return false;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 3), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // A height of 0 lets ImGui fit the window to its content.
  ImGui::SetNextWindowSize(ImVec2(460, 0));
  // The title row draws with no vertical spacing; the window has its own.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  const bool shown = ImGui::Begin("Update Verlith", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize);
  // `Begin` has already read the padding and rounding, so they can be popped before the content is
  // drawn.
  ImGui::PopStyleVar(2);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 5));
  if (shown) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 13.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT));
    ImGui::TextUnformatted(fmt::format("Version {}", available_->version).c_str());
    ImGui::PopStyleColor();
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    // The notes go through "%s" so that a percent sign in them is not read as a format.
    ImGui::TextWrapped("%s", available_->notes.c_str());
    ImGui::PopStyleColor();
    if (error_) {
      ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::rgb(0xFF8080)));
      ImGui::TextWrapped("%s", error_->c_str());
      ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0, 2));
    if (busy_) {
      spinner(context);
      ImGui::SameLine();
      ImGui::TextWrapped("Downloading and verifying the installer. You can keep working.");
    } else if (!installer_) {
      // `busy_` changes inside this call, but the branch is already chosen; the spinner appears
      // from the next frame.
      if (button("Download update")) start_download(context);
      ImGui::SameLine();
    } else {
      ImGui::TextWrapped(
          "Installation will close Verlith and stop its local agents and application connections. Save your "
          "work before continuing.");
      ImGui::PushStyleColor(ImGuiCol_Button, theme::col(theme::mix(theme::RAISED, theme::ROSE, 0.35f)));
      if (button("Close Verlith and install")) {
        approved_ = true;
        window_open_ = false;
        confirmed = true;
      }
      ImGui::PopStyleColor();
      ImGui::SameLine();
    }
    if (button("Later")) window_open_ = false;
    ImGui::PopFont();
  }
  ImGui::PopStyleVar(2);
  // ImGui requires `End` after every `Begin`, even when `Begin` returned false.
  ImGui::End();
  return confirmed;
}

// A failure leaves the approval set until `withdraw_approval` clears it. An ok result does not
// prove a launch, since it is also returned when nothing was approved.
base::Status Updates::launch_approved() {
  if (!approved_) return base::ok();
  if (!installer_) return base::fail("Verified installer is missing");
  if (auto started = start_installer(*installer_); !started) return started;
  approved_ = false;
  return base::ok();
}

void Updates::withdraw_approval(std::string error_text) {
  approved_ = false;
  error_ = std::move(error_text);
  window_open_ = true;
}

}  // namespace app_updates
