/*
 * Draws the identity card at the top of an agent's inspector and the question asked before
 * retiring, in ImGui's immediate mode. Nothing here acts on an agent: clicks and edits come back
 * in a `CardOutcome` or as request flags in the caller's `ProviderControls`, to be carried out
 * after drawing. The card splits its width into a left column with name, status and buttons and a
 * right column with the retire button and limits, places both by screen position from one origin,
 * and then reserves their common area so that later items follow below.
 */
#include "agent_card/agent_card.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "usage_view/usage_view.hpp"
#include "theme/controls.hpp"
#include "theme/palette.hpp"
#include "theme/provider_marks.hpp"
#include "theme/shadows.hpp"
#include "campus_visuals/visuals.hpp"
#include "theme/widgets.hpp"

namespace inspector_card {

namespace {

constexpr theme::Color kName = theme::rgb(0xEFF2F7);
constexpr theme::Color kAvatar = theme::rgb(0x20232A);
// Carries the whole retire question: its button, glow, tinted fill and edge are derived from this
// one colour.
constexpr theme::Color kCaution = theme::rgb(0xFF6A8A);
constexpr theme::Color kRule = theme::rgb(0x292E36);

// The campus colour of a provider by its display name; the short names of the panel ("Kiro",
// "Claude") take the default.
theme::Color provider_colour(std::string_view provider) {
  if (provider == "Codex") return theme::rgb(0x8DC2EF);
  if (provider == "Cursor") return theme::rgb(0xB7B7C1);
  if (provider == "Kiro CLI") return theme::VIOLET;
  if (provider == "OpenCode") return theme::rgb(0x8DD2B2);
  if (provider == "Claude Code") return theme::rgb(0xE8A37C);
  return theme::rgb(0xA0A0AA);
}

// Accepts the short and the full display names, so "Claude" and "Claude Code" give the same mark.
// An unknown name is passed on unchanged, and the result then refers to the caller's text.
std::string_view mark_key(std::string_view provider) {
  if (provider == "Codex") return "codex";
  if (provider == "Cursor") return "cursor";
  if (provider == "Kiro" || provider == "Kiro CLI") return "kiro";
  if (provider == "OpenCode") return "opencode";
  if (provider == "Claude" || provider == "Claude Code") return "claude";
  return provider;
}

// Key repeat is off, so holding Escape counts once, in the frame of the press.
bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

// Edits the caller's string directly, so it changes with each keystroke. The outcome flags tell
// the caller when an edit began and whether to keep it or to restore the name it held before.
void name_field(std::string& name, CardOutcome& outcome) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 19.0f));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // Pads the text to a 28-point row: with a font size of 19 that is 4.5 above and below. The font
  // has to be pushed first, because `GetFontSize` reads the current one.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, std::max(0.0f, (28.0f - ImGui::GetFontSize()) / 2)));
  // The width the name column set: the available width reaches past the card's right column.
  ImGui::SetNextItemWidth(std::max(ImGui::CalcItemWidth(), 1.0f));
  ImGui::InputTextWithHint("##agent-name", "Agent name", &name);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (ImGui::IsItemHovered() && !ImGui::IsItemActive()) ImGui::SetTooltip("Rename this agent");
  if (ImGui::IsItemActivated()) outcome.rename_started = true;
  // The text field gives up its focus on Escape by itself: the Escape of the frame in which it
  // lost focus still cancels.
  if ((ImGui::IsItemActive() || ImGui::IsItemDeactivated()) && escape_pressed()) {
    if (ImGui::IsItemActive()) ImGui::ClearActiveID();
    outcome.rename_cancelled = true;
    // Leaving the field by Escape also deactivates it, so without this return the same frame would
    // report a cancel and a commit.
    return;
  }
  if (ImGui::IsItemDeactivated()) outcome.rename_committed = true;
}

// The read-only counterpart of `name_field`, with the same font and 28-point height, so the card
// keeps its layout in both modes. A name too long for the column ends in an ellipsis and can be
// read whole in the tooltip.
void name_label(std::string_view name) {
  ImFont* font = theme::font(gui::Family::Proportional, 19.0f);
  const float width = std::max(ImGui::CalcItemWidth(), 1.0f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const theme::Response response = theme::allocate(ImVec2(width, 28), theme::Sense::Hover);
  const std::string text(name);
  const ImVec2 full = font->CalcTextSizeA(19.0f, FLT_MAX, 0.0f, text.c_str());
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float y = start.y + (28.0f - full.y) / 2;
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(kName));
  ImGui::RenderTextEllipsis(list, ImVec2(start.x, y), ImVec2(start.x + width, y + full.y), start.x + width,
                            start.x + width, text.c_str(), nullptr, &full);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (response.hovered) ImGui::SetTooltip("%s", text.c_str());
}

