// The control-centre projection: its golden outputs (an empty and a mid-size workspace), the
// attempts and the byte budget, the revision and change report, and the tables of the agent,
// workload, task, delivery, message, action-required, trigger and source-error sections.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "control_center/control_center.hpp"
#include "file_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace control_center_test {

namespace {

using file_test::read_file;
using file_test::write_file;
using namespace control_center;
using base::json::parse;

// Ends in a slash because the file names are appended without a separator.
const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/control_center/";

// Bad JSON marks the test as failed but doesn't stop it: ASSERT can't be used in a function that
// returns a value, so the caller goes on with a null value.
Value json(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << value.error();
  return value ? std::move(*value) : Value();
}

std::string compact(const Value& value) { return base::json::compact_text(value); }

// The value at a JSON pointer of the projection; null when the path leads nowhere.
Value at(const Object& object, std::string_view pointer) {
  // The lookup returns a pointer into this local copy, so the value found has to be copied out
  // before the function returns.
  const Value whole(object);
  const Value* found = base::json::at_pointer(whole, pointer);
  // A missing member and a member that is null give the same result here. Where the difference
  // matters, a test has to ask the object itself, as the checks with contains() do.
  return found ? *found : Value();
}

// The array at a JSON pointer (a copy, so that it can be walked by a range-for).
Array array_at(const Object& object, std::string_view pointer) {
  const Value value = at(object, pointer);
  // A missing list, or a value that is no array, reads as empty, so a loop over it runs zero times
  // and checks nothing. Tests that depend on entries therefore also check a size or a collected
  // list.
  return value.is_array() ? value.get_array() : Array();
}

// Runs one limit set without the byte budget, the clock or a requested revision; build() brings
// those in. The result therefore has no revision, generated_at_ms or changed_since, and tables
// about the contents can use it without a clock. The default is the first and most generous set.
Object attempt(std::string_view document, const ProjectionLimits& limits = limit_sets[0]) {
  return build_with_limits(json(document), limits);
}

// The items of a needs_me / blocked list with the given kind.
std::vector<Value> items_of(const Object& root, std::string_view list, std::string_view kind) {
  // The list's own order is kept, and entries cut off by the limit set are not seen. The kind must
  // be a string in every item, because as_string() doesn't accept another type.
  std::vector<Value> out;
  for (const Value& item : array_at(root, std::string("/") + std::string(list) + "/items"))
    if (item.at("kind").as_string() == kind) out.push_back(item);
  return out;
}

// Compares the pretty text byte for byte, so a changed key order or indentation also counts as a
// difference. The ASSERT returns from this helper alone; the calling test carries on.
void expect_golden(const Object& projection, const std::string& name) {
  auto pretty = base::json::to_pretty(Value(projection));
  ASSERT_TRUE(pretty) << pretty.error();
  const std::string golden = read_file(fixtures + name);
  // Written before the comparison, so that the file named in the failure message already exists.
  // Nothing is written or deleted on a match, so an .actual file can be left over from an earlier
  // run.
  if (*pretty != golden) write_file(std::string(build_paths::binary_dir()) + "/" + name + ".actual", *pretty);
  EXPECT_EQ(*pretty, golden) << name << " differs; the projection is in the build folder as " << name << ".actual";
}

// Every object of the value keeps its keys in ascending byte order.
bool keys_sorted(const Value& value) {
  // Arrays have no keys of their own, but their elements may be objects, so the check goes down
  // into them too.
  if (value.is_array()) return std::ranges::all_of(value.get_array(), keys_sorted);
  if (!value.is_object()) return true;
  std::string_view previous;
  bool first = true;
  for (const auto& member : value.get_object()) {
    const std::string_view key(member.key());
    // The flag is needed because an empty key is valid JSON: compared with the initially empty
    // previous key it would look out of order. The comparison is strict, and string_view compares
    // characters as unsigned bytes, so keys outside ASCII sort after the ASCII ones.
    if (!first && !(previous < key)) return false;
    first = false;
    previous = key;
    if (!keys_sorted(member.value())) return false;
  }
  return true;
}

// A fixed time keeps generated_at_ms the same in each run; without it the golden files could never
// match.
const base::TestClock clock_at(std::uint64_t ms = 1'700'000'123'456ULL) { return base::TestClock(ms); }

// ---------------------------------------------------------------------------------------------
// Frame

TEST(ControlCenterFrame, EmptyDocumentGolden) {
  const auto clock = clock_at();
  auto projection = build(Value(base::json::Object()), std::nullopt, clock);
  ASSERT_TRUE(projection) << projection.error();
  expect_golden(*projection, "empty_projection.json");
  EXPECT_TRUE(keys_sorted(Value(*projection)));
  // The count of top-level members is checked on its own, so a section added or dropped is noticed
  // even when the golden file was renewed along with it.
  EXPECT_EQ(projection->size(), 19u);

  // A document that is not an object, or whose lists are of other types, reads as empty.
  for (const char* other : {"null", "[1, 2]", "\"agents\"", "7",
                            R"({"agents": {}, "tasks": "x", "deliveries": 3, "events": null, "task_step_journals": {}})"}) {
    auto again = build(json(other), std::nullopt, clock);
    ASSERT_TRUE(again) << other;
    // The same clock is used again, so the whole projection can be compared, including its time
    // stamp and revision.
    EXPECT_EQ(compact(Value(*again)), compact(Value(*projection))) << other;
  }
}

TEST(ControlCenterFrame, MidSizeWorkspaceGolden) {
  const Value document = json(read_file(fixtures + "workspace.json"));
  const auto clock = clock_at();
  // Passing a requested revision fills in the change report, so this golden covers that form while
  // the empty one covers the form without a request.
  auto projection = build(document, std::string_view("0000000000000000"), clock);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_TRUE(keys_sorted(Value(*projection)));
  expect_golden(*projection, "workspace_projection.json");
  // The first attempt fits: the names are there.
  EXPECT_EQ(at(*projection, "/agents/items/0/name"), Value("Planner"));
}

// The revision has to depend on the shown contents alone. The same document is built at two times,
// then compared with several requested revisions, and finally changed in one place the projection
// ignores and in one place it shows.
TEST(ControlCenterFrame, RevisionAndChangeReport) {
  const Value document = json(read_file(fixtures + "workspace.json"));
  const auto early = clock_at(1'000);
  const auto late = clock_at(9'000'000'000'000ULL);
  auto first = build(document, std::nullopt, early);
  auto second = build(document, std::nullopt, late);
  ASSERT_TRUE(first && second);

  // The revision is the digest of the accepted attempt's compact text, whatever the clock says.
  const std::string revision(at(*first, "/revision").as_string());
  // Recomputed here from the first limit set, which fits this document. The time stamp, the change
  // report and the revision itself are not part of the hashed text; if the time were, no two
  // projections would share a revision.
  EXPECT_EQ(revision, base::fnv1a64_hex(compact(Value(build_with_limits(document, limit_sets[0])))));
  EXPECT_EQ(at(*second, "/revision"), Value(revision.c_str()));
  EXPECT_EQ(at(*first, "/generated_at_ms"), Value(std::uint64_t{1'000}));
  EXPECT_EQ(at(*second, "/generated_at_ms"), Value(std::uint64_t{9'000'000'000'000ULL}));
  // Without a requested revision the answer is null rather than false, since there is nothing to
  // compare with. The detail sentence is left out as well.
  EXPECT_EQ(compact(at(*first, "/changed_since")),
            R"({"changed":null,"delta_supported":false,"requested_revision":null,"reset_required":false})");

  const std::string detail =
      "This legacy slice always returns the complete bounded projection; no absence is inferred from a delta.";
  struct Case {
    std::string requested;
    bool changed;
  };
  // The comparison is exact, so the digest in upper case counts as another revision. A digest made
  // of digits alone would be unchanged by the conversion, which is why the expected value of that
  // case is computed and not simply set to true.
  for (const Case& c : {Case{revision, false}, Case{"0000000000000000", true}, Case{base::text::ascii_upper(revision), revision != base::text::ascii_upper(revision)}, Case{"", true}}) {
    auto report = build(document, std::string_view(c.requested), early);
    ASSERT_TRUE(report);
    // The members are added in ascending key order because the comparison is made on text, where
    // the order counts.
    Object expected;
    expected["changed"] = c.changed;
    expected["delta_supported"] = false;
    expected["detail"] = detail;
    expected["requested_revision"] = std::string_view(c.requested);
    expected["reset_required"] = c.changed;
    EXPECT_EQ(compact(at(*report, "/changed_since")), compact(Value(expected))) << c.requested;
    // The requested revision must not flow into the digest, or asking would change the answer.
    EXPECT_EQ(at(*report, "/revision"), Value(revision.c_str()));
  }

  // A key the projection does not read leaves the revision alone; a shown value moves it.
  Value hidden = document;
  Value shown = document;
  hidden.as_object()["managers"] = Value(base::json::Array{1, 2, 3});
  shown.as_object()["workspace_configuration_revision"] = 43;
  EXPECT_EQ(at(*build(hidden, std::nullopt, early), "/revision"), Value(revision.c_str()));
  EXPECT_NE(at(*build(shown, std::nullopt, early), "/revision"), Value(revision.c_str()));
}

// A document of `agents` agents, each with a display name of `name_bytes` bytes.
Value named_agents(std::size_t agents, std::size_t name_length, std::string workspace = "") {
  Object document;
  document["workspace"] = std::string_view(workspace);
  Array list;
  // Ids start at 1. The names are plain ASCII, so their length in characters is also their size in
  // bytes, which the budget arithmetic depends on.
  for (std::size_t i = 0; i < agents; ++i) {
    Object agent;
    agent["id"] = i + 1;
    agent["active"] = true;
    agent["display_name"] = std::string_view(std::string(name_length, 'n'));
    list.emplace_back(std::move(agent));
  }
  document["agents"] = std::move(list);
  return document;
}

TEST(ControlCenterFrame, AttemptsShrinkUntilTheBudgetFits) {
  const auto clock = clock_at();
  // The budget is measured on the compact text of one attempt, before the revision, the time and
  // the change report are added.
  const auto attempt_size = [](const Value& document, std::size_t set) {
    return compact(Value(build_with_limits(document, limit_sets[set]))).size();
  };

  // An attempt of exactly the budget is accepted, one byte more goes on to the next set.
  Value document = named_agents(200, 120);
  const std::size_t base_size = attempt_size(document, 0);
  // Guards the subtraction below: the sizes are unsigned, so a base already above the budget would
  // wrap round to a huge length instead of going negative.
  ASSERT_LT(base_size, response_budget);
  // The workspace text serves as padding. Each letter adds one byte to the projection, so the
  // difference brings the attempt to exactly the budget, and the next line confirms it before
  // anything is concluded from it.
  document.as_object()["workspace"] = std::string_view(std::string(response_budget - base_size, 'w'));
  ASSERT_EQ(attempt_size(document, 0), response_budget);
  auto exact = build(document, std::nullopt, clock);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(at(*exact, "/agents/items/0/name").as_string().size(), 120u);
  // The finished projection may be larger than the budget, because the three members added after
  // the check are not counted. A limit on the final text would have to allow for them.
  EXPECT_GT(compact(Value(*exact)).size(), response_budget);

  // One byte too many for the first set. The second set leaves out the agents' names, and the
  // revision must then be the digest of that smaller attempt.
  document.as_object()["workspace"] = std::string_view(std::string(response_budget - base_size + 1, 'w'));
  auto second = build(document, std::nullopt, clock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(at(*second, "/agents/items/0").as_object().contains("name"));
  EXPECT_EQ(at(*second, "/revision"),
            Value(base::fnv1a64_hex(compact(Value(build_with_limits(document, limit_sets[1])))).c_str()));

  // Too large even for the last set: the budget and the last attempt's size.
  document.as_object()["workspace"] = std::string_view(std::string(response_budget, 'w'));
  auto refused = build(document, std::nullopt, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Control-center projection exceeds its 245760 byte internal response budget (" +
                                 std::to_string(attempt_size(document, 3)) + " bytes)");
}

TEST(ControlCenterFrame, AgentsBeyondTheBudgetAreCutLast) {
  // 200 agents whose long status reasons alone exceed the budget with every set; given in
  // descending id so that the cut shows it keeps the lowest ids.
  Object document;
  Array agents;
  // Counts down to 1 and ends when the unsigned id reaches 0, so it never wraps round.
  for (std::uint64_t id = 200; id >= 1; --id) {
    Object status;
    // A positive revision makes the status canonical, and its reason is then shown as the phase
    // detail. With revision 0 the status would be ignored and the long texts would never reach the
    // projection. 200 reasons of 1900 bytes make 380000 bytes against a budget of 245760.
    status["status_revision"] = 1;
    status["quality"] = "canonical";
    status["phase"] = "ready";
    status["reason"] = std::string_view(std::string(1900, 'r'));
    Object agent;
    agent["id"] = id;
    agent["active"] = true;
    agent["status"] = std::move(status);
    agents.emplace_back(std::move(agent));
  }
  document["agents"] = std::move(agents);
  const Value value(std::move(document));
  const Object last = build_with_limits(value, limit_sets[3]);
  ASSERT_GT(compact(Value(last)).size(), response_budget);
  // The fourth set alone leaves nothing out of this document, so the omission reported further
  // down comes from build() cutting the agent list afterwards.
  EXPECT_EQ(at(last, "/omitted/reason"), Value("none"));

  const auto clock = clock_at();
  auto projection = build(value, std::nullopt, clock);
  ASSERT_TRUE(projection) << projection.error();
  // Rebuilds the text that was hashed by dropping the three members added after the budget check.
  // The others are copied in their order, because another order would give another digest.
  Object bounded;
  for (const auto& member : *projection)
    if (member.key() != "revision" && member.key() != "generated_at_ms" && member.key() != "changed_since")
      bounded.emplace(member.key(), member.value());
  const std::string text = compact(Value(bounded));
  EXPECT_LE(text.size(), response_budget);
  EXPECT_EQ(at(*projection, "/revision"), Value(base::fnv1a64_hex(text).c_str()));

  // As many agents as fit, lowest ids first, each as the last set shows it; one more would not fit.
  const Array shown = array_at(*projection, "/agents/items");
  const Array all = array_at(last, "/agents/items");
  // Both checks protect what follows: an empty list would make the element loop pass without
  // testing anything, and a full one would put all[shown.size()] past the end.
  ASSERT_GT(shown.size(), 0u);
  ASSERT_LT(shown.size(), all.size());
  for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], all[i]) << i;
  EXPECT_EQ(at(*projection, "/agents/items/0/id"), Value(1));
  // Shows that the cut is no deeper than needed. The next agent would cost its own compact text
  // and one byte for the comma. At more than 1900 bytes an agent, fewer than 130 of the 200 can
  // fit.
  EXPECT_GT(text.size() + compact(all[shown.size()]).size() + 1, response_budget);
  EXPECT_EQ(at(*projection, "/agents/shown_count"), Value(shown.size()));
  EXPECT_EQ(at(*projection, "/agents/total_count"), Value(200));
  EXPECT_EQ(at(*projection, "/agents/truncated"), Value(true));
  // The follow-up starts at offset 0 and not behind the last agent shown, so a reader who follows
  // it gets the section from its beginning.
  EXPECT_EQ(compact(at(*projection, "/agents/follow_up")), R"({"offset":0,"section":"agents"})");
  EXPECT_EQ(at(*projection, "/omitted/reason"), Value("deterministic category limit or response budget"));
  // The workload still counts every agent.
  EXPECT_EQ(at(*projection, "/workload/agents/total_count"), Value(200));
}

TEST(ControlCenterFrame, DocumentThatNeedsAllFourAttempts) {
  // 200 blocked tasks with many failed dependencies and long titles, 200 busy agents with many
  // queued deliveries: only the last set fits.
  Object document;
  Array tasks, agents, deliveries;
  // Task t belongs to agent 5000 + t, who is active, so no assignee item appears. The dependencies
  // 100000 to 100039 don't exist, which makes each task blocked and also gives it one item that
  // needs a decision.
  for (std::uint64_t t = 1; t <= 200; ++t) {
    Object task;
    task["id"] = t;
    task["state"] = "running";
    task["assignee_id"] = 5000 + t;
    task["title"] = std::string_view(std::string(200, 't'));
    Array dependencies;
    for (std::uint64_t d = 0; d < 40; ++d) dependencies.emplace_back(100000 + d);
    task["dependencies"] = std::move(dependencies);
    tasks.emplace_back(std::move(task));
  }
  for (std::uint64_t a = 1; a <= 200; ++a) {
    Object agent;
    agent["id"] = 5000 + a;
    agent["active"] = true;
    agents.emplace_back(std::move(agent));
    // Six messages for each agent share one correlation id, which makes 200 exchanges and 1200
    // records. The ids a * 10 + d stay unique because d is below 10: agent 1 gets 10 to 15 and
    // agent 2 gets 20 to 25.
    for (int d = 0; d < 6; ++d) {
      Object delivery;
      delivery["id"] = a * 10 + d;
      delivery["target_agent_id"] = 5000 + a;
      delivery["kind"] = "message";
      delivery["state"] = "queued";
      delivery["correlation_id"] = std::string_view("c" + std::to_string(a));
      deliveries.emplace_back(std::move(delivery));
    }
  }
  document["tasks"] = std::move(tasks);
  document["agents"] = std::move(agents);
  document["deliveries"] = std::move(deliveries);
  const Value value(std::move(document));
  // The first three sets must all be too large; otherwise build() would stop early and the test
  // would say nothing about the fourth.
  for (std::size_t set = 0; set < 3; ++set)
    EXPECT_GT(compact(Value(build_with_limits(value, limit_sets[set]))).size(), response_budget) << set;
  const Object last = build_with_limits(value, limit_sets[3]);
  // The fourth set has to fit by itself, so that the revision can be compared with this plain
  // attempt and no agents are cut.
  ASSERT_LE(compact(Value(last)).size(), response_budget);

  const auto clock = clock_at();
  auto projection = build(value, std::nullopt, clock);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(at(*projection, "/revision"), Value(base::fnv1a64_hex(compact(Value(last))).c_str()));
  // The fourth set: small lists empty with their totals, large ones cut to 32 and 8.
  EXPECT_EQ(compact(at(*projection, "/agents/items/0/active_assignments")),
            R"({"follow_up":{"offset":0,"section":"tasks"},"items":[],"shown_count":0,"total_count":1,"truncated":true})");
  EXPECT_EQ(at(*projection, "/blocked/shown_count"), Value(32));
  EXPECT_EQ(at(*projection, "/blocked/total_count"), Value(200));
  EXPECT_EQ(at(*projection, "/communications/records/shown_count"), Value(8));
  EXPECT_EQ(at(*projection, "/communications/exchanges/shown_count"), Value(8));
  EXPECT_EQ(at(*projection, "/communications/exchanges/items/0/messages/shown_count"), Value(0));
  // The message list of the exchange is empty under this set, but the count still tells that six
  // messages exist.
  EXPECT_EQ(at(*projection, "/communications/exchanges/items/0/message_count"), Value(6));
  // The omitted numbers are totals less the entries shown: 200 - 32 = 168 blocked tasks, likewise
  // 168 items that need a decision, and 1200 - 8 = 1192 message records. Exchanges are not what
  // the communication count measures; that would give 192.
  EXPECT_EQ(compact(at(*projection, "/omitted")),
            R"({"blocked_count":168,"communication_count":1192,"continuation":{"records":[{"offset":0,"section":"tasks"},)"
            R"({"offset":0,"section":"agents"},{"offset":0,"section":"deliveries"},{"offset":0,"section":"events"}]},)"
            R"("needs_me_count":168,"reason":"deterministic category limit or response budget"})");
}

TEST(ControlCenterFrame, SharedForms) {
  // text_prefix never splits a character and adds no marker.
  const std::string accented = std::string(119, 'a') + "é" + "tail";  // é spans bytes 119 and 120
  // A limit of 120 bytes would keep the first byte of é and lose the second, so the cut moves back
  // to 119. The euro sign below takes three bytes, so a limit of two leaves nothing at all.
  EXPECT_EQ(text_prefix(accented, 120), std::string(119, 'a'));
  EXPECT_EQ(text_prefix(std::string(120, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(text_prefix("short", 120), "short");
  EXPECT_EQ(text_prefix("€", 2), "");

  // An unknown state, or a known one in another case such as "Queued", counts as finished. A new
  // pending state therefore has to be added to the function, or its deliveries drop out of the
  // queued counts.
  for (const char* state : {"queued", "dispatching", "sent", "accepted", "cancelling"}) EXPECT_TRUE(nonterminal_delivery(state));
  for (const char* state : {"finished", "failed", "uncertain", "cancelled", "", "Queued", "unknown_legacy"})
    EXPECT_FALSE(nonterminal_delivery(state)) << state;

  // Without an id the member is left out altogether; it isn't written as null.
  EXPECT_EQ(compact(Value(selector("tasks", 7))), R"({"id":7,"offset":0,"section":"tasks"})");
  EXPECT_EQ(compact(Value(selector("events"))), R"({"offset":0,"section":"events"})");

  const Array three{1, 2, 3};
  // The arguments are the list, the total and then the limit: with limit 2, two of three are shown
  // and the list is marked as truncated. The follow-up is written in both cases, even when nothing
  // was cut.
  EXPECT_EQ(compact(Value(counted(three, 3, 2, selector("tasks")))),
            R"({"follow_up":{"offset":0,"section":"tasks"},"items":[1,2],"shown_count":2,"total_count":3,"truncated":true})");
  EXPECT_EQ(compact(Value(counted(three, 3, 3, {}))),
            R"({"follow_up":{},"items":[1,2,3],"shown_count":3,"total_count":3,"truncated":false})");
}

TEST(ControlCenterFrame, OmittedCountsEachCategoryCutByOne) {
  // 129 blocked tasks, 129 uncertain deliveries (needs_me), 33 messages.
  Object document;
  Array tasks, deliveries;
  // A blocked task without dependencies appears in the blocked list but adds nothing to needs_me.
  // The 129 items there come from the uncertain deliveries alone, so each counter goes over its
  // limit on its own.
  for (std::uint64_t t = 1; t <= 129; ++t) tasks.emplace_back(Object{{"id", t}, {"state", "blocked"}});
  // The first 33 deliveries are messages, one more than the 32 records shown. The control
  // deliveries still need attention when uncertain, but they aren't communications.
  for (std::uint64_t d = 1; d <= 129; ++d)
    deliveries.emplace_back(Object{{"id", d}, {"state", "uncertain"}, {"kind", d <= 33 ? "message" : "control"}});
  document["tasks"] = std::move(tasks);
  document["deliveries"] = std::move(deliveries);
  const Object root = build_with_limits(Value(std::move(document)), limit_sets[0]);
  EXPECT_EQ(at(root, "/omitted/blocked_count"), Value(1));
  EXPECT_EQ(at(root, "/omitted/needs_me_count"), Value(1));
  EXPECT_EQ(at(root, "/omitted/communication_count"), Value(1));
  EXPECT_EQ(at(root, "/omitted/reason"), Value("deterministic category limit or response budget"));
  EXPECT_EQ(at(root, "/needs_me/shown_count"), Value(128));
  EXPECT_EQ(at(root, "/needs_me/truncated"), Value(true));
  // The sorted order is cut: the first 128 subjects of the same kind and severity.
  EXPECT_EQ(at(root, "/needs_me/items/127/subject_id"), Value(128));

  const Object small = attempt(R"({"tasks": [{"id": 1, "state": "blocked"}]})");
  EXPECT_EQ(at(small, "/omitted/reason"), Value("none"));
}

// ---------------------------------------------------------------------------------------------
// Agents, workload and workspace

TEST(ControlCenterAgents, LegacyKindsAndAlerts) {
  // The extra text adds tasks or deliveries to the document around the one agent. busy_item tells
  // whether a needs_me item for busy without attributed work is expected, which is a separate
  // matter from the alert flag.
  struct Case {
    const char* name;
    const char* agent;          // the agent record (id 4)
    const char* extra;          // further members of the document
    const char* phase;
    bool alert;
    bool busy_item;
    const char* work_quality;
  };
  // The flags must be real booleans: the text "true" and the number 1 both read as false. A
  // recorded status counts only with a positive revision, so with 0 or -3 the phase comes from the
  // flags, and "busy" in the status is ignored. A canonical busy agent with current work keeps its
  // alert but raises no item, because its work is known.
  const Case cases[] = {
      {"inactive", R"({"id": 4, "active": false})", "", "inactive_legacy", false, false, "none_found_legacy"},
      {"inactive with a running task", R"({"id": 4, "active": false})",
       R"("tasks": [{"id": 1, "state": "running", "assignee_id": 4}])", "inactive_legacy", true, false,
       "legacy_task_or_delivery"},
      {"inactive and busy", R"({"id": 4, "active": false, "busy": true})", "", "unknown_inconsistent_legacy", true,
       true, "none_found_legacy"},
      {"busy without work", R"({"id": 4, "active": true, "busy": true})", "", "busy_legacy", true, true,
       "none_found_legacy"},
      {"busy with a queued task", R"({"id": 4, "active": true, "busy": true})",
       R"("tasks": [{"id": 1, "state": "queued", "assignee_id": 4}])", "busy_legacy", false, false,
       "legacy_task_or_delivery"},
      {"queued delivery", R"({"id": 4, "active": true, "busy": false})",
       R"("deliveries": [{"id": 9, "target_agent_id": 4, "state": "queued"}])", "queued_legacy", false, false,
       "legacy_task_or_delivery"},
      {"finished delivery only", R"({"id": 4, "active": true})",
       R"("deliveries": [{"id": 9, "target_agent_id": 4, "state": "finished"}])", "ready_legacy", false, false,
       "none_found_legacy"},
      {"flags of other types", R"({"id": 4, "active": "true", "busy": 1})", "", "inactive_legacy", false, false,
       "none_found_legacy"},
      {"status revision 0", R"({"id": 4, "active": true, "status": {"phase": "busy", "status_revision": 0}})", "",
       "ready_legacy", false, false, "none_found_legacy"},
      {"negative status revision", R"({"id": 4, "active": true, "status": {"phase": "busy", "status_revision": -3}})",
       "", "ready_legacy", false, false, "none_found_legacy"},
      {"canonical busy with current work", R"({"id": 4, "active": true, "busy": true, "status": {"phase": "busy",
       "quality": "canonical", "status_revision": 2, "current_work": {"kind": "user_turn"}}})", "", "busy", true,
       false, "canonical_status"},
      {"canonical busy without current work", R"({"id": 4, "active": true, "busy": true, "status": {"phase": "busy",
       "quality": "canonical", "status_revision": 2, "current_work": null}})", "", "busy", true, true,
       "canonical_status"},
      {"canonical without a phase", R"({"id": 4, "status": {"status_revision": 1}})", "", "stopped", false, false,
       "canonical_status"},
  };
  for (const Case& c : cases) {
    std::string document = std::string(R"({"agents": [)") + c.agent + "]";
    // The comma is added only when there is an extra member, since JSON allows no trailing comma.
    if (*c.extra) document += std::string(", ") + c.extra;
    document += "}";
    const Object root = attempt(document);
    EXPECT_EQ(at(root, "/agents/items/0/phase"), Value(c.phase)) << c.name;
    EXPECT_EQ(at(root, "/agents/items/0/alert"), Value(c.alert)) << c.name;
    EXPECT_EQ(at(root, "/agents/items/0/attributed_work_quality"), Value(c.work_quality)) << c.name;
    const auto items = items_of(root, "needs_me", "busy_without_attributed_work");
    EXPECT_EQ(items.size(), c.busy_item ? 1u : 0u) << c.name;
  }
}

TEST(ControlCenterAgents, EntryFormsForLegacyAndCanonicalRecords) {
  // Agent 9 has a status with revision 5 and is read from it. Agent 4 has one with revision 0, so
  // it is handled as a legacy record, and its phase and current work must not show. The agents are
  // listed in descending id to test the sorting.
  const Object root = attempt(R"({"agents": [
    {"id": 9, "active": true, "busy": false, "group_id": 3, "provider": "claude", "generation": 2,
     "session_id": "s-9", "display_name": "Nine",
     "status": {"phase": "ready", "quality": "legacy", "status_revision": 5, "reason": "Observed",
                "interrupted_work": null, "last_seen_at_ms": 12, "changed_at_ms": 11, "queued_count": 2,
                "dispatch_paused": true, "next_work": {"kind": "message", "delivery_id": 3}}},
    {"id": 4, "active": true, "session_id": null,
     "status": {"phase": "busy", "status_revision": 0, "current_work": {"kind": "user_turn"}}}],
    "deliveries": [{"id": 3, "target_agent_id": 4, "state": "queued"}, {"id": 2, "target_agent_id": 4, "state": "sent"},
                   {"id": 1, "target_agent_id": 4, "state": "finished"}, {"id": 5, "target_agent_id": "4", "state": "queued"}]})");
  // Ascending id: the legacy agent 4 first.
  const Value legacy = at(root, "/agents/items/0");
  // Of the four deliveries, 3 and 2 remain and are sorted by id. Number 1 is finished, and number
  // 5 names its target as the text "4", which doesn't match the numeric id.
  EXPECT_EQ(compact(legacy.at("nonterminal_deliveries").at("items").at(0).at("id")), "2");
  for (const char* key : {"current_work", "interrupted_work", "next_work", "last_seen_at_ms", "changed_at_ms",
                          "status_revision", "group_id", "provider", "generation"})
    EXPECT_TRUE(legacy.at(key).is_null()) << key;
  EXPECT_EQ(legacy.at("phase"), Value("queued_legacy"));
  EXPECT_EQ(legacy.at("phase_detail"), Value("A nonterminal delivery exists; legacy data has no canonical queue/status revision."));
  // For a legacy agent this is the number of unfinished deliveries, so the one already sent counts
  // as well.
  EXPECT_EQ(legacy.at("queued_count"), Value(2));
  EXPECT_EQ(legacy.at("nonterminal_deliveries").at("total_count"), Value(2));
  EXPECT_EQ(legacy.at("dispatch_paused"), Value(false));
  EXPECT_EQ(legacy.at("recorded_session"), Value(false));
  EXPECT_EQ(legacy.at("status_quality"), Value("legacy"));
  EXPECT_EQ(legacy.at("name"), Value(""));
  EXPECT_EQ(compact(legacy.at("follow_up")), R"({"id":4,"offset":0,"section":"agents"})");

