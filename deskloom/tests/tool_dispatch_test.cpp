// The agents' tool calls: receipts and their replay, the answers built after the save, and the
// dispatcher end to end with real agent processes over their real bridges: an ACP agent that
// calls the bridge from its own process, a terminal whose script runs the shell tool client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <csignal>

#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/image.hpp"
#include "base/process/process.hpp"
#include "bridge_harness_support.hpp"
#include "deskloom_test_support.hpp"
#include "local_tools/local_tools.hpp"
#include "manager_store/store.hpp"
#include "manager_tools/collaboration.hpp"
#include "manager_tools/replies.hpp"
#include "manager_tools/tool_call.hpp"
#include "other_user.hpp"
#include "plans/plans.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace tool_dispatch_test {

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using manager::AgentId;
using manager::ReceiptClass;
using manager_tools::ToolCallRef;

// Parses a literal for the tests below. A text that does not parse records a non-fatal failure
// with the text in it and yields a default Value, so the calling test runs on and may report
// further mismatches after the first.
Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

// --- receipts ---

TEST(ToolReceipts, CanonicalTextSortsKeysAtEveryDepthAndKeepsNumberForms) {
  // The two values hold the same data with their keys in a different order, at the top level,
  // inside "a" and inside the object in the array, and with different white space. Equal digests
  // therefore show that neither order nor spacing counts, while the order of array elements is not
  // put to the test here.
  const Value a = json(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":"x"}})");
  const Value b = json(R"({ "a" : {"c":"x","d":[{"y":2,"z":1}]}, "b":1 })");
  // The canonical text is a two-element array of tool name and arguments. The call ID "c1" does
  // not appear in it, so two calls with different IDs but the same tool and arguments have the
  // same text and digest. The replay check depends on this: the ID finds the receipt, and the text
  // tells whether it is the same request.
  EXPECT_EQ(manager_tools::canonical_text({"c1", "deskloom_task", a}), R"(["deskloom_task",{"a":{"c":"x","d":[{"y":2,"z":1}]},"b":1}])");
  EXPECT_EQ(manager_tools::canonical_digest({"c1", "deskloom_task", a}), manager_tools::canonical_digest({"c1", "deskloom_task", b}));
  // 1 and 1.0 are equal as numbers but written differently, and the digest follows the written
  // form. A retry that rewrites 1 as 1.0 therefore counts as another request and not as a replay.
  const Value one = json(R"({"n":1})");
  const Value one_point_oh = json(R"({"n":1.0})");
  EXPECT_NE(manager_tools::canonical_digest({"c1", "deskloom_task", one}),
            manager_tools::canonical_digest({"c1", "deskloom_task", one_point_oh}));
  // A call_id inside the arguments is ordinary data and stays in the text. It is the call's own
  // ID, the first member of the ToolCallRef, that is left out.
  EXPECT_EQ(manager_tools::canonical_text({"c1", "deskloom_result", json(R"({"call_id":"c1"})")}),
            R"(["deskloom_result",{"call_id":"c1"}])");
}

// The decision looks at the tool and, for reports and plans, at the "operation" argument. Known
// reading operations go without a receipt. Whatever is not recognised as reading needs one: a
// report without an operation, or a plan whose operation is the number 7, falls on the side of the
// receipt, so a malformed call cannot slip past the journal.
TEST(ToolReceipts, WhichCallsNeedAReceipt) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    bool required;
  };
  const Case cases[] = {
      {"deskloom_inspect", "{}", false},
      {"deskloom_result", R"({"call_id":"x"})", false},
      {"deskloom_report", R"({"operation":"read_feedback"})", false},
      {"deskloom_report", R"({"operation":"submit"})", true},
      {"deskloom_report", "{}", true},
      {"deskloom_plan", R"({"operation":"list"})", false},
      {"deskloom_plan", R"({"operation":"status"})", false},
      {"deskloom_plan", R"({"operation":"write"})", true},
      {"deskloom_plan", R"({"operation":7})", true},
      {"deskloom_task", "{}", true},
  };
  // The call ID is the same "id" in every row, since it has no part in the decision. The failure
  // text carries tool and arguments because one tool appears in several rows with different
  // results.
  for (const Case& c : cases) {
    const Value arguments = json(c.arguments);
    EXPECT_EQ(manager_tools::receipt_required({"id", c.tool, arguments}), c.required) << c.tool << " " << c.arguments;
  }
}

// Works on a ManagerSnapshot in memory, without an application, a file or a bridge. Each test gets
// a fresh snapshot with one agent and one receipt namespace, so receipts stored by one test are
// not seen by another.
class ReceiptJournal : public ::testing::Test {
 protected:
  // Receipts are kept under agent, namespace and call ID, so the namespace for the agent's session
  // has to exist before anything is stored. The assertion is fatal: when the namespace cannot be
  // made, the test body does not run with an empty name.
  void SetUp() override {
    auto made = snapshot.ensure_receipt_namespace(actor, "session-1");
    ASSERT_TRUE(made) << made.error();
    name = *made;
  }
  // Files a finished call as the journal would hold it. The ID to file under is passed apart from
  // the call's own, and since the canonical text leaves the call's ID out, the two may differ
  // without changing what a later replay is compared with. The body is JSON text, so a plain error
  // sentence has to come with its quotes.
  void store(std::string_view call_id, const ToolCallRef& call, ReceiptClass kind, std::string body) {
    manager_tools::remember_receipt(snapshot, actor, name, call_id, manager_tools::canonical_text(call), kind,
                                    std::move(body));
  }
  manager::ManagerSnapshot snapshot;
  AgentId actor{7};
  std::string name;
};

TEST_F(ReceiptJournal, PreflightRunsUnknownCallsAndReplaysKnownOnesByTheirClass) {
  const Value args = json(R"({"n":1})");
  const Value other = json(R"({"n":2})");
  // Three receipts for the same tool and arguments, one of each class. Their canonical texts are
  // equal, so what differs in the replays below comes from the class and the body alone.
  store("applied", {"applied", "deskloom_task", args}, ReceiptClass::Applied, R"({"status":"applied"})");
  store("failed", {"failed", "deskloom_task", args}, ReceiptClass::Failed, R"("Task not found")");
  store("unknown", {"unknown", "deskloom_task", args}, ReceiptClass::Uncertain, R"("outcome unknown: uncertain, effect may exist: x")");

  // A call ID without a receipt gives Run, the one outcome here that lets the tool execute. The
  // preflight itself stores nothing for "new".
  EXPECT_TRUE(std::holds_alternative<manager_tools::Run>(manager_tools::replay_preflight(snapshot, actor, name, {"new", "deskloom_task", args})));
  auto applied = manager_tools::replay_preflight(snapshot, actor, name, {"applied", "deskloom_task", args});
  ASSERT_TRUE(std::holds_alternative<manager_tools::Replayed>(applied));
  // An applied receipt replays as a success whose value is the parsed body, so the comparison is
  // between JSON values and not between texts.
  EXPECT_EQ(*std::get<manager_tools::Replayed>(applied).result, json(R"({"status":"applied"})"));
  auto failed = manager_tools::replay_preflight(snapshot, actor, name, {"failed", "deskloom_task", args});
  // A failed receipt replays as an error. The stored body is the JSON string "Task not found", and
  // the error is its content without the quotes.
  EXPECT_EQ(std::get<manager_tools::Replayed>(failed).result.error(), "Task not found");
  auto uncertain = manager_tools::replay_preflight(snapshot, actor, name, {"unknown", "deskloom_task", args});
  // An uncertain receipt also replays as an error, wrapped in a prefix and the advice to
  // reconcile. The stored sentence is kept whole, which is why "uncertain, effect may exist"
  // appears twice in the expected text. The call is not run again, since its first effect may
  // already be there.
  EXPECT_EQ(std::get<manager_tools::Replayed>(uncertain).result.error(),
            "uncertain, effect may exist: outcome unknown: uncertain, effect may exist: x; reconcile before retrying");
  // The ID is known but the arguments changed from n 1 to n 2. The result is Refused and not
  // Replayed: handing back the old answer would tell the agent that its new request had been
  // carried out.
  auto conflict = manager_tools::replay_preflight(snapshot, actor, name, {"applied", "deskloom_task", other});
  EXPECT_EQ(std::get<manager_tools::Refused>(conflict).sentence,
            "refused, no effect: conflicting replay of a Deskloom tool call");
  // The same call ID in another namespace is another call.
  auto second = snapshot.ensure_receipt_namespace(actor, "session-2");
  // The arguments here are the ones that conflicted a moment ago under the first namespace. Run as
  // the outcome shows that the lookup is bound to the namespace, so a new session may reuse the
  // IDs of an old one.
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<manager_tools::Run>(
      manager_tools::replay_preflight(snapshot, actor, *second, {"applied", "deskloom_task", other})));
}

