/*
 * Translates a catalogue provider into its fixed names and to and from the two other provider
 * enumerations. The conversions go name by name because the catalogue order differs from
 * ProviderKind's, so casting the number would pair the wrong tools. Nothing here holds state or
 * fails: a value outside the enumerators falls through its switch to an empty or default answer.
 */
#include "providers/provider_catalog.hpp"

#include "storage/structured_provider.hpp"
#include "structured/structured.hpp"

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

// Not derivable from the display name: Cursor's command is "agent". For npm providers the result
// is also a folder name below the managed root, so changing one leaves existing installs under the
// old name.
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

// A scoped name such as "@openai/codex" contains a slash, so it adds two levels when joined to a
// path or an address.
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

// Derived from the package table, so the two answers cannot disagree when a provider is added.
bool is_npm(Provider provider) { return npm_package(provider).has_value(); }

std::optional<Provider> from_index(std::size_t index) {
  // The index is unsigned, so a negative number converted to it is huge and refused too. 4 gives
  // OpenCode, 5 gives none.
  if (index >= all.size()) return std::nullopt;
  return all[index];
}

structured::ProviderKind kind(Provider provider) {
  using structured::ProviderKind;
  switch (provider) {
    case Provider::Codex: return ProviderKind::Codex;
    case Provider::Claude: return ProviderKind::Claude;
    case Provider::Kiro: return ProviderKind::Kiro;
    case Provider::Cursor: return ProviderKind::Cursor;
    case Provider::OpenCode: return ProviderKind::OpenCode;
  }
  // Reached only by a number that names no enumerator, for example a cast from 9.
  return ProviderKind::Codex;
}

// The inverse of kind: for the five named providers, from_kind(kind(p)) is p. A new tool needs a
// case in both, or it turns into Codex on the way.
Provider from_kind(structured::ProviderKind kind) {
  using structured::ProviderKind;
  switch (kind) {
    case ProviderKind::Codex: return Provider::Codex;
    case ProviderKind::Claude: return Provider::Claude;
    case ProviderKind::Kiro: return Provider::Kiro;
    case ProviderKind::Cursor: return Provider::Cursor;
    case ProviderKind::OpenCode: return Provider::OpenCode;
  }
  return Provider::Codex;
}

Provider from_structured(storage::StructuredProvider provider) {
  using storage::StructuredProvider;
  switch (provider) {
    case StructuredProvider::Codex: return Provider::Codex;
    case StructuredProvider::Claude: return Provider::Claude;
    case StructuredProvider::Kiro: return Provider::Kiro;
    case StructuredProvider::Cursor: return Provider::Cursor;
    case StructuredProvider::OpenCode: return Provider::OpenCode;
  }
  return Provider::Codex;
}

// Must stay the mirror of from_structured, so that a provider written to the settings' enumeration
// reads back as the same one.
storage::StructuredProvider to_structured(Provider provider) {
  using storage::StructuredProvider;
  switch (provider) {
    case Provider::Codex: return StructuredProvider::Codex;
    case Provider::Claude: return StructuredProvider::Claude;
    case Provider::Kiro: return StructuredProvider::Kiro;
    case Provider::Cursor: return StructuredProvider::Cursor;
    case Provider::OpenCode: return StructuredProvider::OpenCode;
  }
  return StructuredProvider::Codex;
}

}  // namespace provider_catalog
