// The notification strip: its notice log and limits, the task notices, keys, deduplication and the
// twelve-card cut; the layout rules, thresholds and hit tests of the drawn strip in headless
// frames; and the answers given from it, re-validated against real structured agents (the
// scripted Codex application server and ACP fixture run as real processes).

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/fs/temp_folder.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "campus/campus.hpp"
#include "deskloom_test_support.hpp"
#include "window_test_support.hpp"
#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "screen_text.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace notification_strip_test {

namespace {

namespace ns = notification_strip;
namespace fs = std::filesystem;
using conversation_view::ChatAgent;
using deskloom::Provider;
using deskloom_test::source;
using manager::ManagedTaskState;
using structured::ProviderKind;
using namespace std::chrono_literals;

// Two different workspaces. The card helpers below place their cards in `kHere`; a card in
// `kElsewhere` exists so that filtering for `kHere` has something to drop.
const base::WorkspaceId kHere(7);
const base::WorkspaceId kElsewhere(8);

// A task notice that differs from others only by its key and title: each one names task 1 with the
// same number, kind and state. Tests can therefore tell cards apart by key alone, and must pass
// distinct keys when they want distinct cards.
ns::NotificationCard notice(const std::string& key, base::WorkspaceId workspace = kHere) {
  return ns::notice_card(ns::TaskNotice{key, "Task " + key, base::ManagedTaskId(1), 1, false,
                                        ns::NoticeKind::Submitted, ManagedTaskState::AwaitingReview},
                         workspace);
}

// The request text feeds three places that must agree: the request itself, the binding and the
// card's key. Request "9" with the default agent gives the binding "binding-9" and the key
// "approval:3:1:9". Two cards with the same agent and request share a key, so deduplication would
// treat them as one.
ns::NotificationCard approval(const std::string& request, std::vector<codex::ApprovalDecision> decisions,
                              std::uint64_t agent = 3, std::string title = "Codex 3 · Run a command") {
  return ns::NotificationCard{.source_agent = ns::SourceAgent{base::AgentId(agent), 1, kHere},
                              .source_task = std::nullopt,
                              .kind = ns::card_kind::Approval{request, "binding-" + request, std::move(decisions)},
                              .key = ns::approval_key(base::AgentId(agent), 1, request),
                              .title = std::move(title),
                              .body = "touch marker.txt",
                              .icon = "!",
                              .workspace = kHere,
                              .colour = theme::rgb(0xFFB20A)};
}

// The request id is JSON text, so a string id keeps its quotes: the key comes out as
// permission:4:2:"perm-1" with the quotes in it. Agent, generation and request are fixed here,
// hence every card from this helper has the same key, and a list under test should hold only one.
ns::NotificationCard permission(std::vector<std::pair<std::string, std::string>> options) {
  return ns::NotificationCard{.source_agent = ns::SourceAgent{base::AgentId(4), 2, kHere},
                              .source_task = std::nullopt,
                              .kind = ns::card_kind::Permission{"\"perm-1\"", "b", std::move(options)},
                              .key = ns::permission_key(base::AgentId(4), 2, "\"perm-1\""),
                              .title = "OpenCode 4 · Write a file",
                              .body = {},
                              .icon = "!",
                              .workspace = kHere,
                              .colour = theme::rgb(0xFFB20A)};
}

// Runs one log through both of its limits in turn. The steps build on each other: the cards left
// by one step are the starting point of the next, so changing a count or a key early on shifts
// which card counts as oldest later.
TEST(NoticeLog, KeepsSixtyFourCardsAndTwoHundredFiftySixDismissalsOldestFirst) {
  ns::NoticeLog log;
  // Inserts 0 to 64, one more than the log holds, so exactly card 0 must go and cards 1 to 64
  // stay.
  for (int i = 0; i < 65; ++i) log.insert(notice(fmt::format("task:{}:submitted:1", i)));
  ASSERT_EQ(log.cards().size(), 64u);
  EXPECT_FALSE(log.cards().contains("task:0:submitted:1")) << "the 65th notice pushes out the oldest";
  EXPECT_TRUE(log.cards().contains("task:64:submitted:1"));

  // A card inserted again with its key is replaced and counts as new.
  log.insert(notice("task:1:submitted:1"));
  // Card 1 was the oldest until its second insertion made it the newest. The full log must now
  // give up card 2 for card 65; if a replaced card kept its old place, card 1 would be lost
  // instead.
  log.insert(notice("task:65:submitted:1"));
  EXPECT_TRUE(log.cards().contains("task:1:submitted:1"));
  EXPECT_FALSE(log.cards().contains("task:2:submitted:1"));

  log.dismiss("task:unknown:submitted:1");
  EXPECT_TRUE(log.dismissed().empty()) << "dismissing a key that is not in the log remembers nothing";

  // Card 3 is still in the log at this point, which is what makes its dismissal count, unlike the
  // unknown key above. It is also the first dismissal remembered, and so the first one to be
  // forgotten in the loop below.
  log.dismiss("task:3:submitted:1");
  EXPECT_FALSE(log.cards().contains("task:3:submitted:1"));
  log.insert(notice("task:3:submitted:1"));
  EXPECT_FALSE(log.cards().contains("task:3:submitted:1")) << "a dismissed key stays away";

  // Each key is inserted before it is dismissed, because dismissing a key the log doesn't hold
  // leaves no trace. Numbers from 1000 up keep these keys apart from the earlier ones. With card 3
  // that makes 301 dismissals for 256 places: the oldest 45 are forgotten, card 3 and the keys
  // 1000 to 1043.
  for (int i = 0; i < 300; ++i) {
    const std::string key = fmt::format("task:{}:changes:9", 1000 + i);
    log.insert(notice(key));
    log.dismiss(key);
  }
  EXPECT_EQ(log.dismissed().size(), 256u);
  EXPECT_FALSE(log.dismissed().contains("task:3:submitted:1")) << "256 newer dismissals push the oldest out";
  // Once its dismissal is forgotten, the same key is accepted like a new one. The limit on
  // dismissals therefore also limits how long a card is kept away.
  log.insert(notice("task:3:submitted:1"));
  EXPECT_TRUE(log.cards().contains("task:3:submitted:1"));
}

// A notice comes from a change: the state remembered for a task is compared with the state in its
// stamp. Every row uses task 5 with the number 3, and both appear in the expected key, as in
// "task:5:submitted:3", so the same change at another number would be a different notice.
TEST(TaskNotices, FollowTheStateTheTaskLeftAndItsProvenance) {
  using S = ManagedTaskState;
  struct Case {
    const char* what;
    // Empty means the task is not in the memory at all, which is different from being remembered
    // in some state.
    std::optional<S> old_state;
    S state;
    bool submitted;
    bool accepted;
    std::vector<std::string> keys;
    std::vector<ns::NoticeKind> kinds;
  };
  // The rows work in pairs. The first two differ only in the submitted flag, so reaching review is
  // not enough for a notice. The third differs from the first only in the old state, so a task
  // that stays in review is not announced again. The last has the accepted row's state and flags
  // but no remembered state, and a task first seen when already done stays silent.
  const Case cases[] = {
      {"submitted by the assignee", S::Running, S::AwaitingReview, true, false, {"task:5:submitted:3"},
       {ns::NoticeKind::Submitted}},
      {"harvested from the session", S::Running, S::AwaitingReview, false, false, {}, {}},
      {"already awaiting review", S::AwaitingReview, S::AwaitingReview, true, false, {}, {}},
      {"changes requested", S::AwaitingReview, S::ChangesRequested, false, false, {"task:5:changes:3"},
       {ns::NoticeKind::ChangesRequested}},
      {"accepted", S::AwaitingReview, S::Done, true, true, {"task:5:accepted:3"}, {ns::NoticeKind::Completed}},
      {"failed", S::Running, S::Failed, false, false, {}, {}},
      {"new this frame and already done", std::nullopt, S::Done, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh memory for each row keeps one row's state from becoming the next row's past, as all
    // of them use the same task id.
    ns::TaskStateMemory memory;
    if (c.old_state) memory[base::ManagedTaskId(5)] = *c.old_state;
    const ns::TaskStamp stamp{"Ship it", base::ManagedTaskId(5), 3, c.state, c.submitted, c.accepted};
    const auto notices = ns::derive_task_notices(memory, {stamp});
    // Comparing whole lists checks number and order as well as content; a row with empty lists
    // asserts that no notice at all was derived.
    std::vector<std::string> keys;
    std::vector<ns::NoticeKind> kinds;
    for (const auto& n : notices) {
      keys.push_back(n.key);
      kinds.push_back(n.kind);
    }
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(kinds, c.kinds) << c.what;
  }
}

// Checks what a notice turns into as a card: the texts and icon follow from its kind and, for a
// completed task, from whether it was accepted.
TEST(TaskNotices, CardsCarryTheirIconColourBodyAndAShortTitle) {
  const std::string long_title(60, 'x');
  // The state is Done in every card made here, so the differences in the expected bodies and icons
  // can only come from the kind and the accepted flag. A ChangesRequested notice, for example,
  // still says that changes were requested although its state is Done.
  auto card = [&](ns::NoticeKind kind, bool accepted) {
    return ns::notice_card(ns::TaskNotice{"task:1:k:1", long_title, base::ManagedTaskId(1), 4, accepted, kind,
                                          ManagedTaskState::Done},
                           kHere);
  };
  const auto submitted = card(ns::NoticeKind::Submitted, false);
  // Sixty characters are cut to 42, and no "…" is added to mark the cut.
  EXPECT_EQ(submitted.title, std::string(42, 'x'));
  EXPECT_EQ(submitted.body, "Implementation submitted");
  EXPECT_EQ(submitted.icon, "◔");
  EXPECT_EQ(submitted.colour, theme::rgb(0x00EDFF));
  EXPECT_EQ(submitted.source_task, (ns::SourceTask{base::ManagedTaskId(1), 4}));
  EXPECT_EQ(card(ns::NoticeKind::Completed, true).body, "Review completed — accepted");
  EXPECT_EQ(card(ns::NoticeKind::Completed, false).body, "Task completed");
  EXPECT_EQ(card(ns::NoticeKind::ChangesRequested, false).body, "Review completed — changes requested");
  EXPECT_EQ(card(ns::NoticeKind::ChangesRequested, false).icon, "↩");
}

// Six cards go in and four come out: the one from the other workspace is dropped, and so is the
// second card with the key "approval:3:1:9". What remains is ordered by key.
TEST(StripCards, FilterKeepsTheWorkspaceAndTheFirstOfEachKeySortedByBytes) {
  ns::NotificationCard live = approval("9", {codex::ApprovalDecision::Accept});
  // A notice card that borrows the live approval's key. It stands after the live card in the list,
  // and since the first card of a key is kept, whoever joins live and remembered cards must put
  // the live ones first, or an answerable card would give way to one that can't be answered.
  ns::NotificationCard remembered = notice(live.key);
  std::vector<ns::NotificationCard> cards = {notice("task:2:submitted:1"),
                                             live,
                                             approval("10", {codex::ApprovalDecision::Accept}),
                                             remembered,
                                             notice("task:3:submitted:1", kElsewhere),
                                             permission({{"yes", "Yes"}})};
  const auto shown = ns::filter_and_dedup(cards, kHere);
  std::vector<std::string> keys;
  for (const auto& c : shown) keys.push_back(c.key);
  // The order is by bytes and not by number: "approval:3:1:10" comes before "approval:3:1:9"
  // because '1' sorts before '9'.
  EXPECT_EQ(keys, (std::vector<std::string>{"approval:3:1:10", "approval:3:1:9", "permission:4:2:\"perm-1\"",
                                            "task:2:submitted:1"}));
  EXPECT_TRUE(std::holds_alternative<ns::card_kind::Approval>(shown[1].kind)) << "the live approval card wins";
  // Two approvals and one permission wait for an answer. The task notice doesn't count, as it only
  // informs.
  EXPECT_EQ(ns::need_input(shown), 3u);
}

// `cut` shortens the list it is given and returns how many cards it took away, so each call gets
// its own copy. The limit is inclusive: 13 cards lose one, 12 lose none, and an expanded strip
// keeps them all.
TEST(StripCards, ThirteenCardsAreCutToTwelveUnlessExpanded) {
  std::vector<ns::NotificationCard> cards;
  for (int i = 0; i < 13; ++i) cards.push_back(approval(std::to_string(10 + i), {codex::ApprovalDecision::Accept}));
  auto collapsed = cards;
  EXPECT_EQ(ns::cut(collapsed, false), 1u);
  EXPECT_EQ(collapsed.size(), 12u);
  auto expanded = cards;
  EXPECT_EQ(ns::cut(expanded, true), 0u);
  EXPECT_EQ(expanded.size(), 13u);
  cards.resize(12);
  EXPECT_EQ(ns::cut(cards, false), 0u);
}

// The preview is the one-line text an approval shows for its request, taken from the request's
// parameters, whose shape depends on the provider's request and may hold anything.
TEST(StripCards, PreviewTakesTheFirstStringParameterFirstLineCut) {
  struct Case {
    const char* params;
    std::string want;
  };
  // Rows two and three show that a parameter of the wrong type is passed over and not treated as
  // an end: the array under "command" leads on to "reason", the number under "cwd" leaves
  // "grantRoot". The second row also has "reason" win over "cwd". Unknown names and parameters
  // that are no object give an empty preview, not an error.
  const Case cases[] = {
      {R"({"command":"ls -la\nrm -rf /","reason":"r"})", "ls -la"},
      {R"({"command":["ls"],"reason":"Because","cwd":"/w"})", "Because"},
      {R"({"grantRoot":"/root","cwd":5})", "/root"},
      {R"({"other":"x"})", ""},
      {R"(["command"])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ns::preview(boost::json::parse(c.params)), c.want) << c.params;
  // Every "é" takes two bytes in UTF-8, so this text has 120 characters but 240 bytes. A limit of
  // 96 characters keeps 192 bytes, whereas a limit of 96 bytes would keep only 48 characters;
  // plain ASCII would not tell the two apart.
  const std::string long_command = [] {
    std::string text;
    for (int i = 0; i < 120; ++i) text += "é";
    return text;
  }();
  boost::json::object params{{"command", long_command}};
  EXPECT_EQ(ns::preview(params), std::string(base::text::first_chars(long_command, 96)));
}

// The answer is built from the card alone, without asking the agent, so it must carry all that is
// needed to check it later. Without a permission kind or a source there is nothing to address, and
// the result is empty.
TEST(StripCards, PermissionActionOnlyForPermissionCardsWithASource) {
  const auto card = permission({{"yes", "Yes"}});
  const auto action = ns::permission_action(card, "yes");
  ASSERT_TRUE(action);
  const auto& answer = std::get<ns::strip_action::AnswerPermission>(*action);
  EXPECT_EQ(answer.option, "yes");
  EXPECT_EQ(answer.request, "\"perm-1\"");
  // This approval card does have a source, so it is the kind of card that makes the result empty
  // here; the case after it removes the source from a card of the right kind.
  EXPECT_FALSE(ns::permission_action(approval("1", {}), "yes"));
  auto sourceless = card;
  sourceless.source_agent.reset();
  EXPECT_FALSE(ns::permission_action(sourceless, "yes"));
}

// Checks how the strip's width is shared out between the summary column, the cards and the toggle,
// including widths too small for all three.
TEST(StripGeometry, CardSummaryAndToggleWidthsFollowTheAvailableWidth) {
  struct Case {
    float width;
    std::size_t hidden;
    bool expanded;
    ns::Geometry want;
  };
  // The card widths equal a twelfth of the strip's width held between 150 and 210: 2400 gives 200,
  // while 1380 would give 115 and is raised to 150. The toggle takes its 96 points when cards are
  // hidden or the strip is expanded. The cards get the rest less 10: 2400 - 230 - 96 - 10 = 2064.
  // In the last row nothing is left, and the shares stop at 0 and don't turn negative.
  const Case cases[] = {
      {1380, 0, false, {150, 0, 230, 1140}},
      {2400, 1, false, {200, 96, 230, 2064}},
      {2520, 0, true, {210, 96, 230, 2184}},
      {3000, 0, false, {210, 0, 230, 2760}},
      {200, 0, false, {150, 0, 72, 118}},
      {100, 2, false, {150, 96, 0, 0}},
  };
  for (const Case& c : cases) {
    const ns::Geometry g = ns::geometry(c.width, c.hidden, c.expanded);
    EXPECT_FLOAT_EQ(g.card, c.want.card) << c.width;
    EXPECT_FLOAT_EQ(g.toggle, c.want.toggle) << c.width;
    EXPECT_FLOAT_EQ(g.summary, c.want.summary) << c.width;
    EXPECT_FLOAT_EQ(g.cards, c.want.cards) << c.width;
  }
}

// The strip alone in a headless window, as wide as the given available width.
class StripFrames : public ::testing::Test {
 protected:
  // The theme is applied before the first frame, so text and spacing are measured with it in every
  // test of this fixture.
  StripFrames() : host(2600, 300) { theme::apply(host.context().imgui()); }

  // Draws one frame. `available` is the width inside the side margins, the same width that the
  // geometry works from, so both margins are added to the panel's rectangle. The panel lies at the
  // bottom of the 300-point window. The counts 2 and 1 are fixed and show as "2t · 1c"; the number
  // needing input is counted from the cards passed in, so a list that was cut first counts only
  // what is left.
  ns::StripOutputs draw(const std::vector<ns::NotificationCard>& shown, std::size_t hidden = 0, bool expanded = false,
                        std::string status = {}, float available = 1380) {
    ns::StripInputs inputs;
    // Only a pointer to the list is handed over, so the list must live until the frame is drawn. A
    // temporary list in the call is fine, as it lasts until `draw` has returned.
    inputs.cards = &shown;
    inputs.hidden = hidden;
    inputs.expanded = expanded;
    inputs.counts = ns::Counts{2, 1, ns::need_input(shown), 0};
    inputs.status = std::move(status);
    ns::StripOutputs out;
    host.raw_frame([&] {
      out = ns::strip_panel(gui::Rect{0, 300 - ns::panel_height, available + 2 * ns::panel_margin_x, 300}, inputs);
    });
    return out;
  }

  // Clicks the centre of `rect` over three frames and returns the last frame's outputs.
  ns::StripOutputs click(const gui::Rect& rect, const std::vector<ns::NotificationCard>& shown, std::size_t hidden = 0,
                         bool expanded = false, float available = 1380) {
    ns::StripOutputs pressed;
    // ImGui takes a press only for an item already under the pointer and reports a button on
    // release. So one frame sees the pointer arrive, one sees the press, and only the frame with
    // the release carries the resulting action or request.
    host.move_mouse((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
    draw(shown, hidden, expanded, {}, available);
    host.mouse_down(true);
    draw(shown, hidden, expanded, {}, available);
    host.mouse_down(false);
    ns::StripOutputs released = draw(shown, hidden, expanded, {}, available);
    // Takes the pointer off the strip so that the next frame a test draws has no hover left over
    // from this click.
    host.move_mouse(-10, -10);
    return released;
  }

  // The labels in the order drawn. Tests compare the whole list, so a missing, extra or swapped
  // button fails too.
  static std::vector<std::string> labels(const ns::DrawnCard& card) {
    std::vector<std::string> out;
    for (const auto& b : card.buttons) out.push_back(b.label);
    return out;
  }

  // One host serves the whole test, so ImGui's state, such as scroll positions and the pointer,
  // carries over from one `draw` to the next.
  gui::HeadlessHost host;
};

// With nothing to show and nothing hidden there is neither card nor toggle, yet the counts line is
// still drawn.
TEST_F(StripFrames, EmptyStripSaysSoWithoutAToggle) {
  const ns::StripOutputs out = draw({});
  EXPECT_EQ(out.layout.empty_label, "No pending notifications.");
  EXPECT_FALSE(out.layout.toggle);
  EXPECT_TRUE(out.layout.cards.empty());
  EXPECT_EQ(out.layout.counts_line, "2t · 1c · 0 need input");
  EXPECT_FALSE(out.layout.status_rect);
}

TEST_F(StripFrames, ThirteenApprovalsShowTwelveAndAToggleThatShowsAll) {
  std::vector<ns::NotificationCard> cards;
  for (int i = 0; i < 13; ++i) cards.push_back(approval(std::to_string(10 + i), {codex::ApprovalDecision::Accept}));
  auto shown = cards;
  // The panel doesn't cut the list itself: it draws the cards it gets and learns of the others
  // only through this number, which becomes the toggle's "+1 more".
  const std::size_t hidden = ns::cut(shown, false);
  ns::StripOutputs out = draw(shown, hidden);
  EXPECT_EQ(out.layout.cards.size(), 12u);
  ASSERT_TRUE(out.layout.toggle);
  EXPECT_EQ(out.layout.toggle->label, "+1 more");
  EXPECT_EQ(out.layout.toggle->hover, "Show every pending notification");
  // `draw` counts the cards it was given, and one of the 13 was cut before.
  EXPECT_EQ(out.layout.counts_line, "2t · 1c · 12 need input");
  // The cards sit side by side, each as wide as the first.
  for (std::size_t i = 1; i < out.layout.cards.size(); ++i) {
    const auto& card = out.layout.cards[i];
    EXPECT_FLOAT_EQ(card.rect.x1 - card.rect.x0, out.layout.cards[0].rect.x1 - out.layout.cards[0].rect.x0);
    EXPECT_GT(card.rect.x0, out.layout.cards[i - 1].rect.x1);
  }
  // The scroll area stays within its share and the toggle follows it inside the strip.
  EXPECT_LE(out.layout.scroll_area.x1 - out.layout.scroll_area.x0, out.layout.geometry.cards);
  // The panel starts at 0 with a margin on its left, so the usable width of 1380 ends at 1380 plus
  // one margin.
  EXPECT_LE(out.layout.toggle->rect.x1, 1380 + ns::panel_margin_x);

  // The click only reports a request; the panel doesn't change its own state. The next call plays
  // the caller's part by passing the full list, nothing hidden and `expanded` set, and the toggle
  // must stay, or the strip could not be collapsed again.
  out = click(out.layout.toggle->rect, shown, hidden);
  EXPECT_TRUE(out.toggle_requested);
  out = draw(cards, 0, true);
  EXPECT_EQ(out.layout.cards.size(), 13u);
  ASSERT_TRUE(out.layout.toggle);
  EXPECT_EQ(out.layout.toggle->label, "Show less");
}

TEST_F(StripFrames, ButtonsFollowTheOfferedDecisionsAndOptions) {
  using D = codex::ApprovalDecision;
  // A card has room for two buttons. Two offered decisions fill it; a single one leaves a place
  // for "Open"; of four only the first two show. A permission shows its first option and "Open",
  // and the hover tells how many options there are, three here, so that the user knows of the ones
  // not shown.
  const std::vector<ns::NotificationCard> cards = {
      approval("1", {D::Decline, D::Cancel}, 1),
      approval("2", {D::AcceptForSession}, 2),
      approval("3", {D::Accept, D::AcceptWithCommandRule, D::Decline, D::Cancel}, 3),
      permission({{"a", "Allow"}, {"b", "Always"}, {"c", "Reject"}}),
      notice("task:9:submitted:1"),
  };
  // At 2520 points the cards' area is 2280 wide and holds all five cards whole. A card that shows
  // only in part can come without buttons, which would upset the comparisons below.
  const ns::StripOutputs out = draw(cards, 0, false, {}, 2520);
  ASSERT_EQ(out.layout.cards.size(), 5u);
  EXPECT_EQ(labels(out.layout.cards[0]), (std::vector<std::string>{"Decline", "Cancel turn"}));
  EXPECT_EQ(out.layout.cards[0].buttons[1].hover, "Deny this request and interrupt the turn.");
  EXPECT_EQ(labels(out.layout.cards[1]), (std::vector<std::string>{"Approve for session", "Open"}));
  EXPECT_EQ(out.layout.cards[1].buttons[0].hover,
            "Remember this approval for matching requests in this Codex session.");
  EXPECT_EQ(out.layout.cards[1].buttons[1].hover, "Open the source inspector with every advertised option");
  // Only the first two decisions.
  EXPECT_EQ(labels(out.layout.cards[2]), (std::vector<std::string>{"Approve once", "Always approve matching commands"}));
  EXPECT_EQ(labels(out.layout.cards[3]), (std::vector<std::string>{"Allow", "Open"}));
  EXPECT_EQ(out.layout.cards[3].buttons[0].hover, "Allow — Open to choose from all 3 provider options");
  EXPECT_EQ(labels(out.layout.cards[4]), (std::vector<std::string>{"OK", "Open task"}));
}

// Every label of a card's buttons is whole, and so is the card inside the strip's scrolling area,
// at every width the strip can have: from the narrowest (the smallest window with an inspector
// leaves 300 points) to past the widest card. A card is as wide as the geometry says unless its
// own labels need more; an approval whose first two answers do not fit the area side by side
// shows fewer and "Open" to the inspector; a provider's option name never widens a card and is
// cut instead.
TEST_F(StripFrames, ButtonLabelsAreWholeAtEveryWidth) {
  using D = codex::ApprovalDecision;
  // One card with the labels it should have at the two larger widths and at the narrowest one.
  // Where both lists are equal, the card's buttons fit even at 300 points.
  struct Case {
    ns::NotificationCard card;
    std::vector<std::string> labels;
    std::vector<std::string> narrow;  // at the narrowest strip
    bool widened;  // wider than the geometry's card at W = 1380
  };
  // Kept out of the table because its label is cut at every width, so that there is no fixed text
  // to compare with.
  auto long_option = permission({{"a", "Allow this and every later write under the project folder " +
                                           std::string(300, 'x')}});
  const Case cases[] = {
      {approval("1", {D::Accept, D::AcceptForSession}), {"Approve once", "Approve for session"},
       {"Approve once", "Open"}, true},
      {approval("2", {D::AcceptWithCommandRule, D::Cancel}), {"Always approve matching commands", "Cancel turn"},
       {"Open"}, true},
      {approval("3", {D::Accept}), {"Approve once", "Open"}, {"Approve once", "Open"}, false},
      {approval("4", {D::Decline, D::Cancel}), {"Decline", "Cancel turn"}, {"Decline", "Cancel turn"}, false},
      {permission({{"a", "Allow once"}, {"b", "Reject"}}), {"Allow once", "Open"}, {"Allow once", "Open"}, false},
      {notice("task:9:submitted:1"), {"OK", "Open task"}, {"OK", "Open task"}, false},
  };
  for (const float width : {300.0f, 1380.0f, 3000.0f}) {
    // The geometry's card width before any widening: 150 points at 300 and 1380, and 210 at 3000.
    const float base = ns::geometry(width, 0, false).card;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("W = {}, {}", width, c.card.key));
      const ns::StripOutputs out = draw({c.card}, 0, false, {}, width);
      ASSERT_EQ(out.layout.cards.size(), 1u);
      const ns::DrawnCard& drawn = out.layout.cards[0];
      EXPECT_EQ(labels(drawn), width == 300.0f ? c.narrow : c.labels);
      // A drawn card has 8 points of padding on each side of the width the geometry speaks of, so
      // a card of 150 is drawn 166 wide.
      const float inner = drawn.rect.x1 - drawn.rect.x0 - 16;
      EXPECT_GE(inner, base);
      // `widened` holds for a base of 150 only. At 3000 the base is 210, which may already fit
      // labels that had to widen the smaller card, so the flag says nothing there.
      if (width == 1380.0f) {
        EXPECT_EQ(inner > base, c.widened) << inner;
      }
      for (const auto& button : drawn.buttons) {
        EXPECT_GE(button.rect.x0, drawn.rect.x0 + 8);
        EXPECT_LE(button.rect.x1, drawn.rect.x1 - 8);
        EXPECT_LE(button.rect.y1, drawn.rect.y1);
      }
      EXPECT_LE(drawn.rect.x1, out.layout.scroll_area.x1) << "the card runs past the strip's area";
      EXPECT_LE(drawn.rect.y1 - drawn.rect.y0, ns::panel_height - 2 * ns::panel_margin_y);
    }
    // The provider's long option name is cut to the card's room; the card keeps its width.
    const ns::StripOutputs out = draw({long_option}, 0, false, {}, width);
    const ns::DrawnCard& drawn = out.layout.cards.at(0);
    // Exact equality and not a lower bound: an option name comes from the provider and can have
    // any length, so it must never set the card's width.
    EXPECT_FLOAT_EQ(drawn.rect.x1 - drawn.rect.x0, base + 16);
    ASSERT_EQ(drawn.buttons.size(), 2u);
    EXPECT_TRUE(drawn.buttons[0].label.starts_with("Allow this")) << drawn.buttons[0].label;
    EXPECT_TRUE(drawn.buttons[0].label.ends_with("…"));
    EXPECT_EQ(drawn.buttons[1].label, "Open");
    EXPECT_LE(drawn.buttons[1].rect.x1, drawn.rect.x1 - 8);
  }
  // Cards whose labels fit keep the geometry's widths: 150, 200 and 210 points.
  for (const auto& [width, inner] : {std::pair{1380.0f, 150.0f}, {2400.0f, 200.0f}, {2520.0f, 210.0f}}) {
    // A notice's two short labels need no more than the base width, so the drawn width is the
    // geometry's plus padding: 166, 216 and 226 points.
    const ns::StripOutputs out = draw({notice("task:9:submitted:1")}, 0, false, {}, width);
    EXPECT_FLOAT_EQ(out.layout.cards.at(0).rect.x1 - out.layout.cards.at(0).rect.x0, inner + 16) << width;
  }
}

// Where more cards wait than the strip's area shows, a card that shows only in part shows what of
// it fits and none of its answers is a sliver: one that peeks in by less than a word shows no
// title and no answer. Its hover names it, and a click on it scrolls it whole into view, where its
// answers are; the card it pushed aside is then the one in part.
TEST_F(StripFrames, ACardShownInPartOffersNoSliverOfItsAnswers) {
  using D = codex::ApprovalDecision;
  // Two cards are enough: at 300 points the first fills nearly the whole area and the second only
  // peeks in at the right.
  const std::vector<ns::NotificationCard> cards = {approval("1", {D::Accept}),
                                                   permission({{"a", "Allow once"}, {"b", "Reject"}})};
  // The smallest window with an inspector leaves the strip 300 points.
  constexpr float narrow = 300;
  // Half a point of tolerance allows for edges that are rounded to whole points.
  const auto inside = [](const ns::DrawnCard& card, const gui::Rect& area) {
    return card.rect.x0 >= area.x0 - 0.5f && card.rect.x1 <= area.x1 + 0.5f;
  };
  // Looks at both edges, because after scrolling it is the left side where a card is cut off. It
  // returns a result and not a plain bool so that a failure names the button and its card.
  const auto answers_inside = [](const ns::StripOutputs& out) {
    for (const ns::DrawnCard& card : out.layout.cards) {
      for (const ns::DrawnButton& button : card.buttons) {
        if (button.rect.x0 < out.layout.scroll_area.x0 - 0.5f || button.rect.x1 > out.layout.scroll_area.x1 + 0.5f)
          return ::testing::AssertionFailure() << "\"" << button.label << "\" of " << card.key << " lies past the area";
      }
    }
    return ::testing::AssertionSuccess();
  };
  // The first frame's result is dropped. ImGui knows how large a window's content is only from the
  // frame before, so the second frame shows the settled layout.
  draw(cards, 0, false, {}, narrow);
  ns::StripOutputs out = draw(cards, 0, false, {}, narrow);
  ASSERT_EQ(out.layout.cards.size(), 2u);
  const gui::Rect area = out.layout.scroll_area;
  ASSERT_TRUE(inside(out.layout.cards[0], area));
  EXPECT_EQ(labels(out.layout.cards[0]), (std::vector<std::string>{"Approve once", "Open"}));
  const ns::DrawnCard& peeking = out.layout.cards[1];
  ASSERT_LT(peeking.rect.x0, area.x1) << "the second card shows in part";
  ASSERT_GT(peeking.rect.x1, area.x1);
  EXPECT_TRUE(peeking.buttons.empty());
  EXPECT_TRUE(peeking.title.empty());
  EXPECT_TRUE(answers_inside(out));
  // Copied because `peeking` refers into `out`, which is assigned again further down. Neither that
  // reference nor anything read through it may be used after that point.
  const float peeking_height = peeking.rect.y1 - peeking.rect.y0;

  // Only the visible part of the card. The centre of its full rectangle could lie beyond the
  // scrolling area, where neither hover nor click would reach the card.
  const gui::Rect seen{peeking.rect.x0, peeking.rect.y0, area.x1, peeking.rect.y1};
  host.move_mouse((seen.x0 + seen.x1) / 2, (seen.y0 + seen.y1) / 2);
  // Records the texts of this one frame, with the pointer over the card, so that nothing drawn
  // earlier can be taken for the hover.
  layout_probe::start();
  draw(cards, 0, false, {}, narrow);
  const layout_probe::Recording hovered = layout_probe::stop();
  // A recorded text knows only the draw list it went to, so its window is found by comparing
  // lists. ImGui gives its tooltip windows names that start with "##Tooltip"; without this check
  // the same title drawn in a card would pass for the hover.
  const auto in_tooltip = [](const layout_probe::Text& text) {
    for (const ImGuiWindow* window : GImGui->Windows) {
      if (window->DrawList == text.list) return std::string_view(window->Name).starts_with("##Tooltip");
    }
    return false;
  };
  EXPECT_TRUE(std::any_of(hovered.texts.begin(), hovered.texts.end(),
                          [&](const layout_probe::Text& text) {
                            return text.text == "OpenCode 4 · Write a file" && in_tooltip(text);
                          }))
      << "the hover names the card";

  // The user can't see the answers of such a card, so the click must not trigger one; it only
  // brings the card into view.
  const ns::StripOutputs clicked = click(seen, cards, 0, false, narrow);
  EXPECT_TRUE(clicked.actions.empty()) << "a click on a card in part answers nothing";
  // The layout returned by the click's last frame can still have the old scroll position, so the
  // effect is read from a new frame.
  out = draw(cards, 0, false, {}, narrow);
  ASSERT_EQ(out.layout.cards.size(), 2u);
  EXPECT_TRUE(inside(out.layout.cards[1], area)) << "the card scrolled whole into view";
  // In part it was as tall as it is whole.
  EXPECT_FLOAT_EQ(out.layout.cards[1].rect.y1 - out.layout.cards[1].rect.y0, peeking_height);
  EXPECT_EQ(labels(out.layout.cards[1]), (std::vector<std::string>{"Allow once", "Open"}));
  EXPECT_EQ(out.layout.cards[1].title, "OpenCode 4 · Write a file");
  EXPECT_TRUE(out.layout.cards[0].buttons.empty()) << "the first card now shows in part";
  EXPECT_TRUE(answers_inside(out));

  // Where the area has room for both, both show whole, also where it starts between whole points.
  for (const float wide : {606.0f, 1380.0f}) {
    draw(cards, 0, false, {}, wide);
    out = draw(cards, 0, false, {}, wide);
    ASSERT_EQ(out.layout.cards.size(), 2u);
    EXPECT_EQ(labels(out.layout.cards[0]), (std::vector<std::string>{"Approve once", "Open"})) << wide;
    EXPECT_EQ(labels(out.layout.cards[1]), (std::vector<std::string>{"Allow once", "Open"})) << wide;
  }
}

// Title, body and status come from outside and have no useful bound, so sizes far beyond normal
// are used: none of them may change the card's width, the card's height limit or the summary
// column.
TEST_F(StripFrames, LongProviderTextsNeverWidenACardOrTheStrip) {
  std::string title = "Codex 3 · ";
  for (int i = 0; i < 40; ++i) title += "line " + std::to_string(i) + "\n";
  title += std::string(200000, 'w');
  auto card = approval("1", {codex::ApprovalDecision::Accept}, 3, title);
  card.body = std::string(100000, 'b');
  const std::string status = "Could not save workspace: " + std::string(5000, 'e');
  const ns::StripOutputs out = draw({card}, 0, false, status);
  ASSERT_EQ(out.layout.cards.size(), 1u);
  const ns::DrawnCard& drawn = out.layout.cards[0];
  EXPECT_TRUE(drawn.title.starts_with("Codex 3 · line 0 line 1")) << drawn.title;
  EXPECT_TRUE(drawn.title.ends_with("…"));
  EXPECT_EQ(drawn.title.find('\n'), std::string::npos);
  EXPECT_TRUE(drawn.body.ends_with("…"));
  // As wide as the same card with a short title and body.
  const ns::DrawnCard plain = draw({approval("1", {codex::ApprovalDecision::Accept})}).layout.cards.at(0);
  EXPECT_FLOAT_EQ(drawn.rect.x1 - drawn.rect.x0, plain.rect.x1 - plain.rect.x0);
  EXPECT_LE(drawn.rect.y1 - drawn.rect.y0, ns::panel_height - 2 * ns::panel_margin_y);
  ASSERT_TRUE(out.layout.status_rect);
  EXPECT_LE(out.layout.status_rect->x1 - out.layout.status_rect->x0, out.layout.geometry.summary);
  EXPECT_TRUE(out.layout.status_line.ends_with("…"));
}

// The status line wraps over the rows the summary column has left below the counts, so that a
// refusal reads whole in a narrow strip (an inspector open); one longer than those rows ends in
// "…" and shows whole while the pointer is over it.
TEST_F(StripFrames, TheStatusLineWrapsInTheColumnAndShowsWholeOnHover) {
  const std::string refusal = "Select an active conversation in this workspace";
  // The last word, "zebra", occurs nowhere else in the strip. Finding it on screen therefore
  // proves that the end of the message is shown, and not finding it proves that the message is
  // cut.
  std::string long_error = "Could not save workspace:";
  for (int i = 0; i < 12; ++i) long_error += " the disk answered slowly";
  long_error += " zebra";
  struct Case {
    std::string status;
    float width;
    int rows;
    bool cut;
  };
  // The same refusal takes one row at 1380 points, where the summary column is 230 wide, and two
  // at 500. The long error uses all three rows that are left and is still cut.
  const Case cases[] = {
      {refusal, 1380, 1, false},
      {refusal, 500, 2, false},
      {long_error, 500, 3, true},
  };
  // Removes the breaks and puts nothing in their place. The result equals the original only if
  // wrapping adds breaks and keeps every character, including the spaces at the ends of rows.
  const auto joined = [](std::string rows) {
    std::erase(rows, '\n');
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Without this a pointer resting on the strip could bring hover effects into the measurement.
    host.move_mouse(-10, -10);
    const ns::StripOutputs out = draw({}, 0, false, c.status, c.width);
    const ns::StripLayout& layout = out.layout;
    ASSERT_TRUE(layout.status_rect);
    EXPECT_EQ(std::count(layout.status_line.begin(), layout.status_line.end(), '\n') + 1, c.rows) << layout.status_line;
    EXPECT_EQ(layout.status_line.ends_with("…"), c.cut) << layout.status_line;
    if (!c.cut) EXPECT_EQ(joined(layout.status_line), c.status);
    EXPECT_LE(layout.status_rect->x1 - layout.status_rect->x0, layout.geometry.summary);
    EXPECT_LE(layout.status_rect->y1, 300 - ns::panel_margin_y) << "inside the panel";
  }
  // Over the cut line, its whole sentence (up to its last word) is shown.
  screen_text::ScreenText reader;
  const auto shown = [&] {
    // ImGui's current context is global, so the host's own is selected before the reader looks at
    // it.
    ImGui::SetCurrentContext(host.context().imgui());
    return reader.read();
  };
  // The last frame drawn is that of the third case: the long error, cut, with the pointer away.
  // The word must not be visible yet, or finding it later would prove nothing.
  EXPECT_EQ(shown().find("zebra"), std::string::npos);
  const gui::Rect place = *draw({}, 0, false, long_error, 500).layout.status_rect;
  host.move_mouse((place.x0 + place.x1) / 2, (place.y0 + place.y1) / 2);
  // Several frames, because ImGui notices the moved pointer at the next frame and hides a new
  // self-sizing window, such as a tooltip, while it first measures it.
  for (int i = 0; i < 3; ++i) draw({}, 0, false, long_error, 500);
  EXPECT_NE(shown().find("zebra"), std::string::npos) << shown();
}

// The body every card is drawn with: a list of entries bounded by the height budget (never below
// 48 points), with "+N more" while entries are hidden and "Show less" once expanded; the toggle
// reports its click and its place.
TEST_F(StripFrames, TheCardBodyBoundsItsListAndOffersItsToggle) {
  // What one run of the body left behind. `rect` and `toggle` are filled in by the body itself;
  // the button's label is worked out afterwards from item ids.
  struct Drawn {
    std::optional<std::string> button;  // the label of the button the body drew
    ImRect rect;
    bool toggle = false;
  };
  // Draws the body in a window of its own, apart from the strip, and on request clicks its toggle.
  // The returned values are those of the last frame drawn.
  const auto body = [&](std::size_t hidden, bool expanded, float budget, bool press = false) {
    campus::StripBody parts;
    parts.header = [] { ImGui::TextUnformatted("Header"); };
    // Twenty entries are more than any budget used here can hold, so the height bound, and not the
    // end of the list, decides where the toggle lies.
    parts.entries = 20;
    parts.entry = [](std::size_t i) { ImGui::Text("entry %zu", i); };
    parts.height_budget = budget;
    parts.hidden = hidden;
    parts.expanded = expanded;
    Drawn drawn;
    const auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 300));
      ImGui::Begin("card body", nullptr, ImGuiWindowFlags_NoDecoration);
      // Cleared in each frame, so a rectangle from an earlier frame can't be mistaken for this
      // one's.
      drawn.rect = ImRect();
      campus::strip_card_body(parts, drawn.toggle, drawn.rect);
      // The toggle is the last item the body draws, if it draws one. ImGui makes an item's id from
      // its label and the id stack, so hashing both possible labels under the body's own scope and
      // comparing tells which button it was. If neither matches, `button` stays empty. The scope's
      // name here must equal the one the body pushes.
      const ImGuiID last = ImGui::GetItemID();
      drawn.button.reset();
      ImGui::PushID("strip-card-body");
      for (std::string label : {fmt::format("+{} more", hidden), std::string("Show less")})
        if (ImGui::GetID(label.c_str()) == last) drawn.button = label;
      ImGui::PopID();
      ImGui::End();
    };
    host.raw_frame(draw);
    host.raw_frame(draw);
    // The flag is cleared first, so that only the click itself can set it. Without a button
    // nothing is clicked, and the flag stays false, as the table's first row expects.
    if (press && drawn.button) {
      drawn.toggle = false;
      host.click((drawn.rect.Min.x + drawn.rect.Max.x) / 2, (drawn.rect.Min.y + drawn.rect.Max.y) / 2, draw);
    }
    return drawn;
  };
  struct Case {
    std::size_t hidden;
    bool expanded;
    std::optional<std::string> button;
  };
  // The third row decides a conflict: while entries are still hidden, "+5 more" is offered even
  // when `expanded` is set. "Show less" appears only when nothing is hidden any more.
  const Case cases[] = {
      {0, false, std::nullopt},
      {5, false, "+5 more"},
      {5, true, "+5 more"},
      {0, true, "Show less"},
  };
  for (const Case& c : cases) {
    const Drawn drawn = body(c.hidden, c.expanded, 100, true);
    EXPECT_EQ(drawn.button, c.button) << c.hidden << " " << c.expanded;
    EXPECT_EQ(drawn.toggle, c.button.has_value()) << c.hidden << " " << c.expanded;
  }
  // The list ends where its bound does: 20 points of budget still give it 48, more give more.
  const float at_20 = body(5, false, 20).rect.Min.y;
  const float at_48 = body(5, false, 48).rect.Min.y;
  const float at_100 = body(5, false, 100).rect.Min.y;
  EXPECT_FLOAT_EQ(at_20, at_48);
  // The toggle sits below the list, so its top moves by exactly the budget added: 100 - 48 = 52.
  EXPECT_FLOAT_EQ(at_100 - at_48, 52);
}

TEST_F(StripFrames, EllipsizingKeepsTheLongestFittingPrefix) {
  // Measuring text needs the current font and its size, so all of this runs inside a frame.
  host.raw_frame([&] {
    // There is ample room, so nothing is cut, but each run of spaces, tabs and line breaks becomes
    // a single space. The text stays on one row whatever it contained.
    EXPECT_EQ(ns::ellipsized_text("a  b\n\tc", 11.5f, theme::TEXT, 500), "a b c");
    // Even with no room at all the result is the "…" and not an empty text, so it can be wider
    // than the limit in this one case.
    EXPECT_EQ(ns::ellipsized_text("abcdef", 11.5f, theme::TEXT, 0), "…");
    const std::string cut = ns::ellipsized_text("abcdefghijklmnopqrstuvwxyz", 11.5f, theme::TEXT, 60);
    ASSERT_TRUE(cut.ends_with("…"));
    // "…" takes three bytes in UTF-8, so its own size is subtracted; taking off one byte would
    // leave a broken character behind.
    const std::string prefix = cut.substr(0, cut.size() - std::string("…").size());
    EXPECT_TRUE(std::string("abcdefghijklmnopqrstuvwxyz").starts_with(prefix));
    EXPECT_LE(ns::ellipsized(cut, 11.5f, theme::TEXT, 1000).width, 60);
    // The prefix is the longest one if a single letter more no longer fits. Both texts are
    // measured with a limit of 1000 so that the measuring call doesn't cut them again, and the
    // alphabet is ASCII, so one byte more is one letter more.
    const std::string one_more = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, prefix.size() + 1) + "…";
    EXPECT_GT(ns::ellipsized(one_more, 11.5f, theme::TEXT, 1000).width, 60);
  });
}

