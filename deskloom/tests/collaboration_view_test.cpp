// The collaboration views in headless frames: route saving and rule commits, the participants of
// a remote document, the topology, destination picking, the rule editor and the agent card with
// its confirmation timeout on a clock the test moves.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <chrono>
#include <set>

#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "frame_picture.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace collaboration_view_test {

namespace {

namespace cv = collaboration_view;
namespace graph = collaboration_graph;
using base::AgentId;
using base::GroupId;
using graph::Link;
using graph::LinkKind;
using graph::LinkRule;
using graph::RuleTrigger;
using graph::Specialty;

// The stranger is left out of people(), so a link to agent 9 names someone with no room and no
// robot. The refused-route and topology cases rest on that.
constexpr AgentId ada{1}, bo{2}, cy{3}, stranger{9};

// Each person carries two numbers that must not be mixed up: the agent (1 to 3), which links and
// specialties name, and the robot's id (64 to 66), which canvas clicks and topology routes name.
// Ada and Bo share group 10 while Cy sits in 11, which lets a placement name the wrong room.
std::vector<cv::Participant> people() {
  return {{"Ada", "Core", ada, 64, GroupId(10)}, {"Bo", "Core", bo, 65, GroupId(10)}, {"Cy", "Lab", cy, 66, GroupId(11)}};
}

// Links compare by their whole value, label included, so a test that expects a named route has to
// pass the label here as well.
Link handoff(AgentId from, AgentId to, std::optional<Specialty> a = {}, std::optional<Specialty> b = {},
             std::string label = "") {
  return Link{from, to, std::move(label), LinkKind::Handoff, a, b};
}

// The agent is left empty because the route, rule and pick code is given data for a whole view.
// Tests that draw a card must set it themselves, and start_pick does so on its own copy.
cv::CardData page(graph::Graph g, std::string revision = "r1") {
  return cv::CardData{"local:7", std::move(g), std::move(revision), people(), AgentId(), true};
}

// The reference points into the action, so the action must outlive it. An action of another kind
// makes std::get throw, which fails the test.
const graph::Graph& graph_of(const cv::Action& action) {
  return std::get<workspace_commands::Collaboration>(action).graph;
}

// --- route saving ---

TEST(CollaborationRoutes, SaveRouteBuildsAddsAndReplacesRoutes) {
  graph::Graph g;
  g.specialties = {{ada, {Specialty::Builder}}, {bo, {Specialty::Reviewer, Specialty::Explorer}}};
  const Link review = handoff(ada, bo, Specialty::Builder, Specialty::Reviewer);
  // The second link is there for the refusals below: a collaborate route from Ada to Cy without
  // roles, which an edited route can be steered onto.
  g.links = {review, Link{ada, cy, "", LinkKind::Collaborate, {}, {}}};
  g.rules = {LinkRule{review, "Check it", RuleTrigger::WorkReady, 2}};

  // Editing Builder → Reviewer into Builder → Explorer carries the rule and drops the old route.
  graph::Graph edited = g;
  // The editor holds the target, the label, the route being edited, the direction and then the
  // role at each end, the card's agent first. Direction 1 hands off from Ada to Bo, and the spaces
  // around the label are trimmed before it is stored.
  cv::RouteEditor route{bo, "  Explore  ", review, 1, Specialty::Builder, Specialty::Explorer};
  ASSERT_TRUE(cv::save_route(edited, route, ada, people()));
  const Link explore = handoff(ada, bo, Specialty::Builder, Specialty::Explorer, "Explore");
  EXPECT_EQ(edited.links.back(), explore);
  EXPECT_EQ(std::count(edited.links.begin(), edited.links.end(), review), 0);
  ASSERT_EQ(edited.rules.size(), 1u);
  EXPECT_EQ(edited.rules[0].link, explore);
  EXPECT_EQ(edited.rules[0].text, "Check it");

  // Saving an unchanged edited route moves it last.
  graph::Graph same = g;
  // The edited route is taken out before the duplicate check, otherwise it would collide with
  // itself. It is then appended, so the Ada to Cy link moves to the front.
  ASSERT_TRUE(cv::save_route(same, cv::RouteEditor{bo, "", review, 1, Specialty::Builder, Specialty::Reviewer}, ada,
                             people()));
  EXPECT_EQ(same.links, (std::vector<Link>{g.links[1], review}));

  // Direction 2 hands off from the target to the card's agent: the roles change ends too.
  graph::Graph received = g;
  // A label of spaces alone is stored as empty. The Builder given first is still Ada's role, so it
  // lands on the receiving end of the stored link. The existing Ada to Bo route does not count as
  // a duplicate because the direction differs.
  ASSERT_TRUE(cv::save_route(received, cv::RouteEditor{bo, "   ", {}, 2, Specialty::Builder, Specialty::Explorer},
                             ada, people()));
  EXPECT_EQ(received.links.back(), handoff(bo, ada, Specialty::Explorer, Specialty::Builder, ""));

  // The card's own agent belongs even when it is not among the participants.
  graph::Graph outsider;
  ASSERT_TRUE(cv::save_route(outsider, cv::RouteEditor{ada, "", {}, 0, {}, {}}, stranger, people()));

  struct Refused {
    const char* name;
    cv::RouteEditor route;
    AgentId card;
    const char* sentence;
  };
  // The duplicate case has the label "x" where the stored route has none, so a label does not make
  // a route different. In the third case the review route is edited to Cy in direction 0 without
  // roles, which equals the other stored link; being edited excuses a route from matching itself,
  // not from matching another.
  const Refused refused[] = {
      {"no target", cv::RouteEditor{}, ada, "Choose another agent"},
      {"duplicate", cv::RouteEditor{bo, "x", {}, 1, Specialty::Builder, Specialty::Reviewer}, ada,
       "This role-to-role route already exists"},
      {"edited onto another route", cv::RouteEditor{cy, "", review, 0, {}, {}}, ada,
       "This role-to-role route already exists"},
      {"stranger", cv::RouteEditor{stranger, "", {}, 0, {}, {}}, ada, "Both linked agents must belong to this workspace"},
  };
  for (const Refused& c : refused) {
    // A fresh copy for each case shows that a refusal changes nothing: even where a route is being
    // edited, the old one must still be in the graph when the save fails.
    graph::Graph copy = g;
    auto saved = cv::save_route(copy, c.route, c.card, people());
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.sentence) << c.name;
    EXPECT_EQ(copy, g) << c.name;
  }
}