// Receipts are bounded in number, and an old one shrinks to a tombstone that keeps its class but
// loses its body. The tombstone still stops a second execution, which is the reason it is kept at
// all.
TEST_F(ReceiptJournal, AnEvictedReceiptReplaysWithoutItsBody) {
  const Value args = json("{}");
  store("first", {"first", "deskloom_task", args}, ReceiptClass::Failed, R"("No")");
  // With "first" this makes 257 receipts in one namespace, enough to evict the oldest body. The
  // loop files them under different IDs although the call inside says "x" each time.
  for (int i = 0; i < 256; ++i) store("later-" + std::to_string(i), {"x", "deskloom_task", args}, ReceiptClass::Applied, "{}");
  ASSERT_TRUE(snapshot.receipt(actor, name, "first").tombstone);
  auto replay = manager_tools::replay_preflight(snapshot, actor, name, {"first", "deskloom_task", args});
  const auto& result = std::get<manager_tools::Replayed>(replay).result;
  ASSERT_FALSE(result);
  // The original sentence "No" is gone, so the error is a JSON object that tells the agent what is
  // still known: the class, that nothing was run again, and the receipt's full ID, built as
  // "native:", the namespace, a colon and the call ID.
  EXPECT_EQ(json(result.error()), json(R"({"body_unavailable":true,"class":"failed","detail":"Known call was not re-executed","receipt_id":"native:)" + name + R"(:first"})"));
  // Reading the evicted receipt through receipt_value succeeds, unlike the replay above. The
  // caller asked about the receipt and not for the call's result, so a tombstone is a valid answer
  // with its own detail sentence.
  auto read = manager_tools::receipt_value(snapshot, actor, name, json(R"({"call_id":"first"})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("detail"), "Receipt body was evicted; this tombstone prevents replay.");
}

TEST_F(ReceiptJournal, ResultPagesStopAtCharacterBoundaries) {
  // "é" is two bytes and "€" three: the body is "aé€b" between its quotes.
  const std::string body = "\"a\xC3\xA9\xE2\x82\xAC" "b\"";
  // The body is nine bytes long: the quote at 0, "a" at 1, the two bytes of "é" at 2 and 3, the
  // three of "€" at 4 to 6, "b" at 7 and the closing quote at 8. Offsets and limits below count
  // these bytes, not characters.
  store("c", {"c", "deskloom_task", json("{}")}, ReceiptClass::Failed, body);
  // The revision is the hash of the stored body. A reader sends it back with each later offset, so
  // pages of two different bodies cannot be joined by mistake.
  const std::string revision = manager::ManagerSnapshot::fnv64(body);
  auto page = [&](std::string arguments) { return manager_tools::receipt_value(snapshot, actor, name, json(arguments)); };

  // A limit of 0 is raised to 4, the length of the longest UTF-8 character, so that a page can
  // hold at least one whole character and reading moves on. Bytes 0 to 3 are the quote, "a" and
  // "é", which makes the next offset 4, just where "€" begins. Offset 0 needs no revision.
  auto first = page(R"({"call_id":"c","limit":0})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("effective_limit"), 4);
  EXPECT_EQ(first->at("content"), "\"a\xC3\xA9");
  EXPECT_EQ(first->at("next_offset"), 4);
  // Four bytes from offset 4 take the three of "€" and the one of "b", which leaves the closing
  // quote for a further page.
  auto second = page(R"({"call_id":"c","limit":4,"offset":4,"revision":")" + revision + "\"}");
  ASSERT_TRUE(second) << second.error();
  // The literal is split before "b" because b is a hexadecimal digit and would otherwise be read
  // as part of the escape \xAC. The body above is split for the same reason.
  EXPECT_EQ(second->at("content"), "\xE2\x82\xAC" "b");
  // An offset equal to the body's length, 9, is valid and gives an empty page with eof set and a
  // null next_offset. A reader that stopped exactly at the end thus gets a clear finish and not an
  // error; an offset beyond the end is refused below.
  auto last = page(R"({"call_id":"c","offset":)" + std::to_string(body.size()) + R"(,"revision":")" + revision + "\"}");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->at("content"), "");
  EXPECT_EQ(last->at("eof"), true);
  EXPECT_TRUE(last->at("next_offset").is_null());
  // A limit above the maximum is cut down to 32768 without an error, and a call that names no
  // limit gets 8192. Both bodies are far shorter, so effective_limit tells what was allowed and
  // not how much was returned.
  EXPECT_EQ(page(R"({"call_id":"c","limit":1000000})")->at("effective_limit"), 32768);
  EXPECT_EQ(page(R"({"call_id":"c"})")->at("effective_limit"), 8192);

  struct Refusal {
    std::string arguments;
    std::string_view sentence;
  };
  // Offset 3 is the second byte of "é" and 99 lies past the ninth byte, so both are refused
  // although their revision is right. Offset 1 is a character boundary, which leaves the absent or
  // wrong revision as the sole reason in the next two rows. The rest go wrong in the shape of the
  // arguments, the receipt's ID or the namespace.
  const Refusal refusals[] = {
      {R"({"call_id":"c","offset":3,"revision":")" + revision + "\"}", "Invalid receipt offset"},
      {R"({"call_id":"c","offset":99,"revision":")" + revision + "\"}", "Invalid receipt offset"},
      {R"({"call_id":"c","offset":1})", "Receipt revision changed or is missing; restart at offset 0"},
      {R"({"call_id":"c","offset":1,"revision":"0000000000000000"})", "Receipt revision changed or is missing; restart at offset 0"},
      {R"({"call_id":"c","page":1})", "deskloom_result accepts call_id, namespace, offset, limit and revision"},
      {R"({"call_id":5})", "Supply call_id"},
      {R"([])", "deskloom_result expects an object"},
      {R"({"call_id":"missing"})", "Receipt not found in the calling namespace"},
      {R"({"call_id":"c","namespace":"ns-ffffffffffffffff"})", "Receipt namespace does not belong to the calling agent"},
  };
  for (const Refusal& r : refusals) {
    auto refused = page(r.arguments);
    ASSERT_FALSE(refused) << r.arguments;
    EXPECT_EQ(refused.error(), r.sentence) << r.arguments;
  }
}

// --- answers after the save ---

TEST_F(ReceiptJournal, OwnerReplyTable) {
  // The table runs owner_reply over one snapshot: its second argument is the storage error, empty
  // when the save went well, and its last is the outcome the tool returned. The reply is put
  // together from these and the receipt, and the rows show which of them wins when they disagree.
  const Value args = json(R"({"n":1})");
  const ToolCallRef call{"c1", "deskloom_task", args};
  store("c1", call, ReceiptClass::Applied, R"({"status":"applied"})");
  store("f1", {"f1", "deskloom_task", args}, ReceiptClass::Failed, R"("No")");
  const std::string id = "native:" + name + ":c1";
  // Makes a call that is waiting for its answer. The digest is that of the n 1 call whatever ID is
  // passed, so "gone" below differs from "c1" in having no receipt and not in its request. Rows
  // that need another digest build the HeldCall by hand.
  auto held = [&](std::string call_id, bool required, bool retired = false) {
    return manager_tools::HeldCall{actor, "session-1", std::move(call_id), manager_tools::canonical_digest(call), required,
                                   retired};
  };
  const manager_tools::ToolResult value = json(R"({"status":"applied"})");
  const manager_tools::ToolResult failure = base::fail(std::string("Refused here"));

  // A call that needs no receipt is answered from its value. Its receipt is empty and its digest
  // is the hash of the fixed word "read-only", not of the content, so such digests say nothing
  // about what was read.
  auto read_only = manager_tools::owner_reply(snapshot, "", held("r", false), value);
  EXPECT_EQ(read_only.class_, "applied");
  EXPECT_EQ(read_only.receipt, "");
  EXPECT_EQ(read_only.digest, manager::ManagerSnapshot::fnv64("read-only"));

  // The normal case: the save succeeded, a receipt with the same digest exists, and class, receipt
  // ID and result agree with it. total_bytes is the length of the body's text, 20 bytes for this
  // object.
  auto applied = manager_tools::owner_reply(snapshot, "", held("c1", true), value);
  EXPECT_EQ(applied.class_, "applied");
  EXPECT_EQ(applied.receipt, id);
  EXPECT_EQ(*applied.result, *value);
  EXPECT_EQ(applied.total_bytes, std::string(R"({"status":"applied"})").size());

  // The receipt is present in memory, as in the row before, but the storage error outranks it. An
  // effect that may not have reached the disk must not be reported as applied, since a restart
  // could lose both the effect and its receipt.
  auto storage = manager_tools::owner_reply(snapshot, "disk full", held("c1", true), value);
  EXPECT_EQ(storage.class_, "uncertain");
  EXPECT_EQ(*storage.body, "uncertain, effect may exist: durable receipt commit failed: disk full");

  // A receipt was required and none is found, so the answer is uncertain even though the tool
  // itself reported a failure. The digest is still the hash of the tool's own "Refused here",
  // while total_bytes, 55, is the length of the sentence sent in its place.
  auto missing = manager_tools::owner_reply(snapshot, "", held("gone", true), failure);
  EXPECT_EQ(missing.class_, "uncertain");
  EXPECT_EQ(*missing.body, "Effect may exist but its durable receipt is unavailable");
  EXPECT_EQ(missing.digest, manager::ManagerSnapshot::fnv64("Refused here"));
  EXPECT_EQ(missing.total_bytes, 55u);

  // Retirement of the namespace comes before a matching applied receipt: the same call that was
  // answered as applied two rows up is now refused as failed.
  auto retired = manager_tools::owner_reply(snapshot, "", held("c1", true, true), value);
  EXPECT_EQ(retired.class_, "failed");
  EXPECT_EQ(*retired.body, "refused, no effect: this durable call-ID namespace is permanently retired");

  // For a failed receipt the body sent is the failure in hand, "Refused here", and not the stored
  // "No". The receipt settles the class, and the tool's outcome supplies the words.
  auto failed = manager_tools::owner_reply(snapshot, "", {actor, "session-1", "f1", manager_tools::canonical_digest({"f1", "deskloom_task", args}), true, false}, failure);
  EXPECT_EQ(failed.class_, "failed");
  EXPECT_EQ(*failed.body, "Refused here");

  // The ID c1 has an applied receipt for n 1, while this call carries the digest of n 2. The class
  // must be failed and not the receipt's applied, or the agent would take its changed request as
  // done. The reply still names the receipt it collided with, and its digest is the hash of the
  // refusal.
  const Value changed = json(R"({"n":2})");
  auto conflict = manager_tools::owner_reply(
      snapshot, "", {actor, "session-1", "c1", manager_tools::canonical_digest({"c1", "deskloom_task", changed}), true, false},
      base::fail(std::string("refused, no effect: conflicting replay of a Deskloom tool call")));
  EXPECT_EQ(conflict.class_, "failed");
  EXPECT_EQ(conflict.receipt, id);
  EXPECT_EQ(conflict.digest, manager::ManagerSnapshot::fnv64("refused, no effect: conflicting replay of a Deskloom tool call"));

  // The receipt says applied and the digests match, but the outcome in hand is a failure. The
  // receipt decides the class, and because the value it stands for is not at hand the result says
  // that the body is unavailable inline, where the failure would contradict the class.
  auto unavailable = manager_tools::owner_reply(snapshot, "", held("c1", true), failure);
  EXPECT_EQ(unavailable.class_, "applied");
  EXPECT_EQ(unavailable.result->at("body_unavailable_inline"), true);
}