TEST_F(StripFrames, ClicksQueueTheirActions) {
  using D = codex::ApprovalDecision;
  const std::vector<ns::NotificationCard> cards = {approval("1", {D::Accept, D::Decline}),
                                                   permission({{"yes", "Yes"}}), notice("task:9:submitted:1")};
  // Drawn with a status so that the layout has a place for it. The buttons' places are taken from
  // this frame and used for all the clicks below, although those frames have no status: it lies in
  // the summary column and doesn't move the cards.
  const ns::StripOutputs first = draw(cards, 0, false, "Something failed");
  const auto& layout = first.layout;

  // Insists on exactly one action per click. With none it reports the failure and returns a
  // default action, so that `front` is never called on an empty list.
  auto only = [](const ns::StripOutputs& out) {
    EXPECT_EQ(out.actions.size(), 1u);
    return out.actions.empty() ? ns::StripAction{} : out.actions.front();
  };
  const auto approve = only(click(layout.cards[0].buttons[1].rect, cards));
  // The answer carries the request, its binding and its source along with the chosen decision, so
  // that it can be checked against the agent when it is carried out. The second button must give
  // the second decision.
  EXPECT_EQ(approve, ns::StripAction(ns::strip_action::Approve{"1", "binding-1", *cards[0].source_agent, D::Decline}));
  EXPECT_EQ(only(click(layout.cards[1].buttons[0].rect, cards)), *ns::permission_action(cards[1], "yes"));
  EXPECT_EQ(only(click(layout.cards[1].buttons[1].rect, cards)),
            ns::StripAction(ns::strip_action::OpenConversation{*cards[1].source_agent}));
  EXPECT_EQ(only(click(layout.cards[2].buttons[0].rect, cards)),
            ns::StripAction(ns::strip_action::Dismiss{"task:9:submitted:1"}));
  EXPECT_EQ(only(click(layout.cards[2].buttons[1].rect, cards)),
            ns::StripAction(ns::strip_action::OpenTask{*cards[2].source_task, kHere}));
  // The card's ground outside its buttons opens its source.
  const gui::Rect& ground = layout.cards[0].rect;
  // A band three points high along the card's upper edge, above its title and buttons, so the
  // click in its middle meets only the card's ground.
  const gui::Rect top_strip{ground.x0 + 2, ground.y0 + 1, ground.x1 - 2, ground.y0 + 4};
  EXPECT_EQ(only(click(top_strip, cards)), ns::StripAction(ns::strip_action::OpenConversation{*cards[0].source_agent}));

  // The status line asks for the error details; nothing is queued.
  host.move_mouse((layout.status_rect->x0 + layout.status_rect->x1) / 2, layout.status_rect->y0 + 3);
  // The three frames of a click are written out here because `click` draws without a status, and
  // there would be no line under the pointer to press.
  draw(cards, 0, false, "Something failed");
  host.mouse_down(true);
  draw(cards, 0, false, "Something failed");
  host.mouse_down(false);
  const ns::StripOutputs released = draw(cards, 0, false, "Something failed");
  EXPECT_TRUE(released.error_details_requested);
  EXPECT_TRUE(released.actions.empty());
}

