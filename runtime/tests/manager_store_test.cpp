// The manager state store on real folders with its real writer thread: what loads and what is
// refused (leaving the file as it was), the size gate, the commit queue and its acknowledgements,
// the files as python3 reads them, failed writes, the last commits of a dropped store, a crash at
// every step of both atomic writes, and a child process killed with SIGKILL while it commits.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "helpers/manager_store_generations.hpp"
#include "manager_ops_support.hpp"
#include "manager_samples.hpp"
#include "manager_store/store.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_store_test {

namespace {

using file_test::read_file;
using file_test::write_file;
namespace fs = std::filesystem;
using manager::ManagerSnapshot;
using manager_store::ManagerStore;
using store_generations::generation;

std::string pretty(const ManagerSnapshot& s) { return manager_samples::pretty(s); }

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path().filename());
  return found;
}

plans_index::PlanIndex one_plan_index() {
  plans_index::PlanIndex index;
  auto observed = index.observe(base::WorkspaceId(1), "design", "Design", ManagerSnapshot::fnv64("# Design"));
  EXPECT_TRUE(observed) << observed.error();
  return index;
}

// A refused load names the file it refused.
std::string refusal(const fs::path& path, std::string_view reason) {
  return "\"" + path.string() + "\": " + std::string(reason);
}

// The index text without the last key that names the state it was written with.
std::string unstamped(std::string text) {
  const auto at = text.rfind(",\n  \"state_digest\": ");
  if (at != std::string::npos) text.erase(at, text.size() - 2 - at);
  return text;
}

struct Folder {
  base::fs::TempFolder temp = *base::fs::TempFolder::create("manager-store");
  fs::path state() const { return temp / "manager-state.json"; }
  fs::path plans() const { return temp / "plans-index.json"; }
};

// Commits one snapshot and waits for its acknowledgement.
base::Status commit_and_wait(ManagerStore& store, const ManagerSnapshot& snapshot) {
  auto sequence = store.commit(snapshot);
  if (!sequence) return base::fail(sequence.error());
  auto acks = store.wait_for_pending(std::chrono::seconds(60));
  if (acks.size() != 1 || acks[0].sequence != *sequence) return base::fail("no acknowledgement");
  return acks[0].outcome;
}

// A python3 that reads file paths from its input and answers "ok" when json.load reads the file,
// else the exception: one process for a whole sweep.
class PythonJsonChecker {
 public:
  PythonJsonChecker() {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c",
                    "import json, sys\n"
                    "for line in sys.stdin:\n"
                    "    try:\n"
                    "        json.load(open(line.rstrip('\\n'), encoding='utf-8'))\n"
                    "        print('ok', flush=True)\n"
                    "    except Exception as error:\n"
                    "        print(repr(error).replace('\\n', ' '), flush=True)\n"};
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }

  std::string check(const fs::path& path) {
    if (!child_.valid()) return "python3 did not start";
    if (!base::fs::write_all(child_.stdin_pipe().get(), path.string() + "\n")) return "python3 input closed";
    std::string line;
    char c = 0;
    while (true) {
      auto got = base::fs::read_some(child_.stdout_pipe().get(), std::span<char>(&c, 1));
      if (!got || *got == 0) return "python3 ended: " + line;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  base::process::Child child_;
};

// --- load ---

TEST(ManagerStoreLoad, NoFileGivesTheNewDocumentWithThePlansIndexBesideIt) {
  Folder folder;
  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, ManagerSnapshot::new_document());
  EXPECT_EQ(loaded->version, 2u);
  EXPECT_EQ(loaded->next_id, 1u);
  EXPECT_TRUE(loaded->capacity_defaults_applied && loaded->daily_defaults_applied);

  ASSERT_TRUE(plans_index::save(folder.plans(), one_plan_index()));
  loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded->plans_index, one_plan_index());
  EXPECT_FALSE(fs::exists(folder.state()));
}

