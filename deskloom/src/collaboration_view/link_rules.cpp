// "LINK DETAILS": the panel along the bottom of a workspace page that shows one route, its rule
// and the form that gives the route a handoff rule. One rule editor exists in the application;
// it lives in the toolkit's memory, survives frames and is never saved.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "base/text.hpp"
#include "collaboration_view/draw.hpp"
#include "gui/context.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace collaboration_view {

namespace graph = collaboration_graph;
using graph::RuleTrigger;
using namespace detail;

namespace {

gui::Memory& rules_memory() { return gui::current().memory(); }

// Compares the whole link, so a route whose role or name has changed no longer finds its rule. The
// pointer leads into `g.rules` and lasts only as long as that list is unchanged; null means no
// rule is stored.
const LinkRule* stored_rule(const Graph& g, const Link& link) {
  const auto rule = std::find_if(g.rules.begin(), g.rules.end(), [&](const LinkRule& r) { return r.link == link; });
  return rule == g.rules.end() ? nullptr : &*rule;
}

// Returned by value, because the editor keeps the rule across frames while the graph may be
// replaced.
LinkRule rule_for(const Graph& g, const Link& link) {
  if (const LinkRule* rule = stored_rule(g, link)) return *rule;
  return Graph::default_handoff_rule(link);
}

constexpr RuleTrigger trigger_order[5] = {RuleTrigger::WorkReady, RuleTrigger::Approved, RuleTrigger::ChangesRequested,
                                          RuleTrigger::Blocked, RuleTrigger::Custom};
constexpr std::size_t rule_text_limit = 4096;

// Shared by the width test in route_ends and the drawing in route_end, so both reckon with the
// same sizes.
constexpr float route_square = 48, route_art_width = 70;

// One end of the route, `width` wide at most: the role square, the agent's name and the role's
// caption, each cut with "…" where the end is narrow and whole on hover.
void route_end(const CardData& data, AgentId agent, std::optional<Specialty> role, float width) {
  // The outer group makes the whole end a single item, so that SameLine in route_ends puts the
  // next piece beside all of it and not beside its last line of text.
  ImGui::BeginGroup();
  const theme::Response square = theme::allocate(ImVec2(route_square, route_square), theme::Sense::Hover);
  role_picture(ImGui::GetWindowDrawList(), square.rect, role, theme::WHITE);
  ImGui::SameLine();
  // What the square and the gap leave for text: 150 wide with a spacing of 8 gives 150 - 48 - 8 =
  // 94. The floor of 0 covers ends narrower than the square.
  const float text_width = std::max(width - route_square - ImGui::GetStyle().ItemSpacing.x, 0.0f);
  ImGui::BeginGroup();
  const std::string name = agent_name(data.participants, agent);
  const std::string shown_name = theme::fitted_text(name, text_width);
  ImGui::TextUnformatted(shown_name.c_str());
  // The hover test refers to the item drawn last, so it has to come before the caption is drawn.
  if (shown_name != name && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", name.c_str());
  const std::string caption(graph::specialty_caption(role));
  const std::string shown_caption = theme::fitted_text(caption, text_width);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(role_color(role)));
  ImGui::TextUnformatted(shown_caption.c_str());
  ImGui::PopStyleColor();
  if (shown_caption != caption && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", caption.c_str());
  ImGui::EndGroup();
  ImGui::EndGroup();
}

// Both ends of the route with the route's picture between them; where the panel is too narrow
// for the two names side by side, the far end goes under the near one, after the picture.
void route_ends(const CardData& data, const Link& link) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float width = ImGui::GetContentRegionAvail().x;
  // With a width of 400 and a spacing of 8, each end gets (400 - 70 - 16) / 2 = 157. At 250 it
  // gets 82, which is too little if the least end comes to 100, and the ends are stacked.
  const float end_width = (width - route_art_width - 2 * spacing) / 2;
  // The least an end takes beside the other: its square and a few letters of its name.
  const float least_end = route_square + spacing + ImGui::CalcTextSize("Agent…").x;
  const bool side_by_side = end_width >= least_end;
  route_end(data, link.from, link.from_role, side_by_side ? end_width : width);
  // Without this SameLine the picture starts a new row under the near end. The far end follows the
  // picture on its row in both layouts, hence its different width when stacked.
  if (side_by_side) ImGui::SameLine();
  const theme::Response art = theme::allocate(ImVec2(route_art_width, 58), theme::Sense::Hover);
  route_art(ImGui::GetWindowDrawList(), art.rect, link.kind == graph::LinkKind::Collaborate ? 0 : 1, accent);
  ImGui::SameLine();
  route_end(data, link.to, link.to_role, side_by_side ? end_width : width - route_art_width - spacing);
}

// Edits the draft in place. Trigger and text depend on each other: choosing a trigger may replace
// the text, and typing in the text resets the trigger.
void rule_form(RuleEditor& editor) {
  LinkRule& draft = editor.draft;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Trigger");
  ImGui::SameLine();
  const std::string current(graph::trigger_caption(draft.trigger));
  ImGui::SetNextItemWidth(220);
  if (theme::begin_combo("##trigger", current.c_str())) {
    for (RuleTrigger trigger : trigger_order) {
      const std::string caption(graph::trigger_caption(trigger));
      // Choosing the current trigger again is ignored; otherwise choosing Custom over an emptied
      // text would fill in Custom's standard description.
      if (ImGui::Selectable(caption.c_str(), trigger == draft.trigger) && trigger != draft.trigger)
        choose_trigger(draft, trigger);
    }
    ImGui::EndCombo();
  }

  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetTextLineHeight() * 5 + ImGui::GetStyle().FramePadding.y * 2;
  // Taken before the field is drawn, since drawing moves the cursor; the hint below is placed from
  // it.
  const ImVec2 field_at = ImGui::GetCursorScreenPos();
  if (theme::input_text_multiline("##rule-text", &draft.text, ImVec2(width, height))) {
    if (base::text::char_count(draft.text) > rule_text_limit)
      draft.text = std::string(base::text::first_chars(draft.text, rule_text_limit));
    // Any edit drops the automatic trigger. Add a word to the WorkReady text and the rule becomes
    // Custom; choosing Approved afterwards keeps that wording, because it is not Custom's standard
    // description.
    draft.trigger = RuleTrigger::Custom;
  }
  if (draft.text.empty() && !ImGui::IsItemActive()) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::GetWindowDrawList()->AddText(
        ImVec2(field_at.x + style.FramePadding.x, field_at.y + style.FramePadding.y),
        ImGui::GetColorU32(ImGuiCol_TextDisabled), "Describe when to use this link and what information to pass…");
  }
  small_text("Editing the wording returns it to a draft. Select a trigger explicitly to confirm its intended meaning.");

