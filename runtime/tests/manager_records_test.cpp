// The manager state records: their written forms (golden files checked against python3's own
// re-indentation), their value forms, the reader's refusals per record family, the display forms,
// the digest and the sharing copies of the snapshot.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <cctype>
#include <map>
#include <limits>
#include <sstream>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_records_test {

namespace {

using file_test::read_file;
using file_test::write_file;
using namespace manager;
using base::json::read;

// The golden files are read from the source folder. Differing output goes to the build folder, so
// a test run leaves the golden files as they are.
const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/manager/";

// Runs /usr/bin/python3 with a script and arguments; its standard output.
std::string python(const std::string& script, std::vector<std::string> args = {}) {
  // Starts the interpreter without a shell. The script is passed with -c and the arguments follow
  // it, so they arrive as sys.argv[1] onwards and need no quoting.
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The interpreter's own error messages go to the test output, which is where a traceback is
  // needed when the script fails.
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  // EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in a
  // function that returns a string. The explicit check below leaves the function instead.
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  // The output is read to its end before waiting for the child. In the other order, a child with
  // more output than the pipe holds would block on writing while the test blocks on waiting. The
  // limit is 64 << 20 bytes, which is 64 MiB.
  auto text = base::fs::read_to_end(child->stdout_pipe().get(), 64 << 20);
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  // A failed read gives an empty string, so the caller's comparison fails too, after the failure
  // recorded above.
  return text ? *text : std::string();
}

std::string pretty(const ManagerSnapshot& s) { return manager_samples::pretty(s); }

// The written document equals the golden file; both survive reading and writing unchanged, python3
// re-indents them to the same bytes, and the value form is python3's sorted-keys form.
void expect_golden(const ManagerSnapshot& snapshot, const std::string& name) {
  // Being a void function, this may use ASSERT, which leaves the function but not the test that
  // called it. The second golden file is therefore still checked when the first one fails.
  const std::string written = pretty(snapshot);
  const std::string golden = read_file(fixtures + name);
  // Saves the written form for a comparison with ordinary tools. To accept an intended change of
  // format, the saved file has to be copied over the golden one by hand.
  if (written != golden) write_file(std::string(build_paths::binary_dir()) + "/" + name + ".actual", written);
  EXPECT_EQ(written, golden) << name << " differs; the written form is in the build folder as " << name << ".actual";

  auto reread = read_snapshot(golden);
  ASSERT_TRUE(reread) << reread.error();
  // The plans index is not one of the document's keys, so a snapshot that was read back has an
  // empty one. The expected side is a copy with its index emptied; with no plans in it, the
  // snapshot is compared directly.
  EXPECT_EQ(*reread, snapshot.plans_index->plans.empty() ? snapshot : [&] {
    ManagerSnapshot without_index = snapshot;
    without_index.plans_index = {};
    return without_index;
  }());
  EXPECT_EQ(pretty(*reread), golden);

  // Prints both forms in one run with a NUL byte between them. JSON text escapes control
  // characters inside strings, so the first NUL found is certain to be the separator.
  const std::string script =
      "import json,sys\n"
      "doc=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "sys.stdout.write(json.dumps(doc,indent=2,ensure_ascii=False))\n"
      "sys.stdout.write('\\0')\n"
      "sys.stdout.write(json.dumps(doc,sort_keys=True,separators=(',',':'),ensure_ascii=False))\n";
  const std::string both = python(script, {fixtures + name});
  const std::size_t split = both.find('\0');
  // Without the separator the substr calls below would cut at the wrong place, so the function
  // stops here if the script printed nothing.
  ASSERT_NE(split, std::string::npos);
  // Fixes the layout to that of json.dumps with an indent of 2 and unescaped non-ASCII text. It
  // also means that a golden file has no newline at its end, since the script writes the NUL
  // directly after the document.
  EXPECT_EQ(both.substr(0, split), golden);
  auto sorted = base::json::to_compact(base::json::to_sorted_value(*reread));
  ASSERT_TRUE(sorted);
  // The sorted form is compact and has its keys in order at every level, which checks the order
  // inside nested records too.
  EXPECT_EQ(*sorted, both.substr(split + 1));
}

// The first document shows what an empty state looks like on disk, the second one what each kind
// of record looks like. A new field has to be added to the golden files as well.
TEST(ManagerSnapshotDocument, NewDocumentAndMaximalDocumentMatchTheirGoldenFiles) {
  expect_golden(ManagerSnapshot::new_document(), "new_document.json");
  expect_golden(manager_samples::maximal(), "maximal.json");
}

// Guards the sample and not the writer: a field that is added to a record but left null in the
// maximal sample would have no example of its written value in the golden file.
TEST(ManagerSnapshotDocument, MaximalDocumentHoldsEveryOptionalValue) {
  // Every key of every record kind holds a value (not null) somewhere in the document, so that
  // the golden file shows the written form of every optional value.
  const std::string text = pretty(manager_samples::maximal());
  auto document = base::json::parse(text);
  ASSERT_TRUE(document) << document.error();
  // Occurrences are collected under the key's name, and one value that is not null is enough for
  // that name.
  std::map<std::string, bool> valued;  // key -> some occurrence is not null
  // The tree is walked with an explicit stack instead of recursion. The pointers refer to values
  // inside the parsed document, which stays alive and unchanged during the walk.
  std::vector<const base::json::Value*> pending{&*document};
  while (!pending.empty()) {
    const base::json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const auto& item : v->get_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        // The index operator creates a missing entry as false, so a key that has null everywhere
        // still ends up in the map and is reported below.
        bool& seen = valued[std::string(member.key())];
        seen = seen || !member.value().is_null();
        pending.push_back(&member.value());
      }
    }
  }
  for (const auto& [key, seen] : valued) {
    // Keys such as "[1,\"a\"]" in the hop counters are data and not field names. The cast matters
    // because std::isdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (key.front() == '[' || std::isdigit(static_cast<unsigned char>(key.front()))) continue;  // map keys
    EXPECT_TRUE(seen) << "no record gives \"" << key << "\" a value";
  }
  for (std::string_view kind : {"\"assignee_submitted\"", "\"session_harvested\"", "\"legacy_unknown\"",
                                "\"scope\": \"group\"", "\"scope\": \"workspace\"", "\"Dispatch\"", "\"LaunchWorker\"",
                                "\"NeedsAttention\"", "\"reply_to_delivery_id\": ", "\"description_ref\": {",
                                "\"acceptance_criteria_ref\": {", "\"cancellation\": {", "\"last_review\": {"})
    EXPECT_NE(text.find(kind), std::string::npos) << kind;
}

