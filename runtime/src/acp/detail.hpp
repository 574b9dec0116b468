#pragma once
// Readers shared by the files of the ACP road: the kind of a session update and the members that
// several stages read the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json/access.hpp"

namespace acp::detail {

using namespace base::json::access;

enum class UpdateKind : std::uint8_t {
  Other,
  AgentMessageChunk,
  UserMessageChunk,
  ToolCall,
  ToolCallUpdate,
  UsageUpdate,
  Plan,
  CurrentModeUpdate,
  ConfigOptionUpdate,
  TurnEnd,
};

// The update object of a session-update notification's params.
const boost::json::value& update_of(const boost::json::value& params);
UpdateKind update_kind(const boost::json::value& update);

// The first of the named members that exists.
const boost::json::value* first_member(const boost::json::value& value, std::initializer_list<std::string_view> keys);
std::optional<std::string> first_text(const boost::json::value& value, std::initializer_list<std::string_view> keys);

// The text of a message chunk: "/content/text", else "content", else "text"; none unless a text.
std::optional<std::string> chunk_text(const boost::json::value& update);

// The text cut to its first 160 characters.
std::string title_cut(std::string_view text);

// Compact JSON text of an id exactly as it came: digits for a number, quoted for a text.
std::string id_text(const boost::json::value& id);

}  // namespace acp::detail
