// Moving structured agents between provider accounts: a Codex agent (the scripted application
// server, and the real Codex against the scripted model server) resumes its thread from the
// rollout under the new account's home, an ACP agent reloads its session or starts empty before
// its first prompt, every refusal leaves the agent and the saved document as they were, the
// automatic step at a usage limit, and the policy editor and account chooser in headless frames.
// Providers are real processes in a private profile.

#include <imgui.h>
#include "base/build_paths.hpp"
#include <imgui_internal.h>

#include <stdexcept>

#include <fmt/format.h>

#include "account_switch/account_switch.hpp"
#include "base/fs/fault.hpp"
#include "base/process/process.hpp"
#include "conversation_view/account_picker.hpp"
#include "deskloom_test_support.hpp"
#include "profile/profile.hpp"
#include "theme/widgets.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace account_switch_test {

namespace {

using conversation_view::ChatAgent;
using deskloom::Provider;
using deskloom_test::read_file;
using deskloom_test::source;
using deskloom_test::write_file;
using structured::ProviderKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a saved account with the remaining fields at their defaults. `api_key` marks an account
// billed by API use: the chooser adds "· API billing" to its name, and the automatic step passes
// it over unless the policy allows paid accounts.
accounts::ProviderAccount account(std::uint64_t id, std::string name, storage::StructuredProvider provider,
                                  bool api_key = false) {
  accounts::ProviderAccount saved;
  saved.id = id;
  saved.name = std::move(name);
  saved.provider = provider;
  saved.api_key = api_key;
  return saved;
}

// Account ids of the fixture. They stay clear of 1 to 31, which the attempt-limit test uses as
// filler, and of 999 and 4242, which stand for accounts that are not saved.
constexpr std::uint64_t work = 701;
constexpr std::uint64_t personal = 702;
constexpr std::uint64_t paid = 703;
constexpr std::uint64_t kiro_a = 711;
constexpr std::uint64_t open_a = 721;
constexpr std::uint64_t open_b = 722;
constexpr std::uint64_t claude_a = 731;
constexpr std::uint64_t claude_b = 732;

// Opens the app on two workspaces with eight saved accounts and scripted providers. The tests
// start agents, run frames until a condition holds, and reach an agent by its index in the fleet,
// which is the order of the start() calls.
class AccountSwitch : public deskloom_test::AppTest {
 protected:
  // The settings are written before open() so that the app loads the accounts from disk, as it
  // would for a user. The provider commands belong to the opened app, so they can be replaced only
  // afterwards.
  void SetUp() override {
    AppTest::SetUp();
    storage::Settings settings = two_workspaces();
    settings.accounts = {account(work, "Work", storage::StructuredProvider::Codex),
                         account(personal, "Personal", storage::StructuredProvider::Codex),
                         account(paid, "Billing", storage::StructuredProvider::Codex, true),
                         account(kiro_a, "Kiro A", storage::StructuredProvider::Kiro),
                         account(open_a, "Open A", storage::StructuredProvider::OpenCode),
                         account(open_b, "Open B", storage::StructuredProvider::OpenCode),
                         account(claude_a, "Claude A", storage::StructuredProvider::Claude),
                         account(claude_b, "Claude B", storage::StructuredProvider::Claude)};
    write_settings(settings);
    open();
    log = root / "codex-log.jsonl";
    drop_discovery();
    // Tests replace entries of this list by position: 0 is Codex, 1 is Claude and 4 is OpenCode,
    // so the order must stay. Claude and Cursor begin without a command; the ACP test gives Claude
    // one when it needs it.
    app->discovery.providers = {
        {Provider::Codex, providers::Command{"/usr/bin/python3",
                                             {source("runtime/tests/fixture_app_server.py"), "--log", log.string()}}},
        {Provider::Claude, std::nullopt},
        {Provider::Kiro, acp_fixture()},
        {Provider::Cursor, std::nullopt},
        {Provider::OpenCode, acp_fixture()}};
  }

  // With `loads` false the server is started with "--no-load", which the ACP test uses for a
  // provider that does not offer to load saved sessions.
  static providers::Command acp_fixture(bool loads = true) {
    providers::Command command{"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", "kiro"}};
    if (!loads) command.args.push_back("--no-load");
    return command;
  }

  // Places the agent in the first room of the first workspace; an empty `on` starts it without a
  // saved account. The check is EXPECT because gtest's ASSERT returns void and cannot be used in a
  // function that returns a value. It passes even for a provider whose program is missing, as the
  // last step of the ACP test shows.
  ChatAgent& start(ProviderKind provider, std::optional<std::uint64_t> on) {
    auto started = app->structured_agents.start_structured_at(provider, 0, 0, on);
    EXPECT_TRUE(started.has_value()) << started.error();
    return app->fleet.chat_agents.back();
  }

  // Runs frames until the agent at `index` has a session and nothing in flight, the managers'
  // record of it on disk included.
  bool settled(std::size_t index) {
    // The agent is looked up by index in every round, so the wait also works across a switch that
    // replaces its process. Unsaved manager state comes first because a switch is refused while it
    // is pending. An agent with neither a Codex nor an ACP connection does not count as settled.
    return frames_until([&] {
      const ChatAgent& agent = app->fleet.chat_agents[index];
      if (app->managers.has_unsaved()) return false;
      if (agent.codex()) return agent.codex()->chat().thread_id && !agent.codex()->chat().busy;
      return agent.acp() && agent.acp()->state().session_id && !agent.acp()->state().busy && agent.pending_model.empty();
    });
  }