// Editing replaces one link by another and leaves the count at the limit, so it has to pass where
// an addition fails.
TEST(CollaborationRoutes, AFullGraphRefusesANewRouteButTakesAnEditedOne) {
  graph::Graph full;
  // Nine role choices, with no role among them, give 81 pairs for each ordered pair of agents.
  // Five agents make 20 such pairs and so 1620 possible routes, enough to reach 1024 without a
  // duplicate. The size check in the loop stops there.
  const std::optional<Specialty> roles[9] = {std::nullopt,       Specialty::Orchestrator, Specialty::Planner,
                                             Specialty::Builder, Specialty::Writer,       Specialty::Reviewer,
                                             Specialty::Explorer, Specialty::Watcher,     Specialty::Advisor};
  const AgentId agents[5] = {ada, bo, cy, AgentId(4), AgentId(5)};
  std::vector<cv::Participant> everyone = people();
  everyone.push_back({"Di", "Lab", AgentId(4), 67, GroupId(11)});
  everyone.push_back({"Ed", "Lab", AgentId(5), 68, GroupId(11)});
  for (AgentId from : agents)
    for (AgentId to : agents)
      for (const auto& a : roles)
        for (const auto& b : roles)
          if (from != to && full.links.size() < graph::max_graph_links) full.links.push_back(handoff(from, to, a, b));
  ASSERT_EQ(full.links.size(), 1024u);
  graph::Graph copy = full;
  // Direction 0 asks for a collaborate route and the full graph holds handoffs alone, so this is
  // no duplicate and the refusal comes from the limit.
  auto added = cv::save_route(copy, cv::RouteEditor{bo, "", {}, 0, {}, {}}, ada, everyone);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Limit: 512 agents and 1024 collaboration links per workspace");
  // The first link the loops build runs from Ada to Bo with no role at either end, which is just
  // what the editor below describes apart from its label. It is copied because saving changes the
  // list it came from.
  const Link first = full.links.front();
  EXPECT_TRUE(cv::save_route(copy, cv::RouteEditor{bo, "renamed", first, 1, {}, {}}, ada, everyone));
  EXPECT_EQ(copy.links.back().label, "renamed");
}

// The commit does not write into the card: it returns an action holding the whole changed graph
// and the revision it was based on, which the host compares with its own before saving.
TEST(CollaborationRoutes, CommitRuleStoresOneRulePerRouteAgainstTheCardsRevision) {
  graph::Graph g;
  const Link route = handoff(ada, bo);
  g.links = {route, handoff(bo, cy)};
  g.rules = {LinkRule{route, "old", RuleTrigger::Approved, std::nullopt}, LinkRule{g.links[1], "", RuleTrigger::Blocked, 3}};
  const cv::CardData card = page(g);
  // The editor remembers the view key and the revision it was opened at. Both have to match the
  // card at commit time, or the draft could overwrite a rule its user has not seen.
  cv::RuleEditor editor{card.key, "r1", LinkRule{route, "new", RuleTrigger::WorkReady, 5}, {}, {}};

  auto action = cv::commit_rule(card, editor);
  ASSERT_TRUE(action) << action.error();
  const auto& whole = std::get<workspace_commands::Collaboration>(*action);
  EXPECT_EQ(whole.expected_revision, "r1");
  ASSERT_EQ(whole.graph.rules.size(), 2u);
  // The old rule for the same link is removed and the draft appended, so there are still two rules
  // and Bo's rule for Cy moves to the front.
  EXPECT_EQ(whole.graph.rules.back(), editor.draft);
  EXPECT_EQ(whole.graph.rules.front().link, g.links[1]);

  struct Case {
    const char* name;
    std::function<void(cv::CardData&, cv::RuleEditor&)> change;
    const char* sentence;
  };
  // One sentence serves three causes, a moved revision, a read-only view and an editor from
  // another view, since the user's way out is the same for each: reopen the link.
  const char* stale = "Workspace changed or editing access is unavailable. Reopen the link to edit its current rule.";
  const Case cases[] = {
      {"revision moved on", [](cv::CardData& c, cv::RuleEditor&) { c.revision = "r2"; }, stale},
      {"not editable", [](cv::CardData& c, cv::RuleEditor&) { c.editable = false; }, stale},
      {"other view", [](cv::CardData&, cv::RuleEditor& e) { e.key = "remote:x"; }, stale},
      {"route gone", [](cv::CardData& c, cv::RuleEditor&) { c.graph.links.erase(c.graph.links.begin()); },
       "This link no longer exists."},
      {"attempts", [](cv::CardData&, cv::RuleEditor& e) { e.draft.max_attempts = 0; },
       "Attempt limit must be between 1 and 100"},
  };
  for (const Case& c : cases) {
    // Card and editor are both copied from the valid pair, so each case differs from a commit that
    // succeeds in one respect, and the sentence can be put down to that.
    cv::CardData changed = card;
    cv::RuleEditor edited = editor;
    c.change(changed, edited);
    auto refused = cv::commit_rule(changed, edited);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.sentence) << c.name;
  }
}

