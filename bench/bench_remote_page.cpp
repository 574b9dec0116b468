// A viewer's frame of a busy remote workspace (64 rooms, 32 structured agents, a manager state of
// about 8 MiB): the page header with the workspace's strip, the sidebar's remote team list, and the
// page with the Team floor in the main area and an agent's conversation of 400 rows in the
// inspector. The documents are built by a real application from its own workspace, as its host
// would publish them, and stay the same shared values from frame to frame, as a quiet host leaves
// them. Budget: 2 ms of CPU per frame, measured on the drawing thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "busy_workspace.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "manager_samples.hpp"
#include "offline_sources/offline_sources.hpp"
#include "remote_workspace_ui/page.hpp"
#include "shell/remote_shell.hpp"
#include "structured_console/document.hpp"
#include "manager_state/remote_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace rw = remote_workspace_ui;
namespace surface = workspace_document::surface;
using workspace_document::Document;

// The view a quiet host leaves: its documents the same shared values every frame.
class QuietHost final : public rw::Network {
 public:
  workspace_network::RemoteView view() override { return current; }
  base::Result<std::string> submit(const workspace_commands::Action&) override { return std::string("c1"); }
  base::Status request_document(const Document&) override { return {}; }
  base::Status request_older(const Document&) override { return {}; }
  workspace_network::RemoteView current;
};

constexpr std::uint64_t shown_agent = 1000;

// The host's documents, built by a real application over the busy workspace.
base::Status build_documents(workspace_network::RemoteView& view) {
  const bench_support::Profile profile;
  const fs::path& root = profile.root;
  const storage::Settings settings = busy_workspace::settings(profile);
  if (auto saved = settings.save_to(root / "workspaces.json"); !saved) return base::fail(saved.error());
  gui::HeadlessHost host{1600, 1000};
  deskloom::StartOptions options{{"deskloom"}, root / "workspaces.json", deskloom::offline_update_source(),
                                 deskloom::offline_provider_sources()};
  options.ledger_key = [] { return workspace_commands::LedgerKey::generate(); };
  auto app = std::make_unique<deskloom::Deskloom>(host.context(), std::move(options));
  for (int i = 0; i < 32; ++i) {
    auto agent = conversation_view::ChatAgent::start_acp_with_env(
        fmt::format("Agent {}", i + 1), 0, app->settings().workspaces[0].group_ids[static_cast<std::size_t>(i * 2)],
        structured::ProviderKind::Kiro, providers::Command{"/nonexistent/provider", {}},
        (root / "project").string(), {});
    agent.id = base::AgentId(shown_agent + static_cast<std::uint64_t>(i));
    app->fleet.chat_agents.push_back(std::move(agent));
  }
  manager::ManagerSnapshot sample = manager_samples::sized(manager_samples::Size::L);
  if (!app->managers.edit([&](manager::ManagerEngine& engine) {
        engine.host_snapshot() = sample;
        return base::ok();
      }))
    return base::fail("the manager store refused the sample");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app->managers.has_unsaved() && std::chrono::steady_clock::now() < deadline) {
    host.frame([&] { app->update(host.context()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const base::WorkspaceId id = app->settings().workspaces[0].id;
  for (const workspace_document::Surface s : {workspace_document::Surface{surface::Workspace{}},
                                              workspace_document::Surface{surface::Manager{}},
                                              workspace_document::Surface{surface::Provider{shown_agent}}}) {
    auto built = app->remote_document_value(id, Document{s});
    if (!built) return base::fail(built.error());
    view.documents[rw::key_of(s)] = std::make_shared<const base::json::Value>(std::move(*built));
  }
  // The agent's conversation: a long exchange, as the host's console publishes it.
  structured_console::Console console;
  for (int i = 0; i < 200; ++i) {
    console.note_row("You", fmt::format("Step {}: run the parser tests again and report what fails.", i),
                     structured_console::Author::User, structured_console::Severity::Neutral);
    console.note_row("Agent 1", fmt::format("Step {}: two tests fail in the tokenizer; the fix is in review. {}", i,
                                            std::string(300, 'x')),
                     structured_console::Author::Agent, structured_console::Severity::Neutral);
  }
  view.documents[rw::key_of(surface::Conversation{shown_agent})] =
      std::make_shared<const base::json::Value>(base::json::to_value(console.remote_document()));
  auto records = std::make_shared<workspace_replication::RecordSet>();
  workspace_replication::record::Agent record;
  record.id = shown_agent;
  record.generation = 1;
  record.active = true;
  (*records)["agent:" + std::to_string(shown_agent)] = record;
  view.records = records;
  const double bytes = static_cast<double>(manager_samples::pretty(app->managers.state()).size());
  app.reset();
  if (bytes < 7.5 * 1024 * 1024) return base::fail("the manager state is smaller than the fixture's");
  return base::ok();
}

void viewer_frame(benchmark::State& state) {
  QuietHost network;
  network.current.remote_workspace_id = "ws-busy";
  network.current.host_incarnation = "host-1";
  network.current.status = "Connected directly";
  if (auto built = build_documents(network.current); !built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  gui::HeadlessHost host{1600, 1000};
  rw::Pages pages;
  rw::WorkspaceState& page = pages.state("ws-busy");
  page.selected_agent = shown_agent;
  page.inspector = rw::RemoteTab::Conversation;
  const auto frame = [&] {
    host.frame([&] {
      const workspace_network::RemoteView view = network.view();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1600, 41));
      ImGui::Begin("##header", nullptr, ImGuiWindowFlags_NoDecoration);
      shell::remote_page_header(host.context(), view, pages.state(view.remote_workspace_id), ImRect(232, 0, 1400, 40));
      ImGui::End();
      ImGui::SetNextWindowPos(ImVec2(0, 41));
      ImGui::SetNextWindowSize(ImVec2(232, 959));
      ImGui::Begin("##sidebar", nullptr, ImGuiWindowFlags_NoDecoration);
      shell::remote_sidebar(host.context(), view, pages, network);
      ImGui::End();
      ImGui::SetNextWindowPos(ImVec2(232, 41));
      ImGui::SetNextWindowSize(ImVec2(1368, 959));
      ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
      rw::workspace_view(host.context(), pages, network, view.remote_workspace_id);
      ImGui::End();
    });
  };
  // The first frames read the documents, lay the floor out and apply the conversation once.
  for (int i = 0; i < 20; ++i) frame();
  std::vector<double> samples;
  for (auto _ : state) {
    const double start = bench_support::thread_cpu_us();
    frame();
    samples.push_back(bench_support::thread_cpu_us() - start);
  }
  state.counters["documents"] = static_cast<double>(network.current.documents.size());
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(viewer_frame)->Name("BM_ViewerFrameBusyWorkspace")->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
