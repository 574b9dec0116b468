// The owner's document publisher and the viewer's replica: journaling, incremental and reset
// batches, transcript windows and history, and the replica's all-or-nothing apply.

#include <gtest/gtest.h>

#include "workspace_document_sync/publisher.hpp"
#include "workspace_document_sync/replica.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_publisher_test {

namespace {

using namespace workspace_replication;
using namespace workspace_replication::documents;

// This and doc() dereference the result unchecked, so they are meant for literals that are known
// to read.
Json parse(std::string_view text) { return *Json::parse(text); }
Document doc(std::string_view text) { return *workspace_document::read_document(text); }
// Publishers and replicas are built with this same binding; a batch carrying another one is
// refused.
const StreamBinding binding{"ws", "inc"};
const Document conversation = doc(R"({"surface":"conversation","agent":1})");
const Document manager = doc(R"({"surface":"manager"})");

// `n` leads the chronology key and so sets the row's place in time, while the id defaults to 100 +
// n: row(1) is "r101" with key [1,0,0,0]. Passing an id moves an existing row to another key, and
// `output` pads the row to a wanted size.
Json row(int n, std::size_t output = 0, std::string id = {}) {
  if (id.empty()) id = "r" + std::to_string(100 + n);
  return parse(R"({"id":")" + id + R"(","key":[)" + std::to_string(n) + R"(,0,0,0],"output":")" +
               std::string(output, 'o') + "\"}");
}

// The root a conversation needs: the replica refuses one without "trimmed" as invalid metadata.
Json metadata() { return parse(R"({"display_name":"A","provider":"codex","trimmed":false})"); }

std::string text(const std::optional<Batch>& b) { return b ? *batch_text(*b) : "none"; }

