// The documents a viewer device reads of a hosted workspace, built by the real application from
// live state: real terminals, a real Git repository, real plan files, generated images and a
// scripted ACP provider, in a private profile.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/diag.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/image.hpp"
#include "base/json/codec.hpp"
#include "git_changes/git_changes.hpp"
#include "plans/plans.hpp"
#include "deskloom_test_support.hpp"
#include "manager_tools/collaboration.hpp"
#include "storage/canonical.hpp"
#include "workspace_document/document.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_documents_test {

namespace {

using deskloom_test::AppTest;
using deskloom_test::source;
using deskloom_test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json::Value;

// A selector the parser refuses throws here, and GoogleTest reports the exception as a failure of
// the running test. A mistyped selector can therefore not pass for one of the refusals that the
// tests expect from the application.
workspace_document::Document doc(std::string_view text) {
  auto read = workspace_document::read_document(text);
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

// Every object of the text lists its members in ascending byte order of their keys.
bool keys_sorted(const Value& v) {
  // Arrays keep their own order, so just their elements are checked. Control then falls through to
  // the object test below, which returns true for an array.
  if (v.is_array()) {
    for (const Value& e : v.get_array())
      if (!keys_sorted(e)) return false;
  }
  if (!v.is_object()) return true;
  // Comparison of string views orders bytes as unsigned values, so {"Z":1,"a":2} passes (0x5A
  // before 0x61) and {"a":1,"Z":2} does not. The test is strict, so a repeated key fails as well.
  std::string_view last;
  // The flag lets the first key through without a comparison. Without it an object whose first key
  // is the empty string would fail, because an empty key is not less than the empty initial value
  // of last.
  bool first = true;
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    if (!first && !(last < key)) return false;
    first = false;
    last = key;
    if (!keys_sorted(member.value())) return false;
  }
  return true;
}

// Comparing compact text checks a whole subtree in one expectation, including members that should
// not be there, and prints the difference in full when it fails.
std::string text_of(const Value& v) { return base::json::to_compact(v).value(); }

// Fixture with two ways into the application: read and must_read take the encoded text and parse
// it back, while failure asks for the value before encoding. Tests write settings first, then call
// open, and only then add agents or change records in memory, since the helpers here need the
// running app.
class RemoteDocuments : public AppTest {
 protected:
  // The value as the encoded text carries it, checked for key order on the way.
  base::Result<Value> read(base::WorkspaceId workspace, std::string_view selector) {
    // The encoded text is used, not the value, because key order is a property of the bytes a
    // viewer receives. A refusal is returned as it came, before any parsing.
    auto text = app->remote_document(workspace, doc(selector));
    if (!text) return base::fail(text.error());
    auto value = base::json::parse(*text);
    EXPECT_TRUE(value.has_value());
    EXPECT_TRUE(keys_sorted(*value)) << *text;
    return value;
  }
  // A refusal is recorded as a failure together with its selector, and a default value is returned
  // so the caller has something to hold. Lookups on that value may still fail afterwards, so the
  // first message is the one to read.
  Value must_read(base::WorkspaceId workspace, std::string_view selector) {
    auto value = read(workspace, selector);
    EXPECT_TRUE(value.has_value()) << selector << ": " << value.error();
    return value ? *value : Value();
  }
  // Success is turned into text that starts with "value ", which no expected sentence does. A test
  // that waits for a refusal and gets a document thus fails and shows the document.
  std::string failure(base::WorkspaceId workspace, std::string_view selector) {
    auto value = app->remote_document_value(workspace, doc(selector));
    return value ? "value " + text_of(*value) : value.error();
  }
  // Both identifiers are looked up at each call, so they need an opened app whose settings hold at
  // least two workspaces, as two_workspaces provides.
  base::WorkspaceId first() const { return app->settings().workspaces[0].id; }
  base::WorkspaceId second() const { return app->settings().workspaces[1].id; }

  void push_terminal(const std::string& name, const std::string& program, std::vector<std::string> args,
                     std::size_t workspace, std::size_t room) {
    // The process is started before the agent record is built, because the record takes over both
    // the terminal and the argument list by move. Starting it later would pass on an emptied list.
    auto terminal = terminal::Terminal::start(program, args, root / "project");
    ASSERT_TRUE(terminal.has_value()) << terminal.error();
    // The fixed activity "compiling" is what later tests expect as the desk bubble and as the
    // terminal document's activity. The workspace and room are positions in the settings lists,
    // not identifiers.
    deskloom::Agent agent{.account = std::nullopt,
                          .terminal = std::move(*terminal),
                          .typed_line = {},
                          .activity = "compiling",
                          .name = name,
                          .executable = program,
                          .arguments = std::move(args),
                          .last_session = std::nullopt,
                          .last_probe = std::nullopt,
                          .workspace = workspace,
                          .room = room,
                          .identity = 0,
                          .own_history = true,
                          .provider = std::nullopt};
    app->fleet.agents.push_back(std::move(agent));
  }

  // A Kiro agent of the scripted ACP provider, placed in the first workspace's first room.
  conversation_view::ChatAgent& push_acp_agent(std::uint64_t id, const std::string& mode = "kiro") {
    // The mode selects the script that the fake server follows: "kiro" for an ordinary
    // conversation, "permission" for one that stops at a permission request. Python must exist at
    // this path on the test machine.
    const providers::Command command{"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", mode}};
    auto agent = conversation_view::ChatAgent::start_acp_with_env(
        "Kiro 1", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro, command,
        (root / "project").string(), {});
    // The caller picks the identifier so that it can be written literally into selectors such as
    // "agent":4242. The returned reference points into the fleet's own container, so a test should
    // not add further chat agents while it still uses it.
    agent.id = base::AgentId(id);
    app->fleet.chat_agents.push_back(std::move(agent));
    return app->fleet.chat_agents.back();
  }
};

