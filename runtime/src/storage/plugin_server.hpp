#pragma once
// A plugin as a command to start (`plugins::PluginServer`) and one tool it reported
// (`plugin_client::Tool`): the records kept in each workspace's plugin entries.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace plugins {

struct PluginServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Ascending byte order of the names, which is also the written order.
  std::map<std::string, std::string> env;

  bool operator==(const PluginServer&) const = default;

  // Name rule, non-blank command, size limits, variable-name alphabet; the first failure wins.
  base::Status validate() const;
};

inline auto json_record(base::json::tag<PluginServer>) {
  using base::json::field;
  return base::json::record<PluginServer>(field("name", &PluginServer::name),
                                          field("command", &PluginServer::command),
                                          field("args", &PluginServer::args).or_default(),
                                          field("env", &PluginServer::env).or_default())
      .named("PluginServer");
}

// 1 to 32 bytes of a–z, 0–9, "-" and "_", starting with a letter or digit, not "deskloom".
base::Status validate_name(std::string_view name);

inline constexpr std::size_t max_plugin_text_bytes = 4096;
inline constexpr std::size_t max_plugin_args = 64;
inline constexpr std::size_t max_plugin_env = 64;
inline constexpr std::size_t max_plugin_env_name_bytes = 256;

}  // namespace plugins

BASE_JSON_DECLARED_CODEC(plugins::PluginServer);

namespace plugin_client {

struct Tool {
  std::string name;
  std::string description;
  // Any JSON value; null when the plugin gave none.
  boost::json::value input_schema;

  bool operator==(const Tool&) const = default;
};

inline auto json_record(base::json::tag<Tool>) {
  using base::json::field;
  return base::json::record<Tool>(field("name", &Tool::name),
                                  field("description", &Tool::description).or_default(),
                                  field("input_schema", &Tool::input_schema).or_default())
      .named("Tool");
}

}  // namespace plugin_client

BASE_JSON_DECLARED_CODEC(plugin_client::Tool);
