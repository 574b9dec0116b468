// Models, reasoning efforts and permission modes: choices are taken only from what Codex
// advertised, and take effect with the next thread or turn.

#include <algorithm>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "codex/conversation.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

namespace {

// Only the values are listed: low and high with their descriptions give "low, high". An empty list
// gives an empty text.
std::string joined_values(const std::vector<std::pair<std::string, std::string>>& advertised) {
  std::string list;
  for (const auto& [value, description] : advertised) {
    if (!list.empty()) list += ", ";
    list += value;
  }
  return list;
}

}  // namespace

std::string_view permissions_name(Permissions mode) {
  switch (mode) {
    case Permissions::ReadOnly: return "read_only";
    case Permissions::Workspace: return "workspace";
    case Permissions::Auto: return "auto";
    case Permissions::FullAccess: return "full_access";
  }
  // A value outside the enumerators falls back to the most restrictive mode, here and in the two
  // sandbox functions below.
  return "read_only";
}

base::Result<Permissions> permissions_from_json(const json::value& value) {
  return base::json::from_value<Permissions>(value);
}

json::value permissions_to_json(Permissions mode) { return json::string(permissions_name(mode)); }

// This is the only setting here that separates Workspace from Auto: both write within the
// workspace sandbox, but Auto never asks.
std::string_view approval_policy(Permissions mode) {
  return mode == Permissions::ReadOnly || mode == Permissions::Workspace ? "on-request" : "never";
}

// Must group the modes as turn_sandbox_policy does. The two differ only in form: a hyphenated word
// for a thread, an object with a camel-case type for a turn.
std::string_view thread_sandbox(Permissions mode) {
  switch (mode) {
    case Permissions::ReadOnly: return "read-only";
    case Permissions::Workspace:
    case Permissions::Auto: return "workspace-write";
    case Permissions::FullAccess: return "danger-full-access";
  }
  return "read-only";
}

json::value turn_sandbox_policy(Permissions mode) {
  switch (mode) {
    case Permissions::ReadOnly: return json::object{{"type", "readOnly"}};
    case Permissions::Workspace:
    case Permissions::Auto: return json::object{{"networkAccess", false}, {"type", "workspaceWrite"}};
    case Permissions::FullAccess: return json::object{{"type", "dangerFullAccess"}};
  }
  return json::object{{"type", "readOnly"}};
}

// Overwrites both members if params already has them and leaves the others alone, so policy and
// sandbox always come from the same mode.
void apply_turn(Permissions mode, json::object& params) {
  params["approvalPolicy"] = approval_policy(mode);
  params["sandboxPolicy"] = turn_sandbox_policy(mode);
}

// Reads leniently: a reply without a data array gives an empty list, and an element without a
// model is skipped without losing the rest.
std::vector<ModelEfforts> efforts_from_catalogue(const json::value& reply) {
  std::vector<ModelEfforts> result;
  const json::value* data = member(reply, "data");
  if (!data || !data->is_array()) return result;
  for (const auto& element : data->get_array()) {
    auto model = text_member(element, "model");
    if (!model) continue;
    ModelEfforts entry;
    entry.model = std::move(*model);
    const json::value* is_default = member(element, "isDefault");
    entry.is_default = is_default && is_default->is_bool() && is_default->get_bool();
    auto default_effort = text_member(element, "defaultReasoningEffort");
    // An empty default is stored as none, so effort_summary does not print empty brackets.
    if (default_effort && !default_effort->empty()) entry.default_effort = std::move(default_effort);
    const json::value* supported = member(element, "supportedReasoningEfforts");
    if (supported && supported->is_array()) {
      for (const auto& effort : supported->get_array()) {
        auto value = text_member(effort, "reasoningEffort");
        if (!value || value->empty()) continue;
        entry.efforts.emplace_back(std::move(*value), text_member(effort, "description").value_or(""));
      }
    }
    // A model with no usable efforts is still kept; effort_catalogue can then find it, and
    // effort_summary names it as offering no choices.
    result.push_back(std::move(entry));
  }
  return result;
}

// Returns the advertised spelling, not the typed one: " HIGH " against an advertised "high" gives
// "high". set_model later compares efforts exactly and relies on that.
base::Result<std::string> resolve_effort(const std::vector<std::pair<std::string, std::string>>& advertised,
                                         std::string_view typed) {
  if (advertised.empty())
    return base::fail("Codex has not advertised reasoning efforts for this model. The setting is unchanged.");
  auto value = base::text::trim(typed);
  if (value.empty()) return base::failf("Name a level: {}. The setting is unchanged.", joined_values(advertised));
  for (const auto& [effort, description] : advertised) {
    if (base::text::equals_ignore_ascii_case(effort, value)) return effort;
  }
  return base::failf("{} is not an advertised reasoning effort. Codex offers {}. The setting is unchanged.", value,
                     joined_values(advertised));
}

