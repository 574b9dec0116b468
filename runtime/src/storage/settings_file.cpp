// "workspaces.json" between memory and disk: the bounded load, the migration of older documents,
// the backfill of recent provider sessions and the validated atomic save.

#include <limits>
#include <set>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"

namespace storage {

namespace {

constexpr const char* too_large = "Workspace settings exceed 1 MiB";
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest value instead of wrapping round to 0, which stands for a missing identity
// during migration.
std::uint64_t saturating_next(std::uint64_t value) { return value == max_u64 ? value : value + 1; }

// The identity counter while a document is migrated.
class Counter {
 public:
  // A counter of 0 starts at 1, so 0 is never handed out as an identity.
  explicit Counter(std::uint64_t start) : value_(start == 0 ? 1 : start) {}
  // Moves the counter up only: at 10, an identity of 41 raises it to 42 and an identity of 5
  // leaves it at 10.
  void raise_above(std::uint64_t identity) { value_ = std::max(value_, saturating_next(identity)); }
  // Hands out the current value and steps past it. At the largest value the counter stays put, so
  // the numbers handed out are distinct only below that.
  std::uint64_t fresh() {
    std::uint64_t identity = value_ == 0 ? 1 : value_;
    value_ = saturating_next(identity);
    return identity;
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

// A backfilled record that the validation would refuse would switch saving off for the whole
// run, so such conversations are left out of the history.
bool backfill_record_valid(const ProviderSessionRecord& record) {
  return !base::text::is_blank(record.session_id) && record.session_id.size() <= 4096 && record.label.size() <= 200 &&
         record.model.size() <= 512 && record.reasoning_effort.size() <= 128 &&
         (!record.rollout_path || record.rollout_path->size() <= 8192);
}

// Runs through the conversations in stored order, and the first one of a session supplies its
// record. The result is true only when a record was added, which tells the caller that the
// document needs saving.
bool backfill_session_history(Settings& settings) {
  bool changed = false;
  for (const ConversationProfile& conversation : settings.conversations) {
    ProviderSessionRecord record;
    record.provider = conversation.provider;
    record.account_id = conversation.runtime.account_id;
    record.session_id = conversation.thread_id;
    record.label = conversation.name;
    record.workspace_id = conversation.workspace_id;
    record.model = conversation.runtime.model;
    record.reasoning_effort = conversation.runtime.reasoning_effort;
    record.rollout_path = conversation.runtime.switch_.rollout_path;
    if (!backfill_record_valid(record)) continue;
    // Without this look-up, a later conversation of the same session would replace the record just
    // made from an earlier one.
    bool known = std::any_of(settings.session_history.begin(), settings.session_history.end(),
                             [&](const ProviderSessionRecord& existing) { return existing.same_session(record); });
    if (known) continue;
    settings.remember_provider_session(std::move(record));
    changed = true;
  }
  return changed;
}

}  // namespace

base::Result<std::filesystem::path> settings_path() {
  auto dirs = profile::project_dirs();
  if (!dirs) return base::fail("Cannot locate the user configuration directory");
  return dirs->config_dir / settings_file_name;
}

base::Result<LoadedSettings> Settings::load_with_migration() {
  auto path = settings_path();
  if (!path) return base::fail(path.error());
  return load_with_migration_from(*path);
}

// Drops the `migrated` flag, so a caller that has to write a migrated document back needs
// `load_with_migration` instead.
base::Result<Settings> Settings::load() {
  auto loaded = load_with_migration();
  if (!loaded) return base::fail(loaded.error());
  return std::move(loaded->settings);
}

base::Result<LoadedSettings> Settings::load_with_migration_from(const std::filesystem::path& path) {
  // Spares reading a file already known to be too large. A failed size query is passed over here,
  // since the read below reports its own failure.
  if (auto size = base::fs::file_size(path); size && *size > settings_max_bytes) return base::fail(too_large);
  // The bound holds even when the file grows after its size was looked at.
  auto bytes = base::fs::read_bounded(path, settings_max_bytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      // A missing file is not an error: the default document is returned with `migrated` false, so
      // the flag does not ask for a save.
      case base::fs::ReadFailureKind::NotFound: return LoadedSettings{default_settings(), false};
      case base::fs::ReadFailureKind::TooLarge: return base::fail(too_large);
      case base::fs::ReadFailureKind::Other: return base::fail(bytes.error().sentence);
    }
  }
  return from_bytes(*bytes);
}

base::Result<LoadedSettings> Settings::from_bytes(std::string_view bytes) {
  if (bytes.size() > settings_max_bytes) return base::fail(too_large);
  base::json::ReadLimits limits;
  limits.max_bytes = settings_max_bytes;
  auto document = base::json::parse(bytes, limits);
  if (!document) return base::fail(document.error());
  base::json::ReadContext context;
  context.check_utf8 = false;
  LoadedSettings loaded;
  if (!base::json::Codec<Settings>::read(*document, loaded.settings, context)) {
    return base::fail(context.sentence(bytes));
  }
  // Migration changes the value in place and keeps no copy, so a failure can leave it half
  // changed. Here that value is dropped together with `loaded`.
  auto migrated = loaded.settings.migrate_identities();
  if (!migrated) return base::fail(migrated.error());
  loaded.migrated = *migrated;
  // A document written before the history existed has no key at all; an empty list stays empty.
  if (!document->get_object().contains("session_history")) {
    // The backfill stands left of the `||` so that it runs even when the migration already
    // reported a change. It follows the migration because it copies the conversations' workspace
    // identities, which are filled in there.
    loaded.migrated = backfill_session_history(loaded.settings) || loaded.migrated;
  }
  return loaded;
}

base::Result<bool> Settings::migrate_identities() {
  bool changed = false;
  // This first pass lifts the counter above the identities already in use before a new one is
  // drawn. With a counter of 5 and a profile holding 9, the first fresh number is 10; without the
  // pass it would be 5 and could soon run into the 9.
  Counter counter(next_identity);
  for (const accounts::ProviderAccount& account : accounts) counter.raise_above(account.id);
  for (const Workspace& workspace : workspaces) {
    if (!workspace.id.is_none()) counter.raise_above(workspace.id.value);
    for (base::GroupId room : workspace.group_ids) {
      if (!room.is_none()) counter.raise_above(room.value);
    }
  }
  for (const ConversationProfile& conversation : conversations) {
    if (!conversation.agent_id.is_none()) counter.raise_above(conversation.agent_id.value);
  }
  for (const LaunchProfile& profile : profiles) counter.raise_above(profile.id);

  std::set<std::uint64_t> taken;
  // The first holder of an identity keeps it; a zero or a repeat gets a fresh one. Two workspaces
  // both holding 3 with the counter at 8 end up as 3 and 8. The order of the loops below therefore
  // decides who keeps a shared number: workspaces and rooms, then conversations, then launch
  // profiles.
  auto claim = [&](std::uint64_t& identity) {
    if (identity == 0 || taken.contains(identity)) {
      identity = counter.fresh();
      changed = true;
    }
    taken.insert(identity);
  };

  for (Workspace& workspace : workspaces) {
    if (workspace.seats.empty()) {
      // Filling the desk counts alone does not make the document differ from the file's meaning.
      std::size_t rooms = workspace.groups.size();
      // Each room gets 4 desks, and the last gets 6 when the number of rooms is odd: three rooms
      // give 4, 4, 6. Zero rooms count as even, so `back()` is not called on an empty list.
      workspace.seats.assign(rooms, 4);
      if (rooms % 2 == 1) workspace.seats.back() = 6;
    }
    claim(workspace.id.value);
    // With unequal counts there is no telling which identity belongs to which room, so the whole
    // list is drawn anew. Conversations still find their room by position below.
    if (workspace.group_ids.size() != workspace.groups.size()) {
      workspace.group_ids.clear();
      for (std::size_t i = 0; i < workspace.groups.size(); ++i) {
        workspace.group_ids.emplace_back(counter.fresh());
      }
      changed = true;
    }
    for (base::GroupId& room : workspace.group_ids) claim(room.value);
  }

  // The stored position decides, and both identities are rewritten from it. This has to follow the
  // workspace loop, which may have replaced those identities. A position out of range cannot be
  // mapped to a room and fails the load.
  for (ConversationProfile& conversation : conversations) {
    if (conversation.workspace >= workspaces.size()) {
      return base::fail("Legacy conversation references a missing workspace");
    }
    const Workspace& workspace = workspaces[conversation.workspace];
    if (conversation.group >= workspace.group_ids.size()) {
      return base::fail("Legacy conversation references a missing group");
    }
    base::GroupId room = workspace.group_ids[conversation.group];
    if (conversation.workspace_id != workspace.id || conversation.group_id != room) {
      conversation.workspace_id = workspace.id;
      conversation.group_id = room;
      changed = true;
    }
    claim(conversation.agent_id.value);
  }

  for (LaunchProfile& profile : profiles) claim(profile.id);

  for (Task& task : tasks) {
    if (!task.assignee || task.assignee_id) continue;
    std::optional<std::uint64_t> match;
    std::size_t matches = 0;
    for (const ConversationProfile& conversation : conversations) {
      if (conversation.workspace == task.workspace && conversation.name == *task.assignee) {
        match = conversation.agent_id.value;
        ++matches;
      }
    }
    // The link is made only when exactly one conversation in the task's workspace bears the name.
    // With two of the same name the task keeps just the name.
    if (matches == 1) {
      task.assignee_id = match;
      changed = true;
    }
  }

  // Needs the final workspace identities, because the binding keys are checked against them.
  auto bindings = migrate_remote_bindings();
  if (!bindings) return base::fail(bindings.error().text());
  changed = *bindings || changed;

  if (counter.value() != next_identity) {
    next_identity = counter.value();
    changed = true;
  }
  // The migrated value must pass the same rules as a save, so a document that breaks one fails to
  // load.
  if (auto valid = validate(); !valid) return base::fail(valid.error());
  return changed;
}

base::Expected<bool, RemoteBindingError> Settings::migrate_remote_bindings() {
  const auto invalid = std::unexpected(RemoteBindingError(RemoteBindingError::Kind::InvalidMetadata));
  if (remote_workspace_bindings.size() > max_remote_bindings) return invalid;
  std::set<std::uint64_t> workspace_ids;
  for (const Workspace& workspace : workspaces) workspace_ids.insert(workspace.id.value);
  std::map<std::string_view, std::vector<base::WorkspaceId>> by_remote;
  for (const auto& [key, binding] : remote_workspace_bindings) {
    if (!workspace_ids.contains(key.value) || binding.local_workspace_id != key) return invalid;
    // Bindings already in conflict are left out, so running the migration again does not raise
    // their revisions a second time.
    if (binding.state != RemoteBindingState::Conflict && binding.remote_workspace_id) {
      by_remote[*binding.remote_workspace_id].push_back(key);
    }
  }
  std::vector<base::WorkspaceId> duplicates;
  // Every binding that shares a remote workspace is marked, not just the later ones. Two at
  // revisions 3 and 7 become 4 and 8, both in conflict.
  for (const auto& [remote, keys] : by_remote) {
    if (keys.size() > 1) duplicates.insert(duplicates.end(), keys.begin(), keys.end());
  }
  // Nothing changes unless every duplicate's revision can be raised.
  for (base::WorkspaceId key : duplicates) {
    if (remote_workspace_bindings.at(key).local_revision == max_u64) {
      return std::unexpected(RemoteBindingError(RemoteBindingError::Kind::RevisionExhausted));
    }
  }
  for (base::WorkspaceId key : duplicates) {
    RemoteWorkspaceBinding& binding = remote_workspace_bindings.at(key);
    binding.local_revision += 1;
    binding.state = RemoteBindingState::Conflict;
    binding.issue = RemoteBindingIssue::DuplicateRemoteWorkspace;
  }
  return !duplicates.empty();
}

namespace {

// The save after its validation: the folder, the pretty text within the bound, the atomic write.
base::Status write_settings_file(const Settings& settings, const std::filesystem::path& path) {
  if (!path.has_parent_path()) return base::fail("Invalid settings path");
  if (auto folder = base::fs::create_folders(path.parent_path()); !folder) return folder;
  // The text buffer of this thread's saves, kept between them: a fresh mebibyte grown by doubling
  // and faulted in page by page on every save cost more than writing the text into it.
  thread_local std::string text;
  // Clearing keeps the capacity for reuse. The swap below gives the memory back once the buffer
  // has grown past twice the size limit.
  text.clear();
  if (text.capacity() > 2 * settings_max_bytes) std::string().swap(text);
  if (auto written = base::json::append_pretty(text, settings); !written) return written;
  // The length is known only once the text is complete. Checking it before the write leaves the
  // existing file untouched and keeps a saved file within the bound that the load enforces.
  if (text.size() > settings_max_bytes) return base::fail(too_large);
  return base::fs::write_atomic(path, text);
}

}  // namespace

base::Status Settings::save() const {
  // Comes first, so a refused document neither creates the folder nor touches the file.
  if (auto valid = validate(); !valid) return valid;
  auto path = settings_path();
  if (!path) return base::fail(path.error());
  return write_settings_file(*this, *path);
}

base::Status Settings::save_to(const std::filesystem::path& path) const {
  if (auto valid = validate(); !valid) return valid;
  return write_settings_file(*this, path);
}

}  // namespace storage