  if (ImGui::CollapsingHeader("Advanced limits")) {
    // The checkbox mirrors whether the optional holds a value: ticking it starts at 3, clearing it
    // removes the limit altogether.
    bool limited = draft.max_attempts.has_value();
    if (theme::checkbox("Limit correction attempts", &limited)) {
      if (limited) draft.max_attempts = 3;
      else draft.max_attempts.reset();
    }
    if (draft.max_attempts) {
      int attempts = *draft.max_attempts;
      ImGui::SetNextItemWidth(120);
      if (ImGui::DragInt("##attempts", &attempts, 0.25f, 1, 100, "%d", ImGuiSliderFlags_AlwaysClamp))
        draft.max_attempts = static_cast<std::uint16_t>(std::clamp(attempts, 1, 100));
    }
    small_text("The host enforces this limit; the default is three attempts.");
  }
  ImGui::Separator();
  ImGui::TextUnformatted("Interpretation");
  ImGui::TextWrapped("%s", std::string(trigger_description(draft.trigger)).c_str());
  if (draft.trigger == RuleTrigger::Custom)
    coloured_line(amber, "Draft only: free text is not interpreted as executable conditions.");
  else
    ImGui::TextWrapped("Requires a matching task outcome; ordinary messages and finished turns are not handoffs.");
}

