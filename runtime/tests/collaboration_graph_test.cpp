// The collaboration graph's editing steps and routing queries, its captions, and the collaboration
// context that agents' prompts carry (against golden texts).

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <functional>

#include "collaboration_graph/collaboration_graph.hpp"
#include "file_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace collaboration_graph_test {

namespace {

using file_test::read_file;
using namespace collaboration_graph;

// The trailing slash matters, because file names are appended to this string with no separator.
const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/collaboration/";

// Builds a link with the rarely needed parts defaulted: a collaboration without roles or label.
// The label is the last parameter here but the third member of Link, so the arguments can't be
// passed through in order.
Link link(std::uint64_t from, std::uint64_t to, LinkKind kind = LinkKind::Collaborate,
          std::optional<Specialty> from_role = {}, std::optional<Specialty> to_role = {}, std::string label = "") {
  return Link{AgentId(from), AgentId(to), std::move(label), kind, from_role, to_role};
}

constexpr auto Handoff = LinkKind::Handoff;
constexpr auto Collaborate = LinkKind::Collaborate;

// Agent 3 builds, agent 9 plans and reviews, and no other agent has a specialty entry. The refusal
// cases and the limit counts below rely on exactly these two entries.
Graph sample() {
  Graph g;
  g.specialties[AgentId(3)] = {Specialty::Builder};
  g.specialties[AgentId(9)] = {Specialty::Planner, Specialty::Reviewer};
  return g;
}

// Each case starts from a fresh sample graph and ends either with the link appended or with a
// refusal that changes nothing. Cases that break several rules at once pin the order of the
// checks: membership comes before the limit, and the limit before the checks on the link itself.
TEST(CollaborationGraphEditing, AddLinkRefusalsInOrder) {
  const std::string members = "Both linked agents must belong to this workspace";
  struct Case {
    std::string name;
    std::function<void(Graph&)> prepare;
    Link link;
    bool from_member = true;
    bool to_member = true;
    std::string sentence;  // empty: appended
  };
  // Fills the graph to the limit of 1024 links, whatever it held before. From an empty list the
  // pairs run from 100 and 5000 to 1123 and 6023, so none of them touches agents 3 and 9 or
  // repeats a route.
  const auto full = [](Graph& g) {
    for (std::uint64_t i = 0; g.links.size() < 1024; ++i) g.links.push_back(link(100 + i, 5000 + i));
  };
  // U+0085 takes two bytes in UTF-8, neither of them below 0x20, so a check for low bytes alone
  // would let that label pass. In the last two cases the stored link joins Builder 3 and Reviewer
  // 9: the reversed collaboration is the same route even with another label, while the reversed
  // handoff is a route of its own.
  const std::vector<Case> cases = {
      {"an outsider at the start", {}, link(3, 9), false, true, members},
      {"an outsider at the end", {}, link(3, 9), true, false, members},
      {"1024 links, even for a link that fails later", full, link(3, 3, Collaborate, {}, {}, "\t"), true, true,
       "Limit: 1024 collaboration links per workspace"},
      {"membership before the limit", full, link(3, 9), false, true, members},
      {"the same agent twice", {}, link(3, 3), true, true,
       "Choose two different agents; combine specialties on a single agent instead"},
      {"a label of 101 bytes", {}, link(3, 9, Collaborate, {}, {}, std::string(101, 'l')), true, true,
       "Link labels must be at most 100 bytes without control characters"},
      {"a label with a control character", {}, link(3, 9, Collaborate, {}, {}, "a\u0085b"), true, true,
       "Link labels must be at most 100 bytes without control characters"},
      {"a label of 100 bytes", {}, link(3, 9, Collaborate, {}, {}, std::string(100, 'l')), true, true, ""},
      {"a role the agent lacks", {}, link(9, 3, Handoff, Specialty::Builder, {}), true, true,
       "Assign each selected specialty before creating its route"},
      {"a role of an agent without specialties", {}, link(3, 4, Handoff, {}, Specialty::Builder), true, true,
       "Assign each selected specialty before creating its route"},
      {"no role", {}, link(9, 3, Handoff), true, true, ""},
      {"the same route reversed with another label",
       [](Graph& g) { g.links.push_back(link(3, 9, Collaborate, Specialty::Builder, Specialty::Reviewer, "x")); },
       link(9, 3, Collaborate, Specialty::Reviewer, Specialty::Builder), true, true,
       "This role-to-role route already exists"},
      {"the reverse handoff of a collaboration",
       [](Graph& g) { g.links.push_back(link(3, 9, Collaborate, Specialty::Builder, Specialty::Reviewer, "x")); },
       link(9, 3, Handoff, Specialty::Reviewer, Specialty::Builder), true, true, ""},
  };
  for (const Case& c : cases) {
    Graph g = sample();
    if (c.prepare) c.prepare(g);
    // Copied after the preparation, so a refusal is compared with the prepared graph and not with
    // the bare sample.
    const Graph before = g;
    auto result = g.add_link(c.link, c.from_member, c.to_member);
    if (c.sentence.empty()) {
      // A failed ASSERT leaves the whole test, so later cases don't run. The error text is read
      // only on failure, when the result does hold an error.
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(g.links.back(), c.link) << c.name;
      // Adding a link stores no rule for it; a handoff without a stored rule gets its default when
      // it is asked for.
      EXPECT_EQ(g.rules, before.rules) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.sentence) << c.name;
      EXPECT_EQ(g, before) << c.name;
    }
  }
}

