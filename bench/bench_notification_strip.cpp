// The notification strip's per-frame work with 64 Codex agents that each wait on a command
// approval (the scripted application server run as 64 real processes) and 64 task notices in the
// notice log:
// - the derivation: approval cards from the agents, the log's cards, filtering, deduplication,
//   sorting, the need-input count and the twelve-card cut;
// - a headless frame that draws the strip expanded with all 128 cards, and one with the first
//   twelve;
// - a whole headless frame of the application: 64 such agents in the current workspace, the
//   inspector open on one of them, the 64 notices, 500 tasks in the settings and the strip
//   expanded (budget: under 4 ms);
// - the copy of a 64-agent workspace's collaboration graph, which the inspector's collaboration
//   card data takes every frame (the card itself is not drawn yet).

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "base/build_paths.hpp"
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collaboration_graph/collaboration_graph.hpp"
#include "conversation_view/chat_agent.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "offline_sources/offline_sources.hpp"
#include "theme/palette.hpp"

namespace {

namespace ns = notification_strip;
using Clock = std::chrono::steady_clock;
using conversation_view::ChatAgent;

// The notice loops and the seat counts below write their own 64, so changing this constant alters
// the number of agents alone.
constexpr std::size_t agent_count = 64;
// The id that the derived cards are matched against. The agents are made with workspace index 0,
// so `derive` passes both the index and this id to `agent_cards`.
const base::WorkspaceId workspace(1);

// Built on the first call and returned by reference, so all agents start from the same command.
// The script is found through the source folder, not the current folder.
const providers::Command& fixture() {
  static const providers::Command command{
      "/usr/bin/python3", {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_app_server.py"}};
  return command;
}

// Codex agents of workspace 0 that will ask for an approval once their conversations start.
std::vector<ChatAgent> asking_agents(base::GroupId room, const std::string& folder, std::uint64_t first_id) {
  std::vector<ChatAgent> made;
  made.reserve(agent_count);
  for (std::size_t i = 0; i < agent_count; ++i) {
    made.push_back(ChatAgent::start_with_env(fmt::format("Codex {}", i + 1), 0, room, fixture(), folder, {}));
    // Replaces the id set at the start, so that ids run on from `first_id`: with 1 the agents get
    // 1 to 64. The strip's benchmarks keep these, while the application benchmark overwrites them.
    made.back().id = base::AgentId(first_id + i);
    made.back().queued_prompt = "approve";
  }
  return made;
}

// 64 agents, each with one pending approval; built once for the strip's benchmarks.
std::vector<ChatAgent>& waiting_agents() {
  // The static keeps the agents for the rest of the process, so the derivation and both strip
  // frame runs share one set. If the lambda throws, the static stays uninitialised and the next
  // call starts over.
  static std::vector<ChatAgent> agents = [] {
    std::vector<ChatAgent> made =
        asking_agents(base::GroupId(1), std::filesystem::temp_directory_path().string(), 1);
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      // Counted afresh in every pass, because an agent that already waits is visited again each
      // time.
      std::size_t waiting = 0;
      for (ChatAgent& agent : made) {
        agent.poll();
        // There may be no Codex session behind the agent yet, so the pointer is tested after each
        // poll.
        if (agent.codex()) {
          agent.codex()->drain_events();
          // An agent adds at most one, however many approvals it holds, so the sum reaches
          // `agent_count` when every agent has at least one.
          waiting += agent.codex()->chat().approvals.empty() ? 0 : 1;
        }
      }
      if (waiting == agent_count) return made;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the fixture agents did not all ask for an approval");
  }();
  return agents;
}

ns::NoticeLog notices() {
  ns::NoticeLog log;
  for (std::size_t i = 0; i < 64; ++i) {
    // Each key contains the loop number, so the 64 notices stay distinct in the log. Keys and
    // titles count from 0 and the task ids from 1: the first notice is "task:0:accepted:2" for
    // task id 1.
    log.insert(ns::notice_card(ns::TaskNotice{fmt::format("task:{}:accepted:2", i), fmt::format("Task number {}", i),
                                              base::ManagedTaskId(i + 1), 2, true, ns::NoticeKind::Completed,
                                              manager::ManagedTaskState::Done},
                               workspace));
  }
  return log;
}

// Gathers the agents' cards first and then copies the log's cards of this workspace behind them.
// The log stays unchanged, so every iteration starts from the same input, and the joined list is
// moved into the filter.
std::vector<ns::NotificationCard> derive(const std::vector<ChatAgent>& agents, const ns::NoticeLog& log) {
  std::vector<ns::NotificationCard> cards;
  ns::agent_cards(agents, 0, workspace, cards);
  for (const auto& [key, entry] : log.cards()) {
    if (entry.card.workspace == workspace) cards.push_back(entry.card);
  }
  return ns::filter_and_dedup(std::move(cards), workspace);
}

void BM_StripDerivation64AgentsAnd64Notices(benchmark::State& state) {
  const std::vector<ChatAgent>& agents = waiting_agents();
  const ns::NoticeLog log = notices();
  for (auto _ : state) {
    std::vector<ns::NotificationCard> cards = derive(agents, log);
    // Counted before the cut, so that cards the cut takes out of view still count as needing
    // input.
    const std::size_t need = ns::need_input(cards);
    const std::size_t hidden = ns::cut(cards, false);
    benchmark::DoNotOptimize(need);
    benchmark::DoNotOptimize(hidden);
    benchmark::DoNotOptimize(cards.data());
  }
  // Derived once more outside the timed loop, without the cut, so the counter shows the full
  // number of cards.
  state.counters["cards"] = static_cast<double>(derive(agents, log).size());
}
BENCHMARK(BM_StripDerivation64AgentsAnd64Notices)->Unit(benchmark::kMicrosecond);

void BM_StripFrame(benchmark::State& state) {
  const bool expanded = state.range(0) != 0;
  gui::HeadlessHost host(1380, 850);
  theme::apply(host.context().imgui());
  const std::vector<ChatAgent>& agents = waiting_agents();
  const ns::NoticeLog log = notices();
  for (auto _ : state) {
    host.raw_frame([&] {
      // The derivation runs inside the frame, so the measured time covers it as well as the
      // drawing.
      std::vector<ns::NotificationCard> cards = derive(agents, log);
      ns::StripInputs inputs;
      // The counts have to be filled before the next line cuts `cards`; in the other order the
      // collapsed strip would count the remaining cards alone.
      inputs.counts = ns::Counts{0, agents.size(), ns::need_input(cards), 0};
      inputs.hidden = ns::cut(cards, expanded);
      // The inputs hold a pointer to the local vector, which therefore has to live until
      // `strip_panel` returns.
      inputs.cards = &cards;
      inputs.expanded = expanded;
      inputs.status = "Could not save workspace: the disk is full";
      // The panel takes the bottom `panel_height` of the 850 high window, from x 232 to the right
      // edge.
      benchmark::DoNotOptimize(ns::strip_panel(gui::Rect{232, 850 - ns::panel_height, 1380, 850}, inputs));
    });
  }
}
BENCHMARK(BM_StripFrame)->Arg(0)->Arg(1)->ArgName("expanded")->Unit(benchmark::kMicrosecond);

using bench_support::Profile;

void BM_AppFrameInspectorOn1Of64AgentsWithApprovals64Notices500Tasks(benchmark::State& state) {
  // Declared first and so destroyed last, after the application and the host that use its folder.
  Profile profile;
  gui::HeadlessHost host(1380, 850);
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  settings.workspaces[0].directory = (profile.root / "project").string();
  // One entry of 64 for each group of the workspace, so the two lists have the same length.
  settings.workspaces[0].seats.assign(settings.workspaces[0].groups.size(), 64);
  // A profile that has read this version's notes: the frames are the strip's, without "What's new".
  settings.release_notes_seen = std::string(deskloom::program_version);
  for (std::size_t i = 0; i < storage::max_tasks; ++i) {
    storage::Task task;
    task.id = i + 1;
    task.title = fmt::format("Task {}: tidy the module and its tests", i + 1);
    task.description = "Read the module, keep its behaviour, and leave the tests green.";
    task.state = i % 3 == 0 ? storage::TaskState::Done : i % 3 == 1 ? storage::TaskState::Queued
                                                                    : storage::TaskState::Todo;
    settings.tasks.push_back(std::move(task));
  }
  const std::filesystem::path file = profile.root / "workspaces.json";
  if (auto saved = settings.save_to(file); !saved) {
    state.SkipWithError(saved.error().c_str());
    return;
  }
  auto app = std::make_unique<deskloom::Deskloom>(
      host.context(), deskloom::StartOptions{{"deskloom"}, file, deskloom::offline_update_source(),
                                             deskloom::offline_provider_sources()});
  // Read back from the running application, so the notices below carry the id of the workspace it
  // shows, not the constant used by the other benchmarks.
  const base::WorkspaceId here = app->settings().workspaces[0].id;
  app->fleet.chat_agents = asking_agents(app->settings().workspaces[0].group_ids[0], settings.workspaces[0].directory, 1);
  // Identities from the settings' counter, as agents started from the window get them.
  for (ChatAgent& agent : app->fleet.chat_agents) agent.id = base::AgentId(app->settings_for_tests().allocate_agent_id());
  // One frame with one application update. The wait below has no poll of its own: the agents
  // advance through these updates, which is why it draws frames.
  auto frame = [&] { host.frame([&] { app->update(host.context()); }); };
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::size_t waiting = 0;
  while (Clock::now() < deadline && waiting < agent_count) {
    frame();
    waiting = 0;
    for (const ChatAgent& agent : app->fleet.chat_agents) {
      waiting += agent.codex() && !agent.codex()->chat().approvals.empty() ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waiting < agent_count) {
    state.SkipWithError("the fixture agents did not all ask for an approval");
    return;
  }
  // Inserted once all agents wait, so the notices and the approvals are both present in the
  // warm-up and timed frames.
  for (std::size_t i = 0; i < 64; ++i) {
    app->shell_state.notices.insert(ns::notice_card(
        ns::TaskNotice{fmt::format("task:{}:accepted:2", i), fmt::format("Task number {}", i),
                       base::ManagedTaskId(i + 1), 2, true, ns::NoticeKind::Completed, manager::ManagedTaskState::Done},
        here));
  }
  // An index into `chat_agents`, not an agent id: the inspector opens on the first agent.
  app->shell_state.selected_chat = 0;
  app->shell_state.strip_expanded = true;
  // Untimed frames that let the newly opened inspector and expanded strip settle before the
  // measurement.
  for (int i = 0; i < 20; ++i) frame();
  for (auto _ : state) frame();
  state.counters["cards"] = static_cast<double>(app->shell_state.strip_layout.cards.size());
  state.counters["tasks"] = static_cast<double>(app->settings().tasks.size());
  // A status message left by the application becomes the label, so it shows beside the timing.
  if (!app->shell_state.status.empty()) state.SetLabel(app->shell_state.status);
}
BENCHMARK(BM_AppFrameInspectorOn1Of64AgentsWithApprovals64Notices500Tasks)->Unit(benchmark::kMicrosecond);

void BM_CollaborationGraphCopy64Agents(benchmark::State& state) {
  namespace cg = collaboration_graph;
  cg::Graph graph;
  constexpr cg::Specialty roles[] = {cg::Specialty::Planner, cg::Specialty::Builder, cg::Specialty::Reviewer,
                                     cg::Specialty::Writer};
  for (std::uint64_t i = 1; i <= agent_count; ++i) {
    const base::AgentId agent(i);
    // The two roles are neighbours in the list, wrapping at its end: agent 1 gets Builder and
    // Reviewer, agent 3 gets Writer and Planner.
    graph.specialties[agent] = {roles[i % 4], roles[(i + 1) % 4]};
    // Spreads the agents over groups 1 to 3 on a grid eight wide with steps of 40: agent 1 is at
    // (40, 0) in group 2, agent 9 at (40, 40) in group 1.
    graph.positions[agent] = cg::Placement{base::GroupId(1 + i % 3), static_cast<std::uint16_t>(40 * (i % 8)),
                                           static_cast<std::uint16_t>(40 * (i / 8))};
    // The links form a ring: agent 1 hands over to 2, and agent 64 to 1, since 64 % 64 + 1 is 1.
    const cg::Link link{agent, base::AgentId(i % agent_count + 1), fmt::format("hand over step {}", i),
                        cg::LinkKind::Handoff, roles[i % 4], roles[(i + 1) % 4]};
    graph.links.push_back(link);
    // The rule holds its own copy of the link, text included, so a graph copy duplicates each link
    // twice.
    graph.rules.push_back(cg::LinkRule{link, "Send the finished change with its test results.",
                                       cg::RuleTrigger::WorkReady, std::uint16_t(3)});
  }
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the time includes freeing it.
    cg::Graph copy = graph;
    benchmark::DoNotOptimize(copy.links.data());
  }
}
BENCHMARK(BM_CollaborationGraphCopy64Agents)->Unit(benchmark::kMicrosecond);

}  // namespace