TEST(DocumentPublisher, ANewPublisherResetsToNull) {
  Publisher p(binding, "inc:1", manager);
  // Without a cursor the viewer gets a reset. Even an untouched publisher sends one change,
  // setting the empty path, which is the root, to null.
  auto batch = p.prepare(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ(text(*batch), R"({"version":1,"binding":{"workspace":"ws","host_incarnation":"inc"},)"
                          R"("document":{"surface":"manager"},"reset":true,"base":null,"base_lower":null,)"
                          R"("cursor":{"epoch":"inc:1","sequence":0},"lower":null,"more":false,"total":0,)"
                          R"("changes":[{"change":"root","patches":[{"op":"set","path":[],"value":null}]}]})");
  // The four bytes are the text "null".
  EXPECT_EQ(p.accounted_bytes(), 4u);
}

TEST(DocumentPublisher, ValuesAndFieldsJournalOnlyChanges) {
  Publisher p(binding, "e", manager);
  // The root is still null here, so there is no member to replace; field() does not create one.
  EXPECT_EQ(p.field("gauge", parse("1")).error(), "Missing owner projection field");
  ASSERT_TRUE(p.value(parse(R"({"gauge":{"n":1},"tasks":[]})")));
  EXPECT_EQ(p.cursor().sequence, 1u);
  // An equal value is accepted but journals nothing, so the sequence stays at 1.
  ASSERT_TRUE(p.value(parse(R"({"gauge":{"n":1},"tasks":[]})")));
  EXPECT_EQ(p.cursor().sequence, 1u);
  EXPECT_EQ(p.field("missing", parse("1")).error(), "Missing owner projection field");
  ASSERT_TRUE(p.field("gauge", parse(R"({"n":2})")));
  EXPECT_EQ(p.cursor().sequence, 2u);
  EXPECT_EQ(p.root_size(), p.root().compact().size());
  // A cursor at 1 gets only what came after it, and the patch reaches down to gauge.n instead of
  // resending the whole gauge.
  auto batch = p.prepare(Cursor{"e", 1}, std::nullopt, false);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ(*base::json::to_compact((*batch)->changes),
            R"([{"change":"root","patches":[{"op":"set","path":["gauge","n"],"value":2}]}])");
  // A viewer that is up to date gets no batch, unless the last argument is true.
  EXPECT_EQ(text(*p.prepare(Cursor{"e", 2}, std::nullopt, false)), "none");
  EXPECT_TRUE(*p.prepare(Cursor{"e", 2}, std::nullopt, true));
}

TEST(DocumentPublisher, RowsKeepRevisionsAndTheirLimit) {
  Publisher p(binding, "e", conversation);
  ASSERT_TRUE(p.row(row(1), 5));
  const auto sequence = p.cursor().sequence;
  // The same content under a newer revision updates the stored revision without a new sequence.
  ASSERT_TRUE(p.row(row(1), 6));
  EXPECT_EQ(p.cursor().sequence, sequence);
  EXPECT_EQ(p.row_revision("r101"), 6u);
  EXPECT_FALSE(p.row_revision("r999"));
  // With r101 already held, these 1999 ids bring the count to exactly 2000.
  for (int i = 2; i <= 2000; ++i) ASSERT_TRUE(p.row(row(i, 0, "id" + std::to_string(i)), 1));
  EXPECT_EQ(p.row(row(2001, 0, "new"), 1).error(), "Transcript row limit");
  // The limit counts ids, so a held row can still be replaced when full. It takes the key of "id3"
  // as well, so two rows may share a key.
  EXPECT_TRUE(p.row(row(3, 4, "id2"), 2));
  // The key has three numbers instead of four. The id is new and the rows are full, yet the error
  // names the key, so that check comes before the limit.
  EXPECT_EQ(p.row(parse(R"({"id":"x","key":[1,2,3]})"), 1).error(), "Invalid row chronology");
}

TEST(DocumentPublisher, JournalServesCursorsItStillCovers) {
  Publisher p(binding, "e", manager);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.value(parse(std::to_string(i))));
  // 300 changes were made and the journal keeps the last 256, which are 45 to 300. Cursor 44 can
  // still be continued because its next change is 45; cursor 43 would need 44, which is gone, so
  // it gets a reset.
  const std::uint64_t first = p.journal().items().front().sequence;
  EXPECT_EQ(first, 300u - 255u);
  EXPECT_FALSE((*p.prepare(Cursor{"e", first - 1}, std::nullopt, false))->reset);
  // Another epoch or a sequence ahead of the publisher cannot be continued either, and also leads
  // to a reset.
  EXPECT_TRUE((*p.prepare(Cursor{"e", first - 2}, std::nullopt, false))->reset);
  EXPECT_TRUE((*p.prepare(Cursor{"other", 300}, std::nullopt, false))->reset);
  EXPECT_TRUE((*p.prepare(Cursor{"e", UINT64_MAX}, std::nullopt, false))->reset);

  cursor_journal::Retained<int> journal;
  // The third argument counts against a size budget. An entry too large for it leaves the journal
  // empty, with the small one before it gone too, since keeping that one would leave a gap.
  journal.push(1, 1, 10);
  journal.push(2, 2, 600000);
  EXPECT_TRUE(journal.empty());
  // Sequences 0 to 256 make 257 entries, one too many, so 0 is dropped and 1 becomes the front.
  for (int i = 0; i < 257; ++i) journal.push(i, i, 1);
  EXPECT_EQ(journal.items().size(), 256u);
  EXPECT_EQ(journal.items().front().sequence, 1u);
}

TEST(DocumentPublisher, ConversationWindowsAndHistory) {
  Publisher p(binding, "e", conversation);
  ASSERT_TRUE(p.value(metadata()));
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(p.row(row(i, 1000), 1));
  // The first window holds the root change and the newest 32 of the 40 rows. Their keys run from 9
  // to 40, so the lower bound is 9, and `more` tells of the 8 older ones. The total counts the
  // rows outside the window too.
  auto reset = *p.prepare(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->changes.size(), 1u + 32u);
  EXPECT_EQ(reset->lower, (ChronologyKey{9, 0, 0, 0}));
  EXPECT_TRUE(reset->more);
  EXPECT_EQ(reset->total, 40u);

  Replica replica(binding, conversation);
  ASSERT_TRUE(replica.apply(*reset, 1, "d1"));
  // Passing the replica's own cursor and lower bound with true asks for older rows. The remaining
  // 8 arrive as an increment, and with nothing older left the lower bound becomes empty.
  auto history = *p.prepare(replica.cursor(), replica.lower(), true);
  ASSERT_TRUE(history);
  EXPECT_FALSE(history->reset);
  EXPECT_EQ(history->changes.size(), 8u);
  EXPECT_FALSE(history->more);
  EXPECT_FALSE(history->lower);
  ASSERT_TRUE(replica.apply(*history, 2, "d2"));
  EXPECT_EQ(replica.rows().size(), 40u);

  // A single row of 100 KiB still goes out whole: one root change and one row.
  Publisher one(binding, "e", conversation);
  ASSERT_TRUE(one.value(metadata()));
  ASSERT_TRUE(one.row(row(1, 100 * 1024), 1));
  auto big = *one.prepare(std::nullopt, std::nullopt, false);
  EXPECT_EQ(big->changes.size(), 2u);
}