TEST(ManagerStoreLoad, ReadsAtMostEightMebibytesAndOnlyARegularFile) {
  Folder folder;
  std::string text = pretty(generation(5, 1000));
  text.resize(8388608, ' ');
  write_file(folder.state(), text);
  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, generation(5, 1000));

  text += ' ';
  write_file(folder.state(), text);
  loaded = manager_store::load(folder.state());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), refusal(folder.state(), "Manager snapshot exceeds 8 MiB"));

  // A FIFO in the file's place must not hold up the start.
  fs::remove(folder.state());
  ASSERT_EQ(::mkfifo(folder.state().c_str(), 0600), 0);
  loaded = manager_store::load(folder.state());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), refusal(folder.state(), "Not a regular file"));
}

TEST(ManagerStoreLoad, AFileThatDoesNotLoadIsLeftByteIdentical) {
  ManagerSnapshot duplicate_task = generation(3, 1000);
  duplicate_task.tasks.push_back(duplicate_task.tasks[0]);
  ManagerSnapshot version_three = generation(3, 1000);
  version_three.version = 3;
  ManagerSnapshot zero_counter = generation(3, 1000);
  zero_counter.next_id = 0;
  struct Row {
    const char* name;
    std::string text;
    std::string reason;  // what the sentence says after the file's name
  };
  const Row rows[] = {
      {"duplicate task id", pretty(duplicate_task), "Manager snapshot has invalid or duplicate task IDs"},
      {"version 3", pretty(version_three), "Unsupported manager snapshot version or ID counter (found version 3)"},
      {"next_id 0", pretty(zero_counter), "Unsupported manager snapshot version or ID counter"},
      {"not JSON", "{\"version\": 2,", "EOF while parsing"},
      {"empty object", "{}", "missing field `version`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    write_file(folder.state(), row.text);
    auto loaded = manager_store::load(folder.state());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(refusal(folder.state(), row.reason))) << loaded.error();
    EXPECT_EQ(read_file(folder.state()), row.text);
    EXPECT_TRUE(temporary_files(folder.temp.path()).empty());
  }

  // A plans index that does not load fails the whole load, and the sentence names the index.
  Folder folder;
  write_file(folder.state(), pretty(generation(3, 1000)));
  write_file(folder.plans(), "[]");
  auto loaded = manager_store::load(folder.state());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with(refusal(folder.plans(), ""))) << loaded.error();
  EXPECT_EQ(read_file(folder.plans()), "[]");
}

// Temporary files that killed writers left beside the store's files are removed at load: only the
// atomic write's names, only regular files holding (the start of) one of the store's documents, and
// only in the store's folder.
TEST(ManagerStoreLoad, RemovesTheTemporaryFilesThatKilledWritesLeft) {
  Folder folder;
  const std::string state = pretty(generation(4, 1000));
  write_file(folder.state(), state);
  const std::string index = *base::json::to_pretty(one_plan_index());
  struct Row {
    const char* name;
    std::string content;
    bool removed;
  };
  const Row rows[] = {
      {".tmpA1b2C3", state.substr(0, state.size() / 2), true},
      {".tmpzzzzzz", index.substr(0, 40), true},
      {".tmp000000", "", true},
      {".tmpq1w2e3", "{\n  \"ver", true},
      {".tmpOTHER1", "{\n  \"workspaces\": []\n}", false},  // another program's document
      {".tmpshort", state.substr(0, 30), false},              // not a name the atomic write makes
      {".tmpTOOLONG1", state.substr(0, 30), false},
      {"tmpA1b2C3x", state.substr(0, 30), false},
  };
  for (const Row& row : rows) write_file(folder.temp / row.name, row.content);
  fs::create_directory(folder.temp / "inner");
  write_file(folder.temp / "inner" / ".tmpB2c3D4", state.substr(0, 30));
  fs::create_symlink(folder.temp / ".tmpA1b2C3", folder.temp / ".tmpLINK00");

  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, generation(4, 1000));
  for (const Row& row : rows) EXPECT_EQ(fs::exists(folder.temp / row.name), !row.removed) << row.name;
  EXPECT_TRUE(fs::exists(folder.temp / "inner" / ".tmpB2c3D4"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder.temp / ".tmpLINK00")));
  EXPECT_EQ(read_file(folder.state()), state);
}

