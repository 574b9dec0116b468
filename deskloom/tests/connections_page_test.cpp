// The application connections page in headless frames: what it shows for an owner's state and
// what each click asks of the owner. The owner here records the requests it is given and answers
// with the views and events the case arranges.

#include <gtest/gtest.h>


#include "application_view/view.hpp"
#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "screen_text.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace connections_page_test {

namespace {

using application_connections::ConnectionPhase;
using application_connections::OutcomeClass;
using application_view::AgentChoice;
using application_view::ConnectionView;
using application_view::OwnerAction;
using application_view::StatusEvent;
using application_desktop::ConnectionConfig;

// Stands in for the owner behind the page. A case fills the answer fields, draws the page, and
// then reads back which requests arrived. The workspace argument is ignored throughout, so the
// same views and events come back whatever workspace is asked for.
class RecordingOwner final : public application_view::ConnectionOwner {
 public:
  std::vector<ConnectionView> views;
  std::vector<StatusEvent> events;
  std::optional<std::string> artifact;
  std::optional<ConnectionConfig> offered;
  // While set, both add_connection and submit_owner fail with this text. It stays in force until
  // the case resets it, so one refusal can cover several clicks.
  std::optional<std::string> refusal;
  std::size_t pending = 0;
  std::vector<OwnerAction> actions;
  std::vector<ConnectionConfig> added;
  // Mutable because connection_views is const yet has to note which agent the page asked about. It
  // grows with each query, so cases look only at the last entry.
  mutable std::vector<std::uint64_t> reference_agents;

  std::vector<ConnectionView> connection_views(std::uint64_t, std::uint64_t agent) const override {
    reference_agents.push_back(agent);
    return views;
  }
  std::vector<StatusEvent> status_events(std::uint64_t) const override { return events; }
  base::Status add_connection(ConnectionConfig config) override {
    // The refusal comes before the recording, so `added` holds accepted connections only.
    // submit_owner does it the other way round.
    if (refusal) return base::fail(*refusal);
    added.push_back(std::move(config));
    return {};
  }
  base::Result<std::uint64_t> submit_owner(std::uint64_t, OwnerAction action) override {
    // Recorded before the refusal is looked at, so a case can inspect an action that was turned
    // down. A count of `actions` therefore includes refused ones.
    actions.push_back(std::move(action));
    if (refusal) return base::fail(*refusal);
    // The id is the new length of the list, so the first accepted or refused action takes number 1
    // and ids are never zero.
    return actions.size();
  }
  std::optional<ConnectionConfig> discovered_connection(std::uint64_t) const override { return offered; }
  std::optional<std::string> startup_error() const override { return std::nullopt; }
  std::optional<std::string> artifact_error() const override { return artifact; }
  std::size_t pending_work() const override { return pending; }
};

class ConnectionsPage : public ::testing::Test {
 protected:
  ConnectionsPage() { theme::apply(gui.context().imgui()); }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 1000));
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration);
    // Workspace 3 is the same one that card() puts in its configurations; change them together.
    state.show(owner, 3, agents);
    ImGui::End();
  }
  std::string frame() {
    gui.raw_frame([&] { draw(); });
    // read() is given no context, so the page's own is made current before the text is taken.
    ImGui::SetCurrentContext(gui.context().imgui());
    return reader.read();
  }
  // Clicks where the text was found in a freshly drawn frame, then draws once more so the result
  // of the click is on the page. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  void click_text(const std::string& text) {
    auto at = screen_text::find_text(frame(), text);
    ASSERT_TRUE(at) << "no text " << text;
    gui.click(at->x, at->y, [&] { draw(); });
    frame();
  }
  void click(const std::string& label) {
    // Draws first so that control() answers from the current layout, including changes the case
    // has just made to the owner or the state.
    frame();
    const auto* c = state.control(label);
    ASSERT_TRUE(c) << "no control " << label;
    ASSERT_TRUE(c->enabled) << label << " is disabled";
    // Aims at the middle of the control. The coordinates are worked out before the click draws
    // anything, so `c` is not read after the page has been laid out again.
    gui.click((c->rect.Min.x + c->rect.Max.x) / 2, (c->rect.Min.y + c->rect.Max.y) / 2, [&] { draw(); });
    frame();
  }
  void type_into(const std::string& label, const std::string& text) {
    // The click gives the field the focus; without it the typed text would have nowhere to go. The
    // frame after type_text lets the field take the characters before Enter is pressed.
    click(label);
    gui.type_text(text);
    frame();
    gui.tap(gui::Key::Enter, [&] { draw(); });
  }
  static ConnectionView card(std::string id, std::set<std::uint64_t> denied = {}) {
    ConnectionView view;
    view.config = ConnectionConfig::make(3, id, "App " + id, "k");
    view.config.denied_agents = std::move(denied);
    return view;
  }

  // Declared first, so it exists when the constructor applies the theme and outlives the other
  // members on teardown.
  gui::HeadlessHost gui{1400, 1000};
  screen_text::ScreenText reader;
  RecordingOwner owner;
  application_view::State state;
  std::vector<AgentChoice> agents;
};