  // Two waits are needed. settled() does not look at the queued prompt, so without the first wait
  // it could hold before the app has even taken the prompt, and the test would go on ahead of the
  // turn.
  bool prompt(std::size_t index, const std::string& text) {
    app->fleet.chat_agents[index].queued_prompt = text;
    return frames_until([&] { return !app->fleet.chat_agents[index].queued_prompt; }) && settled(index);
  }

  // The fixture names its rollout in the project folder; the test writes it as Codex would.
  fs::path write_rollout(const ChatAgent& agent) {
    // The doubled braces are fmt's escape for single ones. For thread "t1" the line written is
    // {"type":"session_meta","payload":{"id":"t1"}}, so the file names the same thread the agent
    // is running.
    const std::string rollout = agent.codex()->chat().rollout_path.value_or("");
    write_file(rollout, fmt::format("{{\"type\":\"session_meta\",\"payload\":{{\"id\":\"{}\"}}}}\n",
                                    agent.codex()->chat().thread_id.value_or("")));
    return rollout;
  }

  // Returns a pointer into the live settings, or null when no conversation is saved for the agent.
  // Callers look it up again after each change instead of holding it, since changing the list may
  // move its elements.
  const storage::ConversationProfile* kept(base::AgentId id) const {
    for (const auto& saved : app->settings().conversations) {
      if (saved.agent_id == id) return &saved;
    }
    return nullptr;
  }

  // Collects the texts of the app's own rows with that title, in transcript order. The size
  // therefore tells how often a note was written, and back() is the newest one.
  static std::vector<std::string> notes(const ChatAgent& agent, std::string_view title) {
    std::vector<std::string> found;
    for (const auto& row : agent.console.rows()) {
      if (row.author == structured_console::Author::Local && row.name == title) found.push_back(row.output);
    }
    return found;
  }

  fs::path log;
};

TEST_F(AccountSwitch, CodexResumesItsThreadFromTheRolloutUnderTheNewAccount) {
  ChatAgent& first = start(ProviderKind::Codex, work);
  ASSERT_TRUE(settled(0)) << first.error;
  ASSERT_TRUE(prompt(0, "hello"));
  const base::AgentId id = app->fleet.chat_agents[0].id;
  const std::string thread = *app->fleet.chat_agents[0].codex()->chat().thread_id;
  const fs::path rollout = write_rollout(app->fleet.chat_agents[0]);
  frame();
  ASSERT_NE(kept(id), nullptr);
  // Marks the agent as waiting for a restart. A switch starts a new process, so it has to clear
  // this mark, which is checked further down.
  app->maintenance.restart_required.insert(id.value);
  const std::uint64_t generation = app->fleet.chat_agents[0].generation;

  // 31 earlier attempts: the current and the new account would make 33.
  for (std::uint64_t other = 1; other <= 31; ++other) app->fleet.chat_agents[0].account_switch.attempted.push_back(other);
  // The whole file is kept as text, so the comparison after the refusal also catches a save that
  // changed something other than the account.
  const std::string before = read_file(settings_path);
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(), "Account switch attempt limit reached");
  EXPECT_EQ(app->fleet.chat_agents[0].account, work);
  EXPECT_EQ(read_file(settings_path), before);
  // With 30 earlier attempts left, the current and the new account bring the list to exactly 32,
  // which is still accepted. They end up at indexes 30 and 31.
  app->fleet.chat_agents[0].account_switch.attempted.pop_back();

  ASSERT_TRUE(app->switcher.switch_agent_account(0, personal));
  // The agent is taken from the fleet afresh after the switch. The checks on it run before another
  // frame, so they see the state the switch itself left and not what the new process reports
  // later.
  ChatAgent& moved = app->fleet.chat_agents[0];
  EXPECT_EQ(moved.id, id);
  EXPECT_EQ(moved.account, personal);
  EXPECT_EQ(moved.generation, generation + 1);
  // A conversation carried to another account leaves the agent paused. A restart on the same
  // account and a switch before the first prompt do not, as the tests below check.
  EXPECT_TRUE(moved.paused);
  EXPECT_EQ(moved.saved_session, thread);
  EXPECT_EQ(moved.account_switch.attempted.size(), 32u);
  EXPECT_EQ(moved.account_switch.attempted[30], work);
  EXPECT_EQ(moved.account_switch.attempted[31], personal);
  EXPECT_EQ(moved.account_switch.previous_session, thread);
  EXPECT_EQ(moved.account_switch.rollout_path, rollout.string());
  EXPECT_FALSE(app->maintenance.restart_required.contains(id.value));
  EXPECT_EQ(notes(moved, "Account switch"), std::vector<std::string>{std::string(account_switch::codex_note)});
  // The saved conversation names the new account and the thread before the new process runs.
  ASSERT_NE(kept(id), nullptr);
  EXPECT_EQ(kept(id)->runtime.account_id, personal);
  EXPECT_EQ(kept(id)->thread_id, thread);
  // kept() reads the settings in memory; this looks at the file, so the new account is known to be
  // on disk too.
  EXPECT_NE(read_file(settings_path).find(fmt::format("\"account_id\": {}", personal)), std::string::npos);

  // The new process resumes the same thread, reading the rollout imported into the new home.
  ASSERT_TRUE(frames_until([&] {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    return agent.codex() && agent.codex()->chat().thread_id && !agent.codex()->chat().busy;
  })) << app->fleet.chat_agents[0].error;
  // An equal thread id and `resumed` together show that the old thread was taken up. A newly
  // opened thread would fail these checks.
  EXPECT_EQ(app->fleet.chat_agents[0].codex()->chat().thread_id, thread);
  EXPECT_TRUE(app->fleet.chat_agents[0].codex()->chat().resumed);
  const std::string received = read_file(log);
  // Everything before the first resume request belongs to the process under the old account.
  // Searching from this offset on makes sure the new home is named by the resume or by something
  // after it.
  const std::size_t resume = received.find("\"thread/resume\"");
  ASSERT_NE(resume, std::string::npos);
  const auto dirs = profile::project_dirs();
  ASSERT_TRUE(dirs);
  const std::string new_home = (dirs->data_local_dir / "accounts").string();
  EXPECT_NE(received.find(new_home, resume), std::string::npos) << received.substr(resume, 600);
  // The home of an account carries the provider and the id, so for `personal` the log must contain
  // "codex-702".
  EXPECT_NE(received.find(fmt::format("codex-{}", personal), resume), std::string::npos);
  // The transcript moved over: the earlier reply is still there, once.
  std::size_t hellos = 0;
  // The text of a user row may be in `body` or in `output`, so both are compared. A count of 2
  // would mean that the resumed thread's history was added to a transcript that already held it.
  for (const auto& row : app->fleet.chat_agents[0].console.rows()) {
    if (row.author == structured_console::Author::User && (row.body == "hello" || row.output == "hello")) ++hellos;
  }
  EXPECT_EQ(hellos, 1u);
}