TEST(ManagerStoreLoad, RecoversAVersionOneDocument) {
  Folder folder;
  ManagerSnapshot v1 = generation(3, 1000);
  v1.version = 1;
  v1.daily_defaults_applied = false;
  manager::AgentRecord agent;
  agent.id = base::AgentId(4);
  agent.workspace_id = base::WorkspaceId(1);
  agent.group_id = base::GroupId(1);
  agent.display_name = "worker";
  agent.active = true;
  v1.agents = {agent};
  write_file(folder.state(), pretty(v1));
  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->version, 2u);
  EXPECT_TRUE(loaded->daily_defaults_applied);
  EXPECT_EQ(loaded->agents[0].status.phase, agent_status::AgentPhase::SessionLost);
  EXPECT_FALSE(loaded->agents[0].active);
  EXPECT_EQ(read_file(folder.state()), pretty(v1));
}

// An engine whose reclaim leaves a snapshot that no longer validates.
class BreakingEngine final : public manager::RecoveryEngine {
 public:
  base::Result<std::optional<agent_status::AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot& s,
                                                                                     base::AgentId, std::uint64_t,
                                                                                     std::string_view) override {
    s.tasks.push_back(s.tasks[0]);
    return std::optional<agent_status::AgentWorkRef>();
  }
  base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t) override { return base::ok(); }
};

TEST(ManagerStoreLoad, ARecoveredSnapshotIsValidatedLikeALoadedOne) {
  Folder folder;
  ManagerSnapshot s = generation(3, 1000);
  s.version = 1;
  manager::AgentRecord agent;
  agent.id = base::AgentId(4);
  agent.workspace_id = base::WorkspaceId(1);
  agent.group_id = base::GroupId(1);
  agent.display_name = "worker";
  s.agents = {agent};
  write_file(folder.state(), pretty(s));
  BreakingEngine engine;
  auto loaded = manager_store::load(folder.state(), engine);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), refusal(folder.state(),
                                    "Manager state failed validation after restart recovery: Manager snapshot has "
                                    "invalid or duplicate task IDs"));
  EXPECT_EQ(read_file(folder.state()), pretty(s));
}

// Agent 3 was in an accepted assignment turn (task 500) and held a queued one (task 502) with a
// message turn (504) accepted beside it; agent 4 is stopped. The room's manager is Foreman (2).
ManagerSnapshot interrupted_turns() {
  ManagerSnapshot s = ops_support::staffed();
  s.tasks.push_back(ops_support::task(500, 1, 10, manager::ManagedTaskState::Running, 3));
  s.tasks.push_back(ops_support::task(502, 1, 10, manager::ManagedTaskState::Queued, 3));
  for (auto& t : {0, 1}) {
    s.tasks.edit(t).attempt = 1;
    s.tasks.edit(t).revision = 3;
  }
  const auto turn = [](std::uint64_t id, std::optional<std::uint64_t> task, manager::DeliveryState state) {
    manager::Delivery d;
    d.id = id;
    d.workspace_id = base::WorkspaceId(1);
    d.target_agent_id = base::AgentId(3);
    d.process_generation = 1;
    d.session_id = "session-3";
    d.kind = task ? manager::DeliveryKind::Assignment : manager::DeliveryKind::Message;
    if (task) d.task_id = base::ManagedTaskId(*task);
    d.task_attempt = task ? 1 : 0;
    d.state = state;
    d.payload = "Work.";
    return d;
  };
  s.deliveries.push_back(turn(501, 500, manager::DeliveryState::Accepted));
  s.deliveries.push_back(turn(503, 502, manager::DeliveryState::Queued));
  s.deliveries.push_back(turn(504, std::nullopt, manager::DeliveryState::Accepted));
  s.next_id = 1000;
  return s;
}