TEST(CollaborationRoutes, RemotePeopleReadTheCampusRoomsOfTheDocument) {
  // Rooms are matched with names and group ids by position. The second entry is no list and is
  // skipped, yet it keeps its place, so Cy at index 2 gets group id 12; the name there is a
  // number, so his room name stays empty. Lost is dropped because the group id at index 3 is not a
  // number, and the two bad entries beside Ada go for a negative agent and a missing name.
  auto document = base::json::parse(R"({
    "campus": [
      [{"agent": 1, "id": 64, "name": "Ada"}, {"agent": -1, "id": 65, "name": "Neg"}, {"agent": 2, "id": 66}],
      "not a room",
      [{"agent": 3, "id": 67, "name": "Cy"}],
      [{"agent": 4, "id": 68, "name": "Lost"}]
    ],
    "workspace": {"groups": ["Core", "Gone", 5, "Far"], "group_ids": [10, 11, 12, "x"]}
  })");
  ASSERT_TRUE(document);
  const std::vector<cv::Participant> expected = {{"Ada", "Core", ada, 64, GroupId(10)},
                                                 {"Cy", "", cy, 67, GroupId(12)}};
  EXPECT_EQ(cv::remote_people(*document), expected);
  EXPECT_TRUE(cv::remote_people(base::json::Value(nullptr)).empty());
}

// The topology translates agents into robot ids for the campus to draw. A route with an end that
// has no robot cannot be drawn and is left out.
TEST(CollaborationRoutes, TopologyKeepsSeatedRoutesAndNumbersTheirCaptions) {
  graph::Graph g;
  g.specialties = {{bo, {Specialty::Reviewer, Specialty::Planner}}};
  const Link away = handoff(ada, stranger);
  const Link kept = handoff(ada, bo, {}, Specialty::Reviewer);
  g.links = {away, kept};
  g.rules = {LinkRule{kept, "go", RuleTrigger::WorkReady, 3}};
  g.positions = {{ada, graph::Placement{GroupId(10), 5, 7}}, {cy, graph::Placement{GroupId(10), 1, 1}}};
  const campus::Topology t = cv::topology(g, people());
  ASSERT_EQ(t.routes.size(), 1u);
  EXPECT_EQ(t.routes[0], (campus::Route{kept, 64, 65, true}));
  // The caption is keyed by the position in the topology's routes, not in the graph's links. The
  // kept route is link 1 in the graph but route 0 here, because the one to the stranger was
  // dropped; using the graph's index would caption the wrong line.
  EXPECT_EQ(t.rule_captions, (std::map<std::size_t, std::string>{{0, g.rules[0].caption()}}));
  // Cy's placement names another room and is ignored.
  EXPECT_EQ(t.placements, (std::map<std::uint64_t, campus::DeskPosition>{{64, campus::desk_position(5, 7)}}));
  EXPECT_EQ(t.participants, (std::set<std::uint64_t>{64, 65, 66}));
  // Reviewer was given first, yet Planner comes first in both the summary and the role numbers:
  // they follow the order of the specialties, where Planner is 1 and Reviewer is 4. Ada and Cy
  // have no specialties and so no entry.
  EXPECT_EQ(t.summaries, (std::map<std::size_t, std::string>{{65, "Planner + Reviewer"}}));
  EXPECT_EQ(t.roles, (std::map<std::uint64_t, std::vector<std::uint8_t>>{{65, {1, 4}}}));
}

// --- frames ---

class CollaborationFrames : public ::testing::Test {
 protected:
  // What the views remember between frames lives in this host's context. Each test gets its own
  // fixture and so starts with that memory empty.
  gui::HeadlessHost host{1280, 800};
  gui::Memory& memory() { return host.context().memory(); }

  // Null means that no pick is under way. A frame can remove the entry, so the tests look it up
  // again after each one rather than hold the pointer.
  cv::CanvasPick* pick() { return memory().find<cv::CanvasPick>(cv::pick_entry()); }

  // Puts the pick straight into memory instead of pressing the card's button. The pick keeps a
  // copy of the card data, whose key and revision are later compared with the view being drawn;
  // that is how a stale pick is noticed.
  void start_pick(const cv::CardData& from, unsigned direction, std::optional<Specialty> role = {}) {
    cv::CardData card = from;
    card.agent = ada;
    memory().put(cv::pick_entry(), cv::CanvasPick{card, cv::RouteEditor{{}, "", {}, direction, role, {}}, {}});
  }

  // Runs a single frame. The click is given as a robot's id, and an empty result means that
  // nothing was saved, whether the pick still waits, was refused or has ended: callers tell these
  // apart with pick().
  std::optional<cv::Action> picked(const cv::CardData& at, std::optional<std::uint64_t> clicked = {}) {
    std::optional<cv::Action> action;
    host.frame([&] { action = cv::picked(at, clicked); });
    return action;
  }
};

