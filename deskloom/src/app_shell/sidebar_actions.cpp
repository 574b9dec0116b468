// The left column as the application runs it: the column changes the shell's state and the forms
// as it draws, and what it asks of the other parts is carried out here after it.

#include "deskloom.hpp"

namespace app_shell {

void run_sidebar_action(deskloom::Deskloom& app, const shell::SidebarAction& action) {
  std::visit(
      [&]<class Action>(const Action& asked) {
        if constexpr (std::is_same_v<Action, shell::ShowConnections>) {
          if (asked.open) app.applications.open_page();
          else app.applications.close_page();
        } else if constexpr (std::is_same_v<Action, shell::OpenReleaseNotes>) {
          app.release_notes.open_all();
        } else if constexpr (std::is_same_v<Action, shell::ToggleConversationStartup>) {
          auto changed = app.commit(
              [&](storage::Settings& next) -> base::Result<bool> {
                for (storage::ConversationProfile& profile : next.conversations) {
                  if (profile.agent_id != asked.agent) continue;
                  profile.runtime.startup_disabled = !profile.runtime.startup_disabled;
                  return true;
                }
                return base::fail(std::string("Agent is no longer kept"));
              },
              deskloom::Deskloom::saved_when_loaded("Could not save workspace: "));
          if (changed) app.shell_state.succeeded(shell::Refusable::toggle_startup);
          else app.shell_state.refuse(shell::Refusable::toggle_startup, changed.error());
        } else if constexpr (std::is_same_v<Action, shell::ToggleTerminalStartup>) {
          app.record([&](storage::Settings& next) {
            storage::LaunchProfile* stored = agent_fleet::find_profile(next, asked.workspace, asked.name);
            if (stored) stored->startup = !stored->startup;
            return stored != nullptr;
          });
        } else if constexpr (std::is_same_v<Action, shell::ForgetTerminal>) {
          app.record([&](storage::Settings& next) {
            std::erase_if(next.profiles, [&](const storage::LaunchProfile& profile) {
              return profile.workspace == asked.workspace && profile.name == asked.name;
            });
            return true;
          });
        } else if constexpr (std::is_same_v<Action, shell::ResumeConversation>) {
          app.resume_conversation(asked.profile);
        } else if constexpr (std::is_same_v<Action, shell::ResumeProviderSession>) {
          auto resumed = app.structured_agents.resume_provider_session_at(asked.record);
          if (!resumed) {
            app.shell_state.refuse(shell::Refusable::resume_conversation, resumed.error());
            if (app.shell_state.status.starts_with("Locate ")) app.shell_state.settings_page_open = true;
            return;
          }
          app.shell_state.succeeded(shell::Refusable::resume_conversation);
          app.shell_state.selected_chat = app.structured_agents.chat_index(*resumed);
          app.shell_state.selected_terminal.reset();
        } else if constexpr (std::is_same_v<Action, shell::ProductSignIn>) {
          if (app.login) app.login->controller().sign_in();
        } else if constexpr (std::is_same_v<Action, shell::OpenRemoteWorkspace>) {
          if (app.workspace_network) app.workspace_network->open(asked);
        } else if constexpr (std::is_same_v<Action, shell::CloseRemoteWorkspace>) {
          if (app.workspace_network) app.workspace_network->close_view();
        }
      },
      action);
}

}  // namespace app_shell