// One agent goes through the refusals in turn, and each obstacle is removed before the next is set
// up, so every message can be traced to its own cause. unchanged() then checks once that none of
// the attempts left a mark.
TEST_F(AccountSwitch, RefusalsLeaveTheAgentAndTheSavedDocumentAsTheyWere) {
  start(ProviderKind::Codex, work);
  ASSERT_TRUE(settled(0));
  frame();
  // The manager host writes its state on a worker; a save still in flight would hold every switch back.
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  const std::string before = read_file(settings_path);
  const std::uint64_t generation = app->fleet.chat_agents[0].generation;
  // The process must still be running as well: a switch that stopped it before finding a reason to
  // refuse would keep the account and the file but lose the connection.
  auto unchanged = [&] {
    EXPECT_EQ(app->fleet.chat_agents[0].account, work);
    EXPECT_EQ(app->fleet.chat_agents[0].generation, generation);
    EXPECT_TRUE(app->fleet.chat_agents[0].codex() && !app->fleet.chat_agents[0].codex()->exited());
    EXPECT_EQ(read_file(settings_path), before);
  };

  app->set_persistent_for_tests(false);
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(), "Wait for current state to finish saving before switching.");
  app->set_persistent_for_tests(true);
  // A manager host that may not write (a self-test, or no settings) holds the switch back too.
  manager_runtime::Managers host = std::exchange(app->managers, manager_runtime::Managers::load(false));
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(), "Wait for current state to finish saving before switching.");
  // The app's own manager host is put back here. With the replacement still in place, the switches
  // that follow would be held back for the same reason and not reach their own checks.
  app->managers = std::move(host);
  // The fleet holds one agent, at index 0, so index 4 lies past its end and has to be refused
  // without touching the list.
  EXPECT_EQ(app->switcher.switch_agent_account(4, personal).error(), "Agent no longer exists");
  EXPECT_EQ(app->switcher.restart_agent_and_resume(4).error(), "Agent no longer exists");
  // No frame runs between setting and clearing this prompt, so it is not sent to the provider. A
  // prompt that merely waits is enough to refuse the switch.
  app->fleet.chat_agents[0].queued_prompt = "later";
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(),
            "Wait for the current turn and pending prompts to finish, or cancel the turn first.");
  app->fleet.chat_agents[0].queued_prompt.reset();
  // Manager work handed to the agent and not yet answered keeps it on its account; queued or
  // settled work, or work for another agent, does not.
  const std::string pending = "The previous task outcome is still pending. Switching will not duplicate it.";
  const std::string same = "This agent already uses that account.";
  using manager::DeliveryState;
  // Each row gives a delivery state, whether the delivery is addressed to this agent, and the
  // refusal expected when switching to the account already in use. That target makes both outcomes
  // visible: pending work is reported first, and the answer about the same account shows that the
  // delivery did not hold the switch back.
  for (const auto& [state, to_agent, expected] : std::vector<std::tuple<DeliveryState, bool, std::string>>{
           {DeliveryState::Dispatching, true, pending}, {DeliveryState::Sent, true, pending},
           {DeliveryState::Accepted, true, pending},    {DeliveryState::Cancelling, true, pending},
           {DeliveryState::Queued, true, same},         {DeliveryState::Finished, true, same},
           {DeliveryState::Failed, true, same},         {DeliveryState::Cancelled, true, same},
           {DeliveryState::Uncertain, true, same},      {DeliveryState::Sent, false, same}}) {
    // A new snapshot with a single delivery replaces the manager state in each round, so nothing
    // is left over from the row before.
    manager::ManagerSnapshot state_with = manager::ManagerSnapshot::new_document();
    manager::Delivery delivery;
    delivery.id = 1;
    delivery.workspace_id = app->settings().workspaces[0].id;
    // The next higher id names an agent other than the one under test; the delivery is otherwise
    // the same.
    delivery.target_agent_id = to_agent ? app->fleet.chat_agents[0].id : base::AgentId(app->fleet.chat_agents[0].id.value + 1);
    delivery.state = state;
    state_with.deliveries.push_back(delivery);
    app->managers.adopt(std::move(state_with));
    EXPECT_EQ(app->switcher.switch_agent_account(0, work).error(), expected)
        << static_cast<int>(state) << (to_agent ? " to the agent" : " to another agent");
    // The same rule with a different target. For Sent the answer is the pending refusal again; for
    // Queued it is another refusal, because the rollout file does not exist yet, so both sides of
    // the comparison are false.
    EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error() == pending, expected == pending);
  }
  // An empty snapshot takes the last delivery away before the remaining refusals are tried.
  app->managers.adopt({});
  EXPECT_EQ(app->switcher.switch_agent_account(0, work).error(), "This agent already uses that account.");
  // No rollout file exists yet where Codex said it would be.
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(),
            "The original Codex rollout is unavailable; the existing session was kept.");
  // A restart reads the thread back from the rollout as well, so it depends on the file even
  // though the account stays the same.
  EXPECT_EQ(app->switcher.restart_agent_and_resume(0).error(),
            "The original Codex rollout is unavailable; the existing session was kept.");
  // From here on the rollout exists, so the refusals below come from the installer, the provider
  // command, the account or the save.
  write_rollout(app->fleet.chat_agents[0]);
  app->installer.provider = Provider::Codex;
  EXPECT_EQ(app->switcher.restart_agent_and_resume(0).error(), "Wait for the provider update to finish before restarting.");
  app->installer.provider.reset();
  // Entry 0 is Codex. Taking its command away stands for a provider that was not found on this
  // machine; the next step restores it, without the log argument.
  app->discovery.providers[0].second.reset();
  EXPECT_EQ(app->switcher.switch_agent_account(0, personal).error(), "Locate this provider first");
  app->discovery.providers[0].second = providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_app_server.py")}};
  // 999 is not among the saved accounts, while kiro_a is saved but belongs to another provider.
  // The first must not fall back to some other login, and the second must not be handed to Codex.
  EXPECT_EQ(app->switcher.switch_agent_account(0, 999).error(),
            "Saved provider account is missing. Select an account explicitly; no fallback was used.");
  EXPECT_EQ(app->switcher.switch_agent_account(0, kiro_a).error(), "Provider account does not match this agent.");
  {
    base::fs::fault::Scoped failing({.step = base::fs::fault::Step::Rename, .path_contains = "workspaces.json"});
    // Everything else about this switch is in order, and only the rename that would put the new
    // settings file in place fails. The agent must keep its old account and process, and the
    // attempt must not be recorded. The fault ends with this block, so the restart below can save.
    EXPECT_FALSE(app->switcher.switch_agent_account(0, personal));
  }
  unchanged();
  ASSERT_NE(kept(app->fleet.chat_agents[0].id), nullptr);
  EXPECT_EQ(kept(app->fleet.chat_agents[0].id)->runtime.account_id, work);
  EXPECT_TRUE(app->fleet.chat_agents[0].account_switch.attempted.empty());

  // A restart on the same account is no refusal: the thread resumes in a new process.
  ASSERT_TRUE(app->switcher.restart_agent_and_resume(0));
  EXPECT_EQ(app->fleet.chat_agents[0].account, work);
  // A restart stays on the same account, so it neither pauses the agent nor adds to the attempted
  // accounts; it leaves a note with a title of its own.
  EXPECT_FALSE(app->fleet.chat_agents[0].paused);
  EXPECT_TRUE(app->fleet.chat_agents[0].account_switch.attempted.empty());
  EXPECT_EQ(notes(app->fleet.chat_agents[0], "Provider restarted").size(), 1u);
}

