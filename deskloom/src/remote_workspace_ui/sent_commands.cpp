/*
 * Gives actions readable names and remembers them by command id, so that a command can still be
 * described after its action is gone. NotingNetwork::submit passes an action on and, when that
 * succeeds, stores the name from command_name with its area in SentCommands. The store pairs a
 * lookup table with a queue of ids in order of arrival; note changes both together and drops the
 * oldest past a fixed number.
 */
#include "remote_workspace_ui/sent_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;

// A text the user typed, as a name quotes it: its first characters on one line.
std::string typed_text(std::string_view text) {
  constexpr std::size_t most = 40;
  std::string line(text);
  // Each newline becomes one space, so the character count is unaffected.
  std::replace(line.begin(), line.end(), '\n', ' ');
  // The limit counts characters, not bytes, so a cut never splits one. A text of 40 is quoted
  // whole; one of 41 shows its first 40 and an ellipsis.
  if (base::text::char_count(line) <= most) return fmt::format("\"{}\"", line);
  return fmt::format("\"{}…\"", base::text::first_chars(line, most));
}

std::string terminal_name(const wc::TerminalAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, wc::TerminalInput>) {
          // Byte 3 is what a terminal sends for Ctrl+C. Only that byte alone counts as an
          // interrupt; within longer input it gets one of the names below.
          if (a.bytes == std::vector<std::uint8_t>{3}) return "Interrupt (Ctrl+C)";
          std::string_view text(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
          // A trailing carriage return marks a line sent with Enter and is left out of the quote:
          // the bytes of `ls` and a return read as Line "ls". Input without it is not quoted at
          // all.
          if (text.ends_with('\r')) return "Line " + typed_text(text.substr(0, text.size() - 1));
          return "Terminal input";
        } else if constexpr (std::is_same_v<T, wc::TerminalResize>) {
          return "Resize host terminal";
        } else if constexpr (std::is_same_v<T, wc::TerminalStop>) {
          return "Stop terminal";
        } else if constexpr (std::is_same_v<T, wc::TerminalRestart>) {
          return "Restart terminal";
        } else if constexpr (std::is_same_v<T, wc::TerminalRemove>) {
          return "Remove stopped terminal";
        } else if constexpr (std::is_same_v<T, wc::TerminalActivity>) {
          return "Save activity";
        } else {
          // The last branch names its type, so a new kind of terminal action stops the build here
          // until it is given a name of its own.
          static_assert(std::is_same_v<T, wc::TerminalMetadata>);
          return "Save terminal name and room";
        }
      },
      action);
}

std::string room_name(const wc::RoomAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, wc::RoomCreate>) {
          return "Create room " + typed_text(a.name);
        } else if constexpr (std::is_same_v<T, wc::RoomRename>) {
          return "Rename room to " + typed_text(a.name);
        } else if constexpr (std::is_same_v<T, wc::RoomSeats>) {
          return "Change room desks";
        } else if constexpr (std::is_same_v<T, wc::RoomPlace>) {
          return "Move room";
        } else if constexpr (std::is_same_v<T, wc::RoomTidy>) {
          return "Tidy rooms";
        } else {
          // The same guard as in terminal_name: an unnamed room action fails to compile rather
          // than reading as a deletion.
          static_assert(std::is_same_v<T, wc::RoomDelete>);
          return "Delete room";
        }
      },
      action);
}

