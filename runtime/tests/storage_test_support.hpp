/*
 * Builds in-memory settings documents for tests to alter and validate, locates fixture files in
 * the source tree, and turns a document into its compact text. The builders depend on order:
 * workspaces must be in the document first, because a conversation copies its identities from the
 * workspace list at the positions it is given.
 */
#pragma once
// Documents shared by the settings tests: a small valid document with one of every record, and
// helpers to read fixtures and compare documents by their canonical text.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <filesystem>
#include <string>

#include "file_test_support.hpp"
#include "storage/settings.hpp"

namespace storage_test {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(build_paths::source_dir()) / "runtime/tests/fixtures/settings" / name;
}

using file_test::read_file;
using file_test::write_file;

inline std::string compact(const storage::Settings& settings) {
  // A failed conversion marks the test as failed without stopping it, and the caller then gets an
  // empty string.
  auto text = settings.to_compact();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

inline storage::Workspace workspace(std::uint64_t id, std::string name, std::vector<std::uint64_t> rooms) {
  storage::Workspace w;
  w.id = base::WorkspaceId(id);
  w.name = std::move(name);
  // Built from w.name because name has already been moved from.
  w.directory = "/projects/" + w.name;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    w.groups.push_back("Room " + std::to_string(i));
    // Room names, identities and seat counts are parallel lists, so each room adds one entry to
    // all three.
    w.group_ids.emplace_back(rooms[i]);
    w.seats.push_back(4);
  }
  return w;
}

inline storage::ConversationProfile conversation(const storage::Settings& s, std::uint64_t agent, std::size_t ws,
                                                 std::size_t group, std::string name = "Builder") {
  storage::ConversationProfile c;
  c.agent_id = base::AgentId(agent);
  c.workspace = ws;
  c.group = group;
  // Identities are looked up by position with no bounds check, so ws and group must already exist
  // in s.
  c.workspace_id = s.workspaces[ws].id;
  c.group_id = s.workspaces[ws].group_ids[group];
  c.name = std::move(name);
  c.thread_id = "thread-" + std::to_string(agent);
  c.runtime.model = "gpt-5";
  c.runtime.restore = true;
  return c;
}

// Two workspaces (ids 1 and 10, rooms 2,3 and 11,12), one saved terminal, one saved conversation,
// one task, one account, one recent session, one published binding; counter at 30.
inline storage::Settings small_document() {
  storage::Settings s;
  s.restore_agents = true;
  s.next_identity = 30;
  s.workspaces.push_back(workspace(1, "Alpha", {2, 3}));
  s.workspaces.push_back(workspace(10, "Beta", {11, 12}));
  storage::LaunchProfile terminal;
  terminal.id = 20;
  terminal.name = "shell";
  // Workspace and group are positions, not identities: here they mean Beta and its second room,
  // identity 12.
  terminal.workspace = 1;
  terminal.group = 1;
  terminal.executable = "/bin/sh";
  s.profiles.push_back(terminal);
  s.conversations.push_back(conversation(s, 21, 0, 1));
  storage::Task task;
  task.id = 1;
  task.workspace = 0;
  task.title = "Write the parser";
  task.assignee = "Builder";
  // This is the agent of the conversation added above; an assignee identity that matches no
  // conversation is refused.
  task.assignee_id = 21;
  s.tasks.push_back(task);
  s.accounts.push_back({false, 7, "Work", storage::StructuredProvider::Codex});
  storage::ProviderSessionRecord session;
  session.session_id = "thread-21";
  session.label = "Builder";
  session.workspace_id = base::WorkspaceId(1);
  s.session_history.push_back(session);
  storage::RemoteWorkspaceBinding binding;
  binding.local_workspace_id = base::WorkspaceId(10);
  binding.remote_workspace_id = "remote-a";
  binding.registration_revision = 3;
  binding.state = storage::RemoteBindingState::Published;
  // The map key has to equal the binding's own local_workspace_id, or validation refuses the
  // document.
  s.remote_workspace_bindings[base::WorkspaceId(10)] = binding;
  return s;
}

}  // namespace storage_test