TEST_F(AccountSwitch, AcpAgentsStartEmptyBeforeTheirFirstPromptAndReloadTheirSessionAfter) {
  start(ProviderKind::OpenCode, open_a);
  ASSERT_TRUE(settled(0)) << app->fleet.chat_agents[0].error;
  const std::string fresh = *app->fleet.chat_agents[0].acp()->state().session_id;
  // A path left over from an earlier move is planted here. Starting empty has to clear it, since
  // it does not belong to the new session.
  app->fleet.chat_agents[0].account_switch.rollout_path = "/somewhere/old.json";
  ASSERT_TRUE(app->switcher.switch_agent_account(0, open_b));
  {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    // Before the first prompt there is no conversation to carry over. The agent may go on at once,
    // and no saved or previous session is recorded.
    EXPECT_FALSE(agent.paused);
    EXPECT_FALSE(agent.saved_session);
    EXPECT_FALSE(agent.account_switch.previous_session);
    EXPECT_FALSE(agent.account_switch.rollout_path);
    EXPECT_EQ(notes(agent, "Account switch"), std::vector<std::string>{std::string(account_switch::fresh_note)});
  }
  ASSERT_TRUE(settled(0));

  // The first prompt turns the session into one worth keeping. The same call that started empty
  // above must from here on carry the session id over.
  ASSERT_TRUE(prompt(0, "hello"));
  const std::string used = *app->fleet.chat_agents[0].acp()->state().session_id;
  ASSERT_TRUE(app->switcher.switch_agent_account(0, open_a));
  EXPECT_TRUE(app->fleet.chat_agents[0].paused);
  EXPECT_EQ(app->fleet.chat_agents[0].saved_session, used);
  EXPECT_EQ(app->fleet.chat_agents[0].account_switch.previous_session, used);
  // The switch before the first prompt already left a note with this title, so only the newest one
  // is compared.
  EXPECT_EQ(notes(app->fleet.chat_agents[0], "Account switch").back(), account_switch::acp_note);
  // The new process loads the saved session instead of opening another.
  ASSERT_TRUE(frames_until([&] {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    return agent.acp() && agent.acp()->state().session_established && !agent.acp()->state().busy;
  })) << app->fleet.chat_agents[0].error;
  EXPECT_EQ(app->fleet.chat_agents[0].acp()->state().session_id, used);
  (void)fresh;

  // A provider that cannot load saved sessions, and Kiro without its session file, keep the agent.
  app->discovery.providers[4].second = acp_fixture(false);
  // This agent runs with the replaced command, while agent 0 keeps the process it already has. It
  // is prompted before the switch because an unused session would start empty and not need loading
  // at all.
  start(ProviderKind::OpenCode, std::nullopt);
  ASSERT_TRUE(settled(1));
  ASSERT_TRUE(prompt(1, "hello"));
  EXPECT_EQ(app->switcher.switch_agent_account(1, open_b).error(),
            "This ACP provider does not advertise saved-session loading; account was not switched and no handoff was "
            "created.");
  start(ProviderKind::Kiro, std::nullopt);
  ASSERT_TRUE(settled(2));
  ASSERT_TRUE(prompt(2, "hello"));
  EXPECT_EQ(app->switcher.switch_agent_account(2, kiro_a).error(),
            "The original Kiro session file is unavailable; the existing account and session were kept.");
  // The agent was started without a saved account, so being kept as it was means that it still has
  // none.
  EXPECT_FALSE(app->fleet.chat_agents[2].account);
  // Claude Code on the scripted stream-JSON wire: switched before its first prompt, then, once used,
  // refused while no transcript of its session can be found.
  app->discovery.providers[1].second = providers::Command{
      "/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", "claude-script"}};
  start(ProviderKind::Claude, std::nullopt);
  ASSERT_TRUE(settled(3)) << app->fleet.chat_agents[3].error;
  // Claude follows the same rule as the ACP agents: with no prompt sent, the switch needs no
  // transcript and starts empty. After a prompt it needs one, and the refused move to claude_b
  // must leave claude_a in place.
  ASSERT_TRUE(app->switcher.switch_agent_account(3, claude_a));
  EXPECT_FALSE(app->fleet.chat_agents[3].paused);
  EXPECT_EQ(notes(app->fleet.chat_agents[3], "Account switch").back(), account_switch::fresh_note);
  ASSERT_TRUE(settled(3)) << app->fleet.chat_agents[3].error;
  ASSERT_TRUE(prompt(3, "[]"));
  EXPECT_EQ(app->switcher.switch_agent_account(3, claude_b).error(),
            "The original Claude transcript is unavailable; the existing account and session were kept.");
  EXPECT_EQ(app->fleet.chat_agents[3].account, claude_a);
  // A provider that never started has no connection to move.
  app->discovery.providers[4].second = providers::Command{(root / "missing-opencode").string(), {}};
  // start() succeeds and the agent is listed although its program is missing, but it has no ACP
  // connection. The refusal has to come from that and not from a missing session.
  start(ProviderKind::OpenCode, std::nullopt);
  ASSERT_FALSE(app->fleet.chat_agents[4].acp());
  EXPECT_EQ(app->switcher.switch_agent_account(4, open_b).error(), "ACP connection is unavailable");
}

