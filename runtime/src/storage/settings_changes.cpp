// Room and workspace changes. Each keeps a copy of the whole document, changes the live one and
// validates it; on a refusal the copy is put back, identity counter included.

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "storage/settings.hpp"

namespace storage {

namespace {

// Success keeps the live document as changed; a refusal moves the copy back over it, so `before`
// is spent afterwards. Callers must take that copy before their first change, the drawing of an
// identity included, or a refused change would still use up a number.
base::Status commit_or_restore(Settings& live, Settings& before) {
  if (auto valid = live.validate(); !valid) {
    live = std::move(before);
    return valid;
  }
  return base::ok();
}

// Finds a room by identity, because positions shift when an earlier room is removed. In a valid
// document the result indexes `groups`, `group_ids` and `seats` alike.
std::optional<std::size_t> room_position(const Workspace& workspace, base::GroupId room) {
  auto found = std::find(workspace.group_ids.begin(), workspace.group_ids.end(), room);
  if (found == workspace.group_ids.end()) return std::nullopt;
  return static_cast<std::size_t>(found - workspace.group_ids.begin());
}

}  // namespace

base::Result<std::size_t> Settings::add_room(std::size_t workspace, std::string_view name) {
  std::string_view trimmed = base::text::trim(name);
  if (trimmed.empty() || trimmed.size() > 100) return base::fail("Enter a room name up to 100 bytes");
  if (workspace >= workspaces.size()) return base::fail("Workspace does not exist");
  if (workspaces[workspace].groups.size() > 63) return base::fail("Each workspace supports up to 64 rooms");
  // Only ASCII letters are folded: "Lab" clashes with "lab", while names that differ in the case
  // of an accented letter count as different.
  for (const std::string& existing : workspaces[workspace].groups) {
    if (base::text::equals_ignore_ascii_case(existing, trimmed)) {
      return base::fail("A room with that name already exists");
    }
  }
  Settings before = *this;
  // The size before the append is the new room's index: with three rooms present the method
  // returns 3.
  std::size_t position = workspaces[workspace].groups.size();
  base::GroupId identity(allocate_group_id());
  Workspace& target = workspaces[workspace];
  // Names, identities and desk counts are parallel lists, so all three grow together; validation
  // refuses lists of unequal length.
  target.groups.emplace_back(trimmed);
  target.group_ids.push_back(identity);
  target.seats.push_back(4);
  if (auto committed = commit_or_restore(*this, before); !committed) return base::fail(committed.error());
  return position;
}

base::Result<std::size_t> Settings::set_room_seats(std::size_t workspace, base::GroupId room, std::uint64_t seats,
                                                   std::uint64_t occupied) {
  if (seats < 1 || seats > 128) return base::fail("Each room keeps 1–128 desks");
  // The occupied count comes from the caller, as the document is not searched for it. Asking for 3
  // desks with 5 occupied is refused with a sentence naming 5.
  if (seats < occupied) {
    return base::failf("This room needs at least {} desks for occupied or reserved agents", occupied);
  }
  if (workspace >= workspaces.size()) return base::fail("Workspace does not exist");
  auto position = room_position(workspaces[workspace], room);
  if (!position) return base::fail("Room no longer exists");
  Settings before = *this;
  std::vector<std::uint64_t>& desks = workspaces[workspace].seats;
  // A desk list shorter than the rooms is refused by the validation below and restored.
  if (desks.size() <= *position) desks.resize(*position + 1, 0);
  desks[*position] = seats;
  if (auto committed = commit_or_restore(*this, before); !committed) return base::fail(committed.error());
  return *position;
}

// Raises the desk count and never lowers it; false means the room already had enough. With 4
// desks, a need of 3 changes nothing and a need of 7 stores 7, while a need above 128 ends in the
// refusal of `set_room_seats`.
base::Result<bool> Settings::ensure_room_slots(std::size_t workspace, std::size_t room, std::uint64_t needed) {
  if (workspace >= workspaces.size()) return base::fail("Workspace does not exist");
  const Workspace& target = workspaces[workspace];
  if (room >= target.groups.size() || room >= target.group_ids.size()) return base::fail("Room does not exist");
  std::uint64_t current = room < target.seats.size() ? target.seats[room] : 0;
  if (current >= needed) return false;
  auto set = set_room_seats(workspace, target.group_ids[room], needed, needed);
  if (!set) return base::fail(set.error());
  return true;
}

base::Status Settings::remove_room(std::size_t workspace, base::GroupId room) {
  if (workspace >= workspaces.size()) return base::fail("Workspace does not exist");
  if (workspaces[workspace].groups.size() < 2) return base::fail("Keep at least one room in each workspace");
  auto found = room_position(workspaces[workspace], room);
  if (!found) return base::fail("Room no longer exists");
  const std::size_t p = *found;
  Settings before = *this;
  Workspace& target = workspaces[workspace];
  auto erase_at = [p](auto& list) {
    if (p < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(p));
  };
  erase_at(target.groups);
  erase_at(target.group_ids);
  erase_at(target.seats);

  // Frames are keyed by room position, so they are renumbered into a new map. Removing position 1
  // from keys 0, 1 and 2 leaves 0 and 1, the latter holding the old frame 2.
  std::map<std::uint64_t, RoomFrame> frames;
  for (const auto& [key, frame] : target.room_frames) {
    if (key < p) frames.emplace(key, frame);
    if (key > p) frames.emplace(key - 1, frame);
  }
  target.room_frames = std::move(frames);

  // The room's own profiles and conversations must go before later positions move down; otherwise
  // the entries of room p + 1 would arrive at p and be erased with it.
  std::erase_if(profiles, [&](const LaunchProfile& profile) {
    return profile.workspace == workspace && profile.group == p;
  });
  std::set<std::uint64_t> removed_agents;
  std::erase_if(conversations, [&](const ConversationProfile& conversation) {
    const bool in_room = conversation.workspace == workspace && conversation.group == p;
    if (in_room) removed_agents.insert(conversation.agent_id.value);
    return in_room;
  });
  // A task handed to a removed conversation keeps its assignee's name; the identity would name
  // an agent that no longer exists and make the whole document invalid.
  for (Task& task : tasks) {
    if (task.assignee_id && removed_agents.contains(*task.assignee_id)) task.assignee_id.reset();
  }
  for (LaunchProfile& profile : profiles) {
    if (profile.workspace == workspace && profile.group > p) --profile.group;
  }
  for (ConversationProfile& conversation : conversations) {
    if (conversation.workspace != workspace || conversation.group <= p) continue;
    --conversation.group;
    // `group_ids` has already lost the removed entry, so the lowered index finds the identity of
    // the room the conversation was in before.
    if (conversation.group < target.group_ids.size()) conversation.group_id = target.group_ids[conversation.group];
  }
  return commit_or_restore(*this, before);
}

base::Status Settings::remove_workspace(std::size_t workspace) {
  if (workspaces.size() < 2) return base::fail("Keep at least one workspace");
  if (workspace >= workspaces.size()) return base::fail("Workspace does not exist");
  Settings before = *this;
  // Read before the erase, after which this position names the next workspace or none at all. The
  // binding map is keyed by identity, not by position.
  base::WorkspaceId identity = workspaces[workspace].id;
  workspaces.erase(workspaces.begin() + static_cast<std::ptrdiff_t>(workspace));
  remote_workspace_bindings.erase(identity);
  std::erase_if(profiles, [&](const LaunchProfile& profile) { return profile.workspace == workspace; });
  std::erase_if(conversations,
                [&](const ConversationProfile& conversation) { return conversation.workspace == workspace; });
  std::erase_if(tasks, [&](const Task& task) { return task.workspace == workspace; });
  // Runs after the erasures above, which compare against the old positions. Removing workspace 1
  // moves the entries of workspace 2 to position 1, and the workspace identities they carry stay
  // right.
  for (LaunchProfile& profile : profiles) {
    if (profile.workspace > workspace) --profile.workspace;
  }
  for (ConversationProfile& conversation : conversations) {
    if (conversation.workspace > workspace) --conversation.workspace;
  }
  for (Task& task : tasks) {
    if (task.workspace > workspace) --task.workspace;
  }
  return commit_or_restore(*this, before);
}

}  // namespace storage
