// The inspector kit in headless frames: the card's measures at their thresholds, its ground
// mesh, the control height by window width, the status words, the retire button's clicks and the
// pickers' row.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/headless.hpp"
#include "conversation_view/codex_pickers.hpp"
#include "agent_card/agent_card.hpp"
#include "layout_probe.hpp"
#include "theme/panel_kit.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace panel_kit_test {

namespace {

namespace inspector = theme::inspector;

TEST(InspectorCard, MarginsAccentAndGroundRadiusFollowTheCardSize) {
  struct Case {
    float available;
    float margin;
    float inner;
  };
  for (const Case& c : {Case{339, 10, 319}, Case{340, 14, 312}, Case{12, 10, 1}, Case{0, 10, 1}}) {
    const inspector::CardMeasure m = inspector::card_measure(c.available);
    EXPECT_EQ(m.margin, c.margin) << c.available;
    EXPECT_EQ(m.inner_width, c.inner) << c.available;
  }
  EXPECT_EQ(inspector::accent_length(31), 0);
  EXPECT_EQ(inspector::accent_length(40), 8);
  EXPECT_EQ(inspector::accent_length(84), 52);
  EXPECT_EQ(inspector::accent_length(600), 52);
  // Less than 24 points tall: half the height; the border keeps 12.
  EXPECT_EQ(inspector::ground_radius(ImRect(0, 0, 300, 20)), 10);
  EXPECT_EQ(inspector::ground_radius(ImRect(0, 0, 300, 200)), 12);
  EXPECT_EQ(inspector::ground_radius(ImRect(0, 0, 0, 0)), 0);
}

TEST(InspectorCard, TheGroundIsAClosedFanOfThirtySevenVertices) {
  const ImRect rect(10, 20, 310, 220);
  const inspector::Mesh mesh = inspector::rounded_ground(rect);
  ASSERT_EQ(mesh.points.size(), 37u);
  ASSERT_EQ(mesh.colours.size(), 37u);
  ASSERT_EQ(mesh.indices.size(), 36u * 3);
  EXPECT_EQ(mesh.points[0].x, 160);
  EXPECT_EQ(mesh.points[0].y, 120);
  // The last triangle closes the fan back to the first arc vertex.
  EXPECT_EQ(mesh.indices[105], 0);
  EXPECT_EQ(mesh.indices[106], 36);
  EXPECT_EQ(mesh.indices[107], 1);
  // The first arc starts straight above the top-right corner's centre, on the top edge.
  EXPECT_NEAR(mesh.points[1].x, 298, 1e-3);
  EXPECT_NEAR(mesh.points[1].y, 20, 1e-3);
  // Top edge colours at the left, the bottom edge at the bottom.
  EXPECT_EQ(mesh.colours[36], theme::mix(theme::rgb(0x17191E), theme::rgb(0x121419), 12.0f / 300.0f))
      << "the last vertex lies on the top edge, 12 points from the left";
  EXPECT_EQ(mesh.colours[18], theme::rgb(0x0D0E11)) << "the bottom-right arc's end lies on the bottom edge";
}

TEST(InspectorControls, NarrowWindowsGetTallerControlsAndStatusWordsAreFixed) {
  EXPECT_EQ(inspector::Controls::control_height(699), 42);
  EXPECT_EQ(inspector::Controls::control_height(700), 36);
  EXPECT_EQ(inspector::status_word(inspector::InspectorStatus::Connecting), "connecting");
  EXPECT_EQ(inspector::status_word(inspector::InspectorStatus::Stopped), "stopped");
  EXPECT_EQ(inspector::status_colour(inspector::InspectorStatus::Error), theme::rgb(0xF7999B));
}

TEST(InspectorRetire, OnlyAnEnabledButtonReportsItsClick) {
  for (bool enabled : {true, false}) {
    gui::HeadlessHost host(800, 600);
    theme::apply(host.context().imgui());
    bool clicked = false;
    ImRect card;
    ImRect button;
    auto draw = [&] {
      const inspector::CardResponse response = inspector::panel("inspector-identity-card", [&] {
        if (inspector::retire_button(enabled).clicked) clicked = true;
        button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      });
      card = response.rect;
    };
    host.frame(draw);
    host.frame(draw);
    ASSERT_GT(button.GetWidth(), 1.0f);
    EXPECT_EQ(button.GetHeight(), 30);
    EXPECT_EQ(button.Min.x - card.Min.x, 14) << "a card wider than 340 points has margins of 14";
    host.click(button.GetCenter().x, button.GetCenter().y, draw);
    EXPECT_EQ(clicked, enabled);
  }
}

}  // namespace