// Separates what the reader refuses from what the validation refuses, and fixes the sentences with
// their columns. The column is that of the last character read when the fault was noticed.
TEST(ManagerSnapshotDocument, ReadingTheTopLevel) {
  // The twelve keys that a minimal document gives; the other fourteen may be missing. The text is
  // 177 characters long, so with the opening brace and a comma the next key begins at column 180,
  // and "Version" with its quotes ends at 188.
  const std::string required =
      R"("version":2,"next_id":1,"next_audit_sequence":1,"managers":[],"agents":[],"templates":[],"tasks":[],)"
      R"("deliveries":[],"outcomes":[],"pending_events":[],"audit":[],"quarantined":[])";
  auto minimal = read_snapshot("{" + required + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  // Missing flags read as false, while new_document() sets both to true. A reader can thus tell an
  // existing document that has not had its defaults applied from a new one.
  EXPECT_FALSE(minimal->capacity_defaults_applied);
  EXPECT_FALSE(minimal->daily_defaults_applied);
  EXPECT_FALSE(minimal->handoffs->initialized);
  EXPECT_TRUE(minimal->peer_hops->empty());
  EXPECT_TRUE(minimal->validate()) << minimal->validate().error();

  struct Case {
    std::string text;
    std::string sentence;
  };
  // The refusal lists the keys in the order of the table that also drives the positional form, so
  // a new key has to be put at the same place here.
  const std::string all_keys =
      "`peer_inboxes`, `handoffs`, `capacity_defaults_applied`, `daily_defaults_applied`, `remote_commands`, "
      "`groups`, `version`, `next_id`, `next_audit_sequence`, `managers`, `agents`, `templates`, `tasks`, "
      "`task_step_journals`, `deliveries`, `outcomes`, `pending_events`, `audit`, `quarantined`, `launches`, "
      "`peer_hops`, `receipts`, `receipt_tombstones`, `receipt_namespaces`, `payload_diagnostics`, `remote_command_horizons`";
  // A repeated key is refused as soon as its name has been read: "version":-1 reports the
  // duplicate at column 188 and not the negative number behind it. A null is refused for a list or
  // a journal, although the key itself may be left out.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"next_id":1})", "missing field `version` at line 1 column 13"},
      {"{" + required + R"(,"Version":2})", "unknown field `Version`, expected one of " + all_keys + " at line 1 column 188"},
      {"{" + required + R"(,"version":2})", "duplicate field `version` at line 1 column 188"},
      {"{" + required + R"(,"launches":null})", "invalid type: null, expected a sequence at line 1 column 194"},
      {"{" + required + R"(,"peer_hops":{"[1,\"a\"]":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 207"},
      {"{" + required + R"(,"remote_commands":[1]})", "invalid type: integer `1`, expected struct Receipt at line 1 column 199"},
      {"{" + required + R"(,"handoffs":null})", "invalid type: null, expected struct HandoffJournal at line 1 column 194"},
      {"{" + required + R"(,"version":-1})", "duplicate field `version` at line 1 column 188"},
      {"{" + required + "} x", "trailing characters at line 1 column 181"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto s = read_snapshot(c.text);
    // A text that reads against expectation ends the whole test here, because there would be no
    // error sentence to compare.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.sentence) << c.text;
  }

  // Read, but refused by the validation.
  auto version3 = read_snapshot(R"({"version":3,)" + required.substr(required.find("\"next_id\"")) + "}");
  // The number 3 fits the field, so reading succeeds; whether the version is supported is decided
  // by validate().
  ASSERT_TRUE(version3) << version3.error();
  EXPECT_EQ(version3->validate().error(), "Unsupported manager snapshot version or ID counter");
  // A chain named twice in "peer_hops" keeps its later count; nowhere else may a key repeat.
  auto hops = read_snapshot("{" + required + R"(,"peer_hops":{"[1,\"a\"]":1,"[1,\"b\"]":4,"[1,\"a\"]":2}})");
  // The first chain appears with 1 and then with 2, and the later count wins. The map compares
  // equal with two entries, so the repeated key leaves no extra one.
  ASSERT_TRUE(hops) << hops.error();
  EXPECT_EQ(*hops->peer_hops, (PeerHops{{"[1,\"a\"]", 2}, {"[1,\"b\"]", 4}}));
  // The leniency for repeated keys belongs to the hop counters alone; a record nested in a list
  // refuses the second "id" at its own column.
  auto repeated_inside = read_snapshot("{" + required + R"(,"groups":[{"id":1,"id":2,"workspace_id":1,"display_name":""}]})");
  ASSERT_FALSE(repeated_inside);
  EXPECT_EQ(repeated_inside.error(), "duplicate field `id` at line 1 column 201");
  // The positional form of the whole document: the 25 values in table order.
  auto positional = read_snapshot(R"([[],{},true,true,[],[],2,5,1,[],[],[],[],[],[],[],[],[],[]])");
  // The array gives 19 values and ends with the list for `quarantined`, the last required key, so
  // the keys after it take their defaults. The eighth value is next_id, hence the 5 checked below.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->next_id, 5u);
  EXPECT_TRUE(positional->capacity_defaults_applied);
  // Three values stop before the last required key. The sentence names the accepted range, 19 for
  // the required part and 26 for all keys.
  EXPECT_EQ(read_snapshot("[[],{},true]").error(),
            "invalid length 3, expected struct ManagerSnapshot with 19 to 26 elements at line 1 column 12");
}

// The order is by bytes and not by number: "[10" comes before "[2" because the character 1 is
// smaller than 2. The entries are inserted the other way round, so keeping the insertion order
// would fail.
TEST(ManagerSnapshotDocument, PeerHopsAreWrittenInByteOrder) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.peer_hops.edit()["[2,\"b\"]"] = 1;
  s.peer_hops.edit()["[10,\"a\"]"] = 3;
  const std::string text = base::json::to_compact(s).value();
  EXPECT_NE(text.find(R"("peer_hops":{"[10,\"a\"]":3,"[2,\"b\"]":1})"), std::string::npos) << text;
}

// One text for a record reader with the outcome it must have. Texts that are accepted stand next
// to refused ones to mark where the limit lies.
struct Refusal {
  std::string text;
  std::string sentence;  // empty: reads
};

// Reads each text as an R. An empty sentence asks for success and the loop goes on; otherwise the
// text must be refused with exactly that sentence. A text that reads although it should not ends
// the helper, since there is no error to look at.
template <class R>
void expect_reads(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto record = read<R>(c.text);
    if (c.sentence.empty()) {
      EXPECT_TRUE(record) << c.text << ": " << record.error();
      continue;
    }
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error(), c.sentence) << c.text;
  }
}