// The panel's content; sets `close` and the action of a successful save.
void panel_content(const CardData& data, RuleEditor& editor, bool& close, std::optional<Action>& action) {
  link_details_header(close);
  // A reference into the draft. The form changes the trigger, text and attempt limit but not the
  // link, so the panel stays on one route throughout the frame.
  const Link& link = editor.draft.link;
  route_ends(data, link);

  if (const LinkRule* saved = stored_rule(data.graph, link)) {
    filled_frame(8, theme::rgb(0x0B0B0D), theme::HAIRLINE, [&] {
      ImGui::TextUnformatted(("Current saved rule · " + saved->caption()).c_str());
      ImGui::TextWrapped("%s", saved->text.c_str());
    });
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", ("Default automatic rule · " + editor.draft.caption()).c_str());
    ImGui::PopStyleColor();
  }
  small_text("Typed rules automatically route future task outcomes. Existing completed work is not replayed.");

  // A draft may be saved only against the revision it was made from. link_rules moves an untouched
  // draft on to a new revision, so a revision mismatch here means the draft has edits or its route
  // has gone.
  const bool allowed = data.editable && editor.revision == data.revision && has_link(data.graph, link);
  if (!allowed)
    coloured_line(amber,
                  "Workspace changed or editing access was lost. Close and reopen this link; your draft is still "
                  "visible below.");
  if (ImGui::CollapsingHeader("Edit rule")) {
    ImGui::BeginDisabled(!allowed);
    rule_form(editor);
    const char* save = editor.draft.trigger == RuleTrigger::Custom ? "Save draft" : "Save automatic rule";
    if (theme::button(save)) {
      // Success only builds the action, which the caller carries out, and closes the panel. A
      // refusal keeps the panel and the draft, with the reason stored in the editor for later
      // frames.
      auto committed = commit_rule(data, editor);
      if (committed) {
        action = std::move(*committed);
        close = true;
      } else {
        editor.message = committed.error();
      }
    }
    ImGui::EndDisabled();
  }
  if (!editor.message.empty()) coloured_line(amber, editor.message);
}

// Draws the panel along the bottom of the current window's content region and takes its height
// out of that region, so whatever the page draws next fills the rest.
void bottom_panel(const CardData& data, RuleEditor& editor, bool& close, std::optional<Action>& action) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  // The floor above keeps at least half of the room, so that the campus stays legible; the panel
  // scrolls what it cannot show.
  const float limit = std::max(0.5f * available.y, 120.0f);
  const ImGuiID height_key = ImHashStr("collaboration-link-details-height");
  // The key names no workspace, so all pages share one height. The reference lets the drag below
  // change the remembered value directly. With 800 available the limit is 400 and the first height
  // 280.
  float& height = gui::current().memory().get_or<float>(height_key, std::min(280.0f, limit));
  // Repeated each frame, because the window may have shrunk since the height was stored.
  height = std::clamp(height, std::min(100.0f, limit), limit);
  const float bottom = start.y + available.y;
  const float top = bottom - height;

  // The separator doubles as the resize handle.
  ImGui::SetCursorScreenPos(ImVec2(start.x, top - 4));
  // ImGui does not accept an invisible button of zero size, hence the minimum width of 1.
  ImGui::InvisibleButton("##link-details-resize", ImVec2(std::max(available.x, 1.0f), 6));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  // Dragging up gives a negative delta and so a taller panel: 280 with a delta of -10 becomes 290.
  // `top` is already computed, so the upper edge follows in the next frame.
  if (ImGui::IsItemActive()) height = std::clamp(height - ImGui::GetIO().MouseDelta.y, std::min(100.0f, limit), limit);
  window->DrawList->AddLine(ImVec2(start.x, top - 1), ImVec2(start.x + available.x, top - 1),
                            theme::col(theme::HAIRLINE), 1);

  ImGui::SetCursorScreenPos(ImVec2(start.x, top));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, theme::col(theme::rgb(0x050505)));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::col(theme::Color{0, 119, 128, 128}));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
  ImGui::BeginChild("##link-details", ImVec2(std::max(available.x, 1.0f), height), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  panel_content(data, editor, close, action);
  // ImGui requires EndChild whatever BeginChild returned, so the result is not tested.
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);

  // The page goes on above the panel.
  ImGui::SetCursorScreenPos(start);
  // Later layout takes its available room from these bounds, so this must run before the page
  // draws its content. ImGui sets them anew when the window begins, so the cut lasts one frame.
  window->ContentRegionRect.Max.y = std::min(window->ContentRegionRect.Max.y, top - 6);
  window->WorkRect.Max.y = std::min(window->WorkRect.Max.y, top - 6);
}

}  // namespace

