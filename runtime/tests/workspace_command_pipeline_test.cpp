// The command pipeline on the owner: admission, the receipt ledger with its redaction, retention
// and replay, domain dispatch and the completion of host operations.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/hash.hpp"
#include "manager_engine_support.hpp"
#include "manager_store/store.hpp"
#include "manager_samples.hpp"
#include "manager_store/store.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_command_pipeline_test {

namespace {

using namespace engine_support;
namespace wc = workspace_commands;

// Every deadline in the tests is derived from this instant. Its thirteen digits matter too: an
// identity made by `id_at(now_ms + 10, ...)` with 83 letters has 13 + 1 + 83 = 97 characters,
// which is how the admission table reaches both sides of the 96-character limit.
constexpr std::uint64_t now_ms = 1'700'000'000'000;

// The profile's ledger key, one for the whole run as a host keeps one.
const wc::LedgerKey& ledger_key() {
  // A function-local static, so the key is generated on first use and then stays the same. The
  // ledger test compares a digest stored by `accept` with one it computes itself through
  // `receipt_digest`; with a fresh key per call these would differ and a repeat would look like
  // another payload.
  static const wc::LedgerKey key = *wc::LedgerKey::generate();
  return key;
}

// The sender most tests use. The remote workspace and incarnation must equal those that `command`
// writes, or each command would be refused for its target.
wc::HumanContext context(std::string device = "phone") {
  // The last value is the expiry of the authority, one hour after `now_ms`. The retention tests
  // move about three minutes ahead, so they stay well within it.
  return {"account-7", std::move(device), "remote-w", "host-1", WorkspaceId(1), now_ms + 3'600'000};
}

// Builds an identity whose text before the first dash is its deadline in milliseconds, the form
// `command_deadline` reads. `id_at(now_ms + 60'000, "a7")` gives "1700000060000-a7". The same
// deadline and suffix give the same identity, which is how tests send a repeat.
std::string id_at(std::uint64_t deadline, std::string suffix = "0123456789abcdef0123456789abcdef") {
  return std::to_string(deadline) + "-" + suffix;
}

// An envelope that `context()` admits at `now_ms`: version 2, the same target names, and a
// deadline 60 s ahead, inside the 65 s dispatch window. Tests that send two commands from one
// sender must pass their own identity, or the second counts as a repeat of the first.
wc::Command command(wc::Action action, std::string id = id_at(now_ms + 60'000)) {
  return wc::Command{2, std::move(id), "remote-w", "host-1", std::move(action)};
}

wc::Action action_of(const std::string& line) {
  // The action goes through the production reader, so the tables also exercise parsing. An ASSERT
  // cannot be used in a function that returns a value, hence the exception, which gtest reports as
  // a failure of the running test.
  auto action = wc::read_action(line);
  if (!action) throw std::runtime_error(action.error());
  return *action;
}

// A pending launch of a worker into `group` of workspace 1.
LaunchIntent worker_launch(std::uint64_t id, std::uint64_t group) {
  LaunchIntent l;
  l.id = id;
  l.effect = LaunchWorker{1, GroupId(group), "w", std::nullopt};
  return l;
}

// A delivery to agent 200 of workspace 1.
Delivery delivery_to_200(std::uint64_t id, DeliveryState state = DeliveryState::Queued, std::string payload = "") {
  // The default state is Queued, because the delivery actions in the tables name "queued" as the
  // state they expect.
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(200);
  d.state = state;
  d.payload = std::move(payload);
  return d;
}

// The small state with what the actions of the tests name: task 50, launch 40 into room 10 and
// delivery 500.
ManagerSnapshot with_targets() {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(parser_task(50));
  s.launches.push_back(worker_launch(40, 10));
  s.deliveries.push_back(delivery_to_200(500, DeliveryState::Queued, "p"));
  return s;
}

// The deadline is whatever stands before the first dash, read as an unsigned 64-bit number.
TEST(WorkspaceCommandIdentity, DeadlinePrefixes) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> deadline;
  };
  // There is no deadline without a dash, with an empty prefix, with a letter or a lone plus in the
  // prefix, or past 64 bits: 18446744073709551615 is the largest value that fits and one more
  // yields nothing. A leading plus is read as part of the number, so "+15-x" gives 15, although
  // admission later refuses such an identity. The suffix may be empty or hold further dashes, as
  // "42-" and "7-8-9" show.
  const std::vector<Case> cases = {
      {"abc", std::nullopt},          {"-12", std::nullopt},
      {"0-x", 0},                     {"12a-x", std::nullopt},
      {"+-x", std::nullopt},          {"+15-x", 15},
      {"123456789012345678901-x", std::nullopt},
      {"18446744073709551615-x", 18446744073709551615ull},
      {"18446744073709551616-x", std::nullopt},
      {"42-", 42},                    {"7-8-9", 7},
  };
  // The comparison is between optionals, so a deadline of 0 and no deadline at all are different
  // results.
  for (const Case& c : cases) EXPECT_EQ(wc::command_deadline(c.id), c.deadline) << c.id;
}

// Each row starts from a command that would be admitted and spoils some of its inputs. Rows with
// more than one fault fix the order of the checks: lost authority is reported before anything
// else, and a stale deadline before a malformed identity.
TEST(WorkspaceCommandAdmission, ChecksInOrderWithTheirSentences) {
  const std::string expired = "Remote authority expired or revoked";
  const std::string target = "Remote target or incarnation changed";
  const std::string window = "Command expired or exceeds its dispatch window";
  const std::string expiring = "Command needs an expiring identity";
  const std::string invalid_id = "Invalid command identity";
  struct Case {
    std::string name;
    // All four inputs of the check are passed by reference, so a row can alter the command, the
    // sender, whether the authority is current, and the clock.
    std::function<void(wc::Command&, wc::HumanContext&, bool&, std::uint64_t&)> change;
    std::string result;  // "" admits
  };
  // An action without arguments, so nothing but the envelope can cause a refusal.
  const wc::Action archive = wc::ArchiveCompleted{};
  // The bounds are tested one step to each side. Authority ends at its expiry itself, so `now`
  // equal to it is refused and one millisecond earlier is admitted. A deadline must lie after
  // `now` and at most 65,000 ms ahead: `now` and `now + 65001` are refused, `now + 1` and `now +
  // 65000` are admitted.
  const std::vector<Case> cases = {
      {"admitted", [](auto&, auto&, bool&, std::uint64_t&) {}, ""},
      {"authority not current, everything else wrong too",
       [](wc::Command& c, auto&, bool& current, std::uint64_t&) {
         // Three faults at once. The version and the identity are wrong as well, so getting the
         // authority sentence proves that check comes first.
         current = false;
         c.version = 9;
         c.id = "bad id";
       },
       expired},
      {"now at the expiry", [](auto&, wc::HumanContext& h, bool&, std::uint64_t& now) { now = h.authority_expires_at_ms; },
       expired},
      {"now one before the expiry",
       [](wc::Command& c, wc::HumanContext& h, bool&, std::uint64_t& now) {
         // The clock jumps ahead almost an hour, which leaves the default deadline far behind. The
         // identity is therefore rebuilt with a deadline one millisecond after the new time, so
         // that the row tests the expiry and not the window.
         now = h.authority_expires_at_ms - 1;
         c.id = id_at(now + 1);
       },
       ""},
      {"version 3", [](wc::Command& c, auto&, bool&, std::uint64_t&) { c.version = 3; }, target},
      {"another remote workspace", [](wc::Command& c, auto&, bool&, std::uint64_t&) { c.workspace = "remote-x"; },
       target},
      {"another incarnation", [](wc::Command& c, auto&, bool&, std::uint64_t&) { c.incarnation = "host-2"; }, target},
      {"deadline now", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now); }, window},
      {"deadline now + 1", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 1); }, ""},
      {"deadline now + 65000", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 65000); },
       ""},
      {"deadline now + 65001", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 65001); },
       window},
      {"version 2 without a deadline", [](wc::Command& c, auto&, bool&, std::uint64_t&) { c.id = "plain"; },
       expiring},
      {"version 1 without a deadline",
       [](wc::Command& c, auto&, bool&, std::uint64_t&) {
         // Version 1 may carry an identity without a deadline. The same "plain" under version 2 is
         // refused in the row above.
         c.version = 1;
         c.id = "plain";
       },
       ""},
      {"version 1 without a deadline, bad identity",
       [](wc::Command& c, auto&, bool&, std::uint64_t&) {
         // Leaving out the deadline does not excuse version 1 from the character rules: the
         // underscore alone turns this row into a refusal.
         c.version = 1;
         c.id = "plain_id";
       },
       invalid_id},
      {"version 1 with a deadline", [](wc::Command& c, auto&, bool&, std::uint64_t&) { c.version = 1; }, ""},
      {"97 characters, current deadline",
       [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 10, std::string(83, 'a')); },
       invalid_id},
      {"97 characters, stale deadline",
       [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now - 10, std::string(83, 'a')); }, window},
      {"96 characters", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 10, std::string(82, 'a')); },
       ""},
      {"an underscore", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 10, "a_b"); },
       invalid_id},
      {"a space", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = id_at(now + 10, "a b"); }, invalid_id},
      {"a leading plus", [](wc::Command& c, auto&, bool&, std::uint64_t& now) { c.id = "+" + id_at(now + 10); },
       invalid_id},
      {"2,096,128 bytes",
       [](wc::Command& c, auto&, bool&, std::uint64_t&) {
         // The agent need not exist. `check` sees the command, the time and the authority, but no
         // snapshot, so targets play no part in this table.
         c.action = wc::Message{AgentId(1), 1, ""};
         // The size with an empty text is measured first. Each added 'x' takes one byte in JSON
         // with no escaping, so filling up the difference lands exactly on `max_command_bytes`.
         const std::size_t base = wc::compact_command(c)->size();
         std::get<wc::Message>(c.action).text = std::string(wc::max_command_bytes - base, 'x');
       },
       ""},
      {"one byte more",
       [](wc::Command& c, auto&, bool&, std::uint64_t&) {
         c.action = wc::Message{AgentId(1), 1, ""};
         const std::size_t base = wc::compact_command(c)->size();
         // The same filling plus one byte, which proves the limit itself is still admitted and the
         // next size is not.
         std::get<wc::Message>(c.action).text = std::string(wc::max_command_bytes - base + 1, 'x');
       },
       "Command exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt for each row, so a change made by one row cannot reach the next.
    wc::Command cmd = command(archive);
    wc::HumanContext h = context();
    bool current = true;
    std::uint64_t now = now_ms;
    c.change(cmd, h, current, now);
    auto checked = h.check(cmd, now, current);
    // An admitted command becomes the empty string the table uses for it. Comparing the whole
    // sentence makes a refusal for the wrong reason fail as well.
    EXPECT_EQ(checked ? "" : checked.error(), c.result);
  }
}