TEST_F(ConnectionsPage, ReadinessEventsAndTheReferenceAgent) {
  std::string screen = frame();
  EXPECT_TRUE(screen_text::shows(screen, "Packaged sidecar and Agent Runner are ready"));
  EXPECT_TRUE(screen_text::shows(screen, "No application lifecycle or uncertainty outcomes yet."));
  // With no agents to choose from, the page asks on behalf of agent 1.
  EXPECT_EQ(owner.reference_agents.back(), 1u);

  owner.artifact = "Packaged artifact manifest is missing";
  // Twenty events, 0 to 19: odd ones are uncertain, even ones completed, and only the last has no
  // connection, which the page words as "workspace".
  for (int i = 0; i < 20; ++i)
    owner.events.push_back({i == 19 ? std::nullopt : std::optional<std::string>("crm"), "event " + std::to_string(i),
                            i % 2 ? OutcomeClass::Uncertain : OutcomeClass::Completed, 3});
  agents = {{"Stopped one", 4, false}, {"Live one", 9, true}};
  screen = frame();
  EXPECT_FALSE(screen_text::shows(screen, "Packaged sidecar and Agent Runner are ready"));
  EXPECT_TRUE(screen_text::shows(screen, "Packaged artifact manifest is missing"));
  // The running agent 9 is taken although the stopped agent 4 is listed first.
  EXPECT_EQ(owner.reference_agents.back(), 9u);
  EXPECT_TRUE(screen_text::shows(screen, "workspace · uncertain · event 19"));
  // Only the newest sixteen are shown: 19 down to 4 are on the page, and 3 is the first left out.
  EXPECT_TRUE(screen_text::shows(screen, "crm · completed · event 4"));
  EXPECT_FALSE(screen_text::shows(screen, "crm · uncertain · event 3"));
  EXPECT_LT(screen.find("event 19"), screen.find("event 18"));
}

TEST_F(ConnectionsPage, PairTakesTheTokenAndForgetAsksFirst) {
  owner.views = {card("crm")};
  agents = {{"Coder", 5, true}};
  click_text("Pair this workspace with a Host");
  type_into("##endpoint##crm", " ws://127.0.0.1:4711/host ");
  type_into("##token##crm", "secret-7f3a");
  EXPECT_EQ(state.drafts["crm"].connection_token.str(), "secret-7f3a");
  EXPECT_EQ(frame().find("secret-7f3a"), std::string::npos) << "the token field shows its characters";
  // Refusing the pairing shows that the token draft is emptied even when the owner says no, while
  // the recorded action still carries the token.
  owner.refusal = "Application runtime is shutting down";
  click("Pair and connect##crm");
  ASSERT_EQ(owner.actions.size(), 1u);
  const OwnerAction& pair = owner.actions[0];
  EXPECT_EQ(pair.kind, OwnerAction::Kind::Pair);
  ASSERT_TRUE(pair.pairing);
  // The spaces typed around the endpoint are gone by the time it reaches the owner.
  EXPECT_EQ(pair.pairing->endpoint, "ws://127.0.0.1:4711/host");
  EXPECT_EQ(pair.pairing->connection_token.str(), "secret-7f3a");
  EXPECT_FALSE(pair.pairing->expires_at);
  EXPECT_TRUE(state.drafts["crm"].connection_token.str().empty());
  EXPECT_TRUE(screen_text::shows(frame(), "Application runtime is shutting down"));

  owner.refusal.reset();
  click("Forget…##crm");
  EXPECT_TRUE(screen_text::shows(frame(), "Disconnect and forget local metadata?"));
  click("Cancel##crm");
  // Still only the pairing: neither asking to forget nor cancelling sends anything.
  EXPECT_EQ(owner.actions.size(), 1u);
  click("Forget…##crm");
  click("Confirm forget##crm");
  ASSERT_EQ(owner.actions.size(), 2u);
  EXPECT_EQ(owner.actions[1].kind, OwnerAction::Kind::Forget);
  EXPECT_FALSE(screen_text::shows(frame(), "Disconnect and forget local metadata?"));
  EXPECT_FALSE(screen_text::shows(frame(), "Application runtime is shutting down"));
}

