// The agent hover card and the body of a notification strip card.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "campus/paint.hpp"
#include "theme/kit.hpp"
#include "usage_view/usage_view.hpp"

namespace campus {

namespace {

// The end pointer is passed along, so the text need not end in a null character.
void weak(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void coloured(std::string_view text, theme::Color colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void separator() {
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
}

// Indexed by specialty number, so the order matters; `agent_hover` skips numbers of 8 and above
// before it reads the table.
constexpr std::string_view specialty_names[8] = {"Orchestrator", "Planner",  "Builder", "Writer",
                                                 "Reviewer",     "Explorer", "Watcher", "Advisor"};

}  // namespace

// Lays the texts out first inside a group, then paints the card's ground to the height they took.
// The width is fixed at 350, and only the height follows the content.
void agent_hover(const Occupant& occupant, const std::vector<std::uint8_t>& specialties) {
  const AgentSummary& summary = occupant.summary;
  constexpr float width = 350, margin = 12;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Opened before any text is drawn, because the ground must lie under the texts while its height
  // is known only after them.
  theme::Slots ground(list, 1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + margin, origin.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  // Takes no height but gives the group its full inner width of 326, however short the texts are.
  ImGui::Dummy(ImVec2(width - 2 * margin, 0));

  ImGui::PushFont(theme::font(gui::Family::Proportional, 18));
  coloured(occupant.name, theme::TEXT);
  ImGui::PopFont();
  coloured(campus_visuals::status_caption(occupant.status), campus_visuals::status_colour(occupant.status));
  ImGui::SameLine();
  weak(campus_visuals::role_caption(occupant.role));
  if (!summary.room.empty()) {
    ImGui::SameLine();
    weak("· " + summary.room);
  }
  if (!occupant.bubble.empty()) ImGui::TextUnformatted(occupant.bubble.c_str());
  separator();

  // Without a reported setting this stays empty and the loop below leaves the row out. The other
  // rows always have a value, as they fall back to "Not reported".
  const std::string edits = summary.allow_edits ? (*summary.allow_edits ? "Allowed" : "Read only") : "";
  const std::pair<const char*, std::string> rows[] = {
      {"Model", summary.model.empty() ? "Not reported" : summary.model},
      {"Provider", summary.provider.empty() ? "Not reported" : summary.provider},
      {"Effort", summary.effort.empty() ? "Not reported" : summary.effort},
      {"Workspace edits", edits}};
  const std::uint64_t key = occupant.key;
  // The agent's key goes into the ID, so that each agent's table has its own state. The task list
  // below uses another seed and so stays apart from the table.
  ImGui::PushID(static_cast<int>(ImHashData(&key, sizeof key, ImHashStr("hover-runtime"))));
  if (ImGui::BeginTable("##hover-runtime", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const auto& [label, value] : rows) {
      if (value.empty()) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      weak(label);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(value.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 5));

  weak("ROLES");
  if (specialties.empty()) {
    weak("No specialties assigned");
  } else {
    for (std::size_t i = 0; i < specialties.size(); ++i) {
      const std::uint8_t specialty = specialties[i];
      // Must come before the name lookup, since the table holds just eight names.
      if (specialty >= 8) continue;
      if (i > 0) ImGui::SameLine();
      const ImVec2 at = ImGui::GetCursorScreenPos();
      campus_visuals::role_badge(ImGui::GetWindowDrawList(), ImRect(at, ImVec2(at.x + 22, at.y + 22)), specialty,
                                 theme::WHITE);
      // Takes up the badge's square in the layout, so that the name lands beside it and not on top
      // of it.
      ImGui::Dummy(ImVec2(22, 22));
      ImGui::SameLine();
      coloured(specialty_names[specialty], role_colour(static_cast<collaboration_graph::Specialty>(specialty)));
    }
  }
  separator();

  weak("TASKS & REVIEWS");
  if (summary.tasks.empty()) {
    ImGui::TextUnformatted("No current managed assignment");
  } else {
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // A task is its heading and its title on a line below: the list is as tall as its lines.
    std::size_t lines = 0;
    for (const std::string& task : summary.tasks)
      lines += 1 + static_cast<std::size_t>(std::count(task.begin(), task.end(), '\n'));
    // Two tasks of two lines each at a line height of 20 take 80. Four would take 160, so the list
    // stops at 110 and scrolls.
    const float height = std::min(110.0f, line * static_cast<float>(lines));
    ImGui::PushID(static_cast<int>(ImHashData(&key, sizeof key, ImHashStr("hover-tasks"))));
    ImGui::BeginChild("##hover-tasks", ImVec2(width - 2 * margin, height));
    for (const std::string& task : summary.tasks) ImGui::TextUnformatted(task.c_str());
    ImGui::EndChild();
    ImGui::PopID();
    if (summary.additional_tasks > 0) {
      weak(fmt::format("{} more · open inspector for all tasks", summary.additional_tasks));
    }
  }
  separator();

  // Exact token counts come first, then a finite percentage. With neither, the bar is still drawn
  // from whatever counts there are, so the section keeps its place.
  if (summary.context_used && summary.context_size) {
    usage_view::context_bar(summary.context_used, summary.context_size);
  } else if (summary.context_percent && std::isfinite(*summary.context_percent)) {
    // The caption shows the percentage as reported while the bar is held between empty and full:
    // 104.2 reads "104.2% used" beside a full bar.
    usage_view::usage_bar("Context", true, fmt::format("{:.1f}% used", *summary.context_percent),
                          static_cast<float>(std::clamp(*summary.context_percent / 100.0, 0.0, 1.0)));
  } else {
    usage_view::context_bar(summary.context_used, summary.context_size);
  }
  usage_view::quota_bars(summary.limits);
  if (summary.credits && std::isfinite(*summary.credits)) {
    weak(fmt::format("Credits in latest report: {:.2f} · balance not reported", *summary.credits));
  }
  if (occupant.quota_hit) coloured("Provider limit reached", theme::AMBER);
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
  weak("Click agent to open the full inspector");
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The last item here is the group just ended, so its lower edge is that of all the content. An
  // item added in between would change the card's height.
  const ImVec2 end(origin.x + width, ImGui::GetItemRectMax().y + margin);
  ground.paint(0);
  list->AddRectFilled(origin, end, theme::col(theme::rgb(0x050505)));
  list->AddRect(origin, end, theme::col(theme::scaled(occupant.accent, 0.7f)), 0.0f, 0, 1.0f);
  ground.finish();
  // The cursor goes back to the corner and the whole card is claimed as one item, so the
  // surrounding window makes room for its margins too.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, end.y - origin.y));
}

namespace {

// A line across `width` in the middle of `spacing` points, all of which the layout takes: a card
// in the strip's fixed height has no room for more.
void spaced_separator(float width, float spacing) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, spacing));
  // The list adds half a point itself, which puts a line on whole coordinates inside one row of pixels.
  const float y = std::floor(at.y + spacing / 2);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), ImGui::GetColorU32(ImGuiCol_Separator));
}

}  // namespace

