// Commands from a person's other devices on the manager host: recorded and dispatched in the
// host's transactions over a real state file and writer thread, answered once across a restart,
// and their messages shown once in the agents' consoles.

#include <gtest/gtest.h>


#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"
#include "killed_host_mode.hpp"
#include "manager_host_support.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_store/store.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_commands_host_test {

namespace {

using manager::AgentId;
using manager_runtime::Managers;
using namespace std::chrono_literals;
namespace wc = workspace_commands;

// Two units are in use: tick() is given seconds, while the clock, the deadlines and the receipts
// work in milliseconds. Passing one for the other is off by a factor of a thousand.
constexpr std::uint64_t now = 1'700'000'000;
constexpr std::uint64_t now_ms = now * 1000;

using manager_host_test::one_room;

// The agents as this run observes them, each in its newly attached session.
std::vector<agent_status::AgentObservation> idle(const manager::ManagerSnapshot& state) {
  return manager_host_test::idle_observations(state, now_ms, "attached");
}

// Generated once per process, so commands accepted before and after a reopening within one test
// share a key. The killed host is another process with a key of its own; its test afterwards loads
// the file and reads the receipt without passing a key.
const wc::LedgerKey& ledger_key() {
  static const wc::LedgerKey key = *wc::LedgerKey::generate();
  return key;
}

// The workspace and host texts match those in command() below. The time is ten minutes past
// now_ms, beyond the five minutes by which the retention test moves ahead.
wc::HumanContext phone() { return {"account-7", "phone", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000}; }

// The id starts with the command's deadline, one minute after now_ms: suffix "m" gives
// "1700000060000-m". The same line and suffix therefore build the same command again, even in
// another process. A line that does not read throws, since a function returning a value cannot use
// ASSERT.
wc::Command command(std::string line, std::string suffix) {
  auto action = wc::read_action(line);
  if (!action) throw std::runtime_error(action.error());
  return wc::Command{2, std::to_string(now_ms + 60'000) + "-" + suffix, "remote-w", "host-1", *action};
}

// One tick hands the state to the writer, the wait lets it finish, and the second tick takes in
// the result. A round can leave something new to save, so there are up to three; the limit also
// ends the loop when saving keeps failing. Callers that need everything on disk check
// has_unsaved() afterwards.
void settle(Managers& managers) {
  for (int i = 0; i < 3 && (managers.dirty() || managers.saving()); ++i) {
    managers.tick(now);
    managers.wait_for_saves(10s);
    managers.tick(now);
  }
}

// Loading and the first observations may change the state. Settling before the return matters
// because an edit is refused while a save is in flight, and the first command of a test would
// otherwise meet that refusal.
Managers open_managers(const std::filesystem::path& path, base::TestClock& clock) {
  Managers managers = Managers::load_from(path, true, clock);
  managers.sync_with_retained(idle(managers.state()), {});
  settle(managers);
  return managers;
}

// Tests declare it ahead of their Managers, so that the folder and the clock outlive them. Calling
// open() again on the same profile is how a test restarts the host: the file is what carries over.
struct Profile {
  base::fs::TempFolder folder = base::fs::TempFolder::create("remote-commands").value();
  std::filesystem::path path = folder.path() / "manager-state.json";
  base::TestClock clock{now_ms};

  Managers open() { return open_managers(path, clock); }
  static void settle(Managers& managers) { remote_commands_host_test::settle(managers); }
};

// Records the command without carrying it out. The error may come from edit(), which refuses while
// a save is in flight, or from the command check itself.
base::Result<wc::Receipt> accept(Managers& managers, const wc::Command& sent) {
  return managers.edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), phone(), sent, now_ms, true, ledger_key());
  });
}

// Passes the id alone, so what is carried out is the command that accept() recorded; it has to be
// accepted first.
base::Result<wc::Receipt> dispatch(Managers& managers, const wc::Command& sent) {
  return managers.edit([&](manager::ManagerEngine& engine) {
    return wc::dispatch_domain(engine, phone(), sent.id, now_ms, true, true);
  });
}

// The two lines take different paths. The message is queued for its agent within the host's state,
// while the retirement stays Executing until a result arrives from outside, which is what a
// restart can interrupt.
const std::string message_line = R"({"operation":"message","agent":200,"generation":1,"text":"from my phone"})";
const std::string retire_line = R"({"operation":"retire_agent","agent":201,"generation":1})";

