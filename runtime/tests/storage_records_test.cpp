/*
 * Pins the JSON form of the stored records and the rules their contents must meet. The first tests
 * put literal text through round_trip, which proves that what is written reads back to the same
 * bytes, or through read_error, which proves that it is refused and returns the message. The token
 * test then fixes the exact compact text and the hash taken from it, so a change in key order,
 * defaults or escaping shows there. The plugin and graph tests run validators over tables of
 * single changes, many of them one step inside or outside a limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "storage/canonical.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "storage/settings.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace storage_records_test {

namespace {

using base::json::read;
using base::json::to_compact;

// Reads `text`, writes it compact, reads that back and writes again: both writes are identical.
template <class Record>
std::string round_trip(std::string_view text) {
  // The expectation records the failure and the early return keeps the missing value from being
  // used. The caller then gets empty text, which fails its own comparison as well.
  auto first = read<Record>(text);
  EXPECT_TRUE(first) << (first ? "" : first.error());
  if (!first) return {};
  auto written = to_compact(*first);
  EXPECT_TRUE(written);
  auto second = read<Record>(*written);
  EXPECT_TRUE(second) << (second ? "" : second.error());
  if (!second) return {};
  EXPECT_EQ(*to_compact(*second), *written);
  // The indented form must carry the same data, so it is read back and written compact again for
  // comparison with the first text.
  auto pretty = base::json::to_pretty(*second);
  auto third = read<Record>(*pretty);
  EXPECT_TRUE(third);
  if (third) {
    EXPECT_EQ(*to_compact(*third), *written);
  }
  return *written;
}

// The refusal is checked in here, so a caller that drops the returned message still tests that the
// text is refused.
template <class Record>
std::string read_error(std::string_view text) {
  auto result = read<Record>(text);
  EXPECT_FALSE(result) << "read unexpectedly: " << text;
  return result ? std::string() : result.error();
}

TEST(StorageRecords, WorkspaceMissingKeysTakeTheirValuesAndAreWrittenInFull) {
  // The unknown key "extra" is ignored and not written back. Keys that were absent come out with
  // their defaults, in the record's fixed order and not the order of the input.
  EXPECT_EQ(round_trip<storage::Workspace>(R"({"name":"A","directory":"/a","groups":["x"],"extra":1})"),
            R"({"collaboration":{"specialties":{},"links":[],"rules":[],"positions":{}},"id":0,"room_frames":{},)"
            R"("name":"A","directory":"/a","groups":["x"],"group_ids":[],"seats":[],"plugins":[]})");
  // Each pass cuts one required key out of valid text and expects the error to name it.
  for (const char* key : {"name", "directory", "groups"}) {
    std::string text = R"({"name":"A","directory":"/a","groups":["x"]})";
    auto at = text.find(std::string("\"") + key + "\"");
    // For a text value the cut ends after the quote and comma that follow it. For "groups" it ends
    // after the bracket and the object's closing brace, so that brace has to be put back below.
    auto end = text.find(key == std::string("groups") ? "]" : "\",", at) + 2;
    text.erase(at, end - at);
    if (text.back() != '}') text += '}';
    // Cutting "groups", the last key, leaves a comma before the restored brace. It is removed so
    // that the error comes from the missing field and not from broken JSON.
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    EXPECT_NE(read_error<storage::Workspace>(text).find(std::string("missing field `") + key + "`"),
              std::string::npos)
        << text;
  }
}

TEST(StorageRecords, RoomFramesAreKeyedByCanonicalPositionsAndHoldFourNumbers) {
  // Keys are sorted as numbers, so "2" comes before "10", where text order would reverse them.
  // Whole numbers are written with a decimal point, 300 as 300.0.
  EXPECT_EQ(round_trip<storage::Workspace>(
                R"({"room_frames":{"10":[1,2,300,250],"2":[-1.5,0.25,400.5,260]},"name":"A","directory":"",)"
                R"("groups":[]})"),
            R"({"collaboration":{"specialties":{},"links":[],"rules":[],"positions":{}},"id":0,)"
            R"("room_frames":{"2":[-1.5,0.25,400.5,260.0],"10":[1.0,2.0,300.0,250.0]},"name":"A","directory":"",)"
            R"("groups":[],"group_ids":[],"seats":[],"plugins":[]})");
  read_error<storage::Workspace>(R"({"room_frames":{"x":[1,2,3,4]},"name":"A","directory":"","groups":[]})");
  read_error<storage::Workspace>(R"({"room_frames":{"0":[1,2,3]},"name":"A","directory":"","groups":[]})");
  // An unknown key is ignored, but a known key given twice is refused, so neither value silently
  // wins.
  read_error<storage::Workspace>(R"({"name":"A","name":"B","directory":"","groups":[]})");
}

TEST(StorageRecords, PluginEntryDefaultsFlattenedServerAndEmptyToolsLeftOut) {
  // The server's name, command, args and env sit directly in the entry, after the entry's own
  // keys, and not in a nested object. With no tools, the "tools" key is left out altogether.
  EXPECT_EQ(round_trip<storage::WorkspacePlugin>(R"({"id":3,"name":"git","command":"node","foo":true})"),
            R"({"id":3,"enabled":true,"panel":false,"url":"","manifest":"","private":false,"name":"git",)"
            R"("command":"node","args":[],"env":{}})");
  // The first tool spells its schema key "inputSchema", which is treated as unknown, so its schema
  // is written as null; "input_schema" is the spelling that is read.
  EXPECT_EQ(round_trip<storage::WorkspacePlugin>(
                R"({"env":{"B":"2","A":"1"},"tools":[{"name":"t","inputSchema":{"type":"object"}},)"
                R"({"name":"u","description":"d","input_schema":{"type":"object"}}],"id":3,"enabled":false,)"
                R"("private":true,"name":"git","command":"node","args":["x"]})"),
            R"({"id":3,"enabled":false,"panel":false,"url":"","manifest":"","private":true,"tools":[)"
            R"({"name":"t","description":"","input_schema":null},)"
            R"({"name":"u","description":"d","input_schema":{"type":"object"}}],"name":"git","command":"node",)"
            R"("args":["x"],"env":{"A":"1","B":"2"}})");
  // Flattening keeps the server's own requirements: "command" must be there although the entry has
  // no server object.
  EXPECT_NE(read_error<storage::WorkspacePlugin>(R"({"id":3,"name":"git"})").find("missing field `command`"),
            std::string::npos);
  EXPECT_NE(read_error<storage::WorkspacePlugin>(R"({"name":"git","command":"c"})").find("missing field `id`"),
            std::string::npos);
}

TEST(StorageRecords, LaunchProfileOptionalKeysAndRequiredArguments) {
  // The two optional values differ when unset: "account_id" is written as null, while
  // "last_session" is left out, even if the input gave it as null.
  EXPECT_EQ(round_trip<storage::LaunchProfile>(
                R"({"name":"t","workspace":0,"group":1,"executable":"claude","args":[],"last_session":null})"),
            R"({"id":0,"own_history":false,"account_id":null,"name":"t","workspace":0,"group":1,)"
            R"("executable":"claude","args":[],"startup":false})");
  EXPECT_EQ(round_trip<storage::LaunchProfile>(
                R"({"id":9,"account_id":7,"name":"t","workspace":0,"group":1,"executable":"c","args":["a"],)"
                R"("last_session":"s-1","startup":true,"own_history":true})"),
            R"({"id":9,"own_history":true,"account_id":7,"name":"t","workspace":0,"group":1,"executable":"c",)"
            R"("args":["a"],"startup":true,"last_session":"s-1"})");
  // An empty argument list must still be written out by whoever makes the text; absence is not
  // read as empty.
  EXPECT_NE(read_error<storage::LaunchProfile>(R"({"name":"t","workspace":0,"group":1,"executable":"c"})")
                .find("missing field `args`"),
            std::string::npos);
  // Values are not converted: a negative, fractional or quoted id, a number for a flag and a
  // number among the arguments are all refused.
  for (const char* bad : {R"({"id":-1,"name":"t","workspace":0,"group":1,"executable":"c","args":[]})",
                          R"({"id":1.5,"name":"t","workspace":0,"group":1,"executable":"c","args":[]})",
                          R"({"id":"1","name":"t","workspace":0,"group":1,"executable":"c","args":[]})",
                          R"({"startup":1,"name":"t","workspace":0,"group":1,"executable":"c","args":[]})",
                          R"({"name":"t","workspace":0,"group":1,"executable":"c","args":[1]})"}) {
    read_error<storage::LaunchProfile>(bad);
  }
}

TEST(StorageRecords, AccountSwitchIsWrittenInFullAndNeedsItsRequiredKeys) {
  // The repeated 7 in "eligible" must survive, as the list keeps its order and duplicates.
  const std::string full =
      R"({"rollout_path":null,"automatic":false,"allow_paid":false,"eligible":[7,7],"attempted":[],)"
      R"("previous_session":null,"handoff":"","new_session_pending":false})";
  EXPECT_EQ(round_trip<storage::AccountSwitch>(full), full);
  // This text also lacks "rollout_path" and "previous_session", yet the error names "handoff", so
  // those two may be absent.
  EXPECT_NE(read_error<storage::AccountSwitch>(
                R"({"automatic":false,"allow_paid":false,"eligible":[],"attempted":[],"new_session_pending":false})")
                .find("missing field `handoff`"),
            std::string::npos);
  read_error<storage::AccountSwitch>(
      R"({"automatic":false,"allow_paid":false,"eligible":[-7],"attempted":[],"handoff":"","new_session_pending":false})");

  storage::AccountSwitch a;
  a.eligible = {1, 2};
  storage::AccountSwitch b = a;
  EXPECT_EQ(a, b);
  // The same identities in another order make a different value, so the order of the list counts
  // in equality.
  b.eligible = {2, 1};
  EXPECT_NE(a, b);
  // Starting again from an equal copy makes the flag the one difference between the two.
  b = a;
  b.new_session_pending = true;
  EXPECT_NE(a, b);
}

TEST(StorageRecords, ConversationDefaultsAndExactEnumerationNames) {
  // With no "runtime" at all, the whole block takes its defaults, "restore" as false included.
  // Compare the last check of this test, where a block that is present must give "restore" itself.
  EXPECT_EQ(round_trip<storage::ConversationProfile>(
                R"({"name":"n","workspace":1,"group":0,"thread_id":"","allow_edits":true,"coordination":false})"),
            R"({"runtime":{"codex_permissions":null,"startup_disabled":false,"reasoning_effort":"","switch":{)"
            R"("rollout_path":null,"automatic":false,"allow_paid":false,"eligible":[],"attempted":[],)"
            R"("previous_session":null,"handoff":"","new_session_pending":false},"restore":false,"model":"",)"
            R"("account_id":null},"agent_id":0,"workspace_id":0,"group_id":0,"provider":"Codex","name":"n",)"
            R"("workspace":1,"group":0,"thread_id":"","allow_edits":true,"coordination":false})");
  // Starts with a comma, because each use puts an opening brace and one leading key in front of
  // it.
  const std::string tail = R"(,"name":"n","workspace":0,"group":0,"thread_id":"t","allow_edits":true,"coordination":true})";
  for (const char* ok : {"Codex", "Kiro", "Cursor", "OpenCode", "Claude"}) {
    EXPECT_TRUE(read<storage::ConversationProfile>(std::string(R"({"provider":")") + ok + "\"" + tail)) << ok;
  }
  // Provider names are matched by exact case, so "codex" is refused although "Codex" is read.
  for (const char* bad : {"codex", "CLAUDE", "OpenAI"}) {
    EXPECT_NE(read_error<storage::ConversationProfile>(std::string(R"({"provider":")") + bad + "\"" + tail)
                  .find("unknown variant"),
              std::string::npos);
  }
  for (const char* mode : {"read_only", "workspace", "auto", "full_access"}) {
    std::string text = std::string(R"({"runtime":{"codex_permissions":")") + mode +
                       R"(","restore":true,"model":"m","account_id":7})" + tail;
    auto written = round_trip<storage::ConversationProfile>(text);
    EXPECT_NE(written.find(std::string(R"("codex_permissions":")") + mode + "\""), std::string::npos);
    // The brace in the searched text shows that "account_id" is the last key of the runtime block.
    EXPECT_NE(written.find(R"("account_id":7})"), std::string::npos);
  }
  // Permission names are read in the lower-case form with underscores, not in the style of the
  // provider names.
  read_error<storage::ConversationProfile>(R"({"runtime":{"codex_permissions":"ReadOnly","restore":true,"model":"m"})" +
                                           tail);
  EXPECT_NE(read_error<storage::ConversationProfile>(R"({"runtime":{"model":"m"})" + tail).find("`restore`"),
            std::string::npos);
}

TEST(StorageRecords, TaskStatesAreExactAndOptionalAssigneesWrittenAsNull) {
  // Both assignee keys are written as null when unset, unlike a profile's "last_session", so a
  // reader finds them in the text either way.
  EXPECT_EQ(round_trip<storage::Task>(R"({"id":1,"workspace":0,"title":"t","description":"","state":"Queued"})"),
            R"({"id":1,"workspace":0,"title":"t","description":"","state":"Queued","assignee":null,)"
            R"("assignee_id":null})");
  for (const char* bad : {"todo", "QUEUED", "Finished"}) {
    EXPECT_NE(read_error<storage::Task>(std::string(R"({"id":1,"workspace":0,"title":"t","description":"","state":")") +
                                        bad + "\"}")
                  .find("unknown variant"),
              std::string::npos);
  }
  // A description may be empty but not absent.
  EXPECT_NE(read_error<storage::Task>(R"({"id":1,"workspace":0,"title":"t","state":"Done"})").find("`description`"),
            std::string::npos);
  // A task state may come as {"Queued": null}; no other enumeration of the document takes that form.
  EXPECT_EQ(round_trip<storage::Task>(R"({"id":1,"workspace":0,"title":"t","description":"","state":{"Queued":null}})"),
            round_trip<storage::Task>(R"({"id":1,"workspace":0,"title":"t","description":"","state":"Queued"})"));
  // Column 13 is the brace that opens the map: the outer brace is column 1, the quoted key takes 2
  // to 11 and the colon 12.
  EXPECT_EQ(read_error<storage::ProviderSessionRecord>(
                R"({"provider":{"Claude":null},"session_id":"s","label":"l","workspace_id":3,"model":"m",)"
                R"("reasoning_effort":"high"})"),
            "invalid type: map, expected enum StructuredProvider at line 1 column 13");
}

TEST(StorageRecords, SessionRecordAndAccountForms) {
  EXPECT_EQ(round_trip<storage::ProviderSessionRecord>(
                R"({"provider":"Claude","session_id":"s","label":"l","workspace_id":3,"model":"m",)"
                R"("reasoning_effort":"high"})"),
            R"({"provider":"Claude","account_id":null,"session_id":"s","label":"l","workspace_id":3,"model":"m",)"
            R"("reasoning_effort":"high","rollout_path":null})");
  // "api_key" may be absent and is then written as false, whereas the next check shows that an
  // account without "id" is refused.
  EXPECT_EQ(round_trip<accounts::ProviderAccount>(R"({"id":4,"name":"Work","provider":"Kiro"})"),
            R"({"api_key":false,"id":4,"name":"Work","provider":"Kiro"})");
  read_error<accounts::ProviderAccount>(R"({"api_key":true,"name":"Work","provider":"Kiro"})");
}

TEST(StorageRecords, RemoteBindingDefaultsAndConsistencyCheck) {
  // A binding with no revision of its own starts at 1, not 0; the table below shows that 0 is
  // refused.
  EXPECT_EQ(round_trip<storage::RemoteWorkspaceBinding>(
                R"({"local_workspace_id":5,"operation_id":"o","installation_id":"i","host_device_id":"h",)"
                R"("product_principal_ref":"p","state":"registration_pending"})"),
            R"({"local_workspace_id":5,"operation_id":"o","installation_id":"i","host_device_id":"h",)"
            R"("product_principal_ref":"p","remote_workspace_id":null,"registration_revision":null,)"
            R"("local_revision":1,"state":"registration_pending","issue":null})");

  using storage::RemoteBindingIssue;
  using storage::RemoteBindingState;
  struct Row {
    RemoteBindingState state;
    std::optional<std::string> remote;
    std::optional<std::uint64_t> revision;
    std::optional<RemoteBindingIssue> issue;
    std::uint64_t local_revision;
    bool consistent;
  };
  // The rows spell out which parts go together. A pending binding has no remote identity, revision
  // or issue; a published one needs an identity and a revision above 0, and no issue. A conflict
  // needs an issue, and may have both remote parts or neither. A local revision of 0 is refused
  // even when the rest is right.
  const std::vector<Row> rows = {
      {RemoteBindingState::RegistrationPending, {}, {}, {}, 1, true},
      {RemoteBindingState::RegistrationPending, "r", 3, {}, 1, false},
      {RemoteBindingState::RegistrationPending, {}, {}, RemoteBindingIssue::AmbiguousResponse, 1, false},
      {RemoteBindingState::Published, "r", 3, {}, 1, true},
      {RemoteBindingState::Published, "r", {}, {}, 1, false},
      {RemoteBindingState::Published, "r", 0, {}, 1, false},
      {RemoteBindingState::Unpublished, "r", 3, RemoteBindingIssue::AmbiguousResponse, 1, false},
      {RemoteBindingState::Conflict, {}, {}, {}, 1, false},
      {RemoteBindingState::Conflict, {}, {}, RemoteBindingIssue::AmbiguousResponse, 1, true},
      {RemoteBindingState::Conflict, "r", 2, RemoteBindingIssue::AmbiguousResponse, 1, true},
      {RemoteBindingState::RecoveryRequired, "r", {}, RemoteBindingIssue::LocalIdentityMismatch, 1, false},
      {RemoteBindingState::Published, "r", 3, {}, 0, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    storage::RemoteWorkspaceBinding b;
    b.local_workspace_id = base::WorkspaceId(5);
    b.state = rows[i].state;
    b.remote_workspace_id = rows[i].remote;
    b.registration_revision = rows[i].revision;
    b.issue = rows[i].issue;
    b.local_revision = rows[i].local_revision;
    auto result = b.validate_for(base::WorkspaceId(5));
    EXPECT_EQ(result.has_value(), rows[i].consistent) << "row " << i;
    if (!result) {
      // The inconsistent rows share one message, so the row number in the trace is what tells them
      // apart.
      EXPECT_EQ(result.error().text(), "remote binding metadata is invalid");
    }
  }
  storage::RemoteWorkspaceBinding b;
  // The argument is the workspace the binding is expected to belong to, so a binding that names
  // workspace 6 is refused for 5.
  b.local_workspace_id = base::WorkspaceId(6);
  EXPECT_FALSE(b.validate_for(base::WorkspaceId(5)));
  EXPECT_FALSE(b.validate_for(base::WorkspaceId(0)));

  using Kind = storage::RemoteBindingError::Kind;
  EXPECT_EQ(storage::RemoteBindingError::invalid_identifier("operation").text(), "invalid operation identifier");
  // The conflict text carries the current revision, 12 here, which tells the caller what its own
  // revision was compared with.
  EXPECT_EQ(storage::RemoteBindingError::revision_conflict(12).text(), "remote binding revision conflict (current 12)");
  EXPECT_EQ(storage::RemoteBindingError(Kind::RevisionExhausted).text(), "remote binding revision is exhausted");
  EXPECT_EQ(storage::RemoteBindingError(Kind::LocalWorkspaceMissing).text(), "local workspace does not exist");
  EXPECT_EQ(storage::RemoteBindingError(Kind::BindingMissing).text(), "remote workspace binding does not exist");
  EXPECT_EQ(storage::RemoteBindingError(Kind::InvalidTransition).text(), "remote binding state transition is invalid");
}

TEST(StorageRecords, CompactTextAndRevisionTokenVectors) {
  storage::LaunchProfile profile;
  profile.id = 12;
  // Chosen for its escapes: quotes and the tab are escaped, while the slash and the two bytes of
  // the accented letter are written as they are.
  profile.name = "Shell \"one\"\t/é";
  profile.workspace = 0;
  profile.group = 1;
  profile.executable = "/bin/bash";
  profile.args = {"-l", std::string("\x01", 1)};
  auto text = storage::canonical_text(profile);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":12,\"own_history\":false,\"account_id\":null,\"name\":\"Shell \\\"one\\\"\\t/\xC3\xA9\","
            "\"workspace\":0,\"group\":1,\"executable\":\"/bin/bash\",\"args\":[\"-l\",\"\\u0001\"],"
            "\"startup\":false}");
  // sha256 of the text above, computed independently.
  EXPECT_EQ(*storage::revision_token(profile), "c5a189eb0bf8b172c4af60cf54ee9a06c5965037ccb27c854b1dbfb41124239b");
  storage::LaunchProfile started = profile;
  // One flag changes the compact text and with it the token, so the token tells two versions of a
  // record apart.
  started.startup = true;
  EXPECT_NE(*storage::revision_token(started), *storage::revision_token(profile));

  storage::Workspace w;
  w.name = "W";
  w.plugins.push_back({});
  w.plugins[0].id = 1;
  // The variables are given as Z then A and come out as A then Z, so the token doesn't depend on
  // the order they were entered in.
  w.plugins[0].server = {"p", "c", {}, {{"Z", "1"}, {"A", "2"}}};
  EXPECT_EQ(*storage::canonical_text(w),
            R"({"collaboration":{"specialties":{},"links":[],"rules":[],"positions":{}},"id":0,"room_frames":{},)"
            R"("name":"W","directory":"","groups":[],"group_ids":[],"seats":[],"plugins":[{"id":1,"enabled":true,)"
            R"("panel":false,"url":"","manifest":"","private":false,"name":"p","command":"c","args":[],)"
            R"("env":{"A":"2","Z":"1"}}]})");
  // The token depends on every byte of the text above. Adding a key that is written by default, or
  // reordering keys, would change the tokens of records whose content is the same.
  EXPECT_EQ(*storage::revision_token(w), "2b1fe93e1f4d79628f51d4a795ead84d9d647255499dd0b1936c013dff8c5dfb");
  // An empty tool list is left out, so adding and removing a tool gives the token back.
  w.plugins[0].tools.push_back({"t", "", nullptr});
  EXPECT_NE(*storage::revision_token(w), "2b1fe93e1f4d79628f51d4a795ead84d9d647255499dd0b1936c013dff8c5dfb");
  w.plugins[0].tools.clear();
  EXPECT_EQ(*storage::revision_token(w), "2b1fe93e1f4d79628f51d4a795ead84d9d647255499dd0b1936c013dff8c5dfb");
}

// ---------------------------------------------------------------------------------------------
// Plugin records.

TEST(StoragePlugins, NameRulesInOrder) {
  // An empty second value stands for acceptance. Length is tested at 32 and 33. A leading digit
  // passes, but a leading "-" or "_" is refused although both are allowed later in the name. The
  // reserved name is refused as a whole word, so the same word with a digit after it passes.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", ""},
      {"9lives", ""},
      {std::string(32, 'x'), ""},
      {"", "Plugin names are 1 to 32 characters"},
      {std::string(33, 'x'), "Plugin names are 1 to 32 characters"},
      {"Git", "Plugin names use lower-case letters, digits, - and _"},
      {"git.hub", "Plugin names use lower-case letters, digits, - and _"},
      {"gé", "Plugin names use lower-case letters, digits, - and _"},
      {"-git", "Plugin names start with a letter or digit"},
      {"_git", "Plugin names start with a letter or digit"},
      {"deskloom", "The name \"deskloom\" is reserved for Deskloom's own tools"},
      {"Deskloom", "Plugin names use lower-case letters, digits, - and _"},
      {"deskloom2", ""},
  };
  for (const auto& [name, expected] : rows) {
    auto result = plugins::validate_name(name);
    EXPECT_EQ(result ? std::string() : result.error(), expected) << name;
  }
}

TEST(StoragePlugins, ServerCheckCommandLimitsAndVariableNames) {
  const std::string size = "Plugin command, arguments or environment exceed the size limits";
  // Gives each row a valid server of its own, so the row's change is the one reason for a refusal.
  auto server = [] { return plugins::PluginServer{"p", "node", {}, {}}; };
  struct Row {
    std::function<void(plugins::PluginServer&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {[](auto& s) { s.command = "   "; }, "Enter the command that starts the plugin"},
      {[](auto& s) {
         // An empty command and 65 arguments are both wrong; the message about the command shows
         // that it is checked before the sizes.
         s.command = "";
         s.args.assign(65, "a");
       },
       "Enter the command that starts the plugin"},
      {[](auto& s) {
         // Everything at its limit at once must pass: a 4096-byte command and 64 arguments of 4096
         // bytes each. The rows after it go one over in one place at a time.
         s.command.assign(4096, 'c');
         s.args.assign(64, std::string(4096, 'a'));
         // Adding 100 keeps the number at three digits (100 to 163), so the 64 names are distinct
         // and each is exactly 253 + 3 = 256 bytes, the longest allowed.
         for (int i = 0; i < 64; ++i) s.env[std::string(253, 'N') + std::to_string(100 + i)] = std::string(4096, 'v');
       },
       ""},
      {[](auto& s) { s.command.assign(4097, 'c'); }, size},
      {[](auto& s) { s.args.assign(65, "a"); }, size},
      {[](auto& s) { s.args.assign(1, std::string(4097, 'a')); }, size},
      {[](auto& s) {
         // The names are short and the values empty, so the count of 65 is what breaks the limit.
         for (int i = 0; i < 65; ++i) s.env["N" + std::to_string(i)] = "";
       },
       size},
      {[](auto& s) { s.env[std::string(257, 'N')] = ""; }, size},
      {[](auto& s) { s.env[""] = "x"; }, size},
      {[](auto& s) { s.env["N"] = std::string(4097, 'v'); }, size},
      {[](auto& s) { s.env["MY-VAR"] = "1"; }, "Environment variable names use letters, digits and _"},
      {[](auto& s) { s.env["1abc_D"] = "1"; }, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = server();
    rows[i].change(s);
    auto result = s.validate();
    EXPECT_EQ(result ? std::string() : result.error(), rows[i].expected) << "row " << i;
  }
}

TEST(StoragePlugins, EntryCheckForPageTabsAndProcesses) {
  auto entry = [](std::string url, std::string command) {
    storage::WorkspacePlugin p;
    p.id = 1;
    p.url = std::move(url);
    p.server = {"tab", std::move(command), {}, {}};
    return p;
  };
  const std::string address = "A web page tab needs an http:// or https:// address";
  // An entry with an address and an empty command is checked as a page tab. The scheme takes 8
  // bytes, so 4088 more make 4096, which passes, and 4089 make one too many. The scheme must be in
  // lower case. A command of two spaces is not empty, so that entry is checked as a process and
  // refused for its blank command.
  const std::vector<std::pair<storage::WorkspacePlugin, std::string>> rows = {
      {entry("https://", ""), ""},
      {entry("http://x", ""), ""},
      {entry("HTTPS://x", ""), address},
      {entry("ftp://x", ""), address},
      {entry("https://" + std::string(4088, 'x'), ""), ""},
      {entry("https://" + std::string(4089, 'x'), ""), address},
      {entry("https://x", "  "), "Enter the command that starts the plugin"},
      {entry("", ""), "Enter the command that starts the plugin"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto result = rows[i].first.validate();
    EXPECT_EQ(result ? std::string() : result.error(), rows[i].second) << "row " << i;
  }
  auto bad_name = entry("https://x", "");
  // A page tab starts no process, but its name must still follow the plugin name rules.
  bad_name.server.name = "Tab";
  EXPECT_EQ(bad_name.validate().error(), "Plugin names use lower-case letters, digits, - and _");
}

TEST(StoragePlugins, PrivateServersAreEnabledPrivateEntriesWithACommand) {
  storage::Workspace w;
  auto add = [&](std::string name, bool enabled, bool is_private, std::string command) {
    storage::WorkspacePlugin p;
    p.enabled = enabled;
    p.private_ = is_private;
    p.server = {std::move(name), std::move(command), {}, {}};
    w.plugins.push_back(p);
  };
  // Each of the first three entries misses one condition: enabled, private, or having a command.
  // The list must therefore still be empty after them.
  add("off", false, true, "node");
  add("shared", true, false, "node");
  add("tab", true, true, "");
  EXPECT_TRUE(w.private_plugin_servers().empty());
  // A command of one space counts as a command here, though the server check would refuse it: this
  // filter looks for an empty command and doesn't validate.
  add("mine", true, true, " ");
  add("also", true, true, "node");
  auto servers = w.private_plugin_servers();
  ASSERT_EQ(servers.size(), 2u);
  // The servers come back in the order of the entries.
  EXPECT_EQ(servers[0].name, "mine");
  EXPECT_EQ(servers[1].name, "also");
}

TEST(StoragePlugins, ServerRecordFormAndEquality) {
  EXPECT_EQ(round_trip<plugins::PluginServer>(R"({"name":"p","command":"c","env":{"B":"1","A":"2"},"x":1})"),
            R"({"name":"p","command":"c","args":[],"env":{"A":"2","B":"1"}})");
  EXPECT_NE(read_error<plugins::PluginServer>(R"({"name":"p"})").find("`command`"), std::string::npos);
  // The repeated key is refused and named in the message.
  EXPECT_NE(read_error<plugins::PluginServer>(R"({"name":"p","name":"q","command":"c"})").find("`name`"),
            std::string::npos);
  // Arguments are passed on by position, so the same two in another order make a different server.
  plugins::PluginServer a{"p", "c", {"1", "2"}, {}};
  plugins::PluginServer b{"p", "c", {"2", "1"}, {}};
  EXPECT_NE(a, b);
  EXPECT_EQ(round_trip<plugin_client::Tool>(R"({"name":"t","input_schema":{"type":"object"}})"),
            R"({"name":"t","description":"","input_schema":{"type":"object"}})");
}

// ---------------------------------------------------------------------------------------------
// Collaboration graph.

using collaboration_graph::Graph;
using collaboration_graph::Link;
using collaboration_graph::LinkKind;
using collaboration_graph::Specialty;

TEST(StorageGraph, JsonFormOrderingAndStrictKeys) {
  // Agent keys sort as numbers, 9 before 10, and a specialty given twice is kept once, in sorted
  // order. A link without "kind" becomes "collaborate" with null roles, and so does the link
  // inside a rule.
  EXPECT_EQ(round_trip<Graph>(
                R"({"positions":{"3":{"group":2,"x":1,"y":0}},"specialties":{"10":["reviewer","planner","reviewer"],)"
                R"("9":["builder"]},"links":[{"from":3,"to":9,"label":"","kind":"handoff","from_role":"builder",)"
                R"("to_role":"reviewer"},{"from":3,"to":9,"label":"x"}],"rules":[{"link":{"from":3,"to":9,"label":""},)"
                R"("text":"go","trigger":"work_ready"}]})"),
            R"({"specialties":{"9":["builder"],"10":["planner","reviewer"]},"links":[{"from":3,"to":9,"label":"",)"
            R"("kind":"handoff","from_role":"builder","to_role":"reviewer"},{"from":3,"to":9,"label":"x",)"
            R"("kind":"collaborate","from_role":null,"to_role":null}],"rules":[{"link":{"from":3,"to":9,"label":"",)"
            R"("kind":"collaborate","from_role":null,"to_role":null},"text":"go","trigger":"work_ready",)"
            R"("max_attempts":null}],"positions":{"3":{"group":2,"x":1,"y":0}}})");
  // "007" and "+7" would both mean agent 7, so accepting them would let one agent appear under
  // several keys. The first 26 characters are the message itself; what follows it is not compared.
  EXPECT_EQ(read_error<Graph>(R"({"specialties":{"007":["builder"]}})").substr(0, 26), "Noncanonical agent map key");
  EXPECT_EQ(read_error<Graph>(R"({"specialties":{"+7":["builder"]}})").substr(0, 26), "Noncanonical agent map key");
  EXPECT_NE(read_error<Graph>(R"({"specialties":{"":[]}})").find("empty"), std::string::npos);
  EXPECT_NE(read_error<Graph>(R"({"specialties":{"-7":[]}})").find("invalid digit"), std::string::npos);
  // The graph refuses unknown keys, where a workspace or a plugin entry ignores them.
  EXPECT_NE(read_error<Graph>(R"({"specialties":{},"extra":1})").find("unknown field `extra`"), std::string::npos);
  EXPECT_NE(read_error<Graph>(R"({"links":[{"from":1,"to":2}]})").find("`label`"), std::string::npos);
  read_error<Graph>(R"({"specialties":{"7":["Builder"]}})");
  read_error<Graph>(R"({"positions":{"7":{"group":1,"y":0}}})");
  // 65536 is one more than an unsigned 16-bit number can hold, so it is refused and not wrapped to
  // 0.
  read_error<Graph>(R"({"positions":{"7":{"group":1,"x":65536,"y":0}}})");
}

TEST(StorageGraph, RouteKeys) {
  // The two links join the same agents from opposite ends, and each role stays with its agent: 9
  // is the reviewer and 3 the builder in both. Collaboration has no direction, so the keys are
  // equal, and the differing labels play no part.
  Link a{base::AgentId(9), base::AgentId(3), "", LinkKind::Collaborate, Specialty::Reviewer, Specialty::Builder};
  Link b{base::AgentId(3), base::AgentId(9), "label", LinkKind::Collaborate, Specialty::Builder, Specialty::Reviewer};
  EXPECT_EQ(a.key(), b.key());
  // A handoff has a direction, so 9 to 3 and 3 to 9 become two routes.
  a.kind = b.kind = LinkKind::Handoff;
  EXPECT_NE(a.key(), b.key());
  // With one agent at both ends the identities can't decide the order, so the roles do, and an
  // absent role sorts before a present one.
  Link same_agent{base::AgentId(4), base::AgentId(4), "", LinkKind::Collaborate, Specialty::Builder, std::nullopt};
  EXPECT_EQ(same_agent.key().first_role, std::nullopt);
}

TEST(StorageGraph, ValidationStepsInOrder) {
  // Stands in for the workspace's member list: identities below 100 belong, so 200 and 500 in the
  // rows are outsiders.
  auto member = [](base::AgentId agent) { return agent.value < 100; };
  auto link = [](std::uint64_t from, std::uint64_t to, LinkKind kind = LinkKind::Collaborate, std::string label = "") {
    return Link{base::AgentId(from), base::AgentId(to), std::move(label), kind, std::nullopt, std::nullopt};
  };
  struct Row {
    std::function<void(Graph&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {[](Graph&) {}, ""},
      {[](Graph& g) {
         // The 513 agents include identities from 100 up, which are not members. The limit is
         // reported, so size is checked before membership.
         for (std::uint64_t i = 0; i < 513; ++i) g.specialties[base::AgentId(i)] = {};
       },
       "Limit: 512 agents and 1024 collaboration links per workspace"},
      {[](Graph& g) { g.specialties[base::AgentId(500)] = {Specialty::Builder}; },
       "Specialty target is not in this workspace"},
      {[](Graph& g) { g.positions[base::AgentId(500)] = {base::GroupId(1), 0, 0}; },
       "Placement target is not in this workspace"},
      {[&](Graph& g) {
         g.links = {link(1, 2), link(2, 3)};
         // The texts add up to 65537 bytes, one over 64 KiB. Each is also far above the 4096 bytes
         // allowed for one rule, so the message shows that the total is checked first.
         g.rules = {{link(1, 2), std::string(40000, 'a'), {}, {}}, {link(2, 3), std::string(25537, 'a'), {}, {}}};
       },
       "Total route rule text exceeds 64 KiB"},
      {[&](Graph& g) {
         g.links = {link(1, 2)};
         // Both rules name the one existing link, so the repetition is the fault and not an
         // unknown route.
         g.rules = {{link(1, 2), "", {}, {}}, {link(1, 2), "", {}, {}}};
       },
       "Each route can have one rule"},
      {[&](Graph& g) {
         g.links = {link(1, 2, LinkKind::Collaborate, "new")};
         // A rule finds its link by label too, although the label is no part of the route key, so
         // relabelling a link leaves the old rule without a route.
         g.rules = {{link(1, 2, LinkKind::Collaborate, "old"), "", {}, {}}};
       },
       "Rule must identify one current unique route"},
      {[&](Graph& g) {
         g.links = {link(1, 2)};
         // Tabs and line breaks are allowed in rule text, but a carriage return is not, as the
         // next row shows. Link labels are stricter and refuse the tab as well.
         g.rules = {{link(1, 2), "line\ttab\nok", {}, {}}};
       },
       ""},
      {[&](Graph& g) {
         g.links = {link(1, 2)};
         g.rules = {{link(1, 2), "carriage\r", {}, {}}};
       },
       "Rule text must be at most 4096 bytes without control characters"},
      {[&](Graph& g) {
         g.links = {link(1, 2)};
         // 101 is one above the highest attempt limit allowed.
         g.rules = {{link(1, 2), "", {}, std::uint16_t{101}}};
       },
       "Attempt limit must be between 1 and 100"},
      {[&](Graph& g) { g.links = {link(1, 200)}; }, "Both linked agents must belong to this workspace"},
      {[&](Graph& g) { g.links = {link(4, 4)}; },
       "Choose two different agents; combine specialties on a single agent instead"},
      {[&](Graph& g) { g.links = {link(1, 2, LinkKind::Collaborate, std::string(100, 'l'))}; }, ""},
      {[&](Graph& g) { g.links = {link(1, 2, LinkKind::Collaborate, "tab\there")}; },
       "Link labels must be at most 100 bytes without control characters"},
      {[&](Graph& g) { g.links = {link(3, 9), link(9, 3)}; }, "This role-to-role route already exists"},
      {[&](Graph& g) { g.links = {link(3, 9, LinkKind::Handoff), link(9, 3, LinkKind::Handoff)}; }, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Graph g;
    rows[i].change(g);
    // Without a previous graph nothing counts as unchanged, so every entry's membership is
    // checked.
    auto result = g.validate_with(nullptr, member);
    EXPECT_EQ(result ? std::string() : result.error(), rows[i].expected) << "row " << i;
  }

  // Entries unchanged from the stored graph are not checked for membership again.
  Graph previous;
  // Agents 500 and 501 are not members, as if they had left after the graph was stored. An
  // unchanged copy must still pass, or their old entries would block unrelated edits.
  previous.specialties[base::AgentId(500)] = {Specialty::Builder};
  previous.links = {link(500, 501)};
  Graph candidate = previous;
  EXPECT_TRUE(candidate.validate_with(&previous, member));
  // The entry now differs from the stored one, so agent 500 is checked again and refused.
  candidate.specialties[base::AgentId(500)].insert(Specialty::Reviewer);
  EXPECT_EQ(candidate.validate_with(&previous, member).error(), "Specialty target is not in this workspace");
  // Goes back to the stored graph, so the label is the one difference. Even that makes the link a
  // changed one, whose two ends must be members.
  candidate = previous;
  candidate.links[0].label = "changed";
  EXPECT_EQ(candidate.validate_with(&previous, member).error(), "Both linked agents must belong to this workspace");
}

}  // namespace

}  // namespace storage_records_test
