// The viewer's page of a remote workspace in headless frames: the readers of the host's documents
// (built by the real application where a live host is needed), the editing rule, the refresh
// schedule, commands out and message receipts, the Team floor, the agent's console and panel, the
// settings draft and the board's remote adapters. The network the page talks to is the page's own
// interface, given a view as the viewer's sessions fill it.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <set>
#include <sstream>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "campus/campus.hpp"
#include "campus/drawn.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "deskloom_test_support.hpp"
#include "folder_view/folder_view.hpp"
#include "frame_picture.hpp"
#include "conversation_view/remote_codex_pickers.hpp"
#include "plans_view/page.hpp"
#include "workspace_commands/unknown_receipt.hpp"
#include "remote_workspace_ui/agent_card.hpp"
#include "remote_workspace_ui/agent_panel.hpp"
#include "remote_workspace_ui/kept_agent_row.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/remote_actions.hpp"
#include "remote_page_test_support.hpp"
#include "screen_text.hpp"
#include "storage/canonical.hpp"
#include "structured_console/document.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "manager_view/manager_view.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_workspace_page_test {

namespace {

namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
namespace surface = workspace_document::surface;
using base::json::Value;
using rw::RemoteTab;

using remote_page_test::find_text;
using remote_page_test::json;
using remote_page_test::ScriptedNetwork;

// A workspace document as the host sends it, trimmed to what a test needs.
Value workspace_document(bool administration, std::string revision = "rev-1") {
  // The rooms are parallel lists: index 0 is "Build" with identifier 11, index 1 is "Review" with
  // identifier 12, and `campus` holds one empty row list for each. Tests lean on these numbers,
  // for example when a desk dropped on room index 1 is expected to name room 12.
  Value v = json(R"({"agent_placement":true,"accounts":[],"campus":[[],[]],"history":[],"kept_agents":[],
                     "providers":[],"workspace":{"name":"Loom","directory":"/srv/loom","groups":["Build","Review"],
                     "group_ids":[11,12],"seats":[4,4]}})");
  // Administration and revision are set after parsing so that each test can vary them. The default
  // "rev-1" is what the settings tests expect to see sent back as the revision a draft was based
  // on.
  v.as_object()["administration"] = administration;
  v.as_object()["revision"] = Value(revision);
  return v;
}

// Whether a text run on screen is exactly `text`.
bool shows_exactly(const std::string& screen, std::string_view text) {
  // The screen text has one run to a line, with the run's words before the first tab. Comparing
  // the whole run keeps "Team" from being satisfied by a longer run that merely starts with it. A
  // line without a tab is compared as a whole, since `substr` then takes everything.
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.substr(0, line.find('\t')) == text) return true;
  }
  return false;
}

// The right edge of what the last frame painted in `colour` across the height `y`, as far as the
// screen shows it (each shape cut at its clip rectangle); none when nothing of that colour crosses it.
std::optional<float> painted_right(ImU32 colour, float y) {
  // Stays empty until a matching triangle is found, so a caller can tell "nothing of this colour
  // here" from a real edge at 0.
  std::optional<float> right;
  for (const ImGuiWindow* window : GImGui->Windows) {
    if (!window->Active || window->Hidden) continue;
    const ImDrawList& list = *window->DrawList;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) continue;
      // Draw commands hold triangles, three indices each. `at + 3 <= ElemCount` keeps the walk
      // inside this command's share of the index buffer.
      for (unsigned int at = 0; at + 3 <= cmd.ElemCount; at += 3) {
        float x1 = -FLT_MAX, y0 = FLT_MAX, y1 = -FLT_MAX;
        bool painted = true;
        // A triangle counts when all three of its corners have the wanted colour, and the loop
        // stops at the first that differs. The soft fringe around an anti-aliased shape fades to a
        // transparent colour, so it does not widen the measured edge.
        for (unsigned int k = 0; k < 3 && painted; ++k) {
          // The two offsets belong to different buffers: `IdxOffset` finds this command's indices,
          // and `VtxOffset` is then added to the index read there. Leaving out either one would
          // read another command's corners as soon as a list holds more than one.
          const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + at + k)])];
          painted = v.col == colour;
          x1 = std::max(x1, v.pos.x);
          y0 = std::min(y0, v.pos.y);
          y1 = std::max(y1, v.pos.y);
        }
        // Skipped when the triangle has another colour or lies wholly above or below `y`. A
        // triangle from 100 to 120 is measured for `y` 110, and also for 100 or 120 exactly.
        if (!painted || y < y0 || y > y1) continue;
        // `ClipRect.z` is the right side of the clip rectangle. A shape that runs to x 900 inside
        // a clip ending at 880 is seen to end at 880, which is the number compared.
        const float shown = std::min(x1, cmd.ClipRect.z);
        right = std::max(right.value_or(shown), shown);
      }
    }
  }
  return right;
}

// The toolkit's window whose name holds `part` (a child's name is its parent's, a slash and its own).
const ImGuiWindow* window_named(std::string_view part) {
  // The match is a substring, and a child's name contains its parent's, so `part` has to be
  // distinctive: the first active window in the toolkit's list that contains it is returned. The
  // pointer is borrowed from the toolkit, and null means that no active window matches.
  for (const ImGuiWindow* window : GImGui->Windows) {
    if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos) return window;
  }
  return nullptr;
}

// The glyphs a window drew, counted as its clip rectangle shows them: wholly inside, or cut by an
// edge (partly in, partly out). Every textured quad that is not the atlas's white pixel is a glyph.
struct Glyphs {
  int whole = 0;
  int cut = 0;
};
Glyphs glyphs_of(const ImGuiWindow& window) {
  Glyphs out;
  // Solid shapes sample this one texel of the font atlas, while glyphs sample their own area of
  // it. That difference is what separates text from backgrounds and borders below.
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImDrawList& list = *window.DrawList;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback) continue;
    const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
    // A glyph is one rectangle made of two triangles, hence six indices at a time. The first index
    // is its top left corner and the third its bottom right, so these two corners are enough to
    // know its extent.
    for (unsigned int at = 0; at + 6 <= cmd.ElemCount; at += 6) {
      const ImDrawVert& a = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + idx[at])];
      const ImDrawVert& c = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + idx[at + 2])];
      if (a.uv.x == white.x && a.uv.y == white.y) continue;
      const ImVec4& clip = cmd.ClipRect;
      // A glyph wholly outside the clip rectangle cannot be seen, so it counts neither as whole
      // nor as cut. Lines scrolled out of an area would otherwise be reported as cut.
      if (c.pos.x <= clip.x || a.pos.x >= clip.z || c.pos.y <= clip.y || a.pos.y >= clip.w) continue;
      // Half a pixel of tolerance absorbs rounding of text positions: a glyph that sticks out by
      // 0.4 still counts as whole, one that sticks out by 0.6 counts as cut.
      const bool inside = a.pos.x >= clip.x - 0.5f && c.pos.x <= clip.z + 0.5f && a.pos.y >= clip.y - 0.5f &&
                          c.pos.y <= clip.w + 0.5f;
      ++(inside ? out.whole : out.cut);
    }
  }
  return out;
}