// The width of a status-row button: its label with padding, at least 76.
float card_button_width(const char* label) {
  ImFont* face = theme::font(gui::Family::Proportional, 12.0f);
  // A label 40 wide gives 60 and is raised to 76; one 90 wide gives 110. The row layout asks for
  // this width before the button is drawn, so both have to use this function.
  return std::max(76.0f, face->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, label).x + 20);
}

// A status-row button: 12-point label in #EFF2F7, at least 76 by 28, corner radius 7.
bool card_button(const char* label, bool enabled, const char* hover) {
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
  // The panel's taller frame padding would leave less than a line inside 28 points and push the
  // label below the middle.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, std::max((28.0f - ImGui::GetFontSize()) * 0.5f, 0.0f)));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(kName));
  const bool clicked = ImGui::Button(label, ImVec2(card_button_width(label), 28));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::EndDisabled();
  // ImGui reports no hover for disabled items by default; the flag keeps the explanation readable
  // while the button cannot be clicked.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hover);
  return clicked && enabled;
}

// Puts the next item on the row when it fits before `right`, else on the next line.
void row_next(float width, float right) {
  // Measures from the item drawn last, so it has to be called directly before the next one. With
  // that item ending at 200, a spacing of 6 and a width of 76 the next would end at 282: it stays
  // on the row for a `right` of 290 and wraps for 280.
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
}

// "Provider update output" and the status text below the identity row; the status wraps before
// `right` (screen x), so a long provider message never widens the card.
void update_status(ProviderControls& controls, float right) {
  if (!controls.status.empty()) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    // ImGui takes the wrap position relative to the window's content, hence the conversion from
    // screen x: a `right` of 500 in an unscrolled window at 200 gives 300. The lower bound of 1
    // matters because 0 means the window's edge and a negative value turns wrapping off.
    ImGui::PushTextWrapPos(std::max(right - window->Pos.x + window->Scroll.x, 1.0f));
    ImGui::TextUnformatted(controls.status.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // While an update runs the section shows even without output, so that it can be cancelled before
  // the first line arrives. Finished output stays until the caller empties it.
  if (!controls.updating && controls.output.empty()) return;
  if (!theme::section_header("Provider update output")) return;
  if (controls.can_cancel && ImGui::SmallButton("Cancel update")) controls.cancel_requested = true;
  ImFont* mono = theme::font(gui::Family::Monospace, 12.0f);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 64.0f);
  const float needed = mono->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, controls.output.c_str()).y + 8;
  // The box follows its text between two limits: 30 points of text need 38 and get 64, 200 need
  // 208 and get 140 with the rest scrolled.
  ImGui::BeginChild("provider-update-output", ImVec2(width, std::clamp(needed, 64.0f, 140.0f)), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushFont(mono);
  ImGui::TextUnformatted(controls.output.c_str());
  ImGui::PopFont();
  ImGui::EndChild();
}

}  // namespace

// The right column takes 34 percent of the width within 76 and 154, and the left one what remains
// after the gap. With a gap of 8, a width of 400 gives 136 and 256, and 200 gives 76 (raised from
// 68) and 116. On a card 50 wide the right column takes all 50 and the left falls to its minimum
// of 1, so neither width reaches zero.
Columns columns(float inner_width, float gap) {
  const float w = std::max(inner_width, 1.0f);
  Columns c;
  c.right = std::min(std::clamp(0.34f * w, 76.0f, 154.0f), w);
  c.left = std::max(w - c.right - gap, 1.0f);
  return c;
}

float account_chooser_width(float name_column_width) {
  // A name column of 200 gives 110; 60 would give 33 and is raised to 40, and 300 would give 165
  // and is held at 124.
  return std::clamp(0.55f * name_column_width, 40.0f, 124.0f);
}

std::string wsl_hover(std::string_view label, std::string_view detail) {
  // Without a detail the separator is dropped too.
  if (detail.empty()) return std::string(label);
  return fmt::format("{} · {}", label, detail);
}

void wsl_chip(std::string_view label, std::string_view detail) {
  // Draws nothing for other environments, so a caller that puts the chip on the same line has to
  // make this test itself first.
  if (!label.starts_with("WSL")) return;
  theme::ghost("wsl", theme::CYAN, true, true);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", wsl_hover(label, detail).c_str());
}