// The strip inside the application, against structured agents run as real processes.
class StripInApp : public deskloom_test::AppTest {
 protected:

  // Gives a command to two providers only, each a script run by Python, and lists the other three
  // without one. `acp_mode` reaches just the ACP script, as its "--mode" argument. The tests call
  // this between `open` and the first `start`, since an agent is started with the command found
  // here.
  void use_fixtures(const std::string& acp_mode = "permission") {
    drop_discovery();
    app->discovery.providers = {{Provider::Codex, providers::Command{"/usr/bin/python3",
                                                            {source("runtime/tests/fixture_app_server.py")}}},
                      {Provider::Claude, std::nullopt},
                      {Provider::Kiro, std::nullopt},
                      {Provider::Cursor, std::nullopt},
                      {Provider::OpenCode, providers::Command{"/usr/bin/python3",
                                                               {source("runtime/tests/fixture_acp_server.py"),
                                                                "--mode", acp_mode}}}};
  }

  // Starts an agent in the first workspace and queues its prompt, which goes out in later frames.
  // The reference points into the fleet's list and is good only until another agent is added; a
  // test with several agents keeps their ids instead.
  ChatAgent& start(ProviderKind provider, const std::string& prompt) {
    auto started = app->structured_agents.start_structured_at(provider, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error();
    ChatAgent& agent = app->fleet.chat_agents.back();
    agent.queued_prompt = prompt;
    return agent;
  }

  // Matches the beginning because the title goes on after the agent's name, as in " · Run a". The
  // pointer leads into the layout of the last frame, so a caller copies the card before it draws
  // another frame.
  const ns::DrawnCard* card_titled(std::string_view prefix) {
    for (const auto& card : app->shell_state.strip_layout.cards) {
      if (card.title.starts_with(prefix)) return &card;
    }
    return nullptr;
  }

};

TEST_F(StripInApp, AnApprovalIsAnsweredFromTheStripAndItsCardGoes) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  ChatAgent& agent = start(ProviderKind::Codex, "approve");
  const std::string name = agent.name;
  ASSERT_TRUE(frames_until([&] { return card_titled(name) != nullptr; })) << app->shell_state.status << " " << agent.error;
  // A copy, because the click below draws frames and each of them replaces the layout.
  const ns::DrawnCard card = *card_titled(name);
  EXPECT_TRUE(card.title.starts_with(name + " · Run a")) << card.title;
  EXPECT_EQ(card.body, "touch marker.txt");
  EXPECT_EQ(app->shell_state.strip_layout.counts_line, "0t · 1c · 1 need input");
  ASSERT_FALSE(card.buttons.empty());
  ASSERT_EQ(card.buttons[0].hover, "Approve only this request.");
  // The strip lies along the window's bottom between the sidebar and the right edge.
  EXPECT_FLOAT_EQ(app->shell_state.strip_layout.panel.y1 - app->shell_state.strip_layout.panel.y0, 78);
  EXPECT_FLOAT_EQ(app->shell_state.strip_layout.panel.x0, 232);
  EXPECT_FLOAT_EQ(app->shell_state.strip_layout.panel.y1, 850);