TEST(ManagerStoreLoad, RestartRecoveryTakesBackALostAgentsAssignmentsThroughTheEngine) {
  Folder folder;
  const ManagerSnapshot before = interrupted_turns();
  ASSERT_TRUE(before.validate()) << before.validate().error();
  write_file(folder.state(), pretty(before));

  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  const ManagerSnapshot& s = *loaded;
  EXPECT_EQ(read_file(folder.state()), pretty(before));

  // Both tasks are open again and unassigned; the started one was audited as started.
  for (const manager::ManagedTask& task : s.tasks) {
    if (task.id.value < 500) continue;
    SCOPED_TRACE(task.id.value);
    EXPECT_EQ(task.state, manager::ManagedTaskState::Todo);
    EXPECT_FALSE(task.assignee_id);
    EXPECT_EQ(task.revision, 4u);
  }
  const auto lines = ops_support::audit_lines(s);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "engine | reclaim_started_assignment | task 500 from agent 3"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "engine | reclaim_unstarted_assignment | task 502 from agent 3"),
            lines.end());

  std::map<std::uint64_t, const manager::Delivery*> deliveries;
  for (const manager::Delivery& d : s.deliveries) deliveries[d.id] = &d;
  EXPECT_EQ(deliveries.at(501)->state, manager::DeliveryState::Uncertain);
  EXPECT_TRUE(deliveries.at(501)->last_error->starts_with("Deskloom restarted without an attached provider session; "
                                                          "provider turn had started"));
  EXPECT_EQ(deliveries.at(503)->state, manager::DeliveryState::Cancelled);
  EXPECT_EQ(deliveries.at(504)->state, manager::DeliveryState::Uncertain);

  // The room's manager hears of the started assignment and of both uncertain turns.
  std::vector<std::string> events;
  for (const manager::PendingManagerEvent& e : s.pending_events) {
    EXPECT_EQ(e.manager_id, base::AgentId(2));
    events.push_back(std::string(base::json::to_compact(*e.trigger_kind).value_or("?")) + " " +
                     std::to_string(e.subject_id.value_or(0)));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"\"task_state_changed\" 500", "\"delivery_failed\" 501",
                                              "\"delivery_failed\" 504"}));
  EXPECT_TRUE(s.pending_events[0].summary.starts_with("Task 500 reopened and unassigned after its agent disappeared."));

  // The agent's lost session keeps the interrupted assignment as its interrupted work.
  const manager::AgentRecord& lost = s.agents[2];
  EXPECT_EQ(lost.status.phase, agent_status::AgentPhase::SessionLost);
  ASSERT_TRUE(lost.status.interrupted_work);
  EXPECT_EQ(lost.status.interrupted_work->delivery_id, 501u);
  EXPECT_EQ(lost.status.interrupted_work->label, "task 500, attempt 1");
  EXPECT_GE(s.next_id, 1003u);
  ASSERT_TRUE(s.validate()) << s.validate().error();

  // Without the engine's part the tasks stay with the agent and nobody is told.
  auto plain = manager_store::load(folder.state(), manager::unavailable_engine());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->tasks[0].assignee_id, base::AgentId(3));
  EXPECT_TRUE(plain->pending_events.empty());
}

// --- the size gate ---

TEST(ManagerStoreGate, PassesAtTheLimitAndNamesTheTwoLargestSectionsBeyondIt) {
  ManagerSnapshot s = generation(7, 7900000);
  std::size_t missing = manager_store::candidate_limit_bytes - pretty(s).size();
  for (std::size_t i = 0; missing > 0; ++i) {
    const std::size_t part = std::min<std::size_t>(missing, 60000);
    s.tasks.edit(i).acceptance_criteria.append(part, 'x');
    missing -= part;
  }
  ASSERT_EQ(pretty(s).size(), 8323072u);
  EXPECT_TRUE(manager_store::validate_candidate(s));

  s.tasks.edit(0).acceptance_criteria += 'x';
  auto refused = manager_store::validate_candidate(s);
  ASSERT_FALSE(refused);
  // The other four sections are empty lists of 2 bytes each; ties keep the listed order.
  EXPECT_EQ(refused.error(),
            "refused, no effect: manager_snapshot_candidate gate limit=8323072 actual=8323073; largest "
            "contributors: tasks=" +
                std::to_string(base::json::to_compact(s.tasks)->size()) + " bytes, deliveries=2 bytes");

  // The writer applies the same gate and leaves the file alone.
  Folder folder;
  auto store = ManagerStore::start(folder.state());
  ASSERT_TRUE(commit_and_wait(store, generation(1, 1000)));
  const std::string before = read_file(folder.state());
  auto written = commit_and_wait(store, s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refused.error());
  EXPECT_EQ(read_file(folder.state()), before);
}

// --- commits ---

