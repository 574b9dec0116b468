// The host's side of the user's other devices on one busy workspace (64 rooms, 64 running
// terminals, 32 structured agents, 200 plans): the CPU of a frame that serves 32 requests with one
// owner sample; a command's road from its sending to its receipt against the manager store's own
// commit; and each document's build with the replication difference after it.
// Budgets: the frame under 4 ms; the workspace summary under 1 ms; a 240 x 100 terminal under
// 0.5 ms; the manager document under 2 ms per MiB of state; the plans listing read again only
// when a plan changed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs/file.hpp"
#include "bench_support.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "manager_samples.hpp"
#include "offline_sources/offline_sources.hpp"
#include "remote_host/documents/documents.hpp"
#include "remote_host/request_loop.hpp"
#include "remote_host/revision_tokens.hpp"
#include "workspace_document_sync/publisher.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = workspace_commands;
namespace rh = remote_host;
namespace surface = workspace_document::surface;
namespace replication = workspace_replication::documents;
using workspace_document::Document;
using Clock = std::chrono::steady_clock;

struct Profile {
  fs::path root;
  Profile() {
    char pattern[] = "/tmp/loomhall-bench-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "project" / "plans");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Each session runs under a transport identity of its own; the request loop never asks it anything.
using Session = workspace_discovery::WorkspaceDeviceAuthority;
std::shared_ptr<Session> make_session() {
  return std::make_shared<Session>(
      Session{nullptr, "device", "incarnation", {}, product_login::ProductDiscoveryAuthority(nullptr, {}, {}, 0), nullptr});
}

// The workspace network as the sessions fill it.
class Network final : public rh::Network {
 public:
  std::optional<rh::HostRequest> take_request() override {
    if (waiting.empty()) return std::nullopt;
    rh::HostRequest next = std::move(waiting.front());
    waiting.pop_front();
    return next;
  }
  bool current(const rh::HostRequest&) const override { return true; }
  base::Receiver<rh::HostReply> send(rh::Control control, const wc::HumanContext& context) {
    auto [sender, receiver] = base::oneshot<rh::HostReply>();
    waiting.push_back(rh::HostRequest{std::move(control), context, session, std::move(sender)});
    return std::move(receiver);
  }
  std::deque<rh::HostRequest> waiting;
  std::shared_ptr<Session> session = make_session();
};

// The busy workspace in a running application, with its terminals and agents live.
struct Fixture {
  Profile profile;
  gui::HeadlessHost host{1600, 1000};
  std::unique_ptr<deskloom::Deskloom> app;
  Network network;
  base::TestClock clock{agent_status::now_ms()};

  explicit Fixture(benchmark::State& state) {
    storage::Settings settings = storage::Settings::default_settings();
    storage::Workspace& loom = settings.workspaces[0];
    // The workspace the manager samples' records belong to.
    loom.id = base::WorkspaceId(10);
    settings.next_identity = std::max<std::uint64_t>(settings.next_identity, 2000);
    loom.directory = (profile.root / "project").string();
    loom.groups.clear();
    loom.group_ids.clear();
    loom.seats.clear();
    loom.room_frames.clear();
    for (int room = 0; room < 64; ++room) {
      loom.groups.push_back(fmt::format("Room {}", room + 1));
      loom.group_ids.emplace_back(settings.allocate_group_id());
      loom.seats.push_back(4);
    }
    settings.remote_administration = true;
    settings.release_notes_seen = std::string(deskloom::program_version);
    for (int plan = 0; plan < 200; ++plan) {
      const std::string text = fmt::format("# Plan {}\n\n{}", plan, std::string(2000, 'x'));
      if (auto written = base::fs::write_atomic(profile.root / "project" / "plans" / fmt::format("plan-{:03}.md", plan), text);
          !written) {
        state.SkipWithError(written.error().c_str());
        return;
      }
    }
    if (auto saved = settings.save_to(profile.root / "workspaces.json"); !saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    deskloom::StartOptions options{{"deskloom"}, profile.root / "workspaces.json", deskloom::offline_update_source(),
                                   deskloom::offline_provider_sources()};
    options.ledger_key = [] { return wc::LedgerKey::generate(); };
    app = std::make_unique<deskloom::Deskloom>(host.context(), std::move(options));
    for (int i = 0; i < 64; ++i) {
      auto terminal = terminal::Terminal::start("/bin/cat", {}, profile.root / "project");
      if (!terminal) {
        state.SkipWithError(terminal.error().c_str());
        return;
      }
      app->fleet.agents.push_back(deskloom::Agent{.account = std::nullopt,
                                                  .terminal = std::move(*terminal),
                                                  .typed_line = {},
                                                  .activity = "building",
                                                  .name = fmt::format("Terminal {}", i + 1),
                                                  .executable = "/bin/cat",
                                                  .arguments = {},
                                                  .last_session = std::nullopt,
                                                  .last_probe = std::nullopt,
                                                  .workspace = 0,
                                                  .room = static_cast<std::size_t>(i),
                                                  .identity = static_cast<std::uint64_t>(500 + i),
                                                  .own_history = true,
                                                  .provider = std::nullopt});
    }
    for (int i = 0; i < 32; ++i) {
      auto agent = conversation_view::ChatAgent::start_acp_with_env(
          fmt::format("Agent {}", i + 1), 0, app->settings().workspaces[0].group_ids[static_cast<std::size_t>(i * 2)],
          structured::ProviderKind::Kiro, providers::Command{"/nonexistent/provider", {}},
          (profile.root / "project").string(), {});
      agent.id = base::AgentId(1000 + static_cast<std::uint64_t>(i));
      app->fleet.chat_agents.push_back(std::move(agent));
    }
    app->remote_host.attach_network(&network);
    app->remote_host.set_clock(clock);
    settle([&] {
      return app->remote_host.has_ledger_key() && app->managers.state().find_agent(base::AgentId(1031)) &&
             !app->managers.has_unsaved();
    });
  }
  ~Fixture() {
    if (app) app->remote_host.attach_network(nullptr);
  }

  void frame() { host.frame([&] { app->update(host.context()); }); }
  template <class Done>
  bool settle(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  wc::HumanContext phone() const {
    return {"account-7", "phone", "remote-w", "host-1", app->settings().workspaces[0].id, clock.now_ms() + 600'000};
  }
  base::WorkspaceId loom() const { return app->settings().workspaces[0].id; }
};

// One frame's service of 32 waiting requests: one owner sample of the workspace document (due
// again every frame, so it is rebuilt), 15 paged reads of it and 16 receipt queries. With 0 every
// read asks for a first page, so each would render the document anew; with 1 the reads go on at
// the revision of the first page, as a viewer pages through a document.
void host_frame(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  const bool paged = state.range(0) != 0;
  std::vector<base::Receiver<rh::HostReply>> replies;
  std::optional<std::string> revision;
  std::uint64_t total = 0;
  std::uint64_t serial = 0;
  const auto queue = [&] {
    replies.clear();
    const wc::HumanContext context = fixture.phone();
    replies.push_back(fixture.network.send(
        rh::SyncRequest{"s", replication::request::Sample{{}, std::nullopt, Document{surface::Workspace{}}, false}},
        context));
    for (int i = 0; i < 15; ++i) {
      const bool first = !paged || i == 0 || !revision;
      const std::uint64_t pages = std::max<std::uint64_t>(1, (total + 8191) / 8192);
      const std::uint64_t offset = first ? 0 : (static_cast<std::uint64_t>(i) % pages) * 8192;
      replies.push_back(fixture.network.send(
          wc::ReadControl{fmt::format("r{}", i),
                          {Document{surface::Workspace{}}, first ? std::nullopt : revision, offset, 8192}},
          context));
    }
    for (int i = 0; i < 16; ++i)
      replies.push_back(fixture.network.send(wc::ReceiptQuery{fmt::format("q{}", ++serial)}, context));
  };
  // The pages answered; a refused one ends the run, since a refusal costs less than a page.
  const auto check = [&]() -> bool {
    for (std::size_t i = 1; i <= 15; ++i) {
      auto got = replies[i].try_recv();
      const auto* page = got ? std::get_if<wc::DocumentPage>(&*got) : nullptr;
      if (!page) {
        const auto* refused = got ? std::get_if<wc::DocumentRefused>(&*got) : nullptr;
        state.SkipWithError(refused ? refused->detail.c_str() : "a read was not answered");
        return false;
      }
      if (i == 1) {
        revision = page->page.revision;
        total = page->page.total;
      }
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    queue();
    fixture.app->poll_remote_commands();
    if (!check()) return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    queue();
    fixture.clock.advance(std::chrono::milliseconds(100));
    state.ResumeTiming();
    const auto start = Clock::now();
    fixture.app->poll_remote_commands();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    const bool answered = check();
    state.ResumeTiming();
    if (!answered) return;
  }
  if (fixture.app->remote_host.pending() != 0) state.SkipWithError("requests were left waiting");
  state.counters["document_bytes"] = static_cast<double>(total);
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(host_frame)->Name("BM_HostFrame32Requests")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

// A viewer's command (a change of an agent's roles, saved in the settings) from its sending to
// its receipt, frames back to back, against the manager store's commit of one change: the road
// waits for three saves of its receipt (accepted, dispatched, settled).
void command_road(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  std::uint64_t serial = 0;
  std::vector<double> road;
  std::vector<double> commit;
  for (auto _ : state) {
    const auto& loom = fixture.app->settings().workspaces[0];
    const collaboration_graph::Specialty specialty = serial % 2 == 0 ? collaboration_graph::Specialty::Builder
                                                      : collaboration_graph::Specialty::Reviewer;
    const wc::Command command{2, fmt::format("{}-{:016x}", fixture.clock.now_ms() + 60'000, ++serial), "remote-w",
                              "host-1",
                              wc::AgentSpecialties{1000, {specialty}, rh::workspace_configuration_revision(loom)}};
    fixture.settle([&] { return !fixture.app->managers.has_unsaved() && fixture.app->managers.storage_healthy(); });
    auto reply = fixture.network.send(wc::CommandControl{command}, fixture.phone());
    const auto sent = Clock::now();
    std::optional<rh::HostReply> answer;
    fixture.settle([&] {
      if (auto got = reply.try_recv()) answer = std::move(*got);
      return answer.has_value();
    });
    const auto* receipt = answer ? std::get_if<wc::CommandReceipt>(&*answer) : nullptr;
    if (!receipt || receipt->outcome != wc::Outcome::Completed) {
      const auto* refused = answer ? std::get_if<wc::CommandRefused>(&*answer) : nullptr;
      state.SkipWithError(refused ? refused->detail.c_str() : receipt ? receipt->detail.c_str() : "no receipt");
      return;
    }
    road.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());

    fixture.settle([&] { return !fixture.app->managers.has_unsaved(); });
    const auto edited = Clock::now();
    if (!fixture.app->managers.edit([](manager::ManagerEngine&) { return base::ok(); })) {
      state.SkipWithError("the manager store refused a change");
      return;
    }
    fixture.settle([&] { return !fixture.app->managers.has_unsaved(); });
    commit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - edited).count());
  }
  bench_support::report_percentiles(state, road, "road_ms");
  bench_support::report_percentiles(state, commit, "commit_ms");
}
BENCHMARK(command_road)->Name("BM_CommandRoadAgainstCommit")->Unit(benchmark::kMillisecond)->Iterations(40);

// One document built from live state and handed to a publisher, as the owner's sample does;
// `change` runs untimed before each build.
template <class Change>
void build_and_publish(benchmark::State& state, Fixture& fixture, const Document& document, Change change) {
  replication::Publisher publisher(workspace_replication::StreamBinding{"w", "host-1"}, "epoch-1", document);
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    change();
    state.ResumeTiming();
    const auto start = Clock::now();
    // The request loop's own table, as its samples build.
    auto value = fixture.app->remote_host.builders().value(fixture.loom(), document);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      return;
    }
    auto held = replication::Json::from_value(*value);
    if (!held || !publisher.value(*held)) {
      state.SkipWithError("the publisher refused the document");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["bytes"] = static_cast<double>(publisher.root_size());
  bench_support::report_percentiles(state, std::move(samples));
}

void workspace_summary(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  std::size_t n = 0;
  build_and_publish(state, fixture, Document{surface::Workspace{}},
                    [&] { fixture.app->fleet.agents[n++ % 64].activity = fmt::format("step {}", n); });
}
BENCHMARK(workspace_summary)->Name("BM_DocumentWorkspaceSummary")->Unit(benchmark::kMicrosecond)->Iterations(500);

void terminal_screen(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  // A full 240 x 100 screen of text in changing colours, painted by the terminal's own program
  // once the screen has its size; the program then echoes what is typed.
  std::string screen;
  for (int row = 0; row < 100; ++row) {
    for (int cell = 0; cell < 240; cell += 8)
      screen += fmt::format("\033[3{};4{}m{}", (row + cell / 8) % 8, (row + cell / 8 + 3) % 8,
                            std::string(cell + 8 <= 239 ? 8 : 239 - cell, static_cast<char>('a' + (row + cell) % 26)));
    screen += row < 99 ? "\033[0m\r\n" : "\033[0m";
  }
  const fs::path painted = fixture.profile.root / "screen.txt";
  if (auto written = base::fs::write_atomic(painted, screen); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  auto started = terminal::Terminal::start("/bin/sh", {"-c", "sleep 1; cat " + painted.string() + "; exec cat"},
                                           fixture.profile.root / "project");
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  deskloom::Agent& agent = fixture.app->fleet.agents[0];
  agent.terminal = std::move(*started);
  if (auto resized = agent.terminal.resize(100, 240); !resized) {
    state.SkipWithError(resized.error().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  agent.terminal.poll();
  std::size_t n = 0;
  build_and_publish(state, fixture, Document{surface::Terminal{agent.terminal.id(), 0}}, [&] {
    base::ignore(agent.terminal.write(fmt::format("line {}\r", ++n)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    agent.terminal.poll();
  });
  auto snapshot = agent.terminal.remote_snapshot(0);
  if (snapshot) {
    state.counters["screen_bytes"] = static_cast<double>(snapshot->formatted().size());
    state.counters["rows"] = static_cast<double>(snapshot->rows);
    state.counters["columns"] = static_cast<double>(snapshot->columns);
  }
}
BENCHMARK(terminal_screen)->Name("BM_DocumentTerminal240x100")->Unit(benchmark::kMicrosecond)->Iterations(300);

void manager_document(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  const auto size = static_cast<manager_samples::Size>(state.range(0));
  manager::ManagerSnapshot sample = manager_samples::sized(size);
  if (!fixture.app->managers.edit([&](manager::ManagerEngine& engine) {
        engine.host_snapshot() = sample;
        return base::ok();
      })) {
    state.SkipWithError("the manager store refused the sample");
    return;
  }
  fixture.settle([&] { return !fixture.app->managers.has_unsaved(); });
  state.counters["state_MiB"] =
      static_cast<double>(manager_samples::pretty(fixture.app->managers.state()).size()) / (1024.0 * 1024.0);
  build_and_publish(state, fixture, Document{surface::Manager{}}, [] {});
}
BENCHMARK(manager_document)
    ->Name("BM_DocumentManager")
    ->Arg(static_cast<int>(manager_samples::Size::S))
    ->Arg(static_cast<int>(manager_samples::Size::M))
    ->Arg(static_cast<int>(manager_samples::Size::L))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The plans listing as an owner sample refreshes it every 1.5 seconds: with no plan changed it
// only looks at the files' sizes and times; with one changed it reads every plan again.
void plans_refresh(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  const bool changed = state.range(0) != 0;
  const fs::path plan = fixture.profile.root / "project" / "plans" / "plan-007.md";
  // Times well in the past, so no plan counts as just written.
  const auto age = [&] {
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const auto& entry : fs::directory_iterator(plan.parent_path())) ::utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
  };
  age();
  std::vector<double> samples;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (changed) {
      base::ignore(base::fs::write_atomic(plan, std::string(2000 + ++n, 'y')));
      age();
    }
    fixture.network.send(
        rh::SyncRequest{"p", replication::request::Sample{{}, std::nullopt, Document{surface::Plans{}}, false}},
        fixture.phone());
    fixture.clock.advance(std::chrono::milliseconds(1500));
    state.ResumeTiming();
    const auto start = Clock::now();
    fixture.app->poll_remote_commands();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(plans_refresh)->Name("BM_PlansRefresh200")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