  // A refused answer would put its sentence into the status, so an empty status shows that the
  // answer was let through.
  click(card.buttons[0].rect);
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  // The reply streams in pieces: the turn's end says it is whole.
  ASSERT_TRUE(frames_until([&] {
    return agent.latest_reply().value_or("").starts_with("Decision:") && !agent.conversation->working();
  })) << app->shell_state.status << " " << agent.error;
  // The agent repeats the decision it received, so this checks what arrived at the other process
  // and not merely that the card went away.
  EXPECT_EQ(*agent.latest_reply(), "Decision: \"accept\"");
  // Builds the strip once more from the settled state before it is searched for the card.
  frame();
  EXPECT_EQ(card_titled(name), nullptr);
  EXPECT_EQ(app->shell_state.strip_layout.empty_label, "No pending notifications.");
}

// Every answer is checked again when it is carried out, since the agent, its request or the
// workspace may have changed after the card was drawn. The test calls `run_action` directly, as
// such outdated answers are hard to bring about with clicks.
TEST_F(StripInApp, StaleAnswersAreRefusedWithTheirSentencesAndChangeNothing) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  // The list moves as agents are added: they are found again by identity.
  const base::AgentId codex_id = start(ProviderKind::Codex, "approve").id;
  const base::AgentId opencode_id = start(ProviderKind::OpenCode, "wait").id;
  // Looks the agent up afresh on each call, so no reference is kept across a change of the list.
  auto agent = [&](base::AgentId id) -> ChatAgent& { return app->fleet.chat_agents[*app->structured_agents.chat_index(id.value)]; };
  // Both requests must be waiting before any action is built. The agents run as processes of their
  // own, so `codex()` and `acp()` are tested for null before their state is read.
  ASSERT_TRUE(frames_until([&] {
    return agent(codex_id).codex() && !agent(codex_id).codex()->chat().approvals.empty() && agent(opencode_id).acp() &&
           !agent(opencode_id).acp()->state().permissions.empty();
  })) << app->shell_state.status;
  frame();
  ASSERT_EQ(app->shell_state.strip_layout.cards.size(), 2u);
  EXPECT_EQ(app->shell_state.strip_layout.counts_line, "0t · 2c · 2 need input");

  const base::WorkspaceId here = app->settings().workspaces[0].id;
  const base::WorkspaceId other = app->settings().workspaces[1].id;
  // Requests are named by their id as compact JSON text, the same form that a card carries. That
  // is why the made-up ids in the table below have quotes inside the string.
  const std::string request = base::json::compact_text(agent(codex_id).codex()->chat().approvals.front().id);
  // Taken from the live agent, so request and binding together form a valid answer. The refusals
  // below spoil one part of it at a time, and the valid answers at the end use it unchanged.
  const std::string binding = agent(codex_id).codex()->remote_approval_binding(agent(codex_id).codex()->chat().approvals.front().id);
  const std::string perm_request = base::json::compact_text(agent(opencode_id).acp()->state().permissions.front().id);
  const std::string perm_binding =
      agent(opencode_id).acp()->remote_approval_binding(agent(opencode_id).acp()->state().permissions.front().id);
  const ns::SourceAgent codex_source{codex_id, agent(codex_id).generation, here};
  const ns::SourceAgent opencode_source{opencode_id, agent(opencode_id).generation, here};
  using D = codex::ApprovalDecision;
  struct Case {
    const char* what;
    ns::StripAction action;
    std::string_view sentence;
  };
  // The sentence tells which check refused the answer: workspace, source, pending request or
  // binding. The last two rows also fix the order of the checks. Task 4 exists in neither of them,
  // yet the first is refused for its workspace, so the workspace is looked at before the task is.
  const Case cases[] = {
      {"another workspace", ns::strip_action::Approve{request, binding, {codex_id, codex_source.generation, other}, D::Accept},
       ns::refusal::approval_workspace},
      {"an earlier generation", ns::strip_action::Approve{request, binding, {codex_id, codex_source.generation - 1, here},
                                                          D::Accept},
       ns::refusal::approval_source},
      {"answered already", ns::strip_action::Approve{"\"gone\"", binding, codex_source, D::Accept},
       ns::refusal::approval_pending},
      {"the request changed", ns::strip_action::Approve{request, binding + "0", codex_source, D::Accept},
       ns::refusal::approval_stale},
      {"a permission card's agent has no Codex", ns::strip_action::Approve{perm_request, perm_binding, opencode_source,
                                                                          D::Accept},
       ns::refusal::approval_pending},
      {"permission elsewhere", ns::strip_action::AnswerPermission{perm_request, perm_binding, "yes",
                                                                  {opencode_id, opencode_source.generation, other}},
       ns::refusal::permission_workspace},
      {"permission source gone", ns::strip_action::AnswerPermission{perm_request, perm_binding, "yes",
                                                                    {base::AgentId(999), 1, here}},
       ns::refusal::permission_source},
      {"permission answered", ns::strip_action::AnswerPermission{"\"perm-0\"", perm_binding, "yes", opencode_source},
       ns::refusal::permission_pending},
      {"permission changed", ns::strip_action::AnswerPermission{perm_request, "other", "yes", opencode_source},
       ns::refusal::permission_stale},
      {"open elsewhere", ns::strip_action::OpenConversation{{codex_id, codex_source.generation, other}},
       ns::refusal::source_workspace},
      {"open a gone agent", ns::strip_action::OpenConversation{{codex_id, codex_source.generation + 1, here}},
       ns::refusal::source_gone},
      {"task elsewhere", ns::strip_action::OpenTask{{base::ManagedTaskId(4), 1}, other}, ns::refusal::task_workspace},
      {"task gone", ns::strip_action::OpenTask{{base::ManagedTaskId(4), 1}, here}, ns::refusal::task_gone},
  };
  const auto selected = app->shell_state.selected_chat;
  const unsigned page = app->shell_state.current_page;
  for (const Case& c : cases) {
    // Cleared for each row; otherwise the sentence left by the previous row could pass for this
    // one's.
    app->shell_state.status.clear();
    app->notifications.run_action(c.action);
    EXPECT_EQ(app->shell_state.status, c.sentence) << c.what;
  }
  EXPECT_EQ(app->shell_state.selected_chat, selected);
  EXPECT_EQ(app->shell_state.current_page, page);
  frame();
  EXPECT_EQ(app->shell_state.strip_layout.cards.size(), 2u) << "nothing was answered";

  // The valid answers go through; the opened conversation becomes the selected one.
  app->shell_state.status.clear();
  app->notifications.run_action(ns::strip_action::OpenConversation{opencode_source});
  EXPECT_EQ(app->shell_state.selected_chat, app->structured_agents.chat_index(opencode_id.value));
  app->notifications.run_action(ns::strip_action::AnswerPermission{perm_request, perm_binding, "yes", opencode_source});
  // The same request and binding as in the refused rows. That this answer still works shows that
  // the refusals didn't use up the request.
  app->notifications.run_action(ns::strip_action::Approve{request, binding, codex_source, D::Decline});
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  // The cards go only when the agents have settled their requests, which takes their processes
  // some frames.
  ASSERT_TRUE(frames_until([&] { return app->shell_state.strip_layout.cards.empty(); })) << app->shell_state.status;
  // An answer that arrives after its request was settled is refused.
  app->notifications.run_action(ns::strip_action::Approve{request, binding, codex_source, D::Accept});
  EXPECT_EQ(app->shell_state.status, ns::refusal::approval_pending);
}