TEST_F(RemoteDocuments, EverySurfaceOfAMissingWorkspaceAndEveryMissingSubjectGiveTheirSentence) {
  write_settings(two_workspaces());
  open();
  // An identifier that neither workspace has. The selectors below also name missing agents, a
  // missing plugin and a folder while administration is off, so the single expected sentence shows
  // that the workspace is checked before the subject.
  const base::WorkspaceId gone(987654);
  for (std::string_view selector :
       {R"({"surface":"notifications"})", R"({"surface":"git_changes"})", R"({"surface":"git_diff","path":"a"})",
        R"({"surface":"manager"})", R"({"surface":"workspace"})", R"({"surface":"conversation","agent":1})",
        R"({"surface":"diagnostics","agent":1})", R"({"surface":"provider","agent":1})",
        R"({"surface":"approvals","agent":1})", R"({"surface":"plans"})", R"({"surface":"plan","name":"a"})",
        R"({"surface":"terminal","agent":1,"scroll":0})", R"({"surface":"connections"})",
        R"({"surface":"folders","path":"/"})", R"({"surface":"plugin","plugin":1})",
        R"({"surface":"image","path":"a.png","agent":1})"}) {
    EXPECT_EQ(failure(gone, selector), "Workspace is no longer available") << selector;
  }
  struct Case {
    std::string_view selector;
    std::string expected;
  };
  const std::string long_path(4097, 'a');
  // With the workspace present, the subject decides the sentence. Note that conversation and the
  // three agent surfaces after it word the same missing agent 77 differently.
  const Case cases[] = {
      {R"({"surface":"conversation","agent":77})", "Conversation is not active on this host"},
      {R"({"surface":"diagnostics","agent":77})", "Agent not in workspace"},
      {R"({"surface":"provider","agent":77})", "Agent not in workspace"},
      {R"({"surface":"approvals","agent":77})", "Agent not in workspace"},
      {R"({"surface":"terminal","agent":99999,"scroll":0})", "Terminal no longer exists on this host"},
      {R"({"surface":"plugin","plugin":5})", "This plugin has no workspace tab"},
      {R"({"surface":"folders","path":"/tmp"})", "Host folder administration is disabled"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(first(), c.selector), c.expected) << c.selector;
  // The plan store's own refusal is passed on unchanged.
  EXPECT_EQ(failure(first(), R"({"surface":"plan","name":"../escape"})"),
            plans::load((root / "project").string(), "../escape").error());
  // An image path the host cannot take is reported inside the document, never as a failure.
  for (std::string_view blank : {R"({"surface":"image","path":"   ","agent":1})"}) {
    // Using must_read here is part of the check: the read has to succeed and carry the error as a
    // member. The blank path is returned as it was sent, without trimming.
    const Value image = must_read(first(), blank);
    EXPECT_EQ(text_of(image), R"({"error":"Image path is empty or exceeds the supported limit","path":"   "})");
  }
  // A missing agent follows the same rule for images, although the conversation surface answers
  // the same sentence as a refusal. A viewer has to look for "error" inside an image document.
  EXPECT_EQ(text_of(must_read(first(), R"({"surface":"image","path":"a.png","agent":77})")),
            R"({"error":"Conversation is not active on this host","path":"a.png"})");
}

TEST_F(RemoteDocuments, FoldersAreListedOnlyWithAdministrationAndWithinThePathLimit) {
  storage::Settings settings = two_workspaces();
  // The switch is stored before open so that the application starts with it. With the default
  // settings the folders surface refuses every path tried in the test above.
  settings.remote_administration = true;
  write_settings(settings);
  open();
  // One slash and 4095 letters make 4096 bytes, the longest path accepted. The single component is
  // far longer than Linux allows for a file name, so opening it fails and the listing comes back
  // with "valid" false.
  const std::string at_limit = "/" + std::string(4095, 'a');
  const Value listed = must_read(first(), R"({"surface":"folders","path":")" + at_limit + "\"}");
  EXPECT_EQ(listed.at("valid"), false) << "a folder that cannot be opened is a listing with its error";
  // One letter more, 1 + 4096 = 4097 bytes, is refused outright instead of giving an invalid
  // listing. The two cases together pin the limit exactly.
  EXPECT_EQ(failure(first(), R"({"surface":"folders","path":"/)" + std::string(4096, 'a') + "\"}"),
            "Folder path exceeds the supported limit");
  // The listing gives full paths, so the expected entry is searched for with its quotation marks.
  // This keeps a longer folder name that merely begins the same way from matching.
  const Value project = must_read(first(), R"({"surface":"folders","path":")" + root.string() + "\"}");
  EXPECT_EQ(project.at("valid"), true);
  EXPECT_NE(text_of(project.at("folders")).find("\"" + (root / "project").string() + "\""), std::string::npos)
      << text_of(project);
}