TEST(ManagerStore, HoldsEightPendingCommitsAndNumbersThemInOrder) {
  Folder folder;
  auto store = ManagerStore::start(folder.state());
  EXPECT_TRUE(store.poll().empty());
  EXPECT_EQ(store.pending(), 0u);

  ManagerSnapshot invalid = generation(1, 1000);
  invalid.version = 3;
  auto refused = store.commit(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported manager snapshot version or ID counter");

  for (std::uint64_t k = 1; k <= 8; ++k) EXPECT_EQ(store.commit(generation(k, 100000)), k);
  auto full = store.commit(generation(9, 1000));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Manager persistence queue is full; wait for pending commits");
  EXPECT_EQ(store.pending(), 8u);

  auto acks = store.wait_for_pending(std::chrono::seconds(60));
  ASSERT_EQ(acks.size(), 8u);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].sequence, i + 1);
    EXPECT_TRUE(acks[i].outcome) << acks[i].outcome.error();
  }
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_EQ(store.commit(generation(9, 1000)), 9u);
  store.wait_for_pending(std::chrono::seconds(60));
  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, generation(9, 1000));
}

TEST(ManagerStore, WritesBothFilesOwnerOnlyAsPython3ReadsThem) {
  Folder folder;
  ManagerSnapshot s = manager_samples::sized(manager_samples::Size::S);
  auto store = ManagerStore::start(folder.temp / "nested" / "manager-state.json");
  ASSERT_TRUE(commit_and_wait(store, s));
  const fs::path state = folder.temp / "nested" / "manager-state.json";
  const fs::path plans = folder.temp / "nested" / "plans-index.json";
  EXPECT_EQ(read_file(state), pretty(s));
  PythonJsonChecker python;
  for (const fs::path& path : {state, plans}) {
    SCOPED_TRACE(path.string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(python.check(path), "ok");
  }
  // Without the engine's part of recovery, which would take the live agents' tasks back.
  auto loaded = manager_store::load(state, manager::unavailable_engine());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded->plans_index, *s.plans_index);
  EXPECT_EQ(loaded->tasks, s.tasks);
  EXPECT_TRUE(temporary_files(state.parent_path()).empty());

  auto invalid_path = manager_store::write_snapshot("manager-state.json", s);
  ASSERT_FALSE(invalid_path);
  EXPECT_EQ(invalid_path.error(), "Invalid manager snapshot path");
}

TEST(ManagerStore, AFailedWriteKeepsThePreviousFilesAndTheNextCommitWrites) {
  Folder folder;
  auto store = ManagerStore::start(folder.state());
  ManagerSnapshot first = generation(1, 1000);
  first.plans_index = one_plan_index();
  ASSERT_TRUE(commit_and_wait(store, first));
  const std::string state_before = read_file(folder.state());
  std::string plans_before = read_file(folder.plans());
  {
    base::fs::fault::Scoped fault({base::fs::fault::Step::Rename, 5, "manager-state.json"});
    auto failed = commit_and_wait(store, generation(2, 1000));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("failed to persist temporary file: ")) << failed.error();
  }
  EXPECT_EQ(read_file(folder.state()), state_before);
  EXPECT_TRUE(temporary_files(folder.temp.path()).empty());
  // The plans index went first and is already the newer one, but it is not loaded with the old state.
  EXPECT_NE(read_file(folder.plans()), plans_before);
  {
    auto loaded = manager_store::load(folder.state());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->next_id, 1u);
    EXPECT_EQ(*loaded->plans_index, one_plan_index());
  }
  plans_before = read_file(folder.plans());
  {
    // The plans index is written first: when it fails, the state file is not touched.
    base::fs::fault::Scoped fault({base::fs::fault::Step::Write, 5, "plans-index.json"});
    ASSERT_FALSE(commit_and_wait(store, generation(2, 1000)));
  }
  EXPECT_EQ(read_file(folder.state()), state_before);
  EXPECT_EQ(read_file(folder.plans()), plans_before);
  ASSERT_TRUE(commit_and_wait(store, generation(3, 1000)));
  EXPECT_EQ(read_file(folder.state()), pretty(generation(3, 1000)));
}

