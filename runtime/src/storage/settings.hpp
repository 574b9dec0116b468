#pragma once
// The settings document "workspaces.json": everything of the user that lives between runs, apart
// from the manager state, plans, credentials and a few per-subsystem files. The user-interface
// thread owns the one live value; room and workspace changes are made whole or not at all, and
// every save validates the document before it replaces the file atomically.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "base/result.hpp"
#include "storage/conversation.hpp"
#include "storage/launch_profile.hpp"
#include "storage/provider_account.hpp"
#include "storage/provider_session.hpp"
#include "storage/remote_binding.hpp"
#include "storage/task.hpp"
#include "storage/workspace.hpp"

namespace storage {

inline constexpr std::size_t settings_max_bytes = 1048576;
inline constexpr std::string_view settings_file_name = "workspaces.json";

struct LoadedSettings;

struct Settings {
  bool remote_administration = false;
  bool campus_reduced_motion = false;
  // Provider display name to red, green, blue.
  std::map<std::string, std::array<std::uint8_t, 3>> campus_provider_colors;
  std::vector<accounts::ProviderAccount> accounts;
  // Account identity to the environment it was set up in.
  std::map<std::uint64_t, std::string> account_environments;
  // Stored and written back unchanged.
  bool restore_agents = false;
  std::string release_notes_seen;
  std::uint32_t version = 1;
  // The next identity to hand out.
  std::uint64_t next_identity = 1;
  std::vector<Workspace> workspaces;
  std::map<base::WorkspaceId, RemoteWorkspaceBinding> remote_workspace_bindings;
  std::vector<LaunchProfile> profiles;
  std::vector<ConversationProfile> conversations;
  // Oldest first.
  std::vector<ProviderSessionRecord> session_history;
  std::vector<Task> tasks;
  // The workspace and room the window showed when it last closed; reopened at the next start
  // when they still exist. Written only when set; a document without them reads as before.
  std::optional<base::WorkspaceId> selected_workspace;
  std::optional<base::GroupId> selected_room;

  // The document a new profile starts with; its workspace points at the active profile's
  // initial workspace folder.
  static Settings default_settings();

  // --- identities (one counter for every kind, so identities never repeat across kinds) ---
  std::uint64_t allocate_agent_id();
  std::uint64_t allocate_terminal_id() { return allocate_agent_id(); }
  std::uint64_t allocate_workspace_id() { return allocate_agent_id(); }
  std::uint64_t allocate_group_id() { return allocate_agent_id(); }
  std::uint64_t allocate_plugin_id() { return allocate_agent_id(); }

  // --- whole-document validation: success or the sentence of the first rule broken ---
  base::Status validate() const;

  // --- room and workspace changes; a refusal leaves the document exactly as it was ---
  base::Result<std::size_t> add_room(std::size_t workspace, std::string_view name);
  base::Result<std::size_t> set_room_seats(std::size_t workspace, base::GroupId room, std::uint64_t seats,
                                           std::uint64_t occupied);
  base::Result<bool> ensure_room_slots(std::size_t workspace, std::size_t room, std::uint64_t needed);
  base::Status remove_room(std::size_t workspace, base::GroupId room);
  base::Status remove_workspace(std::size_t workspace);

  // --- recent provider sessions ---
  // Replaces the record of the same session in place or appends it (dropping the oldest past 64).
  bool remember_provider_session(ProviderSessionRecord record);

  // --- load, migration and save ---
  static base::Result<LoadedSettings> load_with_migration();
  static base::Result<Settings> load();
  static base::Result<LoadedSettings> from_bytes(std::string_view bytes);
  // The same load and save against an explicit file (the path of `settings_path` in the program).
  static base::Result<LoadedSettings> load_with_migration_from(const std::filesystem::path& path);
  base::Status save_to(const std::filesystem::path& path) const;
  base::Status save() const;

  // Brings older documents up to the current form; true when anything changed.
  base::Result<bool> migrate_identities();
  base::Expected<bool, RemoteBindingError> migrate_remote_bindings();

  // The written forms.
  base::Result<std::string> to_pretty() const;
  base::Result<std::string> to_compact() const;
};

struct LoadedSettings {
  Settings settings;
  // The document in memory differs from the file: the caller saves it.
  bool migrated = false;
};

// "workspaces.json" in the active profile's configuration directory.
base::Result<std::filesystem::path> settings_path();

inline auto json_record(base::json::tag<Settings>) {
  using base::json::field;
  using S = Settings;
  return base::json::record<S>(field("remote_administration", &S::remote_administration).or_default(),
                               field("campus_reduced_motion", &S::campus_reduced_motion).or_default(),
                               field("campus_provider_colors", &S::campus_provider_colors).or_default(),
                               field("accounts", &S::accounts).or_default(),
                               field("account_environments", &S::account_environments).or_default(),
                               field("restore_agents", &S::restore_agents).or_default(),
                               field("release_notes_seen", &S::release_notes_seen).or_default(),
                               field("version", &S::version),
                               field("next_identity", &S::next_identity).or_default(),
                               field("workspaces", &S::workspaces),
                               field("remote_workspace_bindings", &S::remote_workspace_bindings).or_default(),
                               field("profiles", &S::profiles).or_default(),
                               field("conversations", &S::conversations).or_default(),
                               field("session_history", &S::session_history).or_default(),
                               field("tasks", &S::tasks).or_default(),
                               field("selected_workspace", &S::selected_workspace).skip_if_none(),
                               field("selected_room", &S::selected_room).skip_if_none())
      .named("Settings");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::Settings);