TEST_F(RemoteDocuments, TheWorkspaceSummaryRedactsPluginsCountsDesksAndListsTheWorkspacesOwnRows) {
  write_settings(two_workspaces());
  open();
  // Records no valid settings file holds (a profile past the workspace list) are set in memory.
  storage::Settings& settings = app->settings_for_tests();
  storage::Workspace& loom = settings.workspaces[0];
  // One seat per entry for the three rooms. The first room gets a single seat so that the one
  // terminal started there fills it, which gives "room_has_space" its false.
  loom.seats = {1, 4, 4};
  storage::WorkspacePlugin tab;
  tab.id = 41;
  tab.panel = true;
  tab.server = {"board", "/usr/bin/board", {"--token", "s3cret"}, {{"API_KEY", "hidden"}}};
  // A copy, so it carries the same token and environment as the first plugin. It differs in having
  // no tab, which should keep it out of the top-level "plugins" list but not out of the
  // workspace's own.
  storage::WorkspacePlugin tool_only = tab;
  tool_only.id = 42;
  tool_only.panel = false;
  tool_only.server.name = "tools";
  loom.plugins = {tab, tool_only};
  settings.campus_provider_colors["Terminal"] = {1, 2, 3};
  storage::ConversationProfile saved;
  saved.agent_id = base::AgentId(900);
  saved.workspace_id = loom.id;
  saved.group_id = loom.group_ids[1];
  saved.name = "Kept Codex";
  saved.workspace = 0;
  saved.group = 1;
  // Each kind of record gets a twin that belongs to the second workspace. Here both the
  // identifiers and the list positions are moved, so that the two ways of naming a workspace agree
  // in each record.
  storage::ConversationProfile elsewhere = saved;
  elsewhere.agent_id = base::AgentId(901);
  elsewhere.workspace_id = settings.workspaces[1].id;
  elsewhere.workspace = 1;
  elsewhere.group = 0;
  settings.conversations = {saved, elsewhere};
  storage::LaunchProfile here;
  here.id = 5;
  here.name = "shell";
  here.executable = "/bin/sh";
  storage::LaunchProfile dangling = here;
  dangling.id = 6;
  dangling.workspace = 9;
  // The dangling profile points at workspace position 9 of two and stands first on purpose:
  // building the list has to step over it and still reach the usable one behind it.
  settings.profiles = {dangling, here};
  storage::ProviderSessionRecord session;
  session.session_id = "s-1";
  session.workspace_id = loom.id;
  storage::ProviderSessionRecord other_session = session;
  other_session.session_id = "s-2";
  other_session.workspace_id = settings.workspaces[1].id;
  settings.session_history = {session, other_session};
  // The order of these three calls fixes the positions in the fleet: Builder 0, Done 1, Elsewhere
  // 2. The expectations below on desk identifiers and on fleet.agents[0] rely on it.
  push_terminal("Builder", "/bin/cat", {}, 0, 0);
  add_exited_agent("Done", 0, 2);
  push_terminal("Elsewhere", "/bin/cat", {}, 1, 0);

  const Value summary = must_read(first(), R"({"surface":"workspace"})");
  const auto& o = summary.as_object();
  // The exact member count makes an added or dropped member fail here, even when no other
  // expectation mentions it.
  EXPECT_EQ(o.size(), 15u);
  EXPECT_EQ(o.at("active_agents"), 2u) << "running terminals of every workspace; the exited one is not counted";
  EXPECT_EQ(o.at("administration"), false);
  EXPECT_EQ(o.at("agent_capacity"), 32u);
  EXPECT_EQ(o.at("agent_placement"), true);
  EXPECT_EQ(text_of(o.at("room_has_space")), "[false,true,true]") << "one seat, one terminal: full";
  // The expected revision is computed from the full record on the host, with the arguments and
  // environment that the document leaves out. A revision made from the redacted form would not
  // match.
  EXPECT_EQ(o.at("revision"), Value(manager_tools::workspace_configuration_revision(app->settings().workspaces[0])));
  // The secrets are searched for in the whole plugin subtree, so they would be found under any
  // member name. The two expectations after these also require that the emptied members stay
  // present, as [] and {}.
  const std::string shown = text_of(o.at("workspace").at("plugins"));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find("hidden"), std::string::npos);
  EXPECT_EQ(text_of(o.at("workspace").at("plugins").at(0).at("args")), "[]");
  EXPECT_EQ(text_of(o.at("workspace").at("plugins").at(0).at("env")), "{}");
  EXPECT_EQ(text_of(o.at("plugins")), R"([{"id":41,"name":"board"}])");
  ASSERT_EQ(o.at("kept_agents").as_array().size(), 1u);
  // The revision is the token of the stored record itself, so a viewer can name the exact state it
  // saw. The history entry below uses the same kind of token as its key.
  EXPECT_EQ(o.at("kept_agents").at(0).at("revision"), Value(storage::revision_token(saved).value()));
  ASSERT_EQ(o.at("terminal_profiles").as_array().size(), 1u) << "a profile past the workspace list is skipped";
  EXPECT_EQ(o.at("terminal_profiles").at(0).at("profile").at("id"), 5u);
  ASSERT_EQ(o.at("history").as_array().size(), 1u);
  EXPECT_EQ(o.at("history").at(0).at("key"), Value(storage::revision_token(session).value()));
  const auto& terminals = o.at("terminals").as_array();
  // Builder and Done are listed in fleet order; Elsewhere is absent although it counted as active
  // above. An exited terminal stays in the list and differs by its "exited" text, which is null
  // while the process runs.
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_TRUE(terminals[0].at("exited").is_null());
  EXPECT_EQ(terminals[1].at("exited"), "Success");
  EXPECT_EQ(terminals[1].at("room"), app->settings().workspaces[0].group_ids[2].value);

  const auto& campus = o.at("campus").as_array();
  ASSERT_EQ(campus.size(), 3u);
  // The terminal's own identifier is only known once it runs, so it is spliced into the expected
  // text. It is separate from the desk row's "id", which is 0 here.
  const std::uint64_t builder = app->fleet.agents[0].terminal.id();
  // One room's row in full: the colour is the override {1,2,3} with 255 added as its fourth part,
  // and a plain terminal reports null or empty text for what only a conversation has, such as
  // model, context and credits.
  EXPECT_EQ(text_of(campus[0]),
            R"([{"agent":null,"bubble":"compiling","color":[1,2,3,255],"id":0,)"
            R"("model_provider":"Terminal","name":"Builder","quota_hit":false,"role":"Worker","state":"Terminal",)"
            R"("status":"Running","summary":{"additional_tasks":0,"allow_edits":null,"context_percent":null,)"
            R"("context_size":null,"context_used":null,"credits":null,"effort":"","limits":null,"model":"",)"
            R"("provider":"Terminal","room":")" + app->settings().workspaces[0].groups[0] + R"(","tasks":[]},"terminal":)" +
                std::to_string(builder) + "}]");
  ASSERT_EQ(campus[1].as_array().size(), 1u);
  const Value& kept = campus[1].at(0);
  // The saved conversation has no place among the running agents and gets the desk identifier
  // 100000, well apart from the small fleet positions used for terminals. Its "agent" member still
  // carries the real identifier 900.
  EXPECT_EQ(kept.at("id"), 100000u);
  EXPECT_EQ(kept.at("agent"), 900u);
  EXPECT_EQ(kept.at("state"), "Offline");
  EXPECT_EQ(kept.at("status"), "Saved");
  EXPECT_EQ(kept.at("bubble"), "Saved · Not running");
  EXPECT_EQ(kept.at("model_provider"), " · Codex");
  EXPECT_EQ(text_of(kept.at("color")), "[160,160,170,255]");
  ASSERT_EQ(campus[2].as_array().size(), 1u);
  EXPECT_EQ(campus[2].at(0).at("state"), "Offline");
  EXPECT_EQ(campus[2].at(0).at("status"), "Exited");
  EXPECT_EQ(campus[2].at(0).at("bubble"), "Exited");
  // Done is the second entry of the fleet, so its desk identifier is 1 even though it is the only
  // row in its room. Identifiers do not restart with each room.
  EXPECT_EQ(campus[2].at(0).at("id"), 1u);

  // Only a plugin's environment changes: the revision follows it, nothing the viewer sees does.
  app->settings_for_tests().workspaces[0].plugins[0].server.env["API_KEY"] = "rotated";
  Value after = must_read(first(), R"({"surface":"workspace"})");
  EXPECT_NE(after.at("revision"), o.at("revision"));
  // The old revision is put back so that the comparison of whole texts covers all the other
  // members. Any trace of the rotated value elsewhere in the document would then show as a
  // difference.
  after.as_object()["revision"] = o.at("revision");
  EXPECT_EQ(text_of(after), text_of(summary));
}

// A terminal's desk line is the activity saved for it; without one, what the host knows of it.
TEST_F(RemoteDocuments, ATerminalsBubbleIsItsSavedActivityElseWhetherItRuns) {
  write_settings(two_workspaces());
  open();
  // All four pairings of running or exited with an activity or none. The last one matters most: a
  // saved activity wins even after the process has ended, so "Exited" appears only when there is
  // nothing saved.
  const struct {
    const char* name;
    bool running;
    const char* activity;
    const char* bubble;
  } cases[] = {
      {"Quiet", true, "", "Terminal running · activity unavailable"},
      {"Busy", true, "Fixing tests · step 2", "Fixing tests · step 2"},
      {"Done", false, "", "Exited"},
      {"Left", false, "Waiting for review", "Waiting for review"},
  };
  for (const auto& c : cases) {
    // Either helper appends to the fleet, so back() below is the agent just added and its activity
    // can be overwritten. The braces-free else relies on the assertion macro being a single
    // statement.
    if (c.running) add_running_agent(c.name, 0, 0);
    else ASSERT_NO_FATAL_FAILURE(add_exited_agent(c.name, 0, 0));
    app->fleet.agents.back().activity = c.activity;
  }
  const Value summary = must_read(first(), R"({"surface":"workspace"})");
  const auto& rows = summary.at("campus").at(0).as_array();
  // The size has to match before the loop, because rows and cases are walked by the same index.
  // The rows come in the order in which the agents were added.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("name"), Value(cases[i].name));
    EXPECT_EQ(rows[i].at("bubble"), Value(cases[i].bubble)) << cases[i].name;
  }
}