// Draws one area of the page at a time, over a scripted network and a page record that live as
// long as one test. What a test puts into `network` or `state()` is seen by the next frame, and
// what the page submits or asks for is collected in `network` for the checks.
class PageFrames : public ::testing::Test {
 protected:
  // In the main area the tests choose the tab through `state().tab`. With `inspector` set they
  // name the tab to show in `forced` instead, which leaves the main area's tab alone.
  void draw(RemoteTab forced = RemoteTab::Team, bool inspector = false) {
    host.frame([&] { rw::page_inner(host.context(), pages, network, inspector, forced); });
  }
  std::string screen() { return reader.read(); }
  // The Plans tab with plan "alpha" at revision r1 open for editing.
  void edit_alpha() {
    // The order matters: the documents and the pending plan must be in place before the frames,
    // because the page opens the plan while it is drawn and `begin_edit()` needs an open plan.
    state().tab = RemoteTab::Plans;
    network.put(surface::Workspace{}, workspace_document(true));
    network.put(surface::Plan{"alpha"}, json(R"({"content":"# Alpha\n","revision":"r1"})"));
    state().pending_plan = "alpha";
    draw();
    draw();
    // An ASSERT in a helper leaves the helper but not the test that called it. Callers therefore
    // wrap this in ASSERT_NO_FATAL_FAILURE, or they would go on with no draft open.
    ASSERT_TRUE(state().plans.ui.state.begin_edit());
  }
  // Draws once, then clicks the first text that starts with `label`.
  void click_text(std::string_view label) {
    // The label is looked up in a fresh frame, since documents put after the previous frame can
    // have moved it.
    draw();
    const auto at = find_text(screen(), label);
    ASSERT_TRUE(at.has_value()) << label << " not on screen:\n" << screen();
    host.click(at->x, at->y, [&] { rw::page_inner(host.context(), pages, network, false, RemoteTab::Team); });
    draw();
  }
  // Looked up afresh on each call. Some tests replace `pages` as a whole, after which a reference
  // taken earlier would point into the discarded record.
  rw::WorkspaceState& state() { return pages.state("ws-remote"); }

  // Tests that click by position depend on this width: the inspector's close control is reached at
  // 1380 - 11.
  gui::HeadlessHost host{1380, 850};
  screen_text::ScreenText reader;
  rw::Pages pages;
  ScriptedNetwork network;
};

// --- readers ---

TEST(RemoteReaders, CampusRowsAreReadOneByOneAndColoursArePremultiplied) {
  // Complete but for the colour and the enclosing braces, so a case can put a colour, or none, in
  // front and stay valid JSON otherwise.
  const std::string full =
      R"("role":"Worker","state":"Working","id":64,"name":"Ada","status":"Working","bubble":"tests")";
  struct Case {
    std::string row;
    bool read;
    theme::Color colour = {};
    std::string model_provider = "Model/provider unavailable";
  };
  // Colours come as four bytes and are stored multiplied by their alpha: [255,0,0,128] gives 255 *
  // 128 / 255 = 128 for red, and alpha 0 gives all zeros whatever the other parts. A missing
  // colour, one with three parts or a part of 256 costs the row. Later checks pick rows by index
  // (0, 3, 6 and 7), so a new row belongs at the end.
  const Case cases[] = {
      {"{" + full + "}", false},
      {R"({"color":[255,0,0],)" + full + "}", false},
      {R"({"color":[255,0,0,256],)" + full + "}", false},
      {R"({"color":[255,0,0,128],)" + full + "}", true, {128, 0, 0, 128}},
      {R"({"color":[10,20,30,0],)" + full + "}", true, {0, 0, 0, 0}},
      {R"({"color":[10,20,30,255],"model_provider":"Codex · gpt",)" + full + "}",
       true,
       {10, 20, 30, 255},
       "Codex · gpt"},
      {R"({"color":[1,2,3,255],"role":{"GroupManager":null},"state":"Terminal","id":1,"name":"t","status":"s","bubble":""})",
       true,
       {1, 2, 3, 255}},
      {R"({"color":[1,2,3,255],"role":"Worker","state":"Complete","id":1,"name":"t","status":"s","bubble":""})",
       true,
       {1, 2, 3, 255}},
      {R"({"color":[1,2,3,255],"role":"Worker","state":"Sleeping","id":1,"name":"t","status":"s","bubble":""})", false},
      {R"({"color":[1,2,3,255],"role":"Boss","state":"Ready","id":1,"name":"t","status":"s","bubble":""})", false},
      {R"({"color":[1,2,3,255],"role":"Worker","state":"Ready","id":-1,"name":"t","status":"s","bubble":""})", false},
      {R"({"color":[1,2,3,255],"role":"Worker","state":"Ready","id":1,"status":"s","bubble":""})", false},
  };
  for (const Case& c : cases) {
    const auto occupant = rw::occupant(json(c.row));
    // Has to be fatal: if a row were read although it should not be, or the reverse, the checks
    // after it would compare the wrong thing or dereference an empty result.
    ASSERT_EQ(occupant.has_value(), c.read) << c.row;
    if (!occupant) continue;
    EXPECT_EQ(occupant->accent, c.colour) << c.row;
    EXPECT_EQ(occupant->model_provider, c.model_provider) << c.row;
    EXPECT_FALSE(occupant->quota_hit);
    EXPECT_EQ(occupant->summary, campus::AgentSummary{}) << "a missing summary reads empty";
  }
  // Row 6 writes its role as an object with one member whose value is null, and the name of the
  // member alone decides. Row 7 shows that the host's word "Complete" becomes the status
  // Completed.
  EXPECT_EQ(rw::occupant(json(cases[6].row))->role, campus_visuals::Role::GroupManager);
  EXPECT_EQ(rw::occupant(json(cases[6].row))->status, campus_visuals::Status::Terminal);
  EXPECT_EQ(rw::occupant(json(cases[7].row))->status, campus_visuals::Status::Completed);

  // A room that is not an array stays empty and keeps the rooms after it in their places; a bad
  // row costs only itself.
  const auto rooms = rw::campus_rooms(json("[{\"x\":1},[" + cases[0].row + "," + cases[3].row + "]]"));
  // Both rooms count although the first is an object instead of a list. Dropping it would shift
  // Ada's room from index 1 to 0, and rooms are matched with names and identifiers by index.
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_TRUE(rooms[0].empty());
  ASSERT_EQ(rooms[1].size(), 1u);
  EXPECT_EQ(rooms[1][0].name, "Ada");
  // The outermost value has to be the list itself. An object that merely contains a list of rooms
  // reads as no rooms.
  EXPECT_TRUE(rw::campus_rooms(json(R"({"rooms":[]})")).empty());
}

TEST(RemoteReaders, RowListsSkipOnlyTheirMalformedRows) {
  // The provider is compared without regard to case, so "CODEX" and "codex" both match "Codex".
  // Account 2 is dropped for its missing name and account 3 because it belongs to another
  // provider, and the rest keep their order.
  const auto accounts =
      rw::provider_accounts(json(R"([{"id":1,"name":"Work","provider":"CODEX"},{"id":2,"provider":"codex"},
               {"id":3,"name":"Home","provider":"Claude"},{"id":4,"name":"Lab","provider":"codex"}])"),
                            "Codex");
  EXPECT_EQ(accounts, (std::vector<rw::IdentifiedName>{{1, "Work"}, {4, "Lab"}}));

  // A size of -1 is no size, so plan "b" is dropped. The revision is optional: "a" comes without
  // one and is still listed.
  const auto plans = rw::plan_entries(json(R"([{"name":"a","title":"A","bytes":3,"updated":9},
      {"name":"b","title":"B","bytes":-1,"updated":9},{"name":"c","title":"C","bytes":1,"updated":2,"revision":"r"}])"));
  EXPECT_EQ(plans, (std::vector<rw::PlanEntry>{{"a", "A", 3, 9, std::nullopt}, {"c", "C", 1, 2, "r"}}));

  // A missing name drops agent 8, but an `active` that is not a boolean does not drop agent 9, who
  // reads as inactive. Only what identifies the agent is required here.
  const auto agents = rw::manager_agents(
      json(R"([{"id":7,"display_name":"Ada","active":true},{"id":8},{"id":9,"display_name":"Bo","active":"yes"}])"));
  EXPECT_EQ(agents, (std::vector<rw::ManagerAgent>{{7, "Ada", true}, {9, "Bo", false}}));

  // The floor's participants come from the shared reader of the collaboration views.
  const auto people = collaboration_view::remote_people(json(R"({"campus":
      [[{"agent":5,"id":64,"name":"Ada"},{"agent":null,"id":0,"name":"sh"}],
       [{"agent":6,"id":65,"name":"Bo"}],[{"agent":7,"id":66,"name":"Cy"}]],
      "workspace":{"groups":["Build"],"group_ids":[11,12]}})"));
  // The record has two identifiers but one name. Bo, in the second room, keeps identifier 12 with
  // an empty room name. Cy's third room has no identifier, so Cy is left out, as is "sh", whose
  // agent is null.
  EXPECT_EQ(people, (std::vector<collaboration_view::Participant>{
                        {"Ada", "Build", base::AgentId(5), 64, base::GroupId(11)},
                        {"Bo", "", base::AgentId(6), 65, base::GroupId(12)}}))
      << "terminals and rooms past the record's identifiers take no part";
}

TEST(RemoteReaders, TypedReadsTakeTheWholeValueOrNothing) {
  struct Case {
    std::string_view what;
    bool read;
    std::string_view value;
  };
  // Unknown members are tolerated at the top of the record but not inside `collaboration`, where
  // one extra member makes the whole workspace unreadable. Nothing is filled in for a missing
  // `groups`; the read gives no value at all.
  const Case workspaces[] = {
      {"complete", true, R"({"name":"a","directory":"/d","groups":["r"],"unknown":1})"},
      {"without groups", false, R"({"name":"a","directory":"/d"})"},
      {"with a plain collaboration", true, R"({"name":"a","directory":"/d","groups":[],"collaboration":{"links":[]}})"},
      {"with a collaboration member no graph has", false,
       R"({"name":"a","directory":"/d","groups":[],"collaboration":{"links":[],"extra":1}})"},
      {"null", false, "null"},
  };
  for (const Case& c : workspaces) {
    EXPECT_EQ(rw::read_as<storage::Workspace>(json(c.value)).has_value(), c.read) << c.what;
  }
  // An absent parent and a null one are both accepted. One folder of the wrong kind spoils the
  // whole listing, unlike the row lists, where a bad row is skipped.
  const Case listings[] = {
      {"parent absent", true, R"({"path":"/a","folders":[],"valid":true})"},
      {"parent null", true, R"({"path":"/a","folders":[],"valid":true,"parent":null})"},
      {"folders of the wrong kind", false, R"({"path":"/a","folders":[1],"valid":true})"},
  };
  for (const Case& c : listings) {
    EXPECT_EQ(rw::read_as<folder_view::Listing>(json(c.value)).has_value(), c.read) << c.what;
  }
  // Checks the failure text as well, because the page shows it to the user: it has to name the
  // member that is missing.
  auto console = rw::read_as<structured_console::ConsoleDocument>(
      json(R"({"display_name":"Ada","provider":"Codex","trimmed":false})"));
  ASSERT_FALSE(console.has_value());
  EXPECT_NE(console.error().find("rows"), std::string::npos) << console.error();
}

TEST(RemoteReaders, FullValueShowsMembersInNameOrderAsClosedSections) {
  gui::HeadlessHost host(800, 600);
  screen_text::ScreenText reader;
  // The members are written b, a, c on purpose, so that an order by name can be told from the
  // order of the text.
  const Value value = json(R"({"b":1,"a":[true],"c":"plain"})");
  host.frame([&] { rw::full_value(value); });
  std::string shown = reader.read();
  // The positions are kept for the click that follows, and comparing their heights shows "a" above
  // "b".
  const auto a = find_text(shown, "a");
  const auto b = find_text(shown, "b");
  ASSERT_TRUE(a && b) << shown;
  EXPECT_LT(a->y, b->y);
  EXPECT_FALSE(find_text(shown, "plain")) << "sections start closed";
  // Opened: a holds section 0 with the label true; c shows its text without quotation marks.
  host.click(a->x, a->y, [&] { rw::full_value(value); });
  host.frame([&] { rw::full_value(value); });
  shown = reader.read();
  // The list inside "a" shows its elements under their index, so its single element appears as "0"
  // once "a" has been opened and another frame drawn.
  const auto zero = find_text(shown, "0");
  ASSERT_TRUE(zero) << shown;
  host.click(zero->x, zero->y, [&] { rw::full_value(value); });
  host.frame([&] { rw::full_value(value); });
  // Looked up again because the sections opened above have pushed "c" down. Its position in the
  // first frame would now hit something else.
  const auto c = find_text(reader.read(), "c");
  ASSERT_TRUE(c);
  host.click(c->x, c->y, [&] { rw::full_value(value); });
  host.frame([&] { rw::full_value(value); });
  shown = reader.read();
  EXPECT_TRUE(find_text(shown, "true")) << shown;
  EXPECT_TRUE(find_text(shown, "plain")) << shown;
  EXPECT_FALSE(find_text(shown, "\"plain\"")) << shown;
}

// --- the page's frame ---

TEST_F(PageFrames, EditingNeedsAConnectedStatusAndAdministrationOn) {
  // Two conditions are crossed here, and `disabled_line` tells why editing is off: the line about
  // administration appears when the host says false, not when the member is missing or the
  // connection is the cause.
  struct Case {
    std::string status;
    std::optional<bool> administration;
    bool editing;
    bool disabled_line;
  };
  const Case cases[] = {
      {"Connected directly", true, true, false},  {"Connected", true, true, false},
      {"connected", true, false, false},          {"Synchronizing…", true, false, false},
      {"Connected directly", false, false, true}, {"Connected directly", std::nullopt, false, false},
  };
  // The status is compared by exact words: "Connected" and "Connected directly" allow editing,
  // "connected" in lower case and "Synchronizing…" do not. A missing `administration` forbids
  // editing as false does, but without the line that explains it.
  for (const Case& c : cases) {
    // A fresh record for each case, as a settings draft made in an earlier one would otherwise
    // live on. The submissions are cleared for the same reason: their count is the verdict.
    pages = rw::Pages();
    network.submitted.clear();
    network.current.status = c.status;
    Value document = workspace_document(true);
    if (c.administration) {
      document.as_object()["administration"] = *c.administration;
    } else {
      document.as_object().erase("administration");
    }
    network.put(surface::Workspace{}, document);
    state().tab = RemoteTab::Settings;
    draw();
    const std::string shown = screen();
    EXPECT_TRUE(find_text(shown, "Remote · " + c.status)) << shown;
    EXPECT_EQ(find_text(shown, rw::administration_disabled).has_value(), c.disabled_line) << c.status;
    // The button is drawn in each case, also when editing is off. Whether it is enabled is
    // therefore tested by pressing it and counting what was submitted.
    const auto save = find_text(shown, "Save workspace settings");
    ASSERT_TRUE(save) << shown;
    host.click(save->x, save->y, [&] { rw::page_inner(host.context(), pages, network, false, RemoteTab::Team); });
    ASSERT_EQ(network.submitted.size(), c.editing ? 1u : 0u) << c.status;
    if (c.editing) {
      // Untouched, the form sends back the host's own name and directory together with the
      // revision they came from.
      EXPECT_EQ(network.submitted[0], wc::Action(wc::WorkspaceSettings{"Loom", "/srv/loom", "rev-1"}));
    }
  }
}

TEST_F(PageFrames, WithoutConnectionOrDocumentsOnlyTheStatusLineIsDrawn) {
  network.current.status = "Connecting…";
  // The plugin tab is chosen because its body has an unmistakable sentence when no plugin is
  // selected, which shows whether a body was drawn at all.
  state().tab = RemoteTab::Plugin;
  draw();
  const std::string shown = screen();
  EXPECT_TRUE(find_text(shown, "Remote · Connecting…")) << shown;
  EXPECT_FALSE(find_text(shown, rw::no_plugin_chosen)) << shown;
  EXPECT_TRUE(network.requested.empty());
  // Cached documents keep the page drawn while disconnected, with nothing asked for.
  network.put(surface::Workspace{}, workspace_document(true));
  // The status is still "Connecting…". What changed is that a document is at hand, and that is
  // enough to draw the body, though not to send requests.
  draw();
  EXPECT_TRUE(find_text(screen(), rw::no_plugin_chosen)) << screen();
  EXPECT_TRUE(network.requested.empty());
}

// The session turns "Connected" with the record stream's catch-up, before the first batch of the
// workspace document: until it arrives the page says it is waiting, then the floor replaces it.
// Many receipts keep to a few lines under the body: they scroll there, showing the newest, and the
// floor keeps its size.
TEST_F(PageFrames, ALongRunOfReceiptsScrollsInAFewLinesAndLeavesTheBodyItsRoom) {
  network.put(surface::Workspace{}, workspace_document(true));
  draw();
  // The floor's record is looked up by a number derived from the workspace's key. It is null until
  // a floor has been drawn, hence the fatal check before its use.
  const campus::Drawn* drawn = campus::drawn(host.context(), rw::floor_number("ws-remote"));
  ASSERT_NE(drawn, nullptr);
  // The height is copied out now, since the record is looked up anew after the later frames and
  // then describes the smaller floor.
  const float alone = drawn->area.GetHeight();
  // Padding to four digits keeps the textual order of the identifiers equal to the order of
  // sending: "c0002" sorts before "c0010", whereas "c2" would sort after "c10". "Receipt number
  // 20" is thus the newest.
  for (int n = 1; n <= 20; ++n)
    network.receipt(fmt::format("c{:04}", n), wc::Outcome::Completed, fmt::format("Receipt number {}", n));
  draw();
  draw();
  const std::string shown = screen();
  EXPECT_TRUE(find_text(shown, "Completed: Receipt number 20")) << shown;
  // Needs the exact comparison: a search by beginning would find "Receipt number 10" to "19" and
  // so could not show that number 1 has scrolled away.
  EXPECT_FALSE(shows_exactly(shown, "Completed: Receipt number 1")) << shown;
  drawn = campus::drawn(host.context(), rw::floor_number("ws-remote"));
  ASSERT_NE(drawn, nullptr);
  // Twenty receipts may cost the floor less than the height of seven lines of text. Without the
  // scrolling area they would take twenty.
  EXPECT_GT(drawn->area.GetHeight(), alone - 7 * ImGui::GetTextLineHeightWithSpacing());
}

// The status lines show whole lines only, however their entries wrap: on the wide floor and in a
// narrow inspector, a few entries or a run long enough to scroll, the newest words are in sight
// and no line is cut at the top, foot or side of their area.
TEST_F(PageFrames, TheStatusLinesShowOnlyWholeLinesWhereverTheyWrap) {
  // Long enough to wrap in both widths. Its last words, "new command", are what the test looks for
  // as the newest text in sight.
  const std::string refusal =
      "No retained receipt is known. Receipts are retained through the command deadline plus two minutes; expired "
      "command IDs cannot execute again. Inspect host state before issuing a new command";
  struct Case {
    const char* name;
    float width;  // of the area the page is drawn in; 0 for the whole window
    int receipts;
  };
  // The cases cross the two widths with a short and a long run. The last has no receipts at all,
  // so that the long refusal alone has to wrap and fit in the narrow area.
  const Case cases[] = {{"wide, a few", 0, 3}, {"narrow, a few", 380, 3}, {"wide, many", 0, 20},
                        {"narrow, many", 380, 20}, {"narrow, one long entry alone", 380, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page record is kept from case to case while the replies start over, so the area also has
    // to cope with its content shrinking, from twenty receipts to none.
    network.current.replies.clear();
    network.put(surface::Workspace{}, workspace_document(true));
    for (int n = 1; n <= c.receipts; ++n)
      network.receipt(fmt::format("c{:04}", n), wc::Outcome::Completed,
                      "Terminal operation accepted by the host; process output is observed separately");
    // "c9999" sorts after the receipts' identifiers, which makes the refusal the last entry in
    // each case.
    network.current.replies["c9999"] = wc::CommandRefused{"c9999", refusal};
    const bool inspector = c.width > 0;
    // Draws either the main area over the whole window or the inspector's Terminal tab inside a
    // child of the given width. The child's name plays no part in the check, which looks up the
    // status lines by their own name.
    auto page = [&] {
      if (!inspector) return rw::page_inner(host.context(), pages, network, false, RemoteTab::Team);
      ImGui::BeginChild("narrow-inspector", ImVec2(c.width, 0));
      rw::page_inner(host.context(), pages, network, true, RemoteTab::Terminal);
      ImGui::EndChild();
    };
    // Wrapping and scrolling rest on sizes measured while drawing, so the checks look at the third
    // frame and not at the first.
    for (int n = 0; n < 3; ++n) host.frame(page);
    const std::string shown = screen();
    EXPECT_TRUE(shown.find("new command") != std::string::npos) << "the newest words are in sight:\n" << shown;
    const ImGuiWindow* area = window_named("##remote-status-lines");
    ASSERT_NE(area, nullptr) << shown;
    // Counted on the area's own draw list, so text elsewhere on the page cannot hide or cause a
    // finding. The check for more than zero whole glyphs matters: an empty area would also have
    // none cut.
    const Glyphs glyphs = glyphs_of(*area);
    EXPECT_GT(glyphs.whole, 0);
    EXPECT_EQ(glyphs.cut, 0) << "glyphs cut by an edge of the status lines\n" << shown;
    // The height of the area itself is bounded, for a few entries and for many.
    EXPECT_LE(area->Size.y, 6 * ImGui::GetTextLineHeightWithSpacing()) << "at most six lines";
  }
}

TEST_F(PageFrames, AConnectedViewWaitsForTheWorkspaceDocumentAndThenShowsTheFloor) {
  draw();
  // The network is connected but no document has arrived. The heading "Team" is already there,
  // while the room names, drawn in capitals, show that the floor is not.
  std::string shown = screen();
  EXPECT_TRUE(find_text(shown, rw::waiting_for_workspace)) << shown;
  EXPECT_TRUE(shows_exactly(shown, "Team")) << shown;
  EXPECT_FALSE(shows_exactly(shown, "BUILD")) << shown;

  network.put(surface::Workspace{}, workspace_document(true));
  draw();
  shown = screen();
  EXPECT_FALSE(find_text(shown, rw::waiting_for_workspace)) << shown;
  EXPECT_TRUE(shows_exactly(shown, "BUILD") && shows_exactly(shown, "REVIEW")) << shown;

  // A refused workspace document shows its refusal, not the waiting line; the inspector never
  // shows the line.
  network.current.documents.clear();
  // A refusal is stored under the same key as the document it stands for. The documents are
  // cleared first, as a cached workspace would keep the floor on screen.
  network.current.document_errors[rw::key_of(surface::Workspace{})] = "Remote authority expired or revoked";
  draw();
  shown = screen();
  EXPECT_FALSE(find_text(shown, rw::waiting_for_workspace)) << shown;
  EXPECT_TRUE(find_text(shown, "Remote authority expired or revoked")) << shown;
  network.current.document_errors.clear();
  // Neither a document nor an error is present at this point, so it is the inspector itself that
  // leaves the line out.
  draw(RemoteTab::Terminal, true);
  EXPECT_FALSE(find_text(screen(), rw::waiting_for_workspace)) << screen();
}

TEST_F(PageFrames, DocumentsAreAskedForAtMostOnceASecondPerArea) {
  const std::string workspace = R"({"surface":"workspace"})";
  const std::string manager = R"({"surface":"manager"})";
  // A new page record has made no request yet, so its first frame asks at once for the two
  // documents that each tab needs, the workspace first.
  draw();
  EXPECT_EQ(network.requested, (std::vector<std::string>{workspace, manager}));
  // The clock is moved by hand. At 0.5 s the second is not over; the further 0.6 s brings it to
  // 1.1 s, and both documents are asked for again, from 2 requests to 4.
  host.advance_time(0.5);
  draw();
  EXPECT_EQ(network.requested.size(), 2u) << "half a second later: nothing new";
  host.advance_time(0.6);
  draw();
  EXPECT_EQ(network.requested.size(), 4u) << "a second after the last request";

  // The inspector keeps its own schedule; an agent selected adds its provider and approvals.
  network.requested.clear();
  // No time is advanced before the next frame. The main area asked a moment ago, so requests here
  // prove that the inspector does not wait for the main area's second.
  state().selected_agent = 7;
  state().show_diagnostics = true;
  draw(RemoteTab::Conversation, true);
  // The comparison covers the order too: the shared documents, the conversation of the forced tab,
  // the selected agent's provider and approvals, and the diagnostics last, which
  // `show_diagnostics` adds.
  EXPECT_EQ(network.requested,
            (std::vector<std::string>{workspace, manager, R"({"surface":"conversation","agent":7})",
                                      R"({"surface":"provider","agent":7})", R"({"surface":"approvals","agent":7})",
                                      R"({"surface":"diagnostics","agent":7})"}));

  // Each tab asks for its own documents.
  struct Case {
    RemoteTab tab;
    std::function<void(rw::WorkspaceState&)> set;
    std::vector<std::string> extra;
  };
  // `extra` is what the tab adds to the workspace and manager documents. A tab whose choice is
  // still open adds nothing for it: Managers without a manager asks for no provider. The Plans tab
  // with a plan pending asks for that plan here, and for the listing when none is pending.
  const Case cases[] = {
      {RemoteTab::Tasks, {}, {R"({"surface":"plans"})"}},
      {RemoteTab::Managers, [](auto& s) { s.selected_manager = 4; }, {R"({"surface":"provider","agent":4})"}},
      {RemoteTab::Managers, {}, {}},
      {RemoteTab::Plans, [](auto& s) { s.pending_plan = "design"; }, {R"({"surface":"plan","name":"design"})"}},
      {RemoteTab::Plans, {}, {R"({"surface":"plans"})"}},
      {RemoteTab::Connections, {}, {R"({"surface":"connections"})"}},
      {RemoteTab::Settings, [](auto& s) { s.folder_path = "/srv"; }, {R"({"surface":"folders","path":"/srv"})"}},
      {RemoteTab::Terminal,
       [](auto& s) { s.selected_terminal = 3; },
       {R"({"surface":"terminal","agent":3,"scroll":0})"}},
      {RemoteTab::Plugin, [](auto& s) { s.selected_plugin = 41; }, {R"({"surface":"plugin","plugin":41})"}},
  };
  for (const Case& c : cases) {
    // The record holds the time of the last request. Without a fresh one, the cases after the
    // first would fall within the same second and ask for nothing.
    pages = rw::Pages();
    network.requested.clear();
    state().tab = c.tab;
    if (c.set) c.set(state());
    draw(c.tab);
    // Each expectation starts with the two shared documents, so a tab that forgot them or asked
    // for them later would fail as well.
    std::vector<std::string> expected{workspace, manager};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(network.requested, expected) << rw::tab_name(c.tab);
  }

  // Disconnected: nothing is asked for.
  pages = rw::Pages();
  // The page record above is new, so the schedule would allow a request, and a workspace document
  // is at hand to draw from. The status alone holds the requests back.
  network.requested.clear();
  network.current.status = "Reconnecting";
  network.put(surface::Workspace{}, workspace_document(true));
  draw();
  EXPECT_TRUE(network.requested.empty());
}

TEST_F(PageFrames, MessagesAreFollowedUntilTheirReceiptsSettle) {
  network.put(surface::Workspace{}, workspace_document(true));
  draw();
  // The key joins workspace and agent, so that agents with the same number in two workspaces keep
  // separate consoles.
  const std::string key = rw::agent_key("ws-remote", 7);
  rw::RemoteConsole& console = state().console(key);
  // Plays the part of the composer: it leaves the text in the draft, queues a message for agent 7
  // with generation 2 and submits the frame's actions. The draft is a copy made before `text` is
  // moved into the message, because the checks compare the two afterwards.
  auto send = [&](std::string text) {
    console.console.draft = text;
    rw::Frame frame{host.context(), network.current, state(), network};
    frame.actions.push_back(wc::Message{base::AgentId(7), 2, std::move(text)});
    rw::submit_actions(frame);
  };

  send("first");
  send("second");
  send("third");
  send("fourth");
  // The scripted network names accepted commands in order, "c0001" onwards. The receipts below
  // refer to the four messages by these names.
  ASSERT_EQ(network.submitted.size(), 4u);
  EXPECT_TRUE(console.console.draft.empty()) << "a submitted message leaves the composer";
  ASSERT_EQ(state().pending_messages.size(), 4u);
  // The text is kept beside the command's identifier, as it may have to go back into the composer
  // when the host turns the message down.
  EXPECT_EQ(state().pending_messages.at("c0001").text, "first");

  // Four different answers to the four messages: queued, executing, refused by a receipt, and
  // refused before any receipt. All but "executing" end the following.
  network.receipt("c0001", wc::Outcome::Queued);
  network.receipt("c0002", wc::Outcome::Executing);
  network.receipt("c0003", wc::Outcome::Refused, "stale generation");
  network.current.replies["c0004"] = wc::CommandRefused{"c0004", "Remote command queue is full"};
  // Typed before the receipts are settled, so the two refused messages find the composer occupied
  // and must not overwrite it.
  console.console.draft = "typed meanwhile";
  rw::settle_messages(network.current, state());
  EXPECT_EQ(state().pending_messages.size(), 1u) << "only the executing one is still followed";
  EXPECT_TRUE(state().pending_messages.contains("c0002"));
  EXPECT_EQ(console.console.draft, "typed meanwhile") << "what the user typed since is never replaced";

  // Emptied so that the next failure may use the composer. Failed and Refused are both ways of not
  // delivering, and this part covers the first.
  console.console.draft.clear();
  network.receipt("c0002", wc::Outcome::Failed, "provider gone");
  rw::settle_messages(network.current, state());
  EXPECT_TRUE(state().pending_messages.empty());
  EXPECT_EQ(console.console.draft, "second") << "a failed message comes back to an empty composer";

  // With 64 outstanding, the 65th is held back and its draft kept.
  for (int i = 0; i < 64; ++i) send("m" + std::to_string(i));
  // No receipt is given for these, so all 64 stay outstanding and the limit is reached exactly,
  // not passed.
  ASSERT_EQ(state().pending_messages.size(), 64u);
  // Counted just before the extra message: 4 earlier plus 64 now. The total must not move, which
  // shows that the message was held back on the page and not refused by the network.
  const std::size_t before = network.submitted.size();
  send("one too many");
  EXPECT_EQ(network.submitted.size(), before);
  EXPECT_EQ(state().notice, rw::receipts_outstanding);
  EXPECT_EQ(console.console.draft, "one too many");

  // Other actions still go, and a refused submission is the notice.
  network.submit_failure = "Remote workspace is not connected";
  rw::Frame frame{host.context(), network.current, state(), network};
  // An action that is no message is not subject to the limit of outstanding receipts. It reaches
  // the network, whose failure text then replaces the earlier notice.
  frame.actions.push_back(wc::ArchiveCompleted{});
  rw::submit_actions(frame);
  EXPECT_EQ(state().notice, "Remote workspace is not connected");
}

TEST_F(PageFrames, StatusLinesShowEveryCommandAndDocumentError) {
  network.put(surface::Workspace{}, workspace_document(true));
  // The lines come from four places: receipts, which are shown with their outcome in front,
  // refusals without a receipt, errors of documents, and the page's own notice. The error belongs
  // to the plans document although the Team tab is on screen.
  network.receipt("c0001", wc::Outcome::Completed, "Room renamed");
  network.receipt("c0002", wc::Outcome::Refused, "Workspace revision is stale");
  network.current.replies["c0003"] = wc::CommandRefused{"c0003", "Command exceeds size limit"};
  network.current.document_errors[R"({"surface":"plans"})"] = "Workspace is no longer available";
  state().notice = "Host room administration is unavailable";
  draw();
  const std::string shown = screen();
  for (std::string_view line :
       {"Completed: Room renamed", "Refused: Workspace revision is stale", "Command exceeds size limit",
        "Workspace is no longer available", "Host room administration is unavailable"}) {
    EXPECT_TRUE(find_text(shown, line)) << line << "\n" << shown;
  }
  // Receipts stand in the order of their identifiers, so "c0001" lies above "c0002".
  EXPECT_LT(find_text(shown, "Completed")->y, find_text(shown, "Refused")->y);
}

TEST_F(PageFrames, AConversationOrTerminalOpensBesideTheMainTabAndClosesFromTheInspector) {
  struct Case {
    RemoteTab chosen;
    RemoteTab before;
    RemoteTab main;
    std::optional<RemoteTab> inspector;
  };
  // Conversation and Terminal are shown in the inspector, so choosing one hands the main area back
  // to the tab that was there before. Managers is an ordinary main tab: it replaces Tasks and
  // opens no inspector.
  const Case cases[] = {
      {RemoteTab::Conversation, RemoteTab::Tasks, RemoteTab::Tasks, RemoteTab::Conversation},
      {RemoteTab::Terminal, RemoteTab::Plans, RemoteTab::Plans, RemoteTab::Terminal},
      {RemoteTab::Managers, RemoteTab::Tasks, RemoteTab::Managers, std::nullopt},
  };
  for (const Case& c : cases) {
    rw::WorkspaceState s;
    s.tab = c.before;
    // Run once with the earlier tab, so that the routing knows which tab to return to when the
    // next choice turns out to belong in the inspector.
    rw::route_tabs(s);
    // A pretended earlier request time. Opening the inspector has to clear it; for Managers it has
    // to survive, since nothing was opened there.
    s.refresh_inspector = 3.0;
    s.tab = c.chosen;
    rw::route_tabs(s);
    EXPECT_EQ(s.tab, c.main) << rw::tab_name(c.chosen);
    EXPECT_EQ(s.inspector, c.inspector) << rw::tab_name(c.chosen);
    EXPECT_EQ(s.refresh_inspector.has_value(), !c.inspector) << "an opened inspector asks for its documents at once";
  }

  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  state().tab = RemoteTab::Conversation;
  // `workspace_view` is drawn here instead of `page_inner`, because it routes the tabs and lays
  // out the main area and the inspector side by side.
  auto view = [&] { rw::workspace_view(host.context(), pages, network, "ws-remote"); };
  host.frame(view);
  EXPECT_EQ(state().inspector, RemoteTab::Conversation);
  // Team is the tab a new record starts with, and the conversation leaves it standing in the main
  // area.
  EXPECT_EQ(state().tab, RemoteTab::Team);
  const std::string shown = screen();
  const auto team = find_text(shown, "Team");
  const auto history = find_text(shown, "Conversation history");
  ASSERT_TRUE(team && history) << shown;
  EXPECT_LT(team->x, history->x) << "the inspector is beside the main tab, on its right";
  // The close control sits at the inspector's top right corner.
  host.click(1380 - 11, 11, view);
  EXPECT_FALSE(state().inspector);
}

TEST_F(PageFrames, FloorInteractionsBecomeActionsNavigationOrRefusals) {
  // One desk is enough for the gestures: key 64 in the room at index 0, held by agent 5. The new
  // revision "rev-9" makes sure that the actions take it from this document and not from a
  // constant.
  const Value document = [] {
    Value v = workspace_document(true, "rev-9");
    v.as_object()["campus"] = json(R"([[{"color":[1,2,3,255],"role":"Worker","state":"Working","id":64,"agent":5,
                                         "name":"Ada","status":"s","bubble":"b","terminal":null}],[]])");
    return v;
  }();
  // A host that does not announce `agent_placement` takes no moves. The member is removed, not set
  // to false, as a host without the feature would leave it out.
  Value without_placement = document;
  without_placement.as_object().erase("agent_placement");
  const auto workspace = rw::read_as<storage::Workspace>(document.at("workspace")).value();
  struct Case {
    std::string_view what;
    campus::CampusAction gesture;
    bool editing;
    const Value* doc;
    std::optional<wc::Action> action;
    std::string notice;
    RemoteTab tab = RemoteTab::Team;
  };
  // The floor speaks of desk keys and room indexes, the host of agents and room identifiers.
  // Moving desk 64 to room 1 at (10, 20) becomes agent 5, room 12, 10, 20. Room index 5 has no
  // identifier and yields nothing. Without editing, a move is dropped silently while a rename
  // leaves a notice; starting an agent goes out even then.
  const Case cases[] = {
      {"a desk moved", campus::PlaceAgent{64, 1, campus::desk_position(10, 20)}, true, &document,
       wc::AgentPlacement{5, 12, 10, 20, "rev-9"}, ""},
      {"a desk moved on a host that does not take moves", campus::PlaceAgent{64, 1, 0}, true, &without_placement,
       std::nullopt, std::string(rw::placement_unavailable)},
      {"a desk moved without editing", campus::PlaceAgent{64, 1, 0}, false, &document, std::nullopt, ""},
      {"a room renamed", campus::RenameRoom{0, "Forge"}, true, &document,
       wc::Room{"rev-9", wc::RoomRename{11, "Forge"}}, ""},
      {"a room renamed without editing", campus::RenameRoom{0, "Forge"}, false, &document, std::nullopt,
       std::string(rw::rooms_unavailable)},
      {"the rooms tidied", campus::ResetArrangement{}, true, &document, wc::Room{"rev-9", wc::RoomTidy{}}, ""},
      {"a room past the list", campus::SetRoomSeats{5, 2}, true, &document, std::nullopt, ""},
      {"a room deleted", campus::DeleteRoom{1}, true, &document, std::nullopt, ""},
      {"an agent started", campus::StartAgent{1, 1}, false, &document,
       wc::StartAgent{12, structured::ProviderKind::Claude, std::nullopt, "rev-9"}, ""},
      {"an agent added", campus::AddAgent{1}, true, &document, std::nullopt, "", RemoteTab::Terminal},
      {"the workspace manager opened", campus::AssignWorkspaceManager{}, false, &document, std::nullopt, "",
       RemoteTab::Managers},
  };
  for (const Case& c : cases) {
    pages = rw::Pages();
    // The frame is built by hand so that one gesture can be passed in without drawing. Editing is
    // switched through `connected` alone, as administration stays on.
    rw::Frame frame{host.context(), network.current, state(), network};
    frame.connected = c.editing;
    frame.administration = true;
    rw::floor_action(frame, *c.doc, workspace, c.gesture);
    // Fatal because the next line reads the first action. Cases without an action must queue none,
    // even where they change the tab or set a notice.
    ASSERT_EQ(frame.actions.size(), c.action ? 1u : 0u) << c.what;
    if (c.action) EXPECT_EQ(frame.actions[0], *c.action) << c.what;
    EXPECT_EQ(state().notice, c.notice) << c.what;
    EXPECT_EQ(state().tab, c.tab) << c.what;
  }
  // A deletion waits for its confirmation, with the revision it was asked against.
  EXPECT_EQ(state().pending_room_delete, std::nullopt);
  // A fresh record, so that the pending deletion found below can come only from the gesture that
  // follows.
  pages = rw::Pages();
  rw::Frame frame{host.context(), network.current, state(), network};
  rw::floor_action(frame, document, workspace, campus::DeleteRoom{1});
  // The question remembers the room by identifier, 12 for index 1, and not by index: the rooms may
  // change before the user confirms. The revision is kept for the same reason.
  EXPECT_EQ(state().pending_room_delete, std::pair(std::uint64_t{12}, std::string("rev-9")));
  EXPECT_TRUE(frame.actions.empty());
  EXPECT_EQ(state().terminal_room, std::nullopt);
}

