// The visible session state: transcript and activity bounds, configuration options, the state stage
// of session updates, and the settings view built from it.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;

namespace detail {

// Turns provider session updates and configuration results into the visible session state.
// State::update unwraps the payload, classifies it with update_kind and then changes messages,
// running tools, usage, mode or options. add_message and add_activity enforce their bounds after
// each addition, so the lists stay limited however long a session runs. read_configuration takes
// modes, models and options from a result object, and both paths replace the options through
// set_config_options. SettingsView takes the settings fields of a State and gives them a JSON
// form.
const json::value& update_of(const json::value& params) {
  if (const auto* update = member(params, "update")) return *update;
  return params;
}

// The first key present decides, so a "sessionUpdate" that is not a string gives Other even when
// "type" holds a usable word. Lowercasing and the change from '-' to '_' make "Tool-Call" match
// "tool_call". Camel case such as "toolCall" loses its word break and becomes "toolcall", which is
// why the table also lists names without underscores.
UpdateKind update_kind(const json::value& update) {
  const auto* kind = first_member(update, {"sessionUpdate", "type", "kind"});
  if (!kind || !kind->is_string()) return UpdateKind::Other;
  std::string word = base::text::ascii_lower(std::string_view(kind->get_string()));
  for (char& c : word)
    if (c == '-') c = '_';
  static const std::pair<std::string_view, UpdateKind> table[] = {
      {"agent_message_chunk", UpdateKind::AgentMessageChunk},
      {"agentmessagechunk", UpdateKind::AgentMessageChunk},
      {"user_message_chunk", UpdateKind::UserMessageChunk},
      {"usermessagechunk", UpdateKind::UserMessageChunk},
      {"tool_call", UpdateKind::ToolCall},
      {"toolcall", UpdateKind::ToolCall},
      {"tool_call_update", UpdateKind::ToolCallUpdate},
      {"toolcallupdate", UpdateKind::ToolCallUpdate},
      {"usage_update", UpdateKind::UsageUpdate},
      {"usageupdate", UpdateKind::UsageUpdate},
      {"plan", UpdateKind::Plan},
      {"plan_update", UpdateKind::Plan},
      {"planupdate", UpdateKind::Plan},
      {"current_mode_update", UpdateKind::CurrentModeUpdate},
      {"currentmodeupdate", UpdateKind::CurrentModeUpdate},
      {"config_option_update", UpdateKind::ConfigOptionUpdate},
      {"configoptionupdate", UpdateKind::ConfigOptionUpdate},
      {"turn_end", UpdateKind::TurnEnd},
      {"turnend", UpdateKind::TurnEnd},
  };
  for (const auto& [name, value] : table)
    if (word == name) return value;
  return UpdateKind::Other;
}

// Presence decides, not type: the search stops at the first key found, so a value of the wrong
// type under an earlier key hides a good one under a later key. Callers list the keys in order of
// preference.
const json::value* first_member(const json::value& value, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const auto* found = member(value, key)) return found;
  return nullptr;
}

std::optional<std::string> first_text(const json::value& value, std::initializer_list<std::string_view> keys) {
  return text_of(first_member(value, keys));
}

std::string title_cut(std::string_view text) { return std::string(base::text::first_chars(text, max_title_chars)); }

std::string id_text(const json::value& id) { return compact_text(id); }

// A nested "/content/text" wins. Only when that path is absent are a direct "content" and then
// "text" tried.
std::optional<std::string> chunk_text(const json::value& update) {
  if (const auto* text = at_pointer(update, "/content/text")) return text_of(text);
  return first_text(update, {"content", "text"});
}

}  // namespace detail

using namespace detail;

// A code without its own case is shown as "Claude", so a new provider needs a case here.
std::string_view provider_display_name(std::uint8_t provider) {
  switch (provider) {
    case provider_code::kiro: return "Kiro";
    case provider_code::cursor: return "Cursor";
    case provider_code::opencode: return "OpenCode";
    default: return "Claude";
  }
}

