/*
 * Decides whether a plugin entry is acceptable and compiles the JSON codecs of both plugin
 * records. Validation checks the name first, then the command, the sizes and the variable names,
 * so the user sees one message at a time.
 */
#include "storage/plugin_server.hpp"

#include "base/text.hpp"

namespace plugins {

base::Status validate_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return base::fail("Plugin names are 1 to 32 characters");
  // Works on single bytes, so a multi-byte UTF-8 character fails here.
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return base::fail("Plugin names use lower-case letters, digits, - and _");
  }
  // The loop accepts "_x"; this line refuses it.
  if (name.front() == '-' || name.front() == '_') return base::fail("Plugin names start with a letter or digit");
  // An exact comparison is enough, because upper-case spellings have already failed.
  if (name == "deskloom") return base::fail("The name \"deskloom\" is reserved for Deskloom's own tools");
  return base::ok();
}

base::Status PluginServer::validate() const {
  if (auto named = validate_name(name); !named) return named;
  if (base::text::is_blank(command)) return base::fail("Enter the command that starts the plugin");
  // The size failures share one message, so they are gathered in a flag. Exactly 4096 bytes still
  // passes.
  bool too_large = command.size() > max_plugin_text_bytes || args.size() > max_plugin_args ||
                   env.size() > max_plugin_env;
  for (const std::string& argument : args) too_large = too_large || argument.size() > max_plugin_text_bytes;
  for (const auto& [variable, value] : env) {
    // An empty variable name counts as a size failure, so the alphabet loop below never meets one.
    too_large = too_large || variable.empty() || variable.size() > max_plugin_env_name_bytes ||
                value.size() > max_plugin_text_bytes;
  }
  if (too_large) return base::fail("Plugin command, arguments or environment exceed the size limits");
  for (const auto& [variable, value] : env) {
    for (char c : variable) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!allowed) return base::fail("Environment variable names use letters, digits and _");
    }
  }
  return base::ok();
}

}  // namespace plugins

BASE_JSON_DEFINE_CODEC(plugins::PluginServer)
BASE_JSON_DEFINE_CODEC(plugin_client::Tool)
