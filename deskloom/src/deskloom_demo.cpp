// The application's side of the offline demonstration: what its script may ask and change.

#include "deskloom.hpp"

namespace deskloom {

base::Status Deskloom::change_settings(const std::function<base::Result<bool>(storage::Settings&)>& change) {
  return commit(change, saved_outside_self_test("Could not change the demonstration: "));
}

void Deskloom::add_structured_agent(conversation_view::ChatAgent agent) {
  arm_tool_bridge(agent);
  fleet.chat_agents.push_back(std::move(agent));
}

void Deskloom::show(native_demo::Page page) {
  shell_state.current_page = page == native_demo::Page::ManagerTasks ? page_manager_tasks : page_office;
}

void Deskloom::begin_demonstration(base::MonoTime now) {
  self_test_started = now;
  forms.terminal.save_profile = false;
  // No provider tool is located for the run, and the discovery started at construction is never
  // taken.
  discovery.rescan_results.reset();
  discovery.providers.clear();
  shell_state.current_page = page_office;
  shell_state.selected_workspace = 0;
  shell_state.selected_room = 0;
}

}  // namespace deskloom