TEST(DocumentPublisher, RowChangesBelowTheWindowStayHidden) {
  Publisher p(binding, "e", conversation);
  ASSERT_TRUE(p.value(metadata()));
  ASSERT_TRUE(p.row(row(50), 1));
  // Taken after r150 was added, so the batches prepared from it cover only the row "low", which
  // comes and goes.
  const Cursor at = p.cursor();
  const LowerBound bound = ChronologyKey{10, 0, 0, 0};
  ASSERT_TRUE(p.row(row(5, 0, "low"), 1));
  // Keeps r150 alone and so removes "low".
  ASSERT_TRUE(p.retain_rows({"r150"}));
  // "low" has key 5 and the viewer's bound is 10, so the viewer never had it. The batch still
  // exists, with no changes, because the cursor has to move on.
  auto hidden = *p.prepare(at, bound, false);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->changes.empty());
  // Without a bound the viewer might hold the row. Its addition and removal collapse into the one
  // removal.
  auto shown = *p.prepare(at, std::nullopt, false);
  EXPECT_EQ(*base::json::to_compact(shown->changes), R"([{"change":"remove","id":"low"}])");

  // A row moving from inside the window to below it is removed.
  const Cursor before_move = p.cursor();
  // The id stays while the key goes from 50 to 3, past the bound of 10.
  ASSERT_TRUE(p.row(row(3, 0, "r150"), 2));
  auto moved = *p.prepare(before_move, bound, false);
  EXPECT_EQ(*base::json::to_compact(moved->changes), R"([{"change":"remove","id":"r150"}])");

  // A reset for a resumable viewer keeps its bound and carries every row at or above it.
  Publisher q(binding, "e", conversation);
  ASSERT_TRUE(q.value(metadata()));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.row(row(i * 10), 1));
  // The sequence is ahead of the publisher, which forces the reset. Keys 20 to 50 make four rows,
  // so the bound itself is included, and the row at key 10 is the reason for `more`.
  auto resumed = *q.prepare(Cursor{"e", UINT64_MAX}, ChronologyKey{20, 0, 0, 0}, false);
  EXPECT_TRUE(resumed->reset);
  EXPECT_EQ(resumed->changes.size(), 1u + 4u);
  EXPECT_EQ(resumed->lower, (ChronologyKey{20, 0, 0, 0}));
  EXPECT_TRUE(resumed->more);
}

TEST(DocumentScope, AdmitsDocumentsOfTheWorkspaceOnly) {
  Scope scope;
  scope.workspaces = {11, 22};
  // The second number of an agent is an index into `workspaces`, whereas that of a plugin terminal
  // is the workspace id itself. Checked against workspace 22, agent 2 with index 1 belongs, agent
  // 1 with index 0 is in 11, and agent 3 points past the end of the list and is refused.
  scope.structured_agents = {{1, 0}, {2, 1}, {3, 7}};
  scope.terminal_agents = {{5, 1}};
  scope.plugin_terminals = {{9, 22}, {8, 11}};
  struct Case {
    const char* document;
    bool admin;
    const char* error;
  };
  const Case cases[] = {
      {R"({"surface":"conversation","agent":2})", false, ""},
      {R"({"surface":"conversation","agent":1})", false, "Agent is no longer in this workspace"},
      {R"({"surface":"image","agent":3,"path":"a"})", false, "Agent is no longer in this workspace"},
      {R"({"surface":"approvals","agent":4})", false, "Agent is no longer in this workspace"},
      {R"({"surface":"terminal","agent":5})", false, ""},
      {R"({"surface":"terminal","agent":9})", false, ""},
      {R"({"surface":"terminal","agent":8})", false, "Terminal no longer exists on this host"},
      {R"({"surface":"folders","path":"/"})", false, "Host folder administration is disabled"},
      {R"({"surface":"folders","path":"/"})", true, ""},
      {R"({"surface":"plugin","plugin":3})", false, ""},
  };
  for (const Case& c : cases) {
    // An empty expected error stands for an admitted document.
    auto status = check_scope(doc(c.document), 22, c.admin, scope);
    EXPECT_EQ(status ? std::string() : status.error(), c.error) << c.document;
  }
}

// The least a fresh replica accepts: no base, no reset, cursor at 1. The tests below change one or
// two fields of it to reach a particular refusal.
Batch base_batch(const Document& d) {
  Batch b;
  b.binding = binding;
  b.document = d;
  b.cursor = {"e", 1};
  return b;
}

