// The local task board: page 1 of a local workspace. An add form, the conversation tasks are sent
// to, and three columns of cards (to do, queued, done), stacked where the page is narrow. The
// cards are drawn from the task list in place; what was pressed ("Add task" or a card's button) is
// returned and carried out by the application after the board, so it shows its effect from the
// next frame.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "gui/shadow.hpp"
#include "shell/shell.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

constexpr float card_margin = 12.0f;
// The least width of a card's text: a few words a line.
constexpr float card_text_least = 150.0f;

struct BoardColumn {
  const char* name;
  theme::Color colour;
  storage::TaskState state;
};
constexpr BoardColumn columns[3] = {{"To do", theme::CYAN, storage::TaskState::Todo},
                                    {"Queued", theme::VIOLET, storage::TaskState::Queued},
                                    {"Done", theme::PINK, storage::TaskState::Done}};

gui::Rect board_item_rect() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {a.x, a.y, b.x, b.y};
}

// A multi-line field with a hint shown while it is empty and not being edited.
void multiline_with_hint(const char* id, const char* hint, std::string& text, ImVec2 size) {
  theme::input_text_multiline(id, &text, size);
  if (!text.empty() || ImGui::IsItemActive()) return;
  const ImVec2 at = ImGui::GetItemRectMin();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), theme::col(theme::TEXT_DIM), hint);
}

enum class CardClick { None, Send, Done, Remove };

CardClick task_card(const storage::Task& task, float width, const std::string* refusal,
                    office::TaskCardLayout& layout) {
  CardClick click = CardClick::None;
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots ground(list, 1);
  ImGui::Dummy(ImVec2(0, 2));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float inner = std::max(width - 2 * card_margin, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + card_margin, origin.y + card_margin));
  ImGui::BeginGroup();
  ImGui::PushID(static_cast<int>(task.id));
  ImGui::PushID(static_cast<int>(task.id >> 32));
  // The wrap position is in the window's own coordinates.
  ImGui::PushTextWrapPos(origin.x - ImGui::GetWindowPos().x + ImGui::GetScrollX() + card_margin + inner);
  ImGui::Dummy(ImVec2(inner, 0));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
  ImGui::TextWrapped("%s", task.title.c_str());
  ImGui::PopFont();
  if (!task.description.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::SLATE));
    ImGui::TextWrapped("%s", task.description.c_str());
    ImGui::PopStyleColor();
  }
  if (task.assignee) {
    layout.assignee_line = fmt::format("Assigned: {}", *task.assignee);
    ImGui::PushFont(theme::font(gui::Family::Proportional, theme::SMALL_SIZE));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("%s", layout.assignee_line.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  auto button = [&](const char* label, CardClick meaning) {
    if (theme::button(label)) click = meaning;
    layout.buttons.push_back({label, board_item_rect()});
  };
  switch (task.state) {
    case storage::TaskState::Todo: {
      button("Send to agent", CardClick::Send);
      // The second button goes below the first when the card is too narrow for both.
      const ImGuiStyle& style = ImGui::GetStyle();
      const float second = ImGui::CalcTextSize("Mark done").x + 2 * style.FramePadding.x;
      if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + second <= origin.x + card_margin + inner) {
        ImGui::SameLine();
      }
      button("Mark done", CardClick::Done);
      break;
    }
    case storage::TaskState::Queued: button("Mark done", CardClick::Done); break;
    case storage::TaskState::Done: button("Remove completed task", CardClick::Remove); break;
  }
  if (refusal && task.state == storage::TaskState::Todo) {
    layout.refusal = *refusal;
    ImGui::PushTextWrapPos(origin.x - ImGui::GetWindowPos().x + ImGui::GetScrollX() + card_margin + inner);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::AMBER));
    ImGui::TextWrapped("%s", refusal->c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    layout.refusal_rect = board_item_rect();
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::EndGroup();
  const ImRect card(origin, ImVec2(origin.x + width, ImGui::GetItemRectMax().y + card_margin));
  ground.paint(0);
  gui::soft_shadow(list, card.Min.x, card.Min.y, card.Max.x, card.Max.y, 11.0f, gui::Shadow{0, 3, 14, 0, 0x5A});
  list->AddRectFilled(card.Min, card.Max, theme::col(theme::BASE), 11.0f);
  theme::stroke_inside(list, card, 11.0f, 1.0f, theme::HAIRLINE);
  ground.finish();
  layout.card = {card.Min.x, card.Min.y, card.Max.x, card.Max.y};
  ImGui::SetCursorScreenPos(ImVec2(origin.x, card.Max.y));
  ImGui::Dummy(ImVec2(width, 2));
  return click;
}

}  // namespace