// The workspace document of a fixed workspace, byte for byte: three rooms with their seats, two
// plugins (one with a tab) whose arguments and environment stay on the host, a kept conversation,
// a saved terminal and a provider session of this workspace beside records of another, the
// campus colour of terminals overridden. The temporary folder is written as "<root>", and the
// workspace's revision, which covers that folder, as "<revision>".
TEST_F(RemoteDocuments, TheWorkspaceDocumentOfAFixedWorkspaceIsItsGoldenText) {
  // No terminal is started in this test, so no live terminal identifier enters the text and only
  // the folder and the revision have to be masked.
  write_settings(two_workspaces());
  open();
  storage::Settings& settings = app->settings_for_tests();
  storage::Workspace& loom = settings.workspaces[0];
  loom.seats = {1, 4, 2};
  storage::WorkspacePlugin tab;
  tab.id = 41;
  tab.panel = true;
  tab.server = {"board", "/usr/bin/board", {"--token", "s3cret"}, {{"API_KEY", "hidden"}}};
  storage::WorkspacePlugin tools = tab;
  tools.id = 42;
  tools.panel = false;
  tools.server.name = "tools";
  loom.plugins = {tab, tools};
  settings.campus_provider_colors["Terminal"] = {1, 2, 3};
  storage::ConversationProfile kept;
  kept.agent_id = base::AgentId(900);
  kept.workspace_id = loom.id;
  kept.group_id = loom.group_ids[1];
  kept.name = "Kept Codex";
  kept.workspace = 0;
  kept.group = 1;
  storage::ConversationProfile elsewhere = kept;
  elsewhere.agent_id = base::AgentId(901);
  elsewhere.workspace_id = settings.workspaces[1].id;
  elsewhere.workspace = 1;
  elsewhere.group = 0;
  settings.conversations = {kept, elsewhere};
  storage::LaunchProfile shell;
  shell.id = 5;
  shell.name = "shell";
  shell.executable = "/bin/sh";
  shell.args = {"-l"};
  settings.profiles = {shell};
  storage::ProviderSessionRecord session;
  session.session_id = "s-1";
  session.workspace_id = loom.id;
  storage::ProviderSessionRecord other = session;
  other.session_id = "s-2";
  other.workspace_id = settings.workspaces[1].id;
  settings.session_history = {session, other};

  auto text = app->remote_document(first(), doc(R"({"surface":"workspace"})"));
  ASSERT_TRUE(text.has_value()) << text.error();
  std::string shown = *text;
  // Each search starts again from the front, which ends only because neither mark contains the
  // text it replaces. A new mark has to keep to that, or the loop would not finish.
  const auto mask = [&](const std::string& text, const std::string& mark) {
    for (std::size_t at = shown.find(text); at != std::string::npos; at = shown.find(text))
      shown.replace(at, text.size(), mark);
  };
  mask(manager_tools::workspace_configuration_revision(app->settings().workspaces[0]), "<revision>");
  mask(root.string(), "<root>");
  const fs::path path = source("deskloom/tests/fixtures/remote/workspace_document.json");
  // With this variable set, the run writes the current text as the new golden file and then reads
  // it back, so the comparison passes. The changed file has to be inspected by hand, since such a
  // run checks nothing about the content.
  if (std::getenv("LOOMHALL_UPDATE_GOLDEN")) ASSERT_TRUE(base::fs::write_atomic(path, shown + "\n").has_value());
  auto golden = base::fs::read_bounded(path, 1 << 20);
  ASSERT_TRUE(golden.has_value()) << golden.error().sentence;
  // The file ends in a newline that the document does not have, so one is added on both the
  // writing and the comparing side.
  EXPECT_EQ(shown + "\n", *golden);
  // This compares the unmasked results, so the folder and the revision have to be stable between
  // two builds as well.
  EXPECT_EQ(app->remote_document(first(), doc(R"({"surface":"workspace"})")), text) << "the same bytes every build";
}

