/*
 * Checks the calls that edit a Settings document in memory: rooms, desks, workspaces and
 * identities. A table sends refused edits through expect_refused_unchanged, which compares the
 * document's compact text before and after, so a half-applied edit shows up. The later tests make
 * edits that succeed and look at what refers to a room or workspace by position, since those
 * numbers must shift when an earlier one is removed. Each test builds its own document, so none
 * relies on another having run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "storage/settings.hpp"
#include "storage_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace storage_changes_test {

namespace {

using storage::Settings;
using storage_test::compact;
using storage_test::small_document;

// A refused change leaves the document, identity counter included, exactly as it was.
void expect_refused_unchanged(Settings s, const std::function<std::string(Settings&)>& change,
                              const std::string& expected) {
  // The document came in by value, so the change works on a copy. Comparing the whole compact text
  // also catches a change to a field that the row doesn't mention.
  const std::string before = compact(s);
  EXPECT_EQ(change(s), expected);
  EXPECT_EQ(compact(s), before);
}

// A success becomes text that equals no expected message, so a change that was wrongly accepted
// fails with a readable difference instead of asking a successful result for its error.
template <class R>
std::string error_of(const base::Result<R>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

TEST(StorageChanges, RefusalsLeaveTheDocumentExactlyAsBefore) {
  struct Row {
    const char* name;
    // Runs before the snapshot is taken, so what it alters is not counted against the refused
    // change.
    std::function<void(Settings&)> setup;
    std::function<std::string(Settings&)> change;
    std::string expected;
  };
  auto nothing = [](Settings&) {};
  // Workspace 1 starts with two rooms and the loop adds 62 (2 to 63), which makes 64, so the row's
  // own room is the 65th.
  auto sixty_four_rooms = [](Settings& s) {
    for (int i = 2; i < 64; ++i) {
      ASSERT_TRUE(s.add_room(1, "Extra " + std::to_string(i)));
    }
  };
  // Several rows carry two faults at once to pin which check comes first. The 101-byte name is
  // sent to workspace 9, which doesn't exist, and must still be refused for the name; 0 desks are
  // refused before the missing workspace and room are noticed.
  const std::vector<Row> rows = {
      {"blank room name", nothing, [](Settings& s) { return error_of(s.add_room(0, " \t ")); },
       "Enter a room name up to 100 bytes"},
      {"room name of 101 bytes before the workspace is examined", nothing,
       [](Settings& s) { return error_of(s.add_room(9, " " + std::string(101, 'r') + " ")); },
       "Enter a room name up to 100 bytes"},
      {"room in a missing workspace", nothing, [](Settings& s) { return error_of(s.add_room(2, "New")); },
       "Workspace does not exist"},
      {"room name differing in ASCII case", nothing, [](Settings& s) { return error_of(s.add_room(0, " room 0 ")); },
       "A room with that name already exists"},
      {"65th room", sixty_four_rooms, [](Settings& s) { return error_of(s.add_room(1, "One more")); },
       "Each workspace supports up to 64 rooms"},
      {"room added to an invalid document", [](Settings& s) { s.tasks[0].title = ""; },
       [](Settings& s) { return error_of(s.add_room(0, "Fine")); }, "Invalid task board or task limit exceeded"},
      {"0 desks", nothing, [](Settings& s) { return error_of(s.set_room_seats(9, base::GroupId(99), 0, 0)); },
       "Each room keeps 1–128 desks"},
      {"129 desks", nothing, [](Settings& s) { return error_of(s.set_room_seats(0, base::GroupId(2), 129, 0)); },
       "Each room keeps 1–128 desks"},
      {"fewer desks than occupied", nothing,
       [](Settings& s) { return error_of(s.set_room_seats(0, base::GroupId(2), 2, 3)); },
       "This room needs at least 3 desks for occupied or reserved agents"},
      {"desks in a missing workspace", nothing,
       [](Settings& s) { return error_of(s.set_room_seats(5, base::GroupId(2), 2, 0)); }, "Workspace does not exist"},
      {"desks of a room of another workspace", nothing,
       [](Settings& s) { return error_of(s.set_room_seats(0, base::GroupId(11), 2, 0)); }, "Room no longer exists"},
      {"making room for 129", nothing, [](Settings& s) { return error_of(s.ensure_room_slots(0, 0, 129)); },
       "Each room keeps 1–128 desks"},
      {"making room in a missing room", nothing, [](Settings& s) { return error_of(s.ensure_room_slots(0, 2, 5)); },
       "Room does not exist"},
      {"removing the only room", [](Settings& s) { ASSERT_TRUE(s.remove_room(0, base::GroupId(2))); },
       [](Settings& s) {
         // Room 777 doesn't exist either, so the message shows that the last-room rule is checked
         // before the room is looked up. With two rooms left, the same identity gives "Room no
         // longer exists" in the next row.
         auto r = s.remove_room(0, base::GroupId(777));
         return r ? std::string("(succeeded)") : r.error();
       },
       "Keep at least one room in each workspace"},
      {"removing a room that is not there", nothing,
       [](Settings& s) {
         auto r = s.remove_room(0, base::GroupId(777));
         return r ? std::string("(succeeded)") : r.error();
       },
       "Room no longer exists"},
      {"removing a room of an invalid document", [](Settings& s) { s.version = 2; },
       [](Settings& s) {
         auto r = s.remove_room(1, base::GroupId(11));
         return r ? std::string("(succeeded)") : r.error();
       },
       "Unsupported settings version, identity counter, or workspace/profile limit exceeded"},
      {"removing the only workspace", [](Settings& s) { ASSERT_TRUE(s.remove_workspace(0)); },
       [](Settings& s) {
         // Position 7 is missing too; the rule about the last workspace wins over the lookup.
         auto r = s.remove_workspace(7);
         return r ? std::string("(succeeded)") : r.error();
       },
       "Keep at least one workspace"},
      {"removing a missing workspace", nothing,
       [](Settings& s) {
         auto r = s.remove_workspace(2);
         return r ? std::string("(succeeded)") : r.error();
       },
       "Workspace does not exist"},
      {"removing a workspace of an invalid document", [](Settings& s) { s.next_identity = 5; },
       [](Settings& s) {
         // Room identity 11 is already in the document, so a counter of 5 could hand out an
         // identity in use. The removal itself is valid and is refused for the state of the
         // document.
         auto r = s.remove_workspace(0);
         return r ? std::string("(succeeded)") : r.error();
       },
       "Identity counter must be greater than every committed ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s = small_document();
    row.setup(s);
    expect_refused_unchanged(s, row.change, row.expected);
  }
}

TEST(StorageChanges, AddingARoomTakesTheCounterAndTrimsTheName) {
  Settings s = small_document();
  auto added = s.add_room(0, "  Lab  ");
  ASSERT_TRUE(added) << added.error();
  // The call returns the new room's position, here 2 after rooms 0 and 1, while its lasting
  // identity, 30, comes from the counter.
  EXPECT_EQ(*added, 2u);
  const storage::Workspace& w = s.workspaces[0];
  EXPECT_EQ(w.groups.back(), "Lab");
  EXPECT_EQ(w.group_ids.back().value, 30u);
  EXPECT_EQ(w.seats.back(), 4u);
  EXPECT_TRUE(w.room_frames.empty());
  EXPECT_EQ(s.next_identity, 31u);
}

TEST(StorageChanges, DesksAreSetAndRaisedOnlyWhenNeeded) {
  Settings s = small_document();
  // The room is named by identity 3 and the call answers with its position, 1. Nine desks for nine
  // occupied is the lowest count that passes.
  EXPECT_EQ(*s.set_room_seats(0, base::GroupId(3), 9, 9), 1u);
  EXPECT_EQ(s.workspaces[0].seats[1], 9u);
  const std::string before = compact(s);
  // Here the room is named by position, and the result tells whether anything was raised: 9 desks
  // already cover 9, so the document stays the same, while 12 raises it.
  EXPECT_EQ(s.ensure_room_slots(0, 1, 9), false);
  EXPECT_EQ(compact(s), before);
  EXPECT_EQ(s.ensure_room_slots(0, 1, 12), true);
  EXPECT_EQ(s.workspaces[0].seats[1], 12u);
}

TEST(StorageChanges, RemovingTheMiddleRoomRenumbersFramesTerminalsAndConversations) {
  Settings s = small_document();
  ASSERT_TRUE(s.add_room(0, "Third"));  // identity 30
  // The conversations below get identities 40 and 41 by hand, and validation wants the counter
  // above every identity in use.
  s.next_identity = 100;
  storage::Workspace& w = s.workspaces[0];
  // Frames are keyed by room position. Each frame's first number repeats its key, so a frame can
  // still be recognised after its key changes.
  w.room_frames = {{0, {0, 0, 300, 250}}, {1, {1, 1, 300, 250}}, {2, {2, 2, 300, 250}}};
  s.profiles.clear();
  for (std::uint64_t group : {0, 1, 2}) {
    storage::LaunchProfile p;
    p.name = "t" + std::to_string(group);
    p.executable = "sh";
    p.workspace = 0;
    p.group = group;
    s.profiles.push_back(p);
  }
  s.conversations.push_back(storage_test::conversation(s, 40, 0, 2, "Last"));
  s.conversations.push_back(storage_test::conversation(s, 41, 1, 1, "Elsewhere"));
  // An invalid document would be refused before any renumbering, so the setup is proved valid
  // first.
  ASSERT_TRUE(s.validate()) << s.validate().error();

  ASSERT_TRUE(s.remove_room(0, base::GroupId(3)));
  const storage::Workspace& after = s.workspaces[0];
  EXPECT_EQ(after.groups, (std::vector<std::string>{"Room 0", "Third"}));
  ASSERT_EQ(after.room_frames.size(), 2u);
  // The frame that was at key 2 is now at key 1 and still starts with 2.
  EXPECT_EQ(after.room_frames.at(1)[0], 2.0F);
  ASSERT_EQ(s.profiles.size(), 2u);
  EXPECT_EQ(s.profiles[1].name, "t2");
  EXPECT_EQ(s.profiles[1].group, 1u);
  // The conversation in the removed room is gone; the one of the last room moved down.
  ASSERT_EQ(s.conversations.size(), 2u);
  EXPECT_EQ(s.conversations[0].name, "Last");
  // The position drops from 2 to 1, but the room's identity stays 30, since identities are not
  // renumbered.
  EXPECT_EQ(s.conversations[0].group, 1u);
  EXPECT_EQ(s.conversations[0].group_id.value, 30u);
  // This conversation is in workspace 1, so removing a room of workspace 0 must leave its position
  // alone.
  EXPECT_EQ(s.conversations[1].group, 1u);
  // The task handed to the removed conversation keeps its assignee's name, not its identity.
  EXPECT_EQ(s.tasks[0].assignee, std::optional<std::string>("Builder"));
  EXPECT_FALSE(s.tasks[0].assignee_id.has_value());
}

TEST(StorageChanges, RemovingTheFirstWorkspaceRenumbersAndDropsItsBinding) {
  Settings s = small_document();
  s.workspaces.push_back(storage_test::workspace(40, "Gamma", {41}));
  s.next_identity = 100;
  // The profile points at the last workspace, so it must survive and move from position 2 to 1.
  s.profiles[0].workspace = 2;
  s.profiles[0].group = 0;
  s.conversations.push_back(storage_test::conversation(s, 50, 1, 0, "Beta agent"));
  s.tasks.push_back(s.tasks[0]);
  s.tasks[1].workspace = 1;
  s.tasks[1].assignee_id = 50;
  storage::RemoteWorkspaceBinding binding;
  binding.local_workspace_id = base::WorkspaceId(1);
  s.remote_workspace_bindings[base::WorkspaceId(1)] = binding;
  ASSERT_TRUE(s.validate()) << s.validate().error();
  const auto history = s.session_history;

  ASSERT_TRUE(s.remove_workspace(0));
  EXPECT_EQ(s.workspaces.size(), 2u);
  EXPECT_EQ(s.profiles.at(0).workspace, 1u);
  ASSERT_EQ(s.conversations.size(), 1u);
  EXPECT_EQ(s.conversations[0].workspace, 0u);
  ASSERT_EQ(s.tasks.size(), 1u);
  EXPECT_EQ(s.tasks[0].workspace, 0u);
  // Bindings are keyed by workspace identity, so the removed workspace's entry goes and the one
  // for identity 10 needs no new key.
  EXPECT_FALSE(s.remote_workspace_bindings.contains(base::WorkspaceId(1)));
  EXPECT_TRUE(s.remote_workspace_bindings.contains(base::WorkspaceId(10)));
  // Session history outlives the workspace, and the counter stays at 100, so the removed
  // identities are not handed out again.
  EXPECT_EQ(s.session_history, history);
  EXPECT_EQ(s.next_identity, 100u);
}

TEST(StorageChanges, IdentityAllocationSharesOneSaturatingCounter) {
  Settings s;
  // A counter at 0 still gives 1 first, so 0 is not handed out as an identity.
  s.next_identity = 0;
  EXPECT_EQ(s.allocate_agent_id(), 1u);
  EXPECT_EQ(s.allocate_terminal_id(), 2u);
  EXPECT_EQ(s.allocate_workspace_id(), 3u);
  EXPECT_EQ(s.allocate_group_id(), 4u);
  EXPECT_EQ(s.allocate_plugin_id(), 5u);
  EXPECT_EQ(s.next_identity, 6u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  s.next_identity = max;
  // At the largest 64-bit value the counter stays put and repeats that value instead of wrapping
  // round to 0.
  EXPECT_EQ(s.allocate_agent_id(), max);
  EXPECT_EQ(s.allocate_agent_id(), max);
  EXPECT_EQ(s.next_identity, max);
}

}  // namespace

}  // namespace storage_changes_test
