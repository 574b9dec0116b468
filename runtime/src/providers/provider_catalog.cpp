#include "providers/provider_catalog.hpp"

namespace provider_catalog {

std::string_view display_name(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "Codex";
    case Provider::Claude: return "Claude Code";
    case Provider::Kiro: return "Kiro CLI";
    case Provider::Cursor: return "Cursor";
    case Provider::OpenCode: return "OpenCode";
  }
  return "";
}

std::string_view executable_name(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "codex";
    case Provider::Claude: return "claude";
    case Provider::Kiro: return "kiro-cli";
    case Provider::Cursor: return "agent";
    case Provider::OpenCode: return "opencode";
  }
  return "";
}

std::optional<std::string_view> npm_package(Provider provider) {
  switch (provider) {
    case Provider::Codex: return "@openai/codex";
    case Provider::Claude: return "@anthropic-ai/claude-code";
    case Provider::OpenCode: return "opencode-ai";
    case Provider::Kiro:
    case Provider::Cursor: return std::nullopt;
  }
  return std::nullopt;
}

bool is_npm(Provider provider) { return npm_package(provider).has_value(); }

std::optional<Provider> from_index(std::size_t index) {
  if (index >= all.size()) return std::nullopt;
  return all[index];
}

}  // namespace provider_catalog