TEST_F(AccountSwitch, TheAutomaticStepSwitchesOnceAtAUsageLimitAndOtherwiseNotesTheLimitOnce) {
  start(ProviderKind::Codex, work);
  ASSERT_TRUE(settled(0));
  write_rollout(app->fleet.chat_agents[0]);
  storage::AccountSwitch& policy = app->fleet.chat_agents[0].account_switch;
  // The automatic step is off until it is set here. `paid` is the only eligible account and may
  // not be used, so reaching the limit finds no account to move to: the agent is paused and a note
  // is left.
  policy.automatic = true;
  // The paid account comes first but is skipped without "allow_paid".
  policy.eligible = {paid};
  // The scripted server answers this text by reporting a usage limit, which is confirmed below
  // through `usage_limited`.
  app->fleet.chat_agents[0].queued_prompt = "usage-limit";
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].paused; }));
  EXPECT_TRUE(app->fleet.chat_agents[0].codex()->chat().usage_limited);
  EXPECT_EQ(app->fleet.chat_agents[0].account, work);
  // The limit still stands during these frames. One note after all of them shows that it is
  // written once and not again on every frame.
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(notes(app->fleet.chat_agents[0], "Account limit"),
            std::vector<std::string>{std::string(account_switch::limit_note)});

  // Queued work enabled again, with another eligible account: one switch, and the new agent waits.
  app->fleet.chat_agents[0].account_switch.eligible = {paid, personal};
  // Clearing the pause lets the automatic step look at the limit again, this time with an account
  // it may use. `paid` is still first in the list and still passed over.
  app->fleet.chat_agents[0].paused = false;
  // The switch waits for the managers' record of the agent to be saved.
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].account == personal; }));
  const ChatAgent& moved = app->fleet.chat_agents[0];
  EXPECT_EQ(moved.account, personal);
  EXPECT_TRUE(moved.paused);
  // The account left and the account reached are recorded, in that order. `paid` is missing
  // because it was skipped and not tried.
  EXPECT_EQ(moved.account_switch.attempted, (std::vector<std::uint64_t>{work, personal}));
  // A completed switch leaves the handoff text empty; the refused one in the next test leaves it
  // filled.
  EXPECT_TRUE(moved.account_switch.handoff.empty());
  // The limit note from the first round is still the only one, since the second round ended in a
  // switch.
  EXPECT_EQ(notes(moved, "Account limit").size(), 1u);
  EXPECT_EQ(notes(moved, "Account switch").size(), 1u);
}