TEST_F(RemoteDocuments, TheManagerProjectionKeepsOnlyTheWorkspacesRecordsAndItsHelpRequests) {
  write_settings(two_workspaces());
  open();
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  const auto task = [](std::uint64_t id, base::WorkspaceId workspace) {
    manager::ManagedTask t;
    t.id = base::ManagedTaskId(id);
    t.workspace_id = workspace;
    t.title = "Task " + std::to_string(id);
    return t;
  };
  // One task for each workspace. An audit line names its task only inside its text, so the
  // workspace of a help request has to be found through the task number.
  state.tasks.push_back(task(12, first()));
  state.tasks.push_back(task(13, second()));
  // Two lines qualify for the first workspace. The others each break one condition: another
  // action, no digits, a letter among the digits, no colon, a plus sign alone, a task of the other
  // workspace, and a number above 18446744073709551615, the largest that 64 bits hold.
  const std::pair<std::string, std::string> audit[] = {
      {"request_help", "Task 12: stuck on the build"},
      {"request_help", "Task +12: plus sign"},
      {"assign_task", "Task 12: other action"},
      {"request_help", "Task : no digits"},
      {"request_help", "Task 1a2: letter"},
      {"request_help", "Task 12 no colon"},
      {"request_help", "Task +: lone plus"},
      {"request_help", "Task 13: other workspace"},
      {"request_help", "Task 99999999999999999999: overflow"},
  };
  std::uint64_t sequence = 1;
  for (const auto& [action, detail] : audit) state.audit.push_back({sequence++, "agent", action, detail});
  app->managers.adopt(state);

  const Value projection = must_read(first(), R"({"surface":"manager"})");
  // An exact count again, so that a member added to the projection is noticed here.
  EXPECT_EQ(projection.as_object().size(), 16u);
  const auto& listed = projection.at("audit").as_array();
  ASSERT_EQ(listed.size(), 2u) << text_of(projection.at("audit"));
  EXPECT_EQ(listed[0].at("detail"), "Task 12: stuck on the build");
  // The detail is passed on as written. The plus sign is accepted when reading the number but is
  // not removed from the text.
  EXPECT_EQ(listed[1].at("detail"), "Task +12: plus sign");
  ASSERT_EQ(projection.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(projection.at("tasks").at(0).at("id"), 12u);
  EXPECT_EQ(projection.at("gauge").at("limit"), 8388608u);
  // The second workspace is read from the same adopted state. The line about task 13, left out
  // above, shows up here, so it was filtered by workspace and not dropped as malformed.
  const Value other = must_read(second(), R"({"surface":"manager"})");
  ASSERT_EQ(other.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(other.at("tasks").at(0).at("id"), 13u);
  ASSERT_EQ(other.at("audit").as_array().size(), 1u) << "task 13 is that workspace's own";
  EXPECT_EQ(other.at("audit").at(0).at("detail"), "Task 13: other workspace");

  const Value notices = must_read(first(), R"({"surface":"notifications"})");
  EXPECT_EQ(text_of(notices), R"({"agents":[],"tasks":[{"id":12,"revision":1,"state":"todo"}]})");
}

// The publisher's form of the manager document, built again after each commit from the records
// the commit left, is the read's text; an unchanged record keeps its value, a changed one does not.
TEST_F(RemoteDocuments, ThePublishedManagerDocumentIsTheReadsTextAfterEachCommit) {
  write_settings(two_workspaces());
  open();
  // The builder is held by reference and called like a function; the assertion after it makes sure
  // that one is installed before the first call.
  const auto& published = app->remote_host.builders().manager;
  ASSERT_TRUE(published);
  const workspace_document::Document manager = doc(R"({"surface":"manager"})");
  // Builds the document both ways and compares the texts, then hands back the published form.
  // Callers keep it to compare nodes between two commits, which the plain text cannot show.
  const auto same_text = [&](base::WorkspaceId workspace) {
    auto held = published(workspace);
    auto text = app->remote_document(workspace, manager);
    EXPECT_TRUE(held.has_value() && text.has_value());
    if (held && text) EXPECT_EQ(held->compact(), *text);
    return held ? *held : workspace_replication::documents::Json();
  };
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  // Even numbers go to the first workspace and odd ones to the second, so tasks 12, 13, 14 and 15
  // sit at positions 0 to 3 with 12 and 14 belonging to the first.
  for (std::uint64_t id = 12; id < 16; ++id) {
    manager::ManagedTask t;
    t.id = base::ManagedTaskId(id);
    t.workspace_id = id % 2 == 0 ? first() : second();
    t.title = "Task " + std::to_string(id);
    state.tasks.push_back(t);
  }
  state.audit.push_back({1, "agent", "request_help", "Task 12: stuck on the build"});
  state.audit.push_back({2, "agent", "request_help", "Task 13: other workspace"});
  app->managers.adopt(state);
  const auto before = same_text(first());
  same_text(second());

  // A commit that changes one task of each workspace, removes one and adds one.
  state.tasks.edit(0).title = "Task 12, renamed";
  state.tasks.edit(1).title = "Task 13, renamed";
  // Position 3 is task 15. After the commit the first workspace holds 12, 14 and 16, and the
  // second only 13, which gives the sizes 3 and 1 expected below.
  state.tasks.erase(3);
  manager::ManagedTask added;
  added.id = base::ManagedTaskId(16);
  added.workspace_id = first();
  added.title = "Task 16";
  state.tasks.push_back(added);
  app->managers.adopt(state);
  const auto after = same_text(first());
  const auto other = same_text(second());
  ASSERT_EQ(after.find("tasks")->items().size(), 3u);
  ASSERT_EQ(other.find("tasks")->items().size(), 1u);
  // The audit line and task 14 were not touched, so their nodes are the same ones as before
  // although the lists around them were built again. Equal text alone would not prove this.
  EXPECT_TRUE(after.find("audit")->items()[0].same_node(before.find("audit")->items()[0]));
  EXPECT_TRUE(after.find("tasks")->items()[1].same_node(before.find("tasks")->items()[1])) << "task 14";
  EXPECT_FALSE(after.find("tasks")->items()[0].same_node(before.find("tasks")->items()[0])) << "task 12";

  // An empty state is the case in which values kept from the earlier commits could linger. Both
  // forms still have to agree after all the records are gone.
  app->managers.adopt(manager::ManagerSnapshot::new_document());
  same_text(first());
  EXPECT_EQ(published(base::WorkspaceId(999999)).error(), "Workspace is no longer available");
}

TEST_F(RemoteDocuments, TheTerminalDocumentCarriesARealShellsAlternateScreenWithoutMovingTheHostsView) {
  write_settings(two_workspaces());
  open();
  // Fifty lines give the terminal something to scroll before the escape sequence switches to the
  // alternate screen, as a full-screen editor does. The sleep keeps the process alive while the
  // test reads it.
  push_terminal("Editor", "/bin/sh", {"-c", "seq 1 50; printf '\\033[?1049hFULLSCREEN-APP'; sleep 30"}, 0, 1);
  push_terminal("Other", "/bin/cat", {}, 1, 0);
  const terminal::Terminal& shell = app->fleet.agents[0].terminal;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The shell writes in its own time, so the screen is polled up to a deadline instead of after
  // one fixed wait. The assertion that follows tells a timeout from success.
  while (std::chrono::steady_clock::now() < deadline && shell.screen().find("FULLSCREEN-APP") == std::string::npos)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(shell.screen().find("FULLSCREEN-APP"), std::string::npos) << shell.screen();

  // The offset is deliberately far beyond what the terminal can hold. The request still succeeds,
  // and the offset in the answer is bounded, here to at most 500.
  const std::string selector =
      R"({"surface":"terminal","agent":)" + std::to_string(shell.id()) + R"(,"scroll":10000})";
  const Value document = must_read(first(), selector);
  std::string bytes;
  // The screen travels as an array of numbers, one for each byte, so terminal output that is not
  // valid text can still be carried in JSON. It is joined again here to search in it.
  for (const Value& b : document.at("screen").as_array()) bytes.push_back(static_cast<char>(b.to_number<std::uint64_t>()));
  EXPECT_NE(bytes.find("FULLSCREEN-APP"), std::string::npos);
  EXPECT_LE(document.at("scroll").to_number<std::uint64_t>(), 500u);
  EXPECT_EQ(document.at("name"), "Editor");
  EXPECT_EQ(document.at("executable"), "/bin/sh");
  EXPECT_EQ(document.at("activity"), "compiling");
  EXPECT_TRUE(document.at("exited").is_null());
  EXPECT_EQ(document.at("room"), app->settings().workspaces[0].group_ids[1].value);
  // The member is left out for an agent's terminal, not set to null. The plugin test further down
  // expects it on a terminal that a plugin opened.
  EXPECT_FALSE(document.as_object().contains("plugin"));
  // The snapshot is taken after the scrolled read on purpose: an offset left behind by the read
  // would show here as a scrollback other than 0.
  const auto snapshot = shell.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->scrollback, 0u) << "the host's own view keeps its offset";
  EXPECT_TRUE(snapshot->alternate_screen) << "the document carried the alternate screen in use";
  EXPECT_EQ(text_of(document.at("size")), "[" + std::to_string(snapshot->rows) + "," + std::to_string(snapshot->columns) + "]");

  // This terminal is running, but in the second workspace. It is reported with the same sentence
  // as one that does not exist.
  const std::uint64_t other = app->fleet.agents[1].terminal.id();
  EXPECT_EQ(failure(first(), R"({"surface":"terminal","agent":)" + std::to_string(other) + R"(,"scroll":0})"),
            "Terminal no longer exists on this host");
}

TEST_F(RemoteDocuments, ThePublishedTerminalDocumentIsTheReadsTextAndKeepsAScreenUntilItChanges) {
  write_settings(two_workspaces());
  open();
  // The sleep does not read its input, so text written later reaches the screen only through the
  // echo of the terminal itself.
  push_terminal("Editor", "/bin/sh", {"-c", "printf 'READY'; sleep 30"}, 0, 1);
  terminal::Terminal& shell = app->fleet.agents[0].terminal;
  // Waits up to ten seconds and then looks once more, so the result reflects the screen at the end
  // and not the reason the loop stopped.
  const auto shows = [&](std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && shell.screen().find(text) == std::string::npos)
      std::this_thread::sleep_for(5ms);
    return shell.screen().find(text) != std::string::npos;
  };
  ASSERT_TRUE(shows("READY")) << shell.screen();
  const auto& published = app->remote_host.builders().terminal;
  ASSERT_TRUE(published);
  using Shown = workspace_document::surface::Terminal;
  // The builder takes the selector as a typed value, while the read parses it from text. Both are
  // given the same terminal and offset, so a difference in the output comes from how the document
  // is built.
  const auto same_text = [&](std::uint64_t scroll) {
    auto held = published(first(), Shown{shell.id(), scroll});
    auto text = app->remote_document(first(), doc(R"({"surface":"terminal","agent":)" + std::to_string(shell.id()) +
                                                  R"(,"scroll":)" + std::to_string(scroll) + "}"));
    EXPECT_TRUE(held.has_value() && text.has_value()) << (held ? "" : held.error());
    if (held && text) EXPECT_EQ(held->compact(), *text);
    return held ? *held : workspace_replication::documents::Json();
  };
  const auto screen = [](const workspace_replication::documents::Json& document) {
    const auto* found = document.find("screen");
    return found ? *found : workspace_replication::documents::Json();
  };

  const auto before = same_text(0);
  EXPECT_TRUE(screen(same_text(0)).same_node(screen(before))) << "an unchanged screen is kept";
  const auto scrolled = same_text(10000);
  EXPECT_LE(scrolled.find("scroll")->as_unsigned(), 500u);
  // The read at offset 10000 came in between. If a single screen were kept for each terminal, it
  // would have replaced the copy for offset 0 and this node would be a new one.
  EXPECT_TRUE(screen(same_text(0)).same_node(screen(before))) << "each offset keeps its own copy";

  // Typed text the terminal echoes changes the screen: it is copied again.
  ASSERT_TRUE(shell.write("typed-by-hand"));
  ASSERT_TRUE(shows("typed-by-hand")) << shell.screen();
  const auto after = same_text(0);
  EXPECT_FALSE(screen(after).same_node(screen(before)));
  std::string bytes;
  for (const auto& b : screen(after).items()) bytes.push_back(static_cast<char>(b.as_unsigned()));
  EXPECT_NE(bytes.find("typed-by-hand"), std::string::npos);

  // A kept screen is not served once the screen cannot be read.
  terminal::detail::break_screen(shell);
  // Offset 0 was served just before and its copy is still at hand, so the error proves that the
  // screen is read before the copy is considered.
  EXPECT_EQ(published(first(), Shown{shell.id(), 0}).error(), "Terminal screen unavailable");
  EXPECT_EQ(published(first(), Shown{999999, 0}).error(), "Terminal no longer exists on this host");
  EXPECT_EQ(published(base::WorkspaceId(999999), Shown{shell.id(), 0}).error(), "Workspace is no longer available");
}

