// The published console: the host's document read back on a viewer rebuilds the same rows; bad
// documents change nothing; unchanged rows keep what was laid out for them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "base/json/codec.hpp"
#include "console_test_support.hpp"
#include "structured_console/document.hpp"
#include "workspace_document_sync/publisher.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_document_test {

namespace {

using namespace console_test;
using structured_console::Anchor;
using structured_console::ConsoleDocument;
using structured_console::ConsoleLayout;
using structured_console::ConsoleRow;
using structured_console::FixedMeasure;
using structured_console::VisibleRange;

// A host console with one row of every kind.
Console host_console() {
  // The order of these calls matters: the prompt is queued and sent under correlation 5 before the
  // turn that names 5 starts, which is how that turn claims it. Tests rely on the resulting ids,
  // such as `row-1` for the prompt and `row-7` for the oversized output, so a call added in the
  // middle can renumber them.
  Console console;
  console.bind_generation(2);
  console.set_name("Ada");
  console.set_provider("Claude");
  console.queued_bound("event-1", "please list files");
  console.sent_bound("event-1", 5);
  console.event(with_time(turn_started(1, 0, 5), 1000));
  console.event(event(structured::MessageDelta{"m", "Listing…"}, 1));
  console.event(with_detail(event(structured::ItemStarted{"c", "Running: ls", "commandExecution"}, 1),
                            structured::ItemDetail{"ls -la", "/tmp", std::nullopt, std::nullopt}));
  console.event(event(structured::CommandOutputDelta{"c", "a\nb\n"}, 1));
  console.event(with_detail(event(structured::ItemCompleted{structured::ItemStatus::Failed, std::nullopt, "c",
                                                           "Running: ls"}, 1),
                            structured::ItemDetail{std::nullopt, std::nullopt, -1, 12}));
  // No turn and no start for `late`, so the console has to make a row for it on its own. 300000
  // characters is above the 262400 a document row may hold, so the host must cut the text before a
  // viewer can accept it.
  console.event(event(structured::CommandOutputDelta{"late", std::string(300000, 'z')}));
  console.event(with_time(turn_completed(1), 3000));
  EXPECT_TRUE(console.remote_queued("remote-abc", "from the phone"));
  return console;
}

// Goes through the compact text, so the comparison also covers the writer and the typed reader.
// EXPECT is used because a gtest ASSERT can't return out of a function that has a result.
ConsoleDocument through_json(const ConsoleDocument& document) {
  auto text = base::json::to_compact(document);
  EXPECT_TRUE(text.has_value());
  auto read = base::json::read<ConsoleDocument>(*text);
  EXPECT_TRUE(read.has_value()) << read.error();
  return *read;
}

TEST(ConsoleDocument, AViewerRebuildsTheHostsRowsFromTheDocument) {
  Console host = host_console();
  const ConsoleDocument document = host.remote_document();
  ASSERT_EQ(document.rows.size(), host.rows().size());
  Console viewer;
  ASSERT_TRUE(viewer.apply_remote_document(through_json(document)).has_value());
  EXPECT_EQ(viewer.display_name, "Ada");
  EXPECT_EQ(viewer.provider, "Claude");
  // Turns the viewer's rows back into a document and compares the published fields in one step.
  // The loop below then looks at the rows themselves, where `body`, `line_chars` and
  // `status_word()` must come out the same on both sides.
  EXPECT_EQ(viewer.remote_document(), document);
  for (std::size_t i = 0; i < host.rows().size(); ++i) {
    const Row& a = host.rows()[i];
    const Row& b = viewer.rows()[i];
    EXPECT_EQ(a.body, b.body) << a.id;
    EXPECT_EQ(a.line_chars, b.line_chars) << a.id;
    EXPECT_EQ(a.status_word(), b.status_word()) << a.id;
    EXPECT_EQ(a.key, b.key) << a.id;
  }
  // The truncated output arrives cut once and is not cut again by the viewer.
  const Row& late = row_by_id(viewer, "row-7");
  EXPECT_TRUE(late.output.ends_with("\n[output truncated]"));
  EXPECT_EQ(late.output, row_by_id(host, "row-7").output);
}

TEST(ConsoleDocument, TheJsonFormHasTheTwentyMembersAndReadsNullsAsAbsent) {
  Console host = host_console();
  auto value = base::json::to_value(host.remote_document());
  const auto& row = value.as_object().at("rows").as_array().front().as_object();
  // An absent optional is written as an explicit null, as with `cwd` on this row, so an unset
  // value doesn't lower the count.
  EXPECT_EQ(row.size(), 20u);
  EXPECT_EQ(row.at("author").as_string(), "User");
  EXPECT_EQ(row.at("key").as_array().size(), 4u);
  EXPECT_TRUE(row.at("cwd").is_null());

  // The row names 15 of the 20 members and an unknown one, `extra`. `status` and `turn` are null
  // while `at_ms` is left out altogether; both forms must read as absent, and the unknown member
  // must not stop the read.
  const std::string with_nulls =
      R"({"display_name":"a","provider":"Codex","trimmed":false,"rows":[{"id":"r","key":[1,2,0,3],"author":"Agent",)"
      R"("panel":"Text","name":"n","title":"","status":null,"severity":"Neutral","output":"o","active":false,)"
      R"("epoch":1,"turn":null,"start_missing":false,"placement_fixed":false,"late_output":false,"extra":1}]})";
  auto read = base::json::read<ConsoleDocument>(with_nulls);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->rows[0].status.has_value());
  EXPECT_FALSE(read->rows[0].turn.has_value());
  EXPECT_FALSE(read->rows[0].at_ms.has_value());