TEST_F(AccountSwitch, ARefusedAutomaticSwitchPausesTheAgentAndSaysWhy) {
  start(ProviderKind::Codex, work);
  ASSERT_TRUE(settled(0));
  // No rollout file: the switch is refused.
  app->fleet.chat_agents[0].account_switch.automatic = true;
  // Unlike in the test above, an account that may be used is available here, so the step gets as
  // far as attempting the switch and fails on the missing rollout.
  app->fleet.chat_agents[0].account_switch.eligible = {personal};
  app->fleet.chat_agents[0].queued_prompt = "usage-limit";
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].paused; }));
  // The status is a fixed opening followed by the refusal a manual switch would give, so the user
  // sees the actual cause.
  EXPECT_EQ(app->shell_state.status,
            "Automatic account switch paused: The original Codex rollout is unavailable; the existing session was "
            "kept.");
  EXPECT_EQ(app->fleet.chat_agents[0].account, work);
  EXPECT_FALSE(app->fleet.chat_agents[0].account_switch.handoff.empty());
  // The limit note is for the case where no account can be tried. Here one was tried, and the
  // status line carries the reason instead.
  EXPECT_TRUE(notes(app->fleet.chat_agents[0], "Account limit").empty());
}

TEST_F(AccountSwitch, ChoicesAreTheProvidersAccountsAvailableForTheFolder) {
  // Ties the account to a WSL environment. The project folder below is an ordinary local path, so
  // "Personal" must drop out of the choices, while "Work" and "Billing" remain in the order of the
  // settings.
  app->settings_for_tests().account_environments[personal] = "wsl:ubuntu";
  const auto choices =
      account_switch::account_choices(app->settings(), storage::StructuredProvider::Codex, (root / "project").string());
  EXPECT_EQ(choices, (std::vector<account_switch::AccountChoice>{{work, "Work"}, {paid, "Billing · API billing"}}));
  EXPECT_EQ(account_switch::account_label(app->settings(), work), "Work");
  // An id that is no longer saved gets the same label as no account at all, so a removed account
  // does not leave an empty field.
  EXPECT_EQ(account_switch::account_label(app->settings(), 4242), "Existing provider login");
  EXPECT_EQ(account_switch::account_label(app->settings(), std::nullopt), "Existing provider login");

  conversation_view::AccountPicker picker;
  picker.label = "Existing provider login";
  EXPECT_EQ(conversation_view::account_combo_text(picker), "Existing provider login");
  // The limit is put in front of the label, and the tooltip repeats the combined text after
  // "Login: ".
  picker.limit_hit = true;
  EXPECT_EQ(conversation_view::account_combo_text(picker), "Limit hit · Existing provider login");
  EXPECT_EQ(conversation_view::account_combo_tooltip(picker),
            "Login: Limit hit · Existing provider login\nSelect an account to switch and resume this conversation. "
            "Finish or interrupt the current turn first.");

  // No conversation is saved for this agent id. The update has to leave the list empty and not add
  // an entry for an agent it does not know.
  storage::AccountSwitch policy;
  policy.attempted = {1};
  account_switch::update_kept_switch(app->settings_for_tests(), base::AgentId(12345), work, policy, std::string("t"));
  EXPECT_TRUE(app->settings().conversations.empty());
}

// Headless frames of the editor and the chooser, found by the widgets' identities.
class Widgets : public ::testing::Test {
 protected:
  gui::HeadlessHost host{800, 600};

  void draw_in_window(const std::function<void()>& body) {
    // Position and size are fixed, and the window has no title bar and cannot be moved, so a point
    // found in one frame still lies on the same widget in the next.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(560, 560));
    ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
  }

  // The middle of the item with that identity, found by moving the pointer down a column.
  std::optional<ImVec2> locate(ImGuiID id, const std::function<void()>& draw, float x = 24) {
    // Steps of 3 pixels hit any item at least that tall. The point returned is one pixel below the
    // first hit, so it lies close to the item's upper edge; the chooser test moves it further down
    // for that reason.
    for (float y = 2; y < 560; y += 3) {
      host.move_mouse(x, y);
      host.raw_frame(draw);
      // ImGui sets HoveredId while the items are drawn, so it can be read only after a frame has
      // run with the pointer in its new place.
      if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y + 1);
    }
    return std::nullopt;
  }

  // ImGui works out presses and releases from the change between frames. The pointer therefore
  // gets a frame to hover, the button one to go down and one to come up; doing it all in one frame
  // could lose the click.
  void click(ImVec2 at, const std::function<void()>& draw) {
    host.move_mouse(at.x, at.y);
    host.raw_frame(draw);
    host.mouse_down(true);
    host.raw_frame(draw);
    host.mouse_down(false);
    host.raw_frame(draw);
  }
};