TEST(DocumentReplica, RefusesBatchesThatDoNotContinueItsState) {
  Replica r(binding, manager);
  // Takes the batch by value so that one batch can be sent repeatedly. "again" stands for a
  // success that applied nothing, because the delivery was already known.
  auto refuse = [&](Batch b, std::uint64_t delivery = 1, std::string digest = "d") {
    auto result = r.apply(std::move(b), delivery, digest);
    return result ? (*result ? "applied" : "again") : result.error();
  };
  // An unknown version is reported with the same words as a wrong binding.
  Batch v2 = base_batch(manager);
  v2.version = 2;
  EXPECT_EQ(refuse(v2), "Wrong document binding");
  Batch other = base_batch(manager);
  other.binding.host_incarnation = "x";
  EXPECT_EQ(refuse(other), "Wrong document binding");
  // The whole document is compared, so an additional "scroll" is enough to make it another one.
  Replica terminal(binding, doc(R"({"surface":"terminal","agent":1})"));
  EXPECT_EQ(terminal.apply(base_batch(doc(R"({"surface":"terminal","agent":1,"scroll":2})")), 1, "d").error(),
            "Wrong document binding");
  // A replica that has applied nothing has no cursor, so a batch that builds on one cannot follow.
  Batch based = base_batch(manager);
  based.base = Cursor{"e", 0};
  EXPECT_EQ(refuse(based), "Document cursor gap");
  Batch empty_epoch = base_batch(manager);
  empty_epoch.cursor.epoch = "";
  EXPECT_EQ(refuse(empty_epoch), "Invalid document batch");
  empty_epoch.cursor.epoch = std::string(257, 'e');
  EXPECT_EQ(refuse(empty_epoch), "Invalid document batch");
  Batch more = base_batch(manager);
  more.more = true;
  EXPECT_EQ(refuse(more), "Transcript operations on a non-conversation document");

  Batch first = base_batch(manager);
  first.changes.push_back(delta::Root{{patch::Set{{}, parse(R"({"a":1})")}}});
  EXPECT_EQ(refuse(first), "applied");
  // A delivery is known by its number and digest together. The same pair is acknowledged without
  // effect; the same number with another digest is a conflict.
  EXPECT_EQ(refuse(first), "again");
  EXPECT_EQ(refuse(first, 1, "other"), "Conflicting document delivery");
  Batch regressed = base_batch(manager);
  regressed.reset = true;
  // Even a reset may not move the cursor back within its epoch, though it may stay at the same
  // sequence, as the next attempt shows. Delivery 2 can be used again there because a refused
  // batch is not remembered.
  regressed.cursor = {"e", 0};
  EXPECT_EQ(refuse(regressed, 2), "Regressed document cursor");
  regressed.cursor = {"e", 1};
  EXPECT_EQ(refuse(regressed, 2), "applied");
  // The accepted reset carried no changes, so the earlier {"a":1} is gone and the root is null.
  EXPECT_EQ(r.root().compact(), "null");

  // A failing patch leaves the replica exactly as it was.
  Batch broken = base_batch(manager);
  broken.base = Cursor{"e", 1};
  broken.cursor = {"e", 2};
  // The first patch succeeds and makes the root an array, on which deleting a member then fails.
  // The root must come back as null and not stay [1].
  broken.changes.push_back(delta::Root{{patch::Set{{}, parse("[1]")}, patch::Delete{{Segment::name("x")}}}});
  EXPECT_EQ(refuse(broken, 3), "Expected object");
  EXPECT_EQ(r.root().compact(), "null");
  EXPECT_EQ(r.cursor()->sequence, 1u);
}