  // A canonical status of quality "legacy": shown as recorded, counted as legacy.
  const Value canonical = at(root, "/agents/items/1");
  EXPECT_EQ(canonical.at("status_quality"), Value("legacy"));
  EXPECT_EQ(canonical.at("attributed_work_quality"), Value("canonical_status"));
  EXPECT_EQ(canonical.at("phase_detail"), Value("Observed"));
  // Agent 9 has no deliveries in this document, so the 2 can only come from its recorded status.
  EXPECT_EQ(canonical.at("queued_count"), Value(2));
  EXPECT_EQ(canonical.at("dispatch_paused"), Value(true));
  EXPECT_EQ(compact(canonical.at("next_work")), R"({"delivery_id":3,"kind":"message"})");
  EXPECT_EQ(canonical.at("status_revision"), Value(5));
  EXPECT_EQ(canonical.at("recorded_session"), Value(true));
  // The count follows the quality text and not the revision: agent 9 is read from its status, yet
  // it adds to legacy_count and leaves canonical_count at 0.
  EXPECT_EQ(compact(at(root, "/workload/agents")),
            R"({"active_compatibility_count":2,"by_phase":{"queued_legacy":1,"ready":1},"canonical_count":0,)"
            R"("legacy_count":2,"total_count":2})");
  EXPECT_EQ(at(root, "/status_quality"), Value("legacy"));
}