TEST_F(Widgets, ThePolicyEditorTicksInSelectionOrderUntickRemovesEveryOccurrenceAndResetReports) {
  storage::AccountSwitch policy;
  // 702 is listed twice on purpose, to show that unticking removes every occurrence and not just
  // the first.
  policy.eligible = {702, 701, 702};
  policy.attempted = {701, 702};
  const std::vector<account_switch::AccountChoice> offered = {{701, "Work"}, {702, "Personal"}, {703, "Billing"}};
  bool verified = true;
  std::vector<bool> results;
  ImGuiID ids[5] = {};
  auto draw = [&] {
    draw_in_window([&] {
      // One result is collected for each drawing, so the test can tell in how many frames a reset
      // was reported.
      results.push_back(account_switch::policy_fields(policy, verified, offered));
      // An ImGui identity is a hash that depends on the stack of pushed ids. The same stack as in
      // the editor is rebuilt here, inside the same window, so that the hashes match the widgets
      // just drawn.
      ImGui::PushID("account-switch-policy");
      ids[0] = theme::checkbox_id("Automatically switch and continue on a provider-confirmed quota error");
      // Slots 1 to 3 follow the order of `offered`, so ids[2] is "Personal" and ids[3] is
      // "Billing". Slot 0 is the automatic checkbox and slot 4 the reset button.
      for (std::size_t i = 0; i < 3; ++i) {
        ImGui::PushID(static_cast<int>(offered[i].first));
        ids[1 + i] = theme::checkbox_id(offered[i].second.c_str());
        ImGui::PopID();
      }
      ids[4] = ImGui::GetID("Reset exhausted-account attempts");
      ImGui::PopID();
    });
  };
  // The identities are filled in while drawing, and locate() takes them by value, so one frame has
  // to run before the first search.
  host.raw_frame(draw);
  const auto billing = locate(ids[3], draw);
  const auto personal_row = locate(ids[2], draw);
  const auto automatic = locate(ids[0], draw);
  const auto reset = locate(ids[4], draw, 60);
  ASSERT_TRUE(billing && personal_row && automatic && reset);

  // The searches above drew many frames; their results are dropped so that the checks below cover
  // the clicks alone.
  results.clear();
  click(*billing, draw);
  // A ticked account goes to the end and leaves the existing entries as they are: {702, 701, 702}
  // becomes {702, 701, 702, 703}.
  EXPECT_EQ(policy.eligible, (std::vector<std::uint64_t>{702, 701, 702, 703}));
  click(*personal_row, draw);
  // Both entries of 702 are gone, and the others keep their order: {701, 703}.
  EXPECT_EQ(policy.eligible, (std::vector<std::uint64_t>{701, 703}));
  click(*automatic, draw);
  EXPECT_TRUE(policy.automatic);
  EXPECT_EQ(policy.attempted.size(), 2u);
  EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](bool reset) { return reset; }));

  results.clear();
  click(*reset, draw);
  EXPECT_TRUE(policy.attempted.empty());
  // The click takes three frames, and exactly one of them may report the reset; a caller that acts
  // on the result would otherwise do so more than once.
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);

  // Without verified quota detection the automatic checkbox is shown but cannot be changed.
  verified = false;
  host.raw_frame(draw);
  click(*automatic, draw);
  // The checkbox was on before this click. A checkbox that still reacted would have turned it off.
  EXPECT_TRUE(policy.automatic);
}

TEST_F(Widgets, TheChooserWritesOnlyAnotherAccountAndNeverTheProvidersOwnLogin) {
  std::optional<std::uint64_t> choice;
  conversation_view::AccountPicker picker;
  picker.label = "Existing provider login";
  picker.accounts = {{701, "Work"}, {703, "Billing · API billing"}};
  // The picker is given the address of the test's own variable, so an account asked for by the
  // combo shows up in `choice`, and an empty value means nothing was asked for.
  picker.choice = &choice;
  ImGuiID combo = 0;
  auto draw = [&] {
    draw_in_window([&] {
      conversation_view::account_combo_compact(picker, 120);
      combo = ImGui::GetID("##inspector-account");
    });
  };
  host.raw_frame(draw);
  auto field = locate(combo, draw, 30);
  ASSERT_TRUE(field);
  // Moves the click point from the upper edge well into the field. rows() captures `field` by
  // reference and so uses the corrected point.
  field->y += 10;

  // The rows of the open list, top to bottom.
  auto rows = [&] {
    // Opens the list and then samples it from below the field downwards. Neighbouring samples with
    // the same identity count as one row: a row hit at three successive heights is recorded once,
    // with the first height plus one pixel. The combo itself and empty space are left out.
    click(*field, draw);
    std::vector<std::pair<ImGuiID, float>> found;
    for (float y = field->y + 20; y < 300; y += 3) {
      host.move_mouse(40, y);
      host.raw_frame(draw);
      const ImGuiID hovered = ImGui::GetCurrentContext()->HoveredId;
      if (hovered != 0 && hovered != combo && (found.empty() || found.back().first != hovered)) {
        found.emplace_back(hovered, y + 1);
      }
    }
    return found;
  };
  auto list = rows();
  // The rows are the provider's own login, "Work" and "Billing", in that order.
  ASSERT_EQ(list.size(), 3u);
  click(ImVec2(40, list[0].second), draw);
  EXPECT_FALSE(choice) << "the provider's own login is never asked for";
  // Choosing a row closes the list, so it is opened and measured again before the next click.
  list = rows();
  click(ImVec2(40, list[2].second), draw);
  EXPECT_EQ(choice, 703u);

  choice.reset();
  // With "Work" selected the list starts with "Work" itself, so the first row is the account
  // already in use.
  picker.selected = 701;
  picker.label = "Work";
  list = rows();
  ASSERT_EQ(list.size(), 2u) << "with an account chosen there is no row for the provider's login";
  click(ImVec2(40, list[0].second), draw);
  EXPECT_FALSE(choice) << "the selected account again writes nothing";
}

}  // namespace