// The other actions by their operation, as the page's controls call them.
constexpr std::pair<std::string_view, std::string_view> plain_names[] = {
    {"agent_specialties", "Agent specialties"},
    {"agent_placement", "Move agent"},
    {"collaboration", "Collaboration route"},
    {"account_policy", "Save host account policy"},
    {"agent_startup", "Saved agent start"},
    {"saved_agent", "Saved agent"},
    {"forget_terminal_profile", "Forget saved terminal"},
    {"provider_session", "Provider session"},
    {"delete_workspace", "Delete workspace"},
    {"agent_presentation", "Agent name and look"},
    {"archive_completed", "Archive completed tasks"},
    {"recover_field_plan", "Recover task field plan"},
    {"link_existing_plan", "Link plan to task"},
    {"task_field", "Move task field"},
    {"pause_workspace", "Pause workspace"},
    {"template_from_agent", "Template from agent"},
    {"register_connection", "Register application connection"},
    {"switch_account", "Switch account"},
    {"provider_maintenance", "Provider update"},
    {"enable_queued_work", "Enable queued work"},
    {"retire_agent", "Retire agent"},
    {"workspace_settings", "Save workspace settings"},
    {"start_terminal", "Launch terminal"},
    {"delivery", "Delivery"},
    {"cancel_launch", "Cancel launch"},
    {"resume_history", "Resume conversation"},
    {"start_agent", "Start agent"},
    {"connection", "Application connection"},
    {"plugin_panel", "Plugin action"},
    {"provider_setting", "Provider setting"},
    {"message", "Message to agent"},
    {"manager", "Task board change"},
    {"role", "Role"},
    {"role_running", "Role running"},
    {"agent_control", "Agent control"},
    {"task_control", "Task control"},
    {"approval", "Approval answer"},
};

}  // namespace

void SentCommands::note(const std::string& command, SentCommand sent) {
  // The flag is true only for a new id. Noting a known command again replaces its record but keeps
  // its place in the queue, so no id is queued twice and the two containers hold the same ids.
  if (sent_.insert_or_assign(command, std::move(sent)).second) order_.push_back(command);
  // Eviction goes by first arrival; looking a command up does not extend its stay.
  while (order_.size() > kept) {
    sent_.erase(order_.front());
    order_.pop_front();
  }
}

const SentCommand* SentCommands::find(const std::string& command) const {
  auto found = sent_.find(command);
  // Null covers both an id never noted and one already evicted. The pointer leads into the store,
  // so it must not be kept across a later note, which may evict or replace the record.
  return found == sent_.end() ? nullptr : &found->second;
}

// Actions whose name depends on their content are handled first; the table can give only one fixed
// name per operation.
std::string command_name(const wc::Action& action) {
  if (const auto* terminal = std::get_if<wc::Terminal>(&action)) return terminal_name(terminal->action);
  if (const auto* room = std::get_if<wc::Room>(&action)) return room_name(room->action);
  if (const auto* plan = std::get_if<wc::Plan>(&action)) {
    // Every plan action other than a deletion reads as a save.
    const std::string_view verb = std::holds_alternative<wc::PlanDelete>(plan->action) ? "Delete plan" : "Save plan";
    return fmt::format("{} {}", verb, typed_text(plan->name));
  }
  // This test has to precede the table, where a new task would get only a general name without its
  // title.
  if (const std::string* title = created_task_title(action)) return "Create task " + typed_text(*title);
  const std::string_view operation = wc::operation(action);
  for (const auto& [tag, name] : plain_names) {
    if (tag == operation) return std::string(name);
  }
  // An operation absent from the table shows its raw tag, so a forgotten entry gives a plain name
  // rather than an error.
  return std::string(operation);
}

// The title is borrowed from the action and lasts only as long as it does; null means the action
// is anything but a task creation.
const std::string* created_task_title(const wc::Action& action) {
  const auto* manager = std::get_if<wc::Manager>(&action);
  if (!manager) return nullptr;
  const auto* create = std::get_if<manager::ManagerCommand::CreateTask>(&manager->command.operation);
  return create ? &create->title : nullptr;
}

base::Result<std::string> NotingNetwork::submit(const wc::Action& action) {
  auto submitted = network_.submit(action);
  // A refused submission has no command id and leaves no record. The name is built now, as text of
  // its own, so the caller may change or drop the action afterwards.
  if (submitted) sent_.note(*submitted, SentCommand{command_name(action), area_});
  return submitted;
}

}  // namespace remote_workspace_ui