// Three parts, each starting again from the sample graph: removing links, setting specialties and
// placing agents. The two limits are reached by writing to the maps directly, so the calls under
// test are the first ones to meet a full map.
TEST(CollaborationGraphEditing, RemoveSetSpecialtiesAndPlace) {
  Graph g = sample();
  const Link stored = link(3, 9, Handoff, Specialty::Builder, Specialty::Reviewer, "review it");
  // Both links join agents 3 and 9, so the removal has to tell them apart by kind and roles.
  g.links = {link(3, 9), stored};
  g.rules = {LinkRule{stored, "Check it", RuleTrigger::WorkReady, 2}};
  // Only the route key matters: the empty label finds the stored link.
  auto removed = g.remove_link(link(3, 9, Handoff, Specialty::Builder, Specialty::Reviewer));
  ASSERT_TRUE(removed) << removed.error();
  // The caller gets the stored link with its label "review it", not a copy of the argument, which
  // has no label.
  EXPECT_EQ(*removed, stored);
  EXPECT_EQ(g.links, std::vector<Link>{link(3, 9)});
  // A rule belongs to its link and goes with it. The next line shows that a link outside the graph
  // doesn't get the default rule either.
  EXPECT_TRUE(g.rules.empty());
  EXPECT_FALSE(g.handoff_rule(stored));
  EXPECT_EQ(g.remove_link(stored).error(), "Collaboration route not found");
  // Written straight into the list because add_link refuses a reversed collaboration as a
  // duplicate. Both entries now match the same route key, so the removal can't choose and must
  // leave both in place.
  g.links = {link(3, 9, Collaborate, {}, {}, "a"), link(9, 3, Collaborate, {}, {}, "b")};
  const Graph ambiguous = g;
  EXPECT_EQ(g.remove_link(link(3, 9)).error(), "Collaboration route identity is ambiguous; remove it in the inspector");
  EXPECT_EQ(g, ambiguous);

  g = sample();
  EXPECT_EQ(g.set_specialties(AgentId(3), {}, false).error(), "Selected agent is not in this workspace");
  ASSERT_TRUE(g.set_specialties(AgentId(40), {}, true));
  // Giving no specialties to an agent without an entry succeeds but must not create an empty
  // entry, which would count towards the limit.
  EXPECT_EQ(g, sample());
  // The sample's two entries and agents 100 to 609 make 512.
  for (std::uint64_t a = 100; g.specialties.size() < 512; ++a) g.specialties[AgentId(a)] = {Specialty::Writer};
  EXPECT_EQ(g.set_specialties(AgentId(99999), {Specialty::Writer}, true).error(),
            "Limit: 512 specialty entries per workspace");
  // Replacing an existing entry works at the limit because the count doesn't grow. Clearing agent
  // 9 then erases its entry, which leaves 511 and makes room for the agent refused above.
  ASSERT_TRUE(g.set_specialties(AgentId(3), {Specialty::Advisor}, true));
  ASSERT_TRUE(g.set_specialties(AgentId(9), {}, true));
  EXPECT_FALSE(g.specialties.contains(AgentId(9)));
  EXPECT_TRUE(g.set_specialties(AgentId(99999), {Specialty::Writer}, true));

  g = sample();
  EXPECT_EQ(g.place(AgentId(3), Placement{GroupId(1), 2, 3}, false).error(), "Placement target is not in this workspace room");
  // The sample has no placements, so agents 100 to 611 fill the map and agent 3 would be number
  // 513. Agent 100 already has a place and can still move, even to another group.
  for (std::uint64_t a = 100; g.positions.size() < 512; ++a) g.positions[AgentId(a)] = Placement{GroupId(1), 0, 0};
  EXPECT_EQ(g.place(AgentId(3), Placement{GroupId(1), 2, 3}, true).error(), "Limit: 512 agent placements per workspace");
  ASSERT_TRUE(g.place(AgentId(100), Placement{GroupId(2), 2, 3}, true));
  EXPECT_EQ(g.positions[AgentId(100)], (Placement{GroupId(2), 2, 3}));
}