namespace {

// A scripted model server: a real HTTP server on 127.0.0.1; its port is its first output line.
class ModelServer {
 public:
  // Starts the server and returns once its port is known. Failures are thrown because gtest's
  // ASSERT cannot be used in a constructor; gtest reports the exception as a failure of the test.
  explicit ModelServer(const fs::path& log) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {source("runtime/tests/fixtures/scripted_model_server.py"), log.string()};
    // The port is read from standard output, so that has to be a pipe; error output is not read
    // and is discarded.
    options.stdout_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error("model server: " + child.error());
    child_ = std::move(*child);
    // Reading blocks until the server has printed its line, so url() can be used as soon as the
    // constructor is done. If the output ends before a number arrives, std::stoi throws.
    std::string line;
    char byte = 0;
    while (::read(child_.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
    port_ = std::stoi(line);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  base::process::Child child_;
  int port_ = 0;
};

TEST_F(AccountSwitch, RealCodexContinuesItsConversationUnderTheOtherAccount) {
  const fs::path peers = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin";
  // The real Codex is installed separately, so its absence skips the test and does not fail it.
  if (!fs::exists(peers / "codex")) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  const fs::path requests = root / "model-requests.jsonl";
  ModelServer model(requests);
  // The real program takes the place of the scripted one in entry 0. Its "-c" options override its
  // configuration for this run and point the model provider at the local server, so no account
  // with a real provider is needed.
  app->discovery.providers[0].second = providers::Command{
      (peers / "codex").string(),
      {"-c", "model_provider=\"mock\"", "-c", "model_providers.mock.name=\"mock\"", "-c",
       "model_providers.mock.base_url=\"" + model.url() + "/v1\"", "-c", "model_providers.mock.wire_api=\"responses\"",
       "-c", "model=\"mock-model\""}};
  start(ProviderKind::Codex, work);
  // True once the newest reply begins with the scripted text and the turn is over. It also stays
  // true after the first turn, so the second wait needs a further condition.
  auto replied = [&] {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    return agent.latest_reply().value_or("").starts_with("Hello from the scripted model.") && agent.codex() &&
           !agent.codex()->chat().busy;
  };
  app->fleet.chat_agents[0].queued_prompt = "hello";
  ASSERT_TRUE(frames_until(replied, 90s)) << app->fleet.chat_agents[0].error << " "
                                          << (app->fleet.chat_agents[0].codex() ? app->fleet.chat_agents[0].codex()->diagnostics() : "");
  const std::string thread = *app->fleet.chat_agents[0].codex()->chat().thread_id;
  // Codex may name the rollout before the file is there, and a switch without the file is refused,
  // so both are awaited.
  ASSERT_TRUE(frames_until([&] {
    const auto& path = app->fleet.chat_agents[0].codex()->chat().rollout_path;
    return path && fs::is_regular_file(*path);
  }));
  const fs::path rollout = *app->fleet.chat_agents[0].codex()->chat().rollout_path;
  // The file must lie under the home of the first account, "codex-701"; otherwise the check for
  // the second home at the end would not show a move.
  EXPECT_NE(rollout.string().find(fmt::format("codex-{}", work)), std::string::npos) << rollout;

  // A switch waits for the managers' state to be on disk; the reply's bookkeeping is saved first.
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  ASSERT_TRUE(app->switcher.switch_agent_account(0, personal));
  ASSERT_TRUE(frames_until([&] {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    return agent.codex() && agent.codex()->chat().thread_id && !agent.codex()->chat().busy;
  }, 90s)) << app->fleet.chat_agents[0].error;
  EXPECT_EQ(app->fleet.chat_agents[0].codex()->chat().thread_id, thread);
  EXPECT_TRUE(app->fleet.chat_agents[0].codex()->chat().resumed);
  EXPECT_TRUE(app->fleet.chat_agents[0].codex()->chat().last_error.empty()) << app->fleet.chat_agents[0].codex()->chat().last_error;

  // The user goes on; the resumed thread answers under the other account's home.
  const std::size_t messages = app->fleet.chat_agents[0].messages().size();
  app->fleet.chat_agents[0].queued_prompt = "hello again";
  ASSERT_TRUE(frames_until([&] {
    return !app->fleet.chat_agents[0].queued_prompt && app->fleet.chat_agents[0].messages().size() >= messages + 2 && replied();
  }, 90s)) << app->fleet.chat_agents[0].error << " " << app->fleet.chat_agents[0].codex()->diagnostics();
  // The model was asked with the earlier exchange in its input: the conversation went on.
  const std::string asked = read_file(requests);
  // The log holds one request per line. The last mention of the second prompt lies in the newest
  // request that carries it, and the line break before it marks where that request begins; with no
  // break before it, the request starts at offset 0.
  const std::size_t last = asked.rfind("hello again");
  ASSERT_NE(last, std::string::npos);
  const std::size_t line = asked.rfind('\n', last);
  const std::string request = asked.substr(line == std::string::npos ? 0 : line + 1);
  // The second prompt does not contain this sentence, so finding it in the request shows that the
  // first answer was sent along as history.
  EXPECT_NE(request.find("Hello from the scripted model."), std::string::npos) << request.substr(0, 2000);
  const auto& after = app->fleet.chat_agents[0].codex()->chat().rollout_path;
  ASSERT_TRUE(after);
  // After the move the thread is written under "codex-702", while the file under "codex-701"
  // stays: the rollout is copied and not moved.
  EXPECT_NE(after->find(fmt::format("codex-{}", personal)), std::string::npos) << *after;
  EXPECT_TRUE(fs::is_regular_file(rollout)) << "the first account keeps its own copy";
}

}  // namespace

}  // namespace account_switch_test