// These texts also serve as the standard rule wording that choose_trigger compares with. After a
// change here, drafts holding the former wording count as the user's own text.
std::string_view trigger_description(RuleTrigger trigger) {
  switch (trigger) {
    case RuleTrigger::Custom: return "Describe the rule; select a trigger before using it as workflow guidance.";
    case RuleTrigger::WorkReady:
      return "Send a submitted result to an independent reviewer; this does not accept the result.";
    case RuleTrigger::Approved: return "Pass the reviewed result to the destination only after an accepted review.";
    case RuleTrigger::ChangesRequested:
      return "Return the result and review feedback to the destination when changes are requested.";
    case RuleTrigger::Blocked: return "Escalate the blocked task to its owning manager before continuing.";
  }
  return {};
}

void choose_trigger(LinkRule& draft, RuleTrigger trigger) {
  // Must be worked out before the trigger changes, since it compares the text with the old
  // trigger's description. A standard WorkReady text becomes the Blocked one; a user's own wording
  // stays.
  const bool standard = draft.text.empty() || draft.text == trigger_description(draft.trigger);
  draft.trigger = trigger;
  if (standard) draft.text = std::string(trigger_description(trigger));
}

// Only ever sets `close` to true, so the caller must start it at false.
void link_details_header(bool& close) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 16));
  ImGui::TextUnformatted("LINK DETAILS");
  ImGui::PopFont();
  ImGui::SameLine();
  if (theme::button("Close")) close = true;
}

// A waiting request counts as well, because it becomes an editor only when link_rules next runs;
// selected_link reports nothing until then.
bool editing_rules(const std::string& key) {
  if (const RuleEditor* editor = rules_memory().find<RuleEditor>(rule_editor_entry()); editor && editor->key == key)
    return true;
  const RuleRequest* request = rules_memory().find<RuleRequest>(rule_request_entry());
  return request && request->key == key;
}

std::optional<Link> selected_link(const std::string& key) {
  if (const RuleEditor* editor = rules_memory().find<RuleEditor>(rule_editor_entry()); editor && editor->key == key)
    return editor->draft.link;
  return std::nullopt;
}

// Runs in a fixed order: take the request, drop an editor of another workspace, refresh an
// untouched draft, draw, then store or erase the editor. Returns an action only in the frame a
// save succeeds.
std::optional<Action> link_rules(const CardData& data) {
  if (const RuleRequest* found = rules_memory().find<RuleRequest>(rule_request_entry())) {
    // Copied first, because the entry it points to is erased on the next line. The request is used
    // up even when its key or route does not match, so it is not tried again.
    const RuleRequest request = *found;
    rules_memory().erase(rule_request_entry());
    if (request.key == data.key && has_link(data.graph, request.link)) {
      const LinkRule rule = rule_for(data.graph, request.link);
      // Replaces any open editor, unsaved draft included. Equal `draft` and `loaded` mark the new
      // one as untouched.
      rules_memory().put(rule_editor_entry(), RuleEditor{request.key, data.revision, rule, rule, {}});
    }
  }
  const RuleEditor* stored = rules_memory().find<RuleEditor>(rule_editor_entry());
  if (!stored) return std::nullopt;
  // Drawing another workspace's page discards the editor together with its unsaved draft.
  if (stored->key != data.key) {
    rules_memory().erase(rule_editor_entry());
    return std::nullopt;
  }
  RuleEditor editor = *stored;
  // An untouched draft follows the workspace to its new revision and takes the rule stored there.
  // An edited one keeps its old revision, which makes panel_content disable the form.
  if (editor.revision != data.revision && editor.draft == editor.loaded && has_link(data.graph, editor.draft.link)) {
    editor.draft = rule_for(data.graph, editor.draft.link);
    editor.loaded = editor.draft;
    editor.revision = data.revision;
  }
  bool close = false;
  std::optional<Action> action;
  ImGui::PushID("collaboration-link-details");
  bottom_panel(data, editor, close, action);
  ImGui::PopID();
  // The editor was changed as a copy, so without the write-back this frame's typing would be lost.
  if (close) rules_memory().erase(rule_editor_entry());
  else rules_memory().put(rule_editor_entry(), std::move(editor));
  return action;
}

}  // namespace collaboration_view