TEST_F(StripInApp, TheStatusLineOpensItsFullTextAndOtherWorkspacesShowNoCards) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  start(ProviderKind::Codex, "approve");
  ASSERT_TRUE(frames_until([&] { return !app->shell_state.strip_layout.cards.empty(); })) << app->shell_state.status;
  // The agent belongs to the first workspace. Seen from the second one it is still counted as
  // running, "1c", but its request neither makes a card nor counts as needing input here.
  app->shell_state.selected_workspace = 1;
  frame();
  EXPECT_TRUE(app->shell_state.strip_layout.cards.empty());
  EXPECT_EQ(app->shell_state.strip_layout.counts_line, "0t · 1c · 0 need input");
  // There are only two workspaces, so the index 5 points past the list. The frame must get through
  // that and build no card.
  app->shell_state.selected_workspace = 5;
  frame();
  EXPECT_TRUE(app->shell_state.strip_layout.cards.empty()) << "no current workspace builds no card";

  app->shell_state.status = "Could not save workspace: " + std::string(3000, 'x');
  frame();
  ASSERT_TRUE(app->shell_state.strip_layout.status_rect);
  click(*app->shell_state.strip_layout.status_rect);
  ASSERT_TRUE(app->shell_state.error_details);
  // The strip shows the message cut to its column; the details must hold all of it, including the
  // 3000 letters at its end.
  EXPECT_EQ(*app->shell_state.error_details, app->shell_state.status);
}