TEST(ControlCenterAgents, WorkloadOwnershipAndStatusQuality) {
  const Object root = attempt(R"({"agents": [
      {"id": 2, "active": false}, {"id": 1, "active": false},
      {"id": 3, "active": true, "status": {"phase": "ready", "quality": "canonical", "status_revision": 1}}],
    "tasks": [{"id": 5, "state": "running", "assignee_id": 3}, {"id": 6, "state": "done", "assignee_id": 3},
              {"id": 7, "state": "queued", "assignee_id": 44}, {"id": 8, "assignee_id": -1}, {"id": 9, "state": 3}],
    "deliveries": [{"id": 1, "state": "queued"}, {"id": 2, "state": "queued"}, {"id": 3}],
    "collaboration": {"specialties": {"3": ["builder"], "1": []}, "links": [{}, {}, {}], "rules": {}}})");
  EXPECT_EQ(compact(at(root, "/workload/agents/by_phase")), R"({"inactive_legacy":2,"ready":1})");
  // One canonical agent beside two legacy ones gives the mixed value; the document at the end of
  // this test has a canonical agent alone.
  EXPECT_EQ(at(root, "/status_quality"), Value("canonical_with_legacy_records"));
  // Tasks 5, 6 and 7 have an unsigned assignee id, which makes three; -1 doesn't count. Agent 44
  // has no record, so one is missing. Agents 1 and 2 have no work, while agent 3 has the running
  // task.
  EXPECT_EQ(compact(at(root, "/workload/ownership")),
            R"({"agents_without_attributed_work_count":2,"assigned_task_count":3,"missing_assignee_record_count":1})");
  // Task 8 has no state and task 9 has a number as its state. Both are counted as unknown, so the
  // numbers by state still add up to all five tasks.
  EXPECT_EQ(compact(at(root, "/workload/tasks/by_state")),
            R"({"done":1,"queued":1,"running":1,"unknown_legacy":2})");
  EXPECT_EQ(compact(at(root, "/workload/deliveries")), R"({"by_state":{"queued":2,"unknown_legacy":1},"total_count":3})");
  const Value agent3 = at(root, "/agents/items/2");
  // The done task 6 is part of all assigned tasks but not of the active ones.
  EXPECT_EQ(agent3.at("all_assigned_task_count"), Value(2));
  EXPECT_EQ(agent3.at("active_assignments").at("total_count"), Value(1));
  // An agent with an empty specialty list is still counted, because the entries are what is
  // counted. The links are counted without a look inside them.
  EXPECT_EQ(compact(at(root, "/collaboration")),
            R"({"follow_up":{"offset":0,"section":"collaboration"},"link_count":3,"rule_count":0,"specialty_agent_count":2})");
  // The first limitation reports the two legacy agents. In a document with canonical agents alone
  // that entry disappears, the total falls from 3 to 2, and the blocker rationale moves up to
  // first place.
  EXPECT_EQ(at(root, "/legacy_limitations/items/0/count"), Value(2));
  EXPECT_EQ(at(root, "/legacy_limitations/total_count"), Value(3));

  const Object canonical_only =
      attempt(R"({"agents": [{"id": 3, "status": {"phase": "ready", "quality": "canonical", "status_revision": 1}}]})");
  EXPECT_EQ(at(canonical_only, "/status_quality"), Value("canonical"));
  EXPECT_EQ(at(canonical_only, "/legacy_limitations/total_count"), Value(2));
  EXPECT_EQ(at(canonical_only, "/legacy_limitations/items/0/field"), Value("blocker rationale"));
}

