/*
 * Draws the provider's settings (model, effort, mode, other options and the permission policy) and
 * turns picks into requests to the conversation. Model and effort go through three steps: a view
 * is built from the settings without drawing, the view is drawn and yields changes as key and
 * value, and `apply_setting_changes` sends them. The remaining options are drawn and applied in
 * one call, which sends only after drawing. A change not yet confirmed is shown as the current
 * value and locks its select.
 */
#include "conversation_view/acp_pickers.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"
#include "theme/panel_kit.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

namespace conversation_view {

namespace {

namespace inspector = theme::inspector;
using base::text::equals_ignore_ascii_case;

// Marks a change key that names a configuration option. It keeps an option with the id "model"
// ("config:model") apart from the bare key "model", which stands for the provider's separate model
// call.
constexpr std::string_view kConfigPrefix = "config:";

// Returns a pointer into `options`, or null; it is valid only while that list is unchanged. When
// several options share the category, the first one counts.
const acp::ConfigOption* first_of_category(const std::vector<acp::ConfigOption>& options, std::string_view category) {
  for (const acp::ConfigOption& option : options) {
    if (equals_ignore_ascii_case(option.category, category)) return &option;
  }
  return nullptr;
}

std::vector<PickerRow> choice_rows(const acp::ConfigOption& option) {
  std::vector<PickerRow> rows;
  rows.reserve(option.choices.size());
  for (const acp::ConfigChoice& choice : option.choices) rows.push_back({choice.value, choice.name, choice.description});
  return rows;
}

// Null when the value is not among the choices, which callers must expect: they then show the raw
// value or a stand-by text.
const acp::ConfigChoice* choice_of(const acp::ConfigOption& option, std::string_view value) {
  for (const acp::ConfigChoice& choice : option.choices) {
    if (choice.value == value) return &choice;
  }
  return nullptr;
}

// The pending value under `key`, else `current`.
std::string shown_value(const acp::SettingsView& settings, const std::string& key, const std::string& current,
                        bool& pending) {
  const auto found = settings.pending_settings.find(key);
  pending = found != settings.pending_settings.end();
  return pending ? found->second : current;
}

// The length is passed along because a string view need not end in a null character.
void small_text(std::string_view text, theme::Color colour) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void provider_controlled(std::string_view caption, std::string_view tooltip) {
  inspector::caption(caption);
  ImGui::TextUnformatted("Provider controlled");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
}

// The rows of a select; the row of `selected` is drawn selected. Returns the value picked.
std::optional<std::string> rows_of(const std::vector<PickerRow>& rows, std::string_view selected) {
  std::optional<std::string> picked;
  for (const PickerRow& row : rows) {
    // The value scopes the ImGui id, so two rows with the same text remain separate items.
    ImGui::PushID(row.value.c_str());
    if (inspector::option(row.text, row.value == selected)) picked = row.value;
    if (!row.tooltip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.tooltip.c_str());
    ImGui::PopID();
  }
  return picked;
}

// An unadvertised setting gets a fixed text in place of a select. Otherwise the select is locked
// while the provider is busy or a change of this setting is pending, and the note below tells the
// user which change is awaited.
void picker(const char* id, std::string_view caption, const PickerView& view, bool block_enabled,
            std::string_view uncontrolled, std::string_view pending_note, std::vector<SettingChange>& changes) {
  if (!view.advertised) {
    provider_controlled(caption, uncontrolled);
    return;
  }
  const bool enabled = block_enabled && !view.pending;
  std::optional<std::string> picked;
  ImGui::BeginDisabled(!enabled);
  inspector::select(id, caption, view.field, [&] { picked = rows_of(view.rows, view.shown); });
  ImGui::EndDisabled();
  if (view.pending) small_text(pending_note, theme::TEXT_DIM);
  // `enabled` is tested again here, so a change is recorded only for an unlocked select;
  // `picked_change` then drops a pick of the current value.
  if (picked && enabled) {
    if (auto change = picked_change(view, *picked)) changes.push_back(std::move(*change));
  }
}

// Writes the pick straight into the caller's policy and returns no change, since this setting is
// Deskloom's own and is not sent to the provider as an option.
void policy_select(acp::RequestPolicy& policy) {
  struct Entry {
    acp::RequestPolicy policy;
    const char* row;
  };
  static constexpr Entry entries[] = {{acp::RequestPolicy::Ask, "Ask for each request"},
                                      {acp::RequestPolicy::Allow, "Allow requests for this connection"},
                                      {acp::RequestPolicy::Reject, "Reject requests for this connection"}};
  inspector::select("acp-permissions", "Permissions", request_policy_label(policy), [&] {
    for (const Entry& entry : entries) {
      if (inspector::option(entry.row, entry.policy == policy)) policy = entry.policy;
    }
    small_text(
        "Controls requests sent to Deskloom, not tools already trusted by the provider. Resets on reconnect. "
        "Unsupported choices still require a decision.",
        theme::TEXT_DIM);
  });
}

// A select over one configuration option: its current choice's name in the field. Returns the
// value picked when it differs from the current one.
std::optional<std::string> option_select(const std::string& label, const acp::ConfigOption& option) {
  // A current value missing from the choices is shown as it is, so the field does not turn blank.
  const acp::ConfigChoice* current = choice_of(option, option.current);
  std::optional<std::string> picked;
  inspector::select(label, label, current ? current->name : option.current,
                    [&] { picked = rows_of(choice_rows(option), option.current); });
  if (picked && *picked != option.current) return picked;
  return std::nullopt;
}

}  // namespace

// A configuration option of category "model" wins over the separate model list, the same
// preference as in the conversation's `poll`. With neither, the view stays unadvertised and
// `picker` draws the fixed text.
PickerView model_picker_view(const acp::SettingsView& settings) {
  PickerView view;
  if (const acp::ConfigOption* option = first_of_category(settings.config_options, "model")) {
    view.advertised = true;
    view.change_key = std::string(kConfigPrefix) + option->id;
    view.current = option->current;
    // `current` keeps the confirmed value while `shown` may be the pending one: after picking B
    // over A the field reads B, and `current` stays A until the provider confirms.
    view.shown = shown_value(settings, view.change_key, option->current, view.pending);
    const acp::ConfigChoice* choice = choice_of(*option, view.shown);
    view.field = choice ? choice->name : view.shown;
    view.rows = choice_rows(*option);
  } else if (!settings.models.empty()) {
    view.advertised = true;
    view.change_key = "model";
    view.current = settings.current_model;
    view.shown = shown_value(settings, view.change_key, settings.current_model, view.pending);
    // The id stands in the field until a listed model matches it, so a model the list does not
    // name is still shown.
    view.field = view.shown;
    for (const auto& [id, display] : settings.models) {
      if (id == view.shown) view.field = display;
      view.rows.push_back({id, display, display});
    }
  } else {
    return view;
  }
  if (view.field.empty()) view.field = "Provider model";
  return view;
}

PickerView effort_picker_view(const acp::SettingsView& settings) {
  PickerView view;
  const auto option = std::find_if(settings.config_options.begin(), settings.config_options.end(),
                                   [](const acp::ConfigOption& candidate) { return acp_option_is_effort(candidate); });
  if (option == settings.config_options.end()) return view;
  view.advertised = true;
  // The change is always sent under the option's own id. Only the lookup of a waiting change
  // differs for Kiro: "config:kiro-effort" is the change key, "effort" the pending one.
  view.change_key = std::string(kConfigPrefix) + option->id;
  view.current = option->current;
  // Kiro's own effort option waits under "effort".
  const std::string pending_key = option->id == "kiro-effort" ? std::string("effort") : view.change_key;
  view.shown = shown_value(settings, pending_key, option->current, view.pending);
  const acp::ConfigChoice* choice = choice_of(*option, view.shown);
  // Unlike the model, an effort that is not among the choices is not shown raw but as a general
  // text.
  view.field = choice ? choice->name : std::string("Provider effort");
  view.rows = choice_rows(*option);
  return view;
}

// The filter between a click and a request: nothing comes out for an unadvertised view, while a
// change is pending, or for the value already in force.
std::optional<SettingChange> picked_change(const PickerView& view, const std::string& value) {
  if (!view.advertised || view.pending || value == view.current) return std::nullopt;
  return SettingChange{view.change_key, value};
}

std::string_view request_policy_label(acp::RequestPolicy policy) {
  switch (policy) {
    case acp::RequestPolicy::Ask: return "Ask";
    case acp::RequestPolicy::Allow: return "Allow requests";
    case acp::RequestPolicy::Reject: return "Reject requests";
  }
  // Reached only by a value outside the enumeration, which is then labelled like the choice that
  // asks each time.
  return "Ask";
}

// Only draws and collects; the caller passes the returned changes on. `quiet` hides the note about
// the lock but does not lift the lock, and a setting error is shown either way.
std::vector<SettingChange> acp_settings_controls_with_permissions(const acp::SettingsView& settings, bool quiet,
                                                                  acp::RequestPolicy* policy) {
  std::vector<SettingChange> model_changes;
  std::vector<SettingChange> effort_changes;
  inspector::Controls style;
  ImGui::PushID("acp-settings");
  const bool enabled = !settings.busy;
  // Both views are built before any layout starts, so the drawing functions below work from the
  // same settings in whichever arrangement is chosen.
  const PickerView model_view = model_picker_view(settings);
  const PickerView effort_view = effort_picker_view(settings);
  const std::function<void()> model = [&] {
    picker("acp-model", "Model", model_view, enabled, "This provider session did not advertise selectable models.",
           "Model change pending…", model_changes);
  };
  const std::function<void()> effort = [&] {
    picker("acp-effort", "Effort", effort_view, enabled,
           "This provider session did not advertise a reasoning-effort setting.", "Effort change pending…",
           effort_changes);
  };
  const float available = ImGui::GetContentRegionAvail().x;
  // With a policy there are three selects side by side. Without one, model and effort share a row
  // if the width is finite and reaches the minimum, and are stacked otherwise.
  if (policy) {
    inspector::triple(model, effort, [&] { policy_select(*policy); });
  } else if (std::isfinite(available) && available >= acp_pair_min_width) {
    inspector::columns({&model, &effort});
  } else {
    model();
    // Takes back the normal item spacing and leaves 4 instead: with a spacing of 8 the cursor
    // moves up by 4.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 4);
    effort();
  }
  if (!quiet && settings.busy) small_text("Model and effort are locked while this provider turn is active.", theme::TEXT_DIM);
  if (!settings.setting_error.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::rgb(0xFF8080)));
    ImGui::TextWrapped("%s", settings.setting_error.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopID();
  // The model goes first, and `apply_setting_changes` keeps that order, so an effort picked in the
  // same frame is sent after the model.
  model_changes.insert(model_changes.end(), effort_changes.begin(), effort_changes.end());
  return model_changes;
}

std::string apply_setting_changes(acp::Conversation& conversation, const std::vector<SettingChange>& changes) {
  std::string error;
  for (const SettingChange& change : changes) {
    base::Status applied;
    if (change.key == "model") {
      applied = conversation.set_model(change.value);
    } else if (change.key.size() > kConfigPrefix.size() && change.key.starts_with(kConfigPrefix)) {
      applied = conversation.set_config_option(std::string_view(change.key).substr(kConfigPrefix.size()), change.value);
    } else {
      // A key of neither form is passed over and leaves the error text untouched.
      continue;
    }
    error = applied ? std::string() : applied.error();
  }
  return error;
}

// `error` is written only when a request fails, so a message already in it survives a frame
// without a failure.
void acp_option_pickers(acp::Conversation& conversation, std::string& error) {
  const acp::State& state = conversation.state();
  inspector::Controls style;
  ImGui::PushID("acp-options");
  // What was picked is applied after drawing: a change edits the options being drawn.
  std::optional<std::pair<std::string, std::string>> option_pick;
  // Kept apart from `option_pick` because a mode from the provider's own list is sent by
  // `set_mode`, not as a configuration option.
  std::optional<std::string> mode_pick;
  if (const acp::ConfigOption* mode = first_of_category(state.config_options, "mode")) {
    if (auto picked = option_select("Mode", *mode)) option_pick.emplace(mode->id, std::move(*picked));
  } else if (!state.modes.empty()) {
    std::string field = state.current_mode;
    std::vector<PickerRow> rows;
    for (const auto& [id, name] : state.modes) {
      if (id == state.current_mode) field = name;
      rows.push_back({id, name, {}});
    }
    std::optional<std::string> picked;
    inspector::select("Mode", "Mode", field, [&] { picked = rows_of(rows, state.current_mode); });
    if (picked && *picked != state.current_mode) mode_pick = std::move(picked);
  }
  // Model and effort have their own pickers and the mode is drawn above; without this skip they
  // would appear twice.
  for (const acp::ConfigOption& option : state.config_options) {
    if (equals_ignore_ascii_case(option.category, "model") || equals_ignore_ascii_case(option.category, "mode") ||
        acp_option_is_effort(option))
      continue;
    // The label is also the select's id. Adding the category keeps two options of the same name
    // apart when their categories differ.
    const std::string label = fmt::format("{} · {}", option.name, option.category);
    if (auto picked = option_select(label, option)) option_pick.emplace(option.id, std::move(*picked));
  }
  ImGui::PopID();
  if (option_pick) {
    if (auto applied = conversation.set_config_option(option_pick->first, option_pick->second); !applied)
      error = applied.error();
  }
  if (mode_pick) {
    if (auto applied = conversation.set_mode(*mode_pick); !applied) error = applied.error();
  }
}

}  // namespace conversation_view
