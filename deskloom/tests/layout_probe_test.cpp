// The sweep's own rules on small frames of their own: what only a sideways scroll without a bar
// reaches, and a card that takes the pointer but shows nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace layout_probe_test {

namespace {

// The findings of the second frame of `content`, drawn in a panel of 600×400 at the origin.
std::vector<std::string> findings(const std::function<void()>& content) {
  gui::HeadlessHost host(800, 600);
  theme::apply(host.context().imgui());
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("##probe-panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    content();
    ImGui::End();
  };
  host.raw_frame(draw);
  layout_probe::start();
  host.raw_frame(draw);
  ImGui::SetCurrentContext(host.context().imgui());
  return layout_probe::faults(layout_probe::stop(), layout_probe::Rules{});
}

bool says(const std::vector<std::string>& found, const std::string& words) {
  return std::any_of(found.begin(), found.end(), [&](const std::string& f) { return f.find(words) != std::string::npos; });
}

std::string all(const std::vector<std::string>& found) {
  std::string out;
  for (const std::string& f : found) out += f + "\n";
  return out;
}

// A button past the right edge of a child 200 points wide, which only Shift and the wheel scroll
// unless the child shows its bar; with `clipped`, the child's bottom (where its bar is drawn) lies
// below its parent's edge.
void past_the_edge(ImGuiWindowFlags flags, bool clipped) {
  ImGui::BeginChild("##outer", ImVec2(300, clipped ? 100 : 200), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::BeginChild("##row", ImVec2(200, 150), false, flags);
  ImGui::Dummy(ImVec2(180, 20));
  ImGui::SameLine();
  ImGui::Button("Remove role");
  ImGui::EndChild();
  ImGui::EndChild();
}

TEST(LayoutProbe, WhatOnlyASidewaysScrollWithoutABarReachesIsHidden) {
  constexpr const char* sentence = "\"Remove role\" in probe-panel is cut at its right edge, reached only by a sideways "
                                   "scroll that shows no bar";
  struct Case {
    const char* name;
    ImGuiWindowFlags flags;
    bool clipped;
    bool hidden;
  };
  for (const Case& c : {Case{"no bar", 0, false, true},
                        Case{"a bar the child shows", ImGuiWindowFlags_HorizontalScrollbar, false, false},
                        Case{"a bar below the parent's edge", ImGuiWindowFlags_HorizontalScrollbar, true, true}}) {
    const std::vector<std::string> found = findings([&] { past_the_edge(c.flags, c.clipped); });
    EXPECT_EQ(says(found, sentence), c.hidden) << c.name << ":\n" << all(found);
  }
}

// A row that spans its window (a header) reaches its edges on purpose; a check box that starts the
// line and whose label runs on past the edge is cut, shown or scrolled out of sight below.
TEST(LayoutProbe, AControlRunningPastTheEdgeFromTheLinesStartIsCutWhereAHeaderIsNot) {
  const auto in_child = [](float above, const std::function<void()>& row) {
    ImGui::BeginChild("##narrow", ImVec2(200, 150), false);
    ImGui::Dummy(ImVec2(10, above));
    row();
    ImGui::EndChild();
  };
  static bool ticked = false;
  const auto box = [] { ImGui::Checkbox("Allow workspace administration from my signed-in devices", &ticked); };
  const auto header = [] { ImGui::CollapsingHeader("Advanced"); };
  constexpr const char* cut = "\"Allow workspace administration from my signed-in devices\" in probe-panel is";
  EXPECT_TRUE(says(findings([&] { in_child(10, box); }), cut));
  EXPECT_TRUE(says(findings([&] { in_child(300, box); }), cut)) << "below the fold";
  const auto found = findings([&] { in_child(10, header); });
  EXPECT_TRUE(found.empty()) << all(found);
}

TEST(LayoutProbe, ACardThatShowsNoneOfItsContentIsAFinding) {
  constexpr const char* sentence = "is drawn with none of its content";
  const auto card = [](const char* text, ImVec2 size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##card", size);
    if (text) ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + 8, at.y + 8), IM_COL32_WHITE, text);
  };
  EXPECT_TRUE(says(findings([&] { card(nullptr, ImVec2(160, 60)); }), sentence));
  EXPECT_FALSE(says(findings([&] { card("Approve", ImVec2(160, 60)); }), sentence));
  // An icon or a grip is no card; a pane that spans its window is blank until written to.
  EXPECT_FALSE(says(findings([&] { card(nullptr, ImVec2(40, 40)); }), sentence));
  EXPECT_FALSE(says(findings([&] { card(nullptr, ImVec2(ImGui::GetContentRegionAvail().x, 300)); }), sentence));
}

}  // namespace

}  // namespace layout_probe_test
