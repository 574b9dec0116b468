// The collaboration card at the foot of an agent's identity card, and the route panel of its
// "Links" pop-up. The card edits a working copy of the graph and sends one action at a time; it
// waits for the workspace's next revision before it sends another, and gives up after 10 s.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "collaboration_view/draw.hpp"
#include "gui/context.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace collaboration_view {

namespace graph = collaboration_graph;
using namespace detail;

namespace {

gui::Memory& memory() { return gui::current().memory(); }

constexpr auto confirmation_timeout = std::chrono::seconds(10);
constexpr std::string_view not_confirmed = "Changes were not confirmed. Check the command result and try again.";
constexpr std::size_t route_name_limit = 100;

bool touches(const Link& link, AgentId agent) { return link.from == agent || link.to == agent; }

// The width of the window's content area: the display's.
float content_width() { return ImGui::GetMainViewport()->WorkSize.x; }

}  // namespace

float route_popup_width(const CardData& data, const Graph& g) {
  float w = 366;
  for (const Link& link : g.links) {
    if (!touches(link, data.agent)) continue;
    auto end_width = [&](AgentId agent) {
      for (const Participant& p : data.participants)
        if (p.agent == agent) return text_width(12, p.name);
      return 136.0f;
    };
    w = std::max(w, 2 * std::max(end_width(link.from), end_width(link.to)) + 94);
    w = std::max(w, text_width(14, link.label) + 150);
  }
  return std::min(w, std::max(120.0f, content_width() - 40));
}

namespace {

// One end of a route row: a role plate with the icon, the agent's name and the role's caption.
void end_tile(const CardData& data, AgentId agent, std::optional<Specialty> role, float width, int salt) {
  ImGui::PushID(salt);
  const theme::Response tile = theme::allocate(ImVec2(width, 88), theme::Sense::Hover, ImGui::GetID("end"));
  ImGui::PopID();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const theme::Color tint = role_color(role);
  plate(painter, tile.rect, tint, false, tile.hovered);
  const float cx = tile.rect.GetCenter().x;
  if (role) icon_tinted(painter, ImRect(cx - 20, tile.rect.Min.y + 5, cx + 20, tile.rect.Min.y + 45),
                        static_cast<unsigned>(*role), theme::WHITE);
  const std::string name = agent_name(data.participants, agent);
  const ImRect clip(tile.rect.Min.x + 4, tile.rect.Min.y + 4, tile.rect.Max.x - 4, tile.rect.Max.y - 4);
  centred_text(painter, ImVec2(cx, tile.rect.Min.y + 55), 12, caption_text, name, &clip);
  centred_text(painter, ImVec2(cx, tile.rect.Max.y - 12), 10, tint, graph::specialty_caption(role), &clip);
  if (tile.hovered) ImGui::SetTooltip("%s", name.c_str());
}

RouteEditor editor_for(const Link& link, AgentId agent) {
  RouteEditor editor;
  const bool collaborate = link.kind == graph::LinkKind::Collaborate;
  if (link.to == agent) {
    editor.target = link.from;
    editor.direction = collaborate ? 0 : 2;
    editor.from_role = link.to_role;
    editor.to_role = link.from_role;
  } else {
    editor.target = link.to;
    editor.direction = collaborate ? 0 : 1;
    editor.from_role = link.from_role;
    editor.to_role = link.to_role;
  }
  editor.name = link.label;
  editor.editing = link;
  return editor;
}

// The list of routes that touch the card's agent; the position of a route to remove, if asked.
std::optional<std::size_t> route_list(const CardData& data, const Graph& working, RouteEditor& editor) {
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < working.links.size(); ++i) {
    const Link& link = working.links[i];
    if (!touches(link, data.agent)) continue;
    ImGui::PushID(static_cast<int>(i));
    filled_frame(8, theme::rgb(0x050505), std::nullopt, [&] {
      const std::string name =
          !link.label.empty() ? link.label : (link.kind == graph::LinkKind::Collaborate ? "Collaboration" : "Handoff");
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(name.c_str());
      ImGui::SameLine();
      ImGui::BeginDisabled(!data.editable);
      if (theme::button("Rules")) request_rules(data.key, link);
      ImGui::SameLine();
      if (theme::button("Edit")) editor = editor_for(link, data.agent);
      ImGui::SameLine();
      if (theme::button("Remove")) remove = i;
      ImGui::EndDisabled();
      const float spacing = ImGui::GetStyle().ItemSpacing.x;
      const float tw = std::max(30.0f, (ImGui::GetContentRegionAvail().x - 46 - 2 * spacing) / 2);
      end_tile(data, link.from, link.from_role, tw, 0);
      ImGui::SameLine();
      const theme::Response art = theme::allocate(ImVec2(46, 74), theme::Sense::Hover);
      route_art(ImGui::GetWindowDrawList(), art.rect, link.kind == graph::LinkKind::Collaborate ? 0 : 1, accent);
      ImGui::SameLine();
      end_tile(data, link.to, link.to_role, tw, 1);
      if (!working.route_active(link)) coloured_line(amber, "Paused · an endpoint role is no longer assigned");
    });
    ImGui::PopID();
  }
  return remove;
}