// The keys of a task in their written order, which is the order in which the refusal of an unknown
// key lists them.
constexpr std::string_view task_keys =
    "`id`, `workspace_id`, `group_id`, `title`, `description`, `acceptance_criteria`, `description_ref`, "
    "`acceptance_criteria_ref`, `plan_links`, `state`, `assignee_id`, `reviewer_id`, `parent_task_id`, "
    "`dependencies`, `attempt`, `revision`, `result`, `last_review`, `cancellation`, `prior_cancellations`, "
    "`amendment_history`";

// Appends members to a minimal task. Without its closing brace the base text has 151 characters,
// so the comma stands at column 152 and an appended "notes" ends at 159. Any change of the base
// text moves the columns in the cases below.
std::string task_with(std::string_view members) {
  std::string text =
      R"({"id":1,"workspace_id":2,"group_id":3,"title":"t","description":"d","acceptance_criteria":"a",)"
      R"("state":"todo","dependencies":[],"attempt":1,"revision":1)";
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

// The member has to occur in the base text exactly as written. If it does not, find gives npos and
// replace throws std::out_of_range, so a misspelt case cannot pass unnoticed.
std::string task_replacing(std::string_view member, std::string_view by) {
  std::string text = task_with("");
  text.replace(text.find(member), member.size(), by);
  return text;
}

TEST(ManagerRecordsReading, TaskRecords) {
  auto minimal = read<ManagedTask>(task_with(""));
  ASSERT_TRUE(minimal) << minimal.error();
  // Lists that are missing from the text read as empty, so documents without these keys stay
  // readable.
  EXPECT_TRUE(minimal->plan_links.empty() && minimal->prior_cancellations.empty() && minimal->amendment_history.empty());
  // Writing gives every key, with null for a missing single value and [] for a missing list.
  // Reading a short record and writing it again therefore makes it longer.
  EXPECT_EQ(base::json::to_compact(*minimal).value(),
            R"({"id":1,"workspace_id":2,"group_id":3,"title":"t","description":"d","acceptance_criteria":"a",)"
            R"("description_ref":null,"acceptance_criteria_ref":null,"plan_links":[],"state":"todo","assignee_id":null,)"
            R"("reviewer_id":null,"parent_task_id":null,"dependencies":[],"attempt":1,"revision":1,"result":null,)"
            R"("last_review":null,"cancellation":null,"prior_cancellations":[],"amendment_history":[]})");
  // A state may also be given as an object with the name as its key and null as its value. The
  // writer uses the plain string.
  EXPECT_EQ(read<ManagedTask>(task_replacing(R"("state":"todo")", R"("state":{"awaiting_review":null})")).value().state,
            ManagedTaskState::AwaitingReview);

  // Null is accepted where a single value is optional, as for assignee_id, but not in place of a
  // list such as plan_links. The attempt counter is 32 bits wide, so 4294967295 reads and
  // 4294967296 does not. A review reads as an object or as an array of its four values.
  expect_reads<ManagedTask>({
      {R"({"id":1,"workspace_id":2,"group_id":3,"title":"t","description":"d","acceptance_criteria":"a","state":"todo","attempt":1,"revision":1})",
       "missing field `dependencies` at line 1 column 134"},
      {task_with(R"("notes":"x")"), "unknown field `notes`, expected one of " + std::string(task_keys) + " at line 1 column 159"},
      {task_with(R"("title":"u")"), "duplicate field `title` at line 1 column 159"},
      {task_with(R"("description_ref":null,"assignee_id":null)"), ""},
      {task_with(R"("plan_links":null)"), "invalid type: null, expected a sequence at line 1 column 169"},
      {task_replacing(R"("attempt":1)", R"("attempt":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 147"},
      {task_replacing(R"("attempt":1)", R"("attempt":4294967295)"), ""},
      {task_replacing(R"("state":"todo")", R"("state":"Todo")"),
       "unknown variant `Todo`, expected one of `todo`, `queued`, `running`, `awaiting_review`, `changes_requested`, "
       "`done`, `blocked`, `failed`, `cancelled`, `cancelling`, `uncertain` at line 1 column 108"},
      {task_with(R"("last_review":{"reviewer_id":4,"accepted":false,"task_revision":1})"),
       "missing field `rationale` at line 1 column 218"},
      {task_with(R"("last_review":{"reviewer_id":4,"accepted":false,"rationale":"","task_revision":1})"), ""},
      {task_with(R"("last_review":[4,false,"",1])"), ""},
  });
}

TEST(ManagerRecordsReading, ResultsProvenanceReferencesAndHistories) {
  auto legacy = read<TaskResult>(R"({"summary":"s","evidence":[],"claims_verified":false})");
  ASSERT_TRUE(legacy) << legacy.error();
  // A result without a provenance is not refused: it reads as LegacyUnknown, and from then on that
  // is written out explicitly.
  EXPECT_TRUE(std::holds_alternative<LegacyUnknown>(legacy->provenance));
  EXPECT_EQ(base::json::to_compact(*legacy).value(),
            R"({"summary":"s","evidence":[],"claims_verified":false,"provenance":{"kind":"legacy_unknown"}})");
  // The tag may stand behind the members it decides about, so the reader cannot rely on seeing
  // "kind" first. The writer puts it first.
  auto kind_last = read<TaskResultProvenance>(R"({"agent_id":7,"attempt":2,"kind":"assignee_submitted"})");
  ASSERT_TRUE(kind_last) << kind_last.error();
  EXPECT_EQ(*kind_last, TaskResultProvenance(AssigneeSubmitted{AgentId(7), 2}));
  EXPECT_EQ(base::json::to_compact(*kind_last).value(), R"({"kind":"assignee_submitted","agent_id":7,"attempt":2})");
  // A legacy provenance has no members of its own and drops the extra key, while the assignee form
  // below refuses one it does not know.
  auto legacy_extra = read<TaskResultProvenance>(R"({"kind":"legacy_unknown","agent_id":7})");
  ASSERT_TRUE(legacy_extra) << legacy_extra.error();
  EXPECT_EQ(base::json::to_compact(*legacy_extra).value(), R"({"kind":"legacy_unknown"})");

  // A missing provenance has a default, but a null one is refused. Evidence entries have to state
  // whether they are verified.
  expect_reads<TaskResult>({
      {R"({"summary":"s","evidence":[],"claims_verified":false,"provenance":null})",
       "invalid type: null, expected internally tagged enum TaskResultProvenance at line 1 column 70"},
      {R"({"summary":"s","evidence":null,"claims_verified":false})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"summary":"s","evidence":[{"label":"","reference":""}],"claims_verified":false})",
       "missing field `verified` at line 1 column 54"},
      {R"({"summary":"s","evidence":[{"label":"","reference":"","verified":true}],"claims_verified":true})", ""},
  });
  // The names of the kinds are exact and in lower case. The members belong to the kind, so a
  // delivery_id is needed for a harvested result and refused for a submitted one.
  expect_reads<TaskResultProvenance>({
      {R"({"kind":"assignee_submitted","agent_id":7,"attempt":2,"delivery_id":41})",
       "unknown field `delivery_id`, expected `agent_id` or `attempt` at line 1 column 67"},
      {R"({"kind":"session_harvested","agent_id":7,"attempt":2})", "missing field `delivery_id` at line 1 column 53"},
      {R"({"kind":"LegacyUnknown"})",
       "unknown variant `LegacyUnknown`, expected one of `assignee_submitted`, `session_harvested`, `legacy_unknown` "
       "at line 1 column 23"},
      {R"({"kind":2})", "invalid type: integer `2`, expected a variant name at line 1 column 9"},
      {R"({"agent_id":7})", "missing field `kind` at line 1 column 14"},
      {R"({"kind":"session_harvested","agent_id":7,"attempt":4294967296,"delivery_id":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
  });
  expect_reads<PlanFieldReference>({
      {R"({"name":"p","revision":"r","total_bytes":5,"excerpt":"e"})", ""},
      {R"({"name":"p","revision":"r","total_bytes":5})", "missing field `excerpt` at line 1 column 43"},
      {R"({"name":"p","revision":"r","total_bytes":null,"excerpt":"e"})",
       "invalid type: null, expected u64 at line 1 column 45"},
      {R"({"name":"p","revision":"r","total_bytes":5,"excerpt":"e","x":1})",
       "unknown field `x`, expected one of `name`, `revision`, `source_task_revision`, `total_bytes`, `excerpt` at "
       "line 1 column 60"},
  });
  // The source revision is the one member that may be missing here, and 0 then stands for it.
  EXPECT_EQ(read<PlanFieldReference>(R"({"name":"p","revision":"r","total_bytes":5,"excerpt":"e"})")->source_task_revision,
            0u);
  // In the array form the first four values are required and the last two may be left off, so
  // three values are too few and seven are too many. The two mistakes are reported in different
  // words.
  expect_reads<CancellationRecord>({
      {R"(["User","r",5,"running"])", ""},
      {R"(["User","r",5])", "invalid length 3, expected struct CancellationRecord with 4 to 6 elements at line 1 column 14"},
      {R"(["User","r",5,"running",null,null,1])", "invalid length 7, expected fewer elements in array at line 1 column 36"},
      {R"({"actor":"User","reason":"r","recorded_at":-5,"prior_state":"todo"})",
       "invalid value: integer `-5`, expected u64 at line 1 column 45"},
      {R"({"actor":"User","reason":"r","recorded_at":5,"prior_state":"todo","delivery_id":null,"completed_at":null})",
       ""},
  });
  auto array_form = read<CancellationRecord>(R"(["User","r",5,"running"])");
  // A record that was read from an array is written as an object with all six keys.
  EXPECT_EQ(base::json::to_compact(*array_form).value(),
            R"({"actor":"User","reason":"r","recorded_at":5,"prior_state":"running","delivery_id":null,"completed_at":null})");
  expect_reads<TaskAmendmentRecord>({
      {R"({"actor":"User","reason":"r","recorded_at":1,"prior_revision":1,"new_revision":2,"description_changed":true,"acceptance_criteria_changed":false,"prior_description_digest":"x","new_description_digest":"y","prior_acceptance_criteria_digest":"z"})",
       "missing field `new_acceptance_criteria_digest` at line 1 column 243"},
  });
  // Field names follow the written form in lower case, and like the task states they are also
  // accepted as an object with one key and a null value.
  expect_reads<TaskField>({
      {R"("Description")", "unknown variant `Description`, expected `description` or `acceptance_criteria` at line 1 column 13"},
      {R"("acceptance_criteria")", ""},
      {R"({"description":null})", ""},
  });
  // Step states are spelled in lower case with underscores, and a step refuses keys it does not
  // know. The revision that the reporter declared is required, because a journal without it could
  // not be matched to a state of the task.
  expect_reads<TaskStepJournal>({
      {R"({"task_id":1,"attempt":1,"reported_by":2,"declared_task_revision":3,"steps":[{"label":"a","state":"done"}]})", ""},
      {R"({"task_id":1,"attempt":1,"reported_by":2,"declared_task_revision":3,"steps":[{"label":"a","state":"NotStarted"}]})",
       "unknown variant `NotStarted`, expected one of `not_started`, `in_progress`, `done`, `failed`, `skipped` at "
       "line 1 column 110"},
      {R"({"task_id":1,"attempt":1,"reported_by":2,"declared_task_revision":3,"steps":[{"label":"a","state":"done","status":1}]})",
       "unknown field `status`, expected one of `label`, `state`, `changed_at_ms` at line 1 column 113"},
      {R"({"task_id":1,"attempt":1,"reported_by":2,"steps":[]})", "missing field `declared_task_revision` at line 1 column 52"},
  });
  auto journal = read<TaskStepJournal>(
      R"({"task_id":1,"attempt":1,"reported_by":2,"declared_task_revision":3,"steps":[{"label":"a","state":"done","changed_at_ms":null}]})");
  // The text read above has no claims_verified; it is added as false, so a missing statement never
  // turns into a verified one.
  EXPECT_EQ(base::json::to_compact(*journal).value(),
            R"({"task_id":1,"attempt":1,"reported_by":2,"declared_task_revision":3,"steps":[{"label":"a","state":"done","changed_at_ms":null}],"claims_verified":false})");
}

// A role without the members that may be missing: in the role these are wake_on_report,
// active_decision_id and run_task_ids, and in the policy objective_task_id, schedule_minutes and
// max_peer_hops.
constexpr std::string_view role_required =
    R"("agent_id":4,"scope":{"scope":"workspace","workspace_id":7},"role_revision":2,"state":"paused",)"
    R"("policy":{"instructions":"","mode":"on_demand","allowed_templates":[],"max_active_workers":32,)"
    R"("max_turns_per_run":50,"max_turns_per_minute":10,"retry_attempts":2,"daily_turn_allowance":10000,)"
    R"("require_review":true},"turns_this_run":0,"minute_bucket":0,"turns_this_minute":0,"utc_day":0,)"
    R"("turns_today":0,"repair_used":false,"no_progress_count":0)";

// With an empty first argument the text stays as it is. Otherwise the first occurrence is
// replaced, and a text that does not occur makes replace throw.
std::string role_with(std::string_view replaced, std::string_view by) {
  std::string text = "{" + std::string(role_required) + "}";
  if (!replaced.empty()) text.replace(text.find(replaced), replaced.size(), by);
  return text;
}

TEST(ManagerRecordsReading, RoleRecords) {
  auto role = read<ManagerRecord>(role_with("", ""));
  ASSERT_TRUE(role) << role.error();
  EXPECT_FALSE(role->wake_on_report);
  EXPECT_FALSE(role->active_decision_id);
  EXPECT_TRUE(role->run_task_ids.empty());
  // The policy values in the text above are the defaults of ManagerPolicy, so this also checks the
  // defaults of the three members that the text leaves out. A changed default has to be changed in
  // both places.
  EXPECT_EQ(role->policy, ManagerPolicy{});
  const std::string written = base::json::to_compact(*role).value();
  // Only the beginning and the end of the written form are compared. They contain the three
  // members that were missing from the text: wake_on_report, active_decision_id and run_task_ids.
  EXPECT_TRUE(written.starts_with(R"({"agent_id":4,"scope":{"scope":"workspace","workspace_id":7},"role_revision":2,)"
                                  R"("state":"paused","wake_on_report":false,)")) << written;
  EXPECT_TRUE(written.ends_with(R"("active_decision_id":null,"repair_used":false,"no_progress_count":0,"run_task_ids":[]})"))
      << written;

  // The day number is signed and reads -1, while the minute bucket and the turn counters refuse
  // negative numbers. The progress counter and the hop limit are 8 bits wide, so 256 and 300 are
  // refused. The scope is checked by its own tag, and the group scope needs a group_id.
  expect_reads<ManagerRecord>({
      {role_with(R"(,"repair_used":false)", ""), "missing field `repair_used` at line 1 column 419"},
      {role_with(R"("no_progress_count":0)", R"("no_progress_count":256)"),
       "invalid value: integer `256`, expected u8 at line 1 column 440"},
      {role_with(R"("utc_day":0)", R"("utc_day":-1)"), ""},
      {role_with(R"("turns_today":0)", R"("turns_today":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 397"},
      {role_with(R"("minute_bucket":0)", R"("minute_bucket":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 347"},
      {role_with(R"("state":"paused")", R"("state":{"running":null})"), ""},
      {role_with(R"("state":"paused")", R"("state":"Running")"),
       "unknown variant `Running`, expected one of `paused`, `running`, `needs_attention` at line 1 column 96"},
      {role_with(R"("state":"paused")", R"("state":"needs-attention")"),
       "unknown variant `needs-attention`, expected one of `paused`, `running`, `needs_attention` at line 1 column 104"},
      {role_with(R"("no_progress_count":0)", R"("no_progress_count":0,"notes":1)"),
       "unknown field `notes`, expected one of `agent_id`, `scope`, `role_revision`, `state`, `wake_on_report`, "
       "`policy`, `turns_this_run`, `minute_bucket`, `turns_this_minute`, `utc_day`, `turns_today`, "
       "`active_decision_id`, `repair_used`, `no_progress_count`, `run_task_ids` at line 1 column 446"},
      {role_with(R"({"scope":"workspace","workspace_id":7})", R"({"scope":"group","workspace_id":4})"),
       "missing field `group_id` at line 1 column 56"},
      {role_with(R"({"scope":"workspace","workspace_id":7})", R"({"scope":"room","workspace_id":4})"),
       "unknown variant `room`, expected `workspace` or `group` at line 1 column 37"},
      {role_with(R"({"scope":"workspace","workspace_id":7})", R"({"workspace_id":4})"),
       "missing field `scope` at line 1 column 40"},
      {role_with(R"("require_review":true)", R"("require_review":true,"max_peer_hops":300)"),
       "invalid value: integer `300`, expected u8 at line 1 column 328"},
      {role_with(R"("retry_attempts":2,)", ""), "missing field `retry_attempts` at line 1 column 290"},
      {role_with(R"("require_review":true)", R"("require_review":true,"extra":1)"),
       "unknown field `extra`, expected one of `instructions`, `mode`, `objective_task_id`, `allowed_templates`, "
       "`max_active_workers`, `max_turns_per_run`, `max_turns_per_minute`, `retry_attempts`, "
       "`daily_turn_allowance`, `schedule_minutes`, `require_review`, `max_peer_hops` at line 1 column 316"},
  });
  auto extra_scope_key = read<ManagerScope>(R"({"scope":"workspace","workspace_id":3,"group_id":9})");
  ASSERT_TRUE(extra_scope_key) << extra_scope_key.error();
  // The workspace scope ignores a group_id instead of turning into a group scope; the tag alone
  // decides.
  EXPECT_EQ(*extra_scope_key, ManagerScope(WorkspaceScope{WorkspaceId(3)}));

  // The generation is the largest unsigned 64-bit number. It has to come back digit for digit,
  // which would fail if numbers passed through a double on the way.
  const std::string agent_required =
      R"("id":5,"workspace_id":1,"group_id":2,"display_name":"Ada","provider":"opencode","generation":18446744073709551615,)"
      R"("active":true,"busy":false)";
  auto agent = read<AgentRecord>("{" + agent_required + R"(,"notes":{"a":[1,2]}})");
  ASSERT_TRUE(agent) << agent.error();
  // An agent without a status gets the default one, whose reason says that nothing was observed,
  // instead of a status that claims to know a phase from events.
  EXPECT_EQ(agent->status, agent_status::AgentStatus::default_status());
  // The unknown "notes" key is accepted for an agent but not kept, so it is gone from the written
  // form.
  EXPECT_EQ(base::json::to_compact(*agent).value(),
            "{" + agent_required +
                R"(,"session_id":null,"status":{"phase":"stopped","quality":"legacy","current_work":null,)"
                R"("interrupted_work":null,"queued_count":0,"next_work":null,"dispatch_paused":false,)"
                R"("last_seen_at_ms":null,"changed_at_ms":null,"status_revision":0,"reason":"Existing snapshot has no )"
                R"(canonical lifecycle observation; stopped versus lost is unknown.","native_tools":null}})");
  // A missing status has a default but a null one is refused, whereas session_id may be null.
  // Provider names are matched exactly, so a capital letter is enough for a refusal.
  expect_reads<AgentRecord>({
      {R"({"id":5,"workspace_id":1,"group_id":2,"display_name":"A","provider":"codex","generation":1,"active":true})",
       "missing field `busy` at line 1 column 105"},
      {R"({"workspace_id":1,"group_id":2,"display_name":"A","provider":"codex","generation":1,"active":true})",
       "missing field `id` at line 1 column 98"},
      {"{" + agent_required + R"(,"status":null})", "invalid type: null, expected struct AgentStatus at line 1 column 155"},
      {"{" + agent_required + R"(,"session_id":null})", ""},
      {R"({"id":5,"workspace_id":1,"group_id":2,"display_name":"A","provider":"Codex","generation":1,"active":true,"busy":true})",
       "unknown variant `Codex`, expected one of `codex`, `kiro`, `cursor`, `opencode`, `claude` at line 1 column 75"},
      {R"({"id":5,"workspace_id":1,"group_id":2,"display_name":"A","provider":"codex","generation":-1,"active":true,"busy":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 91"},
      {R"({"id":5,"workspace_id":1,"group_id":2,"display_name":"A","provider":"codex","generation":1,"active":true,"busy":true,"status":{"current_work":{"kind":"message"}}})",
       "missing field `label` at line 1 column 160"},
  });
  auto empty_status = read<agent_status::AgentStatus>("{}");
  ASSERT_TRUE(empty_status) << empty_status.error();
  // An empty status object reads too, but has no reason. It is thus different from a missing
  // status, whose default carries the sentence shown above.
  EXPECT_FALSE(empty_status->reason);
  // The order of the keys does not matter, and a group ignores a key it does not know, here
  // "floor".
  expect_reads<GroupRecord>({
      {R"({"display_name":"Review","workspace_id":3,"id":7})", ""},
      {R"({"workspace_id":3,"id":7})", "missing field `display_name` at line 1 column 25"},
      {R"({"display_name":"","workspace_id":3,"id":7,"floor":2})", ""},
  });
  // Templates are strict where groups are lenient: the unknown "x" is refused. The permission to
  // edit has to be stated, and its absence is not read as either answer.
  expect_reads<WorkerTemplate>({
      {R"({"id":1,"workspace_id":1,"group_id":0,"name":"","provider":"claude","model":""})",
       "missing field `allow_edits` at line 1 column 79"},
      {R"({"id":1,"workspace_id":1,"group_id":0,"name":"","provider":"claude","model":"","allow_edits":true,"x":1})",
       "unknown field `x`, expected one of `id`, `workspace_id`, `group_id`, `name`, `provider`, `model`, "
       "`allow_edits` at line 1 column 101"},
      {R"({"id":1,"workspace_id":1,"group_id":0,"name":"","provider":"claude_code","model":"","allow_edits":true})",
       "unknown variant `claude_code`, expected one of `codex`, `kiro`, `cursor`, `opencode`, `claude` at line 1 "
       "column 72"},
  });
}

TEST(ManagerRecordsReading, ReceiptAuditAndDiagnosticRecords) {
  auto receipt = read<ToolReceipt>(
      R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","class":"uncertain","total_bytes":2,"digest":"e"})");
  ASSERT_TRUE(receipt) << receipt.error();
  // A receipt may come without its body. It is then written with null, while total_bytes and
  // digest still describe the content.
  EXPECT_EQ(base::json::to_compact(*receipt).value(),
            R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","class":"uncertain","body":null,"total_bytes":2,"digest":"e"})");
  // The size is required even though the body is not, and the class is matched in lower case.
  expect_reads<ToolReceipt>({
      {R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","class":"applied","digest":"e"})",
       "missing field `total_bytes` at line 1 column 99"},
      {R"({"namespace":"ns","actor_id":1,"canonical_digest":"d","class":"applied","total_bytes":1})",
       "missing field `call_id` at line 1 column 88"},
      {R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","class":"Applied","total_bytes":2,"digest":"e"})",
       "unknown variant `Applied`, expected one of `applied`, `failed`, `uncertain` at line 1 column 85"},
  });
  // The session digest may be missing and becomes an empty string. The case below shows that null
  // is not accepted as another way of writing that.
  auto space = read<ReceiptNamespace>(R"({"namespace":"ns","actor_id":0,"retired":false})");
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(base::json::to_compact(*space).value(),
            R"({"namespace":"ns","actor_id":0,"retired":false,"provider_session_digest":""})");
  expect_reads<ReceiptNamespace>({
      {R"({"namespace":"ns","actor_id":0,"retired":false,"provider_session_digest":null})",
       "invalid type: null, expected a string at line 1 column 77"},
  });
  // A tombstone has no body of its own, so one left in the text is ignored. The class stays
  // required, since it is what remains of the outcome.
  expect_reads<ReceiptTombstone>({
      {R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","class":"failed","digest":"e","body":"x"})", ""},
      {R"({"namespace":"ns","call_id":"c","actor_id":1,"canonical_digest":"d","digest":"e"})",
       "missing field `class` at line 1 column 81"},
  });
  // Audit entries refuse additional keys, and an empty detail is allowed while a missing one is
  // not.
  expect_reads<AuditRecord>({
      {R"({"sequence":1,"actor":"User","action":"create_task","detail":"4","note":""})",
       "unknown field `note`, expected one of `sequence`, `actor`, `action`, `detail` at line 1 column 71"},
      {R"({"sequence":1,"actor":"User","action":"create_task"})", "missing field `detail` at line 1 column 52"},
      {R"({"sequence":1,"actor":"User","action":"create_task","detail":""})", ""},
  });
  // The id has to be a number: the string "7" is refused and not converted.
  expect_reads<QuarantinedReference>({
      {R"({"kind":"task","id":7,"reason":"missing"})", ""},
      {R"({"kind":"task","id":"7","reason":"missing"})", "invalid type: string \"7\", expected u64 at line 1 column 23"},
      {R"({"kind":"task","id":7,"reason":"missing","at":1})",
       "unknown field `at`, expected one of `kind`, `id`, `reason` at line 1 column 45"},
  });
  // Diagnostics ignore additional keys, here "x", but the limit that was exceeded has to be there.
  expect_reads<PayloadDiagnostic>({
      {R"({"gate":"g","limit":1,"actual":2,"dominant_field":"f","dominant_bytes":1,"request_id":"r","digest":"d","x":[]})", ""},
      {R"({"gate":"g","actual":2,"dominant_field":"f","dominant_bytes":1,"request_id":"r","digest":"d"})",
       "missing field `limit` at line 1 column 93"},
  });
}

TEST(ManagerRecordsReading, EngineRecords) {
  // The smallest delivery that reads. The cases below cut from or append to copies of it, so their
  // columns depend on this exact text.
  const std::string delivery =
      R"({"id":1,"workspace_id":2,"target_agent_id":3,"process_generation":4,"task_attempt":0,"kind":"message",)"
      R"("state":"queued","payload":"p"})";
  auto read_delivery = read<Delivery>(delivery);
  ASSERT_TRUE(read_delivery) << read_delivery.error();
  // The counters for hops and retries may be missing and start at 0, but task_attempt has to be
  // given, even for a message that belongs to no task.
  EXPECT_EQ(read_delivery->correlation_hop, 0);
  EXPECT_EQ(read_delivery->retry_after, 0u);
  // The first case removes the 17 characters of "task_attempt":0, including the comma, so the rest
  // is still valid JSON. The second replaces the closing brace by a further member and a new
  // brace.
  expect_reads<Delivery>({
      {std::string(delivery).replace(delivery.find(R"("task_attempt":0,)"), 17, ""),
       "missing field `task_attempt` at line 1 column 116"},
      {std::string(delivery).replace(delivery.size() - 1, 1, R"(,"extra":1})"),
       "unknown field `extra`, expected one of `id`, `workspace_id`, `target_agent_id`, `process_generation`, "
       "`session_id`, `request_id`, `provider_turn_id`, `task_id`, `task_attempt`, `kind`, `state`, `payload`, "
       "`last_error`, `retry_of`, `sender_agent_id`, `correlation_id`, `correlation_hop`, `reply_to_delivery_id`, "
       "`context_included_at_ms`, `unsent_retries`, `retry_after` at line 1 column 140"},
  });
  // The four members of the first text are enough; the trigger, the counters and the delivery
  // references may be missing. An unknown key is refused.
  expect_reads<PendingManagerEvent>({
      {R"({"id":1,"manager_id":2,"summary":"s","acknowledged":false})", ""},
      {R"({"id":1,"manager_id":2,"summary":"s"})", "missing field `acknowledged` at line 1 column 37"},
      {R"({"id":1,"manager_id":2,"summary":"s","acknowledged":false,"x":0})",
       "unknown field `x`, expected one of `id`, `manager_id`, `summary`, `acknowledged`, `trigger_kind`, "
       "`subject_id`, `subject_revision`, `occurrence_count`, `first_triggered_at_ms`, `last_triggered_at_ms`, "
       "`wake_blocked_reason`, `delivery_id`, `control_delivery_id` at line 1 column 61"},
  });
  auto launch = read<LaunchIntent>(
      R"({"id":3,"effect":{"LaunchWorker":{"template_id":1,"group_id":2,"display_name":"W","task_id":null}},"state":"queued","x":1})");
  ASSERT_TRUE(launch) << launch.error();
  // The two members missing from the text take their defaults, and the unknown "x" is ignored by a
  // launch intent.
  EXPECT_EQ(launch->reasoning_effort, "");
  EXPECT_FALSE(launch->room_manager);
  EXPECT_EQ(base::json::to_compact(launch->effect).value(),
            R"({"LaunchWorker":{"template_id":1,"group_id":2,"display_name":"W","task_id":null}})");
  // An effect is an object whose single key names its kind. A bare name is refused because the
  // kinds carry content, and two keys are refused because the kind would be ambiguous.
  expect_reads<CommandEffect>({
      {R"({"Dispatch":12})", ""},
      {R"({"NeedsAttention":{"manager_id":null,"message":"m"}})", ""},
      {R"("Dispatch")", "invalid type: string \"Dispatch\", expected enum CommandEffect at line 1 column 10"},
      {R"({"Dispatch":1,"NeedsAttention":{}})", "invalid type: map, expected map with a single key at line 1 column 1"},
      {R"({"Launch":{}})", "unknown variant `Launch`, expected one of `Dispatch`, `LaunchWorker`, `NeedsAttention` at "
                            "line 1 column 9"},
      {R"({"Dispatch":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
  });
}

// A record has two written forms: the document keeps the order of its fields, while the value form
// sorts the keys by their bytes. Both are checked on the same sample, so that a change to one
// cannot pass as the other.
TEST(ManagerRecordsForms, ValueFormsListKeysInByteOrder) {
  const ManagerSnapshot s = manager_samples::maximal();
  // Goes through the sorted value first and then writes it without spaces; calling to_compact on
  // the record directly gives the document form instead.
  const auto compact_value = [](const auto& record) {
    return base::json::to_compact(base::json::to_sorted_value(record)).value();
  };
  const std::string task = compact_value(s.tasks[0]);
  EXPECT_TRUE(task.starts_with(R"({"acceptance_criteria":)")) << task;
  // The order inside a nested record is sorted as well: "kind" stands first in the document form
  // but last here.
  EXPECT_NE(task.find(R"("provenance":{"agent_id":1000,"attempt":2,"kind":"assignee_submitted"})"), std::string::npos);
  EXPECT_TRUE(task.ends_with(R"("workspace_id":10})")) << task;
  const std::string file_form = base::json::to_compact(s.tasks[0]).value();
  // The same task begins with its id and ends with the bracket of its last list, which is the
  // order of the task's fields.
  EXPECT_TRUE(file_form.starts_with(R"({"id":)") && file_form.ends_with("]}")) << file_form;
  const std::string agent = compact_value(s.agents[0]);
  EXPECT_TRUE(agent.starts_with(R"({"active":)") && agent.ends_with(R"("workspace_id":10})")) << agent;
  const std::string role = compact_value(s.managers[1]);
  EXPECT_TRUE(role.starts_with(R"({"active_decision_id":)") && role.ends_with(R"("wake_on_report":false})")) << role;
  EXPECT_NE(role.find(R"("scope":{"group_id":100,"scope":"group","workspace_id":10})"), std::string::npos) << role;
  // The raw string needs the delimiter x because the actor's text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(compact_value(s.audit[0]), R"x({"action":"create_task","actor":"Agent(AgentId(1000))","detail":"1 -> 1000","sequence":1})x");
  const std::string receipt = compact_value(s.receipts[0]);
  // The position of two keys is compared instead of the complete text, so the check does not
  // depend on the sample's digests.
  EXPECT_TRUE(receipt.starts_with(R"({"actor_id":)") && receipt.ends_with("}") &&
              receipt.find("\"total_bytes\"") > receipt.find("\"namespace\""))
      << receipt;
}

// These names are for messages and notices and are separate from the written ones: a state is
// shown as "AwaitingReview" but stored as "awaiting_review". The engine's notice texts contain
// them, so a changed name changes those texts too.
TEST(ManagerRecordsForms, DisplayForms) {
  EXPECT_EQ(display(ManagerScope(GroupScope{WorkspaceId(3), GroupId(5)})),
            "Group { workspace_id: WorkspaceId(3), group_id: GroupId(5) }");
  EXPECT_EQ(display(ManagerScope(WorkspaceScope{WorkspaceId(3)})), "Workspace { workspace_id: WorkspaceId(3) }");
  EXPECT_EQ(Actor::user().text(), "User");
  // The same form is stored in the audit entries as the actor, so it is part of the document and
  // not just a display text.
  EXPECT_EQ(Actor::of(AgentId(7)).text(), "Agent(AgentId(7))");
  EXPECT_EQ(display_name(ManagedTaskState::AwaitingReview), "AwaitingReview");
  EXPECT_EQ(display_name(ManagedTaskState::ChangesRequested), "ChangesRequested");
  EXPECT_EQ(display_name(TaskField::AcceptanceCriteria), "AcceptanceCriteria");
  EXPECT_EQ(display_name(TaskStepState::NotStarted), "NotStarted");
  // The name depends on the kind alone; the default members of the provenance do not appear in it.
  EXPECT_EQ(display_name(TaskResultProvenance(SessionHarvested{})), "SessionHarvested");
  EXPECT_EQ(display_name(ManagerRunState::NeedsAttention), "NeedsAttention");
  EXPECT_EQ(display_name(ManagerMode::AlwaysAvailable), "AlwaysAvailable");
  EXPECT_EQ(display_name(DeliveryKind::UserInstruction), "UserInstruction");
  EXPECT_EQ(display_name(DeliveryState::Cancelling), "Cancelling");
}

TEST(ManagerRecordsForms, Fnv64MatchesPython) {
  // Covers no bytes at all, multi-byte characters, a longer text, and bytes that a signed char or
  // a C string would spoil. The length 3 is given explicitly because the text starts with a NUL,
  // where a plain C string would end.
  const std::vector<std::string> texts = {"", "abc", "a", "Deskloom", "Überprüfung 🚀", std::string("\0\xff\x01", 3),
                                          std::string(4096, 'x')};
  // The texts travel as hexadecimal digits, since a NUL byte cannot be passed in a program
  // argument.
  std::string hex_inputs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The comma is put between the texts, so the empty first text becomes an empty field and still
    // yields a line of its own.
    if (i > 0) hex_inputs += ',';
    // Taking the bytes as unsigned char makes 0xff print as "ff"; a negative char would print with
    // a minus sign.
    for (unsigned char c : texts[i]) hex_inputs += fmt::format("{:02x}", c);
  }
  // Each byte is XORed in before the multiplication. The mask keeps 64 bits, because Python's
  // integers would otherwise grow without limit, and the format pads the result to 16 digits.
  const std::string script =
      "import sys\n"
      "for h in sys.argv[1].split(','):\n"
      "  v=0xcbf29ce484222325\n"
      "  for b in bytes.fromhex(h):\n"
      "    v=((v^b)*0x100000001b3)&0xffffffffffffffff\n"
      "  print('%016x'%v)\n";
  std::istringstream lines(python(script, {hex_inputs}));
  for (const std::string& text : texts) {
    // Declared inside the loop, so that it is empty if the script printed too few lines, and the
    // comparison then fails instead of reusing the previous line.
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(ManagerSnapshot::fnv64(text), expected);
  }
  // With no bytes the loop body does not run and the start value itself is the result. The two
  // fixed values also tie the digest down without the help of the script.
  EXPECT_EQ(ManagerSnapshot::fnv64(""), "cbf29ce484222325");
  EXPECT_EQ(ManagerSnapshot::fnv64("abc"), "e71fa2190541574b");
  // An empty review has the digest of an empty text as its feedback revision.
  EXPECT_EQ(ReviewRecord{}.feedback_revision(), "cbf29ce484222325");
}

// Copies of a snapshot are cheap because unchanged records are shared, yet each copy behaves as a
// value of its own: a change through edit() must stay invisible to the others.
TEST(ManagerSnapshotCopies, CopiesShareUnchangedRecordsAndBehaveAsValues) {
  ManagerSnapshot original = manager_samples::sized(manager_samples::Size::S);
  const ManagerSnapshot before = original;
  ManagerSnapshot copy = original;
  // Directly after copying, both snapshots refer to the same storage; the records have not been
  // duplicated.
  EXPECT_TRUE(copy.tasks.shares_storage_with(original.tasks));
  EXPECT_TRUE(copy.plans_index.shares_with(original.plans_index));

  // Changes one element, removes another, empties two shared parts and sets a plain number, so
  // that each way of changing a copy is covered before the original is compared.
  copy.tasks.edit(2).title = "Changed in the copy";
  copy.audit.pop_front();
  copy.peer_hops.edit().clear();
  copy.plans_index.edit().plans.clear();
  copy.next_id = 99;
  EXPECT_EQ(original, before);
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy.tasks[2].title, "Changed in the copy");
  // Only the changed task was copied; the others are still shared with the original.
  EXPECT_FALSE(copy.tasks.shares_element_with(original.tasks, 2));
  EXPECT_TRUE(copy.tasks.shares_element_with(original.tasks, 3));
  // The list of agents was not touched, so it is still shared as a whole, although the copy has
  // changed elsewhere.
  EXPECT_TRUE(copy.agents.shares_storage_with(original.agents));

  // A copy handed to another thread reads what was copied while the owner goes on changing.
  ManagerSnapshot handed = original;
  std::string seen;
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) seen = handed.tasks[2].title;
  });
  for (int i = 0; i < 200; ++i) original.tasks.edit(2).title = "Owner change " + std::to_string(i);
  // The join comes before "seen" is read, since the reader writes it without a lock.
  reader.join();
  // The owner changed the title 200 times in the meantime, and the reader still has the one from
  // the moment of the copy.
  EXPECT_EQ(seen, before.tasks[2].title);

  SharedList<int> numbers{1, 2, 3, 4};
  SharedList<int> kept = numbers;
  // The return value is the number of removed elements: 2 and 4 go, and 1 and 3 stay in order. The
  // copy taken before keeps all four.
  EXPECT_EQ(numbers.erase_if([](int n) { return n % 2 == 0; }), 2u);
  EXPECT_EQ(numbers.to_vector(), (std::vector<int>{1, 3}));
  EXPECT_EQ(kept.to_vector(), (std::vector<int>{1, 2, 3, 4}));
  // With no match nothing is removed and the count is 0.
  EXPECT_EQ(kept.erase_if([](int n) { return n > 10; }), 0u);
}