namespace {

TEST(IdentityCard, TheRightColumnKeepsItsBoundsAndTheLeftNeverVanishes) {
  struct Case {
    float inner;
    float left;
    float right;
  };
  for (const Case& c : {Case{200, 114, 76}, Case{453, 289, 154}, Case{1000, 836, 154}, Case{50, 1, 50},
                        Case{0, 1, 1}}) {
    const inspector_card::Columns cols = inspector_card::columns(c.inner, 10);
    EXPECT_FLOAT_EQ(cols.right, c.right) << c.inner;
    EXPECT_FLOAT_EQ(cols.left, c.left) << c.inner;
  }
}

TEST(IdentityCard, PreviewLinesAndTheWslHover) {
  EXPECT_EQ(inspector_card::preview_lines("one\r\ntwo", 2), "one\ntwo");
  EXPECT_EQ(inspector_card::preview_lines("one\ntwo\n", 2), "one\ntwo");
  EXPECT_EQ(inspector_card::preview_lines("one\ntwo\nthree", 2), "one\ntwo\n…");
  EXPECT_EQ(inspector_card::preview_lines("", 3), "");
  EXPECT_EQ(inspector_card::wsl_hover("WSL · Ubuntu", "/home/me/project"), "WSL · Ubuntu · /home/me/project");
  EXPECT_EQ(inspector_card::wsl_hover("WSL · Ubuntu", ""), "WSL · Ubuntu");
}

// The WSL chip says where the agent runs under the pointer and, for the keyboard, in a popup
// under the chip while it holds the focus; a label that is not WSL draws no chip.
TEST(IdentityCard, TheWslChipSaysItsPlaceOnHoverAndUnderKeyboardFocus) {
  gui::HeadlessHost host(600, 300);
  theme::apply(host.context().imgui());
  std::string label = "WSL · Ubuntu";
  ImRect chip, before;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ImGui::Button("Before");
    before = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::SameLine();
    chip = ImRect();
    const ImGuiID last = ImGui::GetItemID();
    inspector_card::wsl_chip(label, "/home/me/project");
    if (ImGui::GetItemID() != last) chip = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  };
  const std::string said = "WSL · Ubuntu · /home/me/project";
  // Where the last frame drew the chip's text; none when it drew none.
  const auto said_at = [&]() -> std::optional<ImRect> {
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording r = layout_probe::stop();
    for (const layout_probe::Text& t : r.texts) {
      if (t.text == said) return t.rect;
    }
    return std::nullopt;
  };
  host.frame(draw);
  host.frame(draw);
  ASSERT_GT(chip.GetWidth(), 0.0f);
  EXPECT_FALSE(said_at()) << "nothing is said at rest";
  host.move_mouse(chip.GetCenter().x, chip.GetCenter().y);
  host.frame(draw);
  EXPECT_TRUE(said_at()) << "the hover says it";
  host.click(before.GetCenter().x, before.GetCenter().y, draw);
  EXPECT_FALSE(said_at());
  host.tap(gui::Key::Right, draw);
  host.frame(draw);
  const auto focused = said_at();
  ASSERT_TRUE(focused) << "the keyboard's focus on the chip says it";
  EXPECT_GE(focused->Min.y, chip.Max.y) << "under the chip";
  label = "Local · linux";
  host.frame(draw);
  EXPECT_EQ(chip.GetWidth(), 0.0f) << "no chip away from WSL";
}