// "Open" on a card shows the card's agent in the inspector, also where a terminal's inspector was
// shown: the terminal's gives way, and the keys it held go with it.
TEST_F(StripInApp, OpenShowsTheAgentsInspectorInPlaceOfATerminals) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  add_running_agent("Shell");
  const std::size_t terminal = app->fleet.agents.size() - 1;
  ChatAgent& agent = start(ProviderKind::OpenCode, "wait");
  const std::string name = agent.name;
  const base::AgentId id = agent.id;
  ASSERT_TRUE(frames_until([&] { return card_titled(name) != nullptr; })) << app->shell_state.status;
  // Sets the state directly, as if the user had opened the terminal and typed into it, so that the
  // click on "Open" has something to replace.
  app->shell_state.selected_terminal = terminal;
  app->shell_state.terminal_captured = true;
  // The terminal's inspector takes room from the strip, so the cards move. After two frames the
  // layout has settled, and the card is looked up again for its new place.
  frame();
  frame();
  ASSERT_NE(card_titled(name), nullptr);
  const ns::DrawnCard card = *card_titled(name);
  // Searched by label, because the number of buttons before "Open" depends on the card and on the
  // width left to it.
  const auto open = std::find_if(card.buttons.begin(), card.buttons.end(),
                                 [](const ns::DrawnButton& button) { return button.label == "Open"; });
  ASSERT_NE(open, card.buttons.end()) << "the card offers no \"Open\"";
  click(open->rect);
  frame();
  EXPECT_EQ(app->shell_state.selected_chat, app->structured_agents.chat_index(id.value));
  EXPECT_EQ(app->shell_state.selected_terminal, std::nullopt) << "the terminal's inspector is still shown";
  EXPECT_FALSE(app->shell_state.terminal_captured);
  ImGui::SetCurrentContext(host->context().imgui());
  const ImGuiWindow* inspector = ImGui::FindWindowByName("##structured-inspector");
  // ImGui keeps windows it has once drawn, so finding one by name doesn't mean it is shown;
  // `Active` says that it was drawn in the current frame. The terminal's inspector below may be
  // missing or merely inactive, and either is right.
  EXPECT_TRUE(inspector && inspector->Active) << "the agent's inspector is not drawn";
  const ImGuiWindow* terminal_inspector = ImGui::FindWindowByName("##terminal-inspector");
  EXPECT_FALSE(terminal_inspector && terminal_inspector->Active);
}

