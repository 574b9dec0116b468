#pragma once
// The five provider tools in catalogue order. This order is the provider index of the
// command line's provider report and of discovery answers; it differs from ProviderKind.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace structured {
enum class ProviderKind : std::uint8_t;
}
namespace storage {
enum class StructuredProvider : std::uint8_t;
}

namespace provider_catalog {

enum class Provider : std::uint8_t { Codex = 0, Claude = 1, Kiro = 2, Cursor = 3, OpenCode = 4 };

inline constexpr std::array<Provider, 5> all = {Provider::Codex, Provider::Claude, Provider::Kiro,
                                                Provider::Cursor, Provider::OpenCode};

// "Codex", "Claude Code", "Kiro CLI", "Cursor", "OpenCode".
std::string_view display_name(Provider provider);
// The command name searched for; for npm providers also their managed folder's name and the
// key of their package's "bin" object.
std::string_view executable_name(Provider provider);
// The npm package, or none for the providers installed by a vendor script.
std::optional<std::string_view> npm_package(Provider provider);
bool is_npm(Provider provider);
// The provider with this catalogue index (0 to 4), or none.
std::optional<Provider> from_index(std::size_t index);

// Each catalogue tool is the tool of exactly one provider kind of structured agents.
structured::ProviderKind kind(Provider provider);
Provider from_kind(structured::ProviderKind kind);
// The settings' provider enumeration names the same five tools.
Provider from_structured(storage::StructuredProvider provider);
storage::StructuredProvider to_structured(Provider provider);

}  // namespace provider_catalog
