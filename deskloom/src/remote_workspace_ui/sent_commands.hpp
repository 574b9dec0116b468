#pragma once
// What the page remembers of the commands it sent: which area of the page sent each (the main
// area, or the inspector beside it) and a short name for it. The host's reply to a command is then
// shown once, under the area the user acted in, and says which command it answers.
//
// User-interface thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "remote_workspace_ui/network.hpp"

namespace remote_workspace_ui {

enum class Area : std::uint8_t { Main, Inspector };

struct SentCommand {
  std::string name;
  Area area = Area::Main;
};

class SentCommands {
 public:
  // The newest commands are kept: twice as many as the view keeps replies of.
  static constexpr std::size_t kept = 2 * workspace_network::RemoteView::max_replies;

  void note(const std::string& command, SentCommand sent);
  // None for a command this page did not send, or sent so long ago that it was forgotten.
  const SentCommand* find(const std::string& command) const;

 private:
  std::map<std::string, SentCommand> sent_;
  std::deque<std::string> order_;  // oldest first
};

// A short name of what the action asks of the host, for the lines that answer it: `Line "ls -l"`,
// `Create room "Ops"`, "Stop terminal". It carries no secret of the action (a pairing token, an
// approval's choice).
std::string command_name(const workspace_commands::Action& action);
// The title of the task that the action creates; none for any other action.
const std::string* created_task_title(const workspace_commands::Action& action);

// The network as one area of the page uses it: every request goes on to the network, and each
// command that it accepted is noted with its name and the area.
class NotingNetwork final : public Network {
 public:
  NotingNetwork(Network& network, SentCommands& sent, Area area) : network_(network), sent_(sent), area_(area) {}

  workspace_network::RemoteView view() override { return network_.view(); }
  base::Result<std::string> submit(const workspace_commands::Action& action) override;
  base::Status request_document(const workspace_document::Document& document) override {
    return network_.request_document(document);
  }
  base::Status request_older(const workspace_document::Document& document) override {
    return network_.request_older(document);
  }

 private:
  Network& network_;
  SentCommands& sent_;
  Area area_;
};

}  // namespace remote_workspace_ui