TEST_F(PageFrames, StoppingTheNetworkDiscardsEveryPageRecord) {
  // The first count is the starting point. Seeing the same count again changes nothing, so a page
  // can report it as often as it likes.
  pages.observe_stop_count(0);
  state().tab = RemoteTab::Settings;
  state().settings_draft = rw::SettingsDraft{"r", "n", "d"};
  pages.observe_stop_count(0);
  EXPECT_EQ(state().tab, RemoteTab::Settings);
  // A count that differs from the last one drops the whole record, and the next `state()` starts
  // over with the Team tab and no draft.
  pages.observe_stop_count(1);
  EXPECT_EQ(state().tab, RemoteTab::Team);
  EXPECT_FALSE(state().settings_draft);
}

TEST_F(PageFrames, ASettingsDraftKeepsItsRevisionUntilReloaded) {
  network.put(surface::Workspace{}, workspace_document(true, "rev-1"));
  state().tab = RemoteTab::Settings;
  // This frame takes the draft from the host's document, with its revision. Before it there is no
  // draft to rename.
  draw();
  EXPECT_FALSE(find_text(screen(), rw::settings_changed));
  // Written straight into the draft, as if the user had typed a new name.
  state().settings_draft->name = "Renamed";
  // The host moves on to "rev-2" while the draft still rests on "rev-1". The page may say so, but
  // must not silently rebase the draft or drop the name.
  network.put(surface::Workspace{}, workspace_document(true, "rev-2"));
  draw();
  EXPECT_TRUE(find_text(screen(), rw::settings_changed)) << screen();
  click_text("Save workspace settings");
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::WorkspaceSettings{"Renamed", "/srv/loom", "rev-1"}))
      << "the host is told what the draft was based on, and refuses it as stale";
  click_text("Reload host settings and discard draft");
  // Reloading replaces the draft as a whole: the new revision comes in and "Renamed" gives way to
  // the host's "Loom". The line about changed settings goes with it, as both revisions agree
  // again.
  EXPECT_EQ(state().settings_draft->revision, "rev-2");
  EXPECT_EQ(state().settings_draft->name, "Loom");
  EXPECT_FALSE(find_text(screen(), rw::settings_changed));
}

// --- the agent's console and panel ---

Value conversation_value(std::string_view text) {
  // The value is written by a real console, so its shape is the one the page's reader expects, and
  // the tests need not repeat that shape in a literal.
  structured_console::Console console;
  console.note_row("Agent", text, structured_console::Author::Agent, structured_console::Severity::Neutral);
  return base::json::to_value(console.remote_document());
}

TEST_F(PageFrames, AConversationIsAppliedOncePerPublishedValue) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().tab = RemoteTab::Conversation;
  state().selected_agent = 7;
  const std::string key = rw::agent_key("ws-remote", 7);
  // Each `put` publishes a new shared value, even if its contents equal the last one's. The test
  // relies on this to tell "the same value" from "equal contents".
  network.put(surface::Conversation{7}, conversation_value("hello from the host"));
  draw(RemoteTab::Conversation, true);
  // The reference stays in use to the end of the test, and the page works on the same console: the
  // rows it fills or clears are seen here directly.
  structured_console::Console& console = state().console(key).console;
  ASSERT_EQ(console.rows().size(), 1u);
  EXPECT_EQ(console.rows()[0].output, "hello from the host");

  // The same shared value is not applied again (a cleared console stays cleared) ...
  console.clear_remote_content();
  // The published value is still the one applied before. If it were applied on every frame, the
  // cleared row would come back here.
  draw(RemoteTab::Conversation, true);
  EXPECT_TRUE(console.rows().empty());
  // ... but a new value with the same contents is.
  network.put(surface::Conversation{7}, conversation_value("hello from the host"));
  draw(RemoteTab::Conversation, true);
  EXPECT_EQ(console.rows().size(), 1u);

  // Unreadable: the notice names the member, the rows stay, and the value is read again.
  Value broken = conversation_value("later");
  // Without `rows` the document cannot be read as a console. The wording "later" would be visible
  // in the rows if any part of it had been taken over.
  broken.as_object().erase("rows");
  network.put(surface::Conversation{7}, broken);
  draw(RemoteTab::Conversation, true);
  EXPECT_NE(state().notice.find("rows"), std::string::npos) << state().notice;
  EXPECT_EQ(console.rows().size(), 1u);
  // A value counts as applied when reading it succeeded. As the record does not hold the broken
  // value, the page would try it again on a later frame.
  EXPECT_NE(state().applied_conversations.at(key), network.current.documents.at(rw::key_of(surface::Conversation{7})));

  // Gone from the map: the console's remote content goes too.
  network.current.documents.erase(rw::key_of(surface::Conversation{7}));
  // A missing document is not the same as an unreadable one: the rows go, and so does the note of
  // what was applied, so that a later value is taken as new.
  draw(RemoteTab::Conversation, true);
  EXPECT_TRUE(console.rows().empty());
  EXPECT_FALSE(state().applied_conversations.contains(key));
}

// In the inspector, an agent's panel fills the height it is given: its transcript leaves room for
// the page's status lines under the panel, so that each receipt is in sight there, wrapped whole
// inside the panel.
TEST_F(PageFrames, AnAgentsPanelInTheInspectorLeavesItsStatusLinesInSight) {
  network.put(surface::Workspace{}, workspace_document(true));
  // The live record gives agent 7 the generation 3. Without it the panel would draw little more
  // than the provider's state, and there would be no transcript competing for the height.
  network.live_agent(7, 3);
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"Codex","generation":3,"group":0,
                                             "state":{"ready":true,"busy":false,"has_session":true}})"));
  network.put(surface::Conversation{7}, conversation_value("a reply from the host"));
  for (const char* detail : {"Terminal operation accepted by the host; process output is observed separately",
                             "Host updated terminal name and room", "Created task 1",
                             "Decision sent for the still-pending provider request"}) {
    // The identifier follows from the number of replies so far: "c0001" for the first and "c0004"
    // for the last of the four.
    const std::string id = fmt::format("c{:04}", network.current.replies.size() + 1);
    network.receipt(id, wc::Outcome::Completed, detail);
    // Sent from the inspector, whose status lines answer them.
    state().sent.note(id, {"Message to agent", rw::Area::Inspector});
  }
  state().selected_agent = 7;
  // Set directly instead of choosing a tab, so the first frame already has the inspector open.
  state().inspector = RemoteTab::Conversation;
  auto view = [&] { rw::workspace_view(host.context(), pages, network, "ws-remote"); };
  for (int n = 0; n < 3; ++n) host.frame(view);
  const std::string shown = screen();
  const ImGuiWindow* inspector = nullptr;
  const ImGuiWindow* area = nullptr;
  // The windows are searched by name because the main area has status lines of its own. Those of
  // the inspector are told apart by the panel's name in front of theirs.
  for (const ImGuiWindow* window : GImGui->Windows) {
    // The panel itself, and its own child the status lines (a child's name is its parent's, a
    // slash and its own).
    const std::string_view name(window->Name);
    // Position of the panel's name inside the window's full name. Inactive windows are skipped, as
    // the toolkit keeps them in its list after they were last drawn.
    const std::size_t at = name.find("inspector-bounded-content");
    if (!window->Active || at == std::string_view::npos) continue;
    const std::string_view rest = name.substr(at);
    const std::size_t slash = rest.find('/');
    // No slash after the panel's name means the panel itself. Exactly one slash means a direct
    // child, and deeper windows, which have more, are passed over even if their names match.
    if (slash == std::string_view::npos) inspector = window;
    else if (slash == rest.rfind('/') && rest.substr(slash).starts_with("/##remote-status-lines")) area = window;
  }
  ASSERT_NE(inspector, nullptr);
  ASSERT_NE(area, nullptr) << shown;
  // The area is compared with the panel's inner clip rectangle, since anything past it is cut off
  // even though the area itself is laid out in full.
  EXPECT_LE(area->Rect().Max.y, inspector->InnerClipRect.Max.y) << "the status lines end inside the panel";
  EXPECT_LE(area->Rect().Max.x, inspector->InnerClipRect.Max.x);
  const Glyphs glyphs = glyphs_of(*area);
  EXPECT_GT(glyphs.whole, 0) << shown;
  EXPECT_EQ(glyphs.cut, 0) << shown;
  // The long receipt wraps whole in the panel: its last word is on a line of its own inside the area.
  std::optional<screen_text::Box> last_word;
  // The runs are read again one by one, because the receipt is broken over several lines and each
  // line is a run of its own. What is wanted is the place of the run that ends in the receipt's
  // last word.
  std::istringstream runs(shown);
  for (std::string run; std::getline(runs, run);) {
    const std::string text = run.substr(0, run.find('\t'));
    if (text.ends_with("separately")) last_word = screen_text::box_of(run, text);
  }
  ASSERT_TRUE(last_word) << "the long receipt wraps whole:\n" << shown;
  // The lower right corner of that run has to be inside the area. With the check on cut glyphs
  // this shows that the end of the text is really visible, not just laid out.
  EXPECT_TRUE(area->Rect().Contains(ImVec2(last_word->x1, last_word->y1))) << shown;
  EXPECT_TRUE(shown.find("Decision sent for the still-pending provider request") != std::string::npos) << shown;
}

TEST_F(PageFrames, OlderMessagesAreAskedForOnlyWhenTheHostHasMore) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  // Kept as a variable so that the second version below differs from this one in a single member.
  Value document = conversation_value("newest");
  network.put(surface::Conversation{7}, document);
  draw(RemoteTab::Conversation, true);
  EXPECT_FALSE(find_text(screen(), "Load older messages"));
  // The host says through `_sync.more` that older rows exist. Without the member, as in the first
  // frame, the button is not offered.
  document.as_object()["_sync"] = json(R"({"more":true})");
  network.put(surface::Conversation{7}, document);
  draw(RemoteTab::Conversation, true);
  const auto button = find_text(screen(), "Load older messages");
  ASSERT_TRUE(button) << screen();
  host.click(button->x, button->y,
             [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); });
  // The request names the document to extend, here the conversation of agent 7, by its key.
  EXPECT_EQ(network.older, (std::vector<std::string>{R"({"surface":"conversation","agent":7})"}));
}

TEST(RemoteAgentPanel, TheComposerTurnsEffortCommandsIntoSettingsOnlyForCodex) {
  struct Case {
    std::string_view what;
    std::optional<std::string_view> provider;
    std::string line;
    std::optional<wc::Action> action;
    std::string notice;
  };
  // The provider name in lower case and a ready summary. The cases that need another state write
  // their own document.
  const std::string codex = R"({"provider":"codex","revision":"pr-1","state":{"effort_summary":"Effort: high"}})";
  const Case cases[] = {
      {"a plain line", codex, "hello", wc::Message{base::AgentId(7), 3, "hello"}, ""},
      {"a bare effort command", codex, "/effort", std::nullopt, "Effort: high"},
      {"a bare effort command before the host's summary", R"({"provider":"codex","revision":"pr-1"})", "/effort",
       std::nullopt, std::string(rw::effort_loading)},
      {"an effort level", R"({"provider":"CODEX","revision":"pr-1"})", "/effort low",
       wc::ProviderSetting{7, 3, "pr-1", "effort", "low"}, ""},
      {"an effort level without a revision", R"({"provider":"codex"})", "/effort low", std::nullopt, ""},
      {"a provider that only begins with codex", R"({"provider":"codexx","revision":"pr-1"})", "/effort low",
       wc::Message{base::AgentId(7), 3, "/effort low"}, ""},
      {"no provider document yet", std::nullopt, "/effort low", wc::Message{base::AgentId(7), 3, "/effort low"}, ""},
  };
  // With Codex, "/effort" alone answers from the host's summary as a notice and "/effort low"
  // becomes a setting with the document's revision. Without a revision the line is neither sent
  // nor explained. Any other provider, "codexx" included, and a missing document get the line as
  // an ordinary message.
  for (const Case& c : cases) {
    std::string notice;
    // The parsed document is held here while the call uses a pointer to it. The null pointer
    // stands for a provider document that has not arrived.
    const std::optional<Value> provider = c.provider ? std::optional(json(*c.provider)) : std::nullopt;
    const auto action = rw::composer_action(provider ? &*provider : nullptr, 7, 3, c.line, notice);
    EXPECT_EQ(action, c.action) << c.what;
    EXPECT_EQ(notice, c.notice) << c.what;
  }
}

