#pragma once
// The two kinds of message link that tests run both halves of a session through: the loopback
// pair inside the process and the pair joined by real pipes.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workspace_commands/message_link.hpp"

namespace workspace_commands_test {

struct LinkKind {
  std::string name;
  std::function<workspace_commands::LinkPair()> make;
};

inline std::vector<LinkKind> link_kinds() {
  return {{"loopback", [] { return workspace_commands::loopback_links(); }},
          {"pipes", [] {
             auto pair = workspace_commands::pipe_links();
             if (!pair) throw std::runtime_error(pair.error());
             return std::move(*pair);
           }}};
}

}  // namespace workspace_commands_test