TEST(ControlCenterAgents, FourthSetEmptiesSmallListsKeepingTotals) {
  // The document puts at least one entry into each list checked below: the cancelled task and the
  // plans error are there for that reason. With an empty list the check for a total above 0 would
  // fail.
  const Object root = attempt(R"({"agents": [{"id": 1, "active": true}],
    "tasks": [{"id": 2, "state": "running", "assignee_id": 1}, {"id": 3, "state": "cancelled"}],
    "deliveries": [{"id": 4, "state": "queued", "target_agent_id": 1}],
    "plans": {"error": "unreadable"}})", limit_sets[3]);
  for (const char* list : {"/agents/items/0/active_assignments", "/agents/items/0/nonterminal_deliveries",
                           "/workload/tasks/progress", "/workload/cancelled_tasks", "/legacy_limitations",
                           "/source_errors"}) {
    EXPECT_EQ(at(root, std::string(list) + "/shown_count"), Value(0)) << list;
    EXPECT_GT(at(root, std::string(list) + "/total_count").to_number<std::uint64_t>(), 0u) << list;
    EXPECT_EQ(at(root, std::string(list) + "/truncated"), Value(true)) << list;
  }
  // The agent list itself is not one of the lists that this set empties.
  EXPECT_EQ(at(root, "/agents/shown_count"), Value(1));
}