  struct Bad {
    std::string name, from, to;
  };
  // Each case breaks one thing in text that otherwise reads. The third key part stops at 255, so
  // 256 is refused instead of wrapping to 0, and -1 is refused as an epoch instead of turning into
  // a huge unsigned number.
  const std::vector<Bad> unreadable = {
      {"missing output", R"("output":"o",)", ""},
      {"unknown author", R"("author":"Agent")", R"("author":"Robot")"},
      {"lane over 255", "[1,2,0,3]", "[1,2,256,3]"},
      {"three key parts", "[1,2,0,3]", "[1,2,0]"},
      {"negative epoch", R"("epoch":1)", R"("epoch":-1)"},
  };
  for (const auto& bad : unreadable) {
    std::string text = with_nulls;
    // `from` has to occur in `with_nulls`: if `find` returns npos, `replace` throws
    // std::out_of_range and the test fails, so a case can't quietly stop testing its fault after
    // the text is edited.
    text.replace(text.find(bad.from), bad.from.size(), bad.to);
    EXPECT_FALSE(base::json::read<ConsoleDocument>(text).has_value()) << bad.name;
  }
  EXPECT_FALSE(base::json::read<ConsoleDocument>(R"({"display_name":"a","provider":"b","rows":[]})").has_value());
}

TEST(ConsoleDocument, ABadDocumentGivesItsSentenceAndChangesNothing) {
  Console viewer;
  ASSERT_TRUE(viewer.apply_remote_document(host_console().remote_document()).has_value());
  const ConsoleDocument before = viewer.remote_document();

  ConsoleDocument too_many;
  // The ids differ, so the row count is what gets this document refused and not the duplicate
  // check.
  for (int i = 0; i < 2001; ++i) {
    ConsoleRow row;
    row.id = fmt::format("r{}", i);
    too_many.rows.push_back(row);
  }
  ConsoleDocument too_long = before;
  too_long.rows[0].output = std::string(262401, 'x');
  // One character fewer than `too_long`; the pair fixes the limit as inclusive at 262400.
  ConsoleDocument at_limit = before;
  at_limit.rows[0].output = std::string(262400, 'x');
  ConsoleDocument duplicate = before;
  duplicate.rows[1].id = duplicate.rows[0].id;

  EXPECT_EQ(viewer.apply_remote_document(too_many).error(), "Invalid remote transcript bounds");
  EXPECT_EQ(viewer.apply_remote_document(too_long).error(), "Invalid remote transcript bounds");
  EXPECT_EQ(viewer.apply_remote_document(duplicate).error(), "Duplicate transcript row identity");
  EXPECT_EQ(viewer.remote_document(), before);
  // Applied last because it succeeds and so moves the viewer away from `before`.
  EXPECT_TRUE(viewer.apply_remote_document(at_limit).has_value());
}