TEST(ManagerStore, DroppingTheStoreStillWritesTheNewestQueuedSnapshot) {
  Folder folder;
  {
    auto store = ManagerStore::start(folder.state());
    for (std::uint64_t k = 1; k <= 8; ++k) ASSERT_TRUE(store.commit(generation(k, 1000000)));
  }
  // The writer ends by itself once it wrote generation 8; wait for it without a time bound that
  // the test depends on.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::uint64_t seen = 0;
  while (seen != 8 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto loaded = manager_store::load(folder.state())) seen = loaded->next_id;
  }
  EXPECT_EQ(seen, 8u);
  auto loaded = manager_store::load(folder.state());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, generation(8, 1000000));
}

// The host goes on changing its snapshot right after each commit, as it does every frame; the writer
// writes each committed version as it was, never a later change.
TEST(ManagerStore, WritesEachCommitAsItWasWhileTheHostChangesItsSnapshot) {
  Folder folder;
  auto store = ManagerStore::start(folder.state());
  ManagerSnapshot snapshot = manager_samples::sized(manager_samples::Size::S);
  std::vector<std::string> committed;
  for (int i = 0; i < 24; ++i) {
    while (store.pending() >= manager_store::max_pending_commits) {
      for (const auto& ack : store.wait_for_pending(std::chrono::minutes(1))) EXPECT_TRUE(ack.outcome);
    }
    ASSERT_TRUE(store.commit(snapshot));
    committed.push_back(pretty(snapshot));
    snapshot.record_audit("user", "edit", std::to_string(i));
    snapshot.tasks.edit(0).title = "changed " + std::to_string(i);
    snapshot.agents.edit(0).display_name = "agent " + std::to_string(i);
    snapshot.plans_index.edit().plans.clear();
  }
  for (const auto& ack : store.wait_for_pending(std::chrono::minutes(1))) EXPECT_TRUE(ack.outcome);
  EXPECT_EQ(read_file(folder.state()), committed.back());
}

TEST(ManagerStore, TheHostsWaitIsBounded) {
  Folder folder;
  auto store = ManagerStore::start(folder.state());
  ASSERT_TRUE(store.commit(generation(1, 1000)));
  ASSERT_TRUE(store.commit(generation(2, 1000)));
  auto acks = store.wait_for_pending(std::chrono::minutes(1));
  EXPECT_EQ(acks.size(), 2u);
  EXPECT_EQ(store.pending(), 0u);
  // Nothing pending: returns at once with nothing.
  EXPECT_TRUE(store.wait_for_pending(std::chrono::hours(1)).empty());
}

// --- crash safety ---

// Every step of both atomic writes fails in turn. Afterwards each file is byte-identical to its old
// or its new version (the state file is new only when its own rename happened), no temporary file is
// left, the folder loads, and the next commit writes normally.
TEST(ManagerStoreCrashPoints, EveryStepOfBothWritesLeavesOldOrNewFiles) {
  using base::fs::fault::Step;
  ManagerSnapshot old_state = generation(1, 1000);
  ManagerSnapshot new_state = generation(2, 1000);
  new_state.plans_index = one_plan_index();
  const std::string old_text = pretty(old_state);
  const std::string new_text = pretty(new_state);
  const std::string old_plans = *base::json::to_pretty(*old_state.plans_index);
  const std::string new_plans = *base::json::to_pretty(*new_state.plans_index);

  for (const char* file : {"plans-index.json", "manager-state.json"}) {
    for (Step step : {Step::CreateFolder, Step::CreateTemp, Step::Write, Step::Flush, Step::Rename, Step::OpenFolder,
                      Step::FlushFolder}) {
      SCOPED_TRACE(std::string(file) + " " + std::string(base::fs::fault::step_name(step)));
      Folder folder;
      ASSERT_TRUE(manager_store::write_snapshot(folder.state(), old_state));
      {
        base::fs::fault::Scoped fault({step, 5, file});
        EXPECT_FALSE(manager_store::write_snapshot(folder.state(), new_state));
      }
      const bool renamed = step == Step::OpenFolder || step == Step::FlushFolder;
      const bool state_fault = std::string_view(file) == "manager-state.json";
      EXPECT_EQ(read_file(folder.state()), state_fault && renamed ? new_text : old_text);
      EXPECT_EQ(unstamped(read_file(folder.plans())), state_fault || renamed ? new_plans : old_plans);
      EXPECT_TRUE(temporary_files(folder.temp.path()).empty());
      auto loaded = manager_store::load(folder.state());
      ASSERT_TRUE(loaded) << loaded.error();
      // The pair loads as one generation: an index written for a state that never arrived is not used.
      const bool state_new = state_fault && renamed;
      EXPECT_EQ(loaded->next_id, state_new ? 2u : 1u);
      EXPECT_EQ(*loaded->plans_index, state_new ? *new_state.plans_index : *old_state.plans_index);
      auto store = ManagerStore::start(folder.state());
      ASSERT_TRUE(commit_and_wait(store, generation(3, 1000)));
      EXPECT_EQ(read_file(folder.state()), pretty(generation(3, 1000)));
    }
  }
}