TEST(RemoteAgentPanel, StatusFallbacksFillWhatTheHostDidNotSay) {
  struct Case {
    std::string_view provider;
    std::string model;
  };
  // The search goes from `state.model` to `state.selected_model` to the outer `model`. A member
  // that is no text, such as 4, is passed over, but an empty text ends the search and reads
  // "provider default", so "o3" is not used in the second row.
  const Case models[] = {
      {R"({"state":{"model":"gpt-5","selected_model":"o3"},"model":"m"})", "gpt-5"},
      {R"({"state":{"model":"","selected_model":"o3"}})", "provider default"},
      {R"({"state":{"model":4,"selected_model":"o3"}})", "o3"},
      {R"({"model":"fallback"})", "fallback"},
      {R"({})", "provider default"},
  };
  for (const Case& c : models) EXPECT_EQ(rw::status_model(json(c.provider)), c.model) << c.provider;
  // Credits are rounded to two decimals, 3.14159 to 3.14, and the text says that this is usage and
  // not a balance. Without a report there is another fixed sentence.
  EXPECT_EQ(rw::credits_text(json(R"({"state":{"reported_credits":3.14159}})")),
            "3.14 in latest usage report · balance unavailable");
  EXPECT_EQ(rw::credits_text(json(R"({"state":{}})")), "balance not exposed through this connection");
}

TEST(RemoteAgentPanel, EffortLikeOptionsAndTheModeAndModelCategoriesGetNoPickerOfTheirOwn) {
  struct Case {
    std::string_view option;
    bool own;
  };
  // Case and the writing of compound words make no difference: "Reasoning_Effort",
  // "reasoningEffort" and an id of "THINKING_LEVEL" all count as effort. The whole word has to
  // match, though: "models" and "effort-ish" are ordinary options and keep their picker.
  const Case cases[] = {
      {R"({"id":"approval","category":"permissions"})", true},
      {R"({"id":"x","category":"Reasoning_Effort"})", false},
      {R"({"id":"THINKING_LEVEL"})", false},
      {R"({"id":"x","category":"reasoningEffort"})", false},
      {R"({"id":"x","category":"MODE"})", false},
      {R"({"id":"x","category":"Model"})", false},
      {R"({"id":"x","category":"models"})", true},
      {R"({"id":"effort-ish"})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rw::option_has_own_picker(json(c.option)), c.own) << c.option;

  // Drawn: the fallback lists (the model list only while no model is chosen elsewhere) and the
  // options that passed.
  gui::HeadlessHost host(900, 600);
  screen_text::ScreenText reader;
  struct Drawn {
    std::string_view state;
    std::vector<std::string_view> shown;
    std::vector<std::string_view> hidden;
  };
  // In the first state no model is chosen, so the model list appears, while "Thinking" is left out
  // for its category and "Mode" because there are no modes. In the second a chosen model takes the
  // model list away and the modes bring "Mode" in.
  const Drawn drawn[] = {
      {R"({"models":[["m1","Model one"]],"efforts":[["low","Low"]],
           "config_options":[{"id":"approval","name":"Approvals","category":"permissions","choices":[]},
                             {"id":"think","name":"Thinking","category":"thought_level","choices":[]}]})",
       {"Model", "Reasoning effort", "Approvals"},
       {"Thinking", "Mode"}},
      {R"({"models":[["m1","Model one"]],"selected_model":"m1","modes":[["plan","Plan"]]})", {"Mode"}, {"Model"}},
  };
  for (const Drawn& d : drawn) {
    const Value state = json(d.state);
    // Nothing is clicked, so the pickers have to return no setting. A picker that reported its
    // current value on every frame would send a command each time.
    host.frame([&] { ASSERT_FALSE(rw::settings_pickers(7, state)); });
    const std::string shown = reader.read();
    for (std::string_view label : d.shown) EXPECT_TRUE(shows_exactly(shown, label)) << label << "\n" << shown;
    for (std::string_view label : d.hidden) EXPECT_FALSE(shows_exactly(shown, label)) << label << "\n" << shown;
  }
}

TEST_F(PageFrames, AnAccountPolicyDraftKeepsTheRevisionItWasTakenFrom) {
  network.put(surface::Workspace{}, workspace_document(true));
  // Two documents made by this differ in their revision alone, so a draft's reaction can be traced
  // to the revision and not to changed contents.
  auto provider = [](std::string_view revision) {
    Value v = json(R"({"provider":"codex","generation":3,"switch":{"automatic":false,"allow_paid":false,
                       "eligible":[],"attempted":[],"handoff":"","new_session_pending":false}})");
    v.as_object()["revision"] = Value(revision);
    return v;
  };
  Value current = provider("p1");
  // Captures `current` by reference, so assigning a new document changes what the next frame
  // draws. Submitting is part of the frame, as a click would otherwise stay in the frame's
  // actions.
  auto draw_policy = [&] {
    rw::Frame frame{host.context(), network.current, state(), network};
    frame.connected = true;
    frame.administration = true;
    rw::account_policy(frame, 7, current, {{1, "Work"}});
    rw::submit_actions(frame);
  };
  host.frame(draw_policy);
  EXPECT_FALSE(find_text(screen(), rw::account_state_changed));
  // Stands for the user switching automatic changes on. `at(7)` also checks that the first frame
  // made a draft for the agent.
  state().account_drafts.at(7).policy.automatic = true;

  // The host's policy is unchanged, yet the new revision is enough for the page to say that the
  // account state has changed.
  current = provider("p2");
  host.frame(draw_policy);
  EXPECT_TRUE(find_text(screen(), rw::account_state_changed)) << screen();
  const auto save = find_text(screen(), "Save host account policy");
  ASSERT_TRUE(save) << screen();
  host.click(save->x, save->y, draw_policy);
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::AccountPolicy{7, 3, "p1", true, false, {}, false}))
      << "saved without reloading, the draft carries the revision it was taken from";

  // Saving did not move the draft to the new revision: the line is still there and with it the
  // button to reload.
  host.frame(draw_policy);
  const auto reload = find_text(screen(), "Reload account policy");
  ASSERT_TRUE(reload) << screen();
  host.click(reload->x, reload->y, draw_policy);
  host.frame(draw_policy);
  // The reload takes revision and values from the host again, so the switch the user had set
  // returns to false.
  EXPECT_EQ(state().account_drafts.at(7).revision, "p2");
  EXPECT_FALSE(state().account_drafts.at(7).policy.automatic);
  EXPECT_FALSE(find_text(screen(), rw::account_state_changed));
}

// The policy editor on the agent's card offers the host's saved accounts of the agent's provider,
// which the workspace document lists; a ticked account is saved as the first eligible one.
TEST_F(PageFrames, TheAccountPolicyOffersTheHostsAccountsOfTheAgentsProvider) {
  // Accounts 1 and 2 are Codex accounts, one of them with a key, and 3 is for Claude. The provider
  // document writes "codex" in lower case, so the match must not depend on case.
  Value workspace = workspace_document(true);
  workspace.as_object()["accounts"] = json(R"([{"api_key":false,"id":1,"name":"Work","provider":"Codex"},
                                              {"api_key":true,"id":2,"name":"Home key","provider":"Codex"},
                                              {"api_key":false,"id":3,"name":"Reviewer","provider":"Claude"}])");
  network.put(surface::Workspace{}, workspace);
  network.live_agent(7, 3);
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"codex","revision":"pr","generation":3,"group":0,
                                             "switch":{"automatic":false,"allow_paid":false,"eligible":[],"attempted":[],
                                                       "handoff":"","new_session_pending":false},
                                             "state":{"ready":true,"busy":false}})"));
  state().selected_agent = 7;
  auto page = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  // Draws, looks the label up and clicks it. Since the fatal check ends just this helper, each use
  // is wrapped so that the test stops as well.
  auto press = [&](std::string_view label) {
    host.frame(page);
    const auto at = find_text(screen(), label);
    ASSERT_TRUE(at) << label << " is not drawn:\n" << screen();
    host.click(at->x, at->y, page);
  };
  ASSERT_NO_FATAL_FAILURE(press("Account-switch policy"));
  // The section opened by the click shows its contents in the frame after it.
  host.frame(page);
  const std::string shown = screen();
  EXPECT_TRUE(shows_exactly(shown, "Work")) << shown;
  EXPECT_TRUE(shows_exactly(shown, "Home key")) << shown;
  EXPECT_FALSE(shows_exactly(shown, "Reviewer")) << "another provider's account is not offered";

  ASSERT_NO_FATAL_FAILURE(press("Home key"));
  ASSERT_NO_FATAL_FAILURE(press("Save host account policy"));
  ASSERT_EQ(network.submitted.size(), 1u) << screen();
  // The eligible list holds account 2, the one that was ticked. Account 1 was offered too, but it
  // is not sent because nobody chose it.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::AccountPolicy{7, 3, "pr", false, false, {2}, false}));
}

TEST_F(PageFrames, WithoutTheAgentsLiveRecordOnlyTheProviderStateIsDrawn) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  // The provider document alone is not enough to address the agent: the panel shows its state, but
  // no composer, because there is no live generation for a message.
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"Claude","revision":"pr","generation":3,
                                              "state":{"ready":true,"model":"sonnet"}})"));
  draw(RemoteTab::Conversation, true);
  std::string shown = screen();
  EXPECT_TRUE(find_text(shown, "Provider state")) << shown;
  EXPECT_FALSE(find_text(shown, "model")) << "no status row without the live record";
  EXPECT_FALSE(find_text(shown, "Message")) << "nor a composer";

  // Now the agent is live with generation 3, and the status row and the composer come in.
  network.live_agent(7, 3);
  // The transcript leaves the block under it the room that block took in the frame before.
  draw(RemoteTab::Conversation, true);
  draw(RemoteTab::Conversation, true);
  shown = screen();
  EXPECT_TRUE(find_text(shown, "model sonnet")) << shown;

  // Typing into the composer and pressing Enter sends one message with the live generation.
  const auto composer = find_text(shown, "Message");
  ASSERT_TRUE(composer) << shown;
  // The click gives the composer the keyboard; the text typed next would otherwise go nowhere.
  host.click(composer->x, composer->y,
             [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); });
  host.type_text("ship it");
  // This frame lets the field take in the typed characters before Enter is pressed in the next
  // step.
  draw(RemoteTab::Conversation, true);
  host.tap(gui::Key::Enter, [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); });
  draw(RemoteTab::Conversation, true);
  ASSERT_EQ(network.submitted.size(), 1u) << screen();
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Message{base::AgentId(7), 3, "ship it"}));
}

TEST(RemoteApprovals, EachKindOfRequestOffersItsOwnAnswers) {
  using Buttons = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view what;
    std::string_view entry;
    Buttons buttons;
    bool form;
  };
  // A request without options gets the two fixed answers, but an empty option list gets no buttons
  // at all. An option without a name is labelled "Option", and one without an id answers with
  // empty text. Questions bring a form, which can stand beside option buttons.
  const Case cases[] = {
      {"a command approval",
       R"({"request":"7","binding":"b","method":"item/commandExecution/requestApproval",
                                 "details":{"command":"make"}})",
       {{"Approve", "accept"}, {"Decline", "decline"}},
       false},
      {"a permission request",
       R"({"request":"\"p\"","binding":"b","title":"Write file",
                                   "options":[{"id":"allow","name":"Allow once"},{"kind":"reject_once"}]})",
       {{"Allow once", "allow"}, {"Option", ""}},
       false},
      {"an empty option list", R"({"request":"1","binding":"b","options":[]})", {}, false},
      {"a question request",
       R"({"request":"2","binding":"b","method":"item/tool/requestUserInput",
                                 "details":{"questions":[{"id":"q","question":"Which?"}]}})",
       {},
       true},
      {"questions with options",
       R"({"request":"3","binding":"b","questions":[{"id":"q","question":"Why?"}],
                                     "options":[{"id":"ok","name":"Done"}]})",
       {{"Done", "ok"}},
       true},
  };
  // Both readers see the same entry, so a case also shows what must be absent: a form where there
  // are no questions, and buttons where a form is the sole answer.
  for (const Case& c : cases) {
    const Value entry = json(c.entry);
    EXPECT_EQ(rw::answer_buttons(entry), c.buttons) << c.what;
    EXPECT_EQ(rw::question_payload(entry).has_value(), c.form) << c.what;
  }
  // The form's data holds the questions alone. Options, request and binding stay out of it,
  // although they are in the same entry.
  EXPECT_EQ(base::json::compact_text(*rw::question_payload(json(cases[4].entry))),
            R"({"questions":[{"id":"q","question":"Why?"}]})");
}

TEST_F(PageFrames, AnAnswerCarriesTheRequestItsBindingAndTheLiveGeneration) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  network.live_agent(7, 5);
  network.put(surface::Provider{7}, json(R"({"provider":"Claude","state":{"ready":true}})"));
  // The request's identifier is JSON text in itself, with its own quotation marks: "req-1" here,
  // the bare number 7 elsewhere. It has to go back exactly as it came, so that text and numbers
  // stay distinguishable.
  network.put(surface::Approvals{7}, json(R"([{"request":"\"req-1\"","binding":"beef","title":"Run make",
                                              "options":[{"id":"allow","name":"Allow once"}]}])"));
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  host.frame(draw_panel);
  const auto allow = find_text(screen(), "Allow once");
  ASSERT_TRUE(allow) << screen();
  host.click(allow->x, allow->y, draw_panel);
  host.frame(draw_panel);
  ASSERT_EQ(network.submitted.size(), 1u) << "one click, one answer";
  // Generation 5 comes from the live record, as this provider document has none. Binding and
  // option are repeated from the entry.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Approval{7, 5, "\"req-1\"", "beef", "allow"}));

  // Without administration the answer buttons take no click.
  network.submitted.clear();
  network.put(surface::Workspace{}, workspace_document(false));
  // The earlier position is used again on purpose: the card is still where it was, and the same
  // click now has to do nothing.
  host.click(allow->x, allow->y, draw_panel);
  EXPECT_TRUE(network.submitted.empty());
}

TEST_F(PageFrames, SavedSessionsAreListedNewestFirstAndResumedByKey) {
  // The three entries differ in what they have: a label and a session, a session without a label,
  // a label without a session.
  Value document = workspace_document(true);
  document.as_object()["history"] = json(R"([{"key":"ka","session":{"label":"Session A","session_id":"sa"}},
                                             {"key":"kb","session":{"session_id":"sb"}},
                                             {"key":"kc","session":{"label":"Session C"}}])");
  network.put(surface::Workspace{}, document);
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  const auto header = find_text(screen(), "Conversation history");
  ASSERT_TRUE(header) << screen();
  host.click(header->x, header->y, draw_panel);
  host.frame(draw_panel);
  const std::string shown = screen();
  // An entry without a label is listed as "Provider session", so it can be found and chosen all
  // the same.
  const auto a = find_text(shown, "Session A");
  const auto b = find_text(shown, "Provider session");
  const auto c = find_text(shown, "Session C");
  ASSERT_TRUE(a && b && c) << shown;
  // The last entry of the list stands highest on screen: the page shows the host's list from its
  // end.
  EXPECT_LT(c->y, b->y);
  EXPECT_LT(b->y, a->y);

  // Two effects are checked for a click: the command to resume goes out with the entry's key,
  // "kb", and the session's own identifier, "sb", is remembered to recognise the agent later.
  host.click(b->x, b->y, draw_panel);
  EXPECT_EQ(state().pending_session, "sb");
  host.click(c->x, c->y, draw_panel);
  EXPECT_FALSE(state().pending_session) << "an entry without a session clears the earlier choice";
  // Both clicks were sent. The entry without a session identifier can still be resumed, since the
  // key is what the host is given.
  ASSERT_EQ(network.submitted.size(), 2u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::ResumeHistory{"kb"}));
  EXPECT_EQ(network.submitted[1], wc::Action(wc::ResumeHistory{"kc"}));

  // Once the host runs an agent for the chosen session, it is selected.
  host.click(a->x, a->y, draw_panel);
  // Two agents share the session, and the inactive one comes first in the list. The active one, 5,
  // has to be selected, and the wait for the session then ends.
  network.put(surface::Manager{}, json(R"({"agents":[{"id":4,"session_id":"sa","active":false},
                                                     {"id":5,"session_id":"sa","active":true}]})"));
  host.frame(draw_panel);
  EXPECT_EQ(state().selected_agent, 5u);
  EXPECT_FALSE(state().pending_session);
}

TEST(RemoteApprovals, ACardSaysWhatIsAskedAsTheLocalCardsDo) {
  struct Case {
    std::string_view entry;
    rw::RequestHead head;
  };
  const Case cases[] = {
      {R"({"request":"7","binding":"b","method":"item/commandExecution/requestApproval",
           "details":{"command":"make install\nand more","cwd":"/srv"}})",
       {rw::approval_required, "Run a command", "make install"}},
      {R"({"request":"8","binding":"b","method":"item/fileChange/requestApproval","details":{"reason":"Tidy"}})",
       {rw::approval_required, "Change files", "Tidy"}},
      {R"({"request":"9","binding":"b","method":"item/other","details":null})",
       {rw::approval_required, "Answer the agent", std::nullopt}},
      {R"({"request":"1","binding":"b","method":"item/tool/requestUserInput","details":{"questions":[]}})",
       {rw::asks_question, "", std::nullopt}},
      {R"({"request":"\"p\"","binding":"b","title":"Write notes.md","options":[]})",
       {rw::permission_required, "Write notes.md", std::nullopt}},
      {R"({"request":"\"q\"","binding":"b","title":"Pick a colour","questions":[{"id":"c","question":"Which?"}],
           "options":[]})",
       {rw::asks_question, "Pick a colour", std::nullopt}},
  };
  // A command is shown by its first line, "make install" of two lines. A file change shows its
  // reason, and a method without a sentence of its own reads "Answer the agent". Questions change
  // the heading, whether they come in the details or beside a title, and an empty question list
  // still counts as a question.
  for (const Case& c : cases) EXPECT_EQ(rw::request_head(json(c.entry)), c.head) << c.entry;
}

TEST_F(PageFrames, ThePanelsApprovalCardShowsTheRequestWithItsDetailsClosed) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  network.live_agent(7, 5);
  network.put(surface::Provider{7}, json(R"({"provider":"Claude","state":{"ready":true}})"));
  // The entry has a title and an option but no method, so its heading is the one for a permission.
  network.put(surface::Approvals{7}, json(R"([{"request":"12","binding":"ab12","title":"Run make install in /srv/loom",
                                              "options":[{"id":"allow","kind":"allow_once","name":"Allow once"}]}])"));
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  host.frame(draw_panel);
  std::string shown = screen();
  EXPECT_TRUE(shows_exactly(shown, rw::permission_required)) << shown;
  EXPECT_TRUE(shows_exactly(shown, "Run make install in /srv/loom")) << shown;
  // "binding" is a member of the raw entry and appears nowhere in the card's own wording, so its
  // presence tells whether the details are open.
  EXPECT_FALSE(shows_exactly(shown, "binding")) << "the raw entry waits behind its section:\n" << shown;
  const auto details = find_text(shown, "Full request details");
  ASSERT_TRUE(details) << shown;
  // The details header ends inside the card's frame, not at the panel's edge.
  const auto card_right = painted_right(theme::col(theme::mix(theme::BASE, theme::AMBER, 0.08f)), details->y);
  // The card and the header are found by their fill colours at the same height, the card by its
  // faint amber mix. The search compares colours exactly, so a change of either colour in the
  // theme's use has to be repeated here.
  const auto header_right = painted_right(theme::col(theme::HOVER), details->y);
  ASSERT_TRUE(card_right && header_right);
  // At least 8 pixels have to stay free between the header's end and the card's right edge.
  EXPECT_LE(*header_right, *card_right - 8) << "the header runs past the card";
  host.click(details->x, details->y, draw_panel);
  host.frame(draw_panel);
  shown = screen();
  EXPECT_TRUE(shows_exactly(shown, "binding")) << shown;
}