constexpr std::string_view killed_host_flag = "--killed-remote-host";
// Built from constants in both the test and the process it starts, so the test can look up by id a
// receipt that the other process wrote.
wc::Command killed_host_command() { return command(retire_line, "k"); }

TEST(RemoteCommandsOnTheHost, RecordedOnceAndAnsweredWithTheFirstReceiptAfterARestart) {
  Profile profile;
  ASSERT_TRUE(manager_store::write_snapshot(profile.path, one_room()));
  const wc::Command message = command(message_line, "m");
  const wc::Command retire = command(retire_line, "r");
  {
    Managers managers = profile.open();
    // While the writer is held, a save is in flight and every step waits.
    auto lock = base::fs::FileLock::open(profile.folder.path() / "manager-state.lock");
    ASSERT_TRUE(lock);
    // Holding the store's lock keeps the writer from finishing, so saving() below is certain to be
    // true and does not depend on how fast the disk is.
    ASSERT_TRUE(lock->lock_for(1s).value_or(false));
    auto accepted = accept(managers, message);
    ASSERT_TRUE(accepted) << accepted.error();
    managers.tick(now);
    ASSERT_TRUE(managers.saving());
    auto waiting = dispatch(managers, message);
    // The step is refused outright and not kept for later: the same dispatch has to be sent again
    // below, once the save is through.
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error(), "Wait for saving, or resolve the manager storage error");
    lock->unlock();
    Profile::settle(managers);

    auto queued = dispatch(managers, message);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(queued->outcome, wc::Outcome::Queued);
    // Accepted with the message's dispatch still unsaved. Changes may pile up between ticks; it is
    // the save in flight, started by a tick, that blocks an edit.
    ASSERT_TRUE(accept(managers, retire));
    auto executing = dispatch(managers, retire);
    ASSERT_TRUE(executing) << executing.error();
    EXPECT_EQ(executing->outcome, wc::Outcome::Executing);
    Profile::settle(managers);
    // Confirms that both commands are on disk before the scope ends and this host goes away; the
    // second half of the test reads just the file.
    EXPECT_FALSE(managers.has_unsaved());
  }

  Managers again = profile.open();
  const wc::Receipt* first = phone().receipt(again.state(), message.id);
  ASSERT_TRUE(first);
  // Counted before the repeats, so a second execution of the message would show as one delivery
  // more.
  const std::size_t deliveries = again.state().deliveries.size();
  auto repeat = accept(again, message);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(*repeat, *first);
  auto redispatch = dispatch(again, message);
  ASSERT_TRUE(redispatch);
  EXPECT_EQ(*redispatch, *first);
  EXPECT_EQ(again.state().deliveries.size(), deliveries) << "never executed twice";
  // The message and the retirement: the repeated accept added no third record.
  EXPECT_EQ(again.state().remote_commands.size(), 2u);

  // The host operation was executing when the host stopped: nobody knows whether it ran.
  const wc::Receipt* uncertain = phone().receipt(again.state(), retire.id);
  ASSERT_TRUE(uncertain);
  EXPECT_EQ(uncertain->outcome, wc::Outcome::Uncertain);
  EXPECT_EQ(uncertain->detail, "Host restarted before the operation result was committed; reconcile before retrying");
  // A result that arrives after the restart is turned away, because the receipt has moved from
  // Executing to Uncertain and no longer waits for one.
  auto late = again.edit([&](manager::ManagerEngine& engine) {
    return wc::finish_external(engine.host_snapshot(), phone(), retire.id, std::string("Retired"));
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Command is not awaiting an external result");
}

TEST(RemoteCommandsOnTheHost, AStateFileWithABrokenLedgerIsKeptAndNeverOverwritten) {
  Profile profile;
  manager::ManagerSnapshot state = one_room();
  // Recorded directly in the snapshot, without a host, so that the record can be altered before
  // anything loads it.
  ASSERT_TRUE(wc::accept(state, phone(), command(message_line, "b"), now_ms, true, ledger_key()));
  // The digest no longer matches its command. One such record makes the whole ledger invalid, and
  // with it the load.
  state.remote_commands.edit(0).digest = std::string(64, '0');
  ASSERT_TRUE(base::fs::write_atomic(profile.path, *base::json::to_pretty(state)));
  const std::string disk = base::fs::read_bounded(profile.path, 1 << 24).value_or("");
  // Loaded directly and not through open(), so the error is looked at before any sync or tick has
  // run.
  Managers managers = Managers::load_from(profile.path, true, profile.clock);
  EXPECT_EQ(managers.storage_error(), "Manager state preserved, not overwritten: \"" + profile.path.string() +
                                          "\": Invalid remote command ledger");
  auto refused = accept(managers, command(message_line, "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Wait for saving, or resolve the manager storage error");
  // A tick is what would start a save; the file must still hold the same bytes after it.
  managers.tick(now);
  EXPECT_EQ(base::fs::read_bounded(profile.path, 1 << 24).value_or(""), disk);
}

TEST(RemoteCommandsOnTheHost, AHostKilledAfterTheCommitFindsItsOperationUncertain) {
  Profile profile;
  ASSERT_TRUE(manager_store::write_snapshot(profile.path, one_room()));
  const wc::Command retire = killed_host_command();
  // The host is this test program started again in its killed-host mode (below): a process of its
  // own, with its own writer thread, that dies by SIGKILL once its dispatch is on disk.
  base::process::SpawnOptions options;
  // Resolves to the running test binary, wherever it was built or started from.
  options.program = std::filesystem::read_symlink("/proc/self/exe").string();
  // With the program name in front, the started process sees three arguments: the flag at index 1
  // and the state file at index 2, as run_killed_host_mode() expects.
  options.args = {std::string(killed_host_flag), profile.path.string()};
  options.stdout_mode = base::process::Stdio::Inherit;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto ended = child->wait_for(120s);
  // Two things can go wrong: the wait itself may fail, or the two minutes may pass with the
  // process still running, which leaves the inner value empty.
  ASSERT_TRUE(ended && *ended) << "the killed host did not end";
  // Tells the intended death from an ordinary exit, whose code 3, 4 or 5 says which step of
  // run_killed_host_mode() went wrong.
  ASSERT_EQ((*ended)->signal, SIGKILL) << (*ended)->describe();

  // The file is read before the profile is opened, since opening turns Executing into Uncertain
  // and would hide what the killed host had committed.
  const auto stored = manager::read_snapshot(base::fs::read_bounded(profile.path, 1 << 24).value_or(""));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->remote_commands.size(), 1u);
  EXPECT_EQ(stored->remote_commands[0].outcome, wc::Outcome::Executing) << "committed before the kill";

  Managers reopened = profile.open();
  const wc::Receipt* receipt = phone().receipt(reopened.state(), retire.id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->outcome, wc::Outcome::Uncertain);
  EXPECT_EQ(receipt->detail, "Host restarted before the operation result was committed; reconcile before retrying");
}

// A viewer of the first protocol version may name a command without a deadline: it is recorded and
// carried out like any other, answered with its first receipt after a restart, and kept when
// retention removes the settled receipts whose deadline has long passed.
TEST(RemoteCommandsOnTheHost, AFirstVersionCommandWithoutADeadlineIsRecordedAndKept) {
  Profile profile;
  ASSERT_TRUE(manager_store::write_snapshot(profile.path, one_room()));
  wc::Command plain = command(message_line, "unused");
  // Version 1 together with an id that has no time in front makes this the command without a
  // deadline; the suffix given above is replaced.
  plain.version = 1;
  plain.id = "plain-1";
  const wc::Command dated = command(message_line, "d");
  {
    Managers managers = profile.open();
    const wc::Command* sent_commands[] = {&plain, &dated};
    for (const wc::Command* sent : sent_commands) {
      SCOPED_TRACE(sent->id);
      auto accepted = accept(managers, *sent);
      ASSERT_TRUE(accepted) << accepted.error();
      auto queued = dispatch(managers, *sent);
      ASSERT_TRUE(queued) << queued.error();
      EXPECT_EQ(queued->outcome, wc::Outcome::Queued);
    }
    // One settle covers both commands: nothing ticks inside the loop, so no save is in flight to
    // refuse the second one.
    Profile::settle(managers);
    EXPECT_FALSE(managers.has_unsaved());
  }

  Managers again = profile.open();
  const wc::Receipt* first = phone().receipt(again.state(), plain.id);
  ASSERT_TRUE(first);
  auto repeat = accept(again, plain);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(*repeat, *first);

  // Long past the dated command's deadline, the next new command retires its receipt.
  const std::uint64_t later = now_ms + 300'000;
  wc::Command next = command(message_line, "unused");
  next.id = std::to_string(later + 60'000) + "-n";
  // Spelled out because the accept() helper always uses now_ms, at which nothing has expired yet.
  auto accepted = again.edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), phone(), next, later, true, ledger_key());
  });
  ASSERT_TRUE(accepted) << accepted.error();
  // The dated receipt is gone, and the plain one stays because it has no deadline that could have
  // passed.
  EXPECT_FALSE(phone().receipt(again.state(), dated.id));
  EXPECT_TRUE(phone().receipt(again.state(), plain.id));
}