TEST_F(CollaborationFrames, DestinationPickingSavesOnAClickOrAfterTheRoleIsChosen) {
  graph::Graph g;
  g.specialties = {{bo, {Specialty::Reviewer, Specialty::Explorer}}, {cy, {Specialty::Builder}}};
  const cv::CardData at = page(g);
  // A half-filled route editor is planted for Ada's card so that its removal can be seen once the
  // pick is saved. Left in place, it would offer Bo and the old label for the next route.
  memory().put(cv::card_entry(cv::card_identity(ada), "route-editor"), cv::RouteEditor{bo, "kept", {}, 1, {}, {}});

  // The source's own robot: nothing chosen, the pick goes on waiting.
  start_pick(at, 1, Specialty::Planner);
  EXPECT_FALSE(picked(at, 64));
  ASSERT_TRUE(pick());
  EXPECT_FALSE(pick()->route.target);

  // Two specialties: the destination is chosen and the role is asked for.
  EXPECT_FALSE(picked(at, 65));
  ASSERT_TRUE(pick());
  EXPECT_EQ(pick()->route.target, bo);
  EXPECT_FALSE(pick()->route.to_role);
  EXPECT_FALSE(picked(at));
  EXPECT_TRUE(pick());

  // One specialty: saved at once with that role, the card's route editor starts afresh.
  auto saved = picked(at, 66);
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::get<workspace_commands::Collaboration>(*saved).expected_revision, "r1");
  EXPECT_EQ(graph_of(*saved).links, (std::vector<Link>{handoff(ada, cy, Specialty::Planner, Specialty::Builder)}));
  EXPECT_FALSE(pick());
  EXPECT_FALSE(memory().find<cv::RouteEditor>(cv::card_entry(cv::card_identity(ada), "route-editor")));

  // No specialties: the far end has no role. Direction 0 makes a collaborate route.
  graph::Graph bare;
  const cv::CardData plain = page(bare);
  start_pick(plain, 0);
  auto collaborate = picked(plain, 65);
  ASSERT_TRUE(collaborate);
  EXPECT_EQ(graph_of(*collaborate).links, (std::vector<Link>{Link{ada, bo, "", LinkKind::Collaborate, {}, {}}}));
}

TEST_F(CollaborationFrames, ARefusedSaveKeepsThePickAndItsMessageUntilTheNextClick) {
  graph::Graph g;
  // Bo has no specialties on this page, so a click on him would make exactly this link and is
  // refused as a duplicate.
  g.links = {handoff(ada, bo)};
  const cv::CardData at = page(g);
  start_pick(at, 1);
  EXPECT_FALSE(picked(at, 65));
  ASSERT_TRUE(pick());
  EXPECT_EQ(pick()->message, "This role-to-role route already exists");
  EXPECT_EQ(pick()->route.target, bo);
  // A click on the source's own robot chooses nothing, but it still counts as a click and clears
  // the old message.
  EXPECT_FALSE(picked(at, 64));
  ASSERT_TRUE(pick());
  EXPECT_EQ(pick()->message, "");
}

TEST_F(CollaborationFrames, AStaleOrForeignPickEndsAndAClickWithoutAPickIsDiscarded) {
  graph::Graph g;
  const cv::CardData at = page(g);
  struct Case {
    const char* name;
    std::function<void(cv::CardData&)> change;
  };
  const Case cases[] = {
      {"new revision", [](cv::CardData& c) { c.revision = "r2"; }},
      {"other view", [](cv::CardData& c) { c.key = "remote:far"; }},
      {"not editable", [](cv::CardData& c) { c.editable = false; }},
  };
  for (const Case& c : cases) {
    // Each case begins with a valid pick made from the unchanged page. A click on Bo would save a
    // route into the empty graph, so an empty result shows that the mismatch was noticed before
    // the click was used.
    start_pick(at, 1);
    cv::CardData changed = at;
    c.change(changed);
    EXPECT_FALSE(picked(changed, 65)) << c.name;
    EXPECT_FALSE(pick()) << c.name;
  }
  // The source left the rooms: the banner step removes the pick.
  start_pick(at, 1);
  cv::CardData without = at;
  without.participants.erase(without.participants.begin());
  campus::Topology t;
  host.frame([&] { cv::prepare_pick(without, t); });
  EXPECT_FALSE(pick());

  // This click arrives while no pick is under way. The frame after it must use it up: if it stayed
  // recorded, the pick begun next would take Bo as its target without the user choosing him.
  host.frame([&] { cv::record_canvas_click(65); });
  EXPECT_FALSE(picked(at));
  start_pick(at, 1);
  EXPECT_FALSE(picked(at));
  ASSERT_TRUE(pick());
  EXPECT_FALSE(pick()->route.target);
}

TEST_F(CollaborationFrames, PreparePickGivesTheCampusItsHintAndEscapeCancels) {
  graph::Graph g;
  const cv::CardData at = page(g);
  for (unsigned direction : {0u, 1u, 2u}) {
    start_pick(at, direction);
    campus::Topology t = cv::topology(g, at.participants);
    host.frame([&] { cv::prepare_pick(at, t); });
    EXPECT_EQ(t.editor_key, "local:7");
    ASSERT_TRUE(t.pick);
    // The source is robot 64 and the other two can be clicked. The two flags tell direction 0 and
    // direction 2 apart, and both are false for a plain handoff.
    EXPECT_EQ(*t.pick, (campus::RoutePick{64, {65, 66}, direction == 0, direction == 2}));
    // The topology had listed all three robots here; the list is emptied while a pick is under
    // way.
    EXPECT_TRUE(t.participants.empty());
    host.frame([&] { EXPECT_TRUE(cv::picking("local:7")); EXPECT_FALSE(cv::picking("local:8")); });
  }
  // The pick of the last loop round is still open. The key is held during the frame, and the
  // topology for that same frame must already come without a hint.
  host.key(gui::Key::Escape, true);
  campus::Topology t;
  host.frame([&] { cv::prepare_pick(at, t); });
  host.key(gui::Key::Escape, false);
  EXPECT_FALSE(pick());
  EXPECT_FALSE(t.pick);
}