void direction_tiles(RouteEditor& editor) {
  static constexpr const char* captions[3] = {"Collaborate", "Hand off", "Receive"};
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float tw3 = std::max(30.0f, (ImGui::GetContentRegionAvail().x - 2 * spacing) / 3);
  for (unsigned d = 0; d < 3; ++d) {
    if (d) ImGui::SameLine();
    ImGui::PushID(static_cast<int>(d));
    const theme::Response tile = theme::allocate(ImVec2(tw3, 74), theme::Sense::Click, ImGui::GetID("direction"));
    ImGui::PopID();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    plate(painter, tile.rect, accent, editor.direction == d, tile.hovered);
    route_art(painter, ImRect(tile.rect.Min.x + 6, tile.rect.Min.y + 8, tile.rect.Max.x - 6, tile.rect.Min.y + 42), d,
              accent);
    centred_text(painter, ImVec2(tile.rect.GetCenter().x, tile.rect.Max.y - 14), 12, caption_text, captions[d],
                 nullptr);
    if (tile.clicked) editor.direction = d;
  }
}

}  // namespace

void routes(const CardData& data, CardDraft& draft, std::uint32_t identity) {
  ImGui::Dummy(ImVec2(route_popup_width(data, draft.graph), 6));
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(accent));
  ImGui::TextUnformatted("WORKFLOW LINKS");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  small_text("Choose a specialty. Build its route on the canvas.");
  ImGui::Dummy(ImVec2(0, 8));

  const std::uint32_t editor_key = card_entry(identity, "route-editor");
  RouteEditor editor;
  if (const RouteEditor* stored = memory().find<RouteEditor>(editor_key)) editor = *stored;

  if (auto remove = route_list(data, draft.graph, editor)) {
    const Link removed = draft.graph.links[*remove];
    draft.graph.links.erase(draft.graph.links.begin() + static_cast<std::ptrdiff_t>(*remove));
    std::erase_if(draft.graph.rules, [&](const LinkRule& rule) { return rule.link == removed; });
    if (editor.editing == removed) editor = RouteEditor{};
  }
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  ImGui::TextUnformatted(editor.editing ? "Edit route" : "Add route");

  ImGui::BeginDisabled(!data.editable);
  ImGui::TextUnformatted("From this role");
  role_choice("source-role", editor.from_role, draft.graph, data.agent);
  direction_tiles(editor);
  ImGui::SetNextItemWidth(-1);
  if (theme::input_text_with_hint("##route-name", "Route name, e.g. Plan review", &editor.name) &&
      base::text::char_count(editor.name) > route_name_limit)
    editor.name = std::string(base::text::first_chars(editor.name, route_name_limit));
  const bool in_step = !draft.pending && draft.graph == data.graph;
  ImGui::BeginDisabled(!in_step);
  if (theme::button("Choose target on canvas", ImVec2(ImGui::GetContentRegionAvail().x, 38))) {
    CanvasPick pick{data, editor, {}};
    pick.route.target.reset();
    pick.route.to_role.reset();
    memory().erase(canvas_click_entry());
    memory().put(pick_entry(), std::move(pick));
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndDisabled();
  ImGui::EndDisabled();
  small_text("Preview the chain in Team / Preview flow. Handoffs keep the normal review and manager permissions.");
  memory().put(editor_key, std::move(editor));
}

