// The office: page 0 of a local workspace. The new-room form, then the workspace's rooms with
// their desks and occupants, each occupant under the mark of its provider. What the user asks
// for here is turned into one campus action and carried out after the rooms are drawn, exactly
// as the campus's own actions are.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "theme/kit.hpp"
#include "theme/panels.hpp"
#include "theme/provider_marks.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

constexpr float card_min_width = 300.0f;
constexpr float card_gap = 14.0f;
constexpr float card_padding = 12.0f;
constexpr float occupant_height = 24.0f;

gui::Rect to_rect(const ImRect& r) { return {r.Min.x, r.Min.y, r.Max.x, r.Max.y}; }
gui::Rect last_item() { return to_rect(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())); }

// One occupant of a room as the office shows it.
struct Occupant {
  std::uint64_t key = 0;
  std::string name;
  std::string provider;  // display name; empty for a plain terminal
  std::string detail;
  bool selected = false;
};

std::string provider_name(structured::ProviderKind kind) {
  return std::string(provider_catalog::display_name(provider_catalog::from_kind(kind)));
}

std::vector<Occupant> occupants_of(const Deskloom& app, std::size_t room) {
  const std::size_t workspace = app.selected_workspace;
  std::vector<Occupant> list;
  for (std::size_t i = 0; i < app.agents.size() && i < office::structured_key_base; ++i) {
    const deskloom::Agent& agent = app.agents[i];
    if (agent.workspace != workspace || agent.room != room) continue;
    list.push_back({i, agent.name,
                    agent.provider ? std::string(provider_catalog::display_name(*agent.provider)) : std::string(),
                    agent.running() ? "Terminal · running" : "Terminal · exited", app.selected_terminal == i});
  }
  for (std::size_t i = 0; i < app.chat_agents.size(); ++i) {
    const conversation_view::ChatAgent& agent = app.chat_agents[i];
    if (agent.workspace != workspace || agent.room != room) continue;
    list.push_back({office::structured_key_base + i, agent.name, provider_name(agent.provider),
                    std::string(conversation_view::campus_status_name(agent.campus_status())),
                    !app.selected_terminal && app.selected_chat == i});
  }
  // Kept conversations placed here whose agent is not running.
  for (std::size_t i = 0; i < app.settings().conversations.size(); ++i) {
    const storage::ConversationProfile& saved = app.settings().conversations[i];
    if (saved.workspace != workspace || saved.group != room) continue;
    const bool live = std::any_of(app.chat_agents.begin(), app.chat_agents.end(),
                                  [&](const conversation_view::ChatAgent& a) { return a.id == saved.agent_id; });
    if (live) continue;
    const auto kind = static_cast<structured::ProviderKind>(static_cast<std::uint8_t>(saved.provider));
    list.push_back({office::saved_key_base + i, saved.name, provider_name(kind), "Saved · Not running", false});
  }
  return list;
}

// A label on one line, cut with "…" to `width`.
void line_cut(const std::string& text, float size, theme::Color colour, float width) {
  gui::LayoutOptions options;
  options.wrap_width = std::max(width, 1.0f);
  options.max_rows = 1;
  options.break_anywhere = true;
  const gui::TextLayout laid = theme::layout({{text, gui::Family::Proportional, size, theme::to_im(colour)}}, options);
  const theme::Response r = theme::allocate(ImVec2(laid.width, laid.height), theme::Sense::Hover);
  laid.paint(ImGui::GetWindowDrawList(), r.rect.Min.x, r.rect.Min.y);
  if (laid.elided && r.hovered) ImGui::SetTooltip("%s", text.c_str());
}