TEST_F(CollaborationFrames, TheRuleEditorOpensReloadsWhileUntouchedAndClosesForAnotherView) {
  graph::Graph g;
  const Link route = handoff(ada, bo, Specialty::Builder, Specialty::Reviewer);
  g.links = {route};
  cv::CardData at = page(g);
  // Looked up anew on each call, because drawing can create the editor or remove it.
  auto editor = [&] { return memory().find<cv::RuleEditor>(cv::rule_editor_entry()); };
  auto draw = [&](const cv::CardData& data) {
    std::optional<cv::Action> action;
    host.frame([&] { action = cv::link_rules(data); });
    return action;
  };

  // Requests for another view or a route that is not stored are dropped.
  host.frame([&] { cv::request_rules("local:8", route); });
  draw(at);
  EXPECT_FALSE(editor());
  // The stored route runs the other way and has roles, so this link matches nothing and there is
  // no rule to edit.
  host.frame([&] { cv::request_rules("local:7", handoff(bo, ada)); });
  draw(at);
  EXPECT_FALSE(editor());

  host.frame([&] {
    cv::request_rules("local:7", route);
    // The request counts as editing within its own frame, before link_rules has drawn the editor.
    EXPECT_TRUE(cv::editing_rules("local:7"));
  });
  draw(at);
  ASSERT_TRUE(editor());
  // No rule is stored for the route yet, so the draft starts from the default one for a handoff.
  EXPECT_EQ(editor()->draft, graph::Graph::default_handoff_rule(route));
  host.frame([&] {
    EXPECT_EQ(cv::selected_link("local:7"), route);
    EXPECT_FALSE(cv::selected_link("local:8"));
  });

  // A save elsewhere: the untouched editor shows the new stored rule at the new revision.
  at.graph.rules = {LinkRule{route, "stored", RuleTrigger::Blocked, 4}};
  at.revision = "r2";
  draw(at);
  EXPECT_EQ(editor()->draft, at.graph.rules[0]);
  EXPECT_EQ(editor()->revision, "r2");

  // An edited draft is never reloaded: the commit then refuses.
  editor()->draft.text = "mine";
  at.graph.rules[0].text = "changed again";
  at.revision = "r3";
  draw(at);
  EXPECT_EQ(editor()->draft.text, "mine");
  EXPECT_EQ(editor()->revision, "r2");
  EXPECT_FALSE(cv::commit_rule(at, *editor()));

  cv::CardData other = at;
  other.key = "remote:far";
  draw(other);
  EXPECT_FALSE(editor());
}

TEST(CollaborationRules, ChoosingATriggerReplacesOnlyStandardText) {
  // Text counts as standard when it is empty or equals the description of the current trigger.
  // That is why the second choice below may replace what the first one filled in, while the user's
  // own words stay and just the trigger changes.
  LinkRule draft{handoff(ada, bo), "", RuleTrigger::Custom, 3};
  cv::choose_trigger(draft, RuleTrigger::Approved);
  EXPECT_EQ(draft.text, cv::trigger_description(RuleTrigger::Approved));
  cv::choose_trigger(draft, RuleTrigger::Blocked);
  EXPECT_EQ(draft.text, cv::trigger_description(RuleTrigger::Blocked));
  EXPECT_EQ(draft.trigger, RuleTrigger::Blocked);
  draft.text = "Pass it on with the logs";
  cv::choose_trigger(draft, RuleTrigger::WorkReady);
  EXPECT_EQ(draft.text, "Pass it on with the logs");
  EXPECT_EQ(draft.trigger, RuleTrigger::WorkReady);
}

// The card's eight icons start at the cursor, 42 points square and 3 apart in a wide window.
class CollaborationCard : public CollaborationFrames {
 protected:
  // Time moves when a test advances it, so the ten-second limit is checked to the millisecond
  // without waiting.
  base::TestClock clock;

  // A click is spread over several frames and the card returns its action in one of them, so an
  // empty result from a later frame must not erase it. Icon centres lie 45 apart: Builder, number
  // 2, is pressed at x = 40 + 90 + 21 = 151. The mouse then leaves so that no hover reaches later
  // frames.
  std::optional<cv::Action> click_role(const cv::CardData& data, int role) {
    std::optional<cv::Action> action;
    auto draw = [&] {
      ImGui::SetCursorScreenPos(ImVec2(40, 40));
      if (auto got = cv::card(data, clock)) action = got;
    };
    host.click(40 + role * 45 + 21, 61, draw);
    host.move_mouse(-10, -10);
    host.frame(draw);
    return action;
  }

  std::optional<cv::Action> show(const cv::CardData& data) {
    std::optional<cv::Action> action;
    host.frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(40, 40));
      action = cv::card(data, clock);
    });
    return action;
  }

  // The card must have been drawn once before this is called, since that creates the entry being
  // dereferenced.
  const cv::CardDraft& draft() { return *memory().find<cv::CardDraft>(cv::card_identity(ada)); }
};