// The name field reports its edges: a click begins a rename, Escape cancels it (and is no
// commit although the field loses its focus), a click elsewhere commits.
TEST(IdentityCard, RenameSignalsFollowTheNameFieldsFocus) {
  gui::HeadlessHost host(900, 600);
  theme::apply(host.context().imgui());
  std::string name = "Codex 4";
  inspector_card::CardOutcome seen;
  ImRect field;
  auto draw = [&] {
    inspector_card::HeaderCard card;
    card.provider = "Codex";
    card.name = name;
    card.can_retire = true;
    const inspector_card::CardOutcome outcome = inspector_card::identity_card(card, &name);
    seen.rename_started |= outcome.rename_started;
    seen.rename_cancelled |= outcome.rename_cancelled;
    seen.rename_committed |= outcome.rename_committed;
    seen.retire |= outcome.retire;
    ImGui::Dummy(ImVec2(10, 200));
  };
  host.frame(draw);
  host.frame(draw);
  // Into the name: the card's margin, the avatar column (58), the mark (24), a little way in.
  const float x = 14 + 58 + 24 + 30;
  const float y = 14 + 14;
  host.click(x, y, draw);
  EXPECT_TRUE(seen.rename_started);
  host.tap(gui::Key::End, draw);
  host.type_text("x");
  host.frame(draw);
  EXPECT_EQ(name, "Codex 4x");
  host.tap(gui::Key::Escape, draw);
  host.frame(draw);
  EXPECT_TRUE(seen.rename_cancelled);
  EXPECT_FALSE(seen.rename_committed);

  seen = {};
  host.click(x, y, draw);
  EXPECT_TRUE(seen.rename_started);
  host.click(600, 500, draw);
  EXPECT_TRUE(seen.rename_committed);
  EXPECT_FALSE(seen.rename_cancelled);
  EXPECT_FALSE(seen.retire);
}

// A hairline in #292E36 parts the collaboration card from the identity above it, 5 points high;
// a card without collaboration draws none.
TEST(IdentityCard, AHairlineLeadsTheCollaborationCard) {
  for (const bool collaboration : {true, false}) {
    gui::HeadlessHost host(900, 600);
    theme::apply(host.context().imgui());
    float identity_bottom = 0, collaboration_top = 0;
    std::vector<float> rule;
    auto draw = [&] {
      inspector_card::HeaderCard card;
      card.provider = "Codex";
      card.name = "Codex 4";
      if (collaboration) card.collaboration = [&] { collaboration_top = ImGui::GetCursorScreenPos().y; };
      rule.clear();
      identity_bottom = inspector_card::identity_card(card, nullptr).identity_bottom;
      for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer)
        if (v.col == IM_COL32(0x29, 0x2E, 0x36, 255)) rule.push_back(v.pos.y);
    };
    host.frame(draw);
    host.frame(draw);
    EXPECT_EQ(rule.empty(), !collaboration);
    if (!collaboration) continue;
    EXPECT_GE(collaboration_top - identity_bottom, 5);
    for (const float y : rule) {
      EXPECT_GT(y, identity_bottom);
      EXPECT_LT(y, collaboration_top);
    }
  }
}

// The avatar names the manager role the agent holds when the pointer rests on it; an agent
// without one gets no hover there.
TEST(IdentityCard, TheAvatarNamesTheManagerRoleOnHover) {
  for (const std::string_view role : {std::string_view("Room manager · Review"), std::string_view()}) {
    gui::HeadlessHost host(900, 600);
    theme::apply(host.context().imgui());
    bool shown = false;
    auto draw = [&] {
      inspector_card::HeaderCard card;
      card.provider = "Codex";
      card.name = "Codex 4";
      card.manager_role = role;
      inspector_card::identity_card(card, nullptr);
      ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
      shown = tip && tip->Active;
    };
    host.frame(draw);
    // The avatar cell: the card's margin and 4 points in, 40 by 40.
    host.move_mouse(14 + 24, 14 + 24);
    host.frame(draw);
    host.frame(draw);
    EXPECT_EQ(shown, !role.empty()) << role;
  }
}

}  // namespace