namespace {

constexpr const char* links_popup = "##links-popup";
// The pop-up keeps this far from the window's edges.
constexpr float popup_margin = 8;

// The "Links" pop-up, open, by the button `button`: under it where its routes fit below, where the
// room below holds a good part of them (above, it would lie over the title bar's controls) or
// where there is more room below than above, else over it; moved left as far as it takes to stay
// inside the window (the inspector's card sits at the window's right edge), and as tall as the
// room on its side, scrolling beyond that. Its width is the one its routes need, never what it
// grew to: its rows and tiles take the width they are given, and a pop-up left to fit them kept a
// removed route's width and grew on the next opening.
void links_popup_window(const CardData& data, CardDraft& draft, std::uint32_t identity, const ImRect& button) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float gap = 2;
  const float popup = route_popup_width(data, draft.graph) + 2 * ImGui::GetStyle().WindowPadding.x;
  const float width = std::min(popup, std::max(120.0f, display.x - 2 * popup_margin));
  const float x = std::max(popup_margin, std::min(button.Min.x, display.x - width - popup_margin));
  const float below = display.y - popup_margin - (button.Max.y + gap);
  const float above = button.Min.y - gap - popup_margin;
  // The height the pop-up took when last drawn whole; none before it first shows.
  const std::uint32_t height_key = card_entry(identity, "links-height");
  const float wanted = memory().get_or<float>(height_key, 0.0f);
  constexpr float good_part = 260;
  const bool under = wanted <= below || below >= std::min(wanted, good_part) || below >= above;
  const float room = std::max(under ? below : above, 80.0f);
  if (under) ImGui::SetNextWindowPos(ImVec2(x, button.Max.y + gap));
  else ImGui::SetNextWindowPos(ImVec2(x, std::max(button.Min.y - gap, room + popup_margin)), 0, ImVec2(0, 1));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, room));
  if (!ImGui::BeginPopup(links_popup)) return;
  routes(data, draft, identity);
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  memory().put(height_key, window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + 2 * window->WindowPadding.y);
  ImGui::EndPopup();
}

}  // namespace

