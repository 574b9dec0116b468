#pragma once
// The providers that can be driven as structured conversations, stored by their exact JSON names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/codec.hpp"

namespace storage {

enum class StructuredProvider : std::uint8_t { Codex, Kiro, Cursor, OpenCode, Claude };

inline constexpr std::array<std::string_view, 5> structured_provider_names = {"Codex", "Kiro", "Cursor", "OpenCode",
                                                                              "Claude"};

constexpr std::string_view provider_name(StructuredProvider provider) {
  return structured_provider_names[static_cast<std::size_t>(provider)];
}

// Exact, case-sensitive.
constexpr std::optional<StructuredProvider> provider_from_name(std::string_view name) {
  for (std::size_t i = 0; i < structured_provider_names.size(); ++i) {
    if (structured_provider_names[i] == name) return static_cast<StructuredProvider>(i);
  }
  return std::nullopt;
}

inline auto json_enum(base::json::tag<StructuredProvider>) {
  return base::json::enumeration<StructuredProvider>({{StructuredProvider::Codex, "Codex"},
                                                      {StructuredProvider::Kiro, "Kiro"},
                                                      {StructuredProvider::Cursor, "Cursor"},
                                                      {StructuredProvider::OpenCode, "OpenCode"},
                                                      {StructuredProvider::Claude, "Claude"}})
      .named("StructuredProvider");
}

}  // namespace storage
