/*
 * Draws the provider tasks that still run and turns the buttons beside them into requests to the
 * conversation. running_tasks takes the copy that background_tasks draws, and
 * keep_running_expanded trims the set of open rows to match it. While drawing, task_label,
 * task_detail and task_summary_line make the text of a row, and `items` shows what an opened task
 * reported. The open rows and the failure sentence belong to the caller, while the height of the
 * list is kept between frames in ImGui's own storage.
 */
#include "conversation_view/background_tasks.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "agent_card/agent_card.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace conversation_view {

namespace {

// The view need not end in a zero byte, so both branches pass its length. Wrapped text goes in as
// an argument and not as the format, so a percent sign in a provider's text prints as it is.
void coloured(std::string_view text, float size, theme::Color colour, bool wrap = false) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  if (wrap) ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  else ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Measures without wrapping, in the face and size `coloured` uses, so that a caller can choose
// between the same line and a new one before drawing.
float text_width(std::string_view text, float size) {
  ImFont* face = theme::font(gui::Family::Proportional, size);
  return face->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// The fonts have no bold face: the text is set twice, the second time half a point further right.
void bold(const std::string& text, float size) {
  ImFont* face = theme::font(gui::Family::Proportional, size);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 extent = face->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  // Text put on the draw list does not move the layout cursor, so the dummy reserves its room,
  // with one unit more for the shifted copy. `at` has to be read before it, because the dummy
  // moves the cursor on.
  ImGui::Dummy(ImVec2(extent.x + 1, extent.y));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddText(face, size, at, theme::col(theme::TEXT), text.c_str());
  list->AddText(face, size, ImVec2(at.x + 0.5f, at.y), theme::col(theme::TEXT), text.c_str());
}

theme::Color dot_colour(acp::TaskItemStatus status) {
  if (status == acp::TaskItemStatus::Running) return theme::CYAN;
  if (status == acp::TaskItemStatus::Failed) return theme::ROSE;
  return theme::GREEN;
}

// One line cut with an ellipsis at the available width.
void one_line(const std::string& text, float size, theme::Color colour) {
  ImFont* face = theme::font(gui::Family::Proportional, size);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 full = face->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Takes the whole width even for a short text; the starting point is read first because this
  // call moves the cursor.
  ImGui::Dummy(ImVec2(width, full.y));
  ImGui::PushFont(face);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), start, ImVec2(start.x + width, start.y + full.y),
                            start.x + width, start.x + width, text.c_str(), nullptr, &full);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A tool entry gets a status dot, its title and a preview with the tighter limit of 6; other
// entries are text alone with a limit of 12.
void items(const acp::ProviderTask& task) {
  ImGui::Indent();
  ImGui::PushID("task-items");
  if (task.items.empty()) coloured("Nothing reported yet.", 11.0f, theme::TEXT_DIM);
  for (const acp::TaskItem& item : task.items) {
    if (item.kind == acp::TaskItemKind::Tool) {
      coloured("•", 11.5f, dot_colour(item.status));
      theme::same_line_if_fits(text_width(item.title, 11.5f));
      coloured(item.title, 11.5f, theme::TEXT, true);
      if (!item.text.empty()) coloured(inspector_card::preview_lines(item.text, 6), 11.0f, theme::TEXT_DIM, true);
    } else {
      coloured(inspector_card::preview_lines(item.text, 12), 11.5f, theme::TEXT, true);
    }
  }
  ImGui::PopID();
  ImGui::Unindent();
}

}  // namespace

std::vector<acp::ProviderTask> running_tasks(const acp::State& state) {
  std::vector<acp::ProviderTask> running;
  for (const acp::ProviderTask& task : state.tasks) {
    if (task.status == acp::TaskStatus::Running) running.push_back(task);
  }
  return running;
}

// With nothing running, none_of holds for each id and the set empties. A forgotten id that runs
// again later starts closed.
void keep_running_expanded(std::set<std::string>& expanded, const std::vector<acp::ProviderTask>& running) {
  std::erase_if(expanded, [&](const std::string& id) {
    return std::none_of(running.begin(), running.end(), [&](const acp::ProviderTask& task) { return task.id == id; });
  });
}

std::string task_label(const acp::ProviderTask& task) {
  if (task.subagent_type) return *task.subagent_type;
  if (task.kind == "local_agent") return "Subagent";
  if (task.kind == "local_bash") return "Shell";
  return task.kind;
}

