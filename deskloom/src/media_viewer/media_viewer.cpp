/*
 * Shows one image file in its own window while a worker decodes it. `open` starts the worker and
 * returns at once; each `show` first lets `collect` take a finished decode, then draws for the
 * state held in `image`: loading, failed or loaded. The texture is made in `collect`, on the
 * thread that draws, and not by the worker. `show` is meant to be called every frame until it
 * returns false.
 */
#include "media_viewer/media_viewer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"
#include "gui/key_presses.hpp"
#include "theme/fitted_window.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace media_viewer {

namespace {

constexpr theme::Color dim = theme::rgb(0xA0A0AA);
constexpr theme::Color failure = theme::rgb(0xFF6A8A);

void label(const std::string& text, float size, theme::Color colour) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The "%s" matters: a message or path with a percent sign would otherwise be read as a format.
void wrapped(const std::string& text, float size, theme::Color colour) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

// Kilobytes round up, so 1 byte shows as "1 KB" and only an empty size as "0 KB". From 1048576
// bytes on it is megabytes with one decimal: 1572864 gives "1.5 MB".
std::string size_line(std::uint32_t width, std::uint32_t height, std::uint64_t bytes) {
  const std::string size = bytes < 1048576 ? fmt::format("{} KB", (bytes + 1023) / 1024)
                                           : fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{} \u00D7 {} px \u00B7 {}", width, height, size);
}

// The smaller ratio wins so that both sides fit: 2000 by 1000 in 800 by 600 gives min(0.4, 0.6) =
// 0.4, drawn 800 by 400. An image smaller than the area stays at 1 and is never enlarged. Sides
// below 1 count as 1, which avoids dividing by zero.
float fit_scale(float width, float height, float area_width, float area_height) {
  const float across = area_width / std::max(width, 1.0f);
  const float down = area_height / std::max(height, 1.0f);
  // Comparisons with NaN are false, so `min` could return it; the other ratio is chosen by hand.
  // If both are NaN the next line sets 1, since `clamp` would let NaN through.
  float scale = std::isnan(across) ? down : std::isnan(down) ? across : std::min(across, down);
  if (std::isnan(scale)) scale = 1.0f;
  return std::clamp(scale, 0.01f, 1.0f);
}

MediaViewer MediaViewer::open(gui::Context& ui, std::filesystem::path path) {
  MediaViewer viewer;
  viewer.path = std::move(path);
  auto [sender, receiver] = base::oneshot<base::Result<image_read::Decoded>>();
  // Set before the worker receives the sender, so that no result can arrive without waking the
  // interface.
  receiver.set_on_send([waker = ui.waker()] { waker.wake(); });
  // The worker only reads the file and sends the pixels; a viewer closed meanwhile waits for it
  // as it goes, and the pixels go nowhere.
  auto started = base::start_joined_worker(
      "media-viewer",
      [](std::filesystem::path file, base::OneshotSender<base::Result<image_read::Decoded>> to) {
        base::ignore(to.send(image_read::decode(file, image_read::viewer_side)));
      },
      viewer.path, std::move(sender));
  // A worker that cannot start still gives a usable viewer, whose window shows the reason.
  if (!started) {
    viewer.image = Failed{"Could not start image decoding: " + started.error()};
  } else {
    viewer.image = Loading{std::move(receiver)};
    viewer.decoder_ = std::move(*started);
  }
  return viewer;
}

// Acts only while loading, so the texture is created once. Assigning `image` destroys the
// `Loading` that `loading` points to, which is why each failure path returns straight after it.
void MediaViewer::collect(gui::Context& ui) {
  auto* loading = std::get_if<Loading>(&image);
  if (!loading) return;
  auto received = loading->decoded.try_recv();
  if (!received) {
    // Nothing received yet leaves the state alone for the next frame; a closed channel means no
    // result will ever come.
    if (received.error() == base::TryRecvError::Closed) image = Failed{"Image decoding stopped"};
    return;
  }
  // The channel delivered, but what it carried may itself be a decoding error.
  if (!*received) {
    image = Failed{received->error()};
    return;
  }
  image_read::Decoded& decoded = **received;
  Loaded loaded;
  loaded.texture =
      ui.textures().create("media-viewer:" + base::text::to_utf8_lossy(path.native()), decoded.image);
  // The source size is kept for the text line only; drawing uses the texture's own size.
  loaded.source_width = decoded.source_width;
  loaded.source_height = decoded.source_height;
  // Read from disk now, not when the file was decoded. If that fails, the line shows "0 KB".
  loaded.file_bytes = base::fs::file_size(path).value_or(0);
  image = std::move(loaded);
}

bool MediaViewer::show(gui::Context& ui) {
  collect(ui);
  const std::string shown = base::text::to_utf8_lossy(path.native());
  const std::string last = base::text::to_utf8_lossy(path.filename().native());
  // ImGui shows the text before "###" and takes the window's identity from the rest. Files of the
  // same name in different folders therefore get separate windows. A path without a last part
  // shows in full.
  const std::string title = (last.empty() ? shown : last) + "###media-viewer:" + shown;
  // Inside the application's window below its title bar, and kept there when the window shrinks;
  // any image opens at the size the user last gave the reader.
  theme::fit_next_window(title.c_str(), window_width, 320, window_height, "media-viewer");
  if (ImGui::Begin(title.c_str(), &open_, ImGuiWindowFlags_NoCollapse)) {
    label(shown, 11.0f, dim);
    ImGui::SameLine();
    if (theme::button("Copy path")) ui.shell().copy_text(shown);
    if (const auto* failed = std::get_if<Failed>(&image)) {
      ImGui::Dummy(ImVec2(0, 8));
      wrapped(failed->message, 13.0f, failure);
      wrapped("The path is shown as the agent wrote it; the file is read from this computer when you open it.", 11.0f,
              dim);
    } else if (std::holds_alternative<Loading>(image)) {
      ImGui::Dummy(ImVec2(0, 8));
      theme::busy_arc(9.0f);
      ImGui::SameLine();
      label("Decoding image…", 11.5f, dim);
      // Asks for another frame in 0.05 seconds so that the arc keeps turning without any input.
      ui.request_repaint_after(0.05);
    } else {
      const Loaded& loaded = std::get<Loaded>(image);
      label(size_line(loaded.source_width, loaded.source_height, loaded.file_bytes), 11.5f, dim);
      ImGui::SameLine();
      // The button names the mode a click leads to, and the new mode is drawn in this same frame.
      if (theme::button(actual_size ? "Fit to window" : "Actual size")) actual_size = !actual_size;
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
      ImGui::Separator();
      ImGui::PopStyleVar();
      const ImVec2 size(static_cast<float>(loaded.texture->width), static_cast<float>(loaded.texture->height));
      if (actual_size) {
        ImGui::BeginChild("media-viewer-actual", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::Image(loaded.texture->im_id(), size);
        ImGui::EndChild();
      } else {
        // Taken after the rows above are laid out, so it is only the space left for the image.
        const ImVec2 area = ImGui::GetContentRegionAvail();
        const float scale = fit_scale(size.x, size.y, area.x, area.y);
        const ImVec2 drawn(size.x * scale, size.y * scale);
        const ImVec2 at = ImGui::GetCursorPos();
        // Centres the image: 800 by 400 in an area of 800 by 600 moves down by 100. The `max`
        // keeps an image larger than a tiny area from starting above or left of it.
        ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (area.x - drawn.x) / 2),
                                   at.y + std::max(0.0f, (area.y - drawn.y) / 2)));
        ImGui::Image(loaded.texture->im_id(), drawn);
      }
    }
  }
  // ImGui needs `End` even when `Begin` returned false, so it stands outside the condition.
  ImGui::End();
  // Escape closes the viewer wherever the keyboard is, and goes no further.
  if (gui::take_key_presses(ui.events(), ImGuiKey_Escape, [](std::uint16_t) { return true; })) open_ = false;
  // False once the close button or Escape has cleared it; nothing here sets it again.
  return open_;
}

}  // namespace media_viewer