TEST(RemoteCommandsOnTheHost, AStoredMessageIsShownOnceAsItsRemoteRow) {
  Profile profile;
  ASSERT_TRUE(manager_store::write_snapshot(profile.path, one_room()));
  const wc::Command message = command(message_line, "p");
  std::string row;
  {
    Managers managers = profile.open();
    EXPECT_TRUE(managers.remote_prompts().empty());
    ASSERT_TRUE(accept(managers, message));
    auto queued = dispatch(managers, message);
    ASSERT_TRUE(queued) << queued.error();
    // Prompts come from the saved state, so a console never shows a message that a crash could
    // still lose.
    EXPECT_TRUE(managers.remote_prompts().empty()) << "nothing before it is on disk";
    Profile::settle(managers);
    // Kept in a variable because the call hands its prompts out once; asking again, as below,
    // gives an empty list.
    const auto prompts = managers.remote_prompts();
    ASSERT_EQ(prompts.size(), 1u);
    row = prompts[0].row_id;
    // The row's name is derived from the receipt's key, so the same command leads to the same row
    // after a restart.
    EXPECT_EQ(row, "remote-" + phone().receipt_key(message.id));
    EXPECT_EQ(prompts[0].agent, AgentId(200));
    EXPECT_EQ(prompts[0].generation, 1u);
    EXPECT_EQ(prompts[0].text, "from my phone");
    EXPECT_EQ(prompts[0].binding, queued->prompt_binding);
    EXPECT_TRUE(managers.remote_prompts().empty()) << "shown once";
    // Makes and saves a newer revision of the state, with the message's receipt still in it, to
    // show that a prompt is tied to its command and not to a save.
    ASSERT_TRUE(managers.queue_user_bound(AgentId(201), "another change"));
    Profile::settle(managers);
    EXPECT_TRUE(managers.remote_prompts().empty()) << "a later revision does not show it again";
  }
  // The message went out to its agent before the host stopped: a restart remembers its row without
  // showing it again.
  Managers managers = profile.open();
  // Asks the saved receipt itself, apart from remote_prompts(), so the empty list below is not
  // just the effect of a fresh object.
  EXPECT_FALSE(wc::prompt_pending(*phone().receipt(managers.saved(), message.id), managers.saved()));
  EXPECT_TRUE(managers.remote_prompts().empty());
}

}  // namespace

}  // namespace remote_commands_host_test

