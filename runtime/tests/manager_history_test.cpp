// The bounded journals of the manager state: tool receipts with their namespaces, body budget,
// tombstones and retirement; the audit trail; the delivery history's payload budget and count
// bound; archiving a workspace's completed work.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "manager_state/snapshot.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_history_test {

namespace {

using namespace manager;

// This is the saturation point for the counters below: tests set a counter here to show that it
// stays put instead of wrapping round to 0.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Builds a receipt whose digests agree with its contents. The canonical digest depends on the call
// id alone, so two receipts for one call can differ in body and still share it. Passing nullopt as
// the body gives 0 bytes and the digest of empty text.
ToolReceipt receipt(std::uint64_t actor, std::string ns, std::string call, std::optional<std::string> body = "ok") {
  ToolReceipt r;
  r.namespace_ = std::move(ns);
  r.call_id = std::move(call);
  r.actor_id = AgentId(actor);
  // Reads r.call_id because the parameter has already been moved from.
  r.canonical_digest = ManagerSnapshot::fnv64("call " + r.call_id);
  r.total_bytes = body ? body->size() : 0;
  r.digest = ManagerSnapshot::fnv64(body.value_or(""));
  // Moved last, since the size and digest above are computed from body.
  r.body = std::move(body);
  return r;
}

TEST(ManagerReceipts, DigestIsFnv1a64InSixteenLowerCaseDigits) {
  EXPECT_EQ(ManagerSnapshot::fnv64(""), "cbf29ce484222325");
  // A non-empty input is what tells FNV-1a, which xors each byte in before multiplying, from
  // FNV-1, which multiplies first; with no input both return the same starting value.
  EXPECT_EQ(ManagerSnapshot::fnv64("abc"), "e71fa2190541574b");
}

TEST(ManagerReceipts, NamespacesArePerAgentAndSession) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  auto first = s.ensure_receipt_namespace(AgentId(5), "session-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ns-0000000000000001");
  EXPECT_EQ(s.next_id, 2u);
  // Asking again for the same agent and session finds the existing entry, so no number is drawn
  // and next_id stays at 2.
  EXPECT_EQ(s.ensure_receipt_namespace(AgentId(5), "session-a"), first);
  EXPECT_EQ(s.next_id, 2u);
  EXPECT_EQ(s.receipt_namespace_for_session(AgentId(5), "session-a"), *first);
  EXPECT_EQ(s.receipt_namespace_for_session(AgentId(6), "session-a"), std::nullopt);
  EXPECT_EQ(s.receipt_namespaces[0].provider_session_digest, ManagerSnapshot::fnv64("session-a"));

  // A stored 0 counts as 1; the number is written in hexadecimal.
  s.next_id = 0;
  EXPECT_EQ(s.ensure_receipt_namespace(AgentId(5), "session-b"), "ns-0000000000000001");
  s.next_id = 26;
  EXPECT_EQ(s.ensure_receipt_namespace(AgentId(5), "session-c"), "ns-000000000000001a");
  // At the top of the range the number is still handed out, but next_id cannot advance and keeps
  // its value.
  s.next_id = max_u64;
  EXPECT_EQ(s.ensure_receipt_namespace(AgentId(5), "session-d"), "ns-ffffffffffffffff");
  EXPECT_EQ(s.next_id, max_u64);

  // The same name for two agents is two namespaces; a receipt is found only under its own agent.
  s.store_receipt(receipt(7, "shared", "call-1"));
  s.store_receipt(receipt(8, "shared", "call-2"));
  EXPECT_TRUE(s.receipt(AgentId(7), "shared", "call-1").receipt);
  EXPECT_FALSE(s.receipt(AgentId(8), "shared", "call-1").found());
  EXPECT_EQ(s.receipt_namespaces.size(), 6u);
  // A namespace registered by store_receipt has no provider session, so its session digest is left
  // blank.
  EXPECT_EQ(s.receipt_namespaces.back().provider_session_digest, "");
}