TEST_F(CollaborationCard, OneChangeAtATimeConfirmedByTheNextRevision) {
  graph::Graph g;
  g.specialties = {{ada, {Specialty::Builder}}};
  cv::CardData data = page(g);
  data.agent = ada;
  EXPECT_FALSE(show(data));

  // Ada already is a Builder, so this toggle removes the role and the action carries an empty
  // list.
  auto first = click_role(data, static_cast<int>(Specialty::Builder));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, cv::Action(workspace_commands::AgentSpecialties{1, {}, "r1"}));
  // A second toggle while the first is pending waits.
  EXPECT_FALSE(click_role(data, static_cast<int>(Specialty::Planner)));

  // The workspace applied the first change: the waiting one leaves with the new revision.
  data.graph.specialties.clear();
  data.revision = "r2";
  auto second = show(data);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, cv::Action(workspace_commands::AgentSpecialties{1, {Specialty::Planner}, "r2"}));

  // A change by someone else while an edit is unsent resets the card to the new graph.
  data.graph.specialties = {{ada, {Specialty::Planner}}};
  data.revision = "r3";
  EXPECT_FALSE(show(data));
  data.graph.specialties = {{ada, {Specialty::Writer}}};
  data.revision = "r4";
  EXPECT_FALSE(show(data));
  EXPECT_EQ(draft().graph, data.graph);
  EXPECT_EQ(draft().notice, "");
}

TEST_F(CollaborationCard, AnUnconfirmedChangeGivesUpAfterTenSeconds) {
  graph::Graph g;
  cv::CardData data = page(g);
  data.agent = ada;
  ASSERT_TRUE(click_role(data, static_cast<int>(Specialty::Reviewer)));
  // At exactly ten seconds the change is still pending; one millisecond later it is given up and
  // the draft returns to the workspace's graph.
  clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(show(data));
  ASSERT_TRUE(draft().pending);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(show(data));
  EXPECT_FALSE(draft().pending);
  EXPECT_EQ(draft().graph, data.graph);
  EXPECT_EQ(draft().notice, "Changes were not confirmed. Check the command result and try again.");

  // A read-only card never sends anything.
  cv::CardData viewer = data;
  viewer.editable = false;
  viewer.agent = bo;
  std::optional<cv::Action> none;
  host.click(40 + 4 * 45 + 21, 61, [&] {
    ImGui::SetCursorScreenPos(ImVec2(40, 40));
    if (auto got = cv::card(viewer, clock)) none = got;
  });
  EXPECT_FALSE(none);
}


// The frame as a picture, to be looked at, where LOOMHALL_SWEEP_SHOTS names a folder.
void popup_shot(gui::HeadlessHost& host, const std::string& name) {
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) frame_picture::write(host, std::string(shots) + "/" + name + ".png");
}

// The result points into the recording, so the recording must be kept in a variable while it is
// used. Entries without an id are skipped, and of several equal labels the first is returned.
const layout_probe::Item* find_item(const layout_probe::Recording& r, const std::string& label) {
  for (const auto& item : r.items)
    if (item.id != 0 && item.label == label) return &item;
  return nullptr;
}

// The place of the card's "Links" button in the recording.
std::optional<ImRect> links_button(const layout_probe::Recording& r) {
  // The label is matched by its beginning because the rest of it varies. The rectangle is returned
  // by value, so a temporary recording may be passed in.
  for (const auto& item : r.items)
    if (item.id != 0 && item.label.starts_with("Links · ")) return item.rect;
  return std::nullopt;
}

bool links_open(gui::HeadlessHost& host) {
  // Called between frames, so the host's context has to be made current first. Any open pop-up
  // counts, and the one these tests open is the card's.
  ImGui::SetCurrentContext(host.context().imgui());
  return GImGui->OpenPopupStack.Size > 0;
}

// The "Links" pop-up of a card at the right of a 960-wide window, reopened after one of its routes
// was removed, keeps its width inside the window with every direction tile in it: it once took
// the width it had grown to, wider each time, with "Hand off" and "Receive" past the window's edge.
TEST(CollaborationCardPopup, ReopenedAfterARemoveItStaysInsideTheWindow) {
  gui::HeadlessHost host(960, 600);
  graph::Graph g;
  g.specialties = {{ada, {Specialty::Builder}}, {bo, {Specialty::Reviewer}}};
  g.links = {handoff(ada, bo, Specialty::Builder, Specialty::Reviewer, "Plan review"),
             Link{cy, ada, "", LinkKind::Collaborate, {}, {}}};
  cv::CardData data = page(g);
  data.agent = ada;
  // The card takes x from 600 to 940, which leaves 20 points to the window's edge, so a pop-up
  // that grows to the right soon passes it. The card's action is dropped: the page keeps both
  // routes at r1 even after the remove.
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(600, 60));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(340);
    ImGui::Dummy(ImVec2(340, 0));
    cv::card(data);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  };
  auto record = [&] {
    layout_probe::start();
    host.frame(draw);
    return layout_probe::stop();
  };
  auto texts_inside = [&](const layout_probe::Recording& r, const std::string& when) {
    for (const char* caption : {"Collaborate", "Hand off", "Receive"}) {
      // Without this flag a caption that was not drawn at all would pass, as no rectangle would be
      // compared.
      bool seen = false;
      for (const auto& t : r.texts) {
        if (t.text != caption) continue;
        seen = true;
        EXPECT_LE(t.rect.Max.x, 960.0f) << caption << " " << when;
        EXPECT_GE(t.rect.Min.x, 0.0f) << caption << " " << when;
      }
      EXPECT_TRUE(seen) << caption << " " << when;
    }
  };
  auto popup_inside = [&](const std::string& when) {
    // Several frames go by first, since a width that feeds on its own last value shows itself only
    // after some repeats.
    for (int i = 0; i < 4; ++i) host.frame(draw);
    const layout_probe::Recording r = record();
    const layout_probe::Item* choose = find_item(r, "Choose target on canvas");
    ASSERT_TRUE(choose) << when;
    const ImRect popup = choose->window->Rect();
    EXPECT_GE(popup.Min.x, 0.0f) << when;
    EXPECT_LE(popup.Max.x, 960.0f) << when;
    EXPECT_LE(choose->rect.Max.x, 960.0f) << when;
    texts_inside(r, when);
  };
  // The button pressed as the user presses it.
  auto press_links = [&] {
    // The button is searched for on each press, as its place may have changed since the last one.
    const std::optional<ImRect> button = links_button(record());
    ASSERT_TRUE(button);
    host.click(button->GetCenter().x, button->GetCenter().y, draw);
    host.move_mouse(-10, -10);
  };

  host.frame(draw);
  press_links();
  popup_inside("when first open");
  const layout_probe::Recording shown = record();
  const layout_probe::Item* remove = find_item(shown, "Remove");
  ASSERT_TRUE(remove);
  host.click(remove->rect.GetCenter().x, remove->rect.GetCenter().y, draw);
  host.move_mouse(-10, -10);
  popup_inside("after the remove");
  // Closed and opened again with the "Links" button.
  press_links();
  for (int i = 0; i < 3; ++i) host.frame(draw);
  EXPECT_FALSE(links_open(host)) << "the button closes the pop-up";
  press_links();
  popup_inside("when reopened");
  popup_shot(host, "8a-960x600");
}