// The strip in a real window under a private X server, probed by pixel.
TEST(StripWindow, CardsBrandLineAndIconsInARealWindow) {
  using window_test::Pixel;
  if (!window_test::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // `mkdtemp` writes the final name over the six X characters, so this must be an array of its own
  // and not a pointer to a string literal.
  char pattern[] = "/tmp/loomhall-strip-XXXXXX";
  const fs::path out = mkdtemp(pattern);
  // The program draws the strip, leaves a picture and a list of rectangles in the folder and ends
  // by itself. The limit of 120 seconds keeps a window that never closes from blocking the tests.
  const window_test::XvfbRun run =
      window_test::run({std::string(build_paths::binary_dir()) + "/strip_window", out.string()},
                       {}, 120s);
  ASSERT_EQ(run.code, 0) << "the window did not close by itself";
  auto image = window_test::picture(out / "strip.png");
  ASSERT_TRUE(image);
  // Used for the panel, the cards and their buttons alike; `key` is a card's key or a button's
  // label and stays empty for the panel.
  struct Box {
    std::string key;
    float x0, y0, x1, y1;
    std::vector<Box> buttons;
  };
  std::vector<Box> cards;
  Box panel{};
  std::istringstream lines(window_test::slurp(out / "layout"));
  // Each line has its kind, then a key unless it is the panel, then four coordinates. Kind and key
  // are read up to a tab because labels such as "Approve once" contain spaces, at which `>>` would
  // stop. A button's line belongs to the last card read before it, so the order of the lines
  // matters.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind;
    std::getline(fields, kind, '\t');
    Box box{};
    if (kind != "panel") std::getline(fields, box.key, '\t');
    fields >> box.x0 >> box.y0 >> box.x1 >> box.y1;
    if (kind == "panel") panel = box;
    else if (kind == "button" && !cards.empty()) cards.back().buttons.push_back(box);
    else cards.push_back(box);
  }
  std::error_code ignored;
  // Everything needed is in memory by now. Removing the folder before the checks means that an
  // ASSERT below, which leaves the test at once, doesn't leave it behind.
  fs::remove_all(out, ignored);
  ASSERT_EQ(cards.size(), 4u);
  ASSERT_EQ(image->width, 1380u);
  ASSERT_FLOAT_EQ(panel.y1 - panel.y0, 78);

  const auto at = [&](float x, float y) { return window_test::pixel(*image, x, y); };
  // Splits a 0xRRGGBB value into its three channels for the comparison: 0x28282C becomes 40, 40
  // and 44.
  const auto near = [](Pixel p, std::uint32_t hex) {
    return window_test::same(p, Pixel{int(hex >> 16), int((hex >> 8) & 255), int(hex & 255)});
  };
  // The brand line runs from blue at the left to pink at the right along the panel's top.
  const Pixel left = at(panel.x0 + 20, panel.y0 + 1), right = at(panel.x1 - 20, panel.y0 + 1);
  EXPECT_TRUE(left.b > 200 && left.r < 90) << window_test::describe(left);
  EXPECT_TRUE(right.r > 200 && right.g < 120) << window_test::describe(right);
  // The panel's ground below the line, past the cards.
  EXPECT_TRUE(near(at(panel.x1 - 6, panel.y1 - 4), 0x080809));
  // Every button shows its whole label inside its card: the approvals' cards are as wide as their
  // labels need, the others keep the 150 points of W = 1380 however long their titles.
  const std::vector<std::vector<std::string>> want = {{"Approve once", "Approve for session"},
                                                      {"Always approve matching commands", "Decline"},
                                                      {"Allow", "Open"},
                                                      {"OK", "Open task"}};
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Box& card = cards[i];
    SCOPED_TRACE(card.key);
    std::vector<std::string> labels;
    for (const Box& button : card.buttons) {
      labels.push_back(button.key);
      EXPECT_GE(button.x0, card.x0 + 8);
      EXPECT_LE(button.x1, card.x1 - 8);
      // The button's fill, left of its text.
      EXPECT_TRUE(near(at(button.x0 + 3, (button.y0 + button.y1) / 2), 0x28282C));
    }
    EXPECT_EQ(labels, want[i]);
    if (card.key.starts_with("approval:")) {
      // 166 is the base of 150 plus 8 points of padding on each side. Only the approvals may be
      // wider.
      EXPECT_GT(card.x1 - card.x0, 166);
    } else {
      EXPECT_FLOAT_EQ(card.x1 - card.x0, 166);
    }
    EXPECT_GE(card.y0, panel.y0);
    EXPECT_LE(card.y1, panel.y1);
    EXPECT_TRUE(near(at(card.x1 - 4, (card.y0 + card.y1) / 2), 0x111113));
    // The card body's separator runs between what the card says and its buttons.
    ASSERT_FALSE(card.buttons.empty());
    bool separator = false;
    // The separator's height depends on the text above it, so the column is searched from below
    // the title to the first button, and one pixel of the right colour is enough.
    for (float y = card.y0 + 16; y < card.buttons.front().y0; ++y) separator = separator || near(at(card.x0 + 12, y), 0x202024);
    EXPECT_TRUE(separator);
    // The icon in the card's colour at the start of the title row.
    bool icon = false;
    // A glyph covers little of its box and its edges are blended with the ground, so one pixel in
    // range is enough. The ranges admit 0x00EDFF for a task notice and an amber such as 0xFFB20A,
    // which is 255, 178, 10, for the cards that wait for an answer.
    for (float y = card.y0 + 4; y < card.y0 + 20; ++y) {
      for (float x = card.x0 + 6; x < card.x0 + 20; ++x) {
        const Pixel p = at(x, y);
        if (card.key.starts_with("task:")) icon = icon || (p.g > 200 && p.r < 80 && p.b > 100);
        else icon = icon || (p.r > 150 && p.r > p.g + 30 && p.g > 60 && p.b < 60);
      }
    }
    EXPECT_TRUE(icon);
  }
  // The status line in rose in the summary column.
  bool rose = false;
  // Searches the whole summary column, as the place of the text's strokes is not known; the ranges
  // are wide enough for blended edges.
  for (float y = panel.y0 + 6; y < panel.y1 - 6; ++y) {
    for (float x = panel.x0 + 14; x < panel.x0 + 240; ++x) {
      const Pixel p = at(x, y);
      rose = rose || (p.r > 200 && p.g < 140 && p.b > 100 && p.b < 170);
    }
  }
  EXPECT_TRUE(rose);
}