// In a panel as short as the window's inspector, a busy Codex agent's composer and pickers take
// the room under the transcript: its pending command's card comes first there, so that its
// answers are in sight and take a click without scrolling.
TEST(RemoteApprovals, InAShortPanelTheCardsAnswersLieInSightAboveTheComposer) {
  // Narrow and short like an inspector, unlike the fixture's window, so this test has its own
  // host, pages and network.
  gui::HeadlessHost host{440, 700};
  screen_text::ScreenText reader;
  rw::Pages pages;
  ScriptedNetwork network;
  network.put(surface::Workspace{}, workspace_document(true));
  pages.state("ws-remote").selected_agent = 7;
  network.live_agent(7, 5, true);
  // Ready, busy, with a session, models and efforts: everything that adds controls below the
  // transcript, so that the card has to compete for the height.
  network.put(surface::Provider{7},
              json(R"({"provider":"Codex","name":"Codex 6","generation":5,"revision":"pv-1",
                       "state":{"ready":true,"busy":true,"has_session":true,"models":[["mock-model","mock-model"]],
                                "selected_model":"mock-model","efforts":[["low","Low"],["high","High"]]}})"));
  network.put(surface::Approvals{7}, json(R"([{"request":"3","binding":"b3",
                                              "method":"item/commandExecution/requestApproval",
                                              "details":{"command":"/bin/bash -lc 'touch approved.txt'",
                                                         "cwd":"/srv/loom"}}])"));
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  host.frame(draw_panel);
  const std::string shown = reader.read();
  const auto approve = find_text(shown, "Approve");
  const auto composer = find_text(shown, "Message…");
  ASSERT_TRUE(approve) << shown;
  // The found position is on the label, so 8 pixels are added to reach the lower part of the
  // button. 700 is the height of the window.
  EXPECT_LT(approve->y + 8, 700) << "the button ends inside the panel:\n" << shown;
  // The composer may have been pushed out of sight in so short a panel, and that is accepted. The
  // order is compared only when both are there.
  if (composer) EXPECT_LT(approve->y, composer->y) << "the card comes before the composer";
  host.click(approve->x, approve->y, draw_panel);
  host.frame(draw_panel);
  ASSERT_EQ(network.submitted.size(), 1u) << reader.read();
  // The entry has no options, so the button "Approve" stands for the fixed answer "accept".
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Approval{7, 5, "3", "b3", "accept"}));
}

// --- the agent card ---

Value card_provider(std::string_view extra = "") {
  // Left without its closing brace until the end, so that `extra` can add members at the top
  // level. `extra` is the members' text alone, without braces or a leading comma.
  std::string text = R"({"name":"Ada","provider":"Claude","generation":4,"revision":"pv-1","group":11,
      "account_id":2,"environment":"WSL · Ubuntu","state":{"busy":true,"ready":true,"has_session":true})";
  if (!extra.empty()) text += "," + std::string(extra);
  return json(text + "}");
}

TEST(RemoteAgentCard, InputsFallBackAndTheRoomsSpaceMustMatchTheRooms) {
  Value workspace = workspace_document(true);
  workspace.as_object()["accounts"] = json(R"([{"id":1,"name":"Home","provider":"codex"},
                                               {"id":2,"name":"Work","provider":"claude"}])");
  // One flag for two rooms. Since it cannot be known which room it belongs to, the flags are
  // dropped as a whole and both rooms count as full.
  workspace.as_object()["room_has_space"] = json("[true]");
  // The role is not in the provider document but in the campus row whose `agent` is 7.
  workspace.as_object()["campus"] = json(R"([[{"agent":7,"id":64,"name":"Ada","role":"GroupManager"}],[]])");
  EXPECT_FALSE(rw::card_inputs(nullptr, &workspace, 7)) << "no provider document";
  const Value no_generation = json(R"({"name":"Ada"})");
  EXPECT_FALSE(rw::card_inputs(&no_generation, &workspace, 7)) << "no generation";

  const Value provider = card_provider();
  // The provider's "Claude" has to match the account's "claude", and room 11 comes from `group`.
  // Both documents together give the inputs; the provider's is the one that cannot be missing.
  const auto in = rw::card_inputs(&provider, &workspace, 7);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->name, "Ada");
  EXPECT_EQ(in->generation, 4u);
  EXPECT_EQ(in->room, 11u);
  EXPECT_EQ(in->role, campus_visuals::Role::GroupManager);
  EXPECT_EQ(in->rooms, (std::vector<std::string>{"Build", "Review"}));
  EXPECT_EQ(in->room_has_space, (std::vector<bool>{false, false})) << "one flag for two rooms counts as none free";
  EXPECT_EQ(in->accounts, (std::vector<rw::IdentifiedName>{{2, "Work"}})) << "only the agent's provider's accounts";

  // Nothing but a generation, which is the one member required. Maintenance is there but
  // incomplete, and it then counts as if it were absent instead of being half filled in.
  const Value bare = json(R"({"generation":1,"maintenance":{"status":"ok"},"state":{"error":""}})");
  // Without a workspace document there are no rooms or accounts, and the name, provider and
  // environment fall back to general words.
  const auto fallback = rw::card_inputs(&bare, nullptr, 7);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name, "Agent");
  EXPECT_EQ(fallback->provider, "Provider");
  EXPECT_EQ(fallback->environment, "Host");
  EXPECT_FALSE(fallback->error) << "an empty error text is no error";
  EXPECT_EQ(fallback->maintenance, inspector_card::ProviderControls{}) << "controls missing members read as idle";
  EXPECT_EQ(rw::card_status(*fallback), theme::inspector::InspectorStatus::Idle);
}

TEST(RemoteAgentCard, StatesAbilitiesAndPresentationEdits) {
  using theme::inspector::InspectorStatus;
  struct State {
    std::string_view provider;
    InspectorStatus status;
  };
  // The rows give the order of precedence: stopped beats an error, and an error beats busy. "yes"
  // is not a boolean, so it does not count as busy.
  const State states[] = {
      {R"({"generation":1,"stopped":true,"state":{"busy":true,"error":"x"}})", InspectorStatus::Stopped},
      {R"({"generation":1,"state":{"busy":true,"error":"x"}})", InspectorStatus::Error},
      {R"({"generation":1,"state":{"busy":true}})", InspectorStatus::Running},
      {R"({"generation":1,"state":{"busy":"yes"}})", InspectorStatus::Idle},
  };
  for (const State& s : states) {
    const Value provider = json(s.provider);
    EXPECT_EQ(rw::card_status(*rw::card_inputs(&provider, nullptr, 7)), s.status) << s.provider;
  }
  EXPECT_TRUE(rw::is_codex("CODEX"));
  EXPECT_FALSE(rw::is_codex("codexx"));

  // All permissions are on, so whatever is off in the result was switched off by the page and not
  // by the host's document.
  const Value provider = card_provider(R"("maintenance":{"status":"","output":"","updating":true,"can_cancel":true,
      "can_update":true,"restart_required":true,"can_restart":true})");
  const Value workspace = workspace_document(true);
  // Dereferenced at once: both documents are complete enough for the inputs to exist.
  const rw::CardInputs in = *rw::card_inputs(&provider, &workspace, 7);
  const rw::CardAbilities on = rw::card_abilities(in, true);
  EXPECT_TRUE(on.interrupt && on.controls && on.maintenance.can_update && on.maintenance.can_restart);
  EXPECT_FALSE(on.maintenance.can_cancel) << "an update is cancelled on the host only";
  const rw::CardAbilities off = rw::card_abilities(in, false);
  EXPECT_FALSE(off.interrupt || off.controls || off.maintenance.can_update || off.maintenance.can_restart)
      << "without editing nothing is enabled, working or not";

  struct Edit {
    std::string_view what;
    std::string edited;
    std::optional<std::uint64_t> room;
    std::optional<wc::AgentPresentation> action;
  };
  // Names are compared after trimming, so "  Ada " is no change. An action carries old and new
  // values of both name and room: a new name alone repeats 11 as both rooms. Room 99 is not in the
  // workspace, so nothing is sent.
  const Edit edits[] = {
      {"the same name in spaces and the same room", "  Ada ", std::nullopt, std::nullopt},
      {"a new name", " Ada Two ", std::nullopt, wc::AgentPresentation{7, 4, "Ada", "Ada Two", 11, 11}},
      {"another room", "Ada", 12, wc::AgentPresentation{7, 4, "Ada", "Ada", 11, 12}},
      {"a room the workspace does not have", "Ada", 99, std::nullopt},
  };
  for (const Edit& e : edits) EXPECT_EQ(rw::presentation_action(7, in, "Ada", e.edited, e.room), e.action) << e.what;
}

TEST_F(PageFrames, TheCardsButtonsBecomeActionsWithTheProvidersGeneration) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  // The live record has generation 5 and the card's document 4. They differ on purpose: the card's
  // commands are expected to carry 4.
  network.live_agent(7, 5, true);
  network.put(surface::Provider{7}, card_provider());
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  // Draws before looking the label up and again after the click, so the next lookup sees the
  // effect of this click. Its fatal check ends just the lambda.
  auto click = [&](std::string_view label) {
    host.frame(draw_panel);
    const auto at = find_text(screen(), label);
    ASSERT_TRUE(at) << label << " not on screen:\n" << screen();
    host.click(at->x, at->y, draw_panel);
    host.frame(draw_panel);
  };
  click("Interrupt");
  ASSERT_EQ(network.submitted.size(), 1u);
  // The last member tells the two controls apart: true interrupts the agent, false, further down,
  // retires it.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::AgentControl{7, 4, true}));

  // Retiring asks first; another agent selected meanwhile takes the question away.
  click("Retire");
  // The first click sends nothing; it only notes which agent the question is about.
  EXPECT_EQ(state().card_drafts.retire_request, 7u);
  // The question belongs to agent 7, so it is not shown for 8. It is not withdrawn either: back at
  // 7 it stands again and can be confirmed.
  state().selected_agent = 8;
  host.frame(draw_panel);
  EXPECT_FALSE(find_text(screen(), "Retire agent")) << screen();
  state().selected_agent = 7;
  click("Retire agent");
  ASSERT_EQ(network.submitted.size(), 2u) << screen();
  EXPECT_EQ(network.submitted[1], wc::Action(wc::AgentControl{7, 4, false}));
  // Confirming also clears the question, so a later visit to the card does not ask again.
  EXPECT_FALSE(state().card_drafts.retire_request);

  // The session controls: a provider without a session is offered one.
  Value idle = card_provider();
  // Not busy and without a session, the agent is offered a new conversation. Both members are
  // changed, since the document made by `card_provider` describes an agent at work.
  idle.at("state").as_object()["has_session"] = false;
  idle.at("state").as_object()["busy"] = false;
  network.put(surface::Provider{7}, idle);
  click("Create conversation");
  ASSERT_EQ(network.submitted.size(), 3u) << screen();
  // This command also carries the provider document's revision, "pv-1", beside its generation.
  EXPECT_EQ(network.submitted[2], wc::Action(wc::ProviderSession{7, 4, "pv-1", wc::SessionAcpCreate{}}));

  // Without administration the same buttons take no click.
  network.submitted.clear();
  network.put(surface::Workspace{}, workspace_document(false));
  // The helper requires the label to be on screen, so the button is still drawn here and merely
  // takes no click.
  click("Create conversation");
  EXPECT_TRUE(network.submitted.empty());
}

TEST_F(PageFrames, ACodexAgentsSessionDraftStartsFromTheHostsValues) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  network.live_agent(7, 5);
  // The thread is missing, which is what offers a new conversation. Model, edits and coordination
  // have distinguishable values ("o3", true, false), so each can be followed into the command.
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"codex","generation":4,"revision":"pv-2",
      "model":"o3","allow_edits":true,"coordination":false,"has_resume":false,"stopped":false,
      "state":{"ready":true,"busy":false,"has_thread":false,"models":[["o3","O three"],["gpt-5","GPT-5"]]}})"));
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  host.frame(draw_panel);
  const auto create = find_text(screen(), "Create conversation");
  ASSERT_TRUE(create) << screen();
  host.click(create->x, create->y, draw_panel);
  ASSERT_EQ(network.submitted.size(), 1u);
  // The user touched nothing: the draft's values are the host's, with the document's generation 4
  // and not the live record's 5.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::ProviderSession{7, 4, "pv-2", wc::SessionCreate{"o3", true, false}}));
}

TEST_F(PageFrames, TheCardsAccountChooserSwitchesTheHostAccountAndAnAgentWithoutARoomSaysSo) {
  Value workspace = workspace_document(true);
  workspace.as_object()["accounts"] = json(R"([{"id":1,"name":"Home","provider":"claude"},
                                               {"id":2,"name":"Work","provider":"claude"},
                                               {"id":3,"name":"Elsewhere","provider":"codex"}])");
  network.put(surface::Workspace{}, workspace);
  state().selected_agent = 7;
  network.live_agent(7, 5, true);
  network.put(surface::Provider{7}, card_provider());
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  // The exact comparison finds the room as the card writes it, "Build".
  EXPECT_TRUE(shows_exactly(screen(), "Build")) << "the agent's room:\n" << screen();
  // The closed chooser shows the current account: `account_id` 2 is "Work". Clicking that name
  // opens the list.
  const auto chooser = find_text(screen(), "Work");
  ASSERT_TRUE(chooser) << screen();
  host.click(chooser->x, chooser->y, draw_panel);
  host.frame(draw_panel);
  EXPECT_FALSE(find_text(screen(), "Elsewhere")) << "another provider's account is not offered";
  const auto home = find_text(screen(), "Home");
  ASSERT_TRUE(home) << screen();
  host.click(home->x, home->y, draw_panel);
  host.frame(draw_panel);
  ASSERT_EQ(network.submitted.size(), 1u) << screen();
  // The command names the account by its identifier, 1 for "Home", with the generation of the
  // card's document.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::SwitchAccount{7, 4, 1}));

  // An agent the host seats in no room: the room chooser says so instead of showing an empty box.
  Value roomless = card_provider();
  // Without `group` the agent belongs to no room, although the workspace still has two to choose
  // from.
  roomless.as_object().erase("group");
  network.put(surface::Provider{7}, roomless);
  host.frame(draw_panel);
  EXPECT_TRUE(shows_exactly(screen(), "No room")) << screen();
}

// --- the Codex pickers of a viewer ---

TEST(RemoteCodexPickers, FieldsRowsAndPermissionsComeFromTheDocument) {
  struct Field {
    std::string_view state;
    std::string_view list, key, selected;
    std::string field;
  };
  // A model is shown by the label in its list, or by its own identifier if the list does not have
  // it, as "m9". An effort is shown as its value, "high", even though its list offers the label
  // "Deep". Empty text reads "Default" in both.
  const Field fields[] = {
      {R"({"selected_model":"m1","models":[["m1","Model one"]]})", "models", "model", "selected_model", "Model one"},
      {R"({"selected_model":"m9","models":[["m1","Model one"]]})", "models", "model", "selected_model", "m9"},
      {R"({"selected_model":"","models":[]})", "models", "model", "selected_model", "Default"},
      {R"({"effort":"high","efforts":[["high","Deep"]]})", "efforts", "effort", "effort", "high"},
      {R"({"effort":"","efforts":[["high","Deep"]]})", "efforts", "effort", "effort", "Default"},
  };
  for (const Field& f : fields) {
    const Value provider = json(std::string(R"({"state":)") + std::string(f.state) + "}");
    EXPECT_EQ(conversation_view::remote_picker_field(provider, f.list, f.key, f.selected), f.field) << f.state;
  }
  struct Modes {
    std::string_view state;
    bool shown;
  };
  // The picker needs the current mode and every offered one to be known. One unknown word in the
  // list, an unknown current mode or a missing list takes the whole picker away, so no choice is
  // offered from a partly understood list.
  const Modes modes[] = {
      {R"({"permissions":"workspace","permission_options":["read_only","workspace","full_access"]})", true},
      {R"({"permissions":"workspace","permission_options":["read_only","everything"]})", false},
      {R"({"permissions":"sometimes","permission_options":["read_only"]})", false},
      {R"({"permissions":"auto"})", false},
  };
  for (const Modes& m : modes) {
    const Value provider = json(std::string(R"({"state":)") + std::string(m.state) + "}");
    EXPECT_EQ(conversation_view::remote_permissions(provider).has_value(), m.shown) << m.state;
  }
  // The order of the offered modes is the document's: "auto" comes before "read_only" here and
  // stays there.
  const Value offered = json(R"({"state":{"permissions":"auto","permission_options":["auto","read_only"]}})");
  const auto read = conversation_view::remote_permissions(offered);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->current, codex::Permissions::Auto);
  EXPECT_EQ(read->offered, (std::vector<codex::Permissions>{codex::Permissions::Auto, codex::Permissions::ReadOnly}));
}

TEST_F(PageFrames, PickingACodexModelSendsOneSettingWithTheDocumentsRevision) {
  network.put(surface::Workspace{}, workspace_document(true));
  state().selected_agent = 7;
  network.live_agent(7, 5);
  // The entry "plain" in the model list is no pair of identifier and label. It must not keep
  // "Model two", which comes after it, from being offered.
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"codex","generation":4,"revision":"pv-3",
      "state":{"ready":true,"has_thread":true,"selected_model":"m1","models":[["m1","Model one"],"plain",["m2","Model two"]],
               "effort":"","efforts":[["low","Quick"]]}})"));
  auto draw_panel = [&] { rw::page_inner(host.context(), pages, network, true, RemoteTab::Conversation); };
  host.frame(draw_panel);
  host.frame(draw_panel);
  // The field shows the label of the chosen model, and a click on it opens the list, whose rows
  // can be found after another frame.
  const auto field = find_text(screen(), "Model one");
  ASSERT_TRUE(field) << screen();
  EXPECT_TRUE(find_text(screen(), "Default")) << "an empty effort reads Default\n" << screen();
  host.click(field->x, field->y, draw_panel);
  host.frame(draw_panel);
  const auto row = find_text(screen(), "Model two");
  ASSERT_TRUE(row) << screen();
  host.click(row->x, row->y, draw_panel);
  host.frame(draw_panel);
  ASSERT_EQ(network.submitted.size(), 1u) << screen();
  // The setting carries the live generation, 5, and the document's revision, "pv-3". This differs
  // from the card's commands, which take the generation from the document.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::ProviderSetting{7, 5, "pv-3", "model", "m2"}));
}

// --- the kept-agent row and the provider buttons ---

TEST(RemoteKeptAgents, TheStartupToggleAsksForTheOppositeOfTheRecord) {
  // The three records cover the places an agent's number can stand, at the top or in the profile,
  // and the last has neither revision nor runtime.
  const Value document = json(R"({"kept_agents":[
      {"revision":"k1","agent_id":5,"profile":{"runtime":{"startup_disabled":true}}},
      {"revision":"k2","profile":{"agent_id":6,"runtime":{"startup_disabled":false}}},
      {"profile":{"agent_id":7}}]})");
  // An agent without a record gives null, so the pointer has to be checked before it is used.
  EXPECT_FALSE(rw::kept_record(document, 9));
  EXPECT_EQ(rw::startup_action(5, *rw::kept_record(document, 5)), (wc::AgentStartup{5, "k1", true}));
  EXPECT_EQ(rw::startup_action(6, *rw::kept_record(document, 6)), (wc::AgentStartup{6, "k2", false}));
  EXPECT_EQ(rw::startup_action(7, *rw::kept_record(document, 7)), (wc::AgentStartup{7, "", false}))
      << "a record without revision or runtime";

  // Drawn: a click on the toggle appends the action only while editing.
  gui::HeadlessHost host(600, 200);
  // A role word that the page does not know, so drawing the row also has to get by with its
  // fallback.
  const Value desk = json(R"({"role":{"Conductor":null}})");
  std::vector<wc::Action> actions;
  theme::Response label;
  bool may_edit = false;
  auto row = [&] {
    // The row returns the response of its label. Its rectangle is the anchor from which the
    // position of the toggle is worked out below.
    label = rw::kept_agent_row({desk, "Ada", "Saved", false, rw::kept_record(document, 5), may_edit, 5}, actions);
  };
  host.frame(row);
  // The toggle is expected just right of the label, 14 pixels past its edge and at its middle
  // height.
  const ImVec2 toggle(label.rect.Max.x + 14, label.rect.GetCenter().y);
  host.click(toggle.x, toggle.y, row);
  EXPECT_TRUE(actions.empty());
  may_edit = true;
  // The same place as before, where the first click had no effect. Now that editing is on, the one
  // action has to be there.
  host.click(toggle.x, toggle.y, row);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], wc::Action(wc::AgentStartup{5, "k1", true}));
}