// Empty text is ignored and makes no blank message. Without an id, each call starts a message of
// its own.
void State::add_message(std::string author, std::string text, std::optional<std::string> id) {
  if (text.empty()) return;
  if (id) {
    // The search goes back only through the unbroken run of messages by this author. A chunk for
    // "a" still joins its message when "b" by the same author came after it, but once another
    // author has spoken, the chunk starts a new message.
    for (auto it = messages.rbegin(); it != messages.rend() && it->author == author; ++it) {
      if (it->id == id) {
        it->text += text;
        // Trimming can remove messages, so the iterator must not be used after this call.
        bound_history();
        return;
      }
    }
  }
  messages.push_back(Message{std::move(author), std::move(text), std::move(id)});
  bound_history();
}

// Three steps run in order: oversized messages are cut one by one, then the newest gives up its
// start if the total is too long, then whole messages are dropped from the front. Each loss sets
// history_trimmed, and a shortened message is also marked cut.
void State::bound_history() {
  for (auto& message : messages) {
    if (message.text.size() <= max_message_bytes) continue;
    // The end of the text is kept, and it is cut to max_cut_message_bytes, not to the limit tested
    // above.
    message.text = std::string(base::text::last_bytes(message.text, max_cut_message_bytes));
    message.cut = true;
    history_trimmed = true;
  }
  // A long newest message (a reply still streaming) gives up its start before any earlier message
  // goes: it alone made the history too long.
  if (!messages.empty() && messages.back().text.size() > max_cut_message_bytes) {
    std::size_t bytes = 0;
    for (const auto& message : messages) bytes += message.text.size();
    Message& newest = messages.back();
    if (bytes > max_message_bytes) {
      const std::size_t excess = bytes - max_message_bytes;
      // The newest text loses the excess but never goes below max_cut_message_bytes. With 700
      // bytes of text and an excess of 900, the inner min makes the difference 0; without it the
      // unsigned subtraction would wrap to a huge number.
      const std::size_t keep = std::max(max_cut_message_bytes, newest.text.size() - std::min(excess, newest.text.size()));
      newest.text = std::string(base::text::last_bytes(newest.text, keep));
      newest.cut = true;
      history_trimmed = true;
    }
  }
  // Goes on until both the message count and the total bytes fit. The bytes are summed only once
  // the count fits, and an empty list ends the loop.
  for (;;) {
    if (messages.size() <= max_messages) {
      if (messages.empty()) return;
      std::size_t bytes = 0;
      for (const auto& message : messages) bytes += message.text.size();
      if (bytes <= max_message_bytes) return;
    }
    messages.pop_front();
    history_trimmed = true;
  }
}

// The text is cut before it is stored, and the oldest entries go first when the list passes its
// bound.
void State::add_activity(std::string_view text) {
  activities.emplace_back(base::text::first_chars(text, max_title_chars));
  while (activities.size() > max_activities) activities.pop_front();
}

namespace {

// An option lacking its id, name, current value or choices array is refused whole, while a choice
// lacking its value or name is only skipped. The result can therefore have no choices, and the
// current value is not compared with them.
std::optional<ConfigOption> option_from(const json::value& element) {
  auto id = text_member(element, "id");
  auto name = text_member(element, "name");
  auto current = text_member(element, "currentValue");
  const auto* choices = member(element, "options");
  if (!id || !name || !current || !choices || !choices->is_array()) return std::nullopt;
  ConfigOption option{*id, *name, text_member(element, "category").value_or("other"), *current, {}};
  for (const auto& entry : choices->get_array()) {
    auto value = text_member(entry, "value");
    auto label = text_member(entry, "name");
    if (!value || !label) continue;
    option.choices.push_back(ConfigChoice{*value, *label, text_member(entry, "description").value_or("")});
  }
  return option;
}

constexpr std::size_t max_config_options = 16;

}  // namespace