// A duration the provider reported wins over the time counted up to `now`. Seconds are cut, not
// rounded: 65900 ms with 1200 tokens, 3 tool uses and the background flag gives "65s · 1200 tokens
// · 3 tool calls · background".
std::string task_detail(const acp::ProviderTask& task, base::MonoTime now) {
  const std::uint64_t ms = task.duration_ms.value_or(task.elapsed_ms(now));
  std::string detail = fmt::format("{}s", ms / 1000);
  if (task.total_tokens) detail += fmt::format(" · {} tokens", *task.total_tokens);
  if (task.tool_uses) detail += fmt::format(" · {} tool calls", *task.tool_uses);
  if (task.backgrounded) detail += " · background";
  return detail;
}

// For the summary "\n  \r\nBuilding\n" the first two lines are blank after trimming, so the result
// is "Building", or "Bash · Building" when `last_tool` is "Bash".
std::optional<std::string> task_summary_line(const acp::ProviderTask& task) {
  if (!task.summary) return std::nullopt;
  std::string_view rest = *task.summary;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!base::text::trim(line).empty()) {
      if (task.last_tool) return fmt::format("{} · {}", *task.last_tool, line);
      return std::string(line);
    }
    // This has to come before the step to the next line: with no line break left, `end + 1` wraps
    // to 0 and the loop would read the same line for ever.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

void background_tasks(const std::vector<acp::ProviderTask>& running, acp::Conversation& conversation,
                      std::set<std::string>& expanded, std::optional<std::string>& action_error, float max_height,
                      base::MonoTime now) {
  if (running.empty()) return;
  const auto store = [&](const base::Status& result) {
    if (result) action_error.reset();
    else action_error = result.error();
  };
  ImGui::PushID("background-tasks");
  coloured(fmt::format("{} running", running.size()), 13.0f, theme::CYAN);
  const bool foreground = std::any_of(running.begin(), running.end(),
                                      [](const acp::ProviderTask& task) { return !task.backgrounded; });
  if (foreground) {
    ImGui::SameLine();
    if (ImGui::SmallButton("Background all")) store(conversation.background_task(std::nullopt));
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Keep every foreground task running while the turn goes on (Ctrl+B in the terminal)");
  }
  // The list shrinks to its content and scrolls beyond the height it was given.
  // Inside the card's frame: its margins of 12 come off the width.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 24, 64.0f);
  // Leaves the scrollbar's width out of the content from the start, so wrapped text does not
  // reflow when the bar appears. The height of 0 lets ImGui work it out.
  ImGui::SetNextWindowContentSize(ImVec2(width - ImGui::GetStyle().ScrollbarSize, 0));
  const ImGuiID remembered = ImGui::GetID("list-height");
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float content = storage->GetFloat(remembered, 64.0f);
  // Uses the height measured in the previous frame, 64 at first. With a limit of 300, a content of
  // 500 scrolls within 300 and a content of 40 still gets 64. The inner max keeps the upper bound
  // from falling below the lower one, which std::clamp does not allow.
  ImGui::BeginChild("task-list", ImVec2(width, std::clamp(content, 64.0f, std::max(max_height, 64.0f))), false);
  const float top = ImGui::GetCursorPosY();
  for (const acp::ProviderTask& task : running) {
    // The rows repeat the labels "Stop" and "Background", so the task id keeps their buttons
    // apart.
    ImGui::PushID(task.id.c_str());
    const bool open = expanded.contains(task.id);
    if (ImGui::SmallButton(open ? "▾" : "▸")) {
      if (open) expanded.erase(task.id);
      else expanded.insert(task.id);
    }
    ImGui::SameLine();
    coloured("⟳", 13.0f, theme::CYAN);
    const std::string title = fmt::format("{} · {}", task_label(task), task.description);
    theme::same_line_if_fits(text_width(title, 13.0f));
    bold(title, 13.0f);
    const std::string detail = task_detail(task, now);
    theme::same_line_if_fits(text_width(detail, 11.0f));
    coloured(detail, 11.0f, theme::TEXT_DIM);
    if (!task.backgrounded && task.tool_use_id) {
      theme::same_line_if_fits(theme::small_button_width("Background"));
      if (ImGui::SmallButton("Background")) store(conversation.background_task(task.tool_use_id));
    }
    theme::same_line_if_fits(theme::small_button_width("Stop"));
    if (ImGui::SmallButton("Stop")) store(conversation.stop_task(task.id));
    if (auto summary = task_summary_line(task)) one_line(*summary, 11.5f, theme::TEXT_DIM);
    // Asks the set again instead of using `open`, so that a click on the arrow takes effect in
    // this frame.
    if (expanded.contains(task.id)) items(task);
    ImGui::PopID();
  }
  // Both positions include the scroll offset, so their difference is the content's height wherever
  // the list is scrolled.
  const float used = ImGui::GetCursorPosY() - top;
  ImGui::EndChild();
  if (used != content) storage->SetFloat(remembered, used);
  ImGui::PopID();
}

}  // namespace conversation_view