// `validate_target` resolves the identifiers an action names against the snapshot and refuses
// those that belong elsewhere or have moved on. All refusals share one sentence, so the sender is
// not told which part did not match.
TEST(WorkspaceCommandAdmission, TargetsMustBelongToTheAdmittedWorkspace) {
  ManagerSnapshot s = with_targets();
  // A stopped agent in the admitted workspace. Its generation is right, yet a message to it is
  // refused while retiring it is admitted: a message needs a live recipient, a retirement does
  // not.
  s.agents.push_back([] {
    AgentRecord stopped = live_agent(202, 1, 10);
    stopped.status.phase = agent_status::AgentPhase::Stopped;
    return stopped;
  }());
  // Launch 41 goes into group 20, which is outside workspace 1. Launch 40 goes into group 10, so
  // the two `cancel_launch` rows differ in nothing but the group's owner.
  s.launches.push_back(worker_launch(41, 20));
  struct Case {
    std::string action;
    bool admitted;
  };
  // Sixty-four hexadecimal digits, the form of a history record. The rows vary it to 63 and 65
  // digits and to 64 characters ending in 'g', and each of these is refused.
  const std::string hex64(64, 'A');
  // Some rows are about form more than ownership. `workspaceId` in a connection's configuration
  // must be the plain integer 1: the text "1", 1.0, 1e0 and an absent value are refused. A plan
  // name may not climb out with "../", and a plugin or terminal number of 0 and an empty
  // connection name are refused as targets. Nested references count too, as with agent 300 in a
  // role list, a deny action or a collaboration graph.
  const std::vector<Case> cases = {
      {R"({"operation":"agent_placement","agent":200,"group":10,"x":1,"y":1,"expected_revision":""})", true},
      {R"({"operation":"agent_placement","agent":200,"group":11,"x":1,"y":1,"expected_revision":""})", false},
      {R"({"operation":"agent_specialties","agent":300,"roles":[],"expected_revision":""})", false},
      {R"({"operation":"message","agent":200,"generation":1,"text":"hi"})", true},
      {R"({"operation":"message","agent":200,"generation":2,"text":"hi"})", false},
      {R"({"operation":"message","agent":202,"generation":1,"text":"hi"})", false},
      {R"({"operation":"retire_agent","agent":202,"generation":1})", true},
      {R"({"operation":"pause_workspace","roles":[]})", true},
      {R"({"operation":"pause_workspace","roles":[[300,1]]})", false},
      {R"({"operation":"resume_history","record":")" + hex64 + R"("})", true},
      {R"({"operation":"resume_history","record":")" + hex64.substr(1) + R"("})", false},
      {R"({"operation":"resume_history","record":")" + hex64 + R"(A"})", false},
      {R"({"operation":"resume_history","record":")" + hex64.substr(1) + R"(g"})", false},
      {R"({"operation":"register_connection","config":{"workspaceId":1}})", true},
      {R"({"operation":"register_connection","config":{"workspaceId":"1"}})", false},
      {R"({"operation":"register_connection","config":{"workspaceId":1.0}})", false},
      {R"({"operation":"register_connection","config":{"workspaceId":1e0}})", false},
      {R"({"operation":"register_connection","config":{}})", false},
      {R"({"operation":"delivery","delivery":500,"expected_state":"queued","retry":false,"reason":""})", true},
      {R"({"operation":"cancel_launch","launch":40})", true},
      {R"({"operation":"cancel_launch","launch":41})", false},
      {R"({"operation":"start_agent","group":20,"provider":"codex","expected_revision":""})", false},
      {R"({"operation":"plan","name":"../x","action":{"action":"delete"}})", false},
      {R"({"operation":"plan","name":"notes","action":{"action":"delete"}})", true},
      {R"({"operation":"plugin_panel","plugin":0})", false},
      {R"({"operation":"plugin_panel","plugin":1,"form":{"a":1}})", false},
      {R"({"operation":"terminal","terminal":0,"action":{"action":"stop"}})", false},
      {R"({"operation":"connection","connection":"","expected_revision":"","action":{"action":"forget"}})", false},
      {R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"deny","agent":300}})",
       false},
      {R"({"operation":"room","expected_revision":"","action":{"action":"delete","group":20}})", false},
      {R"({"operation":"room","expected_revision":"","action":{"action":"create","name":"x"}})", true},
      {R"({"operation":"manager","command":{"op":"cancel_task","task_id":50,"expected_task_revision":2,"reason":"r","recorded_at":0}})",
       true},
      {R"({"operation":"manager","command":{"op":"cancel_task","task_id":51,"expected_task_revision":2,"reason":"r","recorded_at":0}})",
       false},
      {R"({"operation":"role","scope":{"scope":"workspace","workspace_id":2},"expected_revision":0})", false},
      {R"({"operation":"role","scope":{"scope":"group","workspace_id":1,"group_id":10},"expected_revision":0,"agent":200})",
       true},
      {R"({"operation":"role_running","agent":300,"expected_revision":1,"running":true})", false},
      {R"({"operation":"collaboration","expected_revision":"","graph":{"specialties":{"300":["planner"]}}})", false},
      {R"({"operation":"collaboration","expected_revision":"","graph":{"specialties":{"200":["planner"]}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // `action_of` throws on an action that cannot be read, so a refusal seen here comes from the
    // target check and not from a misspelt row.
    auto checked = wc::validate_target(s, WorkspaceId(1), command(action_of(c.action)));
    if (c.admitted) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT and not EXPECT, because the next step reads the error, which exists only in a
      // refused result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "Target is outside the admitted workspace or changed generation");
    }
  }
  // A person never speaks as an agent.
  ManagerCommand message{ManagerCommand::SendMessage{}};
  EXPECT_FALSE(wc::validate_target(s, WorkspaceId(1), command(wc::Manager{message})));
}