TEST_F(RemoteDocuments, PlansAreListedAndAReadPlanIsObservedOnce) {
  write_settings(two_workspaces());
  open();
  // The title in the listing is taken from the heading of the file, "Alpha plan", while the
  // selector further down names the plan by its file name without the extension, "alpha".
  write_file(root / "project" / "plans" / "alpha.md", "# Alpha plan\n\nSteps.\n");
  const Value listing = must_read(first(), R"({"surface":"plans"})");
  ASSERT_EQ(listing.at("plans").as_array().size(), 1u) << text_of(listing);
  EXPECT_EQ(listing.at("plans").at(0).at("title"), "Alpha plan");
  EXPECT_EQ(listing.at("truncated"), false);
  EXPECT_TRUE(listing.at("plans").at(0).at("revision").is_string());
  EXPECT_TRUE(must_read(second(), R"({"surface":"plans"})").at("plans").as_array().empty())
      << "a workspace without a plans folder";

  // The manager's revision serves as a counter of commits: it has to rise with the first read of
  // the plan and stay put with the second.
  const std::uint64_t before = app->managers.revision();
  const Value plan = must_read(first(), R"({"surface":"plan","name":"alpha"})");
  EXPECT_EQ(plan.at("content"), "# Alpha plan\n\nSteps.\n");
  // The listing and the plan give the same revision for the same file, so a viewer can tell from
  // the listing whether the plan it holds is current.
  EXPECT_EQ(plan.at("revision"), listing.at("plans").at(0).at("revision"));
  EXPECT_TRUE(plan.at("observation_error").is_null()) << text_of(plan);
  const std::uint64_t observed = app->managers.revision();
  EXPECT_GT(observed, before) << "the plan index learned the plan";
  EXPECT_TRUE(must_read(first(), R"({"surface":"plan","name":"alpha"})").at("observation_error").is_null());
  EXPECT_EQ(app->managers.revision(), observed) << "an index in step needs no transaction";
}

TEST_F(RemoteDocuments, GitChangesAndADiffOfARealRepositoryComeFromTheCache) {
  write_settings(two_workspaces());
  open();
  const fs::path repo = root / "project";
  write_file(repo / "a.txt", "old\n");
  // The identity is given on the command line so that the commit works on a machine without any
  // Git configuration. The file has to be committed before it is rewritten, or there would be no
  // old text to compare with.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                        {"-c", "user.email=t@e", "-c", "user.name=t", "add", "a.txt"},
                                        {"-c", "user.email=t@e", "-c", "user.name=t", "commit", "-qm", "one"}}) {
    auto ran = git_changes::run(repo.string(), args);
    ASSERT_TRUE(ran.has_value()) << ran.error();
  }
  write_file(repo / "a.txt", "new\n");
  Value changes;
  // The work is done in the background and the first answers may say "loading". Running frames
  // between the reads lets the result arrive, and each read on the way is checked for key order
  // too.
  ASSERT_TRUE(frames_until([&] {
    changes = must_read(first(), R"({"surface":"git_changes"})");
    return changes.at("loading") == false;
  }));
  EXPECT_NE(text_of(changes.at("files")).find("\"a.txt\""), std::string::npos) << text_of(changes);
  Value diff;
  ASSERT_TRUE(frames_until([&] {
    diff = must_read(first(), R"({"surface":"git_diff","path":"a.txt"})");
    return diff.at("loading") == false;
  }));
  // The plus sign marks an added line in a diff, so this finds the new content as a change and not
  // merely somewhere in the text.
  EXPECT_NE(diff.at("text").as_string().find("+new"), std::string::npos) << text_of(diff);
}