bool occupant_row(const Occupant& occupant, float width, gui::Rect& rect) {
  ImGui::PushID(static_cast<int>(occupant.key));
  const bool clicked = ImGui::InvisibleButton("##occupant", ImVec2(width, occupant_height));
  ImGui::PopID();
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  rect = to_rect(r);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool hovered = ImGui::IsItemHovered();
  if (occupant.selected || hovered) {
    list->AddRectFilled(r.Min, r.Max, theme::col(occupant.selected ? theme::PRESSED : theme::HOVER), 5.0f);
  }
  // The provider's mark stands where the campus draws the agent's robot head.
  const ImRect mark(r.Min.x + 4, r.Min.y + 4, r.Min.x + 20, r.Min.y + 20);
  theme::provider_mark(list, mark, occupant.provider.empty() ? "Terminal" : occupant.provider, theme::SLATE, 8.0f);
  const float text_left = mark.Max.x + 8;
  const gui::TextLayout detail = theme::line(occupant.detail, gui::Family::Proportional, 11.0f, theme::TEXT_DIM);
  const float detail_left = std::max(r.Max.x - 6 - detail.width, text_left + 40);
  gui::LayoutOptions options;
  options.wrap_width = std::max(detail_left - 8 - text_left, 1.0f);
  options.max_rows = 1;
  options.break_anywhere = true;
  const gui::TextLayout name = theme::layout(
      {{occupant.name, gui::Family::Proportional, 13.0f, theme::to_im(theme::TEXT)}}, options);
  name.paint(list, text_left, r.GetCenter().y - name.height / 2);
  list->PushClipRect(ImVec2(detail_left, r.Min.y), r.Max, true);
  detail.paint(list, detail_left, r.GetCenter().y - detail.height / 2);
  list->PopClipRect();
  if (hovered) ImGui::SetTooltip("%s · %s", occupant.name.c_str(), occupant.detail.c_str());
  return clicked;
}

// The add-agent choices of one room: a terminal, or a structured agent of a located provider.
std::optional<office::CampusAction> add_agent_popup(Deskloom& app, std::size_t room) {
  std::optional<office::CampusAction> chosen;
  if (!ImGui::BeginPopup("##room-add-agent")) return chosen;
  if (ImGui::Selectable("Terminal / provider TUI")) chosen = office::AddTerminal{room};
  ImGui::Separator();
  constexpr deskloom::Provider order[office::campus_provider_count] = {
      deskloom::Provider::Codex, deskloom::Provider::Claude, deskloom::Provider::Kiro, deskloom::Provider::Cursor,
      deskloom::Provider::OpenCode};
  for (std::size_t i = 0; i < office::campus_provider_count; ++i) {
    bool located = false;
    for (const auto& [entry, command] : app.providers) located = located || (entry == order[i] && command);
    const std::string label(provider_catalog::display_name(order[i]));
    ImGui::BeginDisabled(!located);
    if (ImGui::Selectable(label.c_str(), false)) chosen = office::AddStructuredAgent{room, i};
    ImGui::EndDisabled();
    if (!located && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("Locate this CLI in Providers & installations");
    }
  }
  ImGui::EndPopup();
  return chosen;
}

std::optional<office::CampusAction> room_card(Deskloom& app, std::size_t room, float width,
                                              office::RoomLayout& layout) {
  const storage::Workspace& workspace = app.settings().workspaces[app.selected_workspace];
  std::optional<office::CampusAction> action;
  const float inner = width - 2 * card_padding;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots ground(list, 1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + card_padding, origin.y + card_padding));
  ImGui::BeginGroup();
  ImGui::PushID(static_cast<int>(room));

  // Name and "Delete room…".
  const char* delete_label = "Delete room…";
  const float delete_width = ImGui::CalcTextSize(delete_label).x + 2 * ImGui::GetStyle().FramePadding.x;
  const ImVec2 row = ImGui::GetCursorScreenPos();
  // The name sits on the button's text line.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + ImGui::GetStyle().FramePadding.y));
  line_cut(workspace.groups[room], 15.0f, room == app.selected_room ? theme::CYAN : theme::TEXT,
           inner - delete_width - 8);
  ImGui::SetCursorScreenPos(ImVec2(row.x + inner - delete_width, row.y));
  if (theme::button(delete_label)) action = office::DeleteRoom{room};
  layout.delete_room = last_item();

  // Desks in use and the desk count.
  const std::uint64_t desks = room < workspace.seats.size() ? workspace.seats[room] : 0;
  const std::size_t used = app.occupied_desks(app.selected_workspace, room);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::AlignTextToFramePadding();
  ImGui::Text("%zu of %llu desks in use", used, static_cast<unsigned long long>(desks));
  ImGui::PopStyleColor();
  ImGui::SameLine();
  if (theme::button("−##fewer")) action = office::SetDeskCount{room, desks > 0 ? desks - 1 : 0};
  layout.fewer_desks = last_item();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("One desk fewer");
  ImGui::SameLine();
  if (theme::button("+##more")) action = office::SetDeskCount{room, desks + 1};
  layout.more_desks = last_item();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("One desk more");

  // Occupants.
  const std::vector<Occupant> occupants = occupants_of(app, room);
  if (occupants.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextUnformatted("No agents in this room.");
    ImGui::PopStyleColor();
  }
  for (const Occupant& occupant : occupants) {
    gui::Rect rect;
    if (occupant_row(occupant, inner, rect)) action = office::SelectOccupant{occupant.key};
    app.office_layout.occupants.push_back({occupant.key, rect});
  }

  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::PINK));
  if (theme::button("+ agent##room")) ImGui::OpenPopup("##room-add-agent");
  ImGui::PopStyleColor();
  layout.add_agent = last_item();
  if (auto chosen = add_agent_popup(app, room)) action = chosen;

  ImGui::PopID();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + card_padding;
  const ImRect card(origin, ImVec2(origin.x + width, bottom));
  ground.paint(0);
  list->AddRectFilled(card.Min, card.Max, theme::col(theme::RAISED), 10.0f);
  theme::stroke_inside(list, card, 10.0f, 1.0f, room == app.selected_room ? theme::scaled(theme::CYAN, 0.45f)
                                                                          : theme::EDGE);
  ground.finish();
  layout.card = to_rect(card);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(card.GetSize());
  return action;
}