std::optional<Action> card(const CardData& data, const base::Clock& clock) {
  const std::uint32_t identity = card_identity(data.agent);
  CardDraft draft;
  if (const CardDraft* stored = memory().find<CardDraft>(identity)) draft = *stored;
  else draft = CardDraft{data.revision, data.graph, {}, std::nullopt};

  if (draft.revision != data.revision) {
    if (draft.pending && draft.pending->first == data.graph) {
      draft.pending.reset();
      draft.revision = data.revision;
    } else {
      draft = CardDraft{data.revision, data.graph, {}, std::nullopt};
    }
  }
  if (draft.pending && clock.now_mono() - draft.pending->second > confirmation_timeout) {
    draft.pending.reset();
    draft.graph = data.graph;
    draft.notice = std::string(not_confirmed);
  }

  ImGui::PushID(static_cast<int>(identity));
  // The eight specialty icons.
  const float s = std::clamp((ImGui::GetContentRegionAvail().x - 112) / 8, 28.0f, 42.0f);
  theme::with_item_spacing(ImVec2(3, ImGui::GetStyle().ItemSpacing.y), [&] {
    for (int i = 0; i < 8; ++i) {
      const auto role = static_cast<Specialty>(i);
      ImGui::PushID(i);
      const theme::Response icon = theme::allocate(ImVec2(s, s), theme::Sense::Click, ImGui::GetID("role"));
      ImGui::PopID();
      auto held_set = draft.graph.specialties.find(data.agent);
      const bool held = held_set != draft.graph.specialties.end() && held_set->second.contains(role);
      const theme::Color tint = held ? theme::WHITE
                                     : (icon.hovered && data.editable ? theme::Color{184, 184, 184, 184}
                                                                      : theme::Color{82, 82, 82, 82});
      icon_tinted(ImGui::GetWindowDrawList(),
                  ImRect(icon.rect.Min.x + 1, icon.rect.Min.y + 1, icon.rect.Max.x - 1, icon.rect.Max.y - 1),
                  static_cast<unsigned>(i), data.editable ? tint : theme::scaled(tint, 0.6f));
      if (icon.hovered) {
        const std::string_view caption = graph::specialty_caption(role);
        ImGui::SetTooltip("%.*s", static_cast<int>(caption.size()), caption.data());
      }
      if (icon.clicked && data.editable) {
        if (held) {
          held_set->second.erase(role);
          if (held_set->second.empty()) draft.graph.specialties.erase(held_set);
        } else {
          draft.graph.specialties[data.agent].insert(role);
        }
      }
      ImGui::SameLine();
    }
  });

  // "Links · N" and its pop-up.
  const auto count = std::count_if(draft.graph.links.begin(), draft.graph.links.end(),
                                   [&](const Link& link) { return touches(link, data.agent); });
  const std::string label = "Links · " + std::to_string(count) + "     ";
  // The pop-up is the toolkit's own, opened by the button and closed as every pop-up is: by a
  // click outside it (the button included, which the open pop-up keeps from the pointer) or by
  // Escape. Nothing opens it again behind the user's back.
  if (theme::button((label + "##links").c_str()) && !ImGui::IsPopupOpen(links_popup)) ImGui::OpenPopup(links_popup);
  const ImRect button(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  {
    const float right = button.Max.x, middle = button.GetCenter().y;
    const ImVec2 chevron[3] = {ImVec2(right - 12, middle - 2), ImVec2(right - 9, middle + 2),
                               ImVec2(right - 6, middle - 2)};
    ImGui::GetWindowDrawList()->AddPolyline(chevron, 3, theme::col(theme::rgb(0xA0A0AA)), ImDrawFlags_None, 1.4f);
  }
  if (ImGui::IsPopupOpen(links_popup)) links_popup_window(data, draft, identity, button);
  if (const CanvasPick* pick = memory().find<CanvasPick>(pick_entry()); pick && pick->card.key == data.key) {
    // The pop-up gives way to the canvas.
    if (ImGui::IsPopupOpen(links_popup)) ImGui::ClosePopupsExceptModals();
  }
  if (draft.pending) {
    ImGui::SameLine();
    theme::busy_arc(7);
    gui::current().request_repaint_after(0.1);
  }
  ImGui::PopID();

  if (!draft.notice.empty()) coloured_line(amber, draft.notice);

  std::optional<Action> action;
  if (data.editable && !draft.pending && draft.graph != data.graph) {
    draft.pending = std::pair{draft.graph, clock.now_mono()};
    const bool roles_only = draft.graph.links == data.graph.links && draft.graph.rules == data.graph.rules &&
                            draft.graph.positions == data.graph.positions;
    if (roles_only) {
      std::set<Specialty> roles;
      if (auto held = draft.graph.specialties.find(data.agent); held != draft.graph.specialties.end())
        roles = held->second;
      action = workspace_commands::AgentSpecialties{data.agent.value, std::move(roles), data.revision};
    } else {
      action = collaboration_action(data, draft.graph);
    }
  }
  memory().put(identity, std::move(draft));
  return action;
}

}  // namespace collaboration_view