// The limit is exclusive: a text one byte below native_inline_limit is sent whole, and one of
// exactly that length is replaced by an object marked body_unavailable_inline. Both sizes are run
// so that an off-by-one change in the comparison shows.
TEST_F(ReceiptJournal, CodexAnswersAreInlineBelowTheirLimit) {
  for (std::size_t size : {manager_tools::native_inline_limit - 1, manager_tools::native_inline_limit}) {
    // A string value whose compact text is `size` bytes.
    const Value big(std::string(size - 2, 'x'));
    // The call ID contains the size, so the second round stores a new receipt and does not collide
    // with the first under the same arguments.
    const Value args = json(R"({"k":1})");
    const std::string call_id = "big-" + std::to_string(size);
    const ToolCallRef call{call_id, "deskloom_task", args};
    // The string has size minus 2 characters, and compact adds the two quotes, which brings the
    // stored body to exactly `size` bytes.
    store(call_id, call, ReceiptClass::Applied, manager_tools::compact(big));
    auto answer = manager_tools::native_after_durable_commit(snapshot, "", actor, "session-1", call, false, big);
    ASSERT_TRUE(answer);
    if (size < manager_tools::native_inline_limit) {
      EXPECT_TRUE(answer->is_string());
    } else {
      ASSERT_TRUE(answer->is_object());
      EXPECT_EQ(answer->at("body_unavailable_inline"), true);
    }
  }
  const Value args = json("{}");
  auto uncertain = manager_tools::native_after_durable_commit(snapshot, "broken", actor, "session-1", {"u", "deskloom_task", args},
                                                              false, json("{}"));
  // With a storage error the answer is an error whose text is itself a JSON object, so it has to
  // be parsed before its class can be read.
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(json(uncertain.error()).at("class"), "uncertain");
}

// --- end to end ---

class ToolDispatch : public deskloom_test::AppTest {
 protected:
  // An ACP agent whose process calls the bridge on each prompt, registered with the managers.
  conversation_view::ChatAgent& bridge_agent(bool manager_role) {
    // The order matters here. The settings are written before the application opens, and the
    // provider list is replaced before the agent starts, so that a Kiro start runs the Python
    // fixture in bridge mode and not whatever is installed on the machine.
    write_settings(two_workspaces());
    auto& app = open();
    drop_discovery();
    app.discovery.providers = {{deskloom::Provider::Kiro,
                      providers::Command{"/usr/bin/python3",
                                         {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "bridge"}}}};
    auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error();
    // The helper returns this reference into the fleet's list. Tests that start a second agent
    // keep an index or an ID in its place and fetch the agent anew, so they do not rely on the
    // reference while the list grows.
    conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
    EXPECT_TRUE(agent.bridge.has_value());
    // Starting returns before the session exists. The wait ends once the agent has a session, the
    // managers hold a receipt namespace for it and everything is saved, so a call made by the test
    // finds its namespace and meets no unrelated save still under way.
    EXPECT_TRUE(frames_until([&] {
      const auto session = agent.session_id();
      return session && app.managers.state().receipt_namespace_for_session(agent.id, *session) &&
             !app.managers.has_unsaved();
    })) << app.shell_state.status << " " << agent.error << " " << app.managers.storage_error();
    if (manager_role) {
      const manager::WorkspaceScope scope{app.settings().workspaces[0].id};
      // Being a manager and being a running one are two steps, and a failure of the first returns
      // before the second. A manager that is set but not running has its actions refused, as the
      // test with the paused manager shows.
      auto made = app.managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
        if (auto set = engine.set_manager(scope, agent.id, std::nullopt); !set) return set;
        return engine.set_manager_running(agent.id, true);
      });
      EXPECT_TRUE(made) << made.error();
      // Waits for the role itself to be saved. Tests that check has_unsaved or hold the writer
      // back then see the effect of their own call and not of this edit.
      EXPECT_TRUE(frames_until([&] { return !app.managers.has_unsaved(); }));
    }
    return agent;
  }

  std::filesystem::path state_path() const { return manager_store::manager_state_path().value(); }

  // Asks the agent's process to make one bridge call; its answer line becomes a reply.
  void call(conversation_view::ChatAgent& agent, std::string_view tool, std::string_view arguments,
            std::string_view request_id) {
    // The doubled braces are fmt's escapes for single ones. The arguments go in as raw JSON, while
    // tool and request ID are put between quotes without escaping, so callers pass plain words for
    // these. The state file's path travels along so that the agent's process can look for the
    // receipt on disk at the moment its answer arrives.
    const std::string text = fmt::format(R"({{"tool":"{}","arguments":{},"request_id":"{}","state":"{}"}})", tool,
                                         arguments, request_id, state_path().string());
    // The previous exchange's turn ends just after its answer is shown.
    ASSERT_TRUE(frames_until([&] { return agent.conversation && !agent.conversation->working(); }));
    // The assertions in this helper end the helper and not the test. A call that could not be sent
    // shows up again in the test as an answer that does not arrive.
    auto sent = agent.send_task(text);
    ASSERT_TRUE(sent) << sent.error();
  }

  // The bridge answers the agent reported, in order.
  std::vector<std::string> answers(const conversation_view::ChatAgent& agent) const {
    // An agent's messages also hold the prompts, so answers are recognised by their text. Bridge
    // failures count as answers too: a broken call then ends the wait in wait_answer at once and
    // is shown in the failure message, where it would otherwise run into the time limit.
    std::vector<std::string> found;
    for (const auto& [author, text] : agent.messages()) {
      if (text.find("receipt-on-disk=") != std::string::npos || text.find("bridge failure") != std::string::npos)
        found.push_back(text);
    }
    return found;
  }

  // `count` is the running number of the answer, starting at 1 and counted over the whole
  // conversation, not since the last call. A test therefore passes 1, 2, 3 for its successive
  // calls. After 40 seconds without it the failure is recorded and an empty string returned, on
  // which the searches for expected text fail in turn.
  std::string wait_answer(const conversation_view::ChatAgent& agent, std::size_t count) {
    EXPECT_TRUE(frames_until([&] { return answers(agent).size() >= count; }, 40s)) << app->shell_state.status;
    auto found = answers(agent);
    return found.size() >= count ? found[count - 1] : std::string();
  }

  // Builds the arguments of a create_task command for the first room of the first workspace. Apart
  // from the title the text is fixed, so two calls with the same title have the same digest and
  // count as the same request.
  std::string create_task(std::string_view title) const {
    return fmt::format(
        R"({{"command":{{"op":"create_task","title":"{}","description":"Parse the input","acceptance_criteria":"Tests pass","group_id":{},"dependencies":[]}}}})",
        title, app->settings().workspaces[0].group_ids[0].value);
  }

  // Counts in the managers' state in memory, which runs ahead of the file. A result of 1 says that
  // the transaction ran, not that it was saved; tests that care about the disk read the state file
  // as well.
  std::size_t tasks_titled(std::string_view title) const {
    std::size_t n = 0;
    for (const manager::ManagedTask& task : app->managers.state().tasks) n += task.title == title ? 1 : 0;
    return n;
  }

  // The application opened again on the same profile: the agent comes back in its provider
  // session with the created task on disk, retries "once-1" and is answered from its receipt.
  void retry_once_in_the_reopened_application(base::AgentId id) {
    auto& reopened = open();
    drop_discovery();
    reopened.discovery.providers = {{deskloom::Provider::Kiro,
                           providers::Command{"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_acp_server.py"),
                                                                   "--mode", "bridge"}}}};
    // The profile must repeat the old agent's ID and its provider session, because the receipt
    // namespace is found by these two. With either one changed, "once-1" would land in another
    // namespace and the task would be created a second time.
    storage::ConversationProfile kept;
    kept.agent_id = id;
    kept.name = "Returning";
    kept.provider = storage::StructuredProvider::Kiro;
    kept.workspace = 0;
    kept.workspace_id = reopened.settings().workspaces[0].id;
    kept.group = 0;
    kept.group_id = reopened.settings().workspaces[0].group_ids[0];
    kept.thread_id = "fixture-session-1";
    auto attached = reopened.structured_agents.attach_conversation_at(kept, false);
    ASSERT_TRUE(attached) << attached.error();
    conversation_view::ChatAgent& back = reopened.fleet.chat_agents.back();
    // Besides the session and its namespace this waits until the conversation is idle and
    // everything is saved, so that the retry below is the first thing the returned agent does.
    ASSERT_TRUE(frames_until([&] {
      const auto session = back.session_id();
      return back.acp() && session && reopened.managers.state().receipt_namespace_for_session(id, *session) &&
             !back.conversation->working() && !reopened.managers.has_unsaved();
    })) << reopened.shell_state.status << " " << back.error;
    // Checked before the retry as well as after it: the first count shows that the task came back
    // from the disk, the second that the retry added none. Without the first, a lost task created
    // anew by the retry would also end in a count of one.
    EXPECT_EQ(tasks_titled("Once only"), 1u);
    // Same title and same request ID as before the restart, so the digest matches the receipt and
    // the call is replayed. Any change to create_task's fixed text between the two calls would
    // turn this into a conflict.
    call(back, "deskloom_task", create_task("Once only"), "once-1");
    const std::string answer = wait_answer(back, 1);
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("receipt-on-disk=applied"), std::string::npos) << answer;
    EXPECT_EQ(tasks_titled("Once only"), 1u);
  }
};