TEST(RemoteKeptAgents, ProviderButtonsFillTheLaunchForm) {
  gui::HeadlessHost host(900, 200);
  screen_text::ScreenText reader;
  // One provider that is not available, one complete, and one without a name whose executable is a
  // number. All three get a button, the last under the general word "Provider".
  const Value providers = json(R"([{"available":false,"name":"Codex","executable":"codex","args":[]},
                                   {"available":true,"name":"Claude","executable":"claude","args":["--x","y z"]},
                                   {"available":true,"executable":7}])");
  // Filled with "old", so that a click without effect can be told from one that sets empty text.
  std::string executable = "old", arguments = "old";
  auto draw = [&] { rw::provider_buttons(providers, executable, arguments); };
  host.frame(draw);
  const std::string shown = reader.read();
  const auto codex = find_text(shown, "Codex");
  const auto claude = find_text(shown, "Claude");
  ASSERT_TRUE(codex && claude && find_text(shown, "Provider")) << shown;
  host.click(codex->x, codex->y, draw);
  EXPECT_EQ(executable, "old") << "an unavailable provider takes no click";
  host.click(claude->x, claude->y, draw);
  EXPECT_EQ(executable, "claude");
  // The arguments are kept as JSON text, so an argument with a space, "y z", stays one argument.
  EXPECT_EQ(arguments, R"(["--x","y z"])");
  // Missing arguments are written as "null", and an executable that is no text becomes empty. The
  // click still fills both fields, so nothing from the provider chosen before is left standing.
  const auto unnamed = find_text(reader.read(), "Provider");
  host.click(unnamed->x, unnamed->y, draw);
  EXPECT_EQ(executable, "") << "an executable that is not text";
  EXPECT_EQ(arguments, "null");
}

// --- the replies to the commands sent ---

// The colours the last frame drew the glyphs inside `box` in.
std::set<ImU32> glyph_colours(const screen_text::Box& box) {
  std::set<ImU32> out;
  // Vertices that sample the white texel belong to solid shapes. Leaving them out keeps
  // backgrounds and borders from being taken for text colours.
  const ImVec2 white = GImGui->IO.Fonts->TexUvWhitePixel;
  for (const ImGuiWindow* window : GImGui->Windows) {
    if (!window->Active || window->Hidden) continue;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
      if (v.uv.x == white.x && v.uv.y == white.y) continue;
      // The box is widened by one pixel on each side, because the corners of a glyph may lie
      // slightly outside the box measured for its text.
      if (v.pos.x >= box.x0 - 1 && v.pos.x <= box.x1 + 1 && v.pos.y >= box.y0 - 1 && v.pos.y <= box.y1 + 1)
        out.insert(v.col);
    }
  }
  return out;
}

// How many text runs on screen start with `text`, and how many of them lie left of `x`.
std::pair<int, int> runs_starting(const std::string& screen, std::string_view text, float x) {
  std::istringstream lines(screen);
  // Two counts from one pass: the first tells whether a line is shown once, the second on which
  // side of `x` it stands.
  int all = 0, left = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(text)) continue;
    ++all;
    // Left means that the run's right end is before `x`, so a run that crosses the line is not
    // counted as left.
    if (screen_text::box_of(line, line.substr(0, line.find('\t')))->x1 < x) ++left;
  }
  return {all, left};
}