TEST_F(ConnectionsPage, AgentAccessAndTheManualForm) {
  owner.views = {card("crm", {7})};
  std::string screen = frame();
  EXPECT_FALSE(state.control("Deny access##crm")) << "no agents, no access row";
  agents = {{"Coder", 5, true}, {"Reviewer", 7, false}};
  frame();
  // Agent 5 is the one selected at first and is not in the denied set {7}, so there is nothing to
  // regrant. Selecting 7 below enables the button.
  EXPECT_FALSE(state.control("Explicitly regrant##crm")->enabled);
  click("Deny access##crm");
  ASSERT_EQ(owner.actions.size(), 1u);
  EXPECT_EQ(owner.actions[0].kind, OwnerAction::Kind::Deny);
  EXPECT_EQ(owner.actions[0].agent_id, 5u);
  state.selected["crm"] = 7;
  frame();
  EXPECT_TRUE(state.control("Explicitly regrant##crm")->enabled);
  click("Agent access/session##crm");
  EXPECT_TRUE(screen_text::shows(frame(), "Reviewer · stopped"));

  // Names are trimmed and blank pieces dropped, so five pieces between commas leave two.
  EXPECT_EQ(application_view::split_capabilities(" read , ,write,, "), (std::vector<std::string>{"read", "write"}));
  click_text("Advanced: manual connection");
  state.connection_id = " crm2 ";
  state.display_name = "  Notes  ";
  state.runner_key = "runner";
  state.capabilities = " read , ,write,, ";
  state.allow_all = false;
  click("Add disconnected connection");
  ASSERT_EQ(owner.added.size(), 1u);
  EXPECT_EQ(owner.added[0].connection_id, "crm2");
  EXPECT_EQ(owner.added[0].display_name, "Notes");
  EXPECT_EQ(owner.added[0].requested_capabilities, (std::vector<std::string>{"read", "write"}));
  EXPECT_FALSE(owner.added[0].allow_all_workspace_agents);
  EXPECT_FALSE(owner.added[0].discovery_path);
  EXPECT_TRUE(state.connection_id.empty() && state.capabilities.empty());
  // Adding clears the text fields but leaves this choice as it was, rather than going back to
  // allowing everyone.
  EXPECT_FALSE(state.allow_all);

  // "Connect Morvane" whose addition is refused sends no reconnect.
  owner.offered = ConnectionConfig::make(3, "morvane", "Morvane", "deskloom-x");
  owner.refusal = "Application connection ID already exists in this workspace";
  click("Connect Morvane");
  // The one action is the earlier Deny; a reconnect sent despite the refusal would make it two.
  EXPECT_EQ(owner.actions.size(), 1u);
  EXPECT_TRUE(screen_text::shows(frame(), "Application connection ID already exists in this workspace"));
}

// A refusal said at the top of the page moves none of the manual form's controls from under the
// pointer.
TEST_F(ConnectionsPage, ARefusalAppearingLeavesTheManualFormInPlace) {
  click_text("Advanced: manual connection");
  // Records one frame's layout and keeps the top left corner of the two buttons in the order they
  // were drawn, so two calls can be compared entry by entry.
  const auto places = [&] {
    layout_probe::start();
    frame();
    const layout_probe::Recording recording = layout_probe::stop();
    std::vector<std::pair<std::string, ImVec2>> found;
    for (const layout_probe::Item& item : recording.items) {
      if (item.label == "Reconnect references" || item.label == "Add disconnected connection") {
        found.emplace_back(item.label, item.rect.Min);
      }
    }
    EXPECT_EQ(found.size(), 2u);
    return found;
  };
  const auto before = places();
  owner.refusal = "Application connection ID already exists in this workspace";
  state.connection_id = "crm";
  click("Add disconnected connection");
  // Matching the owner's exact words proves that the click reached it and the refusal is set
  // before the second measurement.
  ASSERT_EQ(state.error, "Application connection ID already exists in this workspace");
  const auto after = places();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    // Compared exactly, so a shift of even part of a pixel fails.
    EXPECT_EQ(after[i].second.x, before[i].second.x) << before[i].first;
    EXPECT_EQ(after[i].second.y, before[i].second.y) << before[i].first;
  }
}

}  // namespace

}  // namespace connections_page_test