namespace {

// Below 300 points of available width the three pickers stack; from 300 on they share a row.
TEST(InspectorTriple, ThePickersShareARowFromThreeHundredPoints) {
  for (float width : {299.0f, 300.0f}) {
    gui::HeadlessHost host(800, 600);
    theme::apply(host.context().imgui());
    ImVec2 at[3];
    auto draw = [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::BeginChild("area", ImVec2(width, 400));
      ImGui::PopStyleVar();
      auto picker = [&](int i) {
        return [&, i] {
          at[i] = ImGui::GetCursorScreenPos();
          ImGui::Button("field", ImVec2(ImGui::GetContentRegionAvail().x, 36));
        };
      };
      theme::inspector::triple(picker(0), picker(1), picker(2));
      ImGui::EndChild();
    };
    host.frame(draw);
    host.frame(draw);
    if (width < theme::inspector::triple_min_width) {
      EXPECT_EQ(at[0].x, at[1].x);
      EXPECT_LT(at[0].y, at[1].y);
      EXPECT_LT(at[1].y, at[2].y);
    } else {
      EXPECT_EQ(at[0].y, at[2].y);
      // Equal columns (positions fall on whole points).
      EXPECT_NEAR(at[1].x - at[0].x, at[2].x - at[1].x, 1.0f);
      EXPECT_GT(at[1].x - at[0].x, 80.0f);
    }
  }
  EXPECT_EQ(theme::inspector::list_height_limit(100), 80);
  EXPECT_EQ(theme::inspector::list_height_limit(400), 200);
  EXPECT_EQ(theme::inspector::list_height_limit(1000), 280);
}

// Three selects side by side, at the widths an agent's composer has in the window's small sizes
// (equal columns that fall between whole points) and a wide one: each caption shows from its
// first column of pixels, and each value keeps clear of its field's chevron, a long one cut with
// "…" and said whole by the field's hover.
TEST(InspectorTriple, CaptionsAndValuesShowWholeInTheirColumns) {
  const std::string long_model = "OpenCode/Nemotron 3.5 Super VL Free";
  for (const float width : {372.0f, 482.0f, 900.0f}) {
    SCOPED_TRACE(fmt::format("{} points", width));
    gui::HeadlessHost host(800, 300);
    theme::apply(host.context().imgui());
    const ImDrawList* area = nullptr;
    auto draw = [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::BeginChild("area", ImVec2(width, 200));
      ImGui::PopStyleVar();
      area = ImGui::GetWindowDrawList();
      {
        inspector::Controls style;
        const auto picker = [](const char* caption, const std::string& value) {
          return [caption, value] { inspector::select(caption, caption, value, [] {}); };
        };
        inspector::triple(picker("Model", long_model), picker("Effort", "Low"), picker("Permissions", "Ask"));
      }
      ImGui::EndChild();
    };
    host.frame(draw);
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording recording = layout_probe::stop();
    std::vector<ImRect> fields;
    for (const layout_probe::Item& item : recording.items) {
      if (item.label == "##select") fields.push_back(item.rect);
    }
    ASSERT_EQ(fields.size(), 3u);
    std::vector<std::string> captions, values;
    for (const layout_probe::Text& text : recording.texts) {
      if (text.list != area) continue;
      const auto field = std::find_if(fields.begin(), fields.end(),
                                      [&](const ImRect& rect) { return rect.Contains(text.rect.GetCenter()); });
      if (field == fields.end()) {
        captions.push_back(text.text);
        EXPECT_GE(text.rect.Min.x, text.clip.Min.x) << "the caption \"" << text.text << "\" loses its left edge";
      } else {
        values.push_back(text.text);
        // The chevron's arms reach 20 points from the field's right edge.
        EXPECT_LE(text.rect.Max.x, field->Max.x - 20) << "\"" << text.text << "\" runs under the chevron";
        EXPECT_GE(text.rect.Min.x, text.clip.Min.x);
      }
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"Model", "Effort", "Permissions"}));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1], "Low");
    EXPECT_EQ(values[2], "Ask");
    if (width < 900) {
      EXPECT_TRUE(values[0].starts_with("OpenCode/") && values[0].ends_with("…")) << values[0];
    } else {
      EXPECT_EQ(values[0], long_model);
    }
    host.move_mouse(fields[0].GetCenter().x, fields[0].GetCenter().y);
    host.frame(draw);
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording hovered = layout_probe::stop();
    const bool said = std::any_of(hovered.texts.begin(), hovered.texts.end(), [&](const layout_probe::Text& text) {
      return text.text == "Model: " + long_model;
    });
    EXPECT_TRUE(said) << "the field's hover says its value whole";
  }
}

