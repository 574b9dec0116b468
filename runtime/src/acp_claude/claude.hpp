#pragma once
// The Claude Code road of `acp::Conversation`: Claude Code's stream-JSON wire state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "providers/command.hpp"

namespace acp::claude {

// What the conversation keeps of Claude Code's wire between frames.
struct Wire {
  providers::Command command;
  std::string session_id;  // prepared for a new session
  std::uint64_t message_counter = 1;
  bool interrupt_requested = false;
  std::optional<std::string> message_id;
  std::map<std::string, std::string> streamed;
  std::map<std::string, boost::json::value> permission_inputs;
};

}  // namespace acp::claude
