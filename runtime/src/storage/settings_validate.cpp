// The whole-document validation. The rules run in a fixed order and the first broken rule names
// the refusal, so a document that breaks several always gets the same sentence.

#include <set>

#include "base/text.hpp"
#include "storage/settings.hpp"

namespace storage {

namespace {

using base::text::is_blank;

// An empty history is valid, and a rollout path is checked only when present. The sizes are bytes,
// not characters.
bool session_history_valid(const std::vector<ProviderSessionRecord>& history) {
  if (history.size() > max_session_history) return false;
  for (const ProviderSessionRecord& record : history) {
    if (is_blank(record.session_id) || record.session_id.size() > 4096 || record.label.size() > 200 ||
        record.model.size() > 512 || record.reasoning_effort.size() > 128 ||
        (record.rollout_path && record.rollout_path->size() > 8192)) {
      return false;
    }
  }
  return true;
}

// Account identities are compared only with each other here; they do not enter the `taken` set
// that workspaces, rooms and conversations share.
bool accounts_valid(const std::vector<accounts::ProviderAccount>& list) {
  if (list.size() > 32) return false;
  std::set<std::uint64_t> seen;
  for (const accounts::ProviderAccount& account : list) {
    if (account.id == 0 || !seen.insert(account.id).second) return false;
    if (is_blank(account.name) || account.name.size() > 320) return false;
  }
  return true;
}

// Only sizes are bounded, so empty values pass. The contents are not examined.
bool recovery_metadata_valid(const std::vector<ConversationProfile>& conversations) {
  for (const ConversationProfile& conversation : conversations) {
    const ConversationRuntime& runtime = conversation.runtime;
    if (runtime.model.size() > max_model_bytes || runtime.switch_.handoff.size() > max_handoff_bytes ||
        runtime.switch_.eligible.size() > max_switch_accounts ||
        runtime.switch_.attempted.size() > max_switch_accounts) {
      return false;
    }
  }
  return true;
}

// Returns its own sentences, unlike the yes-or-no helpers around it, whose sentence comes from
// `validate`. It runs before the room lists are checked, so it relies on nothing but the length of
// `groups`.
base::Status workspace_placement_and_plugins(const Workspace& workspace) {
  // The key is a room position, which is why removing a room has to renumber the frames. A room
  // without a frame is valid.
  for (const auto& [room, frame] : workspace.room_frames) {
    if (room >= workspace.groups.size() || !room_frame_valid(frame)) return base::fail("Invalid room placement");
  }
  if (workspace.plugins.size() > 32) return base::fail("Each workspace supports up to 32 plugins");
  // Both sets are made anew for each workspace, so two workspaces may hold plugins with the same
  // identity or name.
  std::set<std::uint64_t> ids;
  std::set<std::string_view> names;
  for (const WorkspacePlugin& plugin : workspace.plugins) {
    if (auto valid = plugin.validate(); !valid) return base::failf("Invalid plugin: {}", valid.error());
    if (plugin.id == 0 || !ids.insert(plugin.id).second || !names.insert(plugin.server.name).second) {
      return base::fail("Plugin ids and names must be unique within a workspace");
    }
  }
  return base::ok();
}

// Adds the workspace's identity and room identities to `taken`.
bool workspace_rooms_valid(const Workspace& workspace, std::set<std::uint64_t>& taken) {
  // The insert fails when the number is already held by this or an earlier workspace or by one of
  // their rooms, so a workspace and a room cannot share one.
  if (workspace.id.is_none() || !taken.insert(workspace.id.value).second) return false;
  if (is_blank(workspace.name)) return false;
  if (workspace.groups.empty() || workspace.groups.size() > 64) return false;
  for (const std::string& room : workspace.groups) {
    if (is_blank(room)) return false;
  }
  // Equal lengths let one position address a room's name, identity and desk count.
  if (workspace.group_ids.size() != workspace.groups.size()) return false;
  for (base::GroupId room : workspace.group_ids) {
    if (room.is_none() || !taken.insert(room.value).second) return false;
  }
  if (workspace.seats.size() != workspace.groups.size()) return false;
  for (std::uint64_t seats : workspace.seats) {
    if (seats < 1 || seats > 128) return false;
  }
  return true;
}

bool launch_profiles_valid(const Settings& settings) {
  for (const LaunchProfile& profile : settings.profiles) {
    if (is_blank(profile.name) || is_blank(profile.executable) || profile.args.size() > max_launch_args) return false;
    // The workspace position must be checked before the next line uses it as an index.
    if (profile.workspace >= settings.workspaces.size()) return false;
    if (profile.group >= settings.workspaces[profile.workspace].groups.size()) return false;
  }
  return true;
}

// `taken` arrives holding the workspace and room identities, so an agent with the number of a room
// is refused. The agents' own identities are added for the counter check at the end of `validate`.
bool conversations_valid(const Settings& settings, std::set<std::uint64_t>& taken) {
  if (settings.conversations.size() > max_conversations) return false;
  for (const ConversationProfile& conversation : settings.conversations) {
    if (is_blank(conversation.name) || conversation.thread_id.size() > max_thread_id_bytes) return false;
    if (conversation.agent_id.is_none() || !taken.insert(conversation.agent_id.value).second) return false;
    if (conversation.workspace >= settings.workspaces.size()) return false;
    const Workspace& workspace = settings.workspaces[conversation.workspace];
    if (conversation.group >= workspace.groups.size()) return false;
    // Position and identity must name the same place. In a workspace with room identities 7 and 9,
    // a conversation at position 1 has to carry 9, so code that shifts positions must keep the two
    // in step.
    if (conversation.workspace_id != workspace.id) return false;
    if (conversation.group >= workspace.group_ids.size()) return false;
    if (conversation.group_id != workspace.group_ids[conversation.group]) return false;
  }
  return true;
}

bool tasks_valid(const Settings& settings) {
  if (settings.tasks.size() > max_tasks) return false;
  std::set<std::uint64_t> agents;
  for (const ConversationProfile& conversation : settings.conversations) agents.insert(conversation.agent_id.value);
  for (const Task& task : settings.tasks) {
    if (task.workspace >= settings.workspaces.size()) return false;
    if (is_blank(task.title) || task.title.size() > max_task_title_bytes) return false;
    if (task.description.size() > max_task_description_bytes) return false;
    // A task may name an assignee without an identity. An identity that is present must belong to
    // a stored conversation, though not necessarily one in the task's workspace.
    if (task.assignee_id && !agents.contains(*task.assignee_id)) return false;
  }
  return true;
}

}  // namespace

base::Status Settings::validate() const {
  if (!session_history_valid(session_history)) return base::fail("Invalid recent provider-session references");
  if (!accounts_valid(accounts)) return base::fail("Invalid provider account metadata");
  if (!recovery_metadata_valid(conversations)) return base::fail("Invalid conversation recovery metadata");
  for (const Workspace& workspace : workspaces) {
    if (auto placed = workspace_placement_and_plugins(workspace); !placed) return placed;
  }
  if (version != 1 || next_identity == 0 || workspaces.empty() || workspaces.size() > 128 || profiles.size() > 64) {
    return base::fail("Unsupported settings version, identity counter, or workspace/profile limit exceeded");
  }
  if (remote_workspace_bindings.size() > max_remote_bindings) {
    return base::fail("Remote workspace binding limit exceeded");
  }
  std::set<std::uint64_t> workspace_ids;
  for (const Workspace& workspace : workspaces) workspace_ids.insert(workspace.id.value);
  std::set<std::string_view> published;
  for (const auto& [key, binding] : remote_workspace_bindings) {
    // Removing a workspace must therefore remove its binding in the same change.
    if (!workspace_ids.contains(key.value)) return base::fail("Remote binding references a missing local workspace");
    if (auto consistent = binding.validate_for(key); !consistent) return base::fail(consistent.error().text());
    // Bindings in conflict stay out of the duplicate check, so several that
    // `migrate_remote_bindings` marked for one remote workspace are not refused here.
    bool listed = binding.state == RemoteBindingState::Published || binding.state == RemoteBindingState::Unpublished;
    if (listed && binding.remote_workspace_id && !published.insert(*binding.remote_workspace_id).second) {
      return base::fail("Remote workspace binding is duplicated");
    }
  }
  // One set runs through the workspace and conversation checks, which makes those identities
  // unique across kinds and collects them for the last rule.
  std::set<std::uint64_t> taken;
  std::set<std::string_view> names;
  for (const Workspace& workspace : workspaces) {
    if (!workspace_rooms_valid(workspace, taken)) {
      return base::fail("Workspace rooms require names and 1–128 seats (64 rooms maximum)");
    }
    // Compares the exact bytes: "Main" and "main" may both exist as workspaces, whereas `add_room`
    // treats such room names as equal.
    if (!names.insert(workspace.name).second) return base::fail("Workspace names must be unique");
  }
  if (!launch_profiles_valid(*this)) return base::fail("Invalid saved agent configuration");
  if (!conversations_valid(*this, taken)) return base::fail("Invalid saved conversations");
  if (!tasks_valid(*this)) return base::fail("Invalid task board or task limit exceeded");
  // The set is ordered, so its last element is the largest identity: with 41 as the largest, the
  // counter must be at least 42. The check stands after the conversations because the set is
  // complete only then.
  if (!taken.empty() && next_identity <= *taken.rbegin()) {
    return base::fail("Identity counter must be greater than every committed ID");
  }
  return base::ok();
}

}  // namespace storage