// A select's list: as wide as the field, rows of at least 38 points inside the field's width
// less 18, a long option wrapped in its row instead of widening the list, and a click on a row
// that picks it and closes the list. A plain combo's list stops at 260 points; a check box has a
// 16-point square on the height of the interactive widgets.
TEST(InspectorPopups, RowsOfThirtyEightPointsIconsOfSixteenAndListLimits) {
  gui::HeadlessHost host(800, 900);
  theme::apply(host.context().imgui());
  const std::vector<std::string> options = {
      "gpt-5", "A very long option label that certainly cannot fit on one line of a list this narrow", "o3"};
  std::string value = "gpt-5";
  ImRect field, list;
  std::vector<ImRect> rows;
  bool open = false;
  bool checked = false;
  ImRect check_row;
  ImRect combo_list;
  bool combo_open = false;
  auto draw = [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(300, 800));
    ImGui::PopStyleVar();
    {
    inspector::Controls style;
    rows.clear();
    open = inspector::select("model", "Model", value, [&] {
      list = ImGui::GetCurrentWindow()->Rect();
      for (const std::string& option : options) {
        if (inspector::option(option, option == value)) value = option;
        rows.emplace_back(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      }
    });
    field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    inspector::check("Allow edits in this workspace", checked);
    check_row = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    combo_open = inspector::begin_combo("##many", "many");
    if (combo_open) {
      combo_list = ImGui::GetCurrentWindow()->Rect();
      for (int i = 0; i < 40; ++i) ImGui::Selectable(fmt::format("row {}", i).c_str());
      ImGui::EndCombo();
    }
    }
    ImGui::EndChild();
  };
  host.frame(draw);
  host.frame(draw);
  ASSERT_FALSE(open);
  EXPECT_EQ(check_row.GetHeight(), inspector::Controls::control_height(300));
  host.click(check_row.Min.x + inspector::icon_width / 2, check_row.GetCenter().y, draw);
  EXPECT_TRUE(checked);

  host.click(field.GetCenter().x, field.GetCenter().y, draw);
  host.frame(draw);
  ASSERT_TRUE(open);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(list.GetWidth(), field.GetWidth()) << "the list keeps the field's width";
  for (const ImRect& row : rows) EXPECT_EQ(row.GetWidth(), field.GetWidth() - 18);
  EXPECT_EQ(rows[0].GetHeight(), inspector::option_row_height);
  EXPECT_EQ(rows[2].GetHeight(), inspector::option_row_height);
  EXPECT_GT(rows[1].GetHeight(), inspector::option_row_height) << "the long option wraps onto more lines";
  const ImVec2 pick = rows[2].GetCenter();
  host.click(pick.x, pick.y, draw);
  host.frame(draw);
  EXPECT_EQ(value, "o3");
  EXPECT_FALSE(open) << "a picked row closes the list";

  host.frame(draw);
  const ImVec2 below(check_row.GetCenter().x, check_row.Max.y + 20);
  host.click(below.x, below.y, draw);
  host.frame(draw);
  ASSERT_TRUE(combo_open);
  EXPECT_LE(combo_list.GetHeight(), inspector::combo_list_limit);
  EXPECT_GT(combo_list.GetHeight(), 200.0f) << "forty rows fill the list up to its limit";
}

TEST(CodexPickers, FieldTextsAndTheModeAnAgentStartsFrom) {
  const std::vector<std::pair<std::string, std::string>> models = {{"gpt-5", "GPT-5"}, {"mini", "Mini"}};
  EXPECT_EQ(conversation_view::model_field_text(models, "mini"), "Mini");
  EXPECT_EQ(conversation_view::model_field_text(models, "other"), "other");
  EXPECT_EQ(conversation_view::model_field_text(models, ""), "Provider default");
  const auto& modes = conversation_view::permission_modes();
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes.back().label, "Full access");
  EXPECT_EQ(conversation_view::permission_mode(codex::Permissions::Auto).label, "Auto (sandboxed)");
}