// ---------------------------------------------------------------------------------------------
// Task and delivery forms

TEST(ControlCenterForms, TaskCompactStepProgressAndProvenance) {
  // Task 3 has two journals for attempt 2. The first one found is used: a total of 4 can't come
  // from the last one, whose step list is empty.
  const Value journals = json(R"([
    {"task_id": 3, "attempt": 1, "steps": [{"state": "done"}]},
    {"task_id": 3, "attempt": 2, "claims_verified": true,
     "steps": [{"state": "done"}, {"state": "done"}, {"state": "blocked"}, {"state": 4}]},
    {"task_id": 3, "attempt": 2, "steps": []}])");
  // A reference into journals, which must therefore live as long as the list is used.
  const Array& list = journals.as_array();

  const Value task = json(R"({"id": 3, "attempt": 2, "state": "running", "revision": 7, "assignee_id": 1,
    "amendment_history": [{}, {}], "result": {"claims_verified": true, "provenance": {"kind": "imported"}}})");
  const Object form = task_compact(task, list, true);
  // The total counts all four steps, but the blocked step and the one whose state is a number fall
  // into none of the four groups, so the groups add up to 2. The journal's own claims_verified is
  // true and is still shown as false, because workers report these steps themselves.
  EXPECT_EQ(compact(form.at("step_progress")),
            R"({"attempt":2,"claims_verified":false,"done":2,"failed":0,"in_progress":0,)"
            R"("quality":"worker_reported_unverified","skipped":0,"total":4})");
  EXPECT_EQ(form.at("amendment_count"), Value(2));
  EXPECT_EQ(form.at("title"), Value(""));
  EXPECT_TRUE(form.at("reviewer_id").is_null());
  // The last argument decides whether the title is included; without it the key is absent, not
  // empty.
  EXPECT_FALSE(task_compact(task, list, false).contains("title"));

  struct Provenance {
    const char* task;
    std::string expected;  // compact, or "null"
  };
  const std::string unknown =
      R"("detail":"Submission origin is unavailable, so this result is not presented as attested.",)";
  // A missing result and a null result both give null. Only the kind assignee_submitted counts as
  // attested here. An unfamiliar kind such as "imported" is passed on, but with the label and
  // detail of an unknown origin. claims_verified repeats the recorded value, or is null when none
  // is recorded.
  const Provenance provenances[] = {
      {R"({"id": 1})", "null"},
      {R"({"id": 1, "result": null})", "null"},
      {R"({"id": 1, "result": {"summary": "x"}})",
       R"({"attested_submission":false,"claims_verified":null,)" + unknown +
           R"("kind":"legacy_unknown","label":"legacy result with unknown origin"})"},
      {R"({"id": 1, "result": {"claims_verified": false, "provenance": {"kind": "imported"}}})",
       R"({"attested_submission":false,"claims_verified":false,)" + unknown +
           R"("kind":"imported","label":"legacy result with unknown origin"})"},
      {R"({"id": 1, "result": {"provenance": {"kind": "assignee_submitted"}}})",
       R"({"attested_submission":true,"claims_verified":null,"detail":"The assignee invoked the fenced submit path; )"
       R"(authorship is attested, while claims and evidence remain unverified.","kind":"assignee_submitted",)"
       R"("label":"assignee-submitted result"})"},
      {R"({"id": 1, "result": {"provenance": {"kind": "session_harvested"}}})",
       R"({"attested_submission":false,"claims_verified":null,"detail":"Deskloom preserved final session narration; )"
       R"(this is not an assignee submission and did not pass the submit gate.","kind":"session_harvested",)"
       R"("label":"session-harvested narration"})"},
  };
  for (const Provenance& p : provenances) {
    Value provenance = task_result_provenance(json(p.task));
    // The comparison is made on text, so the keys are put into a fixed order first.
    base::json::sort_keys(provenance);
    EXPECT_EQ(compact(provenance), p.expected) << p.task;
  }

  // No journal for the current attempt, or no unsigned id or attempt: null.
  for (const char* other : {R"({"id": 3, "attempt": 3})", R"({"id": 3})", R"({"id": "3", "attempt": 2})",
                            R"({"id": 3, "attempt": 2.0})"})
    EXPECT_TRUE(task_step_progress(json(other), list).is_null()) << other;
}

TEST(ControlCenterForms, DeliveryAcknowledgementEvidence) {
  struct Case {
    const char* delivery;
    const char* request_sent;
    const char* turn_started;
  };
  // Null means that the record doesn't tell, which differs from false. A failed delivery was sent
  // if it has a request id. A provider turn id proves that the turn started whatever the state
  // says, so even a queued delivery with one gives true, while its request flag stays false.
  const Case cases[] = {
      {R"({"state": "queued"})", "false", "false"},
      {R"({"state": "dispatching"})", "false", "false"},
      {R"({"state": "sent"})", "true", "false"},
      {R"({"state": "accepted"})", "true", "true"},
      {R"({"state": "finished"})", "true", "null"},
      {R"({"state": "failed", "request_id": "r"})", "true", "null"},
      {R"({"state": "failed", "request_id": null})", "false", "null"},
      {R"({"state": "cancelled"})", "false", "null"},
      {R"({"state": "uncertain"})", "null", "null"},
      {R"({"state": "cancelling"})", "null", "null"},
      {R"({})", "null", "null"},
      {R"({"state": "queued", "provider_turn_id": "t"})", "false", "true"},
      {R"({"state": "uncertain", "provider_turn_id": "t"})", "null", "true"},
  };
  for (const Case& c : cases) {
    const Object form = delivery_compact(json(c.delivery));
    const Object& ack = form.at("acknowledgement").as_object();
    EXPECT_EQ(compact(ack.at("provider_request_sent")), c.request_sent) << c.delivery;
    EXPECT_EQ(compact(ack.at("provider_turn_started")), c.turn_started) << c.delivery;
  }
  const Object uncertain = delivery_compact(json(R"({"id": 5, "state": "uncertain", "last_error": 7})"));
  EXPECT_EQ(uncertain.at("acknowledgement").at("uncertain"), Value(true));
  EXPECT_EQ(uncertain.at("acknowledgement").at("failed"), Value(false));
  EXPECT_TRUE(uncertain.at("acknowledgement").at("context_included").is_null());
  EXPECT_TRUE(uncertain.at("acknowledgement").at("handled").is_null());
  // An error that isn't text is dropped and not converted, so the number 7 becomes null.
  EXPECT_TRUE(uncertain.at("last_error").is_null());
  const Object included = delivery_compact(json(R"({"state": "failed", "context_included_at_ms": 5})"));
  EXPECT_EQ(included.at("acknowledgement").at("context_included"), Value(true));
  EXPECT_EQ(included.at("acknowledgement").at("failed"), Value(true));

  // A 300-byte error is cut on a character boundary.
  std::string error(158, 'e');
  error += "€";  // bytes 158 to 160
  error += std::string(139, 'x');
  Object with_error;
  with_error["last_error"] = std::string_view(error);
  const Object cut = delivery_compact(Value(with_error));
  EXPECT_EQ(cut.at("last_error"), Value(std::string(158, 'e').c_str()));
}