void new_room_form(Deskloom& app) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 10.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(theme::spaced("New room").c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(220);
  const bool entered = theme::input_text_with_hint("##new-room-name", "Room name", &app.forms.room.name,
                                                   ImGuiInputTextFlags_EnterReturnsTrue);
  app.office_layout.new_room_field = last_item();
  ImGui::SameLine();
  const bool create = theme::button("Create room");
  ImGui::SameLine();
  const bool cancel = theme::button("Cancel##new-room");
  if (create || entered) {
    app.create_room_from_form();
  } else if (cancel) {
    app.forms.room.name.clear();
    app.forms.room.open = false;
  }
}

}  // namespace

void office(Deskloom& app) {
  app.office_layout = {};
  if (app.selected_workspace >= app.settings().workspaces.size()) return;
  const storage::Workspace& workspace = app.settings().workspaces[app.selected_workspace];
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 24.0f));
  ImGui::TextUnformatted(workspace.name.c_str());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextUnformatted(workspace.directory.c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 8));
  if (app.forms.room.open) {
    new_room_form(app);
    ImGui::Dummy(ImVec2(0, 6));
  }
  // The form may have added a room or the action below may remove one: the rooms are read again.
  const std::size_t rooms = app.settings().workspaces[app.selected_workspace].groups.size();
  const float available = ImGui::GetContentRegionAvail().x;
  const std::size_t columns =
      std::max<std::size_t>(1, static_cast<std::size_t>((available + card_gap) / (card_min_width + card_gap)));
  const float width =
      std::max(card_min_width, (available - card_gap * static_cast<float>(columns - 1)) / static_cast<float>(columns));
  // The route tools come before the floor: the pick banner and, along the bottom, the link
  // details panel.
  const campus::Topology topology = app.office_collaboration();
  (void)topology;
  // The floor takes what the panel left and scrolls within it.
  ImGui::BeginChild("##office-floor", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  std::optional<office::CampusAction> action;
  ImVec2 at = ImGui::GetCursorScreenPos();
  const float left = at.x;
  float row_bottom = at.y;
  app.office_layout.rooms.resize(rooms);
  for (std::size_t room = 0; room < rooms; ++room) {
    if (room % columns == 0 && room != 0) {
      at = ImVec2(left, row_bottom + card_gap);
    }
    ImGui::SetCursorScreenPos(at);
    if (auto chosen = room_card(app, room, width, app.office_layout.rooms[room])) action = chosen;
    row_bottom = std::max(row_bottom, app.office_layout.rooms[room].card.y1);
    at.x += width + card_gap;
  }
  ImGui::SetCursorScreenPos(ImVec2(left, row_bottom + card_gap));
  ImGui::Dummy(ImVec2(1, 1));
  ImGui::EndChild();
  if (action) app.office_action(*action);
}

}  // namespace shell
