// The host's side of the user's other devices on one busy workspace (64 rooms, 64 running
// terminals, 32 structured agents, 200 plans): the CPU of a frame that serves 32 requests with one
// owner sample; the host's frames and their CPU with 16 viewers of 9 documents each, quiet and with
// one terminal flooding; a command's road from its sending to its receipt against the manager
// store's own commit; and each document's build with the replication difference after it, the
// manager document's also as a sample refreshes it after a commit.
// Budgets: the frame under 4 ms, and no more frames than idle while nothing changes; the workspace
// summary under 1 ms; a 240 x 100 terminal under 0.5 ms; the manager document under 2 ms per MiB
// of state; the plans listing read again only when a plan changed.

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
#include "busy_workspace.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "manager_samples.hpp"
#include "offline_sources/offline_sources.hpp"
#include "remote_host/documents/documents.hpp"
#include "remote_host/request_loop.hpp"
#include "remote_host/revision_tokens.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_network/document_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = workspace_commands;
namespace rh = remote_host;
namespace surface = workspace_document::surface;
namespace replication = workspace_replication::documents;
using workspace_document::Document;
using Clock = std::chrono::steady_clock;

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
  bench_support::Profile profile;
  gui::HeadlessHost host{1600, 1000};
  std::unique_ptr<deskloom::Deskloom> app;
  Network network;
  base::TestClock clock{agent_status::now_ms()};

  explicit Fixture(benchmark::State& state) {
    storage::Settings settings = busy_workspace::settings(profile);
    fs::create_directories(profile.root / "project" / "plans");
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

// 16 viewers, each subscribed to 9 documents, sampled as their sessions' servers sample them: one
// sample of a session outstanding at a time, the subscription due first, sampled again after its
// surface's interval when nothing changed and at once when a batch went out (a viewer on loopback
// acknowledges it before the host's next turn). As the window runs the application: a hand-over
// wakes a turn of the request loop between frames (`Deskloom::serve`), which serves one sample and
// asks for another turn while samples wait; the host draws a frame only when the application asks
// for one (one refresh, 60 Hz, after the last at the soonest). Ten seconds run on the test clock
// after two of warming up. With 0 nothing changes; with 1 one terminal floods (`yes`), and every
// viewer watches it. `frames_per_s` is the host's frame rate and `turns_per_s` its turns between
// frames; the percentiles are the request loop's CPU per frame or turn. Each viewer watches the
// shared documents, one of 8 terminals and one of 4 agents, so 25 sources serve them all.
void host_viewers(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  const bool flooding = state.range(0) != 0;
  if (flooding) {
    auto started = terminal::Terminal::start("/usr/bin/yes", {"a terminal that floods: line after line of output"},
                                             fixture.profile.root / "project");
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    fixture.app->fleet.agents[0].terminal = std::move(*started);
  }
  terminal::Terminal& flood = fixture.app->fleet.agents[0].terminal;
  struct Subscription {
    Document document;
    replication::LowerBound lower;
    std::optional<replication::Cursor> cursor;
    base::MonoTime due;
  };
  struct Viewer {
    wc::HumanContext context;
    std::vector<Subscription> subscriptions;
    std::optional<std::size_t> sampling;
    std::optional<base::Receiver<rh::HostReply>> answer;
  };
  std::vector<Viewer> viewers(16);
  for (std::size_t v = 0; v < viewers.size(); ++v) {
    viewers[v].context = fixture.phone();
    viewers[v].context.device = fmt::format("phone-{}", v);
    viewers[v].context.authority_expires_at_ms += 3'600'000;
    const std::uint64_t agent = 1000 + v % 4;
    for (const workspace_document::Surface& s : std::initializer_list<workspace_document::Surface>{
             surface::Workspace{}, surface::Manager{}, surface::Notifications{}, surface::Plans{},
             surface::Terminal{flood.id(), 0}, surface::Terminal{fixture.app->fleet.agents[1 + v % 8].terminal.id(), 0},
             surface::Conversation{agent}, surface::Provider{agent}, surface::Approvals{agent}})
      viewers[v].subscriptions.push_back({Document{s}, std::nullopt, std::nullopt, fixture.clock.now_mono()});
  }
  const auto frame_gap = std::chrono::microseconds(16'667);
  const auto step = std::chrono::milliseconds(1);
  gui::Context& ui = fixture.host.context();
  std::vector<double> samples;
  std::uint64_t frames = 0, turns = 0, served = 0, batches = 0;
  std::string refused;
  const auto seconds_at = [](base::MonoTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  const auto run = [&](std::chrono::milliseconds length, bool measured) {
    const base::MonoTime end = fixture.clock.now_mono() + length;
    base::MonoTime last_frame = fixture.clock.now_mono() - frame_gap;
    std::optional<base::MonoTime> frame_at;
    std::uint64_t serves_seen = ui.waker().serves();
    bool woken = false;
    // What the application asked of the window in its last frame or turn.
    const auto asked = [&](base::MonoTime now) {
      if (const auto deadline = ui.repaint().deadline()) {
        const auto after = std::chrono::duration_cast<base::MonoTime::duration>(
            std::chrono::duration<double>(std::max(0.0, *deadline - seconds_at(now))));
        if (!frame_at || now + after < *frame_at) frame_at = now + after;
        ui.repaint().clear();
      }
      if (ui.waker().serves() != serves_seen) {
        serves_seen = ui.waker().serves();
        woken = true;
      }
    };
    while (fixture.clock.now_mono() < end && refused.empty()) {
      const base::MonoTime now = fixture.clock.now_mono();
      for (Viewer& viewer : viewers) {
        if (viewer.sampling) continue;
        std::optional<std::size_t> due;
        for (std::size_t i = 0; i < viewer.subscriptions.size(); ++i) {
          const Subscription& s = viewer.subscriptions[i];
          if (s.due <= now && (!due || s.due < viewer.subscriptions[*due].due)) due = i;
        }
        if (!due) continue;
        const Subscription& s = viewer.subscriptions[*due];
        viewer.answer = fixture.network.send(
            rh::SyncRequest{fmt::format("s{}", *due), replication::request::Sample{s.lower, s.cursor, s.document, false}},
            viewer.context);
        viewer.sampling = due;
        woken = true;
      }
      bool answered = false;
      if (woken) {
        woken = false;
        ui.set_now(seconds_at(now));
        const double start = bench_support::thread_cpu_us();
        fixture.app->serve(ui);
        const double spent = bench_support::thread_cpu_us() - start;
        if (measured) {
          samples.push_back(spent);
          ++turns;
        }
        asked(now);
        answered = true;
      }
      if (frame_at && now >= *frame_at && now >= last_frame + frame_gap) {
        // The application's own step: the flooding terminal's output taken in.
        flood.poll();
        ui.set_now(seconds_at(now));
        const double start = bench_support::thread_cpu_us();
        fixture.app->poll_remote_commands();
        const double spent = bench_support::thread_cpu_us() - start;
        last_frame = now;
        frame_at.reset();
        if (measured) {
          samples.push_back(spent);
          ++frames;
        }
        asked(now);
        answered = true;
      }
      if (answered) {
        for (Viewer& viewer : viewers) {
          if (!viewer.sampling) continue;
          auto got = viewer.answer->try_recv();
          if (!got) continue;
          Subscription& s = viewer.subscriptions[*viewer.sampling];
          viewer.sampling.reset();
          const auto* sampled = std::get_if<rh::SyncSample>(&*got);
          if (!sampled || !sampled->result) {
            refused = sampled ? sampled->result.error() : "a sample was refused";
            break;
          }
          if (measured) ++served;
          if (const auto& batch = *sampled->result) {
            s.lower = batch->lower;
            s.cursor = batch->cursor;
            s.due = now;
            if (measured) ++batches;
          } else {
            s.due = now + workspace_network::document_server::sample_interval(s.document);
          }
        }
      }
      fixture.clock.advance(step);
    }
  };
  run(std::chrono::seconds(2), false);
  for (auto _ : state) run(std::chrono::seconds(10), true);
  if (!refused.empty()) {
    state.SkipWithError(refused.c_str());
    return;
  }
  state.counters["frames_per_s"] = static_cast<double>(frames) / 10.0;
  state.counters["turns_per_s"] = static_cast<double>(turns) / 10.0;
  state.counters["samples_per_s"] = static_cast<double>(served) / 10.0;
  state.counters["batches_per_s"] = static_cast<double>(batches) / 10.0;
  if (!samples.empty()) state.counters["max_us"] = *std::max_element(samples.begin(), samples.end());
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(host_viewers)->Name("BM_HostFrame16Viewers9Documents")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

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

// One document built by `build` and handed to a publisher, as the owner's sample does; `change`
// runs untimed before each build.
template <class Build, class Change>
void publish_each(benchmark::State& state, const Document& document, Build build, Change change) {
  replication::Publisher publisher(workspace_replication::StreamBinding{"w", "host-1"}, "epoch-1", document);
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    change();
    state.ResumeTiming();
    const auto start = Clock::now();
    base::Result<replication::Json> held = build();
    if (!held) {
      state.SkipWithError(held.error().c_str());
      return;
    }
    if (!publisher.value(*held)) {
      state.SkipWithError("the publisher refused the document");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["bytes"] = static_cast<double>(publisher.root_size());
  bench_support::report_percentiles(state, std::move(samples));
}

// The same through the request loop's table of values, converted whole, as its samples build
// every document that has no form of its own.
template <class Change>
void build_and_publish(benchmark::State& state, Fixture& fixture, const Document& document, Change change) {
  publish_each(
      state, document,
      [&]() -> base::Result<replication::Json> {
        auto value = fixture.app->remote_host.builders().value(fixture.loom(), document);
        if (!value) return base::fail(value.error());
        return replication::Json::from_value(*value);
      },
      change);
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
  // A full 240 x 100 screen of text, each run of 8 cells in its own colours on its own
  // background, painted by the terminal's own program once the screen has its size. The program
  // then writes out what is typed without echoing it: each step moves to the last row and writes
  // a line there in a colour of its own, so the rest of the screen stays painted.
  std::string screen;
  for (int row = 0; row < 100; ++row) {
    for (int cell = 0; cell < 240; cell += 8)
      screen += fmt::format("\033[3{};4{}m{}", (row + cell / 8) % 8, (row + cell / 8 + 3) % 8,
                            std::string(8, static_cast<char>('a' + (row + cell) % 26)));
    screen += row < 99 ? "\033[0m\r\n" : "\033[0m";
  }
  const fs::path painted = fixture.profile.root / "screen.txt";
  if (auto written = base::fs::write_atomic(painted, screen); !written) {
    state.SkipWithError(written.error().c_str());
    return;
  }
  auto started = terminal::Terminal::start(
      "/bin/sh", {"-c", "stty -echo -icanon; sleep 1; cat " + painted.string() + "; exec cat"},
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
  // Painted once every cell holds its letter.
  const auto letters = [&] {
    const std::string text = agent.terminal.screen();
    return std::count_if(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && letters() < 240 * 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    agent.terminal.poll();
  }
  // Every step changes the screen: the terminal's own form of the document, as the host's
  // samples take it, copies and formats it each time.
  std::size_t n = 0;
  const surface::Terminal shown{agent.terminal.id(), 0};
  publish_each(
      state, Document{shown}, [&] { return fixture.app->remote_host.builders().terminal(fixture.loom(), shown); },
      [&] {
        ++n;
        const std::uint64_t before = agent.terminal.screen_revision();
        base::ignore(agent.terminal.write(fmt::format("\033[100;1H\033[3{}mline {}\033[0m", n % 8, n)));
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (agent.terminal.screen_revision() == before && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        agent.terminal.poll();
      });
  // The screen as the last build read it: it must still be the full screen.
  auto snapshot = agent.terminal.remote_snapshot(0);
  if (!snapshot) {
    state.SkipWithError(snapshot.error().c_str());
    return;
  }
  state.counters["screen_bytes"] = static_cast<double>(snapshot->formatted().size());
  state.counters["rows"] = static_cast<double>(snapshot->rows);
  state.counters["columns"] = static_cast<double>(snapshot->columns);
  if (snapshot->formatted().size() < 240 * 100) state.SkipWithError("the screen is not full");
}
BENCHMARK(terminal_screen)->Name("BM_DocumentTerminal240x100")->Unit(benchmark::kMicrosecond)->Iterations(300);

// The manager states measured: about 0.1, 2, 4 and 8 MiB of pretty text.
void state_sizes(benchmark::internal::Benchmark* b) {
  for (const auto size : {manager_samples::Size::S, manager_samples::Size::M, manager_samples::Size::ML,
                          manager_samples::Size::L})
    b->Arg(static_cast<int>(size));
}

// The manager sample of the benchmark's size made the host's saved state; false when it was refused.
bool adopt_sample(benchmark::State& state, Fixture& fixture) {
  const auto size = static_cast<manager_samples::Size>(state.range(0));
  manager::ManagerSnapshot sample = manager_samples::sized(size);
  if (!fixture.app->managers.edit([&](manager::ManagerEngine& engine) {
        engine.host_snapshot() = std::move(sample);
        return base::ok();
      })) {
    state.SkipWithError("the manager store refused the sample");
    return false;
  }
  fixture.settle([&] { return !fixture.app->managers.has_unsaved(); });
  state.counters["state_MiB"] =
      static_cast<double>(manager_samples::pretty(fixture.app->managers.state()).size()) / (1024.0 * 1024.0);
  return true;
}

// A viewer's first sample of the manager document: every record built into the publisher's
// form and handed to a fresh publisher. `read_ms` is a read's text once the records are built.
void manager_document(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  if (!adopt_sample(state, fixture)) return;
  const Document document{surface::Manager{}};
  std::vector<double> samples;
  std::unique_ptr<rh::documents::ManagerProjection> projection;
  std::unique_ptr<replication::Publisher> publisher;
  for (auto _ : state) {
    state.PauseTiming();
    // The last sample's build is let go of untimed: a first sample keeps what it built.
    projection = std::make_unique<rh::documents::ManagerProjection>();
    publisher =
        std::make_unique<replication::Publisher>(workspace_replication::StreamBinding{"w", "host-1"}, "epoch-1", document);
    rh::documents::Live live = fixture.app->remote_parts().live;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto held = projection->build(live, fixture.loom());
    if (!held || !publisher->value(*held)) {
      state.SkipWithError(held ? "the publisher refused the document" : held.error().c_str());
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (!projection) return;
  state.counters["bytes"] = static_cast<double>(publisher->root_size());
  rh::documents::Live live = fixture.app->remote_parts().live;
  const auto read_start = Clock::now();
  auto again = projection->build(live, fixture.loom());
  auto text = again ? rh::documents::snapshot_text(*again) : base::Result<std::string>(base::fail(again.error()));
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - read_start).count();
  if (!text) state.SkipWithError(text.error().c_str());
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(manager_document)
    ->Name("BM_DocumentManager")
    ->Apply(state_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The manager document as an owner sample refreshes it after a commit that changed one of the
// workspace's tasks: the records the commit left as they were keep their values, so the sample
// costs the walk over the lists, the changed record and the difference. `first_ms` is the first
// sample, which builds every record.
void manager_refresh(benchmark::State& state) {
  Fixture fixture(state);
  if (!fixture.app) return;
  if (!adopt_sample(state, fixture)) return;
  const auto& tasks = fixture.app->managers.saved().tasks;
  std::size_t task = 0;
  while (task < tasks.size() && tasks[task].workspace_id != fixture.loom()) ++task;
  if (task == tasks.size()) {
    state.SkipWithError("the sample has no task of the workspace");
    return;
  }
  std::optional<base::Receiver<rh::HostReply>> reply;
  const auto serve = [&]() -> double {
    reply = fixture.network.send(
        rh::SyncRequest{"m", replication::request::Sample{{}, std::nullopt, Document{surface::Manager{}}, false}},
        fixture.phone());
    fixture.clock.advance(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    fixture.app->poll_remote_commands();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  const auto served = [&] {
    auto got = reply->try_recv();
    const auto* sampled = got ? std::get_if<rh::SyncSample>(&*got) : nullptr;
    if (sampled && sampled->result) return true;
    state.SkipWithError(sampled ? sampled->result.error().c_str() : "the sample was not answered");
    return false;
  };
  state.counters["first_ms"] = serve() / 1000.0;
  if (!served()) return;
  std::vector<double> samples;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t before = fixture.app->managers.durable_revision();
    if (!fixture.app->managers.edit([&](manager::ManagerEngine& engine) {
          engine.host_snapshot().tasks.edit(task).description = fmt::format("Step {} of the parser work.", ++n);
          return base::ok();
        })) {
      state.SkipWithError("the manager store refused the change");
      return;
    }
    fixture.settle([&] {
      return !fixture.app->managers.has_unsaved() && fixture.app->managers.durable_revision() != before;
    });
    state.ResumeTiming();
    samples.push_back(serve());
    state.PauseTiming();
    const bool answered = served();
    state.ResumeTiming();
    if (!answered) return;
  }
  // The publisher's form is the read's text.
  auto held = fixture.app->remote_host.builders().manager(fixture.loom());
  auto text = fixture.app->remote_document(fixture.loom(), Document{surface::Manager{}});
  if (!held || !text || held->compact() != *text) state.SkipWithError("the published document differs from its text");
  bench_support::report_percentiles(state, std::move(samples));
}
BENCHMARK(manager_refresh)
    ->Name("BM_DocumentManagerAfterCommit")
    ->Apply(state_sizes)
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
