/*
 * Pins down how storage::Settings is written, read, migrated, checked and saved, mostly by
 * comparing exact text, error messages and the bytes left on disk. Documents start from
 * small_document(), which maximal_document() fills up further, or from JSON text that legacy() and
 * small templates put together. The file tests each work in a TempDir of their own and look at the
 * file, and often the folder listing, after a save or load. One test starts this same binary
 * again: the initializer of save_loop_hook then turns the child into an endless writer before
 * main() runs, so the environment variable and the two documents must match on both sides.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/fs/fault.hpp"
#include "base/process/process.hpp"
#include "storage/settings.hpp"
#include "storage_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace storage_settings_test {

namespace {

namespace fs = std::filesystem;
using storage::Settings;

// Started again as a child with LOOMHALL_SETTINGS_SAVE_LOOP set, this binary saves two documents
// in turn into that file until it is killed, before any test runs.
int save_loop_if_requested() {
  // In an ordinary run the variable is unset and the function returns 0 at once, so the hook costs
  // nothing and the tests go ahead.
  const char* file = std::getenv("LOOMHALL_SETTINGS_SAVE_LOOP");
  if (file == nullptr) return 0;
  Settings first = storage_test::small_document();
  Settings second = first;
  // The extra 200000 characters give the two documents very different lengths, so a file cut short
  // or mixed from both would equal neither. The parent test builds the same pair to compare with,
  // and both places have to change together.
  second.release_notes_seen = std::string(200000, 'x');
  for (unsigned round = 0;; ++round) {
    // Even rounds write the first document and odd rounds the second. A failed save leaves through
    // _Exit(3), which skips static destructors and exit handlers while static initialization is
    // still under way. The parent then sees an exit instead of SIGKILL and fails its check.
    if (!(round % 2 == 0 ? first : second).save_to(file)) std::_Exit(3);
  }
}

// The value is of no use; the initializer is there for its effect of running before main(). The
// order of initialization across translation units is not fixed, so whatever the save loop calls
// must not depend on globals that another unit sets up at run time.
const int save_loop_hook = save_loop_if_requested();
using storage_test::compact;
using storage_test::fixture;
using storage_test::read_file;
using storage_test::small_document;
using storage_test::write_file;

// Fixes the name passed to the shared helper, so that a test can declare a folder without
// arguments.
struct TempDir : file_test::TempDir {
  TempDir() : file_test::TempDir("loomhall-settings") {}
};

// Lists the plain names directly inside the folder, without going into subfolders.
// directory_iterator gives no fixed order, so the names are sorted to make comparison with an
// expected list stable. A folder that does not exist makes the iterator throw.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A document with every record and every optional value set.
Settings maximal_document() {
  // Later lines index element 0 of workspaces, profiles, conversations, tasks and session_history
  // without a check, so small_document() has to keep at least one of each.
  Settings s = small_document();
  s.remote_administration = true;
  s.campus_reduced_motion = true;
  s.campus_provider_colors = {{"OpenCode", {1, 2, 3}}, {"Claude Code", {255, 128, 0}}};
  s.accounts.push_back({true, 8, "Paid \"key\"", storage::StructuredProvider::Claude});
  // Inserted as 10 and then 9 on purpose of order: the written form sorts these keys as numbers,
  // giving "9" before "10", where sorting them as text would give the reverse.
  s.account_environments = {{10, "wsl:ubuntu"}, {9, "linux"}};
  s.release_notes_seen = "0.1.4";
  storage::Workspace& w = s.workspaces[0];
  // The frames cover a large negative coordinate and fractions. 12.5 and 640.25 are exact in
  // binary floating point, so the golden text does not hinge on rounding.
  w.room_frames = {{1, {-100000.0F, 12.5F, 300.0F, 250.0F}}, {0, {0.0F, 0.0F, 640.25F, 480.0F}}};
  w.collaboration.specialties[base::AgentId(21)] = {collaboration_graph::Specialty::Reviewer,
                                                     collaboration_graph::Specialty::Builder};
  // The same link is used twice, once in the list of links and once inside the rule, so both
  // places are written with every field filled.
  collaboration_graph::Link link{base::AgentId(21), base::AgentId(22), "review", collaboration_graph::LinkKind::Handoff,
                                 collaboration_graph::Specialty::Builder, collaboration_graph::Specialty::Reviewer};
  w.collaboration.links.push_back(link);
  w.collaboration.rules.push_back({link, "Check the tests.\n", collaboration_graph::RuleTrigger::WorkReady, 3});
  w.collaboration.positions[base::AgentId(21)] = {base::GroupId(3), 12, 7};
  // The two plugins cover opposite shapes: this one is a panel with a URL and an empty command,
  // the other is disabled and private, with a command, arguments, environment entries and a tool
  // schema.
  storage::WorkspacePlugin tab;
  tab.id = 25;
  tab.panel = true;
  tab.url = "https://example.invalid/board";
  tab.manifest = "board";
  tab.server = {"board", "", {}, {}};
  storage::WorkspacePlugin process;
  process.id = 26;
  process.enabled = false;
  process.private_ = true;
  process.tools = {{"search", "Finds things", boost::json::parse(R"({"type":"object","properties":{}})")}};
  // One environment entry has an empty value, which has to come back as an entry and not
  // disappear.
  process.server = {"search", "npx", {"-y", "server"}, {{"TOKEN_FILE", "/tmp/t"}, {"A", ""}}};
  w.plugins = {tab, process};
  s.profiles[0].own_history = true;
  s.profiles[0].account_id = 8;
  // The accented argument puts text outside ASCII through the writer and the reader.
  s.profiles[0].args = {"--resume", "ünï"};
  s.profiles[0].startup = true;
  s.profiles[0].last_session = "session-9";
  storage::ConversationProfile& c = s.conversations[0];
  c.provider = storage::StructuredProvider::Cursor;
  c.allow_edits = true;
  c.coordination = true;
  c.runtime.codex_permissions = codex::Permissions::FullAccess;
  c.runtime.startup_disabled = true;
  c.runtime.reasoning_effort = "high";
  c.runtime.account_id = 7;
  // These values are matched to the members by position, so a member added or moved in the middle
  // of the type changes what they mean here, possibly without a compile error where the types
  // still fit.
  c.runtime.switch_ = {"/r/rollout.jsonl", true, true, {7, 8}, {7}, "prev", "Continue from step 3", true};
  s.tasks[0].state = storage::TaskState::Queued;
  s.tasks[0].description = "Line one\nLine two";
  s.session_history[0].account_id = 7;
  s.session_history[0].provider = storage::StructuredProvider::OpenCode;
  s.session_history[0].model = "m";
  s.session_history[0].reasoning_effort = "low";
  s.session_history[0].rollout_path = "/r/x.jsonl";
  storage::RemoteWorkspaceBinding conflict;
  conflict.local_workspace_id = base::WorkspaceId(1);
  conflict.operation_id = "op";
  conflict.installation_id = "inst";
  conflict.host_device_id = "dev";
  conflict.product_principal_ref = "user";
  conflict.remote_workspace_id = "remote-a";
  conflict.registration_revision = 4;
  conflict.local_revision = 9;
  conflict.state = storage::RemoteBindingState::Conflict;
  conflict.issue = storage::RemoteBindingIssue::DuplicateRemoteWorkspace;
  // The map key repeats local_workspace_id and names a workspace that exists. Loading refuses a
  // binding that breaks either condition, as MigrationRefusals shows, so the round trip of this
  // document would fail.
  s.remote_workspace_bindings[base::WorkspaceId(1)] = conflict;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The document and its written form.

TEST(StorageSettings, DefaultDocumentGoldenAndCurrentFolder) {
  Settings s = Settings::default_settings();
  EXPECT_EQ(s.workspaces.at(0).directory, fs::current_path().string());
  EXPECT_TRUE(s.validate());
  // The current folder differs between machines and runs, so it is checked first and then replaced
  // by a fixed path; otherwise the golden file could not match.
  s.workspaces[0].directory = "/home/user/project";
  auto pretty = s.to_pretty();
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, read_file(fixture("default.json")));
}

// Checks two separate promises: the text equals the stored golden file, and reading that text and
// writing it again gives the same bytes. The first catches a changed format, the second catches a
// field that is written but not read back.
TEST(StorageSettings, MaximalDocumentGoldenAndStableRoundTrip) {
  Settings s = maximal_document();
  ASSERT_TRUE(s.validate()) << s.validate().error();
  auto pretty = s.to_pretty();
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, read_file(fixture("maximal.json")));
  auto loaded = Settings::from_bytes(*pretty);
  ASSERT_TRUE(loaded) << loaded.error();
  // A document in the current form must not be flagged as migrated, even with every optional part
  // present.
  EXPECT_FALSE(loaded->migrated);
  EXPECT_EQ(*loaded->settings.to_pretty(), *pretty);
  EXPECT_EQ(compact(loaded->settings), compact(s));
}

// The input leaves out most keys, adds an unknown one and lists its keys in another order than the
// writer does. The output shows defaults for what was absent, drops "unknown", and uses the
// writer's own fixed order.
TEST(StorageSettings, MissingKeysUnknownKeysAndKeyOrder) {
  const std::string minimal = R"({"workspaces":[{"name":"A","directory":"/a","groups":["R"],"id":1,"group_ids":[2],)"
                              R"("seats":[4]}],"unknown":{"x":1},"account_environments":{"10":"a","9":"b"},)"
                              R"("next_identity":3,"version":1})";
  auto loaded = Settings::from_bytes(minimal);
  ASSERT_TRUE(loaded) << loaded.error();
  const Settings& s = loaded->settings;
  EXPECT_FALSE(s.restore_agents);
  EXPECT_FALSE(loaded->migrated);
  auto text = s.to_compact();
  // The whole text is compared, so a new key in the document or a moved one has to be entered here
  // too. Account environments given as 10, 9 come out as 9, 10.
  EXPECT_EQ(*text,
            R"({"remote_administration":false,"campus_reduced_motion":false,"campus_provider_colors":{},"accounts":[],)"
            R"("account_environments":{"9":"b","10":"a"},"restore_agents":false,"release_notes_seen":"","version":1,)"
            R"("next_identity":3,"workspaces":[{"collaboration":{"specialties":{},"links":[],"rules":[],)"
            R"("positions":{}},"id":1,"room_frames":{},"name":"A","directory":"/a","groups":["R"],"group_ids":[2],)"
            R"("seats":[4],"plugins":[]}],"remote_workspace_bindings":{},"profiles":[],"conversations":[],)"
            R"("session_history":[],"tasks":[]})");
}

TEST(StorageSettings, TheShownWorkspaceAndRoomAreOptionalKeysAtTheEnd) {
  // The text stops before the closing brace. Each case appends a tail that begins with a comma and
  // closes the object, so the new keys can be added without repeating the rest.
  const std::string base = R"({"workspaces":[{"name":"A","directory":"/a","groups":["R"],"id":1,"group_ids":[2],)"
                           R"("seats":[4]}],"next_identity":3,"version":1)";
  // Identities that no longer exist still read and validate: the window falls back to the first.
  auto loaded = Settings::from_bytes(base + R"(,"selected_workspace":9,"selected_room":2})");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->settings.selected_workspace, base::WorkspaceId(9));
  EXPECT_EQ(loaded->settings.selected_room, base::GroupId(2));
  EXPECT_TRUE(loaded->settings.validate()) << loaded->settings.validate().error();
  // Both keys must be the last ones written, after "tasks". When they are not set they are left
  // out altogether, as the full text in the preceding test shows.
  auto text = loaded->settings.to_compact();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(R"("tasks":[],"selected_workspace":9,"selected_room":2})")) << *text;
  auto again = Settings::from_bytes(*text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(compact(again->settings), *text);
  // A value of the wrong type or a negative identity refuses the whole document; it is not treated
  // as if the key were absent.
  for (const char* bad : {R"(,"selected_workspace":"one"})", R"(,"selected_room":-1})"}) {
    EXPECT_FALSE(Settings::from_bytes(base + bad)) << bad;
  }
}

TEST(StorageSettings, UnreadableDocumentsNameTheProblemWithAPosition) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"workspaces":[]})", "missing field `version`"},
      {R"({"version":1})", "missing field `workspaces`"},
      {"{\"version\":1,\n\"version\":1,\"workspaces\":[]}", "duplicate field `version`"},
      {R"({"version":"1","workspaces":[]})", "invalid type"},
      {R"({"version":1,"workspaces":[{"name":"A","directory":"/a"}]})", "missing field `groups`"},
      {"{\"version\":1,", "line 1 column"},
  };
  // The expected words are searched for anywhere in the message, and a position is required as
  // well, even for a missing field. The rows also settle that a repeated key is an error and does
  // not let the last one win, and that the text "1" is not accepted as the number 1.
  for (const auto& [text, expected] : rows) {
    auto loaded = Settings::from_bytes(text);
    ASSERT_FALSE(loaded) << text;
    EXPECT_NE(loaded.error().find(expected), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(" at line "), std::string::npos) << loaded.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Migration at load.

std::string legacy(const std::string& workspaces, const std::string& rest = "") {
  // The extra part goes in after the workspaces array and must bring its own leading comma.
  // Without it the result is a complete document that has no identity counter.
  return R"({"version":1,"workspaces":[)" + workspaces + "]" + rest + "}";
}

// Each row holds a document, the expected migrated flag and a check of the result. Repaired
// identities, counters, bindings and backfilled sessions set the flag; desks that are merely
// filled in do not.
TEST(StorageSettings, LegacyDocumentsMigrateWithTheRightFlag) {
  struct Row {
    const char* name;
    std::string text;
    bool migrated;
    std::function<void(const Settings&)> check;
  };
  // Uses the identities 1 to 4, so a missing or zero counter becomes 5, one above the highest in
  // use. Accounts and terminals count too: with an account 40 and a terminal 50, a stored counter
  // of 5 is raised to 51. There are no desks here, so rows built on this text also have them
  // filled in.
  const std::string ws3 = R"({"id":1,"name":"A","directory":"","groups":["a","b","c"],"group_ids":[2,3,4]})";
  const std::vector<Row> rows = {
      {"three rooms without desks", legacy(ws3, R"(,"next_identity":5)"), false,
       [](const Settings& s) { EXPECT_EQ(s.workspaces[0].seats, (std::vector<std::uint64_t>{4, 4, 6})); }},
      {"four rooms without desks",
       legacy(R"({"id":1,"name":"A","directory":"","groups":["a","b","c","d"],"group_ids":[2,3,4,5]})",
              R"(,"next_identity":6)"),
       false, [](const Settings& s) { EXPECT_EQ(s.workspaces[0].seats, (std::vector<std::uint64_t>{4, 4, 4, 4})); }},
      {"rooms without identities",
       legacy(R"({"id":1,"name":"A","directory":"","groups":["a","b"],"seats":[1,1]})", R"(,"next_identity":5)"), true,
       [](const Settings& s) {
         // The two rooms take their identities from the stored counter, 5 and then 6, which leaves
         // the counter at 7.
         EXPECT_EQ(s.workspaces[0].group_ids, (std::vector<base::GroupId>{base::GroupId(5), base::GroupId(6)}));
         EXPECT_EQ(s.next_identity, 7u);
       }},
      {"no counter", legacy(ws3), true, [](const Settings& s) { EXPECT_EQ(s.next_identity, 5u); }},
      {"counter 0", legacy(ws3, R"(,"next_identity":0)"), true,
       [](const Settings& s) { EXPECT_EQ(s.next_identity, 5u); }},
      {"counter raised above terminals and accounts",
       legacy(ws3, R"(,"next_identity":5,"accounts":[{"id":40,"name":"a","provider":"Codex"}],)"
                   R"("profiles":[{"id":50,"name":"t","workspace":0,"group":0,"executable":"sh","args":[]}])"),
       true, [](const Settings& s) { EXPECT_EQ(s.next_identity, 51u); }},
      {"two workspaces with one identity",
       legacy(ws3 + R"(,{"id":1,"name":"B","directory":"","groups":["x"],"group_ids":[9],"seats":[1]})",
              R"(,"next_identity":10)"),
       true,
       [](const Settings& s) {
         // The first holder keeps identity 1 and the later one is given the counter's value, 10.
         // Order in the array decides who is renumbered.
         EXPECT_EQ(s.workspaces[0].id.value, 1u);
         EXPECT_EQ(s.workspaces[1].id.value, 10u);
       }},
      {"conversation identities follow positions",
       legacy(ws3 + R"(,{"id":7,"name":"B","directory":"","groups":["x"],"group_ids":[8],"seats":[1]})",
              R"(,"next_identity":20,"conversations":[{"agent_id":3,"workspace":1,"group":0,"workspace_id":0,)"
              R"("name":"n","thread_id":"t","allow_edits":false,"coordination":false}],"session_history":[])"),
       true,
       [](const Settings& s) {
         // The stored workspace_id is 0 and there is no group_id, so both are found by position:
         // workspace 1 is the second entry, with identity 7, and its room 0 has identity 8.
         // Identities share one number space across kinds, so an agent with a room's number gets a
         // new one from the counter.
         const auto& c = s.conversations[0];
         EXPECT_EQ(c.workspace_id.value, 7u);
         EXPECT_EQ(c.group_id.value, 8u);
         EXPECT_EQ(c.agent_id.value, 20u);  // 3 is a room identity
       }},
      {"assignee found once",
       legacy(ws3, R"(,"next_identity":30,"conversations":[)"
                   R"({"agent_id":21,"workspace":0,"group":0,"name":"Reviewer","thread_id":"","allow_edits":false,"coordination":false}],)"
                   R"("session_history":[],"tasks":[{"id":1,"workspace":0,"title":"t","description":"","state":"Todo","assignee":"Reviewer"}])"),
       true, [](const Settings& s) { EXPECT_EQ(s.tasks[0].assignee_id, 21u); }},
      {"assignee found twice",
       legacy(ws3, R"(,"next_identity":30,"conversations":[)"
                   R"({"agent_id":21,"workspace":0,"group":0,"name":"Reviewer","thread_id":"","allow_edits":false,"coordination":false},)"
                   R"({"agent_id":22,"workspace":0,"group":1,"name":"Reviewer","thread_id":"","allow_edits":false,"coordination":false}],)"
                   R"("session_history":[],"tasks":[{"id":1,"workspace":0,"title":"t","description":"","state":"Todo","assignee":"Reviewer"}])"),
       true,  // the conversations' workspace and room identities were filled in
       [](const Settings& s) { EXPECT_FALSE(s.tasks[0].assignee_id.has_value()); }},
      {"duplicated published bindings",
       legacy(ws3 + R"(,{"id":7,"name":"B","directory":"","groups":["x"],"group_ids":[8],"seats":[1]})",
              R"(,"next_identity":9,"remote_workspace_bindings":{)"
              R"("1":{"local_workspace_id":1,"operation_id":"","installation_id":"","host_device_id":"","product_principal_ref":"","remote_workspace_id":"r","registration_revision":2,"local_revision":4,"state":"published"},)"
              R"("7":{"local_workspace_id":7,"operation_id":"","installation_id":"","host_device_id":"","product_principal_ref":"","remote_workspace_id":"r","registration_revision":2,"state":"recovery_required","issue":"ambiguous_response"}})"),
       true,
       [](const Settings& s) {
         // Both bindings name the remote workspace "r". Neither wins: both become conflicts,
         // including the one that was waiting for recovery with another issue.
         for (const auto& [key, binding] : s.remote_workspace_bindings) {
           EXPECT_EQ(binding.state, storage::RemoteBindingState::Conflict);
           EXPECT_EQ(binding.issue, storage::RemoteBindingIssue::DuplicateRemoteWorkspace);
         }
         // Marking the conflict raises the local revision by one: 4 becomes 5. The other binding
         // has no stored revision and ends at 2, as if it had started from 1.
         EXPECT_EQ(s.remote_workspace_bindings.at(base::WorkspaceId(1)).local_revision, 5u);
         EXPECT_EQ(s.remote_workspace_bindings.at(base::WorkspaceId(7)).local_revision, 2u);
       }},
      {"recent sessions backfilled",
       legacy(ws3, R"(,"next_identity":30,"conversations":[)"
                   R"({"runtime":{"restore":true,"model":"m","account_id":7,"reasoning_effort":"high","switch":{"rollout_path":"/r","automatic":false,"allow_paid":false,"eligible":[],"attempted":[],"handoff":"","new_session_pending":false}},"agent_id":21,"workspace_id":1,"group_id":2,"provider":"Claude","workspace":0,"group":0,"name":"A","thread_id":"s1","allow_edits":false,"coordination":false},)"
                   R"({"agent_id":22,"workspace_id":1,"group_id":2,"workspace":0,"group":0,"name":"B","thread_id":"s2","allow_edits":false,"coordination":false},)"
                   R"({"agent_id":23,"workspace_id":1,"group_id":2,"workspace":0,"group":0,"name":"C","thread_id":"s2","allow_edits":false,"coordination":false}])"),
       true,
       [](const Settings& s) {
         // Three conversations give two records, because the second and third share the session
         // "s2" and the first of them, labelled "B", is kept. ASSERT_EQ returns from this lambda
         // only, which is enough to protect the indexing below it.
         ASSERT_EQ(s.session_history.size(), 2u);
         // The record is gathered from several places: provider, label and session from the
         // conversation, account, model and effort from its runtime, and the rollout path from the
         // switch state inside the runtime.
         const auto& first = s.session_history[0];
         EXPECT_EQ(first.provider, storage::StructuredProvider::Claude);
         EXPECT_EQ(first.account_id, 7u);
         EXPECT_EQ(first.session_id, "s1");
         EXPECT_EQ(first.label, "A");
         EXPECT_EQ(first.workspace_id.value, 1u);
         EXPECT_EQ(first.model, "m");
         EXPECT_EQ(first.reasoning_effort, "high");
         EXPECT_EQ(first.rollout_path, "/r");
         EXPECT_EQ(s.session_history[1].label, "B");
       }},
      {"present but empty history stays empty",
       legacy(ws3, R"(,"next_identity":30,"session_history":[],"conversations":[)"
                   R"({"agent_id":21,"workspace_id":1,"group_id":2,"workspace":0,"group":0,"name":"A","thread_id":"s1","allow_edits":false,"coordination":false}])"),
       false, [](const Settings& s) { EXPECT_TRUE(s.session_history.empty()); }},
      {"conversations without a usable session are not backfilled",
       legacy(ws3, R"(,"next_identity":30,"conversations":[)"
                   R"({"agent_id":21,"workspace_id":1,"group_id":2,"workspace":0,"group":0,"name":"A","thread_id":"","allow_edits":false,"coordination":false},)"
                   R"({"agent_id":22,"workspace_id":1,"group_id":2,"workspace":0,"group":0,"name":"B","thread_id":"  ","allow_edits":false,"coordination":false}])"),
       false,
       [](const Settings& s) {
         // An empty thread identity and one made of spaces both count as no session, so no record
         // is made and the flag stays false.
         EXPECT_TRUE(s.session_history.empty());
         EXPECT_TRUE(s.validate());
       }},
  };
  for (const Row& row : rows) {
    // The loop shares its assertions between rows, so the trace is what names the failing row in
    // the output.
    SCOPED_TRACE(row.name);
    auto loaded = Settings::from_bytes(row.text);
    // This assertion leaves the whole test, so the rows after a document that cannot be read are
    // not run.
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->migrated, row.migrated);
    row.check(loaded->settings);
    // Whatever was repaired, the result of a load has to pass the same validation that a later
    // save applies.
    EXPECT_TRUE(loaded->settings.validate());
  }
}

TEST(StorageSettings, MigrationRefusals) {
  // One workspace with one room, complete in itself, so that a refusal can only come from the part
  // added to it.
  const std::string ws = R"({"id":1,"name":"A","directory":"","groups":["a"],"group_ids":[2],"seats":[1]})";
  const std::string conversation = R"({"workspace":%W,"group":%G,"name":"n","thread_id":"","allow_edits":false,)"
                                   R"("coordination":false})";
  // Fills in the position placeholders of the conversation. Only workspace 0 with room 0 exists,
  // so with(1, 0) misses the workspace and with(0, 1) finds the workspace but misses the room.
  auto with = [&](int w, int g) {
    std::string c = conversation;
    c.replace(c.find("%W"), 2, std::to_string(w));
    c.replace(c.find("%G"), 2, std::to_string(g));
    return legacy(ws, R"(,"conversations":[)" + c + "]");
  };
  const std::string binding = R"({"local_workspace_id":%L,"operation_id":"","installation_id":"","host_device_id":"",)"
                              R"("product_principal_ref":"","remote_workspace_id":"r","registration_revision":2,)"
                              R"("local_revision":%R,"state":"published"})";
  auto bound = [&](std::string key, std::string local, std::string revision) {
    std::string b = binding;
    b.replace(b.find("%L"), 2, local);
    // The revision is passed as text, so that the largest 64-bit number goes into the JSON digit
    // by digit.
    b.replace(b.find("%R"), 2, revision);
    return b;
  };
  // Two bindings to the same remote workspace need their revisions raised by one. From
  // 18446744073709551615 that would wrap to 0, so the load has to refuse the document instead.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // The first binding row has a key that differs from its local workspace, the second names a
  // workspace 5 that does not exist. The last row cuts the 12 characters of the leading version
  // entry out of the text, because with two version keys the document would fail as a duplicate
  // before its version is looked at.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {with(1, 0), "Legacy conversation references a missing workspace"},
      {with(0, 1), "Legacy conversation references a missing group"},
      {legacy(ws, R"(,"remote_workspace_bindings":{"1":)" + bound("1", "6", "1") + "}"),
       "remote binding metadata is invalid"},
      {legacy(ws, R"(,"remote_workspace_bindings":{"5":)" + bound("5", "5", "1") + "}"),
       "remote binding metadata is invalid"},
      {legacy(ws + R"(,{"id":7,"name":"B","directory":"","groups":["x"],"group_ids":[8],"seats":[1]})",
              R"(,"remote_workspace_bindings":{"1":)" + bound("1", "1", max) + R"(,"7":)" + bound("7", "7", "1") +
                  "}"),
       "remote binding revision is exhausted"},
      {legacy(ws, R"(,"version":2)").replace(1, 12, ""), "Unsupported settings version"},
  };
  for (const auto& [text, expected] : rows) {
    auto loaded = Settings::from_bytes(text);
    ASSERT_FALSE(loaded) << text;
    // Compares only the start of the message, since the full text may go on, as the one for an
    // unsupported version does.
    EXPECT_EQ(loaded.error().substr(0, expected.size()), expected) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The file.

TEST(StorageSettingsFile, MissingFileGivesTheDefaultAndCreatesNothing) {
  TempDir dir;
  // The "config" folder does not exist either, so the empty listing at the end shows that loading
  // makes neither the file nor its parent folder.
  auto loaded = Settings::load_with_migration_from(dir.path() / "config" / "workspaces.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->migrated);
  EXPECT_EQ(loaded->settings.workspaces.at(0).name, "DESKFORGE");
  EXPECT_TRUE(folder_entries(dir.path()).empty());
}

TEST(StorageSettingsFile, SizeBoundAtExactlyOneMebibyte) {
  TempDir dir;
  fs::path file = dir.path() / "workspaces.json";
  std::string text = *small_document().to_pretty();
  // Pads with spaces, which JSON allows after the document, so only the length changes and the
  // text still parses. The bound is inclusive: this exact size loads and one more byte is refused.
  text.resize(storage::settings_max_bytes, ' ');
  write_file(file, text);
  auto loaded = Settings::load_with_migration_from(file);
  EXPECT_TRUE(loaded) << loaded.error();
  write_file(file, text + " ");
  loaded = Settings::load_with_migration_from(file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Workspace settings exceed 1 MiB");
  // The same limit and message apply to text already in memory, not just to files.
  EXPECT_EQ(Settings::from_bytes(text + " ").error(), "Workspace settings exceed 1 MiB");
}

TEST(StorageSettingsFile, SaveWritesThePrettyFormPrivatelyAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path file = dir.path() / "nested" / "config" / "workspaces.json";
  Settings s = small_document();
  // The two folders above the file do not exist yet, so this save has to create them.
  ASSERT_TRUE(s.save_to(file));
  write_file(file, read_file(file));
  ::chmod(file.c_str(), 0644);
  // The file is now readable by everyone. Saving over it must end with mode 0600, which shows that
  // the permissions are set by the save and not taken from the file being replaced.
  ASSERT_TRUE(s.save_to(file));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{"workspaces.json"});
  EXPECT_EQ(read_file(file), *s.to_pretty());
  auto loaded = Settings::load_with_migration_from(file);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->migrated);
  EXPECT_EQ(compact(loaded->settings), compact(s));
}

TEST(StorageSettingsFile, RefusedSavesLeaveThePreviousFileByteIdentical) {
  TempDir dir;
  fs::path file = dir.path() / "workspaces.json";
  Settings before = small_document();
  ASSERT_TRUE(before.save_to(file));
  const std::string previous = read_file(file);
  Settings changed = small_document();
  // Makes the new text differ from the old one, so a save that went through in spite of the
  // failure would show up in the comparison.
  changed.release_notes_seen = "9.9.9";

  using base::fs::fault::Step;
  // These steps come before or at the point where the new file takes the old one's place. A
  // failure in any of them must be reported, leave the old bytes untouched and clean up the
  // temporary file.
  for (Step step : {Step::CreateFolder, Step::CreateTemp, Step::Write, Step::Flush, Step::Rename}) {
    SCOPED_TRACE(std::string(base::fs::fault::step_name(step)));
    // Declared inside the loop, so the object for one step is destroyed before the next step is
    // set up.
    base::fs::fault::Scoped failure({step, 5, dir.path().string(), 0, -1});
    auto saved = changed.save_to(file);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_file(file), previous);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"workspaces.json"});
    // The test of saved keeps error() from being called on a success, since the expectation above
    // does not stop the test. rfind() with position 0 matches only at the start of the message.
    if (step == Step::Rename && !saved) {
      EXPECT_EQ(saved.error().rfind("failed to persist temporary file: ", 0), 0u);
    }
  }

  // The folder steps run after the new file is in place: reported, and the new file stays.
  for (Step step : {Step::OpenFolder, Step::FlushFolder}) {
    base::fs::fault::Scoped failure({step, 5, dir.path().string(), 0, -1});
    EXPECT_FALSE(changed.save_to(file));
    // A failed save therefore does not prove that the old document is still on disk: after these
    // two steps the new one already is, and a caller must not assume otherwise.
    EXPECT_EQ(read_file(file), *changed.to_pretty());
  }
  // Puts the first document back after the folder steps replaced it, so that the comparison with
  // the earlier bytes further down is meaningful again.
  base::fs::fault::clear();
  ASSERT_TRUE(before.save_to(file));

  Settings invalid = small_document();
  invalid.version = 2;
  EXPECT_EQ(invalid.save_to(file).error(),
            "Unsupported settings version, identity counter, or workspace/profile limit exceeded");
  Settings huge = small_document();
  // 70 tasks of 16384 characters make 1146880 bytes, above the 1048576 of 1 MiB. Each task and
  // their number are within their own limits, so validate() passes and only the size check on the
  // finished text can refuse the save.
  huge.tasks[0].description.assign(16384, 'x');
  huge.tasks.resize(70, huge.tasks[0]);
  ASSERT_TRUE(huge.validate());
  EXPECT_EQ(huge.save_to(file).error(), "Workspace settings exceed 1 MiB");
  EXPECT_EQ(read_file(file), previous);
  // A bare file name has no folder part, and such a path is refused.
  EXPECT_EQ(before.save_to("workspaces.json").error(), "Invalid settings path");
}

TEST(StorageSettingsFile, AnUnreadableFileIsReportedWithItsPositionAndLeftAlone) {
  TempDir dir;
  fs::path file = dir.path() / "workspaces.json";
  // The number where a name should be stands on the fourth line of the text, which is the line the
  // message has to give.
  const std::string broken = "{\n  \"version\": 1,\n  \"workspaces\": [\n    {\"name\": 5}\n  ]\n}";
  write_file(file, broken);
  auto loaded = Settings::load_with_migration_from(file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("invalid type"), std::string::npos) << loaded.error();
  EXPECT_NE(loaded.error().find(" at line 4 column"), std::string::npos) << loaded.error();
  // A failed load must not overwrite, rename or set aside the file, so the user can still repair
  // it by hand.
  EXPECT_EQ(read_file(file), broken);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"workspaces.json"});
}

TEST(StorageSettingsFile, AProcessKilledWhileSavingLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  fs::path file = dir.path() / "workspaces.json";
  // Has to be the same pair that the child saves, since the bytes found after the kill are
  // compared with these two texts.
  Settings first = storage_test::small_document();
  Settings second = first;
  second.release_notes_seen = std::string(200000, 'x');
  const std::string first_text = *first.to_pretty();
  const std::string second_text = *second.to_pretty();
  for (int attempt = 0; attempt < 5; ++attempt) {
    base::process::SpawnOptions options;
    // On Linux this path leads to the running executable, so the child is this test binary
    // whatever its name or folder.
    options.program = "/proc/self/exe";
    // Excludes all tests, so that a child which did get as far as main() would not run the suite
    // and start children of its own.
    options.args = {"--gtest_filter=-*"};
    options.env.set = {{"LOOMHALL_SETTINGS_SAVE_LOOP", file.string()}};
    auto child = base::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only the first round really waits for the file, as later rounds find the one left by the
    // round before. The deadline keeps a child that never saves from hanging the test.
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kill comes after 3, 10, 17, 24 and 31 milliseconds in turn, to hit different moments of
    // the save loop. In later rounds it may come before the child's first save, and then the file
    // of the previous round must still be whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * attempt + 3));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up. Leftover
    // temporary files are therefore not checked here.
    ASSERT_TRUE(child->signal(SIGKILL));
    auto ended = child->wait();
    ASSERT_TRUE(ended);
    // Tells a killed child from one that had already ended by itself, for instance with code 3
    // after a failed save.
    EXPECT_EQ(ended->signal, SIGKILL) << ended->describe();
    const std::string on_disk = read_file(file);
    EXPECT_TRUE(on_disk == first_text || on_disk == second_text) << on_disk.size();
    auto loaded = Settings::load_with_migration_from(file);
    EXPECT_TRUE(loaded) << loaded.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Recent provider sessions.

// A plugin tool's input schema is the one value of the document that nests as deep as its plugin
// likes: what the validation lets through must read back on the next start.
TEST(StorageSettingsFile, ToolSchemasNestOnlyAsDeepAsTheReaderReadsBack) {
  TempDir dir;
  fs::path file = dir.path() / "workspaces.json";
  // The innermost object counts as level 1 and the loop wraps it depth - 1 times. Depth 3 gives
  // {"items":{"items":{"type":"object"}}}.
  const auto with_schema_depth = [](std::size_t depth) {
    boost::json::value schema = boost::json::object{{"type", "object"}};
    for (std::size_t level = 1; level < depth; ++level) schema = boost::json::object{{"items", std::move(schema)}};
    Settings s = small_document();
    storage::WorkspacePlugin entry;
    entry.id = 30;
    entry.server = {"deep", "node", {}, {}};
    entry.tools = {{"nested", "", std::move(schema)}};
    s.workspaces[0].plugins.push_back(std::move(entry));
    return s;
  };

  Settings at_limit = with_schema_depth(storage::max_tool_schema_depth);
  ASSERT_TRUE(at_limit.save_to(file));
  auto loaded = Settings::load_with_migration_from(file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(compact(loaded->settings), compact(at_limit));

  const std::string previous = read_file(file);
  // One level more is refused by validate(), and save_to() gives the same message before touching
  // the file. The writer itself has no such check, which is why the text can still be produced for
  // the last expectation.
  Settings past = with_schema_depth(storage::max_tool_schema_depth + 1);
  // The number in the message is the limit itself, so a change of max_tool_schema_depth has to be
  // followed here.
  const std::string sentence = "Invalid plugin: The input schema of tool \"nested\" nests deeper than 121 levels";
  EXPECT_EQ(past.validate().error(), sentence);
  EXPECT_EQ(past.save_to(file).error(), sentence);
  EXPECT_EQ(read_file(file), previous);
  // The text the writers would have produced is indeed one the reader refuses.
  EXPECT_FALSE(Settings::from_bytes(*past.to_pretty()));
}

TEST(StorageSettings, RememberReplacesInPlaceAppendsAndBoundsTheHistory) {
  Settings s = small_document();
  storage::ProviderSessionRecord record = s.session_history[0];
  // Offering a record that is already there unchanged returns false, which tells the caller that
  // there is nothing new to save.
  EXPECT_FALSE(s.remember_provider_session(record));
  record.label = "Renamed";
  // The label is not part of what identifies a record, so the entry is replaced where it stands. A
  // different account or provider with the same session, as below, makes a separate entry.
  EXPECT_TRUE(s.remember_provider_session(record));
  ASSERT_EQ(s.session_history.size(), 1u);
  EXPECT_EQ(s.session_history[0].label, "Renamed");
  record.account_id = 3;
  EXPECT_TRUE(s.remember_provider_session(record));
  record.provider = storage::StructuredProvider::Kiro;
  EXPECT_TRUE(s.remember_provider_session(record));
  EXPECT_EQ(s.session_history.size(), 3u);
  // Brings the history from 3 to 63 entries, changing only the session. The loop watches the size
  // and not i, so it ends only because each new session really adds an entry.
  for (int i = 0; s.session_history.size() < 63; ++i) {
    record.session_id = "fill-" + std::to_string(i);
    s.remember_provider_session(record);
  }
  record.session_id = "sixty-fourth";
  EXPECT_TRUE(s.remember_provider_session(record));
  EXPECT_EQ(s.session_history.size(), 64u);
  // At exactly 64 nothing has been dropped yet: the first entry is still the original one, which
  // has no account.
  EXPECT_FALSE(s.session_history[0].account_id.has_value());
  record.session_id = "newest";
  EXPECT_TRUE(s.remember_provider_session(record));
  EXPECT_EQ(s.session_history.size(), 64u);
  // The 65th record pushes out the oldest one, so the entry added with account 3 moves to the
  // front and the newest stands at the end.
  EXPECT_EQ(s.session_history[0].account_id, 3u);
  EXPECT_EQ(s.session_history.back().session_id, "newest");
}

}  // namespace

}  // namespace storage_settings_test