TEST(CollaborationGraphQueries, ActiveRoutesRulesAndPeers) {
  Graph g = sample();
  const Link review = link(3, 9, Handoff, Specialty::Builder, Specialty::Reviewer);
  // The tests below use these positions: 0 is the review handoff, 1 and 2 are collaborations with
  // agent 9, 3 is a handoff without roles, and 4 needs a Writer at agent 6, who has no
  // specialties.
  g.links = {review, link(3, 9, Collaborate, Specialty::Builder, Specialty::Planner),
             link(9, 3, Collaborate, Specialty::Reviewer, Specialty::Builder, "second route"), link(5, 3, Handoff),
             link(3, 6, Collaborate, {}, Specialty::Writer)};
  EXPECT_TRUE(g.route_active(review));
  EXPECT_FALSE(g.route_active(g.links[4]));
  // Two active collaborations lead to agent 9, but the set holds it once. Agent 6 is missing
  // because its route is inactive.
  EXPECT_EQ(g.peers(AgentId(3)), (std::set<AgentId>{AgentId(9)}));
  EXPECT_TRUE(g.peers(AgentId(5)).empty());  // handoff routes make no partners

  // Effective rules: default for a handoff without a stored one, none for collaborations.
  auto rule = g.handoff_rule(review);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->trigger, RuleTrigger::WorkReady);
  EXPECT_EQ(rule->max_attempts, 3);
  EXPECT_FALSE(g.handoff_rule(g.links[1]));
  // This link isn't in the graph, so even a handoff gets no default rule.
  EXPECT_FALSE(g.handoff_rule(link(7, 8, Handoff)));
  g.rules = {LinkRule{review, "Mine", RuleTrigger::Blocked, std::nullopt}};
  EXPECT_EQ(g.handoff_rule(review)->text, "Mine");
  // The result has one rule for each of the two handoffs, in link order: the stored rule for the
  // review route, then the default for the route from 5 to 3.
  const auto all = g.handoff_rules();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "Mine");
  EXPECT_EQ(all[1].trigger, RuleTrigger::Approved);

  // Removing the reviewer role switches the route off and keeps it and its rule.
  ASSERT_TRUE(g.set_specialties(AgentId(9), {Specialty::Planner}, true));
  EXPECT_FALSE(g.route_active(review));
  EXPECT_EQ(g.links[0], review);
  EXPECT_EQ(g.rules.size(), 1u);
  EXPECT_TRUE(g.peers(AgentId(3)).contains(AgentId(9)));  // the planner route still joins them

  struct Default {
    std::optional<Specialty> from, to;
    RuleTrigger trigger;
    std::string text;
  };
  // The destination is looked at first: Reviewer to Reviewer gives WorkReady, although a Reviewer
  // as source gives ChangesRequested for the route to a Builder. The remaining pairs here fall
  // back to Approved.
  const Default defaults[] = {
      {Specialty::Reviewer, Specialty::Reviewer, RuleTrigger::WorkReady,
       "Send a submitted result to an independent reviewer; this does not accept the result."},
      {{}, Specialty::Reviewer, RuleTrigger::WorkReady,
       "Send a submitted result to an independent reviewer; this does not accept the result."},
      {Specialty::Reviewer, Specialty::Builder, RuleTrigger::ChangesRequested,
       "Return the result and review feedback to the destination when changes are requested."},
      {Specialty::Builder, Specialty::Writer, RuleTrigger::Approved,
       "Pass the reviewed result to the destination only after an accepted review."},
      {{}, {}, RuleTrigger::Approved, "Pass the reviewed result to the destination only after an accepted review."},
  };
  for (const Default& d : defaults) {
    const Link l = link(1, 2, Collaborate, d.from, d.to);  // the kind plays no part
    const LinkRule r = Graph::default_handoff_rule(l);
    EXPECT_EQ(r.link, l);
    EXPECT_EQ(r.trigger, d.trigger);
    EXPECT_EQ(r.text, d.text);
    EXPECT_EQ(r.max_attempts, 3);
  }
}