TEST(DocumentReplica, ConversationRowsAreCheckedAndCounted) {
  Replica r(binding, conversation);
  // Puts the root change first, so changes[0] is the metadata and can be swapped for a bad one.
  // The replica stays fresh through the refusals, which is why delivery 1 serves for each of them.
  auto with = [&](std::vector<Delta> changes, std::uint64_t total) {
    Batch b = base_batch(conversation);
    b.reset = true;
    b.total = total;
    b.changes.push_back(delta::Root{{patch::Set{{}, metadata()}}});
    for (auto& c : changes) b.changes.push_back(std::move(c));
    return b;
  };
  Batch no_trimmed = with({}, 0);
  no_trimmed.changes[0] = delta::Root{{patch::Set{{}, parse(R"({"display_name":"A","provider":"p"})")}}};
  EXPECT_EQ(r.apply(no_trimmed, 1, "d").error(), "Invalid transcript metadata");
  // Three rows are put while the batch states a total of 2.
  EXPECT_EQ(r.apply(with({delta::Put{row(1)}, delta::Put{row(2)}, delta::Put{row(3)}}, 2), 1, "d").error(),
            "Transcript count mismatch");
  // A Row patches a row that must already be held; only Put brings in a new one.
  EXPECT_EQ(r.apply(with({delta::Row{"zz", {}}}, 2), 1, "d").error(), "Missing transcript row base");
  EXPECT_EQ(r.apply(with({delta::Put{row(1)}, delta::Row{"r101", {patch::Set{{Segment::name("id")}, *Json::string("q")}}}}, 2), 1, "d").error(),
            "Transcript identity changed");
  // The rows are sent newest first, yet document_value() lists them by key, so row(1) comes out
  // first.
  ASSERT_TRUE(r.apply(with({delta::Put{row(2)}, delta::Put{row(1)}}, 2), 1, "d"));
  // The state is the encoded root plus each encoded row, without the _sync part that
  // document_value() adds.
  EXPECT_EQ(r.state_bytes(), r.root().encoded_size() + row(1).encoded_size() + row(2).encoded_size());
  const Json value = r.document_value("sub-1");
  EXPECT_EQ(value.find("rows")->items()[0], row(1));
  EXPECT_EQ(value.find("_sync")->compact(),
            R"({"before":null,"cursor":{"epoch":"e","sequence":1},"id":"sub-1","more":false,"total":2})");

  Replica fresh(binding, conversation);
  // A root that is still null nevertheless gives an object with empty rows, so a reader finds the
  // same shape before the first batch.
  EXPECT_EQ(fresh.document_value("s").compact(),
            R"({"_sync":{"before":null,"cursor":null,"id":"s","more":false,"total":0},"rows":[]})");

  // The same binding keeps cursor and rows, so the stream can resume, and forgets only the
  // deliveries. A new host incarnation drops the cursor and rows as well.
  r.reconnect(binding);
  EXPECT_TRUE(r.cursor());
  EXPECT_EQ(r.rows().size(), 2u);
  EXPECT_TRUE(r.deliveries().empty());
  r.reconnect(StreamBinding{"ws", "new"});
  EXPECT_FALSE(r.cursor());
  EXPECT_TRUE(r.rows().empty());
}