// Hovering a footer picker's field says its caption and value; the Effort picker adds, on a line
// of its own, that a change waits for the next turn.
TEST(CodexPickers, TheFieldsHoverTextsSayTheirValueAndTheEffortsNote) {
  gui::HeadlessHost host(900, 600);
  theme::apply(host.context().imgui());
  const std::vector<std::pair<std::string, std::string>> models = {{"gpt-5", "GPT-5"}};
  const std::vector<std::pair<std::string, std::string>> efforts = {{"low", "Fast"}, {"high", "Thorough"}};
  struct Case {
    const char* picker;
    std::string effort;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"model", "", {"Model: GPT-5"}},
      {"effort", "high", {"Effort: high", "Applies to the next turn; the current conversation is kept."}},
      {"effort", "", {"Effort: Default", "Applies to the next turn; the current conversation is kept."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.picker) + " " + c.effort);
    std::string model = "gpt-5";
    std::string effort = c.effort;
    ImRect field;
    auto draw = [&] {
      ImGui::SetCursorScreenPos(ImVec2(20, 20));
      ImGui::PushItemWidth(300);
      ImGui::BeginChild("row", ImVec2(300, 120));
      if (std::string_view(c.picker) == "model") conversation_view::model_picker(models, model);
      else conversation_view::effort_picker(effort, efforts);
      field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::EndChild();
      ImGui::PopItemWidth();
    };
    host.frame(draw);
    host.move_mouse(field.GetCenter().x, field.GetCenter().y);
    host.frame(draw);
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording hovered = layout_probe::stop();
    // The hover's lines, however the toolkit sets them: one text with its line breaks, or one a line.
    std::string drawn;
    for (const layout_probe::Text& text : hovered.texts) drawn += text.text + "\n";
    std::string said;
    for (const std::string& line : c.said) said += line + "\n";
    EXPECT_NE(drawn.find("\n" + said), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("Applies to the next turn") != std::string::npos, c.said.size() == 2)
        << "only the Effort picker notes the next turn: " << drawn;
    host.move_mouse(-10, -10);
    host.frame(draw);
  }
}

// Full access is not one click away: the popup's "Full access…" opens a confirmation, and only
// its "Enable full access" chooses it.
TEST(CodexPickers, FullAccessIsChosenOnlyThroughItsConfirmation) {
  gui::HeadlessHost host(900, 900);
  theme::apply(host.context().imgui());
  std::optional<codex::Permissions> chosen;
  ImRect field;
  const std::vector<codex::Permissions> offered = {codex::Permissions::ReadOnly, codex::Permissions::Workspace,
                                                   codex::Permissions::Auto, codex::Permissions::FullAccess};
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(300);
    // Tall enough that the list shows all its rows (its limit is half the content height).
    ImGui::BeginChild("row", ImVec2(300, 800));
    if (auto mode = conversation_view::permissions_picker_options(codex::Permissions::ReadOnly, offered)) chosen = mode;
    field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  };
  host.frame(draw);
  host.frame(draw);
  host.click(field.GetCenter().x, field.GetCenter().y, draw);
  host.frame(draw);
  // The rows follow the caption line; find "Full access…" by walking the open popup's items is
  // the toolkit's business: hover down the list until the confirmation's button shows.
  ImGuiWindow* popup = nullptr;
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->Active && (window->Flags & ImGuiWindowFlags_Popup)) popup = window;
  }
  ASSERT_NE(popup, nullptr) << "the list opened";
  EXPECT_FALSE(chosen);
  // The last row of the list is "Full access…": hovering it opens the confirmation, not a choice.
  const float row_y = popup->Rect().Max.y - popup->WindowPadding.y - 8;
  host.click(popup->Rect().GetCenter().x, row_y, draw);
  for (int i = 0; i < 4; ++i) host.frame(draw);
  EXPECT_FALSE(chosen) << "opening the confirmation chooses nothing";
  ImGuiWindow* confirmation = nullptr;
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->Active && (window->Flags & ImGuiWindowFlags_ChildMenu)) confirmation = window;
  }
  ASSERT_NE(confirmation, nullptr) << "the confirmation opened";
  // Its last item is the button.
  const float button_y = confirmation->Rect().Max.y - confirmation->WindowPadding.y - 8;
  host.click(confirmation->Rect().Min.x + 40, button_y, draw);
  host.frame(draw);
  EXPECT_EQ(chosen, codex::Permissions::FullAccess);
}

}  // namespace

}  // namespace panel_kit_test