// A child commits generations in a loop and is killed with SIGKILL at random moments, hundreds of
// times; each generation changes both files. After every kill both files parse with python3, `load`
// returns one whole committed generation with the plans index of that same generation, never an
// older one than the last kill left, and no temporary file is left once it has loaded. The default
// run uses small states to stay short; LOOMHALL_STORE_KILLS and LOOMHALL_STORE_BYTES (for example
// 1000 and 2100000) make a longer one.
TEST(ManagerStoreCrashPoints, KilledWhileCommittingThePairStaysOneGeneration) {
  const auto setting = [](const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
  };
  const std::size_t bytes = setting("LOOMHALL_STORE_BYTES", 20000);
  const std::size_t kills = setting("LOOMHALL_STORE_KILLS", 200);
  // In memory where there is such a folder: a kill is no power loss, so flushes to a disk would
  // only slow the sweep down.
  const fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  Folder folder{*base::fs::TempFolder::create_in(parent, "manager-store-kills")};
  ASSERT_TRUE(manager_store::write_snapshot(folder.state(), store_generations::paired_generation(1, bytes)));
  PythonJsonChecker python;
  std::mt19937 random(20261215);
  // The kills land at random moments among the commits that follow the load.
  std::uniform_int_distribution<int> delay_us(0, bytes > 1000000 ? 80000 : 8000);

  std::uint64_t last = 1;
  std::size_t ahead = 0;  // kills after which the index on disk was ahead of the state
  for (std::size_t round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    // The writer is a child process of its own; forked rather than started from a program file,
    // because starting a sanitized program costs far more than the few commits before each kill.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    base::fs::UniqueFd from_child(ends[0]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(store_generations::commit_until_killed(folder.temp.path(), bytes, ends[1]));
    ::close(ends[1]);
    // Killed and reaped however the round ends.
    std::unique_ptr<const pid_t, void (*)(const pid_t*)> writer(&pid, [](const pid_t* child) {
      ::kill(*child, SIGKILL);
      ::waitpid(*child, nullptr, 0);
    });
    // After "loaded K"; every tenth round only after an acknowledgement, so that the sweep moves on.
    for (std::string line; !line.starts_with(round % 10 == 9 ? "acked" : "loaded");) {
      line.clear();
      for (char c = 0; c != '\n';) {
        auto got = base::fs::read_some(from_child.get(), std::span<char>(&c, 1));
        ASSERT_TRUE(got && *got == 1) << "the writer stopped after: " << line;
        line += c;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the writer ended by itself";
    writer.release();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    for (const fs::path& path : {folder.state(), folder.plans()}) EXPECT_EQ(python.check(path), "ok") << path;
    auto loaded = manager_store::load(folder.state());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_GE(loaded->next_id, last);
    last = loaded->next_id;
    const ManagerSnapshot expected = store_generations::paired_generation(last, bytes);
    ASSERT_EQ(loaded->tasks, expected.tasks);
    ASSERT_EQ(*loaded->plans_index, *expected.plans_index)
        << "the plans index of another generation loaded with generation " << last;
    if (unstamped(read_file(folder.plans())) != *base::json::to_pretty(*expected.plans_index)) ++ahead;
    ASSERT_EQ(temporary_files(folder.temp.path()), std::vector<std::string>{});
  }
  EXPECT_GT(last, 1u);
  std::printf("%zu kills; the plans index was ahead of the state after %zu of them\n", kills, ahead);
}

}  // namespace

}  // namespace manager_store_test
