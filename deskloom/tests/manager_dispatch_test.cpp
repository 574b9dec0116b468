// Durable before visible, end to end: the application's manager step sends a user instruction to
// a real Codex fixture process only once the state file on disk holds the delivery's mark; a save
// that fails stops every dispatch with its sentence.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/text.hpp"
#include "codex_fixture_agent.hpp"
#include "manager_store/store.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_dispatch_test {

namespace {

using namespace std::chrono_literals;
using manager::DeliveryState;

// Fixture for tests that drive the whole application frame by frame against a real Codex fixture
// process. Its helpers look at the two outside witnesses, the state file and the fixture's log, so
// a test can compare what is on disk with what the agent has received instead of relying on the
// application's memory.
class ManagerDispatch : public deskloom_test::CodexFixtureAgentTest {
 protected:
  std::filesystem::path state_path() const { return manager_store::manager_state_path().value(); }

  // The delivery's state in the file on disk, none when the file does not hold it.
  std::optional<DeliveryState> on_disk(std::uint64_t delivery) const {
    // Reads at most 16 MiB (1 << 24 bytes). A file that can't be read or parsed gives none, just
    // as a missing delivery does, so callers can't tell these cases apart.
    auto text = base::fs::read_bounded(state_path(), 1 << 24);
    if (!text) return std::nullopt;
    auto read = manager::read_snapshot(*text);
    if (!read) return std::nullopt;
    const auto at = read->delivery_index(delivery);
    if (!at) return std::nullopt;
    return read->deliveries[*at].state;
  }

  // A log that can't be read counts as not seen, so a false result alone does not show that the
  // process is running.
  bool fixture_saw(std::string_view text) const {
    auto logged = base::fs::read_bounded(log_path(), 1 << 24);
    return logged && logged->find(text) != std::string::npos;
  }

};

// Holds the state file's lock so the save cannot finish, checks that nothing is sent meanwhile,
// then releases it and checks what the disk held when the prompt arrived.
TEST_F(ManagerDispatch, AMarkedDeliveryReachesTheAgentOnlyOnceItIsOnDisk) {
  conversation_view::ChatAgent& agent = start_codex_fixture_agent();
  deskloom::Deskloom& app = *this->app;

  // The writer is held on the lock every write takes.
  auto lock = base::fs::FileLock::open(state_path().parent_path() / "manager-state.lock");
  ASSERT_TRUE(lock);
  // Waits up to one second; an error and a timeout both end the test here, since without the lock
  // the save would not be held back.
  ASSERT_TRUE(lock->lock_for(1s).value_or(false));
  auto key = app.managers.queue_user_bound(agent.id, "durable hello");
  ASSERT_TRUE(key) << key.error();
  // The key is "delivery-" followed by the id, so "delivery-42" gives 42.
  const std::uint64_t id = std::stoull(key->substr(std::string("delivery-").size()));
  agent.console.queued_bound(*key, "durable hello");
  frame();
  // After one frame the mark exists in memory only: the engine says Dispatching while the save
  // waits for the lock.
  ASSERT_TRUE(app.managers.saving());
  EXPECT_EQ(app.managers.state().deliveries[*app.managers.state().delivery_index(id)].state,
            DeliveryState::Dispatching);
  // At least 200 ms of frames, giving a premature send time to show up in the fixture's log.
  for (int i = 0; i < 20; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fixture_saw("durable hello")) << "sent before the mark was on disk";
  // Passes for none as well as for Queued, because the file may not hold the delivery yet.
  EXPECT_NE(on_disk(id), DeliveryState::Dispatching);

  lock->unlock();
  std::optional<DeliveryState> when_sent;
  ASSERT_TRUE(frames_until([&] {
    if (fixture_saw("durable hello")) {
      // Read in the same poll that first finds the prompt in the log, before another frame can
      // move the state on.
      if (!when_sent) when_sent = on_disk(id);
      return true;
    }
    return false;
  })) << app.managers.storage_error() << " state "
      << static_cast<int>(app.managers.state().deliveries[*app.managers.state().delivery_index(id)].state) << " "
      << app.managers.state().deliveries[*app.managers.state().delivery_index(id)].last_error.value_or("") << " "
      << app.shell_state.status;
  ASSERT_TRUE(when_sent.has_value()) << "the fixture had the prompt before the state file held the delivery";
  // Only Queued is ruled out, as the delivery may already have passed beyond Dispatching by the
  // time the log is read.
  EXPECT_NE(*when_sent, DeliveryState::Queued);
  ASSERT_TRUE(frames_until([&] { return agent.latest_reply().has_value() && !app.managers.has_unsaved(); }));
  EXPECT_TRUE(app.managers.storage_error().empty()) << app.managers.storage_error();
}

TEST_F(ManagerDispatch, AFailedSaveStopsDispatchAndMarksEveryConsole) {
  conversation_view::ChatAgent& agent = start_codex_fixture_agent();
  deskloom::Deskloom& app = *this->app;
  std::uint64_t id = 0;
  {
    // The fault lasts until the end of this block, so the block waits for the storage error before
    // leaving; otherwise the save could run after the fault is gone.
    base::fs::fault::Scoped fault({base::fs::fault::Step::Rename, 5, "manager-state.json", 0, -1});
    auto key = app.managers.queue_user_bound(agent.id, "never sent");
    ASSERT_TRUE(key) << key.error();
    id = std::stoull(key->substr(std::string("delivery-").size()));
    ASSERT_TRUE(frames_until([&] { return !app.managers.storage_error().empty(); }));
  }
  // rfind from position 0 is a prefix test; the cause after the colon is left open.
  EXPECT_EQ(app.managers.storage_error().rfind("Manager save failed; dispatch stopped: ", 0), 0u)
      << app.managers.storage_error();
  // The fault is gone by now, so these frames show that the stop outlasts its cause.
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_FALSE(fixture_saw("never sent"));
  EXPECT_FALSE(app.managers.has_unsaved());
  EXPECT_FALSE(app.managers.state().delivery_index(id)) << "the engine is back at the saved state";
  EXPECT_FALSE(on_disk(id));
  auto refused = app.managers.queue_user_bound(agent.id, "again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Wait for saving, or resolve the manager storage error");
}

}  // namespace