// Each counter returns its present value and then moves on, so the first id is 1 and the next one
// waiting is 2.
TEST(ManagerSnapshotCounters, HandOutTheirValueAndSaturate) {
  ManagerSnapshot s;
  EXPECT_EQ(s.take_next_id(), 1u);
  EXPECT_EQ(s.next_id, 2u);
  EXPECT_EQ(s.take_audit_sequence(), 1u);
  EXPECT_EQ(s.next_audit_sequence, 2u);
  s.next_id = std::numeric_limits<std::uint64_t>::max();
  // At the largest value the counter stays where it is and hands out the same number again.
  // Wrapping round to 0 would start giving out ids that are already in use.
  EXPECT_EQ(s.take_next_id(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.next_id, std::numeric_limits<std::uint64_t>::max());
  const ManagerSnapshot fresh = ManagerSnapshot::new_document();
  EXPECT_EQ(fresh.version, 2u);
  EXPECT_EQ(fresh.next_id, 1u);
  // A new document has the defaults applied from the start, in contrast to a document whose text
  // lacks the two flags, where both read as false.
  EXPECT_TRUE(fresh.capacity_defaults_applied && fresh.daily_defaults_applied);
  EXPECT_TRUE(fresh.validate()) << fresh.validate().error();
}

}  // namespace

}  // namespace manager_records_test