// Lays the card out in the current window without a panel of its own. With `editable_name` null
// the name is a plain label and the rename flags keep their defaults.
CardOutcome identity_card_contents(const HeaderCard& card, std::string* editable_name) {
  CardOutcome outcome;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The panel sets the item width to the card's inner width; the available width would still
  // hold the right margin.
  const Columns cols = columns(std::min(ImGui::CalcItemWidth(), ImGui::GetContentRegionAvail().x), gap);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();

  // Left column: avatar, then the name and status rows.
  const ImRect avatar(ImVec2(origin.x + 4, origin.y + 4), ImVec2(origin.x + 44, origin.y + 44));
  list->AddRectFilled(ImVec2(avatar.Min.x - 4, avatar.Min.y - 4), ImVec2(avatar.Max.x + 4, avatar.Max.y + 4),
                      theme::col(kAvatar), 10.0f);
  // The agent's campus robot: its figure and tint follow its role and name, as on the campus.
  const campus_visuals::Role role = card.manager_role.starts_with("Workspace manager") ? campus_visuals::Role::WorkspaceManager
                                    : card.manager_role.starts_with("Room manager")   ? campus_visuals::Role::GroupManager
                                                                                      : campus_visuals::Role::Worker;
  campus_visuals::robot_head(list, avatar, role, card.name);
  // The head is painted straight into the draw list and is no ImGui item, so its hover is tested
  // by rectangle. The window test keeps the tooltip away while another window covers the card.
  if (!card.manager_role.empty() && ImGui::IsMouseHoveringRect(avatar.Min, avatar.Max) &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    ImGui::SetTooltip("%.*s", static_cast<int>(card.manager_role.size()), card.manager_role.data());
  }
  const float text_left = origin.x + 48 + 10;
  const float text_width = std::max(cols.left - 48 - 10, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(text_left, origin.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, 2));
  ImGui::PushItemWidth(text_width);
  {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    // The 18-point mark sits in the middle of the 28-point name row, with 5 above and below; the
    // name starts 6 points after it, at 24.
    const ImRect mark(ImVec2(row.x, row.y + 5), ImVec2(row.x + 18, row.y + 23));
    theme::provider_mark(list, mark, mark_key(card.provider), provider_colour(card.provider), 9.0f);
    ImGui::SetCursorScreenPos(ImVec2(row.x + 24, row.y));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(std::max(text_width - 24, 1.0f));
    // An item without height that gives the group its full width, however short the name inside
    // is.
    ImGui::Dummy(ImVec2(std::max(text_width - 24, 1.0f), 0));
    if (editable_name) name_field(*editable_name, outcome);
    else name_label(card.name);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 2));
  theme::inspector::status(card.status);
  // `SameLine` may only be called when a chip follows; otherwise it would pull the next item onto
  // the status line before `row_next` has checked that it fits.
  if (card.environment.starts_with("WSL")) {
    ImGui::SameLine();
    wsl_chip(card.environment, card.folder);
  }
  const float row_right = text_left + text_width;
  if (card.account_chooser) {
    const float chooser = account_chooser_width(text_width);
    // The chooser is a callback that draws its own item, so its width is settled here first and
    // passed in; the row can then decide on wrapping before anything is drawn.
    row_next(chooser, row_right);
    card.account_chooser(chooser);
  }
  row_next(card_button_width("Interrupt"), row_right);
  if (card_button("Interrupt", card.can_interrupt, "Ask the provider to end the active turn; the session stays"))
    outcome.interrupt = true;
  if (card.controls) {
    // Refers to the caller's object, which is how the requests get back. `update_requested` is
    // written anew in each drawn frame, so a click shows there for one frame.
    ProviderControls& controls = *card.controls;
    const std::string label = controls.update_label.empty() ? std::string("Update CLI") : controls.update_label;
    row_next(card_button_width(label.c_str()), row_right);
    controls.update_requested =
        card_button(label.c_str(), controls.can_update,
                    "Install the latest provider in this agent's environment; running agents keep their sessions");
    if (controls.restart_required) {
      row_next(card_button_width("Restart and resume"), row_right);
      controls.restart_requested = card_button(
          "Restart and resume", controls.can_restart,
          controls.can_restart ? "Restart this provider process and load the same saved conversation"
                               : "Finish or interrupt the current turn and resolve pending approvals first. The "
                                 "provider must support loading saved sessions.");
    }
  }
  ImGui::PopStyleVar();
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // `EndGroup` turns the whole left column into the last item, so its lower edge has to be read
  // now, before the right column draws items of its own.
  const float left_bottom = ImGui::GetItemRectMax().y;

  // Right column: the retire button.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + cols.left + gap, origin.y));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(cols.right);
  ImGui::Dummy(ImVec2(cols.right, 0));
  ImGui::SetCursorScreenPos(ImVec2(origin.x + cols.left + gap, origin.y));
  // The fixed height of 34 keeps the limits below at the same place whatever the button's state.
  ImGui::BeginChild("##retire-column", ImVec2(cols.right, 34), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  if (theme::inspector::retire_button(card.can_retire).clicked) outcome.retire = true;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Retire this agent: end its provider session");
  }
  ImGui::EndChild();
  if (card.account_limits || card.plan_limits) {
    // Four tracks fit beside the identity row below the retire button.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, 1));
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(cols.right, 0));
    // The tracks take the column's width, not what is left of the line up to the card's margin.
    theme::with_right_edge(ImGui::GetCursorScreenPos().x + cols.right, [&] {
      // The account's own limits take precedence; the plan's are shown when there are none.
      if (card.account_limits) usage_view::compact_quota_bars(*card.account_limits);
      else usage_view::compact_quota_bars_present(*card.plan_limits);
    });
    ImGui::EndGroup();
    ImGui::PopStyleVar();
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();

  // The identity row is 92 tall, or as tall as the left column where a narrow card wraps its buttons.
  ImGui::SetCursorScreenPos(origin);
  // Both columns were placed by hand, so the cursor returns to the origin and one item claims
  // their area. A left column 120 tall makes the row 120, one 70 tall leaves it at 92. The right
  // column is not measured, so its content has to fit in that height.
  ImGui::Dummy(ImVec2(std::max(cols.left + gap + cols.right, 1.0f), std::max(92.0f, left_bottom - origin.y)));
  // Taken before the update text and the collaboration card, so it marks the end of the identity
  // row and not of the card.
  outcome.identity_bottom = ImGui::GetItemRectMax().y;
  if (card.controls) update_status(*card.controls, origin.x + cols.left + gap + cols.right);
  if (card.collaboration) {
    // A hairline parts the collaboration card from the identity above it.
    const theme::Response rule = theme::allocate(ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), 5),
                                                 theme::Sense::Hover);
    const float middle = rule.rect.GetCenter().y;
    list->AddLine(ImVec2(rule.rect.Min.x, middle), ImVec2(rule.rect.Max.x, middle), theme::col(kRule), 1.0f);
    card.collaboration();
  }
  return outcome;
}