TEST(ControlCenterForms, CommunicationsExchangesAndMessageOrder) {
  const Object root = attempt(R"({"deliveries": [
    {"id": 1, "kind": "message", "state": "finished", "correlation_id": "b"},
    {"id": 5, "kind": "message", "state": "uncertain", "correlation_id": "a", "reply_to_delivery_id": 1},
    {"id": 3, "kind": "message", "state": "failed", "correlation_id": "a"},
    {"id": 4, "kind": "message", "state": "queued"},
    {"id": 2, "kind": "control", "state": "queued", "correlation_id": "a"},
    {"id": 6, "kind": "message", "state": "sent", "correlation_id": ""}]})");
  const Value communications = at(root, "/communications");
  std::vector<std::int64_t> order;
  for (const Value& record : communications.at("records").at("items").as_array()) order.push_back(record.at("id").to_number<std::int64_t>());
  // The uncertain and the failed message come first, then the rest by ascending id. Delivery 2 is
  // missing because it is a control delivery and not a message, although it shares correlation id
  // "a".
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 3, 1, 4, 6}));
  EXPECT_EQ(communications.at("quality"), Value("structured_with_legacy_records"));
  // Message 4 is the one record without a correlation id, which is why the quality is mixed and
  // four of the five messages count as correlated.
  EXPECT_EQ(communications.at("legacy_record_count"), Value(1));
  EXPECT_EQ(communications.at("correlated_count"), Value(4));
  EXPECT_EQ(communications.at("correlated_or_handled_count"), Value(4));
  // Messages 4 and 6, queued and sent, are still pending.
  EXPECT_EQ(communications.at("pending_count"), Value(2));
  EXPECT_EQ(communications.at("failed_or_uncertain_count"), Value(2));
  // Null rather than 0, because these records don't tell whether a message was handled.
  EXPECT_TRUE(communications.at("handled_count").is_null());

  const Array& exchanges = communications.at("exchanges").at("items").as_array();
  // The exchanges are ordered by correlation id. Message 4 has none and therefore belongs to no
  // exchange, though it remains in the record list.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].at("correlation_id"), Value(""));
  EXPECT_EQ(exchanges[1].at("correlation_id"), Value("a"));
  EXPECT_EQ(exchanges[1].at("message_count"), Value(2));
  EXPECT_EQ(exchanges[1].at("reply_observed_count"), Value(1));
  // Inside an exchange the messages have the same order as in the records, so the uncertain 5
  // stands before the failed 3.
  EXPECT_EQ(exchanges[1].at("messages").at("items").at(0).at("id"), Value(5));
  EXPECT_EQ(exchanges[2].at("message_count"), Value(1));
  EXPECT_EQ(compact(exchanges[1].at("follow_up")), R"({"correlation_id":"a","offset":0,"section":"deliveries"})");
  // One follow-up for the whole list can't name a single exchange, so it has a placeholder that
  // the reader replaces. The follow-up of each exchange has the real id.
  EXPECT_EQ(compact(communications.at("exchanges").at("follow_up")),
            R"({"correlation_id":"<exchange correlation_id>","offset":0,"section":"deliveries"})");

  const Object all_correlated = attempt(R"({"deliveries": [{"id": 1, "kind": "message", "correlation_id": "x"}]})");
  EXPECT_EQ(at(all_correlated, "/communications/quality"), Value("structured_correlation_and_transport"));
  // With no messages there are no legacy records either, so an empty document gets the same
  // quality as a fully correlated one.
  EXPECT_EQ(at(attempt("{}"), "/communications/quality"), Value("structured_correlation_and_transport"));
}

TEST(ControlCenterForms, CancelledAndProgressLists) {
  const Object root = attempt(R"({"tasks": [
    {"id": 9, "state": "cancelled", "cancellation": {"reason": "r", "recorded_at": 10, "actor": "User",
      "prior_state": "running", "delivery_id": 4, "completed_at": 11}},
    {"id": 2, "state": "cancelled", "title": "Two"},
    {"state": "running", "attempt": 1}]})");
  // Task 2 comes first although it was given second, because the list is sorted by id. It has no
  // cancellation record, so its details are null and the quality says that the rationale is
  // missing.
  EXPECT_EQ(compact(at(root, "/workload/cancelled_tasks/items/0")),
            R"({"actor":null,"completed_at":null,"delivery_id":null,"detail":"Legacy cancellation: rationale )"
            R"(unavailable; no reason is fabricated.","follow_up":{"id":2,"offset":0,"section":"tasks"},"id":2,)"
            R"("prior_state":null,"quality":"legacy_missing_rationale","reason":null,"recorded_at":null})");
  EXPECT_EQ(compact(at(root, "/workload/cancelled_tasks/items/1")),
            R"({"actor":"User","completed_at":11,"delivery_id":4,"detail":"Required cancellation rationale is )"
            R"(durable on the task record.","follow_up":{"id":9,"offset":0,"section":"tasks"},"id":9,)"
            R"("prior_state":"running","quality":"recorded","reason":"r","recorded_at":10})");
  // Progress entries in ascending id; a task without an id has a follow-up without one.
  EXPECT_EQ(compact(at(root, "/workload/tasks/progress/items/0")),
            R"({"attempt":1,"follow_up":{"offset":0,"section":"tasks"},"id":0,"step_progress":null})");
  // The task without an id is shown and sorted as 0, so the order is 0, 2, 9. Cancelled tasks are
  // in the progress list too.
  EXPECT_EQ(at(root, "/workload/tasks/progress/items/2/id"), Value(9));
}

// ---------------------------------------------------------------------------------------------
// Action-required items

TEST(ControlCenterItems, TaskBlockersAndDependencies) {
  // Each document may hold several tasks, but the expectations are about task 1. decision_item
  // tells whether the dependencies also raise an item in needs_me.
  struct Case {
    const char* name;
    const char* tasks;  // the task under test has id 1
    const char* severity;
    const char* reason;
    const char* action;
    std::size_t dependencies;
    bool decision_item;
  };
  const char* inspect = "Inspect the exact task record and decide whether to unblock, revise, retry, or cancel.";
  const char* resolve = "Resolve or replace the failed, cancelled, uncertain, or missing dependency before dispatch.";
  // A failed or missing dependency makes the blocker critical and asks for a decision, while one
  // that is merely queued gives medium and no decision. Entries that aren't unsigned integers,
  // such as "15", -1 and 2.5, are skipped. A dependency whose state is a number reads as missing
  // even though its record exists.
  const Case cases[] = {
      {"blocked", R"([{"id": 1, "state": "blocked"}])", "medium",
       "Task is marked blocked, but legacy data stores no structured blocker rationale.", inspect, 0, false},
      {"failed", R"([{"id": 1, "state": "failed"}])", "high",
       "Task is marked failed, but legacy data stores no structured failure rationale.", inspect, 0, false},
      {"uncertain", R"([{"id": 1, "state": "uncertain", "assignee_id": 5}])", "critical",
       "Task outcome is uncertain; possible effects must be reconciled before retry.",
       "Reconcile possible side effects before retry, cancellation, or reassignment.", 0, false},
      {"done and failed dependencies",
       R"([{"id": 1, "state": "queued", "dependencies": [7, 9]}, {"id": 7, "state": "done"}, {"id": 9, "state": "failed"}])",
       "critical", "Dependencies are not done: 9 (failed)", resolve, 1, true},
      {"a missing dependency", R"([{"id": 1, "state": "queued", "dependencies": [12]}])", "critical",
       "Dependencies are not done: 12 (missing)", resolve, 1, true},
      {"a queued dependency of a done task",
       R"([{"id": 1, "state": "done", "dependencies": [15, "15", -1, 2.5]}, {"id": 15, "state": "queued"}])", "medium",
       "Dependencies are not done: 15 (queued)", inspect, 1, false},
      {"a dependency without a text state", R"([{"id": 1, "dependencies": [3]}, {"id": 3, "state": 1}])", "critical",
       "Dependencies are not done: 3 (missing)", resolve, 1, true},
  };
  for (const Case& c : cases) {
    // Agent 5 is present and active in each document, so the uncertain task assigned to it has a
    // valid owner.
    const Object root = attempt(std::string(R"({"agents": [{"id": 5, "active": true}], "tasks": )") + c.tasks + "}");
    std::vector<Value> blockers = items_of(root, "blocked", "task_blocker");
    // The other tasks can be blocked themselves: in the case with dependencies 7 and 9, the failed
    // task 9 has its own blocker. These are removed before the single entry is checked.
    std::erase_if(blockers, [](const Value& item) { return item.at("subject_id") != Value(1); });
    ASSERT_EQ(blockers.size(), 1u) << c.name;
    const Value& blocker = blockers[0];
    EXPECT_EQ(blocker.at("severity"), Value(c.severity)) << c.name;
    EXPECT_EQ(blocker.at("reason"), Value(c.reason)) << c.name;
    EXPECT_EQ(blocker.at("action"), Value(c.action)) << c.name;
    EXPECT_EQ(blocker.at("blocking_dependencies").at("total_count"), Value(c.dependencies)) << c.name;
    EXPECT_EQ(items_of(root, "needs_me", "dependency_requires_decision").size(), c.decision_item ? 1u : 0u) << c.name;
    // Blockers stay in the blocked list and are not repeated in needs_me, where the dependencies
    // get an item of another kind.
    EXPECT_TRUE(items_of(root, "needs_me", "task_blocker").empty());
  }

  // The full form of one blocker; the reason lists several dependencies and is cut at 160 bytes.
  std::string dependencies;
  // Thirty ids from 100 to 129. Only 100 and 101 have a task record, so the rest read as missing.
  for (int d = 100; d < 130; ++d) dependencies += (d > 100 ? "," : "") + std::to_string(d);
  const Object root = attempt(R"({"tasks": [{"id": 1, "revision": 4, "state": "running", "assignee_id": 2,
    "title": "Ship it", "dependencies": [)" + dependencies + R"(]}, {"id": 100, "state": "failed"},
    {"id": 101, "state": "queued"}]})");
  // Task 100 has failed and is listed too, but with lower severity. Task 1 is critical because of
  // its dependencies, which puts it at index 0.
  const Value blocker = at(root, "/blocked/items/0");
  const std::string reason(blocker.at("reason").as_string());
  // These 59 characters show that each dependency is named with its own state, in the order given
  // by the task.
  EXPECT_EQ(reason.substr(0, 59), "Dependencies are not done: 100 (failed), 101 (queued), 102 ");
  // The text is plain ASCII here, so the cut falls exactly on the limit, and no marker is added.
  EXPECT_EQ(reason.size(), 160u);
  EXPECT_EQ(blocker.at("state"), Value("running"));
  EXPECT_EQ(blocker.at("owner_agent_id"), Value(2));
  EXPECT_EQ(blocker.at("title"), Value("Ship it"));
  EXPECT_EQ(blocker.at("subject_revision"), Value(4));
  EXPECT_EQ(blocker.at("subject_type"), Value("task"));
  // The list is limited separately from the sentence above: 8 of the 30 dependencies are shown,
  // and the total still tells the full number.
  EXPECT_EQ(blocker.at("blocking_dependencies").at("shown_count"), Value(8));
  EXPECT_EQ(blocker.at("blocking_dependencies").at("total_count"), Value(30));
  EXPECT_EQ(compact(blocker.at("blocking_dependencies").at("items").at(0)),
            R"({"follow_up":{"id":100,"offset":0,"section":"tasks"},"id":100,"state":"failed"})");
  EXPECT_EQ(compact(blocker.at("blocking_dependencies").at("follow_up")), R"({"id":1,"offset":0,"section":"tasks"})");
  EXPECT_EQ(compact(at(root, "/blocked/follow_up")), R"({"offset":0,"section":"tasks"})");
  EXPECT_EQ(at(attempt(R"({"tasks": [{"id": 1, "state": 5, "dependencies": [2]}]})"), "/blocked/items/0/state"),
            Value("unknown_legacy"));
}

