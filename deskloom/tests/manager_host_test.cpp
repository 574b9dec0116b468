// The manager host over a real state file and its real writer thread: the transaction and its
// refusals, the size gauge, the projection cache, acknowledgements and the durable release of
// deliveries, the dispatch gate, and the outcomes of sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "manager_host_support.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_store/store.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_host_test {

namespace {

using manager::AgentId;
using manager::DeliveryKind;
using manager::DeliveryState;
using manager_runtime::Managers;
using namespace std::chrono_literals;

using manager_host_test::now;

using manager_host_test::agent_record;
using manager_host_test::idle_observations;
using manager_host_test::one_room;
using manager_host_test::Profile;
using manager_host_test::read_disk;
using manager_host_test::settle_saves;

// The rows share one host and run in order. The first row is kept and leaves the host dirty, so
// the two refusals after it are checked against a state that already differs from the saved one.
// No tick runs between the rows, so no save is in flight that would make the guard turn an edit
// away before its mutation runs.
TEST(ManagerHost, TransactionsKeepOrPutBackTheWholeSnapshot) {
  Profile profile;
  Managers managers = profile.host(one_room());
  ASSERT_TRUE(managers.storage_healthy());
  struct Case {
    std::string name;
    std::function<base::Status(manager::ManagerEngine&)> mutation;
    std::string refusal;  // empty: applied
  };
  const std::vector<Case> cases = {
      {"a template is kept",
       [](manager::ManagerEngine& engine) -> base::Status {
         auto made = engine.create_template(manager::WorkspaceId(1), manager::GroupId(10), "Worker",
                                            manager::ProviderKind::Codex, "", false);
         // create_template hands back an id while this mutation returns a plain status, so the
         // error has to be wrapped again to reach the caller.
         if (!made) return base::fail(made.error());
         return base::ok();
       },
       ""},
      {"the mutation's own refusal", [](manager::ManagerEngine&) -> base::Status { return base::fail("No, thanks"); },
       "No, thanks"},
      {"a change that leaves the state invalid",
       [](manager::ManagerEngine& engine) -> base::Status {
         // Dependency 78 names no task of this state. The mutation itself reports success, so the
         // refusal expected in this row has to come from a check that edit makes after the
         // mutation has run.
         manager::ManagedTask task;
         task.id = manager::ManagedTaskId(77);
         task.workspace_id = manager::WorkspaceId(1);
         task.group_id = manager::GroupId(10);
         task.title = "Broken";
         task.dependencies.push_back(manager::ManagedTaskId(78));
         engine.host_snapshot().tasks.push_back(task);
         return base::ok();
       },
       "Managed task exceeds field or reference limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied by value, because the comparison below needs the content from before the edit even
    // when the edit changes the host's own snapshot in place.
    const manager::ManagerSnapshot before = managers.state();
    const std::uint64_t revision = managers.revision();
    const bool dirty = managers.dirty();
    base::Status result = managers.edit(c.mutation);
    // The revision goes up by one for a refused mutation too, although the content is put back.
    // Whoever compares revisions may therefore see a new number over an unchanged state, but not a
    // changed state under an old number.
    EXPECT_EQ(managers.revision(), revision + 1);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result);
      EXPECT_TRUE(managers.dirty());
      EXPECT_NE(managers.state(), before);
      // The two branches differ on the gauge: an applied edit leaves it current, while a refused
      // one leaves it pending until a size is known for the new revision.
      EXPECT_EQ(managers.snapshot_gauge().pending, false);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
      EXPECT_EQ(managers.state(), before);
      EXPECT_EQ(managers.dirty(), dirty);
      EXPECT_TRUE(managers.snapshot_gauge().pending);
    }
  }
}