std::optional<TaskBoardAction> task_board(office::TaskBoardLayout& board, TaskForm& form,
                                          std::span<const storage::Task> tasks,
                                          std::span<const conversation_view::ChatAgent> agents, std::size_t workspace) {
  std::optional<TaskBoardAction> action;
  board = {};
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted("Workspace task board");
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  // Wrapped short of the inspector's close tab, which reaches into the page's top right corner.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x - 44.0f, 120.0f));
  ImGui::TextUnformatted("Tasks are saved locally. Queued means sent to an agent, not completed. Mark Done after "
                         "reviewing the result.");
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();

  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetNextItemWidth(width);
  theme::input_text_with_hint("##task-title", "Task title", &form.title);
  multiline_with_hint("##task-description", "Instructions / acceptance criteria", form.description,
                      ImVec2(width, ImGui::GetTextLineHeight() * 2 + ImGui::GetStyle().FramePadding.y * 2));
  if (theme::button("Add task")) action = TaskBoardAction{TaskBoardAction::Kind::Add};

  // The conversation tasks are sent to: a running structured agent of this workspace.
  const bool chosen_exists = form.conversation && *form.conversation < agents.size();
  board.conversation_preview =
      chosen_exists ? agents[*form.conversation].name : "Select a conversation";
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Send tasks to");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(std::min(320.0f, std::max(ImGui::GetContentRegionAvail().x, 80.0f)));
  if (theme::begin_combo("##send-tasks-to", board.conversation_preview.c_str())) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const conversation_view::ChatAgent& agent = agents[i];
      if (agent.workspace != workspace || agent.stopped) continue;
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(agent.name.c_str(), form.conversation == i)) form.conversation = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0, 6));

  // The cards of this workspace, from the list as it was when the frame began.
  // Clicks are carried out after the columns are drawn, so the list is read in place.
  std::optional<std::pair<std::uint64_t, CardClick>> clicked;
  ImGui::BeginChild("##task-columns", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The three columns stand side by side while each has room for a card's widest button and
  // a few words a line; below that they stack, each over the whole width, so that no card breaks
  // a word or lets a button out.
  const float available = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float widest = ImGui::CalcTextSize("Remove completed task").x + 2 * ImGui::GetStyle().FramePadding.x;
  const float column_least = std::max(widest, card_text_least) + 2 * card_margin;
  const bool side_by_side = (available - 2 * gap) / 3 >= column_least;
  const float column_width = side_by_side ? (available - 2 * gap) / 3 : available;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  float bottom = top.y;
  for (int c = 0; c < 3; ++c) {
    const float x = side_by_side ? top.x + static_cast<float>(c) * (column_width + gap) : top.x;
    const float y = side_by_side || c == 0 ? top.y : bottom + 2 * gap;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::BeginGroup();
    ImGui::PushID(c);
    const gui::TextLayout name =
        theme::line(theme::spaced(columns[c].name), gui::Family::Proportional, 11.0f, columns[c].colour);
    const theme::Response label = theme::allocate(ImVec2(name.width, name.height), theme::Sense::Hover);
    name.paint(ImGui::GetWindowDrawList(), label.rect.Min.x, label.rect.Min.y);
    for (const storage::Task& task : tasks) {
      if (task.workspace != workspace || task.state != columns[c].state) continue;
      office::TaskCardLayout layout;
      layout.task = task.id;
      layout.column = c;
      const bool refused = form.send_refusal && form.send_refusal->task == task.id &&
                           form.send_refusal->workspace == workspace;
      const CardClick click = task_card(task, column_width, refused ? &form.send_refusal->sentence : nullptr, layout);
      if (click != CardClick::None) clicked = std::pair(task.id, click);
      board.cards.push_back(std::move(layout));
    }
    ImGui::PopID();
    ImGui::EndGroup();
    const ImRect drawn(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    board.columns.push_back({x, y, x + column_width, drawn.Max.y});
    bottom = std::max(bottom, drawn.Max.y);
  }
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(1, 1));
  ImGui::EndChild();

  if (!clicked) return action;
  switch (clicked->second) {
    case CardClick::Send: return TaskBoardAction{TaskBoardAction::Kind::Send, clicked->first};
    case CardClick::Done: return TaskBoardAction{TaskBoardAction::Kind::Done, clicked->first};
    case CardClick::Remove: return TaskBoardAction{TaskBoardAction::Kind::Remove, clicked->first};
    case CardClick::None: break;
  }
  return action;
}

}  // namespace shell