// Draws the header, a line, and then either the entries with their toggle button or, without
// entries, the detail text. `toggle` is only ever set to true and `toggle_rect` is written only
// when a button is drawn, so the caller must give both a starting value.
void strip_card_body(const StripBody& body, bool& toggle, ImRect& toggle_rect) {
  ImGui::PushID("strip-card-body");
  const float width = body.width > 0 ? body.width : ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  if (body.header) body.header();
  ImGui::EndGroup();
  spaced_separator(width, 6.0f);
  if (body.entries > 0) {
    const float avail = ImGui::GetContentRegionAvail().y;
    // The list gets its budget or the height left, whichever is less, but at least 48. A budget of
    // 200 with 120 left gives 120; with 30 left it gives 48.
    const float limit = std::min(std::max(body.height_budget, 48.0f), std::max(avail, 48.0f));
    // Applies to the next window begun, so it has to stand directly before the child. The child
    // grows with its entries up to the limit and scrolls beyond it.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, limit));
    ImGui::BeginChild("##strip-entries", ImVec2(width, 0), false, ImGuiWindowFlags_AlwaysAutoResize);
    for (std::size_t i = 0; i < body.entries; ++i) {
      if (body.entry) body.entry(i);
    }
    ImGui::EndChild();
    std::string label;
    // Hidden entries take precedence: "Show less" appears only when the card is expanded and
    // nothing is hidden. Otherwise the label stays empty and there is no button.
    if (body.hidden > 0) {
      label = fmt::format("+{} more", body.hidden);
    } else if (body.expanded) {
      label = "Show less";
    }
    if (!label.empty()) {
      const bool clicked = body.hidden > 0 ? ImGui::Button(label.c_str()) : ImGui::SmallButton(label.c_str());
      toggle_rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      if (body.hidden > 0 && ImGui::IsItemHovered()) ImGui::SetTooltip("Show every pending notification");
      if (clicked || (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left))) toggle = true;
    }
  } else if (!body.detail.empty()) {
    // Reached only without entries, so a detail text given along with entries is not shown.
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
    weak(body.detail);
    ImGui::PopFont();
  }
  ImGui::PopID();
}

}  // namespace campus