TEST(ManagerReceipts, NamespaceCapacity) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  for (std::uint64_t i = 0; i < max_receipt_namespaces; ++i)
    s.receipt_namespaces.push_back(ReceiptNamespace{"ns-" + std::to_string(i), AgentId(1), false, {}});
  // A copy of the full table, compared below with the whole document to show that refused calls
  // change nothing at all, counters included.
  const ManagerSnapshot full = s;
  auto refused = s.ensure_receipt_namespace(AgentId(1), "new session");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Receipt namespace capacity reached");
  EXPECT_TRUE(s.receipt_namespace_admissible(AgentId(1), "ns-7"));
  // Agent 2 would need an entry of its own for ns-7, and the table has no room, although agent 1
  // already holds that name.
  EXPECT_FALSE(s.receipt_namespace_admissible(AgentId(2), "ns-7"));
  // A receipt that would need a new namespace is dropped silently: store_receipt reports no error,
  // so callers who care must ask receipt_namespace_admissible first.
  s.store_receipt(receipt(2, "ns-7", "call"));
  EXPECT_EQ(s, full);
  // A known namespace still takes receipts.
  s.store_receipt(receipt(1, "ns-7", "call"));
  EXPECT_EQ(s.receipts.size(), 1u);
}

TEST(ManagerReceipts, BodiesShareTwoMebibytes) {
  struct Row {
    std::size_t body;
    bool kept;
  };
  // Two mebibytes are 2097152 bytes. After the first body of 2097000 bytes exactly 152 remain, so
  // 152 fits and 153 is one too many.
  for (const Row row : {Row{152, true}, Row{153, false}}) {
    SCOPED_TRACE(row.body);
    ManagerSnapshot s = ManagerSnapshot::new_document();
    s.store_receipt(receipt(1, "ns", "big", std::string(2097000, 'b')));
    s.store_receipt(receipt(1, "ns", "new", std::string(row.body, 'n')));
    const ReceiptLookup found = s.receipt(AgentId(1), "ns", "new");
    ASSERT_TRUE(found.receipt);
    EXPECT_EQ(found.receipt->body.has_value(), row.kept);
    // Losing the body does not lose the receipt: its size and digest still describe the original
    // output, so a lookup can tell what was returned.
    EXPECT_EQ(found.receipt->total_bytes, row.body);
    EXPECT_EQ(found.receipt->digest, ManagerSnapshot::fnv64(std::string(row.body, 'n')));
  }
}