TEST(ConsoleDocument, UnchangedRowsKeepTheirLayoutAndViewStateIsPruned) {
  Console host = host_console();
  Console viewer;
  viewer.layout = ConsoleLayout::Console;
  ASSERT_TRUE(viewer.apply_remote_document(host.remote_document()).has_value());
  FixedMeasure measure;
  // The range runs from the first row to the last, so `row-1` is laid out too. The ASSERT that
  // follows is needed: without it, the later check that `wrap_exact` survived would prove nothing.
  viewer.relayout(measure, VisibleRange{0, viewer.rows().size() - 1}, 300);
  ASSERT_TRUE(row_by_id(viewer, "row-1").wrap_exact);
  // A position is a row id and a character offset. "from the phone" has 14 characters, so 12 and 3
  // both fit now; once the row shrinks to the 4 of "from", 12 must fall back to 4 while 3 stays.
  viewer.selection = std::pair{Anchor{"remote-abc", 12}, Anchor{"row-1", 2}};
  viewer.scroll_anchor = std::pair{Anchor{"remote-abc", 3}, 1.0f};
  viewer.expanded.insert("remote-abc");

  // The host changes one row and drops another; the phone's prompt row shrinks.
  host.sent("from the phone");
  // `next` is a copy: the edits below stand for host changes without touching `host`, and the same
  // object is cut down further for the second application.
  ConsoleDocument next = host.remote_document();
  std::erase_if(next.rows, [](const ConsoleRow& row) { return row.id == "row-3"; });
  for (auto& row : next.rows)
    if (row.id == "remote-abc") row.output = "from";
  next.trimmed = true;
  ASSERT_TRUE(viewer.apply_remote_document(next).has_value());
  EXPECT_TRUE(row_by_id(viewer, "row-1").wrap_exact);  // kept as it was
  EXPECT_FALSE(viewer.find_row("row-3"));
  EXPECT_TRUE(viewer.trimmed);
  EXPECT_EQ(row_by_id(viewer, "remote-abc").status, "sent");
  EXPECT_EQ(viewer.selection->first.character, 4u);  // pulled back to the new end
  EXPECT_EQ(viewer.scroll_anchor->first.character, 3u);
  EXPECT_TRUE(viewer.expanded.contains("remote-abc"));

  // A selected row that goes clears the selection; an anchored one clears the anchor.
  std::erase_if(next.rows, [](const ConsoleRow& row) { return row.id == "remote-abc"; });
  ASSERT_TRUE(viewer.apply_remote_document(next).has_value());
  // The other end of the selection, in `row-1`, still exists; losing one end is enough to drop the
  // whole selection.
  EXPECT_FALSE(viewer.selection.has_value());
  EXPECT_FALSE(viewer.scroll_anchor.has_value());
  EXPECT_FALSE(viewer.expanded.contains("remote-abc"));

  // When the host stops publishing, the rows go and the header stays.
  viewer.clear_remote_content();
  EXPECT_TRUE(viewer.rows().empty());
  EXPECT_EQ(viewer.display_name, "Ada");
  EXPECT_TRUE(viewer.trimmed);
}