// The "Links" pop-up, opened with its button at each place a card takes in the window, lies
// inside the window beside the button, below it or above it as the room is, no taller than that
// room and scrolling beyond it, with every control reached with the wheel; a click outside it, a
// click on its button and Escape each close it for good, and the window takes the next click and
// the keys typed after it. It once opened itself again every frame while nothing else took a click
// or a key, and ran past the window's bottom with its last controls out of reach.
TEST(CollaborationCardPopup, ClosesAsEveryPopUpDoesAndLiesInsideTheWindow) {
  struct Case {
    const char* name;
    float width, height;
    ImVec2 card;  // where the card is drawn
    int routes;
  };
  const Case cases[] = {
      {"960×600, card at the top right", 960, 600, {600, 60}, 0},
      {"960×600, card at the top right with routes", 960, 600, {600, 60}, 2},
      {"960×600, card at the middle with routes", 960, 600, {600, 260}, 2},
      {"960×600, card near the bottom", 960, 600, {40, 470}, 1},
      {"1280×720, card at the top right with routes", 1280, 720, {900, 120}, 2},
      {"1280×720, card at the top left", 1280, 720, {40, 40}, 0},
  };
  enum class Close { Outside, Button, Escape };
  const std::pair<Close, const char*> closes[] = {
      {Close::Outside, "a click outside"}, {Close::Button, "a click on its button"}, {Close::Escape, "Escape"}};
  for (const Case& c : cases) {
    for (const auto& [close, how] : closes) {
      const std::string when = std::string(c.name) + ", closed by " + how;
      gui::HeadlessHost host(c.width, c.height);
      graph::Graph g;
      g.specialties = {{ada, {Specialty::Builder}}, {bo, {Specialty::Reviewer}}, {cy, {Specialty::Explorer}}};
      const std::vector<Link> all = {handoff(ada, bo, Specialty::Builder, Specialty::Reviewer, "Plan review"),
                                     Link{cy, ada, "", LinkKind::Collaborate, {}, {}}};
      // The number of routes is a prefix length and may not exceed the two links above.
      g.links.assign(all.begin(), all.begin() + c.routes);
      cv::CardData data = page(g);
      data.agent = ada;
      int elsewhere = 0;
      std::string typed;
      auto draw = [&] {
        ImGui::SetCursorScreenPos(c.card);
        ImGui::BeginGroup();
        ImGui::PushItemWidth(340);
        ImGui::Dummy(ImVec2(340, 0));
        cv::card(data);
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        // Another control of the window, far from the card.
        ImGui::SetCursorScreenPos(ImVec2(c.card.x < 300 ? c.width - 120 : 20, c.card.y < 300 ? c.height - 40 : 20));
        if (ImGui::Button("Elsewhere", ImVec2(100, 24))) ++elsewhere;
        ImGui::SetNextItemWidth(100);
        ImGui::InputText("##typed", &typed);
      };
      auto record = [&] {
        layout_probe::start();
        host.frame(draw);
        return layout_probe::stop();
      };
      host.frame(draw);
      const std::optional<ImRect> button = links_button(record());
      ASSERT_TRUE(button) << when;
      host.click(button->GetCenter().x, button->GetCenter().y, draw);
      host.move_mouse(-10, -10);
      for (int i = 0; i < 3; ++i) host.frame(draw);
      ASSERT_TRUE(links_open(host)) << when;

      // Inside the window, beside the button, and every control reached.
      const layout_probe::Recording opened = record();
      const layout_probe::Item* choose = find_item(opened, "Choose target on canvas");
      ASSERT_TRUE(choose) << when;
      // The button may sit in a child window that scrolls, so the bounds are taken from the root
      // window, which is the whole pop-up.
      ImGuiWindow* popup = choose->window->RootWindow;
      const ImRect rect = popup->Rect();
      EXPECT_TRUE(rect.Min.x >= 0 && rect.Min.y >= 0 && rect.Max.x <= c.width && rect.Max.y <= c.height)
          << when << ": the pop-up at " << rect.Min.x << "," << rect.Min.y << "–" << rect.Max.x << "," << rect.Max.y;
      EXPECT_TRUE(rect.Min.y >= button->Max.y || rect.Max.y <= button->Min.y) << when << ": the pop-up covers its button";
      std::set<std::string> missing = {"Choose target on canvas", "Collaborate", "Hand off", "Receive"};
      // Controls scrolled out of view are recorded too, so being in the recording is not enough: a
      // control is struck off once its full height lies in the visible part of its window, give or
      // take a point. Each round then turns the wheel one notch further over the pop-up, 30 at
      // most.
      for (int step = 0; step < 30 && !missing.empty(); ++step) {
        const layout_probe::Recording r = record();
        for (const auto& item : r.items) {
          if (item.id == 0 || !missing.contains(item.label) || item.window->RootWindow != popup) continue;
          const ImRect inner = item.window->InnerClipRect;
          if (item.rect.Min.y >= inner.Min.y - 1 && item.rect.Max.y <= inner.Max.y + 1 && item.rect.Max.x <= c.width + 1)
            missing.erase(item.label);
        }
        host.move_mouse(rect.GetCenter().x, rect.GetCenter().y);
        host.wheel(0, -1);
      }
      host.move_mouse(-10, -10);
      for (const std::string& label : missing) ADD_FAILURE() << when << ": \"" << label << "\" is out of reach";

      switch (close) {
        case Close::Outside: {
          // For a card at 600,60 this is 30,520, clear of the pop-up and also of the "Elsewhere"
          // button, whose count must still be 0 when it is pressed later.
          const ImVec2 far(c.card.x < 300 ? c.width - 30 : 30, c.card.y < 300 ? c.height - 80 : 80);
          ASSERT_FALSE(rect.Contains(far)) << when;
          host.click(far.x, far.y, draw);
          break;
        }
        case Close::Button: host.click(button->GetCenter().x, button->GetCenter().y, draw); break;
        case Close::Escape: host.tap(gui::Key::Escape, draw); break;
      }
      host.move_mouse(-10, -10);
      for (int i = 0; i < 4; ++i) {
        host.frame(draw);
        EXPECT_FALSE(links_open(host)) << when << ", frame " << i;
      }
      const layout_probe::Recording closed = record();
      const layout_probe::Item* other = find_item(closed, "Elsewhere");
      ASSERT_TRUE(other) << when;
      host.click(other->rect.GetCenter().x, other->rect.GetCenter().y, draw);
      // Exactly one: 0 would mean the click was swallowed, 2 that the closing click had also
      // landed on the button.
      EXPECT_EQ(elsewhere, 1) << when << ": the window does not take the next click";
      // And keys: a field clicked takes what is typed.
      const layout_probe::Item* field = find_item(closed, "##typed");
      ASSERT_TRUE(field) << when;
      host.click(field->rect.GetCenter().x, field->rect.GetCenter().y, draw);
      host.type_text("loom");
      // The extra frames let the typed characters reach the field before its text is compared.
      for (int i = 0; i < 2; ++i) host.frame(draw);
      EXPECT_EQ(typed, "loom") << when << ": the window does not take keys";
    }
  }
}