TEST(ManagerReceipts, OldReceiptsBecomeTombstonesThenRetireTheirNamespace) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  // The same call twice (a caller that skipped its lookup): both are kept, the older answers.
  s.store_receipt(receipt(1, "ns-old", "twice", "first"));
  s.store_receipt(receipt(1, "ns-old", "twice", "second"));
  EXPECT_EQ(s.receipt(AgentId(1), "ns-old", "twice").receipt->body, "first");
  // Adds 255 receipts to the two above, 257 in all. That is one over the limit of 256, so the
  // oldest, "first", turns into a tombstone.
  for (int i = 2; i < 257; ++i) s.store_receipt(receipt(1, "ns-old", "call-" + std::to_string(i)));
  EXPECT_EQ(s.receipts.size(), 256u);
  ASSERT_EQ(s.receipt_tombstones.size(), 1u);
  // Held by value, because the vector is appended to below and a reference into it would dangle
  // once it reallocates.
  const ReceiptTombstone tombstone = s.receipt_tombstones.back();
  EXPECT_EQ(tombstone.call_id, "twice");
  EXPECT_EQ(tombstone.canonical_digest, ManagerSnapshot::fnv64("call twice"));
  EXPECT_EQ(tombstone.digest, ManagerSnapshot::fnv64("first"));
  // The stored receipt comes before the tombstone of the same call.
  EXPECT_EQ(s.receipt(AgentId(1), "ns-old", "twice").receipt->body, "second");
  // Pushes out the second "twice" as well. With no stored receipt left for that call, the lookup
  // falls back to its tombstone.
  s.store_receipt(receipt(1, "ns-old", "call-257"));
  EXPECT_TRUE(s.receipt(AgentId(1), "ns-old", "twice").tombstone);
  EXPECT_TRUE(s.receipt(AgentId(1), "ns-old", "call-3").receipt);

  while (s.receipt_tombstones.size() < max_receipt_tombstones) s.receipt_tombstones.push_back(tombstone);
  // A full tombstone list alone retires nothing; it takes one more tombstone, which forces an old
  // one out.
  EXPECT_FALSE(s.namespace_retired(AgentId(1), "ns-old"));
  // The receipt limit spans agents and namespaces: agent 2's receipt pushes out agent 1's call-2.
  // Its tombstone overfills the list, the oldest one is discarded, and the namespace of that
  // discarded tombstone is retired.
  s.store_receipt(receipt(2, "ns-new", "call-x"));
  EXPECT_EQ(s.receipt_tombstones.size(), max_receipt_tombstones);
  EXPECT_TRUE(s.namespace_retired(AgentId(1), "ns-old"));
  EXPECT_FALSE(s.namespace_retired(AgentId(2), "ns-new"));
  // Once the namespace is retired, call-2 is reported neither as a receipt nor as a tombstone, so
  // an empty lookup there does not prove that the call was never made.
  EXPECT_FALSE(s.receipt(AgentId(1), "ns-old", "call-2").found());
  EXPECT_FALSE(s.namespace_retired(AgentId(3), "unknown"));
  EXPECT_TRUE(s.validate()) << s.validate().error();
}

TEST(ManagerAudit, KeepsTheNewest2000AndNeverReusesASequence) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  // A stored 0 is treated as 1, so the first record gets sequence 1 and the counter moves to 2.
  s.next_audit_sequence = 0;
  s.record_audit("user", "set_manager", "first");
  EXPECT_EQ(s.audit.back().sequence, 1u);
  EXPECT_EQ(s.next_audit_sequence, 2u);
  // Brings the total to 2001 records, so the one with sequence 1 is dropped and 2 to 2001 remain.
  // Sequences are not renumbered when old records go.
  for (int i = 0; i < 2000; ++i) s.record_audit("engine", "assign_task", std::to_string(i));
  EXPECT_EQ(s.audit.size(), 2000u);
  EXPECT_EQ(s.audit.front().sequence, 2u);
  EXPECT_EQ(s.audit.back().sequence, 2001u);
  EXPECT_EQ(s.audit.back().detail, "1999");
  s.next_audit_sequence = max_u64;
  s.record_audit("user", "a", "b");
  s.record_audit("user", "a", "c");
  EXPECT_EQ(s.audit.back().sequence, max_u64);
  EXPECT_EQ(s.next_audit_sequence, max_u64);
}

// Builds a message delivery in whichever state is given, which includes pending ones such as
// Queued and Accepted.
Delivery settled(std::uint64_t id, DeliveryState state, std::string payload, WorkspaceId ws = WorkspaceId(1)) {
  Delivery d;
  d.id = id;
  d.workspace_id = ws;
  d.target_agent_id = AgentId(9);
  d.kind = DeliveryKind::Message;
  d.state = state;
  d.payload = std::move(payload);
  return d;
}

// Spells out the marker that replaces an evicted payload. For a payload of 300000 bytes it reads
// original_bytes=300000, followed by the digest of the original text.
std::string evicted(const std::string& payload) {
  return "[delivery payload evicted; original_bytes=" + std::to_string(payload.size()) +
         " digest=" + ManagerSnapshot::fnv64(payload) + "]";
}