TEST_F(ToolDispatch, AManagersTaskIsOnDiskBeforeItsAnswerLeaves) {
  conversation_view::ChatAgent& agent = bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  call(agent, "deskloom_task", create_task("Write the parser"), "task-1");
  // The transaction ran in this frame; the next frame's tick hands it to the writer, which is held
  // on the lock every write takes.
  ASSERT_TRUE(frames_until([&] { return tasks_titled("Write the parser") == 1; }))
      << app.managers.has_unsaved() << " " << agent.managed << " " << app.managers.storage_error() << " "
      << (answers(agent).empty() ? std::string() : answers(agent)[0]) << " " << app.shell_state.status;
  // The state's directory holds the lock file that the writer must take. While the test has it,
  // the save cannot finish, which makes the gap between transaction and save long enough to look
  // into.
  auto lock = base::fs::FileLock::open(state_path().parent_path() / "manager-state.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->lock_for(1s).value_or(false));
  // Thirty frames with at least 10 ms between them give an early answer some 300 ms to come out.
  // The frames have to run, since an application that stands still would send no answer for that
  // reason alone.
  for (int i = 0; i < 30; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  // The streamed part is evaluated only when the expectation fails, so answers(agent)[0] is not
  // reached while the list is empty.
  EXPECT_TRUE(answers(agent).empty()) << "answered before the task was saved: " << answers(agent)[0];
  EXPECT_TRUE(app.managers.has_unsaved());
  lock->unlock();
  // "receipt-on-disk=applied" is what the agent's process reports from the file, not what the
  // application says of itself. It shows that the receipt was saved by the time the answer reached
  // the agent.
  const std::string answer = wait_answer(agent, 1);
  EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find("receipt-on-disk=applied"), std::string::npos) << answer;
  // Reads at most 1 << 24 bytes, 16 MiB. The task's title in the file shows that task and receipt
  // went out together, not the receipt alone.
  auto on_disk = base::fs::read_bounded(state_path(), 1 << 24);
  ASSERT_TRUE(on_disk);
  EXPECT_NE(on_disk->find("Write the parser"), std::string::npos);

  // The same call again is answered from its receipt and creates nothing.
  call(agent, "deskloom_task", create_task("Write the parser"), "task-1");
  const std::string repeated = wait_answer(agent, 2);
  EXPECT_NE(repeated.find(R"("success":true)"), std::string::npos) << repeated;
  EXPECT_EQ(tasks_titled("Write the parser"), 1u);
  // The same call ID with other arguments is refused, and nothing runs.
  call(agent, "deskloom_task", create_task("Something else"), "task-1");
  const std::string conflict = wait_answer(agent, 3);
  EXPECT_NE(conflict.find("conflicting replay of a Deskloom tool call"), std::string::npos) << conflict;
  EXPECT_EQ(tasks_titled("Something else"), 0u);
}

TEST_F(ToolDispatch, ARefusalIsAnsweredOnlyOnceItsFailedReceiptIsSaved) {
  conversation_view::ChatAgent& agent = bridge_agent(true);
  // Pausing leaves the agent in its role, so the next call is refused for the pause and not for
  // want of a role.
  auto paused = app->managers.edit([&](manager::ManagerEngine& engine) { return engine.set_manager_running(agent.id, false); });
  ASSERT_TRUE(paused) << paused.error();
  call(agent, "deskloom_task", create_task("Not now"), "paused-1");
  const std::string answer = wait_answer(agent, 1);
  EXPECT_NE(answer.find("Manager is paused; resume it before performing actions"), std::string::npos) << answer;
  // A refusal changes no task, yet it has a receipt like an effect does, and its answer waits for
  // the save too. A retry under the same ID then gets the same refusal, even if the manager has
  // been resumed in the meantime.
  EXPECT_NE(answer.find("receipt-on-disk=failed"), std::string::npos) << answer;
  // Workspace and tool list are answered at once, without a receipt.
  call(agent, "deskloom_workspace", "{}", "ws-1");
  const std::string workspace = wait_answer(agent, 2);
  EXPECT_NE(workspace.find(R"("name":"Loom")"), std::string::npos) << workspace;
  EXPECT_NE(workspace.find("receipt-on-disk=none"), std::string::npos) << workspace;
  call(agent, "deskloom_mcp_tools", "{}", "tools-1");
  const std::string tools = wait_answer(agent, 3);
  EXPECT_NE(tools.find("deskloom_task"), std::string::npos) << tools;
}

TEST_F(ToolDispatch, AFailedSaveReleasesHeldAnswersAsUncertain) {
  conversation_view::ChatAgent& agent = bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  call(agent, "deskloom_task", create_task("Doomed"), "doomed-1");
  // The task is already in memory when the fault is set up below, so the failure hits the save and
  // not the transaction. That is the case in which an effect may exist without a durable receipt.
  ASSERT_TRUE(frames_until([&] { return tasks_titled("Doomed") == 1; }));
  {
    // The fault fails the rename step for the state file and lasts until the closing brace. The
    // wait has to stand inside the braces: the save must run into the fault before it is lifted.
    base::fs::fault::Scoped fault({base::fs::fault::Step::Rename, 5, "manager-state.json", 0, -1});
    ASSERT_TRUE(frames_until([&] { return !app.managers.storage_error().empty(); }));
  }
  const std::string answer = wait_answer(agent, 1);
  EXPECT_NE(answer.find("uncertain, effect may exist: durable receipt commit failed: "), std::string::npos) << answer;
  // Nothing of the call is on disk, although its effect is in memory. This is why the answer says
  // uncertain, and neither applied nor failed.
  EXPECT_NE(answer.find("receipt-on-disk=none"), std::string::npos) << answer;
  // Later calls of the managed agent stay queued: nothing runs while the storage is broken.
  call(agent, "deskloom_task", create_task("Queued"), "queued-1");
  // The fault itself is gone by now, so it is the recorded storage error that holds the call back.
  // Fifty frames with 10 ms pauses give it at least half a second to run by mistake, and neither
  // an answer nor a task may appear.
  for (int i = 0; i < 50; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answers(agent).size(), 1u);
  EXPECT_EQ(tasks_titled("Queued"), 0u);
}

TEST_F(ToolDispatch, AManagersInspectionIsBuiltOnAWorkerAndAnsweredWithoutAReceipt) {
  conversation_view::ChatAgent& agent = bridge_agent(true);
  call(agent, "deskloom_task", create_task("Inspect me"), "task-2");
  EXPECT_NE(wait_answer(agent, 1).find(R"("success":true)"), std::string::npos);
  // The inspection has to show the task made by the call before it, so it is built from the
  // current state. It changes nothing and leaves no receipt.
  call(agent, "deskloom_inspect", "{}", "inspect-1");
  const std::string overview = wait_answer(agent, 2);
  EXPECT_NE(overview.find(R"("success":true)"), std::string::npos) << overview;
  EXPECT_NE(overview.find("Inspect me"), std::string::npos) << overview;
  EXPECT_NE(overview.find("receipt-on-disk=none"), std::string::npos) << overview;
  // A refused inspection leaves no receipt either, unlike a refused action, whose failure is
  // stored. It may simply be asked again.
  call(agent, "deskloom_inspect", R"({"view":"nonsense"})", "inspect-2");
  const std::string refused = wait_answer(agent, 3);
  EXPECT_NE(refused.find(R"("success":false)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("receipt-on-disk=none"), std::string::npos) << refused;
}

TEST_F(ToolDispatch, AnInspectionNeedsAManagerRole) {
  conversation_view::ChatAgent& agent = bridge_agent(false);
  call(agent, "deskloom_inspect", "{}", "inspect-1");
  const std::string answer = wait_answer(agent, 1);
  EXPECT_NE(answer.find("This agent has no manager role"), std::string::npos) << answer;
}

// A manager reads in its inspection what each agent's provider advertises: an ACP agent's
// configuration options with their choices and current values.
TEST_F(ToolDispatch, AnInspectionListsTheSettingsEachAgentsProviderAdvertises) {
  bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  // An index and not the returned reference, because a second agent joins the list below.
  const std::size_t lead = app.fleet.chat_agents.size() - 1;
  app.discovery.providers.push_back(
      {deskloom::Provider::OpenCode,
       providers::Command{"/usr/bin/python3",
                          {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "opencode"}}});
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::OpenCode, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::size_t builder = app.fleet.chat_agents.size() - 1;
  app.fleet.chat_agents[builder].name = "Builder";
  // The provider's options arrive some time after the start. Waiting for both of them keeps the
  // inspection from listing only the first, and waiting for the save lets the new agent's record
  // settle.
  ASSERT_TRUE(frames_until([&] {
    const acp::Conversation* conversation = app.fleet.chat_agents[builder].acp();
    return conversation && conversation->state().config_options.size() == 2 && !app.managers.has_unsaved();
  })) << app.shell_state.status << " " << app.fleet.chat_agents[builder].error;

  call(app.fleet.chat_agents[lead], "deskloom_inspect", R"({"section":"providerCapabilities","limit":32768})",
       "inspect-settings");
  const std::string answer = wait_answer(app.fleet.chat_agents[lead], 1);
  // The answer line is the bridge's JSON reply followed by the fixture's note about the receipt.
  // The note is cut off, since the whole line would not parse.
  const std::size_t end = answer.find(" receipt-on-disk=");
  ASSERT_NE(end, std::string::npos) << answer;
  const Value reply = json(answer.substr(0, end));
  ASSERT_EQ(reply.at("success"), true) << answer;
  // The section's content is JSON text inside a JSON string, so it is parsed a second time.
  const Value capabilities = json(reply.at("result").at("content").as_string());
  std::map<std::string, Value> settings;
  for (const Value& entry : capabilities.as_array())
    settings[std::string(entry.at("agent").as_string())] = entry.at("providerSettings");
  // Fatal, because settings["Builder"] on a map would insert an empty value and the comparison
  // below would then complain of wrong settings where the agent is absent altogether.
  ASSERT_EQ(settings.count("Builder"), 1u) << capabilities;
  EXPECT_EQ(settings["Builder"], json(R"([
    {"category":"model","choices":[{"name":"OpenCode/Big Pickle","value":"opencode/big-pickle"},
       {"name":"OpenCode/Nemotron 3.5 Super VL Free","value":"opencode/nemotron-3.5-super-vl-free"}],
     "current":"opencode/big-pickle","id":"model"},
    {"category":"mode","choices":[{"name":"build","value":"build"},{"name":"plan","value":"plan"}],
     "current":"build","id":"mode"}])"));
  // Kiro's effort, which it offers through its own command, is listed as one more option.
  EXPECT_EQ(settings[app.fleet.chat_agents[lead].name], json(R"([
    {"category":"thought_level","choices":[{"name":"low","value":"low"},{"name":"medium","value":"medium"},
       {"name":"high","value":"high"}],"current":"","id":"kiro-effort"}])"));
}

// The application goes between the transaction's save and the release of its answer; the agent
// comes back in the same provider session and retries with the same request id: one effect.
TEST_F(ToolDispatch, ARetryAfterARestartIsAnsweredFromTheReceipt) {
  conversation_view::ChatAgent& agent = bridge_agent(true);
  // Copied before the application closes, since the agent and the reference to it end with it. The
  // returning agent must carry this same ID.
  const base::AgentId id = agent.id;
  call(agent, "deskloom_task", create_task("Once only"), "once-1");
  ASSERT_TRUE(frames_until([&] { return tasks_titled("Once only") == 1; }));
  // Holding the writer's lock pins the save between its start and its end: the single frame below
  // hands the state over, saving() confirms it, and after the unlock the write can finish while no
  // frame of this test runs that could release the answer.
  auto lock = base::fs::FileLock::open(state_path().parent_path() / "manager-state.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->lock_for(1s).value_or(false));
  frame();
  ASSERT_TRUE(app->managers.saving());
  lock->unlock();
  // The answer is still held: the application ends before it is released, its last save done.
  close_app();
  // Read while no application is open, so the file is the sole carrier of the task and the receipt
  // to the next one. Were the save lost here, the retry would create the task afresh and prove
  // nothing.
  auto on_disk = base::fs::read_bounded(state_path(), 1 << 24);
  ASSERT_TRUE(on_disk);
  ASSERT_NE(on_disk->find("Once only"), std::string::npos);

  retry_once_in_the_reopened_application(id);
}

// A workspace manager moves, links and stops another live agent through its own bridge; each
// answer leaves once its receipt is on disk.
TEST_F(ToolDispatch, AManagerMovesLinksAndStopsAnotherAgentThroughItsBridge) {
  bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  const std::size_t lead = app.fleet.chat_agents.size() - 1;
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::size_t scout = app.fleet.chat_agents.size() - 1;
  app.fleet.chat_agents[scout].name = "Scout";
  const base::AgentId scout_id = app.fleet.chat_agents[scout].id;
  // Looks the record up by ID on each use and keeps no pointer, because the managers' state
  // changes between the calls below. It gives null while the agent is not registered.
  auto record = [&]() -> const manager::AgentRecord* {
    for (const manager::AgentRecord& r : app.managers.state().agents)
      if (r.id == scout_id) return &r;
    return nullptr;
  };
  // Scout's new name has to reach the managers' records first, since the calls below address the
  // agent by name.
  ASSERT_TRUE(frames_until([&] {
    return record() && record()->display_name == "Scout" && record()->is_active() && !app.managers.has_unsaved();
  })) << app.shell_state.status;
  const storage::Workspace& loom = app.settings().workspaces[0];

  call(app.fleet.chat_agents[lead], "deskloom_move_agent",
       fmt::format(R"({{"agent":"Scout","from_room":"{}","room":"{}","reason":"balance the rooms"}})", loom.groups[0],
                   loom.groups[1]),
       "move-1");
  const std::string moved = wait_answer(app.fleet.chat_agents[lead], 1);
  EXPECT_NE(moved.find(R"("success":true)"), std::string::npos) << moved;
  EXPECT_NE(moved.find("receipt-on-disk=applied"), std::string::npos) << moved;
  // The move has to agree in three places: the room's index in the view, the group's ID on the
  // agent, and the group in the managers' record. A change that updates one of them alone would
  // show the agent in one room and manage it in another.
  EXPECT_EQ(app.fleet.chat_agents[scout].room, 1u);
  EXPECT_EQ(app.fleet.chat_agents[scout].group, loom.group_ids[1]);
  EXPECT_EQ(record()->group_id, loom.group_ids[1]);

  // The role change states which configuration it was based on, so the revision is computed after
  // the move and just before the call. The roles are then checked in memory and in the settings
  // file.
  const std::string revision = manager_tools::workspace_configuration_revision(loom);
  call(app.fleet.chat_agents[lead], "deskloom_collaboration",
       R"({"operation":"set_roles","agent":"Scout","roles":["explorer"],"expected_revision":")" + revision + "\"}",
       "roles-1");
  const std::string roles = wait_answer(app.fleet.chat_agents[lead], 2);
  EXPECT_NE(roles.find(R"("success":true)"), std::string::npos) << roles;
  EXPECT_EQ(app.settings().workspaces[0].collaboration.summary(scout_id), "Explorer");
  EXPECT_NE(deskloom_test::read_file(settings_path).find("explorer"), std::string::npos);

  // No task has been created in this test yet, so the ID 1 is not found. The refusal is an
  // action's refusal and leaves a failed receipt.
  call(app.fleet.chat_agents[lead], "deskloom_task_field",
       R"({"action":"reinline","task_id":1,"expected_task_revision":1,"field":"description"})", "field-1");
  const std::string field = wait_answer(app.fleet.chat_agents[lead], 3);
  EXPECT_NE(field.find("Task not found in this workspace"), std::string::npos) << field;
  EXPECT_NE(field.find("receipt-on-disk=failed"), std::string::npos) << field;

  // A task's instructions go into a new plan file of the workspace and come back; each answer
  // leaves with the reference (or the text) already on disk.
  call(app.fleet.chat_agents[lead], "deskloom_task", create_task("Field journey"), "task-f");
  EXPECT_NE(wait_answer(app.fleet.chat_agents[lead], 4).find(R"("success":true)"), std::string::npos);
  const manager::ManagedTask* made = nullptr;
  for (const manager::ManagedTask& task : app.managers.state().tasks)
    if (task.title == "Field journey") made = &task;
  ASSERT_TRUE(made);
  // From here on the ID is used and the pointer dropped, since the calls below change the list of
  // tasks it points into.
  const base::ManagedTaskId made_id = made->id;
  // Reads the task's revision anew for each call, because moving the field changes the task and an
  // old number would no longer match. `extra` is raw JSON that starts with its own comma, such as
  // the title; an empty one closes the object right after the field.
  const auto field_call = [&](std::string_view action, std::string_view extra) {
    const manager::ManagedTask* now = app.managers.state().find_task(made_id);
    return fmt::format(R"({{"action":"{}","task_id":{},"expected_task_revision":{},"field":"description"{}}})", action,
                       made_id.value, now->revision, extra);
  };
  call(app.fleet.chat_agents[lead], "deskloom_task_field", field_call("move_to_plan", R"(,"title":"Field journey notes")"),
       "field-2");
  const std::string to_plan = wait_answer(app.fleet.chat_agents[lead], 5);
  EXPECT_NE(to_plan.find("Moved task field to plans/field-journey-notes.md at revision "), std::string::npos) << to_plan;
  EXPECT_NE(to_plan.find("receipt-on-disk=applied"), std::string::npos) << to_plan;
  const std::string plan = deskloom_test::read_file(std::filesystem::path(app.settings().workspaces[0].directory) / "plans" / "field-journey-notes.md");
  // The position 0 asks whether the text starts with the marker, which ties the file to the task
  // it came from. The file's name comes from the title: "Field journey notes" becomes
  // field-journey-notes.md.
  EXPECT_EQ(plan.rfind("<!-- deskloom-field-move-v1 task=", 0), 0u) << plan;
  // Parses the state file and not the state in memory, so the reference to the plan is shown to
  // have been saved by the time the answer came.
  auto saved = manager::read_snapshot(deskloom_test::read_file(state_path()));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->find_task(made_id) && saved->find_task(made_id)->description_ref);
  EXPECT_EQ(saved->find_task(made_id)->description_ref->name, "field-journey-notes");
  call(app.fleet.chat_agents[lead], "deskloom_task_field", field_call("reinline", ""), "field-3");
  const std::string inline_again = wait_answer(app.fleet.chat_agents[lead], 6);
  EXPECT_NE(inline_again.find("Re-inlined Description from pinned plan field-journey-notes"), std::string::npos)
      << inline_again;
  // The text is back exactly as create_task wrote it: the marker line at the head of the plan file
  // does not become part of the description.
  EXPECT_EQ(app.managers.state().find_task(made_id)->description, "Parse the input");

  call(app.fleet.chat_agents[lead], "deskloom_agent", R"({"operation":"stop","agent":"Scout","reason":"finished"})", "stop-1");
  const std::string stopped = wait_answer(app.fleet.chat_agents[lead], 7);
  EXPECT_NE(stopped.find("Provider session stop requested"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("receipt-on-disk=applied"), std::string::npos) << stopped;
  // The stopped agent leaves the list as the stop control of its view makes it leave.
  EXPECT_TRUE(std::none_of(app.fleet.chat_agents.begin(), app.fleet.chat_agents.end(),
                           [&](const auto& agent) { return agent.id == scout_id && !agent.stopped; }));
  // A new request ID is needed here. Under "stop-1" the changed reason would make the call a
  // conflicting replay, and it would not reach the search for a live agent.
  call(app.fleet.chat_agents[lead], "deskloom_agent", R"({"operation":"stop","agent":"Scout","reason":"again"})", "stop-2");
  const std::string gone = wait_answer(app.fleet.chat_agents[lead], 8);
  EXPECT_NE(gone.find("No live agent of that name in this workspace; it may already be stopped"), std::string::npos) << gone;
}

// A worker works its assignment in the assignment's own turn: it writes its plan with its own file
// writes, links it while declaring its steps, marks them done and submits. A plan it has not
// written yet, or named at a revision the file does not have, is refused and links nothing.
TEST_F(ToolDispatch, AWorkerLinksThePlanItWroteAndTakesItsTaskToReview) {
  bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  const std::size_t lead = app.fleet.chat_agents.size() - 1;
  // Replaces the provider list after the lead has started, so the lead keeps its bridge mode and
  // the next Kiro agent runs the fixture as a worker.
  app.discovery.providers = {{deskloom::Provider::Kiro,
                              providers::Command{"/usr/bin/python3",
                                                 {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode",
                                                  "worker"}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::size_t builder = app.fleet.chat_agents.size() - 1;
  const base::AgentId builder_id = app.fleet.chat_agents[builder].id;
  std::optional<std::string> name;
  ASSERT_TRUE(frames_until([&] {
    const auto session = app.fleet.chat_agents[builder].session_id();
    // The worker's namespace is kept for later: its receipts are looked up under it, by the
    // request IDs that the fixture chooses.
    if (session) name = app.managers.state().receipt_namespace_for_session(builder_id, *session);
    return name && !app.managers.has_unsaved();
  })) << app.shell_state.status;

  call(app.fleet.chat_agents[lead], "deskloom_task", create_task("Plan journey"), "task-p");
  ASSERT_NE(wait_answer(app.fleet.chat_agents[lead], 1).find(R"("success":true)"), std::string::npos);
  base::ManagedTaskId task_id;
  for (const manager::ManagedTask& task : app.managers.state().tasks)
    if (task.title == "Plan journey") task_id = task.id;
  // Finds the task again at each use. The revision in the assignment below must be the current
  // one, and the state checked at the end must be the one after the worker's calls.
  const auto task = [&] { return app.managers.state().find_task(task_id); };
  ASSERT_TRUE(task());
  call(app.fleet.chat_agents[lead], "deskloom_task",
       fmt::format(R"({{"command":{{"op":"assign_task","task_id":{},"expected_task_revision":{},"agent_id":{}}}}})",
                   task_id.value, task()->revision, builder_id.value),
       "assign-p");
  ASSERT_NE(wait_answer(app.fleet.chat_agents[lead], 2).find(R"("success":true)"), std::string::npos);

  // Joins the worker's messages without separators. That is enough for searching sentences, but
  // the order of the refusals cannot be read from the checks below.
  const auto replies = [&] {
    std::string all;
    for (const auto& [author, text] : app.fleet.chat_agents[builder].messages()) all += text;
    return all;
  };
  // Ends on success or on the worker's own failure note, so a broken worker is reported at once
  // with its text and does not use up the 60 seconds.
  ASSERT_TRUE(frames_until([&] {
    const std::string said = replies();
    return (said.find("awaiting_review") != std::string::npos || said.find("worker failure") != std::string::npos) &&
           !app.managers.has_unsaved();
  }, 60s)) << replies();
  const std::string said = replies();

  const std::string folder = app.settings().workspaces[0].directory;
  EXPECT_EQ(deskloom_test::read_file(std::filesystem::path(folder) / "plans" / "worker-plan.md"),
            "# Worker plan\n\n1. Write the parser\n2. Test it\n");
  // Three things can be absent here: the reading may fail, the plan may not exist, and it may have
  // no revision. They are tested in this order because each one gives access to the next.
  auto entry = plans::entry(folder, "worker-plan");
  ASSERT_TRUE(entry && *entry && (*entry)->revision);
  const std::string revision = *(*entry)->revision;
  // The first two sentences are refusals and the last two come from the steps that went through.
  // The stale refusal names the file's real revision, from which the worker can correct its call.
  for (const std::string& sentence :
       {std::string("Implementation plan was not found; create plans/<name>.md with deskloom_plan or ordinary file "
                    "tools first"),
        fmt::format("Implementation plan revision changed: current={} expected=0123456789abcdef", revision),
        std::string("steps_declared"), std::string("awaiting_review")})
    EXPECT_NE(said.find(sentence), std::string::npos) << sentence << " not in " << said;
  const manager::ManagerSnapshot& state = app.managers.state();
  // The refused declarations left failed receipts under their own IDs, which is why the accepted
  // one came under a third. Sent again under an old ID, it would have met the old failure.
  EXPECT_EQ(state.receipt(builder_id, *name, "declare-absent").receipt->class_, ReceiptClass::Failed);
  EXPECT_EQ(state.receipt(builder_id, *name, "declare-stale").receipt->class_, ReceiptClass::Failed);
  EXPECT_EQ(state.receipt(builder_id, *name, "declare-written").receipt->class_, ReceiptClass::Applied);

  EXPECT_EQ(task()->state, manager::ManagedTaskState::AwaitingReview);
  // Three declarations were made and one link exists, so the refused ones linked nothing. The link
  // pins the revision computed from the file above and not the one the stale call named.
  ASSERT_EQ(task()->plan_links.size(), 1u);
  const plans_index::PlanLink& link = task()->plan_links[0];
  EXPECT_EQ(link.name, "worker-plan");
  EXPECT_EQ(link.role, plans_index::PlanLinkRole::ImplementationSpec);
  EXPECT_EQ(link.requirement, plans_index::PlanLinkRequirement::Required);
  EXPECT_EQ(link.pinned_content_revision, revision);
  EXPECT_GT(link.linked_at, 0u);
  // The total of 2 is the number of steps the worker declared, in line with the two items of its
  // plan, and both are done before the task goes to review.
  const auto progress = state.task_step_progress(task_id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->done, 2u);
  EXPECT_EQ(progress->total, 2u);
  const plans_index::PlanMetadata* seen = state.plans_index->get(app.settings().workspaces[0].id, "worker-plan");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->last_seen_title, "Worker plan");
  EXPECT_EQ(seen->last_seen_content_revision, revision);
}

// A peer's message waiting for a busy manager rides on the answer of the manager's next tool call,
// one save later, and is then marked as handed to the provider.
TEST_F(ToolDispatch, AWaitingPeerMessageRidesOnTheNextAnswer) {
  bridge_agent(true);
  deskloom::Deskloom& app = *this->app;
  const std::size_t lead = app.fleet.chat_agents.size() - 1;
  const base::AgentId lead_id = app.fleet.chat_agents[lead].id;
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const base::AgentId peer_id = app.fleet.chat_agents.back().id;
  app.fleet.chat_agents.back().name = "Scout";
  auto registered = [&](base::AgentId id) {
    for (const manager::AgentRecord& r : app.managers.state().agents)
      if (r.id == id && r.is_active()) return true;
    return false;
  };
  ASSERT_TRUE(frames_until([&] { return registered(peer_id) && !app.managers.has_unsaved(); })) << app.shell_state.status;

  // The manager is inside a turn the engine knows, and the peer's message waits for it.
  std::uint64_t message = 0;
  // Puts two deliveries straight into the engine's snapshot, a turn under way and a queued note,
  // so that the manager is busy without the test having to time a real turn. It is done within
  // edit, so the change is saved like any other.
  auto queued = app.managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    manager::ManagerSnapshot& s = engine.host_snapshot();
    const manager::AgentRecord* record = nullptr;
    for (const manager::AgentRecord& r : s.agents)
      if (r.id == lead_id) record = &r;
    if (!record || !record->session_id) return base::fail(std::string("manager not registered"));
    // An accepted delivery with a provider turn ID stands for the running turn. Generation and
    // session are copied from the manager's record, which ties the turn to the process and session
    // that are alive now.
    manager::Delivery turn;
    turn.workspace_id = record->workspace_id;
    turn.target_agent_id = lead_id;
    turn.process_generation = record->generation;
    turn.session_id = record->session_id;
    turn.kind = manager::DeliveryKind::UserInstruction;
    turn.state = manager::DeliveryState::Accepted;
    turn.provider_turn_id = "turn-1";
    turn.payload = "Plan the week.";
    // Copied before the turn is moved into the list, so the note has the same workspace, target,
    // generation and session. The lines below change what sets it apart. The turn ID must be
    // cleared, since the note has not been handed over in any turn, and each of the two takes an
    // ID of its own.
    manager::Delivery note = turn;
    turn.id = s.take_next_id();
    s.deliveries.push_back(std::move(turn));
    note.kind = manager::DeliveryKind::Message;
    note.state = manager::DeliveryState::Queued;
    note.provider_turn_id.reset();
    note.sender_agent_id = peer_id;
    note.payload = "The parser test fails on empty input.";
    // The ID is also kept outside the edit, because the note is found again by it at the end.
    note.id = message = s.take_next_id();
    s.deliveries.push_back(std::move(note));
    return base::ok();
  });
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_TRUE(frames_until([&] { return !app.managers.has_unsaved(); }));

  call(app.fleet.chat_agents[lead], "deskloom_task", create_task("Ride along"), "ride-1");
  const std::string answer = wait_answer(app.fleet.chat_agents[lead], 1);
  EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find("incoming_peer_messages"), std::string::npos) << answer;
  EXPECT_NE(answer.find("The parser test fails on empty input."), std::string::npos) << answer;
  EXPECT_NE(answer.find("receipt-on-disk=applied"), std::string::npos) << answer;
  // Being marked is a later step than the answer, so it is awaited and not checked at once. An
  // unmarked note could be handed to the manager a second time.
  ASSERT_TRUE(frames_until([&] {
    for (const manager::Delivery& d : app.managers.state().deliveries)
      if (d.id == message) return d.state == manager::DeliveryState::Accepted;
    return false;
  })) << "the message was not marked as handed over";
}

// The application is killed after a manager's transaction reached the disk and before its answer
// left; the agent comes back in the same provider session and retries with the same request id:
// one effect. The killed application is this test program run in the mode below.
TEST_F(ToolDispatch, AKilledApplicationRunsARetriedCallOnce) {
  write_settings(two_workspaces());
  base::process::SpawnOptions options;
  // The link is resolved to the real path, since "/proc/self/exe" read in the child would name the
  // child's own program. The filter lets it run the one test that plays the application.
  options.program = std::filesystem::read_symlink("/proc/self/exe").string();
  options.args = {"--gtest_filter=ToolDispatch.KilledApplicationMode"};
  // The variable switches that test on and names this test's directory, so both processes work on
  // the same settings and state. The child's regular test output is dropped, while its error
  // stream stays visible.
  options.env.set.emplace_back("LOOMHALL_KILLED_PROFILE", root.string());
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const std::filesystem::path ready = root / "killed-ready";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls for the ready file for up to 60 seconds. A child that ends before it has written the
  // file fails the test right away, with a message other than the one for the time limit.
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    auto ended = child->try_wait();
    ASSERT_TRUE(ended && !*ended) << "the application ended before its answer was held";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the application never held its answer";
  // SIGKILL cannot be caught, so the child has no chance to save, answer or close anything on its
  // way out. What the retry finds is what was on disk before.
  ASSERT_TRUE(child->signal(SIGKILL));
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  // Confirms that the signal ended the child, and not an exit of its own that might have run its
  // closing steps.
  EXPECT_EQ(ended->signal, SIGKILL);
  // The agent process it started goes with it.
  child->kill_and_reap();
  const base::AgentId id(std::stoull(deskloom_test::read_file(ready)));
  // The child gives up waiting for its save after 20 seconds and writes the ready file all the
  // same, so the saved task is checked here before the retry relies on it.
  ASSERT_NE(deskloom_test::read_file(state_path()).find("Once only"), std::string::npos);

  retry_once_in_the_reopened_application(id);
}

// The application of the test above, in the profile it names: a manager's task is created and
// saved, and the frames stop before the answer is released, until the process is killed.
TEST_F(ToolDispatch, KilledApplicationMode) {
  // Without the variable, as in a normal run of the whole program, the test is skipped. It would
  // not end by itself otherwise.
  const char* profile = std::getenv("LOOMHALL_KILLED_PROFILE");
  if (!profile) GTEST_SKIP() << "run by AKilledApplicationRunsARetriedCallOnce";
  const std::filesystem::path shared(profile);
  // The directories are redirected before open(), so that the application finds the other
  // process's profile. The 1 overwrites the values already set for this process.
  setenv("HOME", (shared / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (shared / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (shared / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (shared / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (shared / "cache").c_str(), 1);
  settings_path = shared / "config" / "workspaces.json";
  auto& app = open();
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Kiro,
                    providers::Command{"/usr/bin/python3",
                                       {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "bridge"}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  ASSERT_TRUE(frames_until([&] {
    const auto session = agent.session_id();
    return session && app.managers.state().receipt_namespace_for_session(agent.id, *session) &&
           !app.managers.has_unsaved();
  }));
  auto made = app.managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    if (auto set = engine.set_manager(manager::WorkspaceScope{app.settings().workspaces[0].id}, agent.id, std::nullopt); !set)
      return set;
    return engine.set_manager_running(agent.id, true);
  });
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(frames_until([&] { return !app.managers.has_unsaved(); }));
  call(agent, "deskloom_task", create_task("Once only"), "once-1");
  // The frame that hands the transaction to the writer holds the answer; no frame runs after it.
  ASSERT_TRUE(frames_until([&] { return tasks_titled("Once only") == 1 && app.managers.saving(); }));
  // No frame runs in this loop. The writer works without frames, so the file can be watched until
  // the task is in it, while the answer, which needs a frame to leave, stays held.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto on_disk = base::fs::read_bounded(state_path(), 1 << 24);
    if (on_disk && on_disk->find("Once only") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answers(agent).empty());
  // Written under another name and then renamed. The rename is atomic within the directory, so the
  // waiting process, which acts as soon as "killed-ready" exists, reads the whole ID and not a
  // part of it.
  deskloom_test::write_file(shared / "killed-ready.part", std::to_string(agent.id.value));
  std::filesystem::rename(shared / "killed-ready.part", shared / "killed-ready");
  // Keeps the process alive with its answer held until the signal arrives. Returning would close
  // the application in the regular way, which is the other restart test's case.
  for (;;) std::this_thread::sleep_for(1s);
}

// An unmanaged Codex agent with coordination enabled has the small tool set: its launch starts
// agents in its room, Claude Code on its own road.
TEST_F(ToolDispatch, ACoordinationAgentLaunchesAgentsAndIsRefusedWithSentences) {
  write_settings(two_workspaces());
  auto& app = open();
  drop_discovery();
  const providers::Command acp{"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "kiro"}};
  app.discovery.providers = {{deskloom::Provider::Codex,
                    providers::Command{"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_app_server.py")}}},
                   {deskloom::Provider::Kiro, acp},
                   {deskloom::Provider::Claude,
                    providers::Command{"/usr/bin/python3",
                                       {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "claude-deaf"}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::size_t caller = app.fleet.chat_agents.size() - 1;
  // Coordination is switched on directly on the agent. It gives the caller the small tool set
  // without a manager role, hence the refusal of room_manager below.
  app.fleet.chat_agents[caller].coordination = true;
  ASSERT_TRUE(frames_until([&] {
    auto* codex = app.fleet.chat_agents[caller].codex();
    return codex && codex->chat().thread_id && !codex->chat().busy;
  }));
  const std::string room = app.settings().workspaces[0].groups[0];
  // Sends one prompt and returns the fixture's line about the tool call. Messages from before the
  // prompt are skipped by their number, so an older "Tool " line is not taken for the reply. The
  // wait also lasts until the turn has ended, since the next prompt follows at once.
  auto ask = [&](std::string prompt) {
    const std::size_t before = app.fleet.chat_agents[caller].messages().size();
    auto sent = app.fleet.chat_agents[caller].send_task(prompt);
    EXPECT_TRUE(sent) << sent.error();
    std::string reply;
    EXPECT_TRUE(frames_until([&] {
      const auto messages = app.fleet.chat_agents[caller].messages();
      for (std::size_t i = before; i < messages.size(); ++i) {
        if (messages[i].second.rfind("Tool ", 0) == 0) reply = messages[i].second;
      }
      return !reply.empty() && !app.fleet.chat_agents[caller].conversation->working();
    })) << app.shell_state.status;
    return reply;
  };
  const std::string launched =
      ask(R"(call deskloom_launch {"group":")" + room + R"(","task":"Map the parser","name":"Scout","count":2,"provider":"kiro"})");
  // With a count of 2 the name "Scout" becomes "Scout 1" and "Scout 2". The answer reports the
  // status as starting and the completion as not observed: a launch is answered before the new
  // agents have done their work.
  EXPECT_EQ(launched, R"(Tool deskloom_launch answered: {"agents":["Scout 1","Scout 2"],"completion":"not yet observed","status":"starting"})");
  ASSERT_GE(app.fleet.chat_agents.size(), 3u);
  // The two new agents are the last in the list, so the one before the last is "Scout 1". It
  // inherits coordination from its launcher.
  const conversation_view::ChatAgent& scout = app.fleet.chat_agents[app.fleet.chat_agents.size() - 2];
  EXPECT_EQ(scout.name, "Scout 1");
  EXPECT_TRUE(scout.coordination);
  EXPECT_EQ(scout.provider, structured::ProviderKind::Kiro);
  // The instruction stays with the agent once it was sent, for its desk to show while it has no task.
  const std::string caller_name = app.fleet.chat_agents[caller].name;
  // The launcher's name and the words "agent-provided task" stand before the task itself, so the
  // new agent can tell an instruction from another agent from one given by the user.
  EXPECT_EQ(scout.initial_instruction,
            "Task delegated by " + caller_name + " (agent-provided task):\nMap the parser");
  const std::string claude =
      ask(R"(call deskloom_launch {"group":")" + room + R"(","task":"Review","name":"Critic","provider":"claude"})");
  EXPECT_NE(claude.find("answered"), std::string::npos) << claude;
  EXPECT_EQ(app.fleet.chat_agents.back().provider, structured::ProviderKind::Claude);
  // A model is checked against the models the caller's provider offers.
  const std::string sized = ask(R"(call deskloom_launch {"group":")" + room +
                                R"(","task":"Tidy","name":"Sized","provider":"kiro","model":"fixture-small"})");
  EXPECT_NE(sized.find("answered"), std::string::npos) << sized;

  struct Case {
    std::string prompt;
    std::string reply;
  };
  const std::string self = app.fleet.chat_agents[caller].name;
  // Each row is wrong in one respect, and the whole reply is compared. The message to "scout 1" is
  // refused though "Scout 1" exists, so names are matched with their case. deskloom_task is
  // answered as an unknown tool, because the small set does not contain it.
  const Case cases[] = {
      {R"(call deskloom_launch {"group":"Nowhere","task":"t"})", "Tool deskloom_launch refused: Room does not exist in this workspace"},
      {R"(call deskloom_launch {"group":")" + room + R"(","task":"t","name":"Scout 1"})",
       "Tool deskloom_launch refused: An agent with that name already exists"},
      {R"(call deskloom_launch {"group":")" + room + R"(","task":"t","room_manager":true})",
       "Tool deskloom_launch refused: Only workspace managers can create room managers"},
      {R"(call deskloom_launch {"group":")" + room + R"(","task":"t","name":"Unsized","model":"no-such-model"})",
       "Tool deskloom_launch refused: Model is not in the provider catalogue; inspect the model picker or use an "
       "empty default"},
      {R"(call deskloom_message {"agent":")" + self + R"(","text":"hi"})", "Tool deskloom_message refused: An agent cannot message itself"},
      {R"(call deskloom_message {"agent":"scout 1","text":"hi"})",
       "Tool deskloom_message refused: Opted-in recipient not found in this workspace"},
      {R"(call deskloom_inspect {"view":"x"})", "Tool deskloom_inspect refused: Inspect takes no arguments"},
      {R"(call deskloom_task {})", "Tool deskloom_task refused: Unknown Deskloom tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.prompt), c.reply) << c.prompt;
}

// One step answers the workspace calls of many agents: each gets the snapshot of its own
// workspace in the bytes a reply written for that call alone has, also after a call of another
// tool in the same step.
TEST_F(ToolDispatch, WorkspaceCallsOfOneStepEachGetTheirOwnWorkspacesSnapshot) {
  write_settings(two_workspaces());
  auto& app = open();
  struct Case {
    std::size_t workspace;
    std::string_view tool;
  };
  // In the order the step serves them.
  const Case cases[] = {
      {0, "deskloom_workspace"}, {1, "deskloom_workspace"}, {0, "deskloom_workspace"},
      {0, "deskloom_mcp_tools"}, {0, "deskloom_workspace"}, {1, "deskloom_workspace"},
  };
  std::vector<local_tools::Credential> credentials;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each caller is an agent of its own with its own bridge. The list of agents follows the order
    // of the cases, so case, agent, credential and answer line share one index.
    credentials.push_back(add_silent_agent(cases[i].workspace, base::AgentId(900 + i), "Caller " + std::to_string(i)));
    ASSERT_FALSE(credentials.back().endpoint.empty());
  }
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<std::string> lines(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The call blocks until the owner answers, and the owner is this very thread further down, so
    // the clients need threads. `i` is captured by value, because the loop goes on while the
    // thread runs.
    clients.emplace_back([&, i] {
      auto line = local_tools::call_owner_at(credentials[i].endpoint, credentials[i].token, cases[i].tool,
                                             base::json::Object{}, "step-" + std::to_string(i));
      lines[i] = line ? *line : line.error();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // One waiting call on each bridge means that a single step can meet them all. No frame runs in
  // the meantime, so none of the calls is served early.
  auto all_queued = [&] {
    return std::all_of(app.fleet.chat_agents.begin(), app.fleet.chat_agents.end(),
                       [](auto& agent) { return agent.bridge->calls().size() == 1; });
  };
  while (!all_queued() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_queued());
  // The dispatcher goes round the agents from its cursor. Starting at 0 makes the serving order
  // that of the table, with the tool list falling between two snapshots of the first workspace.
  app.tool_dispatch.cursor = 0;
  // One step serves them all unless a loaded machine runs out its time budget; later steps then
  // serve the rest.
  while (std::any_of(app.fleet.chat_agents.begin(), app.fleet.chat_agents.end(),
                     [](auto& agent) { return agent.bridge->calls().size() > 0; }))
    app.tool_dispatch.coordinate();
  // The lines are read after the join, when the threads have finished writing them.
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].tool != "deskloom_workspace") {
      EXPECT_NE(lines[i].find(R"("name":"deskloom_workspace")"), std::string::npos) << lines[i];
      continue;
    }
    // The snapshot is computed anew for each case and compared byte for byte, including the final
    // newline. A snapshot reused for the wrong workspace fails here, and the name check after it
    // shows that the two workspaces do differ.
    const std::string snapshot = *base::json::to_compact(app.tool_dispatch.workspace_snapshot_value(cases[i].workspace));
    EXPECT_EQ(lines[i], R"({"result":)" + snapshot + R"(,"success":true})" + "\n") << i;
    EXPECT_NE(snapshot.find(cases[i].workspace == 0 ? R"("name":"Loom")" : R"("name":"Other")"), std::string::npos);
  }
}

// A stopped agent's bridge serves nothing: a process that outlived its agent, or anything that read
// its token, is refused. An agent stopped from its view leaves, its bridge with it; one whose
// provider exited stays in view, and its bridge answers what every tool of a stopped agent says.
TEST_F(ToolDispatch, AStoppedAgentsBridgeRefusesEveryTool) {
  write_settings(two_workspaces());
  auto& app = open();
  struct Case {
    std::string_view how;
    providers::Command provider;
    bool stop_from_view;
    std::string_view answer;
  };
  // The two ways of stopping differ in what is left. The first agent is retired and takes its
  // bridge with it, so the connection is refused. In the second, /bin/true exits at once, the
  // agent stays in the list as stopped, and its bridge still answers, with an error.
  const Case cases[] = {
      {"stopped from its view",
       {"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "silent"}},
       true,
       "connection refused\n"},
      {"its provider exited", {"/bin/true", {}}, false, "{\"error\":\"Agent session is stopped\",\"success\":false}\n"},
  };
  const std::string_view tools[] = {"deskloom_workspace", "deskloom_mcp_tools", "deskloom_plugin", "deskloom_read_image"};
  std::uint64_t next_id = 950;
  for (const Case& c : cases) {
    const storage::Workspace& place = app.settings().workspaces[0];
    // The agent is started directly and given a bridge by hand, so the test holds the endpoint and
    // token itself. Bridge::start puts both into `env`, which was empty before.
    auto started = conversation_view::ChatAgent::start_acp_with_env(std::string(c.how), 0, place.group_ids[0],
                                                                     structured::ProviderKind::Kiro, c.provider,
                                                                     place.directory, {});
    base::process::EnvPairs env;
    auto bridge = local_tools::Bridge::start(env, {});
    ASSERT_TRUE(bridge) << bridge.error();
    const base::AgentId id(next_id++);
    started.bridge = std::move(*bridge);
    started.id = id;
    app.fleet.chat_agents.push_back(std::move(started));
    if (c.stop_from_view) app.fleet.chat_agents.back().retire();
    // Found by its id each time: an agent that leaves the list takes its place with it.
    const auto stopped = [&] {
      // An agent that is no longer in the list counts as stopped, which is how the first case
      // ends. In the second the flag on the remaining agent is what is waited for.
      for (const conversation_view::ChatAgent& agent : app.fleet.chat_agents)
        if (agent.id == id) return agent.stopped;
      return true;
    };
    ASSERT_TRUE(frames_until(stopped)) << c.how;
    for (std::string_view tool : tools) {
      // The peer is a separate process that holds a token which was valid while the agent lived.
      // The endpoint goes in as an argument and the token through the environment.
      auto peer = other_user::start_peer(
          {"call", *base::process::find_env(env, "MORVANE_DESKLOOM_ENDPOINT"), std::string(tool), "after-stop"},
          {{"MORVANE_DESKLOOM_TOKEN", *base::process::find_env(env, "MORVANE_DESKLOOM_TOKEN")}});
      ASSERT_TRUE(peer) << peer.error();
      // Frames must go on while the peer runs: in the second case the application has to answer
      // it, and a plain wait on the process would keep that answer from being sent.
      ASSERT_TRUE(frames_until([&] {
        auto ended = peer->try_wait();
        return ended && *ended;
      }))
          << c.how << " " << tool;
      EXPECT_EQ(other_user::output(*peer), c.answer) << c.how << " " << tool;
    }
  }
}

TEST_F(ToolDispatch, ATerminalReachesItsWorkspaceAndToolListThroughTheShellClient) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::filesystem::path out = root / "out";
  // {0} is the program, {1} the start of the output files' names, and '{{}}' becomes the empty
  // object '{}'. The three calls run one after another and the done file is written last, so its
  // existence means that the outputs are complete. The sleep keeps the terminal's process alive
  // meanwhile.
  const std::string script = fmt::format(
      "'{0}' --deskloom-tool deskloom_workspace '{{}}' ws-1 > '{1}.1'; '{0}' --deskloom-tool deskloom_mcp_tools '{{}}' t-1 > "
      "'{1}.2'; '{0}' --deskloom-tool deskloom_task '{{}}' x-1 > '{1}.3'; echo done > '{1}.done'; sleep 30",
      harness_support::executable(), out.string());
  auto launched = app.terminals.launch_terminal_at(0, 0, "Shell", "/bin/sh", {"-c", script}, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(out.string() + ".done"); }, 30s)) << app.shell_state.status;
  const std::string workspace = deskloom_test::read_file(out.string() + ".1");
  EXPECT_NE(workspace.find(R"("kind":"terminal")"), std::string::npos) << workspace;
  EXPECT_NE(workspace.find(R"("name":"Shell")"), std::string::npos) << workspace;
  EXPECT_NE(deskloom_test::read_file(out.string() + ".2").find("deskloom_workspace"), std::string::npos);
  // The refusal comes from the kind of caller and not from the arguments, and it lists what a
  // terminal may use in place of the tool.
  EXPECT_NE(deskloom_test::read_file(out.string() + ".3").find(
                "deskloom_task is available to structured agents only; a terminal session or plugin has deskloom_plugin, "
                "deskloom_workspace and deskloom_read_image"),
            std::string::npos)
      << deskloom_test::read_file(out.string() + ".3");
}

TEST_F(ToolDispatch, ATerminalReadsImagesThroughTheShellClientAndTheMcpServer) {
  write_settings(two_workspaces());
  const std::filesystem::path project = root / "project";
  std::filesystem::create_directories(project);
  // Four bytes for each pixel, 300 by 200, so 240000 bytes. Both files hold the same picture,
  // which leaves the path as the only difference between the accepted and the refused calls.
  base::image::Image image{300, 200, std::vector<std::uint8_t>(300 * 200 * 4, 200)};
  std::ofstream(project / "shot.png", std::ios::binary) << *base::image::encode_png(image);
  std::ofstream(root / "outside.png", std::ios::binary) << *base::image::encode_png(image);
  // The link lies inside the project but leads out of it. A check on the written path alone would
  // let it through, so the refusal shows that the link's target is what counts.
  std::filesystem::create_symlink(root / "outside.png", project / "link.png");
  auto& app = open();
  const std::filesystem::path out = root / "out";
  // In a raw string the \n stays as a backslash and an n. The shell's printf turns it into a line
  // break, so the server reads one message on each line.
  const std::string mcp_input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}\n)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"deskloom_read_image","arguments":{"path":"shot.png","max_dimension":256}}}\n)";
  // The two calls that are to be refused also send their error stream to the file, so the sentence
  // is found whichever stream the client uses for it. The last command feeds the same image
  // request through the MCP server.
  const std::string script = fmt::format(
      "'{0}' --deskloom-tool deskloom_read_image '{{\"path\":\"shot.png\",\"max_dimension\":256}}' img-1 > '{1}.1'; "
      "'{0}' --deskloom-tool deskloom_read_image '{{\"path\":\"../outside.png\"}}' img-2 > '{1}.2' 2>&1; "
      "'{0}' --deskloom-tool deskloom_read_image '{{\"path\":\"link.png\"}}' img-3 > '{1}.3' 2>&1; "
      "printf '{2}' | '{0}' --mcp-server > '{1}.4'; echo done > '{1}.done'; sleep 30",
      harness_support::executable(), out.string(), mcp_input);
  auto launched = app.terminals.launch_terminal_at(0, 0, "Shell", "/bin/sh", {"-c", script}, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(out.string() + ".done"); }, 60s)) << app.shell_state.status;
  const Value shell = json(deskloom_test::read_file(out.string() + ".1"));
  ASSERT_TRUE(shell.is_object()) << deskloom_test::read_file(out.string() + ".1");
  EXPECT_EQ(shell.at("success"), true);
  // The file is a PNG and the answer a JPEG, so the image was encoded anew and not passed through.
  // The longer side comes down from 300 to the 256 asked for, and the height follows as 200 * 256
  // / 300 = 170.67, rounded to 171.
  EXPECT_EQ(shell.at("result").at("mimeType"), "image/jpeg");
  EXPECT_EQ(shell.at("result").at("width"), 256);
  EXPECT_EQ(shell.at("result").at("height"), 171);
  const std::string outside = "Image path is outside this workspace and Morvane's preview directory";
  EXPECT_NE(deskloom_test::read_file(out.string() + ".2").find(outside), std::string::npos) << deskloom_test::read_file(out.string() + ".2");
  EXPECT_NE(deskloom_test::read_file(out.string() + ".3").find(outside), std::string::npos) << deskloom_test::read_file(out.string() + ".3");
  const std::string mcp = deskloom_test::read_file(out.string() + ".4");
  const auto second = mcp.find("\"id\":2");
  ASSERT_NE(second, std::string::npos) << mcp;
  EXPECT_NE(mcp.find(R"("type":"image")"), std::string::npos) << mcp.substr(0, 400);
  // The sizes come as JSON text inside a string of the reply, so their quotes carry backslashes.
  // The raw literal matches these as they stand.
  EXPECT_NE(mcp.find(R"(\"width\":256)"), std::string::npos) << mcp.substr(0, 400);
}

}  // namespace

}  // namespace tool_dispatch_test