TEST(ControlCenterItems, TaskStateAndAssigneeItems) {
  struct Case {
    const char* name;
    const char* task;
    const char* agents;
    std::vector<std::string> kinds;  // needs_me kinds in order
  };
  // The assignee is looked up for running and changes_requested tasks, but not for those awaiting
  // review or uncertain. A missing active flag counts as inactive. An assignee id given as text is
  // no id at all, so no missing record is reported for it.
  const Case cases[] = {
      {"running, assignee missing", R"({"id": 1, "state": "running", "assignee_id": 4})", "[]",
       {"missing_assignee_record"}},
      {"running, assignee inactive", R"({"id": 1, "state": "running", "assignee_id": 4})",
       R"([{"id": 4, "active": false}])", {"inactive_assignee"}},
      {"running, assignee without active flag", R"({"id": 1, "state": "running", "assignee_id": 4})",
       R"([{"id": 4}])", {"inactive_assignee"}},
      {"running, assignee active", R"({"id": 1, "state": "running", "assignee_id": 4})",
       R"([{"id": 4, "active": true}])", {}},
      {"awaiting review is not checked", R"({"id": 1, "state": "awaiting_review", "assignee_id": 4})", "[]",
       {"review_required"}},
      {"uncertain is not checked", R"({"id": 1, "state": "uncertain", "assignee_id": 4})", "[]", {"uncertain_task"}},
      {"changes requested, assignee missing", R"({"id": 1, "state": "changes_requested", "assignee_id": 4})", "[]",
       {"missing_assignee_record", "changes_requested"}},
      {"assignee that is no unsigned integer", R"({"id": 1, "state": "queued", "assignee_id": "4"})", "[]", {}},
  };
  for (const Case& c : cases) {
    const Object root = attempt(std::string(R"({"tasks": [)") + c.task + R"(], "agents": )" + c.agents + "}");
    std::vector<std::string> kinds;
    // The agents in these documents could raise items of their own, so only items about tasks are
    // collected.
    for (const Value& item : array_at(root, "/needs_me/items"))
      if (item.at("subject_type") == Value("task")) kinds.emplace_back(item.at("kind").as_string());
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // Only some kinds of item have a secondary id. Where there is one, it has to be the assignee,
    // which is agent 4 in each of these cases.
    for (const Value& item : array_at(root, "/needs_me/items"))
      if (item.as_object().contains("secondary_id")) {
        EXPECT_EQ(item.at("secondary_id"), Value(4)) << c.name;
      }
  }

  // The review item without a result: null provenance and the non-attested texts.
  const Object review = attempt(R"({"tasks": [{"id": 6, "revision": 2, "state": "awaiting_review", "reviewer_id": 8}]})");
  EXPECT_EQ(compact(at(review, "/needs_me/items/0")),
            R"({"action":"Inspect the preserved narration and provenance, then explicitly decide whether to accept it )"
            R"(or request a new attested attempt.","action_required_at_ms":null,"age_ms":null,"assigned_reviewer_id":8,)"
            R"("follow_up":{"id":6,"offset":0,"section":"tasks"},"kind":"review_required","reason":"Non-submitted )"
            R"(session narration or a legacy result of unknown origin awaits review; do not treat it as an assignee )"
            R"(submission.","result_provenance":null,"severity":"high","subject_id":6,"subject_revision":2,)"
            R"("subject_type":"task"})");
  // The state is the same as above, but the provenance says that the assignee submitted the
  // result. That alone changes both the reason and the suggested action.
  const Object attested = attempt(
      R"({"tasks": [{"id": 6, "state": "awaiting_review", "result": {"provenance": {"kind": "assignee_submitted"}}}]})");
  EXPECT_EQ(at(attested, "/needs_me/items/0/reason"),
            Value("An assignee-submitted result awaits review; authorship is attested but claims and evidence remain "
                  "unverified."));
  EXPECT_EQ(at(attested, "/needs_me/items/0/action"), Value("Inspect the submitted result and accept or request changes."));
}

