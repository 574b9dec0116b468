// The settings document: saving, copying, validating and loading it, and the whole headless frame
// in which a change of a near-mebibyte document is made. The frame copies the document and hands
// it to the settings writer, which validates and writes it on its own thread (budget: p99 under
// 4 ms); the same frame waiting for the write, as it did when the save ran on the frame, is
// measured beside it.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <thread>

#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "offline_sources/offline_sources.hpp"
#include "storage/settings.hpp"

namespace {

storage::Settings base_document() {
  storage::Settings s;
  s.restore_agents = true;
  return s;
}

// Every collection at the limit of the whole-document validation (with 128 workspaces).
storage::Settings maximal_document(int workspaces = 128) {
  storage::Settings s = base_document();
  std::uint64_t next = 1;
  for (int w = 0; w < workspaces; ++w) {
    storage::Workspace workspace;
    workspace.id = base::WorkspaceId(next++);
    workspace.name = "Workspace " + std::to_string(w);
    workspace.directory = "/home/user/projects/workspace-" + std::to_string(w);
    for (int r = 0; r < 64; ++r) {
      workspace.groups.push_back("Room " + std::to_string(r));
      workspace.group_ids.emplace_back(next++);
      workspace.seats.push_back(8);
      workspace.room_frames[static_cast<std::uint64_t>(r)] = {float(r) * 10, 0, 400, 300};
    }
    for (int p = 0; p < 32; ++p) {
      storage::WorkspacePlugin plugin;
      plugin.id = static_cast<std::uint64_t>(p + 1);
      plugin.server = {"plugin-" + std::to_string(p), "npx", {"-y", "@scope/server"}, {{"TOKEN", "x"}}};
      workspace.plugins.push_back(plugin);
    }
    s.workspaces.push_back(std::move(workspace));
  }
  for (int i = 0; i < 64; ++i) {
    storage::ConversationProfile c;
    c.agent_id = base::AgentId(next++);
    c.workspace = static_cast<std::uint64_t>(i % workspaces);
    c.group = static_cast<std::uint64_t>(i % 64);
    c.workspace_id = s.workspaces[c.workspace].id;
    c.group_id = s.workspaces[c.workspace].group_ids[c.group];
    c.name = "Agent " + std::to_string(i);
    c.thread_id = "thread-" + std::to_string(i);
    c.runtime.model = "gpt-5";
    c.runtime.switch_.eligible.assign(32, 7);
    c.runtime.switch_.attempted.assign(32, 7);
    s.conversations.push_back(c);
    storage::LaunchProfile profile;
    profile.id = next++;
    profile.name = "Terminal " + std::to_string(i);
    profile.workspace = c.workspace;
    profile.group = c.group;
    profile.executable = "claude";
    profile.args.assign(16, "--flag");
    s.profiles.push_back(profile);
    storage::ProviderSessionRecord record;
    record.session_id = c.thread_id;
    record.label = c.name;
    record.workspace_id = c.workspace_id;
    s.session_history.push_back(record);
  }
  for (int t = 0; t < 500; ++t) {
    storage::Task task;
    task.id = static_cast<std::uint64_t>(t + 1);
    task.workspace = static_cast<std::uint64_t>(t % workspaces);
    task.title = "Task " + std::to_string(t);
    task.description = "Do the thing and check it.";
    task.assignee_id = s.conversations[static_cast<std::size_t>(t % 64)].agent_id.value;
    s.tasks.push_back(task);
  }
  for (std::uint64_t a = 1; a <= 32; ++a) s.accounts.push_back({false, a, "Account", {}});
  for (const storage::Workspace& w : s.workspaces) {
    storage::RemoteWorkspaceBinding binding;
    binding.local_workspace_id = w.id;
    s.remote_workspace_bindings[w.id] = binding;
  }
  s.next_identity = next;
  return s;
}

// A valid document of many small records whose written form is just under 1 MiB.
storage::Settings near_mebibyte_document() {
  int workspaces = 1;
  while (maximal_document(workspaces + 1).to_pretty()->size() <= storage::settings_max_bytes) ++workspaces;
  storage::Settings s = maximal_document(workspaces);
  std::size_t room = storage::settings_max_bytes - s.to_pretty()->size();
  s.tasks[0].description.append(room > 64 ? room - 64 : 0, 'd');
  return s;
}

// Times every call on its own and reports the median and the 99th percentile in milliseconds:
// the user-interface thread saves inside one frame, so the slow calls matter, not the mean.
template <class Call>
void time_each_call(benchmark::State& state, Call&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = bench_support::percentile(ms, 0.50);
  state.counters["p99_ms"] = bench_support::percentile(ms, 0.99);
  state.counters["max_ms"] = ms.back();
}

// The whole save as the user-interface thread runs it: validation, pretty text, atomic write.
void BM_SaveNearMebibyte(benchmark::State& state) {
  storage::Settings s = near_mebibyte_document();
  if (!s.validate()) state.SkipWithError("document does not validate");
  std::string pattern = (std::filesystem::temp_directory_path() / "loomhall-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  std::filesystem::path file = dir / "workspaces.json";
  time_each_call(state, [&] {
    auto saved = s.save_to(file);
    if (!saved) state.SkipWithError(saved.error().c_str());
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveNearMebibyte)->Unit(benchmark::kMillisecond)->Iterations(300);

// The parts of the save that do not wait for the disk.
void BM_ValidateNearMebibyte(benchmark::State& state) {
  storage::Settings s = near_mebibyte_document();
  time_each_call(state, [&] { benchmark::DoNotOptimize(s.validate()); });
}
BENCHMARK(BM_ValidateNearMebibyte)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_PrettyNearMebibyte(benchmark::State& state) {
  storage::Settings s = near_mebibyte_document();
  std::size_t bytes = 0;
  time_each_call(state, [&] {
    auto text = s.to_pretty();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PrettyNearMebibyte)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_LoadNearMebibyte(benchmark::State& state) {
  std::string text = *near_mebibyte_document().to_pretty();
  for (auto _ : state) {
    auto loaded = storage::Settings::from_bytes(text);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LoadNearMebibyte)->Unit(benchmark::kMillisecond);

void BM_CopyAndValidateMaximal(benchmark::State& state) {
  storage::Settings s = maximal_document();
  if (auto valid = s.validate(); !valid) state.SkipWithError(valid.error().c_str());
  for (auto _ : state) {
    storage::Settings copy = s;
    auto valid = copy.validate();
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_CopyAndValidateMaximal)->Unit(benchmark::kMillisecond);


// A one-workspace document of 500 tasks whose written form is just under 1 MiB: the size of the
// file the frame hands over, without plugins or conversations that the window would start.
storage::Settings near_mebibyte_tasks() {
  storage::Settings s = storage::Settings::default_settings();
  s.release_notes_seen = std::string(deskloom::program_version);
  for (std::uint64_t t = 0; t < 500; ++t) {
    storage::Task task;
    task.id = t + 1;
    task.title = "Task " + std::to_string(t);
    task.description.assign(1900, 'd');
    s.tasks.push_back(std::move(task));
  }
  const std::size_t size = s.to_pretty()->size();
  if (size < storage::settings_max_bytes) s.tasks[0].description.append(storage::settings_max_bytes - size - 64, 'd');
  return s;
}

// One headless frame of the application in which the workspace is renamed and saved, a frame
// every 16 ms as the window paces them. Argument: 1 when the frame waits for the write.
void frame_with_save(benchmark::State& state) {
  const bool awaited = state.range(0) != 0;
  std::string pattern = (std::filesystem::temp_directory_path() / "loomhall-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  const std::filesystem::path file = root / "workspaces.json";
  if (auto saved = near_mebibyte_tasks().save_to(file); !saved) {
    state.SkipWithError(saved.error().c_str());
    return;
  }
  gui::HeadlessHost host(1600, 1000);
  deskloom::StartOptions options{{"deskloom"}, file, deskloom::offline_update_source(),
                                 deskloom::offline_provider_sources()};
  options.saves_awaited = awaited;
  auto app = std::make_unique<deskloom::Deskloom>(host.context(), std::move(options));
  auto frame = [&] { host.frame([&] { app->update(host.context()); }); };
  for (int i = 0; i < 5; ++i) frame();
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto renamed = app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          next.workspaces[0].name = "Workspace " + std::to_string(++round);
          return true;
        },
        deskloom::Deskloom::saved_when_loaded("Could not rename workspace: "));
    frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!renamed) state.SkipWithError(renamed.error().c_str());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    state.ResumeTiming();
  }
  app->settle_saves();
  if (!app->shell_state.status.empty()) state.SkipWithError(app->shell_state.status.c_str());
  bench_support::report_percentiles(state, ms, "ms");
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  app.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(frame_with_save)->Name("BM_FrameWithSaveNearMebibyte")->ArgName("awaited")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