TEST(ManagerDeliveryHistory, SettledPayloadsShareHalfAMebibyteNewestFirst) {
  const std::string older(300000, 'o');
  const std::string newer(300000, 'n');
  const std::string big_pending(400000, 'q');
  const std::string small(1000, 's');
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.deliveries = {settled(1, DeliveryState::Finished, small), settled(2, DeliveryState::Finished, older),
                  settled(3, DeliveryState::Queued, big_pending), settled(4, DeliveryState::Accepted, big_pending),
                  settled(5, DeliveryState::Uncertain, newer)};
  // The budget is 524288 bytes, spent from the back. Delivery 5 takes 300000, the pending 4 and 3
  // are neither charged nor evicted, 2 would bring the sum to 600000 and is evicted, and 1 brings
  // it to 301000 and stays.
  s.compact_delivery_history();
  EXPECT_EQ(s.deliveries[4].payload, newer);  // uncertain payloads count
  EXPECT_EQ(s.deliveries[3].payload, big_pending);
  EXPECT_EQ(s.deliveries[2].payload, big_pending);
  EXPECT_EQ(s.deliveries[1].payload, evicted(older));
  EXPECT_EQ(s.deliveries[0].payload, small);  // an older, smaller payload still fits
  // A second pass must leave the markers as they are; wrapping a marker in another would lose the
  // original size and digest.
  const ManagerSnapshot once = s;
  s.compact_delivery_history();
  EXPECT_EQ(s, once);

  // Exactly 524288 bytes are kept; one more byte is evicted.
  for (std::size_t extra : {0, 1}) {
    ManagerSnapshot t = ManagerSnapshot::new_document();
    // The newest delivery is charged first and leaves 1000 bytes when extra is 0, or 999 when it
    // is 1. It is therefore the older, small payload that is evicted in the second case.
    const std::string last(524288 - 1000 + extra, 'l');
    t.deliveries = {settled(1, DeliveryState::Failed, small), settled(2, DeliveryState::Cancelled, last)};
    t.compact_delivery_history();
    EXPECT_EQ(t.deliveries[1].payload, last);
    EXPECT_EQ(t.deliveries[0].payload == small, extra == 0);
  }
}

TEST(ManagerDeliveryHistory, CutsTheOldestClosedDeliveriesBeyond4096) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.deliveries.push_back(settled(1, DeliveryState::Uncertain, "u"));
  s.deliveries.push_back(settled(2, DeliveryState::Finished, "in an inbox"));
  s.deliveries.push_back(settled(3, DeliveryState::Queued, "pending"));
  for (std::uint64_t id = 4; s.deliveries.size() < 4098; ++id)
    s.deliveries.push_back(settled(id, DeliveryState::Finished, "f"));
  // Listing delivery 2 in an inbox batch protects it from removal, although it is finished and
  // older than those that are cut.
  manager::PeerInboxBatch batch;
  batch.turn = 3;
  batch.messages = {2};
  s.peer_inboxes.push_back(batch);
  // The 4098 deliveries are two over the bound. Ids 1 to 3 are each protected for a different
  // reason: uncertain, referred to by an inbox, and still pending.
  s.compact_delivery_history();
  ASSERT_EQ(s.deliveries.size(), 4096u);
  EXPECT_EQ(s.deliveries[0].id, 1u);
  EXPECT_EQ(s.deliveries[1].id, 2u);
  EXPECT_EQ(s.deliveries[2].id, 3u);
  EXPECT_EQ(s.deliveries[3].id, 6u);  // 4 and 5 were the oldest removable ones

  ManagerSnapshot all_uncertain = ManagerSnapshot::new_document();
  for (std::uint64_t id = 1; id <= 4097; ++id)
    all_uncertain.deliveries.push_back(settled(id, DeliveryState::Uncertain, "u"));
  all_uncertain.compact_delivery_history();
  // The bound gives way when nothing may be removed: uncertain deliveries are kept even if the
  // list stays too long.
  EXPECT_EQ(all_uncertain.deliveries.size(), 4097u);
}