namespace {

// Puts launch intents straight into the engine's snapshot and lets the frames carry them out:
// first one whose name is taken, then one that can succeed.
TEST_F(ManagerDispatch, AReservedLaunchStartsItsWorkerOnceOnDisk) {
  conversation_view::ChatAgent& first = start_codex_fixture_agent();
  deskloom::Deskloom& app = *this->app;
  const std::string taken = first.name;
  const auto reserve = [&](std::string name) {
    return app.managers.edit([&](manager::ManagerEngine& engine) -> base::Result<std::uint64_t> {
      const storage::Workspace& place = app.settings().workspaces[0];
      std::uint64_t template_id = 0;
      // Ends with the last template's id, or 0 when there is none, so a later call reuses the
      // template an earlier one made.
      for (const manager::WorkerTemplate& t : engine.snapshot().templates) template_id = t.id;
      if (template_id == 0) {
        auto made = engine.create_template(place.id, place.group_ids[0], "Worker", manager::ProviderKind::Codex, "",
                                           false);
        if (!made) return made;
        template_id = *made;
      }
      manager::ManagerSnapshot& s = engine.host_snapshot();
      manager::LaunchIntent launch;
      launch.id = s.take_next_id();
      launch.effect = manager::LaunchWorker{template_id, place.group_ids[0], std::move(name), std::nullopt};
      s.launches.push_back(launch);
      return launch.id;
    });
  };
  auto duplicate = reserve(taken);
  ASSERT_TRUE(duplicate) << duplicate.error();
  // Looks the launch up afresh on each call, because its state changes between frames. An unknown
  // id gives a default intent.
  const auto launch = [&](std::uint64_t id) {
    for (const manager::LaunchIntent& l : app.managers.state().launches)
      if (l.id == id) return l;
    return manager::LaunchIntent{};
  };
  ASSERT_TRUE(frames_until([&] { return launch(*duplicate).state == DeliveryState::Failed; }));
  EXPECT_EQ(launch(*duplicate).error, "Agent display name already exists");
  // Counted after the refused launch, so the later check for one more agent covers the second
  // launch alone.
  const std::size_t agents = app.fleet.chat_agents.size();

  ASSERT_TRUE(frames_until([&] { return !app.managers.has_unsaved(); }));
  // The account chosen for new agents is a Codex one: the worker starts on it.
  accounts::ProviderAccount chosen;
  chosen.name = "Work";
  chosen.provider = storage::StructuredProvider::Codex;
  const auto saved = app.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        // The id comes from the settings being committed and is kept in the captured account,
        // which is used again below.
        chosen.id = next.allocate_agent_id();
        next.accounts.push_back(chosen);
        return true;
      },
      deskloom::Deskloom::saved_when_loaded("Could not save account: "));
  ASSERT_TRUE(saved) << saved.error();
  app.forms.terminal.account = chosen.id;
  auto fresh = reserve("Worker one");
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(frames_until([&] { return launch(*fresh).assignment_complete; }))
      << static_cast<int>(launch(*fresh).state) << " " << launch(*fresh).error.value_or("");
  EXPECT_EQ(launch(*fresh).state, DeliveryState::Finished);
  EXPECT_FALSE(launch(*fresh).error);
  ASSERT_EQ(app.fleet.chat_agents.size(), agents + 1);
  EXPECT_EQ(app.fleet.chat_agents.back().name, "Worker one");
  EXPECT_EQ(launch(*fresh).agent_id, app.fleet.chat_agents.back().id);
  EXPECT_EQ(app.fleet.chat_agents.back().account, chosen.id);
}

}  // namespace

}  // namespace manager_dispatch_test