// Splits on white space by decoded characters, stepping by each one's byte length so that a
// multi-byte character is never cut. The words are views into line and are copied only into the
// result.
EffortCommand parse_effort_command(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  std::size_t word_start = std::string_view::npos;
  while (offset < line.size()) {
    auto [character, length] = base::text::decode_at(line, offset);
    if (base::text::is_white_space(character)) {
      if (word_start != std::string_view::npos) words.push_back(line.substr(word_start, offset - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = offset;
    }
    offset += length;
  }
  // The loop stores a word only when white space follows it, so a word that runs to the end of the
  // line is added here.
  if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
  EffortCommand command;
  // The first word must match exactly, case included: "/Effort" or "/efforts" is not this command.
  if (words.empty() || words.front() != "/effort") return command;
  command.is_command = true;
  // "/effort high" gives the level "high". Extra words, as in "/effort very high", give an empty
  // level, which resolve_effort refuses; "/effort" alone sets no level.
  if (words.size() == 2) command.level = std::string(words[1]);
  else if (words.size() > 2) command.level = std::string();
  return command;
}

// Points into chat_.model_efforts, so the result must not be kept across a change to that list.
const ModelEfforts* Conversation::effort_catalogue() const {
  auto model = base::text::trim(chat_.model);
  for (const auto& entry : chat_.model_efforts) {
    // With no model chosen, the entry marked as default stands in; otherwise the name is compared
    // without regard to ASCII case.
    if (model.empty() ? entry.is_default : base::text::equals_ignore_ascii_case(entry.model, model)) return &entry;
  }
  return nullptr;
}

// An unknown model gives an empty list, and resolve_effort turns that into a refusal.
std::vector<std::pair<std::string, std::string>> Conversation::effort_options() const {
  const ModelEfforts* entry = effort_catalogue();
  return entry ? entry->efforts : std::vector<std::pair<std::string, std::string>>{};
}

// The name must equal an advertised one exactly; on refusal neither the model nor the effort
// changes.
base::Status Conversation::set_model(const std::string& model) {
  bool advertised = std::any_of(chat_.models.begin(), chat_.models.end(),
                                [&](const auto& entry) { return entry.first == model; });
  if (!advertised) return base::fail("Model is not advertised by this provider");
  chat_.model = model;
  // Looked up after chat_.model is assigned, because effort_catalogue() reads it.
  const ModelEfforts* entry = effort_catalogue();
  bool keeps_effort = entry && std::any_of(entry->efforts.begin(), entry->efforts.end(),
                                           [&](const auto& pair) { return pair.first == effort_; });
  // An effort the new model does not offer must not go with it: "high" is cleared if the new model
  // lists only low and medium. A model without a catalogue entry clears it too.
  if (!keeps_effort) {
    effort_.clear();
    chat_.thread_effort.reset();
  }
  return base::ok();
}

// effort_ changes only on success, which is what the refusal texts of resolve_effort promise.
base::Result<std::string> Conversation::set_effort(std::string_view typed) {
  auto resolved = resolve_effort(effort_options(), typed);
  if (resolved) effort_ = *resolved;
  return resolved;
}

std::string Conversation::effort_summary() const {
  const ModelEfforts* entry = effort_catalogue();
  std::string label;
  // The catalogue's name comes first, so with no model chosen the default model is still named
  // when it is known.
  if (entry) label = entry->model;
  else if (!base::text::is_blank(chat_.model)) label = chat_.model;
  else label = "the provider default model";

  std::string current;
  if (!effort_.empty()) {
    // The addition appears only when the session's reported effort equals the chosen one; until
    // then the choice is shown alone.
    current = chat_.thread_effort == effort_ ? effort_ + " (reported by this session)" : effort_;
  } else if (entry && entry->default_effort) {
    current = fmt::format("provider default ({})", *entry->default_effort);
  } else {
    current = "provider default";
  }

  if (entry && !entry->efforts.empty()) {
    std::string text = fmt::format("Reasoning effort: {}. {} advertises:", current, label);
    for (const auto& [value, description] : entry->efforts) {
      text += '\n';
      text += value;
      if (!description.empty()) text += " \u2014 " + description;
    }
    return text;
  }
  return fmt::format("Reasoning effort: {}. {} has advertised no effort choices, so /effort <level> cannot be applied.",
                     current, label);
}

}  // namespace codex
