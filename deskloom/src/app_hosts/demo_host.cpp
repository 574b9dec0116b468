/*
 * Gives the offline demonstration's script its hold on the running application: calls are
 * forwarded to the settings, fleet, rooms, managers and shell state reached through one
 * application reference. Nothing is cached here, so a read shows the application's present state
 * and a change takes effect in it at once. Starting a demonstration resets the shown place and
 * drops the discovered providers.
 */
#include "app_hosts/demo_host.hpp"

#include "deskloom.hpp"

namespace deskloom {

const storage::Settings& ApplicationDemoHost::settings() const { return app_.settings(); }

base::Status ApplicationDemoHost::change_settings(
    const std::function<base::Result<bool>(storage::Settings&)>& change) {
  return app_.commit(change, Deskloom::saved_outside_self_test("Could not change the demonstration: "));
}

std::vector<conversation_view::ChatAgent>& ApplicationDemoHost::structured_agents() { return app_.fleet.chat_agents; }

std::size_t ApplicationDemoHost::occupied_desks(std::size_t workspace, std::size_t room) const {
  return app_.rooms.occupied_desks(workspace, room);
}

// The tool bridge is armed on the parameter before it is moved into the fleet. Growing the vector
// may move its elements, so references into structured_agents() must be taken again after this
// call.
void ApplicationDemoHost::add_structured_agent(conversation_view::ChatAgent agent) {
  app_.tool_dispatch.arm_tool_bridge(agent);
  app_.fleet.chat_agents.push_back(std::move(agent));
}

manager_runtime::Managers& ApplicationDemoHost::manager_host() { return app_.managers; }

void ApplicationDemoHost::select_structured(std::optional<std::size_t> position) {
  app_.shell_state.selected_chat = position;
}

// Any page other than ManagerTasks shows the office.
void ApplicationDemoHost::show(native_demo::Page page) {
  app_.shell_state.current_page = page == native_demo::Page::ManagerTasks ? page_manager_tasks : page_office;
}

void ApplicationDemoHost::select_task(base::ManagedTaskId task) { app_.manager_ui.selected_task = task; }

void ApplicationDemoHost::begin_demonstration(base::MonoTime now) {
  app_.self_test_started = now;
  app_.forms.terminal.save_profile = false;
  // No provider tool is located for the run, and the discovery started at construction is never
  // taken.
  app_.discovery.rescan_results.reset();
  app_.discovery.providers.clear();
  app_.shell_state.current_page = page_office;
  app_.shell_state.selected_workspace = 0;
  app_.shell_state.selected_room = 0;
}

native_demo::Part& ApplicationDemoHost::demonstration() { return app_.demo_; }

}  // namespace deskloom