TEST_F(RemoteDocuments, AnAgentsImageInsideTheWorkspaceIsReadAndOneOutsideReadsAsMissing) {
  write_settings(two_workspaces());
  open();
  // Two by two pixels of four bytes each need 16 bytes, here all set to 200.
  base::image::Image picture{2, 2, std::vector<std::uint8_t>(16, 200)};
  const std::string png = base::image::encode_png(picture).value();
  write_file(root / "project" / "shot.png", png);
  // The same valid picture is placed beside the project folder. It would open without trouble, so
  // an error for it can only come from the check on its location.
  write_file(root / "outside" / "secret.png", png);
  push_acp_agent(4242);

  const Value inside = must_read(first(), R"({"surface":"image","path":"shot.png","agent":4242})");
  // The source is a PNG, but the document carries a JPEG. The original width is reported
  // separately from the encoded picture.
  EXPECT_EQ(inside.at("mime"), "image/jpeg") << text_of(inside);
  EXPECT_EQ(inside.at("original_width"), 2u);

  const std::string outside_path = (root / "outside" / "secret.png").string();
  const std::string missing_path = (root / "project" / "absent.png").string();
  const Value outside = must_read(first(), R"({"surface":"image","path":")" + outside_path + R"(","agent":4242})");
  const Value missing = must_read(first(), R"({"surface":"image","path":")" + missing_path + R"(","agent":4242})");
  EXPECT_EQ(outside.at("error"), Value("Cannot open image: " + base::fs::os_error_text(ENOENT))) << text_of(outside);
  // An existing file outside the workspace and a missing one inside give the same error, so a
  // viewer cannot use this surface to find out which files the host has.
  EXPECT_EQ(outside.at("error"), missing.at("error"));
  EXPECT_FALSE(outside.as_object().contains("data"));
  // The text begins with "value " because the refusal is inside a document that was built
  // successfully, as for the unknown agent in the first test.
  EXPECT_EQ(failure(second(), R"({"surface":"image","path":"shot.png","agent":4242})"),
            R"(value {"error":"Conversation is not active on this host","path":"shot.png"})")
      << "an agent of another workspace is not found";
}

TEST_F(RemoteDocuments, AStructuredAgentsDocumentsNameItInItsWorkspaceOnly) {
  write_settings(two_workspaces());
  open();
  conversation_view::ChatAgent& agent = push_acp_agent(4242);
  agent.activity = "reading";
  const Value notices = must_read(first(), R"({"surface":"notifications"})");
  ASSERT_EQ(notices.at("agents").as_array().size(), 1u);
  // The whole row is compared, so the short form for notifications cannot gain a member unnoticed.
  EXPECT_EQ(text_of(notices.at("agents").at(0)),
            R"({"activity":"reading","approvals":0,"generation":1,"id":4242,"name":"Kiro 1","stopped":false})");
  EXPECT_TRUE(must_read(second(), R"({"surface":"notifications"})").at("agents").as_array().empty());
  // The approvals document is an array at its top level, and an agent with nothing pending gives
  // an empty one, not an error.
  EXPECT_EQ(text_of(must_read(first(), R"({"surface":"approvals","agent":4242})")), "[]");
  EXPECT_TRUE(must_read(first(), R"({"surface":"diagnostics","agent":4242})").at("diagnostics").is_string());
  const Value conversation = must_read(first(), R"({"surface":"conversation","agent":4242})");
  EXPECT_TRUE(conversation.at("rows").is_array());

  const Value provider = must_read(first(), R"({"surface":"provider","agent":4242})");
  EXPECT_EQ(provider.at("provider"), "kiro");
  EXPECT_EQ(provider.at("environment"), "Local · linux");
  EXPECT_TRUE(provider.at("maintenance").is_object());
  EXPECT_EQ(provider.at("group"), app->settings().workspaces[0].group_ids[0].value);
  EXPECT_EQ(provider.at("revision").as_string().size(), 64u);
  EXPECT_TRUE(provider.at("state").is_object()) << "an agent with a conversation describes it";
  // Activity is not a setting a viewer can change: the revision stays.
  agent.activity = "writing";
  // The activity was "reading" when the first provider document was built. If it entered the
  // revision, a viewer's copy would go stale with each step the agent takes.
  EXPECT_EQ(must_read(first(), R"({"surface":"provider","agent":4242})").at("revision"), provider.at("revision"));
  EXPECT_EQ(failure(second(), R"({"surface":"provider","agent":4242})"), "Agent not in workspace");
  // Position 7 lies past the two workspaces. The agent is still in the fleet, so the lookup has to
  // check the position and not just find the identifier.
  agent.workspace = 7;
  EXPECT_EQ(failure(first(), R"({"surface":"conversation","agent":4242})"), "Conversation is not active on this host")
      << "a position past the workspace list names no workspace";
}

