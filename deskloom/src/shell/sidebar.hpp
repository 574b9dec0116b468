#pragma once
// What the left column asks of the parts it does not own. The column itself changes only the
// shell's state (what is selected and shown, where it drew its controls) and the forms it opens;
// everything else it returns, in the order it was asked, and the application carries it out
// right after the column (`app_shell::run_sidebar_action`).

#include <cstdint>
#include <string>
#include <variant>

#include "base/ids.hpp"
#include "storage/settings.hpp"
#include "workspace_network_view/workspace_network_view.hpp"

namespace shell {

// The connections page opened ("Application connections") or closed (any other page chosen).
struct ShowConnections {
  bool open = false;
};
// "What's new": every release.
struct OpenReleaseNotes {};
// A kept conversation's start toggle: its start with the app flips.
struct ToggleConversationStartup {
  base::AgentId agent;
};
// A saved terminal's start toggle, and its "×" that forgets its settings.
struct ToggleTerminalStartup {
  std::size_t workspace = 0;
  std::string name;
};
struct ForgetTerminal {
  std::size_t workspace = 0;
  std::string name;
};
// A saved conversation's card: the conversation starts again.
struct ResumeConversation {
  storage::ConversationProfile profile;
};
// A row of the conversation history: the provider session opens in a temporary agent.
struct ResumeProviderSession {
  storage::ProviderSessionRecord record;
};
// The account row while nobody is signed in.
struct ProductSignIn {};
// A row of another device's workspace: that workspace is shown.
using OpenRemoteWorkspace = workspace_network_view::OpenRequest;
// A local page or workspace chosen while a remote workspace is shown.
struct CloseRemoteWorkspace {};

using SidebarAction = std::variant<ShowConnections, OpenReleaseNotes, ToggleConversationStartup,
                                   ToggleTerminalStartup, ForgetTerminal, ResumeConversation, ResumeProviderSession,
                                   ProductSignIn, OpenRemoteWorkspace, CloseRemoteWorkspace>;

}  // namespace shell
