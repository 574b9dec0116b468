/*
 * Checks Settings::validate with a table of small edits, each applied to a fresh copy of one valid
 * document, and compares any refusal text in full. Limits are mostly tested in pairs, the largest
 * accepted value and the first refused one. A second test breaks several rules in one document and
 * pins which refusal is reported, so the order of the checks inside validate is part of the tested
 * behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "storage/settings.hpp"
#include "storage_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace storage_validation_test {

namespace {

using storage::Settings;
using storage_test::small_document;

// These are the complete texts validate must return, so rewording a message there means changing
// it here too. One text can cover several conditions: a case that expects kRooms, for example,
// does not show whether the seats, the names or the identities were refused.
const std::string kHistory = "Invalid recent provider-session references";
const std::string kAccounts = "Invalid provider account metadata";
const std::string kRecovery = "Invalid conversation recovery metadata";
const std::string kPlacement = "Invalid room placement";
const std::string kPluginCount = "Each workspace supports up to 32 plugins";
const std::string kPluginUnique = "Plugin ids and names must be unique within a workspace";
const std::string kLimits = "Unsupported settings version, identity counter, or workspace/profile limit exceeded";
const std::string kBindingLimit = "Remote workspace binding limit exceeded";
const std::string kBindingMissing = "Remote binding references a missing local workspace";
const std::string kBindingInvalid = "remote binding metadata is invalid";
const std::string kBindingDuplicated = "Remote workspace binding is duplicated";
// The dash in the seat range is a non-ASCII character and has to match the validator's text byte
// for byte.
const std::string kRooms = "Workspace rooms require names and 1–128 seats (64 rooms maximum)";
const std::string kNames = "Workspace names must be unique";
const std::string kTerminals = "Invalid saved agent configuration";
const std::string kConversations = "Invalid saved conversations";
const std::string kTasks = "Invalid task board or task limit exceeded";
const std::string kCounter = "Identity counter must be greater than every committed ID";

// The name goes through the plugin's own check, which takes lower-case letters, digits, - and _;
// one case passes "Bad" to trigger that refusal.
storage::WorkspacePlugin plugin(std::uint64_t id, std::string name) {
  storage::WorkspacePlugin p;
  p.id = id;
  p.server.name = std::move(name);
  p.server.command = "node";
  return p;
}

// Adds workspaces until there are `count`, each with one room, identities from 1000 up.
void grow_workspaces(Settings& s, std::size_t count) {
  // Each new workspace uses two identities, an even one for itself and the next odd one for its
  // room. Growing the small document from 2 to 128 adds 126 workspaces, numbered 1000 to 1250,
  // with the last room at 1251.
  std::uint64_t next = 1000;
  while (s.workspaces.size() < count) {
    s.workspaces.push_back(storage_test::workspace(next, "W" + std::to_string(next), {next + 1}));
    next += 2;
  }
  // The counter has to stay above every workspace and room identity, or the counter rule would
  // refuse the document. After growth to 128, next is 1252 and the counter becomes 1262.
  s.next_identity = next + 10;
}

// Sets only the local workspace and leaves the other fields at their defaults. The caller picks
// the map key separately, which lets a case file the binding under the wrong workspace.
storage::RemoteWorkspaceBinding pending(std::uint64_t workspace) {
  storage::RemoteWorkspaceBinding b;
  b.local_workspace_id = base::WorkspaceId(workspace);
  return b;
}

// One edit and its outcome. The edit receives a fresh small document, so it may rely on that
// document's positions and identities but not on any other case.
struct Case {
  const char* name;
  std::function<void(Settings&)> change;
  std::string expected;  // empty: the document passes
};

// Entries follow the numbered rules. An edit that must pass has to keep the whole document valid,
// which is why some of them also raise the counter; an edit that must fail has to avoid breaking a
// rule that is checked earlier, or the wrong text comes back.
std::vector<Case> cases() {
  // Several entries turn on the difference between position and identity. Room frames are keyed by
  // position: key 2 is refused in the first workspace, which has positions 0 and 1, even though
  // one of its rooms has identity 2. The frame height that is not a number matters because every
  // ordered comparison with it is false, so a plain "less than 250" test would let it through.
  return {
      // Rule 1: recent provider sessions.
      {"64 recent sessions", [](Settings& s) { s.session_history.resize(64, s.session_history[0]); }, ""},
      {"65 recent sessions", [](Settings& s) { s.session_history.resize(65, s.session_history[0]); }, kHistory},
      {"session id of spaces", [](Settings& s) { s.session_history[0].session_id = "   "; }, kHistory},
      {"session id 4096 bytes", [](Settings& s) { s.session_history[0].session_id.assign(4096, 's'); }, ""},
      {"session id 4097 bytes", [](Settings& s) { s.session_history[0].session_id.assign(4097, 's'); }, kHistory},
      {"label 200 bytes", [](Settings& s) { s.session_history[0].label.assign(200, 'l'); }, ""},
      {"label 201 bytes", [](Settings& s) { s.session_history[0].label.assign(201, 'l'); }, kHistory},
      {"session model 512 bytes", [](Settings& s) { s.session_history[0].model.assign(512, 'm'); }, ""},
      {"session model 513 bytes", [](Settings& s) { s.session_history[0].model.assign(513, 'm'); }, kHistory},
      {"effort 128 bytes", [](Settings& s) { s.session_history[0].reasoning_effort.assign(128, 'e'); }, ""},
      {"effort 129 bytes", [](Settings& s) { s.session_history[0].reasoning_effort.assign(129, 'e'); }, kHistory},
      {"rollout 8192 bytes", [](Settings& s) { s.session_history[0].rollout_path = std::string(8192, 'r'); }, ""},
      {"rollout 8193 bytes", [](Settings& s) { s.session_history[0].rollout_path = std::string(8193, 'r'); },
       kHistory},
      // Rule 2: accounts.
      {"32 accounts",
       [](Settings& s) {
         // The document already holds account 7, so this adds 31 more, with ids 100 to 130. They
         // pass with the counter still at 30, so account ids are not measured against it.
         for (std::uint64_t id = 100; s.accounts.size() < 32; ++id) s.accounts.push_back({true, id, "A", {}});
       },
       ""},
      {"33 accounts",
       [](Settings& s) {
         // Adds ids 100 to 131, all distinct and nonzero, so that the count is the only thing
         // wrong.
         for (std::uint64_t id = 100; s.accounts.size() < 33; ++id) s.accounts.push_back({true, id, "A", {}});
       },
       kAccounts},
      {"account id 0", [](Settings& s) { s.accounts[0].id = 0; }, kAccounts},
      {"repeated account id", [](Settings& s) { s.accounts.push_back(s.accounts[0]); }, kAccounts},
      {"account name 320 bytes", [](Settings& s) { s.accounts[0].name.assign(320, 'n'); }, ""},
      {"account name 321 bytes", [](Settings& s) { s.accounts[0].name.assign(321, 'n'); }, kAccounts},
      {"blank account name", [](Settings& s) { s.accounts[0].name = "\t "; }, kAccounts},
      // Rule 3: recovery metadata of saved conversations.
      {"conversation model 512", [](Settings& s) { s.conversations[0].runtime.model.assign(512, 'm'); }, ""},
      {"conversation model 513", [](Settings& s) { s.conversations[0].runtime.model.assign(513, 'm'); }, kRecovery},
      {"handoff 32768", [](Settings& s) { s.conversations[0].runtime.switch_.handoff.assign(32768, 'h'); }, ""},
      {"handoff 32769", [](Settings& s) { s.conversations[0].runtime.switch_.handoff.assign(32769, 'h'); },
       kRecovery},
      {"32 eligible", [](Settings& s) { s.conversations[0].runtime.switch_.eligible.assign(32, 7); }, ""},
      {"33 eligible", [](Settings& s) { s.conversations[0].runtime.switch_.eligible.assign(33, 7); }, kRecovery},
      {"32 attempted", [](Settings& s) { s.conversations[0].runtime.switch_.attempted.assign(32, 7); }, ""},
      {"33 attempted", [](Settings& s) { s.conversations[0].runtime.switch_.attempted.assign(33, 7); }, kRecovery},
      // Rule 4: room frames and plugins.
      {"frame at the bounds",
       [](Settings& s) { s.workspaces[0].room_frames[1] = {-100000.0F, 100000.0F, 300.0F, 250.0F}; }, ""},
      {"frame width 299.5", [](Settings& s) { s.workspaces[0].room_frames[0] = {0, 0, 299.5F, 250}; }, kPlacement},
      {"frame height not a number",
       [](Settings& s) { s.workspaces[0].room_frames[0] = {0, 0, 300, std::nanf("")}; }, kPlacement},
      {"frame x past the bound", [](Settings& s) { s.workspaces[0].room_frames[0] = {-100000.1F, 0, 300, 250}; },
       kPlacement},
      {"frame width past the bound", [](Settings& s) { s.workspaces[0].room_frames[0] = {0, 0, 100001, 250}; },
       kPlacement},
      {"frame under a missing room", [](Settings& s) { s.workspaces[0].room_frames[2] = {0, 0, 300, 250}; },
       kPlacement},
      {"32 plugins",
       [](Settings& s) {
         // Plugin ids 1 to 32 overlap workspace and room identities, and the last ones exceed the
         // counter of 30, yet the document passes: plugin ids are a separate numbering within each
         // workspace.
         for (std::uint64_t i = 1; i <= 32; ++i) s.workspaces[0].plugins.push_back(plugin(i, "p" + std::to_string(i)));
       },
       ""},
      {"33 plugins",
       [](Settings& s) {
         // Ids and names are all distinct, so the refusal can only come from the count.
         for (std::uint64_t i = 1; i <= 33; ++i) s.workspaces[0].plugins.push_back(plugin(i, "p" + std::to_string(i)));
       },
       kPluginCount},
      {"plugin failing its own check", [](Settings& s) { s.workspaces[0].plugins.push_back(plugin(1, "Bad")); },
       "Invalid plugin: Plugin names use lower-case letters, digits, - and _"},
      {"plugin id 0", [](Settings& s) { s.workspaces[0].plugins.push_back(plugin(0, "a")); }, kPluginUnique},
      {"repeated plugin id",
       [](Settings& s) {
         // The names differ, so the shared id alone causes the refusal.
         s.workspaces[0].plugins.push_back(plugin(5, "a"));
         s.workspaces[0].plugins.push_back(plugin(5, "b"));
       },
       kPluginUnique},
      {"repeated plugin name",
       [](Settings& s) {
         // Here the ids differ and the shared name alone causes the refusal.
         s.workspaces[0].plugins.push_back(plugin(5, "a"));
         s.workspaces[0].plugins.push_back(plugin(6, "a"));
       },
       kPluginUnique},
      {"same plugin name and id in two workspaces",
       [](Settings& s) {
         s.workspaces[0].plugins.push_back(plugin(5, "a"));
         s.workspaces[1].plugins.push_back(plugin(5, "a"));
       },
       ""},
      // Rule 5: version, counter and list limits.
      {"version 2", [](Settings& s) { s.version = 2; }, kLimits},
      {"counter 0", [](Settings& s) { s.next_identity = 0; }, kLimits},
      {"no workspaces",
       [](Settings& s) {
         // Records that point at a workspace go as well, so no dangling position or binding is
         // left beside the empty list.
         s.workspaces.clear();
         s.profiles.clear();
         s.conversations.clear();
         s.tasks.clear();
         s.remote_workspace_bindings.clear();
       },
       kLimits},
      {"128 workspaces", [](Settings& s) { grow_workspaces(s, 128); }, ""},
      {"129 workspaces", [](Settings& s) { grow_workspaces(s, 129); }, kLimits},
      {"64 saved terminals", [](Settings& s) { s.profiles.resize(64, s.profiles[0]); }, ""},
      {"65 saved terminals", [](Settings& s) { s.profiles.resize(65, s.profiles[0]); }, kLimits},
      // Rules 6 and 7: remote bindings.
      {"128 bindings",
       [](Settings& s) {
         // 128 is the workspace limit too, so this gives every workspace one binding. They all
         // carry the same default remote workspace id and still pass, so unset remote ids do not
         // count as duplicates.
         grow_workspaces(s, 128);
         s.remote_workspace_bindings.clear();
         for (const auto& w : s.workspaces) s.remote_workspace_bindings[w.id] = pending(w.id.value);
       },
       ""},
      {"129 bindings",
       [](Settings& s) {
         grow_workspaces(s, 128);
         s.remote_workspace_bindings.clear();
         for (const auto& w : s.workspaces) s.remote_workspace_bindings[w.id] = pending(w.id.value);
         // With workspaces capped at 128, a 129th binding has to name one that does not exist. The
         // expected text is the limit, not the missing workspace, so the size must be checked
         // before the lookup.
         s.remote_workspace_bindings[base::WorkspaceId(99999)] = pending(99999);
       },
       kBindingLimit},
      {"binding of a missing workspace",
       [](Settings& s) { s.remote_workspace_bindings[base::WorkspaceId(5)] = pending(5); }, kBindingMissing},
      {"binding filed under another workspace",
       [](Settings& s) { s.remote_workspace_bindings[base::WorkspaceId(1)] = pending(10); }, kBindingInvalid},
      {"duplicated published binding",
       [](Settings& s) {
         // Takes a copy of the only binding, the published one of workspace 10, so the edits below
         // leave the original as it is.
         auto copy = s.remote_workspace_bindings.begin()->second;
         // Has to match the new key; otherwise the refusal would be for invalid metadata instead
         // of duplication.
         copy.local_workspace_id = base::WorkspaceId(1);
         s.remote_workspace_bindings[base::WorkspaceId(1)] = copy;
       },
       kBindingDuplicated},
      {"published and conflict share a remote workspace",
       [](Settings& s) {
         auto copy = s.remote_workspace_bindings.begin()->second;
         copy.local_workspace_id = base::WorkspaceId(1);
         // Both bindings still name remote-a, but only one is now published. That is accepted,
         // whereas two published ones are not.
         copy.state = storage::RemoteBindingState::Conflict;
         copy.issue = storage::RemoteBindingIssue::DuplicateRemoteWorkspace;
         s.remote_workspace_bindings[base::WorkspaceId(1)] = copy;
       },
       ""},
      // Rule 8: workspaces and rooms.
      {"workspace id 0", [](Settings& s) { s.workspaces[0].id = base::WorkspaceId(0); }, kRooms},
      {"workspace id equal to a room of another",
       [](Settings& s) { s.workspaces[0].id = base::WorkspaceId(11); }, kRooms},
      {"blank workspace name", [](Settings& s) { s.workspaces[0].name = " "; }, kRooms},
      {"blank room name", [](Settings& s) { s.workspaces[0].groups[0] = "\u3000"; }, kRooms},
      {"64 rooms",
       [](Settings& s) {
         auto& w = s.workspaces[1];
         // Beta starts with 2 rooms, so 62 are added, with identities 500 to 561. The three lists
         // grow together because a shorter identity or seat list is itself refused.
         for (std::uint64_t id = 500; w.groups.size() < 64; ++id) {
           w.groups.push_back("R");
           w.group_ids.emplace_back(id);
           w.seats.push_back(1);
         }
         // Lifts the counter above the new room identities; at 30 the document would break the
         // counter rule.
         s.next_identity = 600;
       },
       ""},
      {"65 rooms",
       [](Settings& s) {
         auto& w = s.workspaces[1];
         // Adds 63 rooms, identities 500 to 562, so Beta ends one room over the limit.
         for (std::uint64_t id = 500; w.groups.size() < 65; ++id) {
           w.groups.push_back("R");
           w.group_ids.emplace_back(id);
           w.seats.push_back(1);
         }
         s.next_identity = 600;
       },
       kRooms},
      {"room identities shorter than rooms", [](Settings& s) { s.workspaces[1].group_ids.pop_back(); }, kRooms},
      {"desk counts shorter than rooms", [](Settings& s) { s.workspaces[1].seats.pop_back(); }, kRooms},
      {"128 desks", [](Settings& s) { s.workspaces[0].seats[0] = 128; }, ""},
      {"129 desks", [](Settings& s) { s.workspaces[0].seats[0] = 129; }, kRooms},
      {"0 desks", [](Settings& s) { s.workspaces[0].seats[0] = 0; }, kRooms},
      {"names differing in case", [](Settings& s) { s.workspaces[1].name = "alpha"; }, ""},
      {"repeated workspace name", [](Settings& s) { s.workspaces[1].name = "Alpha"; }, kNames},
      // Rule 9: saved terminals.
      {"blank terminal name", [](Settings& s) { s.profiles[0].name = ""; }, kTerminals},
      {"executable of three spaces", [](Settings& s) { s.profiles[0].executable = "   "; }, kTerminals},
      {"256 arguments", [](Settings& s) { s.profiles[0].args.assign(256, "-v"); }, ""},
      {"257 arguments", [](Settings& s) { s.profiles[0].args.assign(257, "-v"); }, kTerminals},
      {"terminal workspace past the end", [](Settings& s) { s.profiles[0].workspace = 2; }, kTerminals},
      {"terminal room past the end", [](Settings& s) { s.profiles[0].group = 2; }, kTerminals},
      {"two terminals with one id", [](Settings& s) { s.profiles.push_back(s.profiles[0]); }, ""},
      // Rule 10: saved conversations.
      {"64 conversations",
       [](Settings& s) {
         // One conversation exists, so 63 are added, with agents 100 to 162, all named Builder and
         // all in Beta's first room. That room has 4 seats, so the passing result also shows that
         // neither repeated names nor the seat count limits conversations.
         for (std::uint64_t id = 100; s.conversations.size() < 64; ++id)
           s.conversations.push_back(storage_test::conversation(s, id, 1, 0));
         // Agent identities are held to the counter, so it has to rise above 162.
         s.next_identity = 200;
       },
       ""},
      {"65 conversations",
       [](Settings& s) {
         // Agents 100 to 163 bring the list to 65, each valid on its own.
         for (std::uint64_t id = 100; s.conversations.size() < 65; ++id)
           s.conversations.push_back(storage_test::conversation(s, id, 1, 0));
         s.next_identity = 200;
       },
       kConversations},
      {"blank conversation name", [](Settings& s) { s.conversations[0].name = "  "; }, kConversations},
      {"thread id 200 bytes", [](Settings& s) { s.conversations[0].thread_id.assign(200, 't'); }, ""},
      {"thread id 201 bytes", [](Settings& s) { s.conversations[0].thread_id.assign(201, 't'); }, kConversations},
      {"empty thread id", [](Settings& s) { s.conversations[0].thread_id.clear(); }, ""},
      {"agent id 0", [](Settings& s) { s.conversations[0].agent_id = base::AgentId(0); }, kConversations},
      {"agent id equal to a room", [](Settings& s) { s.conversations[0].agent_id = base::AgentId(11); },
       kConversations},
      {"conversation workspace past the end", [](Settings& s) { s.conversations[0].workspace = 2; },
       kConversations},
      {"conversation room past the end", [](Settings& s) { s.conversations[0].group = 2; }, kConversations},
      {"workspace identity not that of its position",
       [](Settings& s) { s.conversations[0].workspace_id = base::WorkspaceId(10); }, kConversations},
      {"room identity not that of its position",
       [](Settings& s) { s.conversations[0].group_id = base::GroupId(2); }, kConversations},
      // Rule 11: the task board.
      {"500 tasks", [](Settings& s) { s.tasks.resize(500, s.tasks[0]); }, ""},
      {"501 tasks", [](Settings& s) { s.tasks.resize(501, s.tasks[0]); }, kTasks},
      {"task workspace past the end", [](Settings& s) { s.tasks[0].workspace = 2; }, kTasks},
      {"title of two spaces", [](Settings& s) { s.tasks[0].title = "  "; }, kTasks},
      {"title 200 bytes with spaces", [](Settings& s) { s.tasks[0].title = " " + std::string(198, 't') + " "; }, ""},
      {"title 201 bytes", [](Settings& s) { s.tasks[0].title.assign(201, 't'); }, kTasks},
      {"description 16384 bytes", [](Settings& s) { s.tasks[0].description.assign(16384, 'd'); }, ""},
      {"description 16385 bytes", [](Settings& s) { s.tasks[0].description.assign(16385, 'd'); }, kTasks},
      {"assignee id of no conversation", [](Settings& s) { s.tasks[0].assignee_id = 99; }, kTasks},
      {"assignee text without id", [](Settings& s) {
         // No conversation has this name. Without an identity the text is accepted as it stands,
         // while an identity of no conversation is refused.
         s.tasks[0].assignee = "Nobody";
         s.tasks[0].assignee_id.reset();
       }, ""},
      // Rule 12: the identity counter.
      {"counter one above the largest identity", [](Settings& s) { s.next_identity = 22; }, ""},
      {"counter equal to the largest identity", [](Settings& s) { s.next_identity = 21; }, kCounter},
      {"counter below a terminal and a plugin identity",
       [](Settings& s) {
         // The largest identity that counts is agent 21, so 22 is the smallest counter accepted.
         // Terminal 500 and plugin 600 lie far above it and the document still passes, so neither
         // kind is held to the counter.
         s.next_identity = 22;
         s.profiles[0].id = 500;
         s.workspaces[0].plugins.push_back(plugin(600, "a"));
       },
       ""},
  };
}

TEST(StorageValidation, EachRuleAtItsLimitAndJustPast) {
  // If the starting document were itself refused, every case below would mislead, so the test
  // stops here. The streamed error is evaluated only when the assertion fails.
  ASSERT_TRUE(small_document().validate()) << small_document().validate().error();
  for (const Case& c : cases()) {
    // Built anew for each case so that edits cannot add up.
    Settings s = small_document();
    c.change(s);
    auto result = s.validate();
    if (c.expected.empty()) {
      // These checks do not stop the test, so one run reports every failing case by name.
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      EXPECT_FALSE(result) << c.name;
      // The error is read only when there is one; an unexpected pass has already been reported
      // above.
      if (!result) {
        EXPECT_EQ(result.error(), c.expected) << c.name;
      }
    }
  }
}

// Each document breaks at least two rules, and the expected text belongs to the one checked first.
// Reordering the checks in validate can fail this test even when every rule still works alone.
TEST(StorageValidation, TheFirstBrokenRuleInOrderNamesTheRefusal) {
  struct Pair {
    std::function<void(Settings&)> change;
    std::string expected;
  };
  const std::vector<Pair> pairs = {
      {[](Settings& s) {
         // The version belongs to the later limits rule, so the undersized 10 by 10 frame is
         // reported first.
         s.version = 2;
         s.workspaces[0].room_frames[0] = {0, 0, 10, 10};
       },
       kPlacement},
      {[](Settings& s) {
         // The plugin count is also checked ahead of the version.
         s.version = 2;
         for (std::uint64_t i = 1; i <= 33; ++i) s.workspaces[0].plugins.push_back(plugin(i, "p" + std::to_string(i)));
       },
       kPluginCount},
      {[](Settings& s) {
         // Three faults at once: the counter, a task title and a recent session. The session wins,
         // as history is the first rule.
         s.next_identity = 1;
         s.tasks[0].title = "";
         s.session_history[0].session_id = "";
       },
       kHistory},
      {[](Settings& s) {
         // The value 1 gets past the limits rule, which refuses 0, and fails only at the final
         // counter check. The blank title is therefore reported first.
         s.next_identity = 1;
         s.tasks[0].title = "";
       },
       kTasks},
      {[](Settings& s) {
         // Repeated workspace names are found before saved terminals are examined, so the empty
         // executable goes unreported.
         s.workspaces[1].name = "Alpha";
         s.profiles[0].executable = "";
       },
       kNames},
  };
  for (const Pair& pair : pairs) {
    Settings s = small_document();
    pair.change(s);
    auto result = s.validate();
    // Stops the whole test if a document passes, since the next line needs an error to read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), pair.expected);
  }
}

}  // namespace

}  // namespace storage_validation_test
