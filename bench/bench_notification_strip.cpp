// The notification strip's per-frame work with 64 Codex agents that each wait on a command
// approval (the scripted application server run as 64 real processes) and 64 task notices in the
// notice log:
// - the derivation: approval cards from the agents, the log's cards, filtering, deduplication,
//   sorting, the need-input count and the twelve-card cut;
// - a headless frame that draws the strip expanded with all 128 cards, and one with the first
//   twelve.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conversation_view/chat_agent.hpp"
#include "gui/headless.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "theme/palette.hpp"

namespace {

namespace ns = notification_strip;
using Clock = std::chrono::steady_clock;
using conversation_view::ChatAgent;

constexpr std::size_t agent_count = 64;
const base::WorkspaceId workspace(1);

// 64 agents, each with one pending approval; built once for all benchmarks.
std::vector<ChatAgent>& waiting_agents() {
  static std::vector<ChatAgent> agents = [] {
    const providers::Command command{"/usr/bin/python3",
                                     {std::string(LOOMHALL_SOURCE_DIR) + "/runtime/tests/fixture_app_server.py"}};
    std::vector<ChatAgent> made;
    made.reserve(agent_count);
    for (std::size_t i = 0; i < agent_count; ++i) {
      made.push_back(ChatAgent::start_with_env(fmt::format("Codex {}", i + 1), 0, base::GroupId(1), command,
                                               std::filesystem::temp_directory_path().string(), {}));
      made.back().id = base::AgentId(i + 1);
      made.back().queued_prompt = "approve";
    }
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      std::size_t waiting = 0;
      for (ChatAgent& agent : made) {
        agent.poll();
        if (agent.codex) {
          agent.codex->drain_events();
          waiting += agent.codex->chat().approvals.empty() ? 0 : 1;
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
    log.insert(ns::notice_card(ns::TaskNotice{fmt::format("task:{}:accepted:2", i), fmt::format("Task number {}", i),
                                              base::ManagedTaskId(i + 1), 2, true, ns::NoticeKind::Completed,
                                              manager::ManagedTaskState::Done},
                               workspace));
  }
  return log;
}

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
    const std::size_t need = ns::need_input(cards);
    const std::size_t hidden = ns::cut(cards, false);
    benchmark::DoNotOptimize(need);
    benchmark::DoNotOptimize(hidden);
    benchmark::DoNotOptimize(cards.data());
  }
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
      std::vector<ns::NotificationCard> cards = derive(agents, log);
      ns::StripInputs inputs;
      inputs.counts = ns::Counts{0, agents.size(), ns::need_input(cards), 0};
      inputs.hidden = ns::cut(cards, expanded);
      inputs.cards = &cards;
      inputs.expanded = expanded;
      inputs.status = "Could not save workspace: the disk is full";
      benchmark::DoNotOptimize(ns::strip_panel(gui::Rect{232, 850 - ns::panel_height, 1380, 850}, inputs));
    });
  }
}
BENCHMARK(BM_StripFrame)->Arg(0)->Arg(1)->ArgName("expanded")->Unit(benchmark::kMicrosecond);

}  // namespace
