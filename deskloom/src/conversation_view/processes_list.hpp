#pragma once
// The rows of the workspace's Diagnostics page: every agent of the workspace, terminal agents
// first, with its kind and a one-word state. A click selects that agent.

namespace deskloom {
class Deskloom;
}

namespace conversation_view {

void processes_list(deskloom::Deskloom& app);

}  // namespace conversation_view