// Replaces the whole list; a value that is not an array empties it. The "kiro-effort" option is
// the exception and is carried over unless the new list brings a replacement.
void State::set_config_options(const json::value& options) {
  std::optional<ConfigOption> kept;
  for (const auto& option : config_options)
    if (option.id == "kiro-effort") {
      kept = option;
      break;
    }
  std::vector<ConfigOption> fresh;
  if (const auto* array = options.if_array()) {
    for (const auto& element : *array) {
      // Only accepted options count towards the limit, so skipped elements take no place.
      if (fresh.size() >= max_config_options) break;
      auto type = text_member(element, "type");
      // An element with no type also compares unequal to "select" and is skipped.
      if (type != "select") continue;
      if (auto option = option_from(element)) fresh.push_back(std::move(*option));
    }
  }
  // Any option of category "thought_level" replaces the kept one, whatever its id. The kept option
  // is added after the limit was applied, so 16 accepted options can become a list of 17.
  if (kept) {
    bool replaced = false;
    for (const auto& option : fresh)
      if (option.category == "thought_level" || option.id == "kiro-effort") replaced = true;
    if (!replaced) fresh.push_back(std::move(*kept));
  }
  config_options = std::move(fresh);
}

// The error text reports the number of pending requests, so it must be built before the map is
// cleared. With nothing pending, an earlier setting_error stays.
void State::settle_stopped_configuration() {
  if (!pending_settings.empty())
    setting_error = fmt::format(
        "{} pending provider setting request(s) were cancelled because the session stopped", pending_settings.size());
  pending_settings.clear();
  effort_notice.reset();
  confirmed_effort.reset();
  initialized = false;
  busy = false;
}

// Each part is optional, and an absent one leaves the present value alone. A list that is present
// replaces the old one, even when it is empty. Entries without an id are skipped, and a missing
// name falls back to the id.
void State::read_configuration(const json::value& result) {
  if (auto mode = text_at(result, "/modes/currentModeId")) current_mode = *mode;
  if (const auto* available = at_pointer(result, "/modes/availableModes"); available && available->is_array()) {
    modes.clear();
    for (const auto& element : available->get_array()) {
      auto id = text_member(element, "id");
      if (!id) continue;
      modes.emplace_back(*id, text_member(element, "name").value_or(*id));
    }
  }
  if (auto model = text_at(result, "/models/currentModelId")) current_model = *model;
  if (const auto* available = at_pointer(result, "/models/availableModels"); available && available->is_array()) {
    models.clear();
    for (const auto& element : available->get_array()) {
      const auto* id_value = member(element, "modelId");
      // "id" is tried only when "modelId" is absent; a "modelId" that gives no text skips the
      // entry.
      if (!id_value) id_value = member(element, "id");
      auto id = text_of(id_value);
      if (!id) continue;
      models.emplace_back(*id, text_member(element, "name").value_or(*id));
    }
  }
  if (const auto* options = member(result, "configOptions")) set_config_options(*options);
}