// Beside an open inspector, the reply to a command is shown once, under the area it was sent from
// (the main area shows those the page did not send), naming the command. A host that
// started again and holds no receipt of a line answers in the colour of a settled outcome; a
// refusal that lost the command stays a warning. With the inspector closed the main area shows all.
TEST_F(PageFrames, EachReplyIsShownOnceUnderTheAreaThatSentItNamingTheCommand) {
  network.put(surface::Workspace{}, workspace_document(true));
  // The width of the main area. A reply whose right end is before x 760 is in the main area; any
  // other is in the inspector.
  constexpr float split = 760;
  // Lays the two areas out by hand, so the dividing line is known exactly. Both draw the same page
  // record and network, which is how a reply could appear twice.
  auto both = [&] {
    ImGui::BeginChild("##main-area", ImVec2(split, 0), false, ImGuiWindowFlags_NoBackground);
    rw::page_inner(host.context(), pages, network, false, RemoteTab::Team);
    ImGui::EndChild();
    ImGui::SameLine(0, 0);
    ImGui::BeginChild("##inspector-area", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    rw::page_inner(host.context(), pages, network, true, RemoteTab::Terminal);
    ImGui::EndChild();
  };
  auto press = [&](std::string_view label) {
    host.frame(both);
    const auto at = find_text(screen(), label);
    ASSERT_TRUE(at) << label << " is not on screen:\n" << screen();
    host.click(at->x, at->y, both);
  };
  state().inspector = RemoteTab::Terminal;
  // A terminal has to be selected for its line field and "Send line" to be there.
  state().selected_terminal = 41;
  host.frame(both);
  state().terminals[rw::agent_key("ws-remote", 41)].line = "echo once >> once";
  ASSERT_NO_FATAL_FAILURE(press("Send line"));
  state().room_name = "Ops";
  ASSERT_NO_FATAL_FAILURE(press("Create room"));
  // The inspector's line went first and the room second, so the replies below belong to "c0001"
  // and "c0002". "c0009" was not sent by this page.
  ASSERT_EQ(network.submitted.size(), 2u);

  network.current.replies["c0001"] = wc::CommandRefused{"c0001", std::string(wc::no_retained_receipt)};
  network.current.replies["c0002"] = wc::CommandRefused{"c0002", "Remote command queue is full"};
  network.receipt("c0009", wc::Outcome::Completed, "Host room created");
  host.frame(both);
  host.frame(both);
  const std::string shown = screen();
  const std::string line = R"(Line "echo once >> once": No retained receipt is known.)";
  // The pair is the number of runs and how many are on the left: (1, 0) is one in the inspector,
  // (1, 1) one in the main area.
  EXPECT_EQ(runs_starting(shown, line, split), std::pair(1, 0)) << "once, in the inspector:\n" << shown;
  EXPECT_EQ(runs_starting(shown, R"(Create room "Ops": Remote command queue is full)", split), std::pair(1, 1)) << shown;
  EXPECT_EQ(runs_starting(shown, "Completed: Host room created", split), std::pair(1, 1)) << shown;
  // Whether a reply is a warning is told by the colour of its glyphs. Lost receipt and full queue
  // arrive as the same kind of refusal, and it is the text that separates them.
  const ImU32 warning = theme::col(theme::ROSE);
  EXPECT_FALSE(glyph_colours(*screen_text::box_of(shown, line)).contains(warning)) << "a settled answer";
  EXPECT_TRUE(glyph_colours(*screen_text::box_of(shown, R"(Create room "Ops": Remote command queue is full)"))
                  .contains(warning));

  state().inspector.reset();
  draw();
  draw();
  // With nothing to its right the limit is meaningless, so the calls below pass a very large `x`
  // and look at the first count alone.
  const std::string alone = screen();
  for (const std::string_view text : {std::string_view(line), std::string_view("Create room \"Ops\": Remote"),
                                      std::string_view("Completed: Host room created")})
    EXPECT_EQ(runs_starting(alone, text, 1e9f).first, 1) << text << ":\n" << alone;
}

TEST(RemoteCommandNames, ACommandIsNamedAsItsControlCallsItAndNoSecretIsInTheName) {
  // Sixty characters, more than the forty that a name may take from a line.
  const std::string long_line(60, 'x');
  const struct {
    wc::Action action;
    std::string name;
  } cases[] = {
      {wc::Terminal{41, wc::TerminalInput{{'l', 's', '\r'}}}, R"(Line "ls")"},
      {wc::Terminal{41, wc::TerminalInput{std::vector<std::uint8_t>(long_line.begin(), long_line.end())}},
       "Terminal input"},
      {wc::Terminal{41, wc::TerminalInput{{3}}}, "Interrupt (Ctrl+C)"},
      {wc::Terminal{41, wc::TerminalStop{}}, "Stop terminal"},
      {wc::Room{"r", wc::RoomCreate{"Ops"}}, R"(Create room "Ops")"},
      {wc::Room{"r", wc::RoomDelete{12}}, "Delete room"},
      {wc::Plan{"alpha", "r1", wc::PlanWrite{"# Alpha\n"}}, R"(Save plan "alpha")"},
      {wc::Plan{"alpha", "r1", wc::PlanDelete{}}, R"(Delete plan "alpha")"},
      {wc::Message{base::AgentId(7), 2, "the secret plan"}, "Message to agent"},
      {wc::DeleteWorkspace{"r"}, "Delete workspace"},
      {wc::Connection{"app", "r", wc::ConnectionPair{"https://app.example", "pairing-token-1234", std::nullopt}},
       "Application connection"},
  };
  // Input that ends in a carriage return is a line and is named by its text; without one it is
  // just "Terminal input". The single byte 3 is Ctrl+C. The text of a message and the token of a
  // connection must not show up in a name, as names are written into the status lines.
  for (const auto& c : cases) EXPECT_EQ(rw::command_name(c.action), c.name);
  // A long line is cut to its first 40 characters.
  std::string typed = long_line + "\r";
  // The same sixty characters, now ended by a carriage return and therefore a line: forty of them
  // are kept, followed by an ellipsis.
  EXPECT_EQ(rw::command_name(wc::Terminal{41, wc::TerminalInput{std::vector<std::uint8_t>(typed.begin(), typed.end())}}),
            "Line \"" + std::string(40, 'x') + "…\"");

  // The newest commands are remembered, the oldest forgotten.
  rw::SentCommands sent;
  // The loop includes `kept` itself, so it notes one command more than is remembered. Exactly one,
  // "c0", has to be gone, and "c1" is then the oldest left.
  for (std::size_t n = 0; n <= rw::SentCommands::kept; ++n) sent.note("c" + std::to_string(n), {"Stop terminal"});
  EXPECT_EQ(sent.find("c0"), nullptr);
  ASSERT_NE(sent.find("c1"), nullptr);
  EXPECT_EQ(sent.find("c1")->name, "Stop terminal");
}

// --- the remote plans page ---

TEST_F(PageFrames, ThePlansTabSavesThroughTheHostAndWaitsForTheReceiptAndThePlan) {
  state().tab = RemoteTab::Plans;
  // No document has arrived at all, and the tab has a waiting sentence of its own.
  draw();
  EXPECT_TRUE(find_text(screen(), rw::loading_plans)) << screen();

  network.put(surface::Workspace{}, workspace_document(true));
  // The second row has no size and is dropped. `truncated` holds text and not a boolean, which
  // reads as false and does not spoil the listing.
  network.put(surface::Plans{}, json(R"({"plans":[{"name":"alpha","title":"Alpha plan","bytes":10,"updated":1700000000},
                                                  {"name":"nobytes","title":"No bytes","updated":1}],"truncated":"yes"})"));
  network.put(surface::Plan{"alpha"}, json(R"({"content":"# Alpha\n","revision":"r1","title":"Alpha plan"})"));
  state().pending_plan = "alpha";
  draw();
  draw();
  EXPECT_FALSE(state().pending_plan) << "the Plans tab took the plan";
  // A reference into the page's state: the checks further down see what later frames did to it.
  // The press helper draws through the same record.
  const plans_state::PlansState& plans = state().plans.ui.state;
  ASSERT_EQ(plans.rows.size(), 1u) << "a row without its size is not listed";
  EXPECT_FALSE(plans.truncated);
  ASSERT_TRUE(plans.document);
  EXPECT_EQ(plans.document->revision, "r1");

  auto press = [&](std::string_view label) {
    draw();
    // Controls are found in the record the plans page keeps of its last frame, which also says
    // whether they are enabled. A click on a disabled control would otherwise fail later and less
    // clearly.
    const plans_view::DrawnControl* control = plans_view::last_frame().control(label);
    ASSERT_TRUE(control) << label << "\n" << screen();
    ASSERT_TRUE(control->enabled) << label;
    const ImVec2 at = control->rect.GetCenter();
    host.click(at.x, at.y, [&] { rw::page_inner(host.context(), pages, network, false, RemoteTab::Team); });
    draw();
  };
  press("Edit");
  // The draft exists once "Edit" has been pressed. Its text is replaced directly, in place of
  // typing.
  ASSERT_TRUE(state().plans.ui.state.draft_text_mut("alpha"));
  *state().plans.ui.state.draft_text_mut("alpha") = "# Alpha\nMore.\n";
  press("Save");
  ASSERT_EQ(network.submitted.size(), 1u);
  // The save names the revision the draft was started from, "r1", by which the host can tell
  // whether the plan has changed since.
  EXPECT_EQ(network.submitted[0], wc::Action(wc::Plan{"alpha", "r1", wc::PlanWrite{"# Alpha\nMore.\n"}}));
  EXPECT_TRUE(find_text(screen(), rw::waiting_for_host)) << screen();

  // Completed, but the replica still shows the old text: the page keeps waiting.
  network.receipt("c0001", wc::Outcome::Completed, "Saved alpha");
  draw();
  // Ending the wait here would show the old text as though the save had been lost. The receipt
  // says that the host is done, and the document has to follow.
  EXPECT_TRUE(state().plans.pending);
  // The text now equals what was sent, under a new revision. That settles the save, takes the
  // receipt's words as the notice and lets the draft go.
  network.put(surface::Plan{"alpha"}, json(R"({"content":"# Alpha\nMore.\n","revision":"r2"})"));
  draw();
  EXPECT_FALSE(state().plans.pending);
  EXPECT_EQ(state().plans.ui.state.notice, "Saved alpha");
  EXPECT_FALSE(state().plans.ui.state.has_draft("alpha"));

  // A refusal keeps the draft and says why.
  press("Edit");
  *state().plans.ui.state.draft_text_mut("alpha") = "# Alpha\nAgain.\n";
  press("Save");
  ASSERT_EQ(network.submitted.size(), 2u);
  // Unlike a completed save, a refusal needs no new document: the host's reason is shown at once
  // and the draft stays for another try.
  network.receipt("c0002", wc::Outcome::Refused, "Plan revision is stale");
  draw();
  EXPECT_EQ(state().plans.ui.state.error, "Plan revision is stale");
  EXPECT_TRUE(state().plans.ui.state.has_draft("alpha"));

  // Creating a plan whose name already has a draft is refused on the page.
  state().plans.ui.state.new_title = "Alpha";
  press("Create plan");
  // The title "Alpha" leads to the name "alpha", whose draft was kept by the refusal above. The
  // count of two submissions shows that the host was not asked.
  EXPECT_EQ(state().plans.ui.state.error, rw::draft_in_the_way);
  EXPECT_EQ(network.submitted.size(), 2u);
}

// The plans page's documents come with the page's own refresh, at most once a second each: the
// listing and the open plan; a plan chosen on the page is asked for in the next frame.
TEST_F(PageFrames, ThePlansTabAsksForTheListingAndTheOpenPlanOnceASecond) {
  const std::string listing = R"({"surface":"plans"})", alpha = R"({"surface":"plan","name":"alpha"})",
                    beta = R"({"surface":"plan","name":"beta"})";
  state().tab = RemoteTab::Plans;
  network.put(surface::Workspace{}, workspace_document(true));
  network.put(surface::Plans{}, json(R"({"plans":[{"name":"alpha","title":"Alpha plan","bytes":10,"updated":1700000000},
                                                  {"name":"beta","title":"Beta plan","bytes":12,"updated":1700000001}]})"));
  network.put(surface::Plan{"alpha"}, json(R"({"content":"# Alpha\n","revision":"r1","title":"Alpha plan"})"));
  state().pending_plan = "alpha";
  for (int n = 0; n < 3; ++n) draw();
  // The frames before this have opened the plan and made their requests. Clearing them leaves the
  // count to the timed frames alone.
  network.requested.clear();
  // Frames 0.3 s apart: the fourth after a request is the first a whole second later.
  for (int step = 0; step < 16; ++step) {
    host.advance_time(0.3);
    draw();
  }
  // The 16 steps of 0.3 s make 4.8 s. A request falls due after four steps, 1.2 s, because three
  // steps are just 0.9 s; 16 / 4 = 4 requests for each document.
  EXPECT_EQ(network.requests_of(listing), 4u) << "once every fourth frame";
  EXPECT_EQ(network.requests_of(alpha), 4u);

  network.requested.clear();
  ASSERT_NO_FATAL_FAILURE(click_text("Beta plan"));
  EXPECT_EQ(network.requests_of(beta), 1u) << "the plan chosen is asked for at once";
  // The plan left behind is no longer asked for once another has been chosen.
  EXPECT_EQ(network.requests_of(alpha), 0u);
}

TEST_F(PageFrames, ACompletedSaveThatTheReplicaShowsDifferentlyKeepsTheDraft) {
  rw::RemotePlans& page = state().plans;
  ASSERT_NO_FATAL_FAILURE(edit_alpha());
  *page.ui.state.draft_text_mut("alpha") = "mine";
  page.pending = std::pair(std::string("c0009"), wc::Action(wc::Plan{"alpha", "r1", wc::PlanWrite{"mine"}}));
  // The pending save was set by hand under this name, so no button has to be pressed and the case
  // can choose its own text.
  network.receipt("c0009", wc::Outcome::Completed, "Saved");
  // The replica holds neither the sent text "mine" nor the old one, but a third. Waiting on would
  // not help, so the save ends, and the notice adds to the receipt's word that the draft should be
  // looked at.
  network.put(surface::Plan{"alpha"}, json(R"({"content":"theirs","revision":"r3"})"));
  draw();
  EXPECT_FALSE(page.pending);
  EXPECT_EQ(page.ui.state.notice,
            "Saved. The displayed revision differs; review your retained draft before saving again.");
  // The draft is kept here, unlike after an ordinary completed save, because the user's text is
  // not what the host shows.
  EXPECT_TRUE(page.ui.state.has_draft("alpha"));
}

// A save of the text the host already holds leaves the host's document as it was: the receipt alone
// settles it, and the page does not stay waiting.
TEST_F(PageFrames, ASaveOfTheUnchangedTextSettlesOnItsReceipt) {
  rw::RemotePlans& page = state().plans;
  ASSERT_NO_FATAL_FAILURE(edit_alpha());
  page.pending = std::pair(std::string("c0010"), wc::Action(wc::Plan{"alpha", "r1", wc::PlanWrite{"# Alpha\n"}}));
  // Notes which document was on display when the save was sent. Finding that same value later,
  // with the text already as wanted, is what lets the receipt alone end the wait.
  page.sent_plan = page.plan_document;
  ASSERT_TRUE(page.sent_plan);
  network.receipt("c0010", wc::Outcome::Completed, "Saved alpha");
  draw();
  EXPECT_FALSE(page.pending);
  EXPECT_EQ(page.ui.state.notice, "Saved alpha");
  // The host holds the same text as the draft, so nothing is lost by letting the draft go.
  EXPECT_FALSE(page.ui.state.has_draft("alpha"));
}

// --- the board's adapters ---

TEST(RemoteAdapters, RefusalsAreFixedSentencesAndNothingIsQueuedOnRefusal) {
  workspace_network::RemoteView view;
  rw::Actions actions;
  // The adapter writes into the caller's queue and is told once whether editing is possible. With
  // false, it answers with the refusal before it puts anything in.
  rw::RemoteTaskActions offline(actions, false);
  auto refused = offline.archive_completed(base::WorkspaceId(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rw::host_unavailable);
  EXPECT_TRUE(actions.empty());

  rw::RemoteTaskActions online(actions, true);
  // A success returns the sentence that the command was sent, not that it was carried out. The
  // field arrives without a replacement text, which is the empty last member in the action below.
  EXPECT_EQ(
      online.reinline_task_field("", {}, base::ManagedTaskId(5), 9, manager::TaskField::AcceptanceCriteria).value(),
      rw::sent_to_host);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], wc::Action(wc::TaskField{5, 9, manager::TaskField::AcceptanceCriteria, std::nullopt}));

  // Fills the view the way a session would: each document is a shared value under the key of its
  // surface.
  auto put = [&](const workspace_document::Surface& s, std::string_view text) {
    view.documents[rw::key_of(s)] = std::make_shared<const Value>(json(text));
  };
  struct Case {
    std::string_view what;
    std::function<base::Status(rw::RemoteManagerActions&)> call;
    std::string refusal;  // empty: queued
  };
  const Case cases[] = {
      {"a message to an agent the manager document does not list", [](auto& m) { return m.message(8, "hi"); },
       std::string(rw::generation_unavailable)},
      {"a message to a listed agent", [](auto& m) { return m.message(7, "hi"); }, ""},
      {"a template before the provider document", [](auto& m) { return m.make_template(9, "t"); },
       std::string(rw::configuration_loading)},
      {"a template without a generation", [](auto& m) { return m.make_template(7, "t"); },
       std::string(rw::generation_unavailable)},
      {"a template without a revision", [](auto& m) { return m.make_template(6, "t"); },
       std::string(rw::revision_unavailable)},
      {"a template", [](auto& m) { return m.make_template(5, "t"); }, ""},
  };
  // The documents are set up so that each refusal has one cause: agent 8 has no generation,
  // provider 7 has a revision but no generation, provider 6 the reverse, provider 9 is missing,
  // and 5 is complete.
  put(surface::Manager{}, R"({"agents":[{"id":7,"generation":2},{"id":8}]})");
  put(surface::Provider{7}, R"({"revision":"r"})");
  put(surface::Provider{6}, R"({"generation":1})");
  put(surface::Provider{5}, R"({"generation":4,"revision":"r5"})");
  for (const Case& c : cases) {
    actions.clear();
    // Made anew for each case over the same queue and view. It reads the documents from the view,
    // so the calls need no more than an agent's number.
    rw::RemoteManagerActions managers(actions, view, true);
    const base::Status status = c.call(managers);
    EXPECT_EQ(status ? std::string() : status.error(), c.refusal) << c.what;
    // A refusal must leave the queue empty, or the command would go out although the user was told
    // that it had not.
    EXPECT_EQ(actions.size(), c.refusal.empty() ? 1u : 0u) << c.what;
  }
  actions.clear();
  rw::RemoteManagerActions offline_managers(actions, view, false);
  // Agent 7 could be messaged a moment ago. Being offline is checked as a reason of its own and
  // gives the general refusal.
  EXPECT_EQ(offline_managers.message(7, "hi").error(), rw::host_unavailable);
  EXPECT_TRUE(actions.empty());
}

}  // namespace

}  // namespace remote_workspace_page_test

namespace remote_workspace_page_test {

namespace {

namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
namespace surface = workspace_document::surface;
using base::json::Value;
using rw::RemoteTab;
namespace fs = std::filesystem;

// The Team tab over a workspace document that the real application built: a running terminal in
// the first room and a kept conversation in the second.
class RemoteTeam : public deskloom_test::AppTest {
 protected:
  // Starts the real application, has it build the documents that a host would send, closes it, and
  // leaves the tests with those documents and a scripted network.
  void SetUp() override {
    AppTest::SetUp();
    storage::Settings settings = two_workspaces();
    // Written to the settings before the application opens, so that the documents it builds allow
    // editing.
    settings.remote_administration = true;
    write_settings(settings);
    open();
    // A kept conversation that no saved settings file could hold without its provider's state.
    storage::ConversationProfile kept;
    kept.agent_id = base::AgentId(900);
    kept.workspace_id = app->settings().workspaces[0].id;
    kept.group_id = app->settings().workspaces[0].group_ids[1];
    kept.name = "Kept Codex";
    kept.workspace = 0;
    kept.group = 1;
    app->settings_for_tests().conversations = {kept};
    // `/bin/cat` without arguments waits for input, so the terminal goes on running while the
    // documents are built.
    auto terminal = terminal::Terminal::start("/bin/cat", {}, root / "project");
    ASSERT_TRUE(terminal.has_value()) << terminal.error();
    // Read before the terminal is moved into the agent below; afterwards `terminal` no longer
    // holds it.
    terminal_id = terminal->id();
    deskloom::Agent agent{.account = std::nullopt,
                          .terminal = std::move(*terminal),
                          .typed_line = {},
                          .activity = "",
                          .name = "Builder",
                          .executable = "/bin/cat",
                          .arguments = {},
                          .last_session = std::nullopt,
                          .last_probe = std::nullopt,
                          .workspace = 0,
                          .room = 0,
                          .identity = 0,
                          .own_history = true,
                          .provider = std::nullopt};
    app->fleet.agents.push_back(std::move(agent));
    // The document comes from the application's own builder, so these tests also show that the
    // page can read what the host really writes.
    auto built = app->remote_document_value(app->settings().workspaces[0].id,
                                            workspace_document::Document{surface::Workspace{}});
    ASSERT_TRUE(built.has_value()) << built.error();
    document = *built;
    // The revision by which the host knows the kept conversation. A click on its desk is expected
    // to send exactly this token.
    kept_revision = storage::revision_token(kept).value();
    // The host's manager state: three tasks in the first room.
    const storage::Workspace& loom = app->settings().workspaces[0];
    manager::ManagerSnapshot snapshot = manager::ManagerSnapshot::new_document();
    std::vector<manager::ManagedTask> tasks;
    const std::pair<std::string_view, manager::ManagedTaskState> shown[] = {
        {"Fix the parser's off-by-one", manager::ManagedTaskState::Running},
        {"Write the release notes", manager::ManagedTaskState::Todo},
        {"Review the storage migration", manager::ManagedTaskState::AwaitingReview}};
    for (const auto& [title, task_state] : shown) {
      manager::ManagedTask task;
      // The identifiers follow from the number of tasks already in the list: 1, 2 and 3.
      task.id = base::ManagedTaskId(tasks.size() + 1);
      task.workspace_id = loom.id;
      task.group_id = loom.group_ids[0];
      task.title = std::string(title);
      task.description = "As agreed in the plan.";
      task.acceptance_criteria = "The suite passes.";
      task.state = task_state;
      tasks.push_back(std::move(task));
    }
    snapshot.tasks = manager::SharedList<manager::ManagedTask>(std::move(tasks));
    plans_index::PlanIndex plans;
    // Puts a plan into the index so that a test can follow it through the document and back.
    ASSERT_TRUE(plans.observe(loom.id, "release", "Release", "0123456789abcdef"));
    snapshot.plans_index = std::move(plans);
    app->managers.adopt(std::move(snapshot));
    auto managers = app->remote_document_value(loom.id, workspace_document::Document{surface::Manager{}});
    ASSERT_TRUE(managers.has_value()) << managers.error();
    manager_document = *managers;
    // The same state once agent 7, "Ada", manages the whole workspace.
    manager::ManagerSnapshot managed = app->managers.saved();
    manager::AgentRecord ada;
    ada.id = base::AgentId(7);
    ada.workspace_id = loom.id;
    ada.group_id = loom.group_ids[0];
    ada.display_name = "Ada";
    ada.generation = 2;
    ada.active = true;
    managed.agents = manager::SharedList<manager::AgentRecord>(std::vector{ada});
    manager::ManagerRecord role;
    role.agent_id = ada.id;
    role.scope = manager::WorkspaceScope{loom.id};
    // The role has a revision of its own, separate from the agent's generation, which is 2.
    role.role_revision = 1;
    managed.managers = manager::SharedList<manager::ManagerRecord>(std::vector{role});
    app->managers.adopt(std::move(managed));
    auto with_role = app->remote_document_value(loom.id, workspace_document::Document{surface::Manager{}});
    ASSERT_TRUE(with_role.has_value()) << with_role.error();
    managed_document = *with_role;
    app_workspace = loom.id;
    // Closed last, after every value has been copied out. From here on the tests have the
    // documents and no host behind them.
    close_app();
    network.put(surface::Workspace{}, document);
  }

  void draw() {
    host->frame([&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
  }
  const campus::Drawn& floor() {
    const campus::Drawn* drawn = campus::drawn(host->context(), rw::floor_number("ws-remote"));
    // Throws because the function returns a reference and a gtest ASSERT can be used only where
    // nothing is returned. A missing floor then ends the test with a clear text.
    if (!drawn) throw std::runtime_error("no floor drawn");
    return *drawn;
  }
  void click_desk(std::uint64_t key) {
    draw();
    for (const campus::DrawnDesk& desk : floor().desks) {
      if (desk.key != key) continue;
      // Aims at the middle of the desk's width and 30 percent down from its top, for example y 130
      // for a desk from 100 to 200.
      const ImVec2 at((desk.rect.Min.x + desk.rect.Max.x) / 2, desk.rect.Min.y + desk.rect.GetHeight() * 0.3f);
      host->click(at.x, at.y, [&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
      // Leaves at once, since the click draws frames of its own and the loop is still walking the
      // desks of the frame before.
      return;
    }
    FAIL() << "no desk " << key;
  }
  rw::WorkspaceState& state() { return pages.state("ws-remote"); }
  // A campus row as the host writes one, taken from the kept conversation's, for another occupant.
  Value occupant(std::uint64_t id, Value agent, const std::string& name) const {
    // Copied from a row the host wrote, so that all members a reader requires are there. Colour,
    // role and state are the kept conversation's.
    Value row = document.at("campus").at(1).at(0);
    row.as_object()["id"] = id;
    row.as_object()["agent"] = std::move(agent);
    row.as_object()["name"] = Value(name);
    return row;
  }

  Value document;
  Value manager_document;
  Value managed_document;  // manager_document with a workspace manager
  base::WorkspaceId app_workspace;  // the host's first workspace
  std::uint64_t terminal_id = 0;
  std::string kept_revision;
  rw::Pages pages;
  ScriptedNetwork network;
};

TEST_F(RemoteTeam, TheFloorShowsTheHostsOccupantsAndTheirClicksNavigateOrRestore) {
  draw();
  std::set<std::uint64_t> keys;
  for (const campus::DrawnDesk& desk : floor().desks) keys.insert(desk.key);
  // The terminal has the desk key 0 and the kept conversation 100000. The other tests click the
  // desks by these keys.
  EXPECT_EQ(keys, (std::set<std::uint64_t>{0, 100000})) << "the running terminal and the kept conversation";

  click_desk(0);
  // The desk's key is not the terminal's number: the identifier selected is the one that the
  // running terminal was given.
  EXPECT_EQ(state().selected_terminal, terminal_id);
  EXPECT_EQ(state().tab, RemoteTab::Terminal);
  EXPECT_FALSE(state().refresh_main) << "the new tab's documents are asked for at once";
  EXPECT_TRUE(network.submitted.empty());

  state().tab = RemoteTab::Team;
  click_desk(100000);
  // The kept agent is highlighted and the host asked to restore it. No tab is opened, as there is
  // no running agent to show yet.
  EXPECT_EQ(state().highlighted, 100000u);
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(network.submitted[0], wc::Action(wc::SavedAgent{900, kept_revision, false})) << "the host restores it";
  EXPECT_EQ(state().tab, RemoteTab::Team);
}

TEST_F(RemoteTeam, WithoutEditingAKeptAgentIsOnlyHighlighted) {
  // Connection lost, document still cached: the floor is drawn and takes clicks, but nothing may
  // be sent.
  network.current.status = "Reconnecting";
  click_desk(100000);
  EXPECT_EQ(state().highlighted, 100000u);
  EXPECT_TRUE(network.submitted.empty());
  // A kept agent has no live conversation, so the click must not select it either.
  EXPECT_FALSE(state().selected_agent);
}

TEST_F(RemoteTeam, AnAgentOpensItsConversationAndRowsWithNeitherIdentityOnlyHighlight) {
  // A running agent as the host lists it (identifier below the kept range), and a row that names
  // neither an agent nor a terminal.
  document.at("campus").at(2).as_array() = {occupant(99999, Value(77), "Running"),
                                            occupant(65, Value(nullptr), "Anonymous")};
  // The changed rows are put as a new value, because the page was given the unchanged document in
  // the set-up.
  network.put(surface::Workspace{}, document);

  click_desk(65);
  // With neither an agent nor a terminal behind the row there is nothing to open, so the highlight
  // is the whole effect.
  EXPECT_EQ(state().highlighted, 65u);
  EXPECT_EQ(state().tab, RemoteTab::Team);
  click_desk(99999);
  // The agent's number, 77, is selected and not the desk's key. 99999 is just below the kept
  // agents' keys, so the click opens a conversation and sends no restore.
  EXPECT_EQ(state().selected_agent, 77u);
  EXPECT_EQ(state().tab, RemoteTab::Conversation);
  EXPECT_TRUE(network.submitted.empty());
}

TEST_F(RemoteTeam, AnUnreadableWorkspaceLeavesOnlyTheHeading) {
  // `groups` is required, so removing it makes the workspace record unreadable while the rest of
  // the document stays as it was.
  document.at("workspace").as_object().erase("groups");
  network.put(surface::Workspace{}, document);
  draw();
  screen_text::ScreenText reader;
  const std::string shown = reader.read();
  EXPECT_TRUE(find_text(shown, "Team")) << shown;
  EXPECT_FALSE(find_text(shown, "Create room")) << shown;
  // No floor was drawn in this test at all, so there is no record of one, not even an old one.
  EXPECT_EQ(campus::drawn(host->context(), rw::floor_number("ws-remote")), nullptr);
}

TEST_F(RemoteTeam, TheTasksBoardShowsTheHostsTasksAndItsProjectionFollowsNewValuesOnly) {
  network.put(surface::Manager{}, manager_document);
  state().tab = RemoteTab::Tasks;
  host->frame([&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
  screen_text::ScreenText reader;
  const std::string shown = reader.read();
  EXPECT_TRUE(find_text(shown, "Tasks")) << shown;
  EXPECT_NE(shown.find("Write the release notes"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Review the storage migration"), std::string::npos) << shown;

  // The projection turns the manager document into the snapshot that the boards draw. It hands out
  // a shared result, whose identity the checks below compare.
  const auto first = state().manager_projection.observe(network.current.documents.at(rw::key_of(surface::Manager{})));
  EXPECT_EQ(first->snapshot.tasks.size(), 3u);
  // The plan index travels too: the Plans tab's Complete and Reopen read its entries.
  const plans_index::PlanMetadata* plan = first->snapshot.plans_index->get(app_workspace, "release");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->last_seen_title, "Release");
  EXPECT_EQ(state().manager_projection.observe(network.current.documents.at(rw::key_of(surface::Manager{}))), first)
      << "the same shared value is not read again";
  // A second `put` of the same contents makes a new shared value. The projection goes by the
  // identity of the value, so it reads this one again.
  network.put(surface::Manager{}, manager_document);
  EXPECT_NE(state().manager_projection.observe(network.current.documents.at(rw::key_of(surface::Manager{}))), first)
      << "a new value is, even with the same contents";

  // Without a readable workspace record only the heading is left.
  document.at("workspace").as_object().erase("groups");
  // The manager document is still there with its tasks. The board is left out because it needs the
  // workspace record as well.
  network.put(surface::Workspace{}, document);
  host->frame([&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); });
  const std::string bare = reader.read();
  EXPECT_TRUE(find_text(bare, "Tasks")) << bare;
  EXPECT_EQ(bare.find("Write the release notes"), std::string::npos) << bare;
}

// A viewer who may not edit still reads the managers: "Console" opens a manager's conversation and
// "Configure" its settings, while every control that would send a change stays disabled.
TEST_F(RemoteTeam, AReadOnlyManagersTabOpensConsolesAndDisablesOnlyTheEdits) {
  network.put(surface::Manager{}, managed_document);
  auto page = [&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); };
  struct Case {
    const char* what;
    bool administration;
  };
  // The same walk with and without administration. What differs between the two is whether the
  // editing controls are enabled, and `c.administration` is used as the expected value for that.
  for (const Case c : {Case{"read-only", false}, Case{"administered", true}}) {
    SCOPED_TRACE(c.what);
    document.as_object()["administration"] = c.administration;
    network.put(surface::Workspace{}, document);
    // The previous round ends in the conversation with agent 7 selected and configured. All three
    // are put back, or the second round would find its results already there.
    state().tab = RemoteTab::Managers;
    state().selected_agent.reset();
    state().manager_ui.configuring_agent = 0;
    host->frame(page);
    const manager_view::FrameRecord& drawn = manager_view::last_frame();
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(*host, fmt::format("{}/managers-{}.png", shots, c.what));
    for (const char* label : {"Console", "Configure"}) {
      const manager_view::DrawnControl* control = drawn.control(label);
      ASSERT_TRUE(control) << label;
      EXPECT_TRUE(control->enabled) << label;
    }
    for (const char* label : {"Pause all workspace dispatch", "Assign / replace manager", "Start / resume", "Remove role"}) {
      const manager_view::DrawnControl* control = drawn.control(label);
      ASSERT_TRUE(control) << label;
      EXPECT_EQ(control->enabled, c.administration) << label;
    }
    // The rectangle's centre is copied before the click. `drawn` refers to the record of the last
    // frame, which the click's own frames write anew.
    const ImVec2 configure = drawn.control("Configure")->rect.GetCenter();
    host->click(configure.x, configure.y, page);
    EXPECT_EQ(state().manager_ui.configuring_agent, 7u);
    host->frame(page);
    const manager_view::DrawnControl* save = manager_view::last_frame().control("Save policy");
    ASSERT_TRUE(save);
    // The settings can be opened and read in both rounds, while saving them follows the
    // permission.
    EXPECT_EQ(save->enabled, c.administration);

    const ImVec2 console = manager_view::last_frame().control("Console")->rect.GetCenter();
    host->click(console.x, console.y, page);
    EXPECT_EQ(state().selected_agent, std::optional<std::uint64_t>(7));
    EXPECT_EQ(state().tab, RemoteTab::Conversation);
  }
  // Holds for the administered round too: opening a console or the settings is navigation and
  // sends no command.
  EXPECT_TRUE(network.submitted.empty());
}

// A task made on the viewer's board keeps its form until the host's receipt says the task exists:
// a refusal leaves every field for another try, with the host's reason under the page.
TEST_F(RemoteTeam, TheNewTaskFormKeepsItsFieldsUntilTheHostCreatedTheTask) {
  network.put(surface::Manager{}, manager_document);
  state().tab = RemoteTab::Tasks;
  auto page = [&] { rw::page_inner(host->context(), pages, network, false, RemoteTab::Team); };
  // The same label is looked up in the record of a frame just drawn, and the control may have
  // moved after a section was opened.
  auto press = [&](std::string_view label) {
    host->frame(page);
    const manager_view::DrawnControl* control = manager_view::last_frame().control(label);
    ASSERT_TRUE(control) << label;
    const ImVec2 at = control->rect.GetCenter();
    host->click(at.x, at.y, page);
  };
  manager_view::ManagerUi& form = state().manager_ui;
  // Digs the title out of the submitted command. If the command is of another kind, it returns a
  // text saying so, which then appears in the failed comparison.
  auto sent_title = [&](std::size_t i) -> std::string {
    const auto* manager = std::get_if<wc::Manager>(&network.submitted.at(i));
    if (!manager) return "(not a manager command)";
    const auto* create = std::get_if<manager::ManagerCommand::CreateTask>(&manager->command.operation);
    return create ? create->title : "(not a task creation)";
  };
  form.new_task_title = "Ship the loom";
  form.new_task_instructions = "Weave it";
  // The form's section has to be opened before its button is there to press.
  ASSERT_NO_FATAL_FAILURE(press("section:New task"));
  ASSERT_NO_FATAL_FAILURE(press("Create task"));
  ASSERT_EQ(network.submitted.size(), 1u);
  EXPECT_EQ(sent_title(0), "Ship the loom");
  EXPECT_EQ(form.new_task_title, "Ship the loom") << "sent is not yet created";

  const std::string refusal = "Manager command contains an empty or oversized field";
  network.receipt("c0001", wc::Outcome::Refused, refusal);
  // The refusal has to be drawn once, since the page takes note of receipts while it draws.
  draw();
  EXPECT_EQ(form.new_task_title, "Ship the loom");
  EXPECT_EQ(form.new_task_instructions, "Weave it");
  screen_text::ScreenText reader;
  EXPECT_TRUE(find_text(reader.read(), "Create task \"Ship the loom\": Refused: " + refusal)) << reader.read();

  // Sent again: waiting receipts keep the title, the completed one takes it.
  ASSERT_NO_FATAL_FAILURE(press("Create task"));
  ASSERT_EQ(network.submitted.size(), 2u);
  // Three receipts for the same command, one after another. None of them says that the task
  // exists, so the title has to outlast each.
  for (wc::Outcome waiting : {wc::Outcome::Accepted, wc::Outcome::Executing, wc::Outcome::Queued}) {
    network.receipt("c0002", waiting);
    draw();
    EXPECT_EQ(form.new_task_title, "Ship the loom");
  }
  network.receipt("c0002", wc::Outcome::Completed, "Task 4 created");
  draw();
  EXPECT_EQ(form.new_task_title, "");
  EXPECT_EQ(form.new_task_instructions, "Weave it") << "only the title goes, as on the host's own board";

  // A title typed while the task was on its way is the user's next one.
  form.new_task_title = "Dye the cloth";
  ASSERT_NO_FATAL_FAILURE(press("Create task"));
  // The command under way has the shorter title. On its completion the form's title is compared
  // with the one that was sent, and as they differ the user's text is left alone.
  form.new_task_title = "Dye the cloth blue";
  network.receipt("c0003", wc::Outcome::Completed);
  draw();
  EXPECT_EQ(form.new_task_title, "Dye the cloth blue");
}

TEST(RemoteManagerDocument, AnUnreadableGaugeFallsBackToAPendingOne) {
  struct Case {
    std::string_view gauge;
    manager_runtime::SnapshotGauge expected;
  };
  // The expected values are bytes, whether pending, and limit. If `limit` is missing or `pending`
  // is no boolean, the whole gauge falls back to pending with limit 1, so even a good 42 is
  // dropped. A null `bytes` is fine, and an unknown member is ignored.
  const Case cases[] = {
      {"null", {std::nullopt, true, 1}},
      {R"({"pending":false,"limit":100,"bytes":null})", {std::nullopt, false, 100}},
      {R"({"pending":false,"limit":100,"bytes":42,"later":1})", {42, false, 100}},
      {R"({"pending":false,"bytes":42})", {std::nullopt, true, 1}},
      {R"({"pending":"no","limit":100})", {std::nullopt, true, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rw::read_gauge(json(c.gauge)), c.expected) << c.gauge;
  // The single entry has a number where its name should be, so it is left out and the list is
  // empty.
  EXPECT_TRUE(rw::read_orphans(json(R"([{"name":1}])")).empty());
}

TEST_F(RemoteTeam, BesideAnOpenInspectorTheBoardsFiltersWrapInsideTheMainArea) {
  network.put(surface::Manager{}, manager_document);
  state().tab = RemoteTab::Tasks;
  state().inspector = RemoteTab::Terminal;
  // The whole view is drawn, since the width left for the board depends on the inspector beside
  // it.
  for (int i = 0; i < 2; ++i) host->frame([&] { rw::workspace_view(host->context(), pages, network, "ws-remote"); });
  const ImGuiWindow* main = window_named("remote-main");
  ASSERT_TRUE(main);
  const manager_view::FrameRecord& drawn = manager_view::last_frame();
  for (const char* label : {"input:Search title", "Room: All rooms", "Owner: Choose agent", "Reviewer: Choose agent", "Clear"}) {
    const manager_view::DrawnControl* control = drawn.control(label);
    ASSERT_TRUE(control) << label;
    // Each control has to end inside the main area's inner rectangle; past it, it would lie under
    // the inspector and could not be reached.
    EXPECT_LE(control->rect.Max.x, main->InnerRect.Max.x) << label << " runs under the inspector";
  }
  // "Clear" is the last control of the row. Its top lies below the bottom of the search field,
  // which shows that the row was broken and not just squeezed.
  EXPECT_GT(drawn.control("Clear")->rect.Min.y, drawn.control("input:Search title")->rect.Max.y)
      << "the row went on below";
  // A record that grew from frame to frame would contain "Clear" twice after the two frames drawn
  // here.
  EXPECT_EQ(std::count_if(drawn.controls.begin(), drawn.controls.end(),
                          [](const manager_view::DrawnControl& c) { return c.label == "Clear"; }),
            1)
      << "the board's record holds the last frame only";
}

// A route begun on the agent's card in the inspector: the main area turns to the Team floor, where
// the pick banner stands over the floor and a click on another agent's robot sends the route.
TEST_F(RemoteTeam, ARoutePickBegunOnTheCardIsFinishedOnTheTeamFloor) {
  // Ada and Bo are put into different rooms, the first and the third, beside the host's terminal
  // and kept conversation.
  document.at("campus").at(0).as_array().push_back(occupant(64, Value(7), "Ada"));
  document.at("campus").at(2).as_array().push_back(occupant(65, Value(8), "Bo"));
  network.put(surface::Workspace{}, document);
  network.live_agent(7, 3);
  network.put(surface::Provider{7}, json(R"({"name":"Ada","provider":"Claude","generation":3,"group":0,
                                             "state":{"ready":true,"busy":false,"has_session":true}})"));
  network.put(surface::Manager{}, manager_document);
  state().tab = RemoteTab::Tasks;
  auto view = [&] { rw::workspace_view(host->context(), pages, network, "ws-remote"); };
  // The frame with the Tasks tab comes first, so that the routing has a main tab to return to when
  // the conversation opens in the inspector.
  host->frame(view);
  state().selected_agent = 7;
  state().tab = RemoteTab::Conversation;
  screen_text::ScreenText reader;
  auto click = [&](std::string_view label) {
    host->frame(view);
    const auto at = find_text(reader.read(), label);
    ASSERT_TRUE(at) << label << " not on screen:\n" << reader.read();
    host->click(at->x, at->y, view);
  };
  click("Links");
  click("Choose target on canvas");
  host->frame(view);
  EXPECT_EQ(state().inspector, RemoteTab::Conversation) << "the card stays open beside the floor";
  // The main area was on Tasks; it is the pick that turns it to the floor, because a target can be
  // chosen nowhere else.
  EXPECT_EQ(state().tab, RemoteTab::Team);
  EXPECT_TRUE(find_text(reader.read(), "Choose an agent on the canvas")) << reader.read();
  EXPECT_TRUE(network.submitted.empty());

  // The robots are found by the key of their desk, 65 for Bo, while the route below names his
  // agent, 8.
  const auto robot = floor().agents.find(65);
  ASSERT_NE(robot, floor().agents.end());
  host->click(robot->second.GetCenter().x, robot->second.GetCenter().y, view);
  host->frame(view);
  ASSERT_EQ(network.submitted.size(), 1u);
  const auto* sent = std::get_if<wc::Collaboration>(&network.submitted[0]);
  ASSERT_TRUE(sent);
  // The route is sent with the revision of the workspace document it was drawn from. The value
  // comes from the real host, so it is read from the document and not written here.
  EXPECT_EQ(sent->expected_revision, base::json::text_member(document, "revision").value_or(""));
  ASSERT_EQ(sent->graph.links.size(), 1u);
  EXPECT_EQ(sent->graph.links[0].from, base::AgentId(7));
  EXPECT_EQ(sent->graph.links[0].to, base::AgentId(8));
  host->frame(view);
  // Another frame is drawn to show that the finished pick is not sent a second time while the
  // host's answer is outstanding.
  EXPECT_EQ(network.submitted.size(), 1u) << "the route is sent once";
  EXPECT_EQ(state().tab, RemoteTab::Team) << "the floor stays once the pick is done";
  EXPECT_FALSE(find_text(reader.read(), "Choose an agent on the canvas")) << "the banner has gone";
}

// A route's hover text on the Team floor names the rule the host saved for it, as the host's own
// office does; a route that follows its default rule names none.
TEST_F(RemoteTeam, ARoutesHoverTextNamesTheRuleTheHostSavedForIt) {
  document.at("campus").at(0).as_array().push_back(occupant(64, Value(7), "Ada"));
  document.at("campus").at(2).as_array().push_back(occupant(65, Value(8), "Bo"));
  namespace graph = collaboration_graph;
  // Two routes from the same agent, of the same kind. The first gets a rule of its own below, and
  // the second has none and so follows the default.
  const graph::Link ruled{base::AgentId(7), base::AgentId(8), "review", graph::LinkKind::Handoff, {}, {}};
  const graph::Link plain{base::AgentId(7), base::AgentId(900), "", graph::LinkKind::Handoff, {}, {}};
  graph::Graph collaboration;
  collaboration.links = {ruled, plain};
  // The rule repeats the whole route it belongs to. "Approved" and 2 are the values that have to
  // turn up in the hover text.
  collaboration.rules = {graph::LinkRule{ruled, "Pass it on.", graph::RuleTrigger::Approved, 2}};
  document.at("workspace").as_object()["collaboration"] = base::json::to_value(collaboration);
  network.put(surface::Workspace{}, document);
  draw();
  draw();
  // The floor keeps the paths of its routes in the context's memory, under a key made from the
  // floor's number. The test reads them there to know where to put the pointer.
  const auto* cache = host->context().memory().find<campus::RouteGeometryCache>(
      campus::memory_id("route-geometry", rw::floor_number("ws-remote")));
  ASSERT_NE(cache, nullptr);
  // Both routes have to have a path. The numbers 0 and 1 used below are the places of the routes
  // in the graph's list.
  ASSERT_EQ(cache->polylines.size(), 2u);
  // The cache is replaced frame by frame: the paths are taken as they are now.
  const std::map<std::size_t, campus::Polyline> paths = cache->polylines;
  screen_text::ScreenText reader;
  // The hover text of route `index`: the pointer on the middle of each stretch of its path in turn,
  // until one lies clear of the robots it passes.
  auto hover_text = [&](std::size_t index) {
    const campus::Polyline path = paths.at(index);
    std::string shown;
    // `i + 1 < path.size()` visits each stretch between two neighbouring points and does nothing
    // for a path with fewer than two.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const ImVec2 origin = floor().transform.origin;
      // The path is measured from the floor's origin, the pointer from the window's, so the origin
      // is added. Example: a stretch from x 100 to 140 with the origin at 30 puts the pointer at
      // 150.
      host->move_mouse((path[i].x + path[i + 1].x) / 2 + origin.x, (path[i].y + path[i + 1].y) / 2 + origin.y);
      draw();
      draw();
      const std::string shown = reader.read();
      // " / " is taken as the sign that a route's hover text is on screen. If a robot covers the
      // stretch, the next one is tried.
      if (shown.find(" / ") != std::string::npos) return shown;
    }
    return shown;
  };
  const std::string saved = hover_text(0);
  // The escapes are an arrow and a middle dot: the route's ends, then its name "review". The next
  // check finds the rule's trigger and its limit in the same text.
  EXPECT_NE(saved.find("Any role \u2192 Any role \u00b7 review"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Approved \u00b7 max 2"), std::string::npos) << saved;
  const std::string standing = hover_text(1);
  EXPECT_NE(standing.find("Kept Codex"), std::string::npos) << standing;
  // The text of the second route is there, as it names "Kept Codex", so the missing limit is a
  // real finding and not an empty hover.
  EXPECT_EQ(standing.find("max 3"), std::string::npos) << "the default rule is not named:\n" << standing;
}

// The Team, Tasks and Plans tabs, an agent's card and panel, and a panel with a pending approval drawn in a
// real window from the host's documents. The
// pictures are kept in the folder that LOOMHALL_REMOTE_SHOTS names, for a person to look at.
TEST_F(RemoteTeam, TheTeamAndTasksTabsAndAnAgentsPanelInARealWindow) {
  // The test needs a virtual display, so it is skipped, not failed, on a machine without one.
  if (!window_test::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // Two running agents as the host lists them beside its terminal and kept conversation.
  Value working = document.at("campus").at(1).at(0);
  // The row is a copy of the kept conversation's, which the host wrote. The members replaced here
  // are those that make it a running agent with a look of its own.
  working.as_object()["id"] = 64;
  working.as_object()["agent"] = 7;
  working.as_object()["name"] = "Ada";
  working.as_object()["state"] = "Working";
  working.as_object()["status"] = "Working";
  working.as_object()["bubble"] = "Running the test suite";
  working.as_object()["model_provider"] = "Codex · gpt-5";
  working.as_object()["color"] = json("[0,237,255,255]");
  Value approval = working;
  // Copied from Ada's finished row, so each member that is to differ for Bo has to be set again.
  approval.as_object()["id"] = 65;
  approval.as_object()["agent"] = 8;
  approval.as_object()["name"] = "Bo";
  approval.as_object()["state"] = "Approval";
  approval.as_object()["status"] = "Needs approval";
  approval.as_object()["bubble"] = "Wants to run make install";
  approval.as_object()["model_provider"] = "Claude Code · sonnet";
  approval.as_object()["color"] = json("[255,74,196,255]");
  document.at("campus").at(0).as_array().push_back(working);
  document.at("campus").at(2).as_array().push_back(approval);

  structured_console::Console console;
  console.note_row("You", "Please run the test suite and fix what fails.", structured_console::Author::User,
                   structured_console::Severity::Neutral);
  console.note_row("Ada", "Running the suite now. Two tests fail in the parser; fixing the off-by-one first.",
                   structured_console::Author::Agent, structured_console::Severity::Neutral);
  // Set before the document is made, since the name is part of what is written.
  console.display_name = "Ada";
  const Value conversation = base::json::to_value(console.remote_document());
  const Value provider = json(R"({"name":"Ada","provider":"codex","revision":"pr-1","generation":3,"model":"gpt-5",
      "has_resume":true,"stopped":false,"restore_idle":false,
      "state":{"ready":true,"busy":true,"has_thread":true,"model":"gpt-5","context_used":48000,"context_size":200000,
               "effort_summary":"Effort: medium"}})");

  // A Claude agent that waits for a permission, and the host's plans with one open.
  const Value claude = json(R"({"name":"Bo","provider":"Claude","revision":"pr-8","generation":2,"group":0,
      "environment":"Local · linux","has_resume":false,"stopped":false,
      "maintenance":{"status":"claude 2.1.3 · up to date","output":"","updating":false,"can_cancel":false,
                     "can_update":true,"update_label":"","restart_required":false,"can_restart":false},
      "switch":{"automatic":false,"allow_paid":false,"eligible":[],"attempted":[],"handoff":"",
                "new_session_pending":false},
      "state":{"ready":true,"busy":false,"has_session":true,"model":"sonnet","context_percent":31.5}})");
  const Value plans = json(R"({"plans":[{"name":"parser-fix","title":"Fix the parser","bytes":120,"updated":1766000000},
      {"name":"release-notes","title":"Release notes","bytes":64,"updated":1766100000}],"truncated":false})");
  const Value plan = json(R"({"title":"Fix the parser","revision":"pr1",
      "content":"# Fix the parser\n\nThe off-by-one in the tokenizer drops the last character.\n\n- [ ] Add a failing test\n- [ ] Fix the bound\n"})");

  Value view = json(R"({"status":"Connected directly","agents":[{"id":7,"generation":3,"busy":true},
      {"id":8,"generation":2,"busy":false}],"selected_agent":7,"approval_agent":8,"plan":"parser-fix"})");
  // The reference points into `view`, so all that is added through it is written to the file
  // below. It starts as an empty object, which the keys can then be added to.
  Value& documents = view.as_object()["documents"] = base::json::Object();
  documents.as_object()[rw::key_of(surface::Workspace{})] = document;
  documents.as_object()[rw::key_of(surface::Conversation{7})] = conversation;
  documents.as_object()[rw::key_of(surface::Manager{})] = manager_document;
  documents.as_object()[rw::key_of(surface::Provider{7})] = provider;
  // The same documents serve all five pictures. Agent 7 has a command to approve and agent 8 a
  // permission with options, so both forms of a card can be drawn.
  documents.as_object()[rw::key_of(surface::Approvals{7})] =
      json(R"([{"request":"12","binding":"ab12","method":"item/commandExecution/requestApproval",
               "details":{"command":"make install","cwd":"/srv/loom"}}])");
  documents.as_object()[rw::key_of(surface::Provider{8})] = claude;
  documents.as_object()[rw::key_of(surface::Approvals{8})] =
      json(R"([{"request":"\"p-3\"","binding":"cd34","title":"Write to /srv/loom/notes.md",
               "options":[{"id":"allow","kind":"allow_once","name":"Allow once"},
                          {"id":"reject","kind":"reject_once","name":"Reject"}]}])");
  documents.as_object()[rw::key_of(surface::Plans{})] = plans;
  documents.as_object()[rw::key_of(surface::Plan{"parser-fix"})] = plan;

  const char* keep = std::getenv("LOOMHALL_REMOTE_SHOTS");
  // Without the variable the pictures go under the test's own folder, so the test needs nothing
  // set up.
  const fs::path out = keep ? fs::path(keep) : root / "shots";
  fs::create_directories(out);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the first window program reads it.
  std::ofstream(out / "view.json") << base::json::compact_text(view);
  // Each picture comes from a run of its own of the window program, which is told the file, the
  // mode and the folder, and has two minutes to finish.
  for (const std::string mode : {"team", "tasks", "plans", "agent", "approval"}) {
    const window_test::XvfbRun run =
        window_test::run({std::string(build_paths::binary_dir()) + "/remote_workspace_window",
                          (out / "view.json").string(), mode, out.string()},
                         {}, std::chrono::seconds(120));
    ASSERT_EQ(run.code, 0) << mode << ": the window did not close by itself";
    auto shot = window_test::picture(out / (mode + ".png"));
    ASSERT_TRUE(shot) << mode;
    // The floor's rooms glow in their accents; the transcript's user bubble is a raised grey.
    // The plans page: the chosen plan's row in the list is a violet band, below the line the page
    // keeps for its last sentence.
    const float y = mode == "team" ? 620 : mode == "tasks" ? 300 : mode == "plans" ? 215 : 120;
    int brightest = 0;
    // One row of pixels is scanned across the window and the brightest kept, so the check does not
    // depend on exactly where along the row the lit part begins.
    for (float x = 100; x < 1300; x += 1) {
      const auto p = window_test::pixel(*shot, x, y);
      brightest = std::max(brightest, p.r + p.g + p.b);
    }
    // The three channels are added up, with 765 for white. 120 is an average of 40 to a channel: a
    // window that stayed black or near black fails, whatever the colour of the part that should be
    // lit.
    EXPECT_GT(brightest, 120) << mode;
  }
}

}  // namespace

}  // namespace remote_workspace_page_test
