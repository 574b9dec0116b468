#pragma once
// The providers that can be driven as structured conversations, stored by their exact JSON names.

#include <cstdint>

#include "base/json/codec.hpp"

namespace storage {

enum class StructuredProvider : std::uint8_t { Codex, Kiro, Cursor, OpenCode, Claude };

inline auto json_enum(base::json::tag<StructuredProvider>) {
  return base::json::enumeration<StructuredProvider>({{StructuredProvider::Codex, "Codex"},
                                                      {StructuredProvider::Kiro, "Kiro"},
                                                      {StructuredProvider::Cursor, "Cursor"},
                                                      {StructuredProvider::OpenCode, "OpenCode"},
                                                      {StructuredProvider::Claude, "Claude"}})
      .named("StructuredProvider");
}

}  // namespace storage