ManagedTask task(std::uint64_t id, ManagedTaskState state, WorkspaceId ws = WorkspaceId(1)) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = ws;
  t.group_id = GroupId(1);
  t.title = "T";
  t.description = "D";
  t.acceptance_criteria = "A";
  t.state = state;
  return t;
}

// Returns the ids in stored order, so comparing them also checks that clearing keeps the order of
// the remaining tasks.
std::vector<std::uint64_t> task_ids(const ManagerSnapshot& s) {
  std::vector<std::uint64_t> ids;
  for (const ManagedTask& t : s.tasks) ids.push_back(t.id.value);
  return ids;
}

TEST(ManagerArchive, ClearsFinishedWorkThatNothingRefersTo) {
  using S = ManagedTaskState;
  ManagerSnapshot s = ManagerSnapshot::new_document();
  ManagedTask child = task(2, S::Done);
  child.parent_task_id = ManagedTaskId(1);
  ManagedTask dependent = task(6, S::Todo);
  dependent.dependencies = {ManagedTaskId(5)};
  s.tasks = {task(1, S::Done),  child,          task(3, S::Failed), task(4, S::Done),
             task(5, S::Cancelled), dependent, task(7, S::Done, WorkspaceId(2)), task(8, S::Done)};
  Delivery uncertain = settled(30, DeliveryState::Uncertain, "u");
  uncertain.task_id = ManagedTaskId(3);
  // A finished delivery does not hold its task: both task 4 and this delivery are cleared, unlike
  // task 3 with its uncertain one.
  Delivery finished = settled(31, DeliveryState::Finished, "f");
  finished.task_id = ManagedTaskId(4);
  Delivery other_workspace = settled(32, DeliveryState::Finished, "f", WorkspaceId(2));
  s.deliveries = {uncertain, finished, other_workspace};
  ManagerRecord role;
  role.agent_id = AgentId(40);
  role.policy.objective_task_id = ManagedTaskId(8);
  s.managers = {role};
  TaskStepJournal journal;
  journal.task_id = ManagedTaskId(4);
  journal.attempt = 1;
  s.task_step_journals = {journal};
  // Of the three launches only the first is cleared. An error, or an assignment that is not
  // complete, keeps a launch even though its state is Finished.
  LaunchIntent done;
  done.id = 50;
  done.state = DeliveryState::Finished;
  done.assignment_complete = true;
  LaunchIntent with_error = done;
  with_error.id = 51;
  with_error.error = "e";
  LaunchIntent incomplete = done;
  incomplete.id = 52;
  incomplete.assignment_complete = false;
  s.launches = {done, with_error, incomplete};
  const std::uint64_t next_id = s.next_id;

  // References are judged as they stood before the call, so task 1 is still held by child 2
  // although that child goes in the same pass.
  s.clear_completed(WorkspaceId(1));
  // 1 is a parent (of 2, itself removed now), 3 has an uncertain delivery, 5 is a dependency,
  // 8 an objective; 7 belongs to another workspace.
  EXPECT_EQ(task_ids(s), (std::vector<std::uint64_t>{1, 3, 5, 6, 7, 8}));
  // The journal of task 4 goes together with its task.
  EXPECT_TRUE(s.task_step_journals.empty());
  ASSERT_EQ(s.deliveries.size(), 2u);
  EXPECT_EQ(s.deliveries[0].id, 30u);
  EXPECT_EQ(s.deliveries[1].id, 32u);
  ASSERT_EQ(s.launches.size(), 2u);
  EXPECT_EQ(s.launches[0].id, 51u);
  // Clearing draws no id and, as the next check shows, writes no audit record itself.
  EXPECT_EQ(s.next_id, next_id);
  EXPECT_TRUE(s.audit.empty());

  // The parent is free once its child is gone.
  s.clear_completed(WorkspaceId(1));
  EXPECT_EQ(task_ids(s), (std::vector<std::uint64_t>{3, 5, 6, 7, 8}));
}

}  // namespace

}  // namespace manager_history_test