// Runs each action through `accept` and compares three things: what the receipt stores, which
// digest it carries, and whether a repeat is still recognised when part of the input was withheld.
TEST(WorkspaceCommandLedger, SecretAndBulkyInputIsNeverStored) {
  struct Case {
    std::string action;
    std::string stored;  // the stored action, or "" when stored whole
    std::string secret;  // a text that must not appear in the stored ledger
  };
  // Whether a receipt counts as withheld depends on the kind of action, not on whether there was
  // anything to remove. Starting a terminal with no arguments and an approval with an empty choice
  // are stored exactly as sent, yet their expected text is filled in and they are not marked as
  // retained. A plugin panel without a form, a connection being forgotten and a plan deletion are
  // stored whole.
  const std::vector<Case> cases = {
      {R"({"operation":"register_connection","config":{"token":"s3cr3t-token","workspaceId":1}})",
       R"({"operation":"register_connection","config":{"workspaceId":1}})", "s3cr3t-token"},
      {R"({"operation":"start_terminal","group":10,"name":"t","executable":"bash","args":["--password=hunter2"],"save":false,"expected_revision":""})",
       R"({"operation":"start_terminal","group":10,"name":"t","executable":"bash","args":[],"save":false,"expected_revision":""})",
       "hunter2"},
      {R"({"operation":"start_terminal","group":10,"name":"t","executable":"bash","args":[],"save":false,"expected_revision":""})",
       R"({"operation":"start_terminal","group":10,"name":"t","executable":"bash","args":[],"save":false,"expected_revision":""})",
       "-"},
      {R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"pair","endpoint":"e","token":"pair-t0ken","expires":"soon"}})",
       R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"pair","endpoint":"e","token":"","expires":"soon"}})",
       "pair-t0ken"},
      {R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"forget"}})", "", "-"},
      {R"({"operation":"plan","name":"notes","action":{"action":"write","content":"plan body"}})",
       R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"write","content":""}})",
       "plan body"},
      {R"({"operation":"plan","name":"notes","expected_revision":"r","action":{"action":"append","content":"more body"}})",
       R"({"operation":"plan","name":"notes","expected_revision":"r","action":{"action":"append","content":""}})",
       "more body"},
      {R"({"operation":"plan","name":"notes","expected_revision":"r","action":{"action":"delete"}})", "", "-"},
      {R"({"operation":"plugin_panel","plugin":1,"form":{"pin":"4321"}})",
       R"({"operation":"plugin_panel","plugin":1,"action":"","form":{}})", "4321"},
      {R"({"operation":"plugin_panel","plugin":1})", "", "-"},
      {R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[112,119,100]}})",
       R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[]}})", "112,119"},
      {R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":"accept-always"})",
       R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":""})", "accept-always"},
      {R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":""})",
       R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":""})", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A fresh state for each row, so the ledger must hold exactly one receipt at the end.
    ManagerSnapshot s = small_state();
    const wc::Command sent = command(action_of(c.action));
    // `accept` both returns the receipt and adds it to the ledger inside `s`.
    auto receipt = wc::accept(s, context(), sent, now_ms, true, ledger_key());
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->digest, *wc::receipt_digest(sent, ledger_key())) << "the digest covers the command as sent";
    // A receipt stored whole carries the plain digest, which anyone can recompute from the stored
    // command. Where input is withheld the digest is keyed, since a plain hash of something as
    // short as "4321" could be matched by hashing candidates.
    EXPECT_EQ(receipt->digest == *wc::digest(sent), c.stored.empty()) << "keyed only where input is withheld";
    EXPECT_EQ(receipt->payload_retained, c.stored.empty());
    // Compared as compact JSON, so fields left out by the sender appear with their defaults: the
    // plan row gains `"expected_revision":null` and the plugin row an empty action.
    EXPECT_EQ(*base::json::to_compact(receipt->command.action),
              c.stored.empty() ? *base::json::to_compact(sent.action) : c.stored);
    // A withheld receipt must still pass validation, although its digest can no longer be derived
    // from the command it stores.
    EXPECT_TRUE(s.validate()) << s.validate().error();
    // The whole state is searched and not just the receipt's action, so a copy of the secret in
    // another field, such as the detail, would be found too.
    const std::string file = *base::json::to_pretty(s);
    if (c.secret != "-") EXPECT_EQ(file.find(c.secret), std::string::npos) << "stored in the manager state";
    // A repeat is recognised by the digest of the command as sent, not of what was stored.
    auto again = wc::accept(s, context(), sent, now_ms + 1, true, ledger_key());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *receipt);
    // The repeat was answered from the stored receipt and added no second one.
    EXPECT_EQ(s.remote_commands.size(), 1u);
  }
}