TEST(ControlCenterItems, DeliveryAndEventItems) {
  const Object root = attempt(R"({"deliveries": [
      {"id": 3, "state": "failed", "last_error": "Provider refused"},
      {"id": 4, "state": "failed"},
      {"id": 5, "state": "uncertain", "last_error": ""},
      {"id": 6, "state": "finished", "last_error": "old"}],
    "events": [
      {"id": 20, "acknowledged": true, "trigger_kind": "worker_report", "subject_id": 1},
      {"id": 21, "summary": "Woke up", "occurrence_count": 3, "last_triggered_at_ms": 99},
      {"id": 22, "trigger_kind": "message_received", "subject_id": 7, "subject_revision": 2,
       "wake_blocked_reason": 5, "summary": "A message", "delivery_id": 3},
      {"id": 23, "trigger_kind": null, "wake_blocked_reason": "Paused by the user"},
      {"id": 24, "acknowledged": "yes"}]})");
  // Keyed by subject type and id, for example "delivery3", since a delivery and an event may share
  // a number. Absence is tested with count(), because the index operator would create an empty
  // entry.
  std::map<std::string, Value> by_subject;
  for (const Value& item : array_at(root, "/needs_me/items"))
    by_subject[std::string(item.at("subject_type").as_string()) + compact(item.at("subject_id"))] = item;

  EXPECT_EQ(by_subject["delivery3"].at("reason"), Value("Provider refused"));
  EXPECT_EQ(by_subject["delivery3"].at("kind"), Value("failed_delivery"));
  EXPECT_EQ(by_subject["delivery3"].at("severity"), Value("high"));
  // The general sentence appears when no error was recorded; a recorded text takes its place, as
  // for delivery 3.
  EXPECT_EQ(by_subject["delivery4"].at("reason"), Value("Delivery is failed; no structured error was retained."));
  EXPECT_EQ(by_subject["delivery5"].at("reason"), Value(""));
  EXPECT_EQ(by_subject["delivery5"].at("kind"), Value("uncertain_delivery"));
  // An uncertain delivery ranks above a failed one, which is only high.
  EXPECT_EQ(by_subject["delivery5"].at("severity"), Value("critical"));
  // An old error on a finished delivery raises no item: the state decides, not the error text.
  EXPECT_EQ(by_subject.count("delivery6"), 0u);

  // No trigger kind and no subject id: the event's own id, kind and type.
  const Value& plain = by_subject["event21"];
  EXPECT_EQ(plain.at("kind"), Value("pending_manager_event"));
  EXPECT_EQ(plain.at("reason"), Value("Woke up"));
  EXPECT_EQ(plain.at("action"), Value("Inspect and handle the pending manager event."));
  // The time comes from the event's last trigger. The age stays null even though that time is
  // known.
  EXPECT_EQ(plain.at("action_required_at_ms"), Value(99));
  EXPECT_EQ(plain.at("occurrence_count"), Value(3));
  EXPECT_TRUE(plain.at("delivery_id").is_null());
  EXPECT_TRUE(plain.at("age_ms").is_null());

  // A wake gate of another type: the summary as reason, the wake-gate action.
  const Value& gated = by_subject["trigger_subject7"];
  EXPECT_EQ(gated.at("kind"), Value("message_received"));
  EXPECT_EQ(gated.at("reason"), Value("A message"));
  // The recorded gate has the number 5 as its reason. It can't be shown, so the summary takes its
  // place, but a gate still exists and the action has to say so.
  EXPECT_EQ(gated.at("action"), Value("Resolve the recorded wake gate, then resume the manager; the event remains pending."));
  EXPECT_EQ(gated.at("subject_revision"), Value(2));
  EXPECT_EQ(gated.at("occurrence_count"), Value(0));
  EXPECT_EQ(gated.at("delivery_id"), Value(3));
  // The item is about subject 7, but the follow-up leads to event 22, the record that is still
  // pending.
  EXPECT_EQ(compact(gated.at("follow_up")), R"({"id":22,"offset":0,"section":"events"})");

  EXPECT_EQ(by_subject["event23"].at("reason"), Value("Paused by the user"));
  // Only the boolean true acknowledges an event. The text "yes" doesn't, so event 24 stays
  // pending, and without a summary it gets the general sentence.
  EXPECT_EQ(by_subject["event24"].at("reason"), Value("Pending manager event has no summary."));
  EXPECT_EQ(by_subject.count("trigger_subject1"), 0u);  // acknowledged

  // Only event items carry a time.
  for (const Value& item : array_at(root, "/needs_me/items"))
    if (item.at("subject_type") == Value("delivery")) {
      EXPECT_TRUE(item.at("action_required_at_ms").is_null());
    }
}

TEST(ControlCenterItems, OrderingBySeverityKindAndIds) {
  // The tasks are given out of order and raise items of several severities. Task 6 raises two of
  // them, one for its missing dependency and one for its uncertain state.
  const Object root = attempt(R"({"agents": [{"id": 4, "active": false}, {"id": 2, "active": true, "busy": true}],
    "tasks": [
      {"id": 5, "state": "running", "assignee_id": 4},
      {"id": 3, "state": "running", "assignee_id": 4},
      {"id": 8, "state": "changes_requested"},
      {"id": 6, "state": "uncertain", "dependencies": [77]}]})");
  std::vector<std::string> order;
  for (const Value& item : array_at(root, "/needs_me/items"))
    order.push_back(std::string(item.at("kind").as_string()) + " " + compact(item.at("subject_id")));
  // Severity goes before kind: by name alone, changes_requested would stand between
  // busy_without_attributed_work and inactive_assignee, but its lower severity puts it last. Where
  // severity is equal the kind decides, and then the subject id, so task 3 precedes task 5.
  EXPECT_EQ(order, (std::vector<std::string>{"dependency_requires_decision 6", "uncertain_task 6",
                                             "busy_without_attributed_work 2", "inactive_assignee 3",
                                             "inactive_assignee 5", "changes_requested 8"}));
  EXPECT_EQ(compact(at(root, "/ordering")),
            R"({"action_required_timestamp_quality":"unavailable_legacy","detail":"Legacy records carry no )"
            R"(action-required timestamps, so stable kind/ID ordering is used after severity.","keys":["severity",)"
            R"("kind","subject_id","secondary_id"]})");

  // Equal keys keep the gathering order; missing severity and kind sort last and first.
  Object a{{"kind", "x"}, {"subject_id", 1}};
  Object b{{"severity", "medium"}, {"subject_id", 1}};
  // An item without a severity sorts after a medium one, although its id is the same.
  EXPECT_LT(action_key(b), action_key(a));
  // A negative id can't be held in the unsigned key and becomes 0, so it sorts first instead of
  // wrapping round to a very large number.
  EXPECT_EQ(action_key(Object{{"subject_id", -1}}).subject_id, 0u);
  // Kinds are compared by byte, so the capital B sorts before the small a.
  EXPECT_LT(action_key(Object{{"severity", "high"}, {"kind", "B"}}), action_key(Object{{"severity", "high"}, {"kind", "a"}}));
}

// ---------------------------------------------------------------------------------------------
// Triggers and source errors

TEST(ControlCenterTriggers, CountsOverEveryEvent) {
  const Object root = attempt(R"({"events": [
      {"id": 1, "acknowledged": true, "trigger_kind": "worker_report"},
      {"id": 2, "trigger_kind": "message_received", "wake_blocked_reason": "Paused"},
      {"id": 3, "trigger_kind": null, "wake_blocked_reason": "Paused"},
      {"id": 4, "wake_blocked_reason": "Paused"}]})");
  // Events 1 and 2 have a trigger kind. Being acknowledged doesn't matter for this count, unlike
  // for needs_me.
  EXPECT_EQ(at(root, "/triggers/recorded_count"), Value(2));
  // Three events have a blocked reason, but only number 2 also has a trigger kind, so only that
  // one counts.
  EXPECT_EQ(at(root, "/triggers/wake_blocked_count"), Value(1));
  const Object empty = attempt("{}");
  EXPECT_EQ(at(empty, "/triggers/recorded_count"), Value(0));
  // Both lists are fixed descriptions of what wakes a manager and what doesn't, so even an empty
  // document contains them.
  EXPECT_EQ(compact(at(empty, "/triggers/wake_events")),
            R"(["message_received","worker_report","task_state_changed","delivery_failed_or_uncertain"])");
  EXPECT_EQ(compact(at(empty, "/triggers/deliberate_non_triggers")),
            R"(["delivery_queued","delivery_sent","delivery_accepted","delivery_finished","plain_audit_or_scheduled_event"])");
}

TEST(ControlCenterTriggers, PlanSourceErrors) {
  const std::string hint = R"({"operation":"list","tool":"deskloom_plan"})";
  // An entry appears only when plans is an object whose error is text. A number, null, a bare
  // string or an array gives an empty list, not a failure.
  for (const char* plans : {"{}", R"({"error": 5})", R"({"error": null})", R"("error")", "[]"}) {
    const Object root = attempt(std::string(R"({"plans": )") + plans + "}");
    EXPECT_EQ(compact(at(root, "/source_errors")),
              R"({"follow_up":)" + hint + R"(,"items":[],"shown_count":0,"total_count":0,"truncated":false})")
        << plans;
  }
  std::string error;
  while (error.size() < 400) error += "ünreadable ";
  // The error can be pasted into the JSON without escaping because it has no quotes or
  // backslashes. One repetition takes 12 bytes, since ü needs two, so 34 of them make 408 bytes.
  const Object root = attempt(R"({"plans": {"error": ")" + error + R"("}})");
  const Value entry = at(root, "/source_errors/items/0");
  const std::string shown(entry.at("error").as_string());
  EXPECT_LE(shown.size(), 160u);
  // The entry has to use the same cut as text_prefix. Thirteen repetitions take 156 bytes, and the
  // limit of 160 then falls after "ünr", so no character is split.
  EXPECT_EQ(shown, std::string(text_prefix(error, 160)));
  EXPECT_EQ(compact(entry.at("affected_fields")),
            R"({"follow_up":)" + hint + R"(,"items":["plan status and drift"],"shown_count":1,"total_count":1,"truncated":false})");
  // The quality says that the plans are unknown, so a reader must not take a failed source for an
  // empty one.
  EXPECT_EQ(entry.at("quality"), Value("unknown_not_empty"));
  EXPECT_EQ(entry.at("source"), Value("plans_metadata"));
  EXPECT_EQ(compact(entry.at("follow_up")), hint);

  // The fourth set hides the entry, but its total remains, so an unreadable source can still be
  // noticed in the smallest projection.
  const Object last = attempt(R"({"plans": {"error": "x"}})", limit_sets[3]);
  EXPECT_EQ(at(last, "/source_errors/total_count"), Value(1));
  EXPECT_EQ(at(last, "/source_errors/truncated"), Value(true));
}

}  // namespace

}  // namespace control_center_test