CardOutcome identity_card(const HeaderCard& card, std::string* editable_name) {
  CardOutcome outcome;
  // The callback fills `outcome` by reference, as the panel passes no result through.
  theme::inspector::panel("inspector-identity-card", [&] { outcome = identity_card_contents(card, editable_name); });
  return outcome;
}

// Drawn in each frame while the question is open. The result is empty until a button is clicked,
// then true for retiring and false for keeping the agent; a caller must not take empty for a no.
std::optional<bool> retire_confirmation(std::string_view name) {
  std::optional<bool> answer;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::Dummy(ImVec2(0, 4));
  theme::Slots slots(list, 1);
  // Leaves room for the frame's side margins, 12 on each side.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 24, 1.0f);
  const ImRect rect = theme::frame(theme::Margin{12, 12, 10, 10}, width, [&] {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushFont(theme::font(gui::Family::Proportional, 13.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::rgb(0xF4F4F5)));
    ImGui::TextWrapped("Are you sure you want to retire this agent?");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::rgb(0xD4D4DA)));
    const std::string body = fmt::format(
        "{} keeps every file it has already written. Retiring ends its provider session; it does not undo work it "
        "has done.",
        name);
    // The text contains the agent's name, so it goes through "%s"; used as the format itself, a
    // percent sign in a name would be read as a placeholder.
    ImGui::TextWrapped("%s", body.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
    if (theme::ghost("Retire agent", kCaution, false, true).clicked) answer = true;
    ImGui::SameLine();
    if (theme::ghost("Keep running", theme::CYAN, false, true).clicked) answer = false;
  });
  // The background needs the frame's rectangle, which is known only once the text and buttons are
  // laid out. The slot reserved before them lets the glow, fill and edge be drawn now and still
  // lie underneath.
  slots.paint(0);
  theme::glow(list, rect, 10.0f, kCaution);
  list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::mix(theme::BASE, kCaution, 0.08f)), 10.0f);
  theme::stroke_inside(list, rect, 10.0f, 1.4f, theme::scaled(kCaution, 217.0f / 255.0f));
  slots.finish();
  ImGui::Dummy(ImVec2(0, 4));
  return answer;
}

// Null and a value that does not parse both give default controls, so the card is drawn either way
// and no error is reported.
ProviderControls provider_controls_from(const boost::json::value* maintenance) {
  if (!maintenance) return {};
  auto read = base::json::from_value<ProviderControls>(*maintenance);
  return read ? std::move(*read) : ProviderControls{};
}

// Returns the first `count` lines, with "\n…" added when text remains. "a\r\nb\nc" with a count of
// 2 gives "a\nb\n…". "a\nb\n" gives "a\nb" without the mark, because its closing line break leaves
// nothing behind it.
std::string preview_lines(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  std::size_t at = 0;
  while (at < text.size() && taken < count) {
    // For a last line without a line break `find` returns `npos`, which is cut to the text's size.
    // `at` then ends one past the size, which both stops the loop and suppresses the ellipsis.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (taken) out += '\n';
    out += line;
    ++taken;
    at = end + 1;
  }
  if (at < text.size()) out += "\n…";
  return out;
}

}  // namespace inspector_card
