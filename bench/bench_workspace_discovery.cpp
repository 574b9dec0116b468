// The discovery journal at its size bound: the whole-journal check and the compare-and-set save
// (re-read of the file, check, indented text, atomic replacement) of a journal of about 1 MiB.
// The controller's share of a frame: handing it 128 local workspaces and polling it, and the
// frame on which an answer with 128 devices arrives and becomes the panel's device list.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/fs/temp_folder.hpp"
#include "workspace_discovery/controller.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace {

namespace wdj = workspace_discovery_persistence;

// Sixteen accounts with full directory caches until the written journal nears 1 MiB.
wdj::DiscoveryJournal near_bound_journal() {
  wdj::DiscoveryJournal journal;
  journal.installation_id = "installation-0123456789abcdef0123456789abcdef";
  for (int a = 0; a < 16; ++a) {
    wdj::AccountBinding binding{};
    // Only the first byte differs, 0 to 15, and the rest stays zero; that is enough to make
    // sixteen distinct bindings and so sixteen accounts.
    binding[0] = static_cast<std::uint8_t>(a);
    // The outer dereference unwraps the result, the inner one follows it to the account, so the
    // reference fills the journal's own entry.
    auto& account = **journal.ensure_account(binding);
    account.availability_enabled = true;
    account.enrollment = wdj::EnrollmentIntent{"enroll-0123456789abcdef0123456789abcdef",
                                               "inc-0123456789abcdef0123456789abcdef", "dev-0123456789abcdef", 3, true, 4};
    for (std::uint64_t w = 1; w <= 16; ++w) {
      wdj::WorkspaceIntent intent;
      // The suffix keeps the ids distinct within an account, from 1 to 16; the same sixteen ids
      // come back in each of the other accounts.
      intent.operation_id = "workspace-0123456789abcdef0123456789abcd" + std::to_string(w);
      intent.display_name = "Workspace " + std::to_string(w);
      intent.confirmed_local_revision = 1;
      account.workspaces[w] = intent;
    }
    wdj::DirectoryCache cache{1'700'000'000, {}};
    // 64 devices with 4 workspaces each make 256 cached workspaces per account, or 1,024 devices
    // and 4,096 workspaces over the sixteen accounts. These entries carry the bulk of the
    // journal's size, so change these counts to move it nearer to or further from the bound.
    for (int d = 0; d < 64; ++d) {
      wdj::CachedDevice device{"dev-" + std::to_string(d), "Device " + std::to_string(d), d == 0,
                               wdj::CachedPresence::Online, {}};
      for (int w = 0; w < 4; ++w)
        device.workspaces.push_back({"ws-" + std::to_string(d) + "-" + std::to_string(w), "Shared workspace",
                                     wdj::CachedPresence::Offline});
      cache.devices.push_back(std::move(device));
    }
    account.directory_cache = std::move(cache);
  }
  return journal;
}

void BM_JournalValidate(benchmark::State& state) {
  const auto journal = near_bound_journal();
  // The text is produced once, before timing, just to report its size; the loop itself checks the
  // journal in memory and formats nothing.
  state.counters["bytes"] = static_cast<double>(journal.to_pretty()->size());
  for (auto _ : state) benchmark::DoNotOptimize(journal.validate());
}
BENCHMARK(BM_JournalValidate);

void BM_JournalSaveCas(benchmark::State& state) {
  auto folder = base::fs::TempFolder::create("bench-discovery").value();
  const auto path = folder.path() / "workspace-discovery.json";
  auto journal = near_bound_journal();
  // The folder is new and holds no journal yet, so this first save expects revision 0. It also
  // proves that the generated journal can be written before the loop starts.
  if (!journal.save_cas(path, 0)) {
    state.SkipWithError("the journal does not fit its bound");
    return;
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  for (auto _ : state) {
    // The expected revision is read from the journal again before each save, so it follows
    // whatever the previous save left there.
    if (!journal.save_cas(path, journal.revision)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_JournalSaveCas);

void BM_ControllerFramePoll(benchmark::State& state) {
  workspace_discovery::WorkspaceDiscoveryController controller(std::nullopt, "/nonexistent/workspace-discovery.json");
  std::vector<workspace_discovery::LocalHostedWorkspace> local;
  for (std::uint64_t w = 1; w <= 128; ++w) local.push_back({base::WorkspaceId(w), "Workspace " + std::to_string(w)});
  for (auto _ : state) {
    controller.observe_account(std::nullopt);
    // The same list is handed over each time, so after the first iteration this measures a frame
    // on which nothing changed.
    controller.replace_local_workspaces(local);
    controller.poll();
    benchmark::DoNotOptimize(controller.projection());
  }
}
BENCHMARK(BM_ControllerFramePoll);

void BM_ControllerAnswerWith128Devices(benchmark::State& state) {
  wdj::DirectoryCache cache{1'700'000'000, {}};
  for (int d = 0; d < 128; ++d) {
    wdj::CachedDevice device{"dev-" + std::to_string(d), "Device " + std::to_string(d), d == 0,
                             wdj::CachedPresence::Online, {}};
    device.workspaces.push_back({"ws-" + std::to_string(d), "Shared workspace", wdj::CachedPresence::Online});
    cache.devices.push_back(std::move(device));
  }
  // The cache is built once outside the loop; what is timed is its conversion into the panel's
  // list, with no controller or network involved.
  for (auto _ : state) benchmark::DoNotOptimize(workspace_discovery::devices_of(cache, false));
}
BENCHMARK(BM_ControllerAnswerWith128Devices);

}  // namespace