TEST(DocumentReplica, ARefusedIncrementTakesBackEveryChangeItMade) {
  Replica r(binding, conversation);
  Batch start = base_batch(conversation);
  start.reset = true;
  start.total = 3;
  // The escaped letter in "note" takes two bytes in UTF-8. The Text patch below counts bytes: from
  // offset 1 it replaces 2 bytes with "E", giving "hEllo".
  start.changes.push_back(delta::Root{{patch::Set{{}, parse(R"({"display_name":"A","list":[1,2,3],"note":"h\u00e9llo","provider":"codex","trimmed":false})")}}});
  for (int n = 1; n <= 3; ++n) start.changes.push_back(delta::Put{row(n, 40)});
  ASSERT_TRUE(r.apply(std::move(start), 1, "d"));

  auto name = [](std::string n) { return Segment::name(std::move(n)); };
  auto text_value = [](std::string t) { return *Json::string(std::move(t)); };
  // Every kind of change, to the root and to rows, before the one that fails.
  auto changes = [&] {
    std::vector<Delta> all;
    // The patches run in order. The splice turns [1,2,3] into [1,"x","y",3], and index 0 then
    // becomes 9. display_name is deleted and set again, so the metadata is complete once the list
    // is done.
    all.push_back(delta::Root{{patch::Set{{name("note2")}, text_value("new")},
                               patch::Set{{name("provider")}, text_value("other")},
                               patch::Splice{{name("list")}, 1, 1, {text_value("x"), text_value("y")}},
                               patch::Set{{name("list"), Segment::index(0)}, Json::unsigned_integer(9)},
                               patch::Text{{name("note")}, 1, 2, "E"},
                               patch::Delete{{name("display_name")}},
                               patch::Set{{name("display_name")}, text_value("B")}}});
    // One row is added, one replaced and one removed, so the count stays at 3 and matches the
    // batch's total.
    all.push_back(delta::Put{row(4)});
    all.push_back(delta::Put{row(1, 5)});
    all.push_back(delta::Remove{"r102"});
    // The output of r103 is 40 bytes long, so a Text patch at 40 that removes nothing appends.
    all.push_back(delta::Row{"r103", {patch::Text{{name("output")}, 40, 0, "more"}, patch::Set{{name("extra")}, Json::unsigned_integer(1)}}});
    return all;
  };
  // As long as the whole state limit by itself, so it goes over any bound once the rest of the row
  // or root is added.
  const std::string huge(state_limit, 'o');
  struct Case {
    std::vector<Delta> last;
    const char* error;
  };
  // Each case runs after changes() and relies on it: r102 is missing because it was just removed,
  // and r104 exists because it was just put. In the r103 case the first patch succeeds before the
  // second fails, so a half-changed row has to be restored too.
  const Case cases[] = {
      {{delta::Root{{patch::Delete{{name("zz")}}}}}, "Missing document member"},
      {{delta::Row{"r102", {}}}, "Missing transcript row base"},
      {{delta::Row{"r104", {patch::Set{{name("id")}, text_value("q")}}}}, "Transcript identity changed"},
      {{delta::Row{"r103", {patch::Set{{name("a")}, Json::unsigned_integer(1)}, patch::Text{{name("output")}, 999, 0, "x"}}}},
       "UTF-8 patch bounds"},
      {{delta::Root{{patch::Set{{}, parse("[1]")}}}}, "Invalid transcript metadata"},
      {{delta::Put{row(5)}}, "Transcript count mismatch"},
      {{delta::Row{"r101", {patch::Text{{name("output")}, 0, 0, huge}}}}, "Invalid transcript row bounds"},
      {{delta::Root{{patch::Set{{name("big")}, text_value(huge)}}}}, "Document state exceeds memory limit"},
  };
  // Taken once before the loop: each refusal must lead back to this same state, so leftovers from
  // one case would show up in the next.
  const std::string value = r.document_value("s").compact();
  const std::uint64_t state = r.state_bytes();
  for (const Case& c : cases) {
    Batch b = base_batch(conversation);
    // The cursor is still at 1 and delivery 2 is still free, since no refused batch moves either.
    b.base = r.cursor();
    b.cursor = {"e", 2};
    b.total = 3;
    b.changes = changes();
    for (const Delta& d : c.last) b.changes.push_back(d);
    auto refused = r.apply(std::move(b), 2, "d");
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(r.document_value("s").compact(), value) << c.error;
    EXPECT_EQ(r.state_bytes(), state) << c.error;
    EXPECT_EQ(r.root().encoded_size(), r.root().compact().size()) << c.error;
  }

  // The same changes alone apply, measured as exactly as before the refusals.
  Batch fine = base_batch(conversation);
  fine.base = r.cursor();
  fine.cursor = {"e", 2};
  fine.total = 3;
  fine.changes = changes();
  ASSERT_TRUE(r.apply(std::move(fine), 2, "d"));
  EXPECT_EQ(r.root().compact(), R"({"display_name":"B","list":[9,"x","y",3],"note":"hEllo","note2":"new","provider":"other","trimmed":false})");
  // Measured anew from the texts, to compare with the total the replica kept while applying and
  // undoing.
  std::uint64_t measured = r.root().compact().size();
  for (const auto& [id, held] : r.rows()) measured += held.compact().size();
  EXPECT_EQ(r.state_bytes(), measured);
  // r101, r103 and r104 remain.
  EXPECT_EQ(r.rows().size(), 3u);
  EXPECT_EQ(r.rows().at("r101"), row(1, 5));
}

TEST(DocumentReplica, ForgetsTheOldestOfSixtyFiveDeliveries) {
  Replica r(binding, manager);
  for (std::uint64_t d = 1; d <= 65; ++d) {
    Batch b = base_batch(manager);
    // The first batch starts without a base and each later one names the sequence before it. They
    // carry no changes; moving the cursor is enough.
    b.base = d == 1 ? std::nullopt : std::optional<Cursor>(Cursor{"e", d - 1});
    b.cursor = {"e", d};
    ASSERT_TRUE(r.apply(std::move(b), d, "x")) << d;
  }
  EXPECT_EQ(r.deliveries().size(), 64u);
  // Delivery 1 has been forgotten, so its repeat is not recognised and is judged as a new batch.
  // It has no base while the replica stands at 65, hence the gap.
  Batch old = base_batch(manager);
  old.cursor = {"e", 1};
  EXPECT_EQ(r.apply(old, 1, "x").error(), "Document cursor gap");
}

}  // namespace

}  // namespace workspace_document_publisher_test
