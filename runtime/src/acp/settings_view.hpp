#pragma once
// The provider settings of one conversation as its pickers show them, and their JSON form: the
// workspace owner publishes the view inside a structured agent's document and viewer devices read
// it back, so every member is required on reading and the written members are in byte order.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace acp {

struct ConfigChoice {
  std::string value;
  std::string name;
  std::string description;
  bool operator==(const ConfigChoice&) const = default;
};

struct ConfigOption {
  std::string id;
  std::string name;
  std::string category;
  std::string current;
  std::vector<ConfigChoice> choices;
  bool operator==(const ConfigOption&) const = default;
};

struct State;

struct SettingsView {
  bool busy = false;
  std::vector<ConfigOption> config_options;
  std::vector<std::pair<std::string, std::string>> models;
  std::vector<std::pair<std::string, std::string>> modes;
  std::string current_model;
  std::string current_mode;
  std::map<std::string, std::string> pending_settings;
  std::string setting_error;
  bool operator==(const SettingsView&) const = default;

  static SettingsView from(const State& state);
  // The JSON value with every object's members in ascending byte order.
  boost::json::value to_json() const;
  // Compact text of `to_json`.
  std::string to_json_text() const;
  static base::Result<SettingsView> from_json(const boost::json::value& value);
};

inline auto json_record(base::json::tag<ConfigChoice>) {
  using base::json::field;
  return base::json::record<ConfigChoice>(field("value", &ConfigChoice::value), field("name", &ConfigChoice::name),
                                          field("description", &ConfigChoice::description))
      .named("ConfigChoice");
}

inline auto json_record(base::json::tag<ConfigOption>) {
  using base::json::field;
  return base::json::record<ConfigOption>(field("id", &ConfigOption::id), field("name", &ConfigOption::name),
                                          field("category", &ConfigOption::category),
                                          field("current", &ConfigOption::current),
                                          field("choices", &ConfigOption::choices))
      .named("ConfigOption");
}

inline auto json_record(base::json::tag<SettingsView>) {
  using base::json::field;
  return base::json::record<SettingsView>(
             field("busy", &SettingsView::busy), field("config_options", &SettingsView::config_options),
             field("models", &SettingsView::models), field("modes", &SettingsView::modes),
             field("current_model", &SettingsView::current_model), field("current_mode", &SettingsView::current_mode),
             field("pending_settings", &SettingsView::pending_settings),
             field("setting_error", &SettingsView::setting_error))
      .named("SettingsView");
}

}  // namespace acp