TEST(ConsoleDocument, ASubscriberSeesTheKeyARowIsWaitingToMoveTo) {
  Console host;
  // With no turn given and no start seen, the row is placed by arrival. Its later start names turn
  // 1 and would move it into that turn's group.
  host.event(event(structured::CommandOutputDelta{"c", "early"}));
  host.note("n", "after");
  host.event(turn_started(1));
  // The selection inside `row-1` is what holds the move back: the new position waits in
  // `pending_key` while `key` keeps the row where it is.
  host.selection = std::pair{Anchor{"row-1", 0}, Anchor{"row-1", 2}};
  const auto revision = host.rows()[0].revision;
  host.event(event(structured::ItemStarted{"c", "Running", "commandExecution"}, 1));
  const Row& held = row_by_id(host, "row-1");
  ASSERT_TRUE(held.pending_key.has_value());
  // The revision has to rise although the row hasn't moved, as the published form of the row has
  // changed.
  EXPECT_GT(held.revision, revision);
  // Element 1 of the key is the ordinal. `published_row` gives the pending one, whereas
  // `remote_document` below gives the one the row still holds.
  const ConsoleRow published = structured_console::published_row(held);
  EXPECT_EQ(std::get<1>(published.key), held.pending_key->ordinal);
  // A snapshot meanwhile carries the current key.
  EXPECT_EQ(std::get<1>(host.remote_document().rows[0].key), held.key.ordinal);
}

// What a subscriber's publisher was handed: the header and the row identities it holds, and how
// many changes it journaled.
struct Published {
  std::string header;
  std::set<std::string> rows;
  std::uint64_t changes = 0;
};
Published published(const workspace_replication::documents::Publisher& publisher) {
  Published out{base::json::to_compact(publisher.root().to_value()).value_or(""), {}, publisher.cursor().sequence};
  for (const auto& [id, row] : publisher.rows()) out.rows.insert(id);
  return out;
}

std::set<std::string> row_ids(const Console& console) {
  std::set<std::string> ids;
  for (const Row& row : console.rows()) ids.insert(row.id);
  return ids;
}

TEST(ConsoleDocument, TheHostPublishesOnlyWhatChangedSinceItsLastPublication) {
  namespace replication = workspace_replication::documents;
  Console host = host_console();
  replication::Publisher publisher(workspace_replication::StreamBinding{"w", "host-1"}, "epoch-1",
                                   workspace_document::Document{workspace_document::surface::Conversation{7}});
  ASSERT_TRUE(host.publish_remote_changes(publisher));
  Published first = published(publisher);
  EXPECT_EQ(first.header, R"({"display_name":"Ada","provider":"Claude","trimmed":false})");
  EXPECT_EQ(first.rows, row_ids(host));
  EXPECT_EQ(publisher.source_revision, host.changes);

  // Nothing changed: nothing is handed over.
  ASSERT_TRUE(host.publish_remote_changes(publisher));
  EXPECT_EQ(published(publisher).changes, first.changes);

  // One new row: the unchanged header makes no change, the row is the only one.
  const std::string added = host.note("n", "one more");
  ASSERT_TRUE(host.publish_remote_changes(publisher));
  // The sequence rises by exactly one, so sending the header or an old row again would fail here.
  EXPECT_EQ(published(publisher).changes, first.changes + 1);
  const auto& last = publisher.journal().items().back().item;
  ASSERT_TRUE(std::holds_alternative<replication::RowChange>(last));
  EXPECT_EQ(std::get<replication::RowChange>(last).id, added);

  // Rows the console evicted are withdrawn, and the header says it was trimmed.
  for (std::size_t i = 0; i < structured_console::Console::kMaxRows; ++i) host.note("n", fmt::format("note {}", i));
  ASSERT_TRUE(host.publish_remote_changes(publisher));
  const Published trimmed = published(publisher);
  // The loop adds `kMaxRows` notes on top of the rows already there, enough to push out the
  // earlier ones, `added` included. Comparing the whole sets catches both a new row left out and
  // an evicted row left behind.
  EXPECT_EQ(trimmed.rows, row_ids(host));
  EXPECT_FALSE(trimmed.rows.contains(added));
  EXPECT_EQ(trimmed.header, R"({"display_name":"Ada","provider":"Claude","trimmed":true})");
}

}  // namespace

}  // namespace console_document_test
