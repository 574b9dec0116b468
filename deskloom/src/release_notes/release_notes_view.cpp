// The "What's new" window: one block per listed release, then the footer with "Got it", "Show all
// releases" and the hint that the sidebar reopens it.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app_updates/app_updates.hpp"
#include "release_notes/release_notes.hpp"
#include "theme/fitted_window.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace release_notes {

namespace {

void remember(Notes& notes, const std::string& text) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  notes.drawn[text] = {min.x, min.y, max.x, max.y};
}

void release_block(const Release& release) {
  ImGui::TextUnformatted(fmt::format("Verlith {}", release.version).c_str());
  if (release.version == app_updates::program_version) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
    ImGui::TextUnformatted("this version");
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(release.date.data(), release.date.data() + release.date.size());
  ImGui::PopStyleColor();
  for (std::string_view item : release.items) {
    ImGui::TextUnformatted("•");
    ImGui::SameLine();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(item.data(), item.data() + item.size());
    ImGui::PopTextWrapPos();
  }
}

}  // namespace

Outcome window(Notes& notes, std::string_view seen, float content_height, float top) {
  Outcome outcome;
  if (!notes.shown()) return outcome;
  const ImGuiStyle& style = ImGui::GetStyle();
  // Placed from the size it has now: the size it had when it last showed, at another window size,
  // would centre it over the title bar.
  theme::keep_next_window_centred("###release-notes", top);
  bool open = true;
  // The title changes with what is listed; the window keeps one identity.
  const std::string title = notes.title(seen) + "###release-notes";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_AlwaysAutoResize)) {
    // The releases scroll inside the window, so the footer stays in view however many are listed
    // and the window never grows past 80 % of the content height.
    const float footer = 12 + ImGui::GetFrameHeightWithSpacing() + style.ItemSpacing.y;
    const float most = std::max(80.0f, content_height * 0.8f - ImGui::GetFrameHeight() - style.WindowPadding.y * 2 -
                                           footer);
    const float height = notes.list_height > 0 ? std::min(notes.list_height, most) : most;
    ImGui::BeginChild("##releases", ImVec2(560 - style.WindowPadding.x * 2, height));
    const std::vector<const Release*> listed = notes.listed(seen);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i > 0) {
        ImGui::Dummy(ImVec2(0, 10));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 6));
        ImGui::Separator();
        ImGui::PopStyleVar();
      }
      release_block(*listed[i]);
    }
    if (listed.empty()) ImGui::TextWrapped("No release notes are available for this version.");
    notes.list_height = ImGui::GetCursorPosY() - style.ItemSpacing.y;
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0, 12));
    if (theme::button("Got it")) outcome.dismissed = true;
    remember(notes, "Got it");
    if (!notes.showing_all()) {
      ImGui::SameLine();
      if (theme::button("Show all releases")) outcome.show_all = true;
      remember(notes, "Show all releases");
    }
    ImGui::SameLine();
    ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted("Reopen any time from the sidebar entry \"What's new\".");
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::End();
  if (!open) outcome.dismissed = true;
  return outcome;
}

}  // namespace release_notes