TEST_F(RemoteDocuments, DiagnosticsHideTheSessionsKeysAndTheSecretsOwnersHoldFromTheVault) {
  write_settings(two_workspaces());
  open();
  // A provider that prints both secrets to its error output before it starts.
  const providers::Command command{
      "/bin/sh",
      {"-c", "echo 'printed: session-key-abcdef and vault-held-credential-9' >&2; exec /usr/bin/python3 " +
                 source("runtime/tests/fixture_acp_server.py") + " --mode kiro"}};
  auto agent = conversation_view::ChatAgent::start_acp_with_env(
      "Kiro 1", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro, command,
      (root / "project").string(), {});
  agent.id = base::AgentId(4242);
  app->fleet.chat_agents.push_back(std::move(agent));
  // The two secrets reach the application by different routes: this one through the table of
  // session keys, the next through a registration object. That object is a named local, so it
  // lasts until the end of the test and covers all the reads.
  app->account_upkeep.session_api_keys[1] = base::SecretText("session-key-abcdef");
  // As an owner registers a secret it loaded from the vault on its worker.
  const base::diag::ScopedSecret held("vault-held-credential-9");

  const auto diagnostics = [&]() -> std::string {
    const Value document = must_read(first(), R"({"surface":"diagnostics","agent":4242})");
    return std::string(document.at("diagnostics").as_string());
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The error output arrives some time after the start, so the document is read again until the
  // printed line shows up.
  while (std::chrono::steady_clock::now() < deadline && diagnostics().find("printed:") == std::string::npos)
    std::this_thread::sleep_for(10ms);
  const std::string text = diagnostics();
  EXPECT_NE(text.find("printed: [redacted] and [redacted]"), std::string::npos) << text;
  // Only the ends of the secrets are searched for, which would also catch a value that was cut
  // short instead of being replaced as a whole.
  EXPECT_EQ(text.find("abcdef"), std::string::npos) << text;
  EXPECT_EQ(text.find("credential-9"), std::string::npos) << text;
}

TEST_F(RemoteDocuments, AWebPageTabIsDescribedFromItsEntryAndATablessPluginIsRefused) {
  write_settings(two_workspaces());
  open();
  // The entry has an address but no program to run. The second one is a copy that still has its
  // tab but is disabled, and it is refused in the same words as a plugin that does not exist.
  storage::WorkspacePlugin page;
  page.id = 7;
  page.panel = true;
  page.url = "https://example.invalid/board";
  page.server.name = "board";
  storage::WorkspacePlugin off = page;
  off.id = 8;
  off.enabled = false;
  app->settings_for_tests().workspaces[0].plugins = {page, off};
  EXPECT_EQ(text_of(must_read(first(), R"({"surface":"plugin","plugin":7})")),
            R"({"busy":false,"error":"","name":"board","plugin":7,"revision":1,)"
            R"("view":{"blocks":[],"title":"board","url":"https://example.invalid/board"}})");
  EXPECT_EQ(failure(first(), R"({"surface":"plugin","plugin":8})"), "This plugin has no workspace tab");
  // Checked after the reads above, since it is the reading that would have started a plugin.
  EXPECT_EQ(app->plugins.panels().size(), 0u) << "a web page tab starts nothing";
  const Value connections = must_read(first(), R"({"surface":"connections"})");
  EXPECT_EQ(text_of(connections.at("connections")), "[]");
  EXPECT_EQ(text_of(connections.at("revisions")), "{}");
}


TEST_F(RemoteDocuments, ReadingAPluginTabStartsItsPluginAndGivesItsTerminalBlocksTerminals) {
  write_settings(two_workspaces());
  open();
  storage::WorkspacePlugin tab;
  tab.id = 9;
  tab.panel = true;
  tab.server = {"tabs", "/usr/bin/python3", {source("deskloom/tests/fixtures/plugins/panel_plugin.py"), "terminal"}, {}};
  app->settings_for_tests().workspaces[0].plugins = {tab};
  std::uint64_t terminal = 0;
  // The first read starts the plugin, and its view arrives some frames later. Until then the
  // identifier is absent or null, and the predicate asks again.
  ASSERT_TRUE(frames_until([&] {
    const Value document = must_read(first(), R"({"surface":"plugin","plugin":9})");
    const std::string text = text_of(document);
    const auto at = text.find("\"terminal_id\":");
    // The searched text is 14 characters long, so its end is where the value begins. Conversion
    // stops at the first character that is not a digit, so the rest of the document does no harm.
    if (at == std::string::npos || text.compare(at + 14, 4, "null") == 0) return false;
    terminal = std::stoull(text.substr(at + 14));
    return true;
  })) << "the plugin answered with its view and the block got its terminal";
  // The tab was read repeatedly while waiting, yet the block has one terminal: later reads find it
  // instead of opening another.
  EXPECT_EQ(app->plugins.terminals().size(), 1u);
  const Value shown =
      must_read(first(), R"({"surface":"terminal","agent":)" + std::to_string(terminal) + R"(,"scroll":0})");
  // The terminal is readable through the same surface as an agent's terminal. It is named after
  // its plugin, carries the plugin's identifier and has no room, as it sits at no desk.
  EXPECT_EQ(shown.at("name"), "tabs · echo");
  EXPECT_EQ(shown.at("plugin"), 9u);
  EXPECT_TRUE(shown.at("room").is_null());
  EXPECT_EQ(failure(second(), R"({"surface":"terminal","agent":)" + std::to_string(terminal) + R"(,"scroll":0})"),
            "Terminal no longer exists on this host")
      << "a plugin terminal of another workspace is not found";
}


// A tab that asks to be refreshed keeps being refreshed while only a viewer reads it: the reads
// count as the tab being shown, not as the plugin's last view.
TEST_F(RemoteDocuments, ATabThatRefreshesItselfKeepsRefreshingWhileAViewerReadsIt) {
  write_settings(two_workspaces());
  open();
  const std::filesystem::path log = root / "live.log";
  storage::WorkspacePlugin tab;
  tab.id = 9;
  tab.panel = true;
  tab.server = {"live", "/usr/bin/python3",
                {source("deskloom/tests/fixtures/plugins/panel_plugin.py"), "live", log.string()}, {}};
  app->settings_for_tests().workspaces[0].plugins = {tab};
  // If the desktop itself showed the tab, its own drawing could keep the refreshes going and the
  // test would prove nothing about the viewer's reads.
  ASSERT_EQ(app->shell_state.current_page, deskloom::page_office) << "the desktop does not show the tab";
  // The plugin is given this log as an argument, and each newline in it counts as one request.
  const auto requests = [&] {
    const std::string text = deskloom_test::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  // The first view, then the refreshes the view asks for, a second apart, while the reads go on.
  EXPECT_TRUE(frames_until([&] {
    // The read has to be inside the predicate: it is what keeps the tab counted as shown between
    // frames. Three requests mean the first view and two refreshes, so a plugin that was refreshed
    // just once would not pass.
    must_read(first(), R"({"surface":"plugin","plugin":9})");
    return requests() >= 3;
  }, 40s)) << deskloom_test::read_file(log);
}

TEST_F(RemoteDocuments, APendingPermissionIsOneApprovalRowWithAStableBinding) {
  write_settings(two_workspaces());
  open();
  conversation_view::ChatAgent& agent = push_acp_agent(4343, "permission");
  // The prompt is queued, not sent, and goes out while frames run. The server in this mode then
  // asks for a permission and waits for the answer, which keeps the request pending for the rest
  // of the test.
  agent.queued_prompt = "wait";
  // The connection is tested before its state is read, because it may not exist in the early
  // frames.
  ASSERT_TRUE(frames_until([&] { return agent.acp() && agent.acp()->state().permissions.size() == 1; }))
      << agent.activity_label() << " " << agent.error;
  const Value rows = must_read(first(), R"({"surface":"approvals","agent":4343})");
  ASSERT_EQ(rows.as_array().size(), 1u) << text_of(rows);
  const Value& row = rows.at(0);
  // The protocol allows both texts and numbers as request identifiers. Keeping the quotation marks
  // tells the text "1" from the number 1 when an answer names the request.
  EXPECT_EQ(row.at("request"), "\"perm-1\"") << "a text identifier keeps its quotation marks";
  EXPECT_EQ(row.at("title"), "Write a file");
  EXPECT_EQ(text_of(row.at("options")), R"([{"id":"yes","kind":"allow_once","name":"Yes"}])");
  EXPECT_FALSE(row.as_object().contains("questions"));
  EXPECT_EQ(row.at("binding").as_string().size(), 64u);
  // The document is built anew for this read, so an equal binding shows that it depends on the
  // pending request and not on when it was read.
  EXPECT_EQ(must_read(first(), R"({"surface":"approvals","agent":4343})").at(0).at("binding"), row.at("binding"))
      << "the same pending request keeps its binding";
  // The count in the notifications has to agree with the single row of the approvals document,
  // since a viewer learns from the first that the second is worth reading.
  EXPECT_EQ(must_read(first(), R"({"surface":"notifications"})").at("agents").at(0).at("approvals"), 1u);
}

}  // namespace

}  // namespace remote_documents_test