// A user answers a real Codex agent's approval from the strip of the real application window
// (xdotool as the hands; the Codex CLI from tests/peers against the scripted model server) and the
// agent goes on; the card leaves the strip with its request, and a click where it was answers
// nothing more.
const char* kStripFlow = R"SH(
set -u
out="$1"; prog="$2"; fixtures="$3"; peers="$4"; project="$5"
scr="$out/screen"
pid=$$
scripted_codex

start
# The strip is the band below its "Notifications" label's top; a run of text there that reads $1.
strip_top() { awk -F'\t' '$1=="Notifications" { y=$3 } END { print y-8 }' "$scr"; }
in_strip() { awk -F'\t' -v t="$1" -v top="$(strip_top)" '$1==t && $3>=top { f=1 } END { exit !f }' "$scr"; }
strip_at() { awk -F'\t' -v t="$1" -v top="$(strip_top)" '$1==t && $3>=top { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr"; }

wait_for 'shows agent' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click_until agent 'shows Codex' || fail menu
click Codex
wait_for 'shows Ready && shows "Message…"' || fail codex-ready
say "run-approval" || fail say
# The command's approval offers approving once, its rule and cancelling: the strip's card shows
# the first two, their labels whole.
wait_for 'in_strip "Approve once" && in_strip "Always approve matching commands"' || fail strip-card
in_strip "0t · 1c · 1 need input" || fail counts
shoot strip-approval
place=$(strip_at "Approve once")
click_xy $place
wait_for '[ -f "$project/approved-by-rule.txt" ]' || fail approved-command
wait_for 'grep -q "^Finished call" "$scr"' || fail agent-went-on
wait_for 'in_strip "No pending notifications."' || fail card-stays
in_strip "0t · 1c · 0 need input" && echo "counts settled"
shoot strip-answered
# The card is gone: a click at its place answers nothing and refuses nothing.
click_xy $place
sleep 1
in_strip "Approve once" && echo "card came back"
grep -qE "no longer|is stale" "$scr" && echo "refusal shown"
[ "$(grep -c "^Finished call" "$scr")" -eq 1 ] || echo "second answer"
finish
)SH";

// The script reports by printing words, and this test reads them. It therefore asks for the words
// that mark success and also for the absence of those that mark trouble.
TEST(StripWindow, AUserApprovesARealCodexAgentFromTheStripAndItGoesOn) {
  if (const std::string missing = window_test::codex_window_missing(); !missing.empty()) GTEST_SKIP() << missing;
  auto project = base::fs::TempFolder::create("strip-window-project").value();
  const auto [r, out] =
      window_test::run_codex_window(project.path(), "strip-window-home", "strip-approval-window", kStripFlow);
  // Adds the script's output and the window's error output to each failure below; without them a
  // failed step could not be told from its assertion alone.
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  // These two words come near the end of the script, so they prove that it got that far. The
  // absence of "failed" alone would also hold for a run that stopped early without a word.
  EXPECT_NE(r.out.find("counts settled"), std::string::npos);
  EXPECT_NE(r.out.find("shot strip-answered"), std::string::npos);
  for (const char* wrong : {"card came back", "refusal shown", "second answer"}) {
    EXPECT_EQ(r.out.find(wrong), std::string::npos) << wrong;
  }
  // The approved command itself creates this file in the project, so it shows that the approval
  // led to the command being run and not only to a change in the window.
  EXPECT_TRUE(fs::exists(project.path() / "approved-by-rule.txt"));
  for (const char* name : {"strip-approval.png", "strip-answered.png"}) {
    auto shot = window_test::picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380u);
  }
}

}  // namespace

}  // namespace notification_strip_test