// The killed host that the entry point runs for the test above.
namespace remote_commands_test {

using namespace remote_commands_host_test;

// Gives no value for an ordinary test run, so the entry point can go on to the tests. Otherwise
// the number is an exit code: 3 when the command was not dispatched as Executing, 4 when the state
// did not reach the disk.
std::optional<int> run_killed_host_mode(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != killed_host_flag) return std::nullopt;
  base::TestClock clock{now_ms};
  Managers managers = open_managers(args[2], clock);
  const wc::Command retire = killed_host_command();
  auto accepted = accept(managers, retire);
  // Carries a failed accept on as a failed dispatch, so the one check below covers both.
  auto dispatched = accepted ? dispatch(managers, retire) : base::Result<wc::Receipt>(base::fail(accepted.error()));
  if (!dispatched || dispatched->outcome != wc::Outcome::Executing) return 3;
  settle(managers);
  // The writer thread dies with the process, so the kill must wait until nothing is unsaved;
  // otherwise the parent could find a file without the dispatch.
  if (managers.has_unsaved()) return 4;
  // SIGKILL cannot be caught, so no destructor or last save runs, as in a real crash. The return
  // after it is reached only if the signal could not be raised.
  raise(SIGKILL);
  return 5;
}

}  // namespace remote_commands_test