// An update that names another session is dropped, and one that names none is accepted. While
// session_id is unset, every update that names a session is dropped.
void State::update(const json::value& params, std::string_view assistant_author) {
  if (auto session = text_member(params, "sessionId"); session && session != session_id) return;
  const auto& update = update_of(params);
  switch (update_kind(update)) {
    case UpdateKind::AgentMessageChunk:
    case UpdateKind::UserMessageChunk: {
      std::string author =
          update_kind(update) == UpdateKind::UserMessageChunk ? std::string("You") : std::string(assistant_author);
      // A chunk without text becomes empty here, and add_message then ignores it.
      auto text = chunk_text(update).value_or("");
      add_message(std::move(author), std::move(text), first_text(update, {"messageId", "message_id"}));
      break;
    }
    case UpdateKind::ToolCall: {
      auto id = first_text(update, {"toolCallId", "tool_call_id", "id"});
      if (!id) break;
      // A repeated call id replaces its earlier entry and moves to the end, so ids stay unique and
      // the first entry is the one to drop when the list is full.
      std::erase_if(turn_tools, [&](const auto& pair) { return pair.first == *id; });
      if (turn_tools.size() >= max_turn_tools) turn_tools.erase(turn_tools.begin());
      auto title = title_cut(text_member(update, "title").value_or("Using a tool"));
      add_activity("Started · " + title);
      turn_tools.emplace_back(*id, std::move(title));
      break;
    }
    case UpdateKind::ToolCallUpdate: {
      auto id = first_text(update, {"toolCallId", "tool_call_id", "id"});
      if (!id) break;
      auto status = text_member(update, "status");
      auto found = std::find_if(turn_tools.begin(), turn_tools.end(), [&](const auto& pair) { return pair.first == *id; });
      if (status == "completed" || status == "cancelled" || status == "failed") {
        // The title is copied out before the erase, which invalidates found. A tool that is not in
        // the list is reported as "Tool".
        std::string title = found == turn_tools.end() ? std::string("Tool") : found->second;
        if (found != turn_tools.end()) turn_tools.erase(found);
        add_activity(*status + " · " + title);
      } else if (auto title = text_member(update, "title"); title && found != turn_tools.end()) {
        // An update without a final status can only rename a tool that is already known; it adds
        // no activity.
        found->second = title_cut(*title);
      }
      break;
    }
    case UpdateKind::UsageUpdate:
      context_used = unsigned_of(member(update, "used"));
      context_size = unsigned_of(member(update, "size"));
      break;
    case UpdateKind::Plan: {
      const auto* entries = first_member(update, {"entries", "plan"});
      std::size_t count = entries && entries->is_array() ? entries->get_array().size() : 0;
      // "entries" that is not an array still wins over "plan": the first existing member decides.
      add_activity(fmt::format("Plan updated · {} items", count));
      break;
    }
    case UpdateKind::CurrentModeUpdate: {
      auto mode = first_text(update, {"modeId", "mode_id"});
      if (!mode) mode = first_text(update, {"currentModeId"});
      if (!mode) break;
      current_mode = *mode;
      // The pending request is settled only when the reported mode is the one asked for. Another
      // mode still becomes current, but the request stays pending.
      if (auto it = pending_settings.find("mode"); it != pending_settings.end() && it->second == *mode)
        pending_settings.erase(it);
      add_activity("Mode · " + *mode);
      break;
    }
    case UpdateKind::ConfigOptionUpdate: {
      const auto* options = member(update, "configOptions");
      // A missing "configOptions" is passed on as null, which clears the options just as an empty
      // list does.
      set_config_options(options ? *options : json::value(nullptr));
      add_activity("Session configuration updated");
      break;
    }
    case UpdateKind::TurnEnd:
      // The road has already cleared (and announced) the permissions of the ended turn.
      busy = false;
      // Tools still running when the turn ends are forgotten without an activity line.
      turn_tools.clear();
      break;
    case UpdateKind::Other: break;
  }
}

SettingsView SettingsView::from(const State& state) {
  // The values are matched by position, so their order must follow that of SettingsView.
  return SettingsView{state.busy,          state.config_options, state.models,           state.modes,
                      state.current_model, state.current_mode,   state.pending_settings, state.setting_error};
}

json::value SettingsView::to_json() const {
  auto value = base::json::to_value(*this);
  base::json::sort_keys(value);
  return value;
}

// A value that cannot be written gives an empty string, not an error.
std::string SettingsView::to_json_text() const {
  auto text = base::json::to_compact(to_json());
  return text ? *text : std::string();
}

base::Result<SettingsView> SettingsView::from_json(const json::value& value) {
  return base::json::from_value<SettingsView>(value);
}

}  // namespace acp