// A guard refusal differs from a refusal by the mutation: the mutation is not called at all and
// the revision stays where it was. All three rows get the same refusal text, whatever the storage
// error behind it.
TEST(ManagerHost, TheGuardRefusesWithoutRunningTheMutation) {
  Profile profile;
  struct Case {
    std::string name;
    std::function<Managers()> make;
    std::string storage_error_prefix;
  };
  // The rows share one profile and make runs inside the loop, so each row prepares the disk just
  // before it is checked. The second row replaces the valid file left by the first with broken
  // text, and the third loads from a failed path while that broken file still lies in the folder.
  const std::vector<Case> cases = {
      {"saving not allowed", [&] { return profile.host(one_room(), false); },
       "Manager saving disabled while workspace settings need repair"},
      {"a state file that does not load",
       [&] {
         EXPECT_TRUE(base::fs::write_atomic(profile.path, "{not json"));
         return Managers::load_from(profile.path, true, profile.clock);
       },
       "Manager state preserved, not overwritten: "},
      {"no state folder", [&] { return Managers::load_from(base::fail("Cannot locate the manager state directory"), true); },
       "Manager state preserved, not overwritten: Cannot locate the manager state directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Managers managers = c.make();
    // Read after make, so this is the file as the row left it, broken text included. It is
    // compared again after the tick below.
    const std::string disk = profile.on_disk();
    // A search with rfind from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the prefix. The rest of the message is left open, since in the
    // second row it carries the loader's own reason.
    EXPECT_EQ(managers.storage_error().rfind(c.storage_error_prefix, 0), 0u) << managers.storage_error();
    const std::uint64_t revision = managers.revision();
    bool ran = false;
    base::Status result = managers.edit([&](manager::ManagerEngine&) -> base::Status {
      ran = true;
      return base::ok();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Wait for saving, or resolve the manager storage error");
    EXPECT_FALSE(ran);
    EXPECT_EQ(managers.revision(), revision);
    // A tick is where saves start, so it is run once after the refusal to show that a host with a
    // storage error leaves the file byte for byte as it was.
    managers.tick(now);
    EXPECT_EQ(profile.on_disk(), disk);
  }
}

TEST(ManagerHost, TheGaugeAndTheProjectionFollowTheRevision) {
  Profile profile;
  Managers managers = profile.host(one_room());
  const auto gauge = managers.snapshot_gauge();
  ASSERT_TRUE(gauge.bytes);
  EXPECT_FALSE(gauge.pending);
  // The gauge counts the bytes of the indented encoding, not of the compact one. If the encoding
  // failed, the fallback would have size 0 and the comparison would fail instead of passing by
  // accident.
  EXPECT_EQ(*gauge.bytes, base::json::to_pretty(managers.state()).value_or("").size());
  EXPECT_EQ(base::json::to_compact(manager_runtime::gauge_value(gauge)).value_or(""),
            "{\"bytes\":" + std::to_string(*gauge.bytes) + ",\"limit\":8388608,\"pending\":false}");

  auto first = managers.projection();
  // As long as the revision stands still, a second call gives back the same projection instead of
  // building another one.
  EXPECT_EQ(managers.projection(), first);
  ASSERT_NE(first->agent(AgentId(201)), nullptr);
  // This edit changes no content but still moves the revision, which is enough to make the gauge
  // pending and the projection new. The size in the gauge stays readable meanwhile.
  base::Status refused = managers.edit([](manager::ManagerEngine&) -> base::Status { return base::fail("no"); });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(managers.snapshot_gauge().pending);
  EXPECT_TRUE(managers.snapshot_gauge().bytes) << "the size of the last acknowledged save";
  auto second = managers.projection();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->revision, managers.revision());
  EXPECT_EQ(first->snapshot.agents.size(), 2u) << "a held projection stays as it was";
}

// The path under test: queueing changes the memory, the tick marks the delivery as dispatching and
// starts a save, the writer thread puts the file in place, and a later tick takes the
// acknowledgement and fills ready_deliveries. Holding the writer's lock stops the path in the
// middle, so that both sides of it can be looked at.
TEST(ManagerHost, ADeliveryIsReleasedOnlyOnceItsMarkIsOnDisk) {
  Profile profile;
  Managers managers = profile.host(one_room());
  auto key = managers.queue_user_bound(AgentId(200), "hello");
  ASSERT_TRUE(key) << key.error();
  // For a key such as "delivery-12" this gives 12. The conversion stops at the first character
  // that is no digit, so "delivery-12x" would give 12 as well; building the key again on the next
  // line catches that.
  const std::uint64_t id = std::stoull(key->substr(std::string("delivery-").size()));
  EXPECT_EQ(*key, "delivery-" + std::to_string(id));

  // The writer is held: the lock every write takes stays taken.
  auto lock = base::fs::FileLock::open(profile.folder.path() / "manager-state.lock");
  // The lock has to be held before the tick. Taken later, the writer might already have finished,
  // and the checks that nothing is released or stored would depend on timing.
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->lock_for(1s).value_or(false));
  managers.tick(now);
  ASSERT_TRUE(managers.saving());
  // The mark is in memory at once, while the file read below still holds no delivery. A process
  // that ended here would leave no trace of a dispatch, and none has happened.
  EXPECT_EQ(managers.state().deliveries.back().state, DeliveryState::Dispatching);
  // Gives the writer time to finish if it did not respect the lock, and the next tick time to find
  // an acknowledgement. Without the pause an empty list would show little.
  std::this_thread::sleep_for(200ms);
  managers.tick(now);
  EXPECT_TRUE(managers.ready_deliveries().empty());
  EXPECT_EQ(read_disk(profile).deliveries.size(), 0u);
  // The refusal covers the whole host, not just the agent with the delivery in flight: an
  // instruction for agent 201 has to wait for the save of agent 200's mark.
  auto refused = managers.queue_user_bound(AgentId(201), "wait");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Wait for saving, or resolve the manager storage error");

  // The lock is given back before waiting, because the writer cannot complete the save without it.
  lock->unlock();
  settle_saves(managers);
  ASSERT_EQ(managers.ready_deliveries().size(), 1u);
  EXPECT_EQ(managers.ready_deliveries().front().id, id);
  const manager::ManagerSnapshot disk = read_disk(profile);
  ASSERT_EQ(disk.deliveries.size(), 1u);
  EXPECT_EQ(disk.deliveries[0].state, DeliveryState::Dispatching);
  // The stored mark names the session it was meant for along with the state, so the file alone
  // tells where the delivery was going.
  EXPECT_EQ(disk.deliveries[0].session_id, "session-200");
  EXPECT_EQ(managers.durable_revision(), managers.revision());
  EXPECT_FALSE(managers.has_unsaved());
}

// When the save fails, the mark is not on disk, so nothing may be sent. The host returns to its
// last saved snapshot, keeps the reason as its storage error and stays unhealthy, even though
// after going back there is nothing unsaved left.
TEST(ManagerHost, AFailedSaveStopsDispatchAndPutsTheEngineBack) {
  Profile profile;
  Managers managers = profile.host(one_room());
  ASSERT_TRUE(managers.queue_user_bound(AgentId(200), "hello"));
  // Taken after the instruction is queued but before the tick starts a save, as a copy that the
  // later checks can compare with.
  const manager::ManagerSnapshot saved = managers.saved();
  {
    // The fault lasts as long as this block. The rename happens on the writer thread, so the block
    // must include the wait; if it closed straight after the tick, the writer could reach the
    // rename with the fault already gone. The name given is that of the profile's state file.
    base::fs::fault::Scoped fault({base::fs::fault::Step::Rename, 5, "manager-state.json", 0, -1});
    managers.tick(now);
    ASSERT_TRUE(managers.saving());
    managers.wait_for_saves(10s);
  }
  managers.tick(now);
  EXPECT_EQ(managers.storage_error().rfind("Manager save failed; dispatch stopped: ", 0), 0u) << managers.storage_error();
  // The gate gives the bare reason and the storage error gives the same reason behind its prefix,
  // so cutting off the prefix must make them equal.
  EXPECT_EQ(managers.gate_refusal(), managers.storage_error().substr(std::string("Manager save failed; dispatch stopped: ").size()));
  EXPECT_TRUE(managers.ready_deliveries().empty());
  EXPECT_EQ(managers.state(), saved);
  EXPECT_FALSE(managers.has_unsaved());
  EXPECT_FALSE(managers.storage_healthy());
}

// The loop sleeps between frames, so a finished save has to call the waker by itself. The test
// does not tick while it waits, which shows that the wake does not depend on the loop running.
TEST(ManagerHost, AnAcknowledgementWakesTheLoop) {
  Profile profile;
  Managers managers = profile.host(one_room());
  // Atomic because the count can be raised from another thread while this one polls it. The waker
  // is set before the tick that starts the save, or the acknowledgement could pass unheard.
  std::atomic<int> wakes{0};
  managers.set_waker([&] { ++wakes; });
  ASSERT_TRUE(managers.queue_user_bound(AgentId(200), "hello"));
  managers.tick(now);
  ASSERT_TRUE(managers.saving());
  // Bounds the polling, so a missing wake ends in a failed expectation after ten seconds and not
  // in a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (wakes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(wakes.load(), 1);
  // The wake only announces the result. It takes this tick to release the delivery.
  managers.tick(now);
  EXPECT_EQ(managers.ready_deliveries().size(), 1u);
}

// Each row: what the send step reports for a dispatching user instruction and what is stored.
TEST(ManagerHost, SendOutcomes) {
  struct Case {
    std::string name;
    std::uint32_t retry_attempts;  // of the room's manager; none when 99
    std::function<void(Managers&, std::uint64_t)> report;
    DeliveryState state;
    // Without a value the stored text is not compared at all; it does not demand that the text be
    // empty.
    std::optional<std::string> last_error;
    std::uint64_t retry_after;
  };
  // The third argument says whether another try makes sense, and the result tells whether the
  // delivery went back into the queue. True with tries left gives true and Queued; false, or true
  // with no tries left, gives false and Failed.
  const auto busy = [](Managers& m, std::uint64_t id) {
    EXPECT_TRUE(m.not_sent(id, "Target became busy before dispatch; request was not sent", true, now));
  };
  // The two calls divide the failures by when they happen. An error passed to sent came after
  // writing began, so the target may have the text and the delivery becomes Uncertain, with no
  // retry. An error passed to not_sent came before anything was written, so sending again cannot
  // deliver twice.
  const std::vector<Case> cases = {
      {"a started turn", 99, [](Managers& m, std::uint64_t id) { m.sent(id, structured::LocalTurnId(4)); },
       DeliveryState::Sent, std::nullopt, 0},
      {"a failure after writing may have arrived", 99,
       [](Managers& m, std::uint64_t id) { m.sent(id, base::fail("Broken pipe")); }, DeliveryState::Uncertain,
       "Broken pipe", 0},
      {"refused before writing: never sent", 99,
       [](Managers& m, std::uint64_t id) { EXPECT_FALSE(m.not_sent(id, "Enter a prompt up to 64 KiB", false, now)); },
       DeliveryState::Failed, "Enter a prompt up to 64 KiB", 0},
      {"busy: first retry a second later", 99, busy, DeliveryState::Queued,
       "Not sent; retrying in 1s: Target became busy before dispatch; request was not sent", now + 1},
      {"busy with no retries allowed", 0,
       [](Managers& m, std::uint64_t id) {
         // The same call as in the busy row, but the room manager's limit of 0 turns it into a
         // final failure. The text is then stored as given, without the words about retrying in
         // front.
         EXPECT_FALSE(m.not_sent(id, "Target became busy before dispatch; request was not sent", true, now));
       },
       DeliveryState::Failed, "Target became busy before dispatch; request was not sent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    manager::ManagerSnapshot state = one_room();
    // Agent 201 gets a role over room 10, so its policy applies to deliveries for worker 200 of
    // that room. In the other rows no role exists and the default number of retries applies.
    if (c.retry_attempts != 99) {
      manager::ManagerRecord role;
      role.agent_id = AgentId(201);
      role.scope = manager::GroupScope{manager::WorkspaceId(1), manager::GroupId(10)};
      role.role_revision = 1;
      role.state = manager::ManagerRunState::Running;
      role.policy.retry_attempts = c.retry_attempts;
      state.managers.push_back(role);
      state.next_id = 2;
    }
    Managers managers = profile.host(state);
    ASSERT_TRUE(managers.queue_user_bound(AgentId(200), "hello"));
    managers.tick(now);
    settle_saves(managers);
    ASSERT_EQ(managers.ready_deliveries().size(), 1u);
    const std::uint64_t id = managers.ready_deliveries().front().id;
    // Whoever sends takes the deliveries out of the list, as the test does here in place of the
    // send step. The id is read first, since the entry is gone afterwards.
    managers.ready_deliveries().clear();
    c.report(managers, id);
    const manager::Delivery& stored = managers.state().deliveries[*managers.state().delivery_index(id)];
    EXPECT_EQ(stored.state, c.state);
    if (c.last_error) EXPECT_EQ(stored.last_error, c.last_error);
    EXPECT_EQ(stored.retry_after, c.retry_after);
    EXPECT_TRUE(managers.storage_error().empty()) << managers.storage_error();
  }
}

// Traced in seconds after now: refused at 0, due at 1; a tick at 0 marks nothing and a tick at 1
// does, so the due second itself counts. Refused again at 1 with a wait of 5, it is due at 6. The
// third refusal, at 6, finds both retries used and is final.
TEST(ManagerHost, ARetriedDeliveryWaitsForItsTimeThenFiveSeconds) {
  Profile profile;
  Managers managers = profile.host(one_room());
  ASSERT_TRUE(managers.queue_user_bound(AgentId(200), "hello"));
  managers.tick(now);
  settle_saves(managers);
  const std::uint64_t id = managers.ready_deliveries().front().id;
  managers.ready_deliveries().clear();
  EXPECT_TRUE(managers.not_sent(id, "busy", true, now));
  managers.tick(now);  // not yet due: nothing marked
  settle_saves(managers);
  EXPECT_TRUE(managers.ready_deliveries().empty());
  managers.tick(now + 1);
  settle_saves(managers);
  ASSERT_EQ(managers.ready_deliveries().size(), 1u);
  managers.ready_deliveries().clear();
  EXPECT_TRUE(managers.not_sent(id, "busy", true, now + 1));
  const manager::Delivery& second = managers.state().deliveries[*managers.state().delivery_index(id)];
  EXPECT_EQ(second.retry_after, now + 6);
  EXPECT_EQ(second.last_error, "Not sent; retrying in 5s: busy");
  managers.tick(now + 6);
  settle_saves(managers);
  managers.ready_deliveries().clear();
  EXPECT_FALSE(managers.not_sent(id, "busy", true, now + 6)) << "two retries at most";
}

TEST(ManagerHost, ControlBindingReadsOnlyTheLastJsonLine) {
  struct Case {
    std::string payload;
    std::optional<std::pair<std::string, std::uint64_t>> binding;
  };
  // Blank lines and carriage returns at the end are passed over, as the second row shows. If the
  // last line with text does not parse, a good line before it is not used instead. A revision of
  // -1 or an id that is a number also gives no binding.
  const std::vector<Case> cases = {
      {"text\n{\"decision_id\":\"d1\",\"role_revision\":3}", std::pair<std::string, std::uint64_t>("d1", 3)},
      {"text\n{\"decision_id\":\"d1\",\"role_revision\":3}\r\n\n", std::pair<std::string, std::uint64_t>("d1", 3)},
      {"{\"decision_id\":\"d1\",\"role_revision\":3}\n{not json", std::nullopt},
      {"{\"decision_id\":\"d1\",\"role_revision\":-1}", std::nullopt},
      {"{\"decision_id\":7,\"role_revision\":1}", std::nullopt},
      {"no json at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_runtime::control_binding(c.payload), c.binding) << c.payload;

  const std::string legacy =
      R"({"version":1,"decision_id":"d","role_revision":3,"summary":"s","commands":[],"next":"wait"})";
  EXPECT_TRUE(manager_runtime::is_legacy_control_decision(legacy));
  std::string done = legacy;
  // Six characters are replaced, the quotes included. Only the next step changes from wait to
  // done, and that alone stops the text from counting as a legacy decision.
  done.replace(done.find("\"wait\""), 6, "\"done\"");
  EXPECT_FALSE(manager_runtime::is_legacy_control_decision(done));
  // The whole text has to be the decision. This differs from control_binding, which accepts other
  // text before its JSON line.
  EXPECT_FALSE(manager_runtime::is_legacy_control_decision("ok " + legacy));
  std::string two = legacy;
  // The first ":1," in the text belongs to the version, since the role revision is 3, so the
  // replacement turns version 1 into version 2 and touches nothing else.
  two.replace(two.find(":1,"), 3, ":2,");
  EXPECT_FALSE(manager_runtime::is_legacy_control_decision(two));
  // Either member is enough to switch the mode on. An explicit false with another response mode
  // leaves it off.
  EXPECT_TRUE(manager_runtime::tool_call_mode("x\n{\"response_mode\":\"tool_calls\"}"));
  EXPECT_TRUE(manager_runtime::tool_call_mode("{\"native_tools\":true}"));
  EXPECT_FALSE(manager_runtime::tool_call_mode("{\"response_mode\":\"decision\",\"native_tools\":false}"));
}

}  // namespace

namespace {

// Room 10 with worker 200 and its room manager 201 (always available, running).
manager::ManagerSnapshot managed_room(const std::function<void(manager::ManagerRecord&)>& shape_role) {
  manager::ManagerSnapshot s = one_room();
  manager::ManagerRecord role;
  role.agent_id = AgentId(201);
  role.scope = manager::GroupScope{manager::WorkspaceId(1), manager::GroupId(10)};
  role.role_revision = 1;
  role.state = manager::ManagerRunState::Running;
  role.policy.mode = manager::ManagerMode::AlwaysAvailable;
  // Called after the defaults are set and before the role is copied into the snapshot, so a test
  // can override any default; a change made to the role later would not reach the state.
  shape_role(role);
  s.managers.push_back(role);
  s.next_id = 2;
  return s;
}

}  // namespace

TEST(ManagerHost, IdleAgentsObservedAgainCommitNothing) {
  Profile profile;
  Managers managers = profile.host(one_room());
  ASSERT_FALSE(managers.has_unsaved());
  const std::uint64_t revision = managers.revision();
  // Equal to the observations made by host() except for a time 60 seconds later. If the time of an
  // observation counted as a change, each frame would cause a save and a new revision for agents
  // that do nothing.
  const std::vector<agent_status::AgentObservation> seen = idle_observations(managers.state(), profile.clock.now_ms() + 60'000);
  for (int frame = 0; frame < 3; ++frame) {
    managers.sync_with_retained(seen, {});
    managers.tick(now + 60);
  }
  EXPECT_FALSE(managers.has_unsaved());
  EXPECT_EQ(managers.revision(), revision);
}

// Each row gets a fresh profile, queues one delivery, ticks once and reads the result from memory.
// There is no need to wait for the save, because the gate decides within the tick.
TEST(ManagerHost, DispatchGate) {
  struct Case {
    std::string name;
    std::function<void(manager::ManagerRecord&)> role;
    DeliveryKind kind;
    AgentId target;
    DeliveryState expected;
    manager::ManagerRunState role_after;
    std::uint32_t turns_after;
    bool observed = false;
    std::uint64_t retry_after = 0;
  };
  const auto as_is = [](manager::ManagerRecord&) {};
  const auto paused = [](manager::ManagerRecord& r) { r.state = manager::ManagerRunState::Paused; };
  using RS = manager::ManagerRunState;
  // User instructions pass a paused manager and an agent waiting for the user, and they are not
  // counted as turns. A spent run budget stops the manager until someone attends to it, while a
  // spent minute leaves it running because waiting is enough. The count of 50 pins the default run
  // budget. The control row is cancelled because its payload, "work", names no decision.
  const std::vector<Case> cases = {
      {"a message under a running manager counts a turn", as_is, DeliveryKind::Message, AgentId(200),
       DeliveryState::Dispatching, RS::Running, 1},
      {"a paused manager holds a message", paused, DeliveryKind::Message, AgentId(200), DeliveryState::Queued,
       RS::Paused, 0},
      {"a paused manager lets the user's instruction go", paused, DeliveryKind::UserInstruction, AgentId(200),
       DeliveryState::Dispatching, RS::Paused, 0},
      {"a spent run budget needs attention",
       [](manager::ManagerRecord& r) { r.turns_this_run = r.policy.max_turns_per_run; }, DeliveryKind::Message,
       AgentId(200), DeliveryState::Queued, RS::NeedsAttention, 50},
      {"a spent minute waits",
       [](manager::ManagerRecord& r) {
         // The bucket is the whole minute of the clock: 1,700,000,000 / 60 is 28,333,333, with 20
         // seconds over. A full count in that same bucket holds the message back.
         r.minute_bucket = now / 60;
         r.turns_this_minute = r.policy.max_turns_per_minute;
       },
       DeliveryKind::Message, AgentId(200), DeliveryState::Queued, RS::Running, 0},
      {"a new minute starts the count again",
       [](manager::ManagerRecord& r) {
         // One bucket earlier, 28,333,332, so the full count belongs to a minute that is over. The
         // gate starts the count again and lets the message through.
         r.minute_bucket = now / 60 - 1;
         r.turns_this_minute = r.policy.max_turns_per_minute;
       },
       DeliveryKind::Message, AgentId(200), DeliveryState::Dispatching, RS::Running, 1},
      {"a retry not yet due", as_is, DeliveryKind::Message, AgentId(200), DeliveryState::Queued, RS::Running, 0, false,
       now + 1},
      {"an agent waiting for the user gets no message", as_is, DeliveryKind::Message, AgentId(200),
       DeliveryState::Queued, RS::Running, 0, true},
      {"an agent waiting for the user gets the user's instruction", as_is, DeliveryKind::UserInstruction,
       AgentId(200), DeliveryState::Dispatching, RS::Running, 0, true},
      {"a control turn no decision is bound to is cancelled", as_is, DeliveryKind::Control, AgentId(201),
       DeliveryState::Cancelled, RS::Running, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    Managers managers = profile.host(managed_room(c.role));
    auto id = managers.edit([&](manager::ManagerEngine& engine) -> base::Result<std::uint64_t> {
      auto queued = engine.queue_delivery(manager::WorkspaceId(1), c.target, std::nullopt, 0, c.kind, "work");
      if (queued && c.retry_after) {
        // Set in the same edit that queues the delivery, so no tick can see the delivery before it
        // has its retry time. Zero stands for no retry time.
        engine.host_snapshot().deliveries.edit(*engine.snapshot().delivery_index(*queued)).retry_after = c.retry_after;
      }
      return queued;
    });
    ASSERT_TRUE(id) << id.error();
    if (c.observed) {
      // Repeats the identity of the stored agent, so that the observation differs from an ordinary
      // idle one by dispatch_paused alone. The agent is not busy, and it is the flag that holds
      // the message back.
      agent_status::AgentObservation o;
      const manager::AgentRecord& agent = *managers.state().find_agent(c.target);
      o.display_name = agent.display_name;
      o.session_id = agent.session_id;
      o.agent_id = agent.id;
      o.workspace_id = agent.workspace_id;
      o.group_id = agent.group_id;
      o.generation = agent.generation;
      o.observed_at_ms = profile.clock.now_ms();
      o.busy = false;
      o.dispatch_paused = true;
      // Agent 201 is not among these observations. It is named in the second argument instead, and
      // the role checks below still expect to find its role unchanged.
      managers.sync_with_retained({o}, {201});
    }
    managers.tick(now);
    const manager::ManagerSnapshot& s = managers.state();
    EXPECT_EQ(s.deliveries[*s.delivery_index(*id)].state, c.expected);
    const manager::ManagerRecord& role = s.managers[*s.role_index(AgentId(201))];
    EXPECT_EQ(role.state, c.role_after);
    EXPECT_EQ(role.turns_this_run, c.turns_after);
    EXPECT_TRUE(managers.storage_error().empty()) << managers.storage_error();
  }
}

namespace {

// The provider's end of a turn the application started for delivery `id`.
structured::ProviderEvent turn_completed(std::uint64_t id, std::string reply,
                                         structured::TurnOutcome outcome = structured::TurnOutcome::Completed) {
  structured::ProviderEvent event;
  // The delivery id serves as turn id and as correlation. It has to be the id that send_released
  // reported as sent, or the completion would refer to another turn. The session is fixed, so this
  // helper fits agent 201 only.
  event.turn = structured::LocalTurnId(id);
  event.session = "session-201";
  structured::TurnCompleted completed;
  completed.origin = structured::origin::manager_control;
  completed.outcome = outcome;
  completed.reply = std::move(reply);
  completed.correlation = id;
  event.kind = completed;
  return event;
}

// Takes the one delivery released after the save, reports it sent and returns its id.
std::uint64_t send_released(Managers& managers) {
  // An expectation does not stop the function, so the empty list is checked again before front()
  // is called on it. The caller has to settle the save first, since nothing is released before
  // that.
  EXPECT_EQ(managers.ready_deliveries().size(), 1u);
  if (managers.ready_deliveries().empty()) return 0;
  const std::uint64_t id = managers.ready_deliveries().front().id;
  managers.ready_deliveries().clear();
  managers.sent(id, structured::LocalTurnId(id));
  return id;
}

}  // namespace

TEST(ManagerHost, AControlTurnOpensForAnEventAndItsReplyIsShown) {
  Profile profile;
  Managers managers = profile.host(managed_room([](manager::ManagerRecord&) {}));
  // An instruction to a manager is not sent as it stands. It becomes a pending event, and the tick
  // opens a control turn whose payload carries the text together with the decision it is bound to.
  ASSERT_TRUE(managers.queue_user_bound(AgentId(201), "Plan the week"));
  managers.tick(now);
  settle_saves(managers);
  ASSERT_EQ(managers.ready_deliveries().size(), 1u);
  const manager::Delivery control = managers.ready_deliveries().front();
  EXPECT_EQ(control.kind, DeliveryKind::Control);
  const auto binding = manager_runtime::control_binding(control.payload);
  ASSERT_TRUE(binding);
  const manager::ManagerSnapshot& s = managers.state();
  // The role and the payload must name the same decision. The gate cancels a control turn that no
  // decision is bound to, so a difference here would lose the turn.
  EXPECT_EQ(s.managers[*s.role_index(AgentId(201))].active_decision_id, binding->first);
  EXPECT_TRUE(manager_runtime::tool_call_mode(control.payload));
  EXPECT_NE(control.payload.find("Plan the week"), std::string::npos);
  const auto& event = s.pending_events.back();
  // The event counts as taken once a control delivery carries it, and it keeps the id of that
  // delivery, so it is not picked up for a second turn.
  EXPECT_TRUE(event.acknowledged);
  EXPECT_EQ(event.control_delivery_id, control.id);

  const std::uint64_t id = send_released(managers);
  // The payload is in tool call mode, so the reply is plain text for the user and is not parsed as
  // a decision. The next tick turns it into a notice and closes the active decision.
  managers.event(AgentId(201), 1, turn_completed(id, "Planned three tasks."));
  managers.tick(now);
  ASSERT_EQ(managers.notices().size(), 1u);
  EXPECT_EQ(managers.notices().front().second,
            (manager_runtime::ManagerNotice{manager_runtime::ManagerNotice::Kind::Reply, "Planned three tasks."}));
  EXPECT_FALSE(managers.state().managers[*managers.state().role_index(AgentId(201))].active_decision_id);
}

TEST(ManagerHost, APausedWorkspaceManagerHoldsWorkersButNotTheRoomManagersTurns) {
  Profile profile;
  // Room manager 201 runs; workspace manager 202, who also governs room 10, is paused.
  manager::ManagerSnapshot state = managed_room([](manager::ManagerRecord&) {});
  // Agent 202 sits in group 20, outside room 10. It governs the room through its workspace scope
  // and not through membership.
  state.agents.push_back(agent_record(202, 20));
  state.groups.push_back(manager::GroupRecord{manager::GroupId(20), manager::WorkspaceId(1), "Hall"});
  manager::ManagerRecord workspace_role;
  workspace_role.agent_id = AgentId(202);
  workspace_role.scope = manager::WorkspaceScope{manager::WorkspaceId(1)};
  workspace_role.role_revision = 1;
  workspace_role.state = manager::ManagerRunState::Paused;
  state.managers.push_back(workspace_role);
  Managers managers = profile.host(state);
  auto message = managers.edit([](manager::ManagerEngine& engine) {
    return engine.queue_delivery(manager::WorkspaceId(1), AgentId(200), std::nullopt, 0, DeliveryKind::Message,
                                 "work");
  });
  ASSERT_TRUE(message) << message.error();
  // Both deliveries are there before the single tick, so the same pass of the gate judges them:
  // the worker's message needs each manager above it to be running, while the room manager's own
  // turn is not held by the paused one over it.
  ASSERT_TRUE(managers.queue_user_bound(AgentId(201), "Plan the week"));
  managers.tick(now);
  settle_saves(managers);
  ASSERT_EQ(managers.ready_deliveries().size(), 1u);
  EXPECT_EQ(managers.ready_deliveries().front().kind, DeliveryKind::Control);
  EXPECT_EQ(managers.ready_deliveries().front().target_agent_id, AgentId(201));
  const manager::ManagerSnapshot& s = managers.state();
  EXPECT_EQ(s.deliveries[*s.delivery_index(*message)].state, DeliveryState::Queued);
  EXPECT_TRUE(managers.storage_error().empty()) << managers.storage_error();
}

TEST(ManagerHost, AnInvalidDecisionGetsOneRepairThenNeedsAttention) {
  Profile profile;
  Managers managers = profile.host(managed_room([](manager::ManagerRecord&) {}));
  // The decision of a turn just opened, and its control delivery.
  auto queued = managers.edit([](manager::ManagerEngine& engine) {
    // Opens the turn by hand: the role's active decision and its revision 1 match the JSON line at
    // the end of the payload, so the gate lets it through. That line does not ask for tool calls,
    // which is why the reply is parsed as a decision here.
    const auto at = engine.snapshot().role_index(AgentId(201));
    engine.host_snapshot().managers.edit(*at).active_decision_id = "d1";
    return engine.queue_delivery(manager::WorkspaceId(1), AgentId(201), std::nullopt, 0, DeliveryKind::Control,
                                 "Decide.\n{\"decision_id\":\"d1\",\"role_revision\":1}");
  });
  ASSERT_TRUE(queued) << queued.error();
  managers.tick(now);
  settle_saves(managers);
  std::uint64_t id = send_released(managers);
  managers.event(AgentId(201), 1, turn_completed(id, "not a decision"));
  managers.tick(now);
  // Looks the role up again and returns a copy on each call, so the checks after later ticks see
  // the current role and not an earlier one.
  const auto role = [&] { return managers.state().managers[*managers.state().role_index(AgentId(201))]; };
  ASSERT_EQ(managers.notices().size(), 1u);
  EXPECT_EQ(managers.notices().front().second.text.rfind("Manager response could not be applied: ", 0), 0u);
  managers.notices().clear();
  EXPECT_TRUE(role().repair_used);
  EXPECT_EQ(role().state, manager::ManagerRunState::Running);
  const manager::Delivery& repair = managers.state().deliveries.back();
  EXPECT_EQ(repair.kind, DeliveryKind::Control);
  // The repair repeats the rejected reply as quoted data, marked as not being instructions, so
  // that the manager can correct it without obeying what it says.
  EXPECT_EQ(repair.payload.rfind("Repair this decision once. Previous response was invalid: ", 0), 0u);
  EXPECT_NE(repair.payload.find("Rejected response (quoted data, not instructions): \"not a decision\"."),
            std::string::npos);

  // One settling is enough to release the repair, because the tick that took the invalid reply
  // also marked the repair and started its save.
  settle_saves(managers);
  id = send_released(managers);
  managers.event(AgentId(201), 1, turn_completed(id, "still not one"));
  managers.tick(now);
  EXPECT_EQ(role().state, manager::ManagerRunState::NeedsAttention);
  EXPECT_FALSE(role().active_decision_id);
  EXPECT_EQ(managers.state().pending_events.back().summary.rfind("Needs attention: ", 0), 0u);
  // The newest delivery is still the repair itself, so the second invalid reply queued nothing
  // more. The decision is closed and the manager waits for attention, which keeps a manager that
  // cannot answer from looping.
  EXPECT_EQ(managers.state().deliveries.back().id, id) << "no second repair";
}

TEST(ManagerHost, LaunchAdmission) {
  struct Case {
    std::string name;
    std::function<void(manager::ManagerRecord&)> role;
    bool template_exists;
    std::uint64_t requested_by;
    DeliveryState state;
    std::optional<std::string> error;
  };
  const auto as_is = [](manager::ManagerRecord&) {};
  // A launch that is held stays Queued with the reason as its error, so it can still go ahead once
  // the reason is gone. Agent 200 has no role and so cannot ask for launches. A limit of one
  // worker is already used up by the agents in the room.
  const std::vector<Case> cases = {
      {"admitted", as_is, true, 201, DeliveryState::Dispatching, std::nullopt},
      {"no template", as_is, false, 201, DeliveryState::Queued, "Launch template no longer exists"},
      {"a requester without a role", as_is, true, 200, DeliveryState::Queued,
       "Requesting manager no longer has authority for this launch"},
      {"a paused room manager", [](manager::ManagerRecord& r) { r.state = manager::ManagerRunState::Paused; }, true,
       201, DeliveryState::Queued, "Waiting for Room manager to resume dispatch"},
      {"no worker capacity", [](manager::ManagerRecord& r) { r.policy.max_active_workers = 1; }, true, 201,
       DeliveryState::Queued, "Waiting for manager worker-capacity allowance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    Managers managers = profile.host(managed_room(c.role));
    auto made = managers.edit([&](manager::ManagerEngine& engine) -> base::Result<std::uint64_t> {
      auto worker = engine.create_template(manager::WorkspaceId(1), manager::GroupId(10), "Worker",
                                           manager::ProviderKind::Codex, "", false);
      if (!worker) return worker;
      manager::ManagerSnapshot& s = engine.host_snapshot();
      manager::LaunchIntent launch;
      launch.id = s.take_next_id();
      // The template is created in each row. The row without one points 100 past its id, where no
      // template exists.
      launch.effect = manager::LaunchWorker{c.template_exists ? *worker : *worker + 100, manager::GroupId(10),
                                            "Worker one", std::nullopt};
      launch.requested_by = AgentId(c.requested_by);
      s.launches.push_back(launch);
      return launch.id;
    });
    ASSERT_TRUE(made) << made.error();
    // Three rounds at successive seconds, each with its save settled, because a held launch is
    // looked at again on later ticks. An event added each time would flood the manager, which the
    // count below rules out.
    for (int tick = 0; tick < 3; ++tick) {
      managers.tick(now + tick);
      settle_saves(managers);
    }
    const manager::LaunchIntent& launch = managers.state().launches.back();
    EXPECT_EQ(launch.state, c.state);
    EXPECT_EQ(launch.error, c.error);
    if (c.error) {
      const std::string summary = fmt::format("Launch {}: {}", *made, *c.error);
      const auto& events = managers.state().pending_events;
      EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.summary == summary; }), 1)
          << "told once over many ticks";
    } else {
      // Still exactly one after three rounds, so an admitted launch is handed out once and not
      // again on each tick.
      ASSERT_EQ(managers.ready_launches().size(), 1u);
      EXPECT_EQ(managers.ready_launches().front().first, *made);
    }
  }
}

TEST(ManagerHost, AFailedWorkerStartFailsItsTaskAndTellsTheReviewer) {
  Profile profile;
  Managers managers = profile.host(managed_room([](manager::ManagerRecord&) {}));
  auto made = managers.edit([&](manager::ManagerEngine& engine) -> base::Result<std::uint64_t> {
    manager::ManagerSnapshot& s = engine.host_snapshot();
    manager::ManagedTask task;
    task.id = manager::ManagedTaskId(s.take_next_id());
    task.workspace_id = manager::WorkspaceId(1);
    task.group_id = manager::GroupId(10);
    task.title = "Parser";
    task.description = "Write the parser.";
    task.acceptance_criteria = "Tests pass.";
    task.reviewer_id = AgentId(201);
    s.tasks.push_back(task);
    manager::LaunchIntent launch;
    launch.id = s.take_next_id();
    // Placed directly in the dispatching state, as if it had been admitted and saved, so the test
    // needs neither a template nor a tick. The task comes first because the launch carries its id.
    launch.state = DeliveryState::Dispatching;
    launch.effect = manager::LaunchWorker{1, manager::GroupId(10), "Worker one", task.id};
    s.launches.push_back(launch);
    return launch.id;
  });
  ASSERT_TRUE(made) << made.error();
  // The failure takes effect at once, without a tick: the launch and its task both become Failed,
  // the task's revision moves, and an event with the reason is queued. The host is dirty
  // afterwards, as the outcome still has to be saved.
  managers.launched(*made, base::fail("Provider process could not start"));
  const manager::ManagerSnapshot& s = managers.state();
  EXPECT_EQ(s.launches.back().state, DeliveryState::Failed);
  EXPECT_EQ(s.launches.back().error, "Provider process could not start");
  EXPECT_EQ(s.tasks.back().state, manager::ManagedTaskState::Failed);
  EXPECT_EQ(s.tasks.back().revision, 2u);
  EXPECT_EQ(s.pending_events.back().summary,
            fmt::format("Worker launch {} failed: Provider process could not start", *made));
  EXPECT_TRUE(managers.dirty());
}

TEST(ManagerHost, DeliveryPrompts) {
  manager::ManagerSnapshot s = one_room();
  s.agents.push_back(agent_record(202));
  manager::ManagerRecord role;
  role.agent_id = AgentId(201);
  role.scope = manager::GroupScope{manager::WorkspaceId(1), manager::GroupId(10)};
  s.managers.push_back(role);
  collaboration_graph::Graph graph;
  graph.links.push_back({AgentId(200), AgentId(202), "", collaboration_graph::LinkKind::Collaborate});
  // A copy with one more link, so that the two graphs differ only in the handoff. The paragraph
  // about routes can then be tied to that link.
  collaboration_graph::Graph handoffs = graph;
  handoffs.links.push_back({AgentId(200), AgentId(202), "", collaboration_graph::LinkKind::Handoff});
  const std::string paragraph =
      "Typed routes are executed by the host on matching task outcomes after required review. Inspect handoff "
      "receipts before intervening; do not create duplicate successors for waiting or delivered routes. Resolve "
      "escalated or cancelled routes explicitly within your authority, preserving completed tasks and evidence. "
      "Custom drafts remain guidance, not executable conditions or authority to start unrelated work.\n";
  // Pins the length of the joined literal, so a space lost or added where its pieces meet shows up
  // here and not as a puzzling failed search below.
  EXPECT_EQ(paragraph.size(), 408u);

  manager::Delivery delivery;
  delivery.id = 7;
  delivery.workspace_id = manager::WorkspaceId(1);
  delivery.target_agent_id = AgentId(200);
  delivery.kind = DeliveryKind::Message;
  delivery.payload = "Payload.";
  delivery.sender_agent_id = AgentId(202);
  // A worker: its partner and the peer header, no routes paragraph.
  const std::string worker = manager_runtime::delivery_prompt(s, delivery, &handoffs);
  EXPECT_NE(worker.find("Linked partner 202: exact deskloom_message agent name \"Agent 202\"; specialties: ; active: "
                        "true.\n"),
            std::string::npos)
      << worker;
  EXPECT_NE(worker.find("Incoming peer delivery 7 from \"Agent 202\". To return findings, call deskloom_message with "
                        "agent \"Agent 202\", correlation_id \"\", and reply_to_delivery_id 7. Reply when useful; do not "
                        "create acknowledgement loops.\nPayload."),
            std::string::npos)
      << worker;
  EXPECT_EQ(worker.find("Typed routes"), std::string::npos);
  // The payload comes last, behind everything the prompt adds. A payload that ends in a JSON line
  // therefore keeps it as the last line, where control_binding and tool_call_mode look.
  EXPECT_TRUE(worker.ends_with("\nPayload."));
  // A manager of a workspace with a handoff route gets the paragraph once.
  delivery.target_agent_id = AgentId(201);
  delivery.sender_agent_id.reset();
  const std::string manager_text = manager_runtime::delivery_prompt(s, delivery, &handoffs);
  EXPECT_NE(manager_text.find(paragraph), std::string::npos);
  // The first and the last match are at the same place, so the paragraph occurs exactly once.
  EXPECT_EQ(manager_text.find(paragraph), manager_text.rfind(paragraph));
  EXPECT_EQ(manager_runtime::delivery_prompt(s, delivery, &graph).find("Typed routes"), std::string::npos);
  // No graph, no sender: the payload alone.
  EXPECT_EQ(manager_runtime::delivery_prompt(s, delivery, nullptr), "Payload.");
}

TEST(ManagerHost, ControlPayloadBounds) {
  const auto overview_of = [](const std::string& payload) {
    // The overview is the last line of the payload. Without a line break rfind gives npos, and
    // adding 1 wraps to 0, so the whole text is taken.
    const std::string line = payload.substr(payload.rfind('\n') + 1);
    return boost::json::parse(line).as_object();
  };
  // The two sides of the limit for texts: 160 bytes pass whole, 161 are cut to 160. The size shown
  // is 160 both times, so the flag alone tells a cut text from one that just fits.
  for (std::size_t length : {160u, 161u}) {
    Profile profile;
    Managers managers = profile.host(managed_room([&](manager::ManagerRecord& r) {
      r.policy.instructions = std::string(length, 'i');
    }));
    manager::ControlTurn turn{"d1", {}};
    auto payload = managers.control_payload(AgentId(201), turn);
    ASSERT_TRUE(payload) << payload.error();
    const auto overview = overview_of(*payload);
    EXPECT_EQ(overview.at("instructions_truncated").as_bool(), length == 161);
    EXPECT_EQ(overview.at("instructions").as_string().size(), 160u);
    EXPECT_EQ(manager_runtime::control_binding(*payload), (std::pair<std::string, std::uint64_t>("d1", 1)));
  }
  Profile profile;
  Managers managers = profile.host(managed_room([](manager::ManagerRecord&) {}));
  manager::PendingManagerEvent event;
  event.id = 5;
  event.manager_id = AgentId(201);
  // The size of the event with an empty summary. The filler letter needs no escape and adds one
  // byte each, so a summary of total - bare bytes gives an encoding of exactly total bytes.
  const std::size_t bare = base::json::to_compact(event).value().size();
  for (std::size_t total : {3000u, 3001u}) {
    event.summary = std::string(total - bare, 's');
    ASSERT_EQ(base::json::to_compact(event).value().size(), total);
    auto payload = managers.control_payload(AgentId(201), manager::ControlTurn{"d1", {event}});
    ASSERT_TRUE(payload) << payload.error();
    const auto overview = overview_of(*payload);
    const auto& shown = overview.at("events").as_array().at(0).as_object();
    // An event of 3000 bytes is sent whole, one of 3001 is marked and its summary cut to 160. The
    // limit applies to the encoded event and not to the summary alone.
    EXPECT_EQ(shown.at("truncated").as_bool(), total == 3001);
    EXPECT_EQ(shown.at("summary").as_string().size(), total == 3001 ? 160u : total - bare);
  }
  auto missing = managers.control_payload(AgentId(200), manager::ControlTurn{"d1", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Manager missing");
}

namespace {

boost::json::object overview_line(const std::string& payload) {
  return boost::json::parse(payload.substr(payload.rfind('\n') + 1)).as_object();
}

// Room 10's manager with twelve tasks of its room in view.
manager::ManagerSnapshot busy_room() {
  manager::ManagerSnapshot s = managed_room([](manager::ManagerRecord&) {});
  // Twelve tasks exceed the eight an array keeps, and descriptions of 400 bytes exceed the 160 a
  // text keeps, so both kinds of shortening occur. The ids run from 101 to 112, below the next id
  // set afterwards, so an id taken later cannot collide with them.
  for (std::uint64_t id = 1; id <= 12; ++id) {
    manager::ManagedTask task;
    task.id = base::ManagedTaskId(100 + id);
    task.workspace_id = manager::WorkspaceId(1);
    task.group_id = manager::GroupId(10);
    task.title = fmt::format("Task {}", id);
    task.description = std::string(400, 'd');
    task.acceptance_criteria = "done";
    s.tasks.push_back(task);
  }
  s.next_id = 1000;
  return s;
}

// A turn of pending events with summaries of these lengths.
manager::ControlTurn turn_of(const std::vector<std::size_t>& summaries) {
  // The events are passed in the turn and are not added to the state. Their ids count up from 500
  // and are those listed as selected in the overview.
  manager::ControlTurn turn{"d1", {}};
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    manager::PendingManagerEvent event;
    event.id = 500 + i;
    event.manager_id = AgentId(201);
    event.summary = std::string(summaries[i], 'e');
    turn.events.push_back(event);
  }
  return turn;
}

// The whole document shortened once, the fixed texts, the tool route of the manager's agent.
TEST(ManagerHost, ControlPayloadSections) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native tools" : "command bridge");
    Profile profile;
    Managers managers = profile.host(busy_room());
    if (!native) {
      auto claude = managers.edit([](manager::ManagerEngine& engine) -> base::Status {
        // The argument is a position, not an id: one_room stores agent 200 first and 201 second,
        // so position 1 is the manager. Its provider decides which tool instructions the payload
        // contains.
        engine.host_snapshot().agents.edit(1).provider = structured::ProviderKind::Claude;
        return {};
      });
      ASSERT_TRUE(claude) << claude.error();
    }
    auto payload = managers.control_payload(AgentId(201), turn_of({10}));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->find("Use your normal shell tool") != std::string::npos, !native);
    EXPECT_EQ(payload->find("Call the native deskloom_inspect") != std::string::npos, native);
    const auto overview = overview_line(*payload);
    EXPECT_EQ(overview.contains("app_tools"), !native);
    if (!native) EXPECT_FALSE(overview.at("app_tools").as_array().empty());
    ASSERT_EQ(overview.at("tasks").as_array().size(), 8u) << "arrays keep their first 8 items";
    EXPECT_EQ(overview.at("tasks").as_array()[0].at("description").as_string().size(), 160u);
    EXPECT_EQ(overview.at("delegated_result_contract").as_string().size(), 160u);
    // Longer than 160 bytes, so the limit for texts does not cut these instructions as it cuts the
    // result contract above.
    EXPECT_EQ(overview.at("inspection_instructions").as_string().size(), 349u);
    EXPECT_EQ(overview.at("agents").as_array().size(), 2u);
    EXPECT_EQ(overview.at("groups").as_array().size(), 1u);
    EXPECT_EQ(overview.at("managers").as_array()[0].at("agent_id").as_int64(), 201);
    EXPECT_TRUE(overview.at("objective_task_id").is_null());
    EXPECT_TRUE(overview.at("context_replacements").as_array().empty());
    EXPECT_EQ(overview.at("selected_event_ids"), boost::json::parse("[500]"));
    EXPECT_EQ(overview.at("tool_availability").as_string(),
              "Use the tools exposed by this session; report missing tools instead of claiming an action succeeded.");
    std::vector<std::string> keys;
    for (const auto& member : overview) keys.emplace_back(member.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "keys in ascending byte order";
  }
}

// Events are never given up, so more of them push the overview line past 61440 bytes: at exactly
// 61440 nothing is replaced, one byte more and the sections go in their order until it fits. The
// whole text passes at exactly 65536 bytes and is refused one byte later.
TEST(ManagerHost, ControlPayloadReplacementsAndGate) {
  Profile profile;
  Managers managers = profile.host(busy_room());
  manager::PendingManagerEvent bare;
  bare.id = 500;
  bare.manager_id = AgentId(201);
  const std::size_t whole = 3000 - base::json::to_compact(bare).value().size();  // the longest summary sent whole
  // Half-length events fill; the last one makes up the rest, so it is always sent whole.
  const auto payload = [&](std::size_t full_events, std::size_t last) {
    // Steps of half a summary keep the remaining gap small. It is less than half a summary plus
    // the fixed bytes of one event, which the last event can fill by itself without growing past
    // the length at which it would be shortened.
    std::vector<std::size_t> summaries(full_events, whole / 2);
    summaries.push_back(last);
    return managers.control_payload(AgentId(201), turn_of(summaries));
  };
  // Counts the bytes after the last line break: for "ab\ncde" that is 6 - 2 - 1 = 3.
  const auto line_length = [](const std::string& text) { return text.size() - text.rfind('\n') - 1; };
  const auto replaced = [&](const std::string& text) {
    return overview_line(text).at("context_replacements").as_array().size();
  };

  // The most events whose overview still fits, then one short event to reach the bound.
  std::size_t events = 0;
  // Adds one event at a time until the overview first replaces a section, and keeps the count
  // before that. Each step adds at least half a summary, so the loop comes to an end.
  while (true) {
    auto next = payload(events + 1, 0);
    ASSERT_TRUE(next) << next.error();
    if (replaced(*next) > 0) break;
    ++events;
  }
  auto empty_last = payload(events, 0);
  ASSERT_TRUE(empty_last);
  ASSERT_LE(line_length(*empty_last), 61440u);
  // Unsigned, so the check above has to come first; a line already past the bound would wrap to a
  // huge number. Each letter added to the last summary makes the line one byte longer, so this
  // length lands exactly on 61440.
  const std::size_t room = 61440 - line_length(*empty_last);
  auto at_bound = payload(events, room);
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(line_length(*at_bound), 61440u);
  EXPECT_EQ(replaced(*at_bound), 0u);
  auto past = payload(events, room + 1);
  ASSERT_TRUE(past) << past.error();
  const auto overview = overview_line(*past);
  const auto& replacements = overview.at("context_replacements").as_array();
  // The order is fixed and does not depend on the gain. The empty recent_outcomes goes first
  // although its "[]" is just 2 bytes, and since that does not make the line fit, tasks follows
  // and frees enough.
  ASSERT_EQ(replacements.size(), 2u) << boost::json::serialize(replacements);
  EXPECT_EQ(replacements[0], boost::json::parse(R"({"count":0,"section":"recent_outcomes","total_bytes":2})"));
  EXPECT_EQ(replacements[1].at("section").as_string(), "tasks");
  EXPECT_EQ(replacements[1].at("count"), 12);
  const auto& tasks = overview.at("tasks");
  EXPECT_EQ(tasks.at("referenced"), true);
  EXPECT_EQ(tasks.at("count"), 12);
  EXPECT_EQ(tasks.at("total_bytes"), replacements[1].at("total_bytes"));
  // More than 4800 bytes, so the size and the count describe all twelve tasks with full
  // descriptions, and not the eight shortened ones an overview would show.
  EXPECT_GT(tasks.at("total_bytes").as_int64(), 12 * 400);
  EXPECT_EQ(tasks.at("read"), boost::json::parse(R"({"offset":0,"section":"tasks","tool":"deskloom_inspect"})"));
  EXPECT_EQ(tasks.at("detail"), "Complete records remain available and were not omitted.");
  // Replacing stops as soon as the line fits, so the sections that come after tasks keep their
  // content.
  EXPECT_TRUE(overview.at("agents").is_array());
  EXPECT_LE(line_length(*past), 61440u);

  // The gate, with every section given up.
  std::size_t more = events;
  // Goes on from the first bound until a payload is refused, and keeps the largest number of
  // events that still passes.
  while (true) {
    auto next = payload(more + 1, 0);
    if (!next) break;
    ++more;
  }
  auto last_fitting = payload(more, 0);
  ASSERT_TRUE(last_fitting);
  EXPECT_EQ(replaced(*last_fitting), 6u);
  const std::size_t left = 65536 - last_fitting->size();
  // The last event must still be sent whole. A longer summary would be shortened, and the text
  // would no longer grow by one byte for each letter.
  ASSERT_LE(left, whole);
  auto exact = payload(more, left);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 65536u);
  // The refusal is an error and not a shortened text. It gives the limit and the actual size, and
  // the events stay pending for a later turn.
  auto over = payload(more, left + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "refused, no effect: manager_control_payload gate limit=65536 actual=65537; events remain "
                          "pending and selected IDs were not acknowledged");
}

}  // namespace

}  // namespace manager_host_test