// The card with its pop-up and the link details panel in a real window, probed by pixel.
TEST(CollaborationWindow, TheCardsPopupAndTheLinkDetailsPanelInARealWindow) {
  if (!window_test::have("Xvfb") || !window_test::have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  // mkdtemp writes the folder's real name over the six X's, so this has to be a writable array and
  // not a string literal.
  char pattern[] = "/tmp/loomhall-collaboration-XXXXXX";
  const std::filesystem::path out = mkdtemp(pattern);
  const window_test::XvfbRun run =
      window_test::run({std::string(build_paths::binary_dir()) + "/collaboration_window", out.string()},
                       {}, std::chrono::seconds(120));
  ASSERT_EQ(run.code, 0) << "the window did not close by itself";
  auto card = window_test::picture(out / "card.png");
  auto details = window_test::picture(out / "details.png");
  ASSERT_TRUE(card);
  ASSERT_TRUE(details);
  std::istringstream fields(window_test::slurp(out / "layout"));
  std::string kind, popup, how;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The layout is one run of fields: the kind, the panel's four edges, a field for the pop-up and
  // how that ended. Fields that cannot be read leave the strings empty, and the comparisons below
  // then fail.
  fields >> kind >> x0 >> y0 >> x1 >> y1 >> popup >> how;
  // Opened by a click on its button and closed by a click outside it.
  EXPECT_EQ(how, "closed");
  std::error_code ignored;
  // The pictures and the layout are already in memory, so the folder can go before the next
  // assertion, which might leave the test early. The error code keeps a failed removal from
  // throwing.
  std::filesystem::remove_all(out, ignored);
  ASSERT_EQ(kind, "panel");
  // The panel opens 280 points tall on its dark ground inside the accent border.
  EXPECT_NEAR(y1 - y0, 280, 2);
  const auto inside = window_test::pixel(*details, x1 - 30, y1 - 30);
  EXPECT_TRUE(window_test::same(inside, window_test::Pixel{5, 5, 5})) << window_test::describe(inside);
  // The middle of the bottom edge, one point up, falls on the border line. The dark ground of 5,
  // 5, 5 would fail the green and blue bounds, so a missing border is noticed.
  const auto border = window_test::pixel(*details, (x0 + x1) / 2, y1 - 1);
  EXPECT_TRUE(border.g > 40 && border.b > 40 && border.r < 30) << window_test::describe(border);
}

}  // namespace

}  // namespace collaboration_view_test