// Follows one ledger through its life: first acceptance, a conflicting reuse of the identity,
// other senders, a settled repeat, retention, and finally a full ledger. The steps build on each
// other, so their order matters.
TEST(WorkspaceCommandLedger, ExactlyOnceReplayRetentionAndCapacity) {
  ManagerSnapshot s = small_state();
  // This command is sent again at several points below; its identity and payload must stay the
  // same for those to be repeats.
  const wc::Command first = command(wc::ArchiveCompleted{});
  auto accepted = wc::accept(s, context(), first, now_ms, true, ledger_key());
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->outcome, wc::Outcome::Accepted);
  EXPECT_EQ(accepted->detail, "Durable acceptance pending");

  // The same identity with another payload is refused; the stored receipt stays.
  wc::Command changed = first;
  // Same identity, different action, hence a different digest. Accepting it would let one identity
  // stand for two commands.
  changed.action = wc::PauseWorkspace{};
  auto refused = wc::accept(s, context(), changed, now_ms, true, ledger_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command ID already binds a different payload");
  // Another device, principal or workspace is another command.
  for (wc::HumanContext other : {context("laptop"), [] { auto h = context(); h.principal = "account-8"; return h; }(),
                                 [] { auto h = context(); h.workspace = WorkspaceId(2); return h; }()}) {
    // The identity is the same as the phone's. A receipt belongs to the principal, device and
    // workspace together with the command's identity, so changing any one of the three makes a
    // separate command.
    auto own = wc::accept(s, other, first, now_ms, true, ledger_key());
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->outcome, wc::Outcome::Accepted);
  }
  // One receipt from the phone plus the three other senders; the refused reuse left none.
  EXPECT_EQ(s.remote_commands.size(), 4u);
  // A receipt key includes the device, so two devices that pick the same identity do not collide.
  EXPECT_NE(context("laptop").receipt_key(first.id), context().receipt_key(first.id));
  workspace_document::Document workspace_document{workspace_document::surface::Workspace{}};
  // The projection key leaves the device out, so two devices of one person share a projection of
  // the same document, while their document keys stay apart.
  EXPECT_EQ(context().projection_key(workspace_document), context("laptop").projection_key(workspace_document));
  EXPECT_NE(context().document_key(workspace_document), context("laptop").document_key(workspace_document));
  // The exact text is checked, because the order and the number of the parts are the key:
  // principal, device, remote workspace, local workspace number, incarnation and surface.
  EXPECT_EQ(context().document_key(workspace_document),
            R"(["account-7","phone","remote-w",1,"host-1",{"surface":"workspace"}])");
  EXPECT_EQ(context().projection_key(workspace_document), R"(["account-7","remote-w",1,"host-1",{"surface":"workspace"}])");
  EXPECT_EQ(context().stream_binding(), (workspace_replication::StreamBinding{"remote-w", "host-1"}));

  // Settled: answered with the same receipt whatever happened since.
  s.remote_commands.edit(0).outcome = wc::Outcome::Completed;
  // Entry 0 is the phone's receipt, the first accepted. The repeat reports Completed and not a new
  // Accepted, so the sender learns the present outcome without the action running twice.
  auto repeat = wc::accept(s, context(), first, now_ms + 2, true, ledger_key());
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->outcome, wc::Outcome::Completed);

  // Retention: a settled receipt stays until 120 s after its deadline, then the next admitted
  // command drops it; a pending one stays.
  const std::uint64_t deadline = *wc::command_deadline(first.id);
  // The last moment at which the receipt is still kept: `now_ms` + 60 s for the deadline + 120 s
  // of retention, that is `now_ms` + 180 s.
  const std::uint64_t later = deadline + wc::receipt_retention_ms;
  // Admits a new command at the given time. The time is part of the suffix, so calls at different
  // times make different identities, and the deadline one second ahead is within the window.
  auto admit_at = [&](std::uint64_t at) {
    return wc::accept(s, context(), command(wc::ArchiveCompleted{}, id_at(at + 1000, "k" + std::to_string(at))), at,
                      true, ledger_key());
  };
  // Retention is inclusive: exactly 120 s after the deadline the receipt survives another
  // admission.
  ASSERT_TRUE(admit_at(later));
  EXPECT_TRUE(context().receipt(s, first.id)) << "kept at deadline + 120 s";
  // A refused admission removes nothing.
  ASSERT_FALSE(wc::accept(s, context(), command(wc::ArchiveCompleted{}, "plain"), later + 1, true, ledger_key()));
  // The refused command had no deadline, which version 2 requires. It came one millisecond after
  // retention ended, so the receipt was already due for removal, and still it stayed.
  EXPECT_TRUE(context().receipt(s, first.id));
  // The same instant as the refusal before it, but this command is admitted and so clears out what
  // is due.
  ASSERT_TRUE(admit_at(later + 1));
  EXPECT_FALSE(context().receipt(s, first.id)) << "settled and past retention";
  // The laptop's receipt has the same deadline but was never settled. Age alone does not remove a
  // receipt; dropping a pending one would forget a command that may still run.
  EXPECT_TRUE(context("laptop").receipt(s, first.id)) << "still pending";

  // Capacity: a full ledger refuses new identities and still answers repeats.
  // Every person and every device fills its share: four people of four devices each.
  ManagerSnapshot full = small_state();
  // With 4096 receipts in the ledger and 256 for a device this is 16 devices, and with 1024 for a
  // person each has 4 of them.
  const std::size_t devices = wc::max_ledger_receipts / wc::max_device_receipts;
  const std::size_t devices_per_person = wc::max_person_receipts / wc::max_device_receipts;
  // Devices are given to people in runs of four: device 7 belongs to account 7 / 4 = 1. The names
  // run from account-0 to account-3, so `context()`'s account-7 holds nothing in this ledger.
  const auto sender = [&](std::size_t device) {
    wc::HumanContext h = context("device-" + std::to_string(device));
    h.principal = "account-" + std::to_string(device / devices_per_person);
    return h;
  };
  // The receipts are dealt out in turn over the 16 devices, so each ends with exactly 256 and none
  // exceeds its share. All are pending and sent at the same time, so none is cleared on the way.
  for (std::size_t i = 0; i < wc::max_ledger_receipts; ++i) {
    auto r = wc::accept(full, sender(i % devices),
                        command(wc::ArchiveCompleted{}, id_at(now_ms + 60'000, "c" + std::to_string(i))), now_ms, true,
                        ledger_key());
    ASSERT_TRUE(r) << r.error();
  }
  // This sender has used neither a device's nor a person's share, so the refusal can come only
  // from the ledger's total.
  auto over = wc::accept(full, context("another"), command(wc::ArchiveCompleted{}, id_at(now_ms + 60'000, "new")),
                         now_ms, true, ledger_key());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Command ledger is full; retained identities cannot be replayed");
  // Suffix "c7" was sent by device 7 % 16 = 7, so this is a repeat from the same sender and is
  // answered although there is no room left.
  EXPECT_TRUE(wc::accept(full, sender(7), command(wc::ArchiveCompleted{}, id_at(now_ms + 60'000, "c7")), now_ms, true,
                         ledger_key()));
  // Exactly 4096 receipts are valid; the validation test shows that 4097 are not.
  EXPECT_TRUE(full.validate()) << full.validate().error();
}

// The ledger's shares: a sender of another person than `context()`'s, one new command of a sender
// with its identifier's suffix, and a table of who sends what and is refused with which sentence.
wc::HumanContext person(std::string principal, std::string device = "phone") {
  wc::HumanContext h = context(std::move(device));
  h.principal = std::move(principal);
  return h;
}
// The deadline follows `at`, so the same suffix at the same time is a repeat, while the same
// suffix at another time is a new identity.
base::Result<wc::Receipt> send_command(ManagerSnapshot& s, const wc::HumanContext& sender, const std::string& suffix,
                                       std::uint64_t at = now_ms) {
  return wc::accept(s, sender, command(wc::ArchiveCompleted{}, id_at(at + 60'000, suffix)), at, true, ledger_key());
}
// Rows are run in order against one shared state, so what an earlier row adds counts for the later
// ones.
struct ShareCase {
  std::string name;
  wc::HumanContext sender;
  std::string suffix;
  std::string result;  // "" admits
};
// Sends each row's command and compares the refusal. The caller fills the ledger first; the state
// is changed in place and can be used further afterwards.
void expect_shares(ManagerSnapshot& s, const std::vector<ShareCase>& cases) {
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each send and not once for the table, because admitted rows make the ledger
    // grow.
    const std::size_t before = s.remote_commands.size();
    auto sent = send_command(s, c.sender, c.suffix);
    EXPECT_EQ(sent ? "" : sent.error(), c.result);
    if (!c.result.empty()) EXPECT_EQ(s.remote_commands.size(), before) << "a refusal stores nothing";
  }
  EXPECT_TRUE(s.validate()) << s.validate().error();
}

// Fills one device's share and checks who is affected: the device itself in whichever workspace it
// works, but no other device and no other person.
TEST(WorkspaceCommandLedger, EachDeviceHoldsAShareOfTheLedger) {
  const std::string share_full =
      "This device's share of the command ledger is full (256 receipts); wait for its settled commands to expire";
  ManagerSnapshot s = small_state();
  // All 256 have different suffixes and stay pending, so none can be cleared to make room.
  for (std::size_t i = 0; i < wc::max_device_receipts; ++i)
    ASSERT_TRUE(send_command(s, context(), "a" + std::to_string(i))) << i;
  // The same person and device in workspace 2. Receipts are kept apart by workspace, but the share
  // is counted across workspaces, so moving to another one gains no room.
  const auto other_workspace = [] {
    wc::HumanContext h = context();
    h.workspace = WorkspaceId(2);
    return h;
  }();
  // "over" is used by several rows without becoming a repeat, because the senders differ. The "a7"
  // row shows that a known identity is looked up before the share is counted.
  expect_shares(s, {
                       {"the full device, a new identity", context(), "over", share_full},
                       {"the full device, a repeat", context(), "a7", ""},
                       {"the full device in another workspace", other_workspace, "over", share_full},
                       {"another device of the person", context("laptop"), "over", ""},
                       {"the same device name of another person", person("account-8"), "over", ""},
                   });
  // Settled receipts past their retention give the device its share back.
  for (std::size_t i = 0; i < s.remote_commands.size(); ++i) s.remote_commands.edit(i).outcome = wc::Outcome::Completed;
  // One millisecond past the retention of receipts whose deadline was `now_ms` + 60 s, which is
  // the first moment they can be removed.
  const std::uint64_t later = now_ms + 60'000 + wc::receipt_retention_ms + 1;
  // The device's share is full when this arrives, so it is admitted only if the expired receipts
  // are removed before the share is counted.
  auto again = send_command(s, context(), "after", later);
  EXPECT_TRUE(again) << again.error();
}

// The devices of one person fill its share, not the ledger: their next new command is refused
// on any of their devices, repeats are still answered, and everyone else is still served.
TEST(WorkspaceCommandLedger, EachPersonHoldsAShareOfTheLedgerAcrossTheirDevices) {
  const std::string person_full =
      "This person's share of the command ledger is full (1024 receipts); wait for their settled commands to expire";
  const std::string device_full =
      "This device's share of the command ledger is full (256 receipts); wait for its settled commands to expire";
  ManagerSnapshot s = small_state();
  // Five devices of one person: four fill the person's share between them, the fifth has sent
  // nothing yet. Two receipts of another person stand beside them.
  const std::size_t full_devices = wc::max_person_receipts / wc::max_device_receipts;
  // Suffixes are built as device and index, for example "2-9" for the tenth receipt of device-2,
  // which the table below sends again as a repeat.
  for (std::size_t d = 0; d < full_devices; ++d)
    for (std::size_t i = 0; i < wc::max_device_receipts; ++i)
      ASSERT_TRUE(send_command(s, context("device-" + std::to_string(d)), std::to_string(d) + "-" + std::to_string(i)));
  // With these two the ledger holds 1026 receipts, far from its total of 4096, so a refusal below
  // comes from a share and not from the total.
  ASSERT_TRUE(send_command(s, person("account-8"), "other-0"));
  ASSERT_TRUE(send_command(s, person("account-8"), "other-1"));
  // Where both shares are full the device's sentence is given, as the device-0 row shows; a fresh
  // device of the same person gets the person's sentence. Shares are counted by principal, so
  // "device-0" under account-9 starts empty.
  expect_shares(s, {
                       {"a fresh device of the full person", context("device-new"), "over", person_full},
                       {"a full device of the full person", context("device-0"), "over", device_full},
                       {"a repeat from the full person", context("device-2"), "2-9", ""},
                       {"another person's device", person("account-8"), "other-2", ""},
                       {"another person's fresh device", person("account-8", "device-new"), "other-3", ""},
                       {"the same device name under another person", person("account-9", "device-0"), "over", ""},
                   });
  // One settled receipt past its retention gives the person room for one more.
  s.remote_commands.edit(0).outcome = wc::Outcome::Completed;
  // The deadlines of all the receipts are past their retention here, but just one is settled, so
  // just one is removed.
  const std::uint64_t later = now_ms + 60'000 + wc::receipt_retention_ms + 1;
  // Removing the settled receipt leaves the person 1023, and this command fills the share again to
  // 1024.
  auto first = send_command(s, context("device-new"), "after-0", later);
  EXPECT_TRUE(first) << first.error();
  // The new device holds a single receipt, so this refusal comes from the person's share. The 1023
  // old pending receipts keep counting although their deadlines have passed.
  auto second = send_command(s, context("device-new"), "after-1", later);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), person_full);
}

// Once a receipt is removed, its identity could run again if the clock went back to before its
// deadline. This test removes one, saves and reloads the state, sets the clock back and sends it
// again.
TEST(WorkspaceCommandLedger, ARetiredIdentityStaysSpentWhenTheClockStepsBackAndTheHostRestarts) {
  const std::string window = "Command expired or exceeds its dispatch window";
  auto folder = base::fs::TempFolder::create("ledger-clock");
  ASSERT_TRUE(folder) << folder.error();
  const std::filesystem::path path = folder->path() / "manager-state.json";
  base::TestClock clock(now_ms);
  ManagerSnapshot s = small_state();
  const wc::Command first = command(wc::ArchiveCompleted{});
  // `now_ms` + 60 s. Once the receipt is removed this becomes the horizon of the device, and the
  // cases are placed around it.
  const std::uint64_t deadline = *wc::command_deadline(first.id);
  ASSERT_TRUE(wc::accept(s, context(), first, clock.now_ms(), true, ledger_key()));
  // The receipt must be settled, since a pending one would be kept and nothing would be retired.
  s.remote_commands.edit(0).outcome = wc::Outcome::Completed;
  // Past its retention, the next admitted command removes it.
  clock.set_wall_ms(deadline + wc::receipt_retention_ms + 1);
  // Removing the first receipt is a side effect of admitting this one, and at the same time its
  // deadline is remembered for the device.
  ASSERT_TRUE(wc::accept(s, context(), command(wc::ArchiveCompleted{}, id_at(clock.now_ms() + 60'000, "later")),
                         clock.now_ms(), true, ledger_key()));
  ASSERT_FALSE(context().receipt(s, first.id));
  // Writing and loading stands for the restart: what was remembered about the removed identity
  // must be in the file and not merely in memory.
  ASSERT_TRUE(manager_store::write_snapshot(path, s));
  auto loaded = manager_store::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // `now_ms` + 180,001 ms, the time from which each case steps back.
  const std::uint64_t removed_at = clock.now_ms();
  struct Case {
    std::string name;
    std::uint64_t step_back_ms;
    wc::HumanContext sender;
    std::string id;
    std::string result;  // "" admits
  };
  // Stepping back 150 s gives `now_ms` + 30,001, where the removed deadline is 29,999 ms ahead;
  // 180 s gives `now_ms` + 1, with 59,999 ms left. Both lie inside the dispatch window, so what
  // refuses the command is the remembered horizon. It covers any identity of the device up to and
  // including that deadline, not just the removed one. One millisecond later is admitted, and so
  // is another device.
  const std::vector<Case> cases = {
      {"the removed command, 150 s back", 150'000, context(), first.id, window},
      {"the removed command, 180 s back", 180'000, context(), first.id, window},
      {"another identity of the device at the removed deadline", 150'000, context(), id_at(deadline, "other"), window},
      {"the removed identity from another device", 150'000, context("laptop"), first.id, ""},
      {"a new identity of the device beyond the removed deadline", 180'000, context(), id_at(deadline + 1, "fresh"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that an identity admitted in one is not already known in the next.
    ManagerSnapshot restarted = *loaded;
    clock.set_wall_ms(removed_at - c.step_back_ms);
    auto sent = wc::accept(restarted, c.sender, command(wc::ArchiveCompleted{}, c.id), clock.now_ms(), true, ledger_key());
    EXPECT_EQ(sent ? "" : sent.error(), c.result);
    EXPECT_TRUE(restarted.validate()) << restarted.validate().error();
  }
}

// The table of retired devices is bounded. When it is full, an entry gives way and its horizon
// becomes a floor for devices that have no entry, so forgetting a device does not make its spent
// identities usable again.
TEST(WorkspaceCommandLedger, RetiredDevicesBeyondTheTableFoldIntoTheFloor) {
  wc::RetiredIdentities retired;
  // Fills the table exactly, with d0 at 1000, d1 at 1001 and so on, so d0 has the lowest horizon.
  for (std::size_t i = 0; i < wc::max_retired_devices; ++i) retired.retire("p", "d" + std::to_string(i), 1000 + i);
  retired.retire("p", "d0", 999);
  EXPECT_EQ(retired.horizon("p", "d0"), 1000u) << "a lower deadline never lowers the horizon";
  // Nothing has been folded yet, so a device without an entry has no horizon.
  EXPECT_EQ(retired.horizon("p", "unknown"), 0u);
  // One device too many: d0's entry makes room and the floor rises from 0 to 1000.
  retired.retire("p", "new", 9000);
  EXPECT_EQ(retired.devices.size(), wc::max_retired_devices);
  struct Case {
    std::string device;
    std::uint64_t horizon;
  };
  // d0 still reads 1000, now from the floor, and an unknown device reads 1000 as well: it may lose
  // identities it never used, but no spent one comes back. Devices with an entry keep their own
  // value.
  const std::vector<Case> cases = {{"d0", 1000}, {"unknown", 1000}, {"d1", 1001}, {"new", 9000}};
  for (const Case& c : cases) EXPECT_EQ(retired.horizon("p", c.device), c.horizon) << c.device;

  ManagerSnapshot s = small_state();
  s.remote_command_horizons = retired;
  ASSERT_TRUE(s.validate()) << s.validate().error();
  // The entries and the floor must both survive the file, or a restart would lower the horizons.
  auto reread = read_snapshot(*base::json::to_pretty(s));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->remote_command_horizons, retired);
  // The added entry repeats a device and also exceeds the table's bound, so the whole state is
  // refused.
  s.remote_command_horizons.devices.push_back(retired.devices[3]);
  ASSERT_FALSE(s.validate());
  EXPECT_EQ(s.validate().error(), "Invalid remote command ledger");
}

// Starts from a stored receipt with a plain digest for withheld input. The repeat must be
// recognised by that digest, and afterwards the receipt must carry the keyed one.
TEST(WorkspaceCommandLedger, ALedgerStoredWithPlainDigestsLoadsAndIsSealedByTheNextCommand) {
  auto folder = base::fs::TempFolder::create("ledger-plain");
  ASSERT_TRUE(folder) << folder.error();
  const std::filesystem::path path = folder->path() / "manager-state.json";
  ManagerSnapshot s = small_state();
  // Terminal input is withheld from the ledger, so `accept` stores a keyed digest for it, which
  // the test then replaces.
  const wc::Command typed = command(
      action_of(R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[104,117,110,116,101,114,50,13]}})"),
      id_at(now_ms + 60'000, "typed"));
  ASSERT_TRUE(wc::accept(s, context(), typed, now_ms, true, ledger_key()));
  // As stored before digests were keyed, in a document without retired identities.
  const std::string plain = *wc::digest(typed);
  s.remote_commands.edit(0).digest = plain;
  ASSERT_TRUE(manager_store::write_snapshot(path, s));
  // The bound of 1 << 24 is 16 MiB, ample for this small state.
  const std::string before = *base::fs::read_bounded(path, 1 << 24);
  // These two make sure the setup is what it claims to be: the plain digest really is in the file,
  // and an empty set of retired identities is not written at all.
  ASSERT_NE(before.find(plain), std::string::npos);
  ASSERT_EQ(before.find("remote_command_horizons"), std::string::npos);

  auto loaded = manager_store::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // Validation on load let the plain digest through, because a withheld digest cannot be
  // recomputed. Here the repeat matches it and replaces it in the loaded state.
  auto repeat = wc::accept(*loaded, context(), typed, now_ms + 1, true, ledger_key());
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(repeat->digest, *wc::receipt_digest(typed, ledger_key()));
  EXPECT_EQ(loaded->remote_commands.size(), 1u) << "a repeat, not a new command";
  ASSERT_TRUE(manager_store::write_snapshot(path, *loaded));
  // After the next save the plain digest is gone from the file too, and not just from the receipt
  // in memory.
  EXPECT_EQ(base::fs::read_bounded(path, 1 << 24)->find(plain), std::string::npos);
}

// Breaks one rule of a valid ledger at a time. Entry 0 is a receipt stored whole, entry 1 an
// approval whose choice was withheld, and many rules treat the two differently.
TEST(WorkspaceCommandLedger, ValidationRefusesABrokenLedger) {
  const std::string invalid = "Invalid remote command ledger";
  ManagerSnapshot base_state = small_state();
  ASSERT_TRUE(wc::accept(base_state, context(), command(wc::ArchiveCompleted{}), now_ms, true, ledger_key()));
  ASSERT_TRUE(wc::accept(base_state, context(),
                         command(action_of(R"({"operation":"approval","agent":200,"generation":1,"request":"q","binding":"b","choice":"yes"})"),
                                 id_at(now_ms + 60'000, "secret")),
                         now_ms, true, ledger_key()));
  struct Case {
    std::string name;
    // The ledger alone is handed to a row, so the rest of the state stays valid and a refusal must
    // come from the receipts.
    std::function<void(SharedList<wc::Receipt>&)> change;
    std::string result;
  };
  // The digest of entry 0 is recomputed from its command, so zeros are refused. That of entry 1
  // cannot be, so even "anything" passes; in return its choice must be empty and it may not claim
  // to be retained. A detail may have 8192 bytes and not one more. Too many receipts get a
  // sentence of their own.
  const std::vector<Case> cases = {
      {"as accepted", [](auto&) {}, ""},
      {"id differs from its command's", [](auto& l) { l.edit(0).id = "other"; }, invalid},
      {"digest differs", [](auto& l) { l.edit(0).digest = std::string(64, '0'); }, invalid},
      {"retained but redacted", [](auto& l) { l.edit(1).payload_retained = true; }, invalid},
      {"not retained on a message",
       [](auto& l) {
         // A message is a kind that is stored whole, so a receipt that says its payload was
         // withheld contradicts itself.
         l.edit(0).command.action = wc::Message{AgentId(200), 1, "x"};
         l.edit(0).payload_retained = false;
       },
       invalid},
      {"redacted approval with a choice", [](auto& l) { std::get<wc::Approval>(l.edit(1).command.action).choice = "y"; },
       invalid},
      {"redacted digest is not recomputed", [](auto& l) { l.edit(1).digest = "anything"; }, ""},
      {"detail of 8192 bytes", [](auto& l) { l.edit(0).detail = std::string(8192, 'd'); }, ""},
      {"detail of 8193 bytes", [](auto& l) { l.edit(0).detail = std::string(8193, 'd'); }, invalid},
      {"a repeated identity", [](auto& l) { l.push_back(l[0]); }, invalid},
      {"4097 receipts", [](auto& l) { while (l.size() < 4097) l.push_back(manager_samples::remote_receipt(l.size(), 1)); },
       "Remote command ledger capacity exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits are made on a copy, so `base_state` must stay untouched for the next row.
    ManagerSnapshot s = base_state;
    c.change(s.remote_commands);
    auto valid = s.validate();
    EXPECT_EQ(valid ? "" : valid.error(), c.result);
    // The file of such a state is refused whole when read back.
    if (!c.result.empty()) {
      // Either step may be the one that refuses, reading the text or validating the result; what
      // counts is that such a state does not get through both.
      auto reread = read_snapshot(*base::json::to_pretty(s));
      EXPECT_TRUE(!reread || !reread->validate());
    }
  }
}

// `validate_against` takes a state already known to be valid and uses it to judge a later one. The
// cases are an added receipt, a broken added one, a repeated one and one edited in place.
TEST(WorkspaceCommandLedger, AValidatedLedgerIsCheckedAgainOnlyWhereItChanged) {
  ManagerSnapshot known = small_state();
  for (std::size_t i = 0; i < 3; ++i) known.remote_commands.push_back(manager_samples::remote_receipt(i, 1));
  ASSERT_TRUE(known.validate());
  ManagerSnapshot grown = known;
  grown.remote_commands.push_back(manager_samples::remote_receipt(3, 1));
  EXPECT_TRUE(grown.validate_against(known));
  ManagerSnapshot broken = grown;
  // The first three receipts are still those of `known`; just the added one is wrong, so it has to
  // be checked by itself.
  broken.remote_commands.edit(3).digest = std::string(64, '0');
  ASSERT_FALSE(broken.validate_against(known));
  EXPECT_EQ(broken.validate_against(known).error(), "Invalid remote command ledger");
  ManagerSnapshot repeated = known;
  // The receipt is valid taken alone and unchanged, so only a comparison of identities across the
  // whole list can find the fault.
  repeated.remote_commands.push_back(known.remote_commands[0]);
  ASSERT_FALSE(repeated.validate_against(known)) << "a repeated identity is found among shared receipts too";
  ManagerSnapshot edited = known;
  edited.remote_commands.edit(1).command.id = "cmd-1";
  // The command changes while the digest stays as it was, so the receipt no longer matches itself.
  // Its identity occurs in `known`, which must not be enough to skip it.
  std::get<wc::TaskField>(edited.remote_commands.edit(1).command.action).task = 99;
  ASSERT_FALSE(edited.validate_against(known)) << "an edited receipt is hashed again";
}

// The outcome and detail of a receipt as one line.
std::string line(const wc::Receipt& r) {
  return std::string(base::json::enum_text(r.outcome)) + ": " + r.detail;
}

// Accepts each action, dispatches it, and checks the receipt, the effect on the state and a second
// dispatch.
TEST(WorkspaceCommandDispatch, DomainActionsHostOperationsAndRefusals) {
  struct Case {
    std::string name;
    std::string action;
    std::string result;  // outcome and detail of the receipt
    // Together with `authority` this is handed to the dispatch and not to the acceptance, so a row
    // can model rights that were lost between the two.
    bool remote_administration = true;
    bool authority = true;
    // For rows whose effect goes beyond the receipt; by default it checks nothing.
    std::function<void(const ManagerSnapshot&, const wc::Receipt&)> check = [](const auto&, const auto&) {};
  };
  // Results are compared as prefixes, so "completed: " alone accepts whatever detail the manager
  // command gives. A pause must name both manager roles, 100 and 101; a list with just one is
  // stale and fails. Retiring an agent and changing a plan's status end as executing, since the
  // host still has to carry them out.
  const std::vector<Case> cases = {
      {"archive", R"({"operation":"archive_completed"})", "completed: Host archived completed tasks and deliveries"},
      {"pause", R"({"operation":"pause_workspace","roles":[[100,1],[101,1]]})",
       "completed: Workspace manager dispatch paused"},
      {"pause with stale roles", R"({"operation":"pause_workspace","roles":[[100,1]]})",
       "failed: Workspace manager roles changed; refresh before pausing"},
      {"delivery gone", R"({"operation":"delivery","delivery":500,"expected_state":"queued","retry":false,"reason":""})",
       "refused: Target is outside the admitted workspace or changed generation"},
      {"launch", R"({"operation":"cancel_launch","launch":40})", "completed: Queued host launch cancelled"},
      {"message to a worker", R"({"operation":"message","agent":200,"generation":1,"text":"hello"})",
       "queued: Message queued on the host; provider completion is separate", true, true,
       [](const ManagerSnapshot& s, const wc::Receipt& r) {
         // The binding ties the receipt to the delivery made for it. It is what `prompt_pending`
         // later follows to see whether the message still waits.
         ASSERT_TRUE(r.prompt_binding);
         EXPECT_EQ(*r.prompt_binding, "delivery-" + std::to_string(s.deliveries.back().id));
         EXPECT_EQ(s.deliveries.back().payload, "hello");
         EXPECT_TRUE(wc::prompt_pending(r, s));
       }},
      {"message to a manager", R"({"operation":"message","agent":100,"generation":1,"text":"plan the week"})",
       "queued: Message queued on the host; provider completion is separate", true, true,
       [](const ManagerSnapshot& s, const wc::Receipt& r) {
         // A manager gets no direct delivery for the message: it is stored as a pending event, and
         // the binding names that event.
         EXPECT_EQ(*r.prompt_binding, "event-" + std::to_string(s.pending_events.back().id));
         EXPECT_EQ(s.pending_events.back().summary, "User instruction: plan the week");
       }},
      {"blank message to a manager", R"({"operation":"message","agent":100,"generation":1,"text":"  "})",
       "failed: Manager instructions must contain 1–48 KiB; leave room for the task snapshot", true, true,
       [](const ManagerSnapshot&, const wc::Receipt& r) { EXPECT_FALSE(r.prompt_binding); }},
      {"manager command", R"({"operation":"manager","command":{"op":"cancel_task","task_id":50,"expected_task_revision":2,"reason":"r","recorded_at":5}})",
       "completed: ", true, true, [](const ManagerSnapshot& s, const wc::Receipt&) {
         // The command carried 5 as its time of recording. The host replaces it with its own clock
         // in seconds: (`now_ms` + 5) / 1000 is 1,700,000,000, the same as `now_ms` / 1000.
         EXPECT_EQ(s.find_task(ManagedTaskId(50))->cancellation->recorded_at, now_ms / 1000);
       }},
      {"role without a manager", R"({"operation":"role","scope":{"scope":"group","workspace_id":1,"group_id":10},"expected_revision":0,"agent":200})",
       "completed: Host role updated"},
      {"role running", R"({"operation":"role_running","agent":100,"expected_revision":1,"running":false})",
       "completed: Host role state updated"},
      {"host operation", R"({"operation":"retire_agent","agent":200,"generation":1})",
       "executing: Host operation awaiting observed result; recovery must not replay it"},
      {"plan status", R"({"operation":"manager","command":{"op":"plan_status","action":"complete","workspace_id":1,"name":"notes","expected_content_revision":"","expected_metadata_revision":0,"note":"","reason":"","waivers":[],"owner_group_id":null,"recorded_at":0}})",
       "executing: Host plan revision check pending"},
      {"administration off", R"({"operation":"archive_completed"})", "refused: Host workspace edits are disabled",
       false},
      {"authority lost", R"({"operation":"archive_completed"})", "refused: Remote authority expired or revoked", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = with_targets();
    const wc::Command sent = command(action_of(c.action));
    auto accepted = wc::accept(s, context(), sent, now_ms, true, ledger_key());
    ASSERT_TRUE(accepted) << accepted.error();
    // Removes delivery 500 for all rows. The row that names it was accepted while it existed, so
    // its refusal proves that targets are looked up again at dispatch.
    s.deliveries.clear();  // gone between acceptance and dispatch
    ManagerEngine engine = engine_over(s);
    const ManagerSnapshot before = engine.snapshot();
    auto receipt = wc::dispatch_domain(engine, context(), sent.id, now_ms + 5, c.authority, c.remote_administration);
    ASSERT_TRUE(receipt) << receipt.error();
    // `rfind` with position 0 matches only at the start, which makes this a test for a prefix.
    EXPECT_EQ(line(*receipt).rfind(c.result, 0), 0u) << line(*receipt);
    // The receipt returned and the one stored in the engine must agree, since a repeat is answered
    // from the stored one.
    EXPECT_EQ(*context().receipt(engine.snapshot(), sent.id), *receipt);
    EXPECT_TRUE(engine.snapshot().validate()) << engine.snapshot().validate().error();
    // For a host operation the dispatch merely marks the receipt, and a refusal or failure must
    // have no effect. In these cases the rest of the state has to stay as it was.
    if (!wc::is_domain_action(sent.action) || receipt->outcome == wc::Outcome::Refused ||
        receipt->outcome == wc::Outcome::Failed) {
      ManagerSnapshot unchanged = engine.snapshot();
      // The old receipts are put back before comparing, so the one permitted difference drops out
      // and any other shows.
      unchanged.remote_commands = before.remote_commands;
      EXPECT_EQ(compact(unchanged), compact(before)) << "nothing but the receipt changed";
    }
    c.check(engine.snapshot(), *receipt);
    // Dispatched at most once: a repeat returns the receipt as it stands and changes nothing.
    const std::string after = compact(engine.snapshot());
    // Authority and administration are both granted this time, even for the rows that lacked them.
    // A refusal is final: regaining the rights does not run the command later.
    auto again = wc::dispatch_domain(engine, context(), sent.id, now_ms + 6, true, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *receipt);
    EXPECT_EQ(compact(engine.snapshot()), after);
  }
  // Dispatch works from stored receipts, so an identity that was never accepted gives an error and
  // not a receipt.
  ManagerEngine engine = engine_over(small_state());
  auto unknown = wc::dispatch_domain(engine, context(), "1-x", now_ms, true, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown command");
}

// The second half of a host operation: the dispatch leaves it executing, the host acts, and
// `finish_external` records what it observed.
TEST(WorkspaceCommandDispatch, HostOperationsAreCompletedOnceWithTheirObservedResult) {
  struct Case {
    std::string action;
    // Either the text of a success or an `EffectFailure`, which says whether the operation was
    // refused or its effect is uncertain.
    wc::ExternalResult result;
    std::string receipt;
  };
  // "é" takes two bytes in UTF-8, so the text has 8191 + 2 = 8193 bytes. Cutting it at the limit
  // of 8192 would split the character, so 8191 bytes must remain.
  const std::string long_detail = std::string(8191, 'x') + "é";  // 8193 bytes, the last character cut whole
  // What a success means depends on the action. Starting an agent, opening a saved one and
  // creating a session have merely begun, so they become queued; removing, disabling and
  // completing a plan are finished, so they become completed. The same `saved_agent` action goes
  // either way by its `remove` flag.
  const std::vector<Case> cases = {
      {R"({"operation":"start_agent","group":10,"provider":"codex","expected_revision":""})", "Agent start queued",
       "queued: Agent start queued"},
      {R"({"operation":"delete_workspace","expected_revision":""})", "Workspace removed", "completed: Workspace removed"},
      {R"({"operation":"saved_agent","agent":200,"expected_profile":"","remove":true})", "Removed",
       "completed: Removed"},
      {R"({"operation":"saved_agent","agent":200,"expected_profile":"","remove":false})", "Opening", "queued: Opening"},
      {R"({"operation":"provider_session","agent":200,"generation":1,"expected_revision":"","action":{"action":"create","model":"","allow_edits":false,"coordination":true}})",
       "Creating", "queued: Creating"},
      {R"({"operation":"provider_session","agent":200,"generation":1,"expected_revision":"","action":{"action":"disable_coordination"}})",
       "Off", "completed: Off"},
      {R"({"operation":"manager","command":{"op":"plan_status","action":"complete","workspace_id":1,"name":"notes","expected_content_revision":"","expected_metadata_revision":0,"note":"","reason":"","waivers":[],"owner_group_id":null,"recorded_at":0}})",
       "Plan completed", "completed: Plan completed"},
      {R"({"operation":"retire_agent","agent":200,"generation":1})", wc::EffectFailure::refused(""), "refused: "},
      {R"({"operation":"retire_agent","agent":200,"generation":1})", wc::EffectFailure::uncertain("Maybe"),
       "uncertain: Maybe"},
      {R"({"operation":"retire_agent","agent":200,"generation":1})", long_detail,
       "completed: " + std::string(8191, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ManagerSnapshot s = small_state();
    const wc::Command sent = command(action_of(c.action));
    ASSERT_TRUE(wc::accept(s, context(), sent, now_ms, true, ledger_key()));
    ManagerEngine engine = engine_over(s);
    auto dispatched = wc::dispatch_domain(engine, context(), sent.id, now_ms, true, true);
    ASSERT_TRUE(dispatched) << dispatched.error();
    // A precondition of the next step: `finish_external` accepts a result just for a command that
    // is executing.
    ASSERT_EQ(dispatched->outcome, wc::Outcome::Executing);
    // The result is recorded in a copy of the engine's state, so the engine itself still shows the
    // command as executing.
    ManagerSnapshot live = engine.snapshot();
    ASSERT_TRUE(wc::finish_external(live, context(), sent.id, c.result));
    const wc::Receipt& done = *context().receipt(live, sent.id);
    EXPECT_EQ(line(done), c.receipt);
    EXPECT_TRUE(live.validate()) << live.validate().error();
    // A second report changes nothing.
    auto second = wc::finish_external(live, context(), sent.id, std::string("again"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Command is not awaiting an external result");
    EXPECT_EQ(line(*context().receipt(live, sent.id)), c.receipt);
  }
  ManagerSnapshot s = small_state();
  auto unknown = wc::finish_external(s, context(), "1-x", std::string("done"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown command");
}

// Three views of a receipt: the reply to its sender, the identity of its row, and whether its
// prompt still waits in a given state.
TEST(WorkspaceCommandReceipts, RepliesRowIdentitiesAndPendingPrompts) {
  wc::Receipt r = manager_samples::remote_receipt(0, 1);
  r.outcome = wc::Outcome::Completed;
  r.detail = "Host archived completed tasks and deliveries";
  // A reply carries the identity, the outcome and the detail; the stored command and its digest
  // are not part of it.
  EXPECT_EQ(wc::reply(r), (wc::CommandReceiptReply{r.id, wc::Outcome::Completed, r.detail}));
  const std::string row = wc::prompt_row_id(r);
  // "remote-" has 7 characters and the SHA-256 in hexadecimal 64, together 71.
  EXPECT_EQ(row.size(), 71u);
  EXPECT_EQ(row, "remote-" + base::sha256_hex(R"(["account-7","device-0",1,"laptop-workspace","cmd-0"])"));
  wc::Receipt other = r;
  // The device is part of the hashed text, so equal command identities from two devices still get
  // separate rows.
  other.device = "device-1";
  EXPECT_NE(wc::prompt_row_id(other), row);

  ManagerSnapshot s = small_state();
  // The numbers are chosen to overlap: a comparison by prefix or substring would confuse 7 with 70
  // or 17, or find 1 inside 17. Delivery 7 is queued and comes first, so the rows below reach it
  // as entry 0.
  for (std::uint64_t id : {7, 70, 17}) s.deliveries.push_back(delivery_to_200(id, id == 7 ? DeliveryState::Queued : DeliveryState::Sent));
  PendingManagerEvent event;
  event.id = 3;
  event.manager_id = AgentId(100);
  s.pending_events.push_back(event);
  EXPECT_FALSE(wc::prompt_pending(r, s)) << "no binding";
  struct Case {
    std::string binding;
    std::function<void(ManagerSnapshot&)> change;
    bool pending;
  };
  // A delivery waits while it is queued or dispatching, and no longer once sent or cancelled. An
  // event waits until it is acknowledged. An unknown number or another prefix, as in "task-3",
  // counts as not waiting.
  const std::vector<Case> cases = {
      {"delivery-7", [](auto&) {}, true},
      {"delivery-7", [](auto& s) { s.deliveries.edit(0).state = DeliveryState::Dispatching; }, true},
      {"delivery-7", [](auto& s) { s.deliveries.edit(0).state = DeliveryState::Sent; }, false},
      {"delivery-7", [](auto& s) { s.deliveries.edit(0).state = DeliveryState::Cancelled; }, false},
      {"delivery-70", [](auto&) {}, false},
      {"delivery-1", [](auto&) {}, false},
      {"event-3", [](auto&) {}, true},
      {"event-3", [](auto& s) { s.pending_events.edit(0).acknowledged = true; }, false},
      {"event-3",
       [](auto& s) {
         // An acknowledged event is not the end if it was taken up in a control delivery. The
         // question then passes to that delivery, and number 7 is still queued, so the prompt
         // waits on.
         s.pending_events.edit(0).acknowledged = true;
         s.pending_events.edit(0).control_delivery_id = 7;
       },
       true},
      {"task-3", [](auto&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    // Rows alter a copy, while the receipt `r` is shared and gets a new binding each time.
    ManagerSnapshot changed = s;
    c.change(changed);
    r.prompt_binding = c.binding;
    EXPECT_EQ(wc::prompt_pending(r, changed), c.pending);
  }
}

// A person's message whose delivery the host's restart cancels never reaches its agent. The host
// writes its state with the real store and starts again from the file: the sender's receipt then
// says the message was cancelled, while a message that reached a provider turn, or that still
// waits as a manager's next instruction, stays queued.
TEST(WorkspaceCommandReceipts, ARestartThatCancelsAMessagesDeliveryTellsItsSender) {
  struct Case {
    std::string name;
    std::uint64_t agent;
    // What happened to the queued message before the host stopped.
    std::function<void(ManagerEngine&, const wc::Receipt&)> before_restart;
    wc::Outcome outcome;
  };
  // "delivery-" has nine characters, and the number follows. This suits receipts of messages to
  // workers; a manager's binding begins with "event-" and must not be passed here.
  auto delivery_id = [](const wc::Receipt& r) { return std::stoull(r.prompt_binding->substr(9)); };
  // Returns the step a row runs before the restart. The returned function captures by value,
  // because it is called long after `state`, a parameter of this one, has gone.
  auto set_state = [&](DeliveryState state) {
    return [=](ManagerEngine& engine, const wc::Receipt& r) {
      // The snapshot is changed outside the engine and then handed back, which lets a test set a
      // delivery state without a provider.
      ManagerSnapshot s = engine.snapshot();
      for (std::size_t i = 0; i < s.deliveries.size(); ++i)
        if (s.deliveries[i].id == delivery_id(r)) s.deliveries.edit(i).state = state;
      ASSERT_TRUE(engine.replace_snapshot(std::move(s)));
    };
  };
  // What decides is whether a provider turn had the message. Queued and Sent deliveries are
  // cancelled by the restart and fail the receipt, while an Accepted one stays queued. A manager's
  // event waits without a delivery and so survives, unless it was already tied to a control
  // delivery, which is cancelled like the others.
  const std::vector<Case> cases = {
      {"queued for a worker", 200, [](auto&, const auto&) {}, wc::Outcome::Failed},
      {"handed to a worker's provider", 200, set_state(DeliveryState::Sent), wc::Outcome::Failed},
      {"taken up in a worker's turn", 200, set_state(DeliveryState::Accepted), wc::Outcome::Queued},
      {"a manager's next instruction", 100, [](auto&, const auto&) {}, wc::Outcome::Queued},
      {"taken up in a manager's turn that never started", 100,
       [](ManagerEngine& engine, const wc::Receipt& r) {
         // Stands for the manager's turn that takes up the event. It is queued but never handed
         // on, so the restart will cancel it.
         auto control = engine.queue_delivery(WorkspaceId(1), AgentId(100), std::nullopt, 0, DeliveryKind::Control, "turn");
         ASSERT_TRUE(control) << control.error();
         ManagerSnapshot s = engine.snapshot();
         for (std::size_t i = 0; i < s.pending_events.size(); ++i) {
           // Finds the event this row's message created; the other manager row has its own event
           // in the same state, which must stay unacknowledged.
           if ("event-" + std::to_string(s.pending_events[i].id) != *r.prompt_binding) continue;
           s.pending_events.edit(i).acknowledged = true;
           s.pending_events.edit(i).control_delivery_id = *control;
         }
         ASSERT_TRUE(engine.replace_snapshot(std::move(s)));
       },
       wc::Outcome::Failed},
  };
  // All rows share one state, one engine and one restart, so the restart has to tell their
  // messages apart.
  ManagerSnapshot s = small_state();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Doubled braces are literal braces to `fmt`; the two single pairs take the agent and the row
    // number.
    const std::string text = fmt::format(R"({{"operation":"message","agent":{},"generation":1,"text":"note {}"}})",
                                         cases[i].agent, i);
    // The row number is padded with zeros to 32 digits, so each row has an identity of its own
    // that can be looked up again after the restart.
    ids.push_back(id_at(now_ms + 60'000, fmt::format("{:032}", i)));
    ASSERT_TRUE(wc::accept(s, context(), command(action_of(text), ids.back()), now_ms, true, ledger_key()));
  }
  ManagerEngine engine = engine_over(s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto queued = wc::dispatch_domain(engine, context(), ids[i], now_ms, true, true);
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_EQ(queued->outcome, wc::Outcome::Queued);
    cases[i].before_restart(engine, *queued);
  }

  auto folder = base::fs::TempFolder::create("restart-receipts");
  ASSERT_TRUE(folder) << folder.error();
  const std::filesystem::path path = *folder / std::string(manager_store::state_file_name);
  {
    // The store lives in a block of its own, so it is closed before the file is read back, as when
    // a host has stopped.
    manager_store::ManagerStore store = manager_store::ManagerStore::start(path);
    ASSERT_TRUE(store.commit(engine.snapshot()));
    // `commit` hands the state over and the write is acknowledged later. Reading the file before
    // this acknowledgement could find no state in it. One commit gives one acknowledgement.
    const auto acks = store.wait_for_pending(std::chrono::seconds(60));
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_TRUE(acks[0].outcome) << acks[0].outcome.error();
  }
  // Started again from the file, and once more from what the first start saved.
  auto restarted = manager_store::load(path);
  ASSERT_TRUE(restarted) << restarted.error();
  // The corrected state is saved and loaded a second time, because a receipt settled by the first
  // start must not change again at the next.
  ASSERT_TRUE(manager_store::write_snapshot(path, *restarted));
  auto again = manager_store::load(path);
  ASSERT_TRUE(again) << again.error();
  for (const ManagerSnapshot* after : {&*restarted, &*again}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const wc::Receipt& receipt = *context().receipt(*after, ids[i]);
      EXPECT_EQ(receipt.outcome, cases[i].outcome);
      // The outcome alone would not tell the sender what to do; the detail says that the message
      // was lost and can be sent again. Rows that stay queued must keep the sentence the dispatch
      // gave them.
      if (cases[i].outcome == wc::Outcome::Failed)
        EXPECT_EQ(receipt.detail,
                  "Message cancelled: the host restarted before it reached the agent; send it again if it is still "
                  "needed");
      else
        EXPECT_EQ(receipt.detail, "Message queued on the host; provider completion is separate");
    }
  }
}

// An edit names the text it was based on and is refused when the stored text differs, so two
// people editing at once cannot overwrite each other unnoticed.
TEST(WorkspaceCommands, TerminalActivityIsACompareAndSet) {
  std::string activity = "building";
  // Wrong in two ways, since 200 characters also exceed the limit. The sentence shows that the
  // comparison comes before the length.
  auto stale = wc::update_terminal_activity(activity, "other", std::string(200, 'x'));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Terminal activity changed; reload before editing");
  std::string emoji;
  // Each emoji takes four bytes in UTF-8, so the text has 120 characters in 480 bytes. That it is
  // accepted proves the limit counts characters and not bytes.
  for (int i = 0; i < 120; ++i) emoji += "😀";
  EXPECT_TRUE(wc::update_terminal_activity(activity, "building", emoji));
  EXPECT_EQ(activity, emoji);
  // The expected text is right this time, so the refusal is about the length alone: 121
  // characters.
  auto long_text = wc::update_terminal_activity(activity, emoji, emoji + "😀");
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), "Terminal activity is limited to 120 characters");
  EXPECT_EQ(activity, emoji);
  // An empty text is a valid value and clears the activity.
  EXPECT_TRUE(wc::update_terminal_activity(activity, emoji, ""));
  EXPECT_EQ(activity, "");
}

}  // namespace

}  // namespace workspace_command_pipeline_test