TEST(CollaborationGraphCaptions, RoutesRulesAndSummaries) {
  EXPECT_EQ(link(1, 2, Handoff, Specialty::Builder, Specialty::Reviewer).route_label(), "Builder → Reviewer");
  EXPECT_EQ(link(1, 2).route_label(), "Any role ↔ Any role");
  // The label is appended as it stands, with its blanks, so two spaces follow the dot.
  EXPECT_EQ(link(1, 2, Handoff, Specialty::Planner, Specialty::Builder, " nightly plan ").route_label(),
            "Planner → Builder ·  nightly plan ");
  EXPECT_EQ((LinkRule{link(1, 2), "", RuleTrigger::WorkReady, 3}.caption()), "Work ready · max 3");
  EXPECT_EQ((LinkRule{link(1, 2), "", RuleTrigger::Custom, std::nullopt}.caption()), "Custom draft");
  EXPECT_EQ((LinkRule{link(1, 2), "", RuleTrigger::ChangesRequested, 100}.caption()), "Changes requested · max 100");
  Graph g;
  // Written in reverse on purpose: the caption has a fixed order and doesn't follow the order of
  // assignment.
  g.specialties[AgentId(9)] = {Specialty::Reviewer, Specialty::Planner};
  g.specialties[AgentId(4)] = {};
  EXPECT_EQ(g.summary(AgentId(9)), "Planner + Reviewer");
  EXPECT_EQ(g.summary(AgentId(4)), "");
  EXPECT_EQ(g.summary(AgentId(5)), "");
}

TEST(CollaborationGraphCaptions, CollaborationContext) {
  Graph g;
  g.specialties[AgentId(7)] = {Specialty::Builder};
  g.specialties[AgentId(9)] = {Specialty::Reviewer, Specialty::Planner};
  g.specialties[AgentId(12)] = {Specialty::Explorer};
  g.specialties[AgentId(30)] = {Specialty::Planner, Specialty::Reviewer};
  const Link custom = link(9, 7, Handoff, Specialty::Reviewer, Specialty::Builder);
  const Link staged = link(7, 12, Handoff, Specialty::Builder, Specialty::Explorer, "stage two");
  // Agent 7 is an end of all six links. Agent 15 has a link but no specialties, and agent 30 has
  // specialties but no link, so the golden texts cover each half of the context alone.
  g.links = {link(7, 9, Handoff, Specialty::Builder, Specialty::Reviewer),
             link(7, 12, Collaborate, Specialty::Builder, Specialty::Explorer, "facts"),
             custom,
             link(7, 15, Handoff, Specialty::Builder, Specialty::Writer),  // 15 is no writer: not active
             link(15, 7),
             staged};
  // The first handoff, from 7 to 9, has no stored rule, so the context of agent 7 covers stored
  // and default rules together.
  g.rules = {LinkRule{custom, "Draft", RuleTrigger::Custom, 2}, LinkRule{staged, "Pass it on.", RuleTrigger::Approved, {}}};
  EXPECT_EQ(g.context(AgentId(7)), read_file(fixtures + "context_agent_7.txt"));
  EXPECT_EQ(g.context(AgentId(15)), read_file(fixtures + "context_agent_15.txt"));
  EXPECT_EQ(g.context(AgentId(30)), read_file(fixtures + "context_agent_30.txt"));
  EXPECT_EQ(g.context(AgentId(99)), "");
  // A route whose role its end no longer holds leaves the context, though it still touches the agent.
  g.specialties[AgentId(12)] = {Specialty::Watcher};
  EXPECT_EQ(g.context(AgentId(12)).find("7 <-> 12"), std::string::npos);
  // Losing the routes doesn't empty the context: the heading and the agent's present specialties
  // are still written.
  EXPECT_TRUE(g.context(AgentId(12)).starts_with("Workspace collaboration context for agent 12:\nSpecialties: Watcher."));
}

}  // namespace

}  // namespace collaboration_graph_test
