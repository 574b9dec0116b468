#pragma once
// What the executor of workspace actions asks of the application: the parts it reads and changes
// and the application's own checked operations, each the one the local views use, so an action
// from a viewer meets the same checks and sentences as the same action done at this computer.
// Everything is called on the user-interface thread, one action at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"

namespace application_view {
class ConnectionsPart;
}
namespace deskloom {
struct Fleet;
}
namespace manager_runtime {
class Managers;
}
namespace plugin_panel {
struct Request;
}
namespace plugin_tools {
class PluginsPart;
}
namespace provider_catalog {
enum class Provider : std::uint8_t;
}
namespace provider_maintenance {
class Maintenance;
}
namespace storage {
struct ConversationProfile;
struct ProviderSessionRecord;
struct Settings;
}  // namespace storage
namespace structured {
enum class ProviderKind : std::uint8_t;
}

namespace remote_host {

class Workplace {
 public:
  virtual ~Workplace() = default;

  // --- the parts ---
  virtual const storage::Settings& settings() const = 0;
  // The settings are written this run.
  virtual bool persistent() const = 0;
  // The offline tour runs: nothing it shows is saved.
  virtual bool demonstration() const = 0;
  virtual deskloom::Fleet& fleet() = 0;
  virtual const deskloom::Fleet& fleet() const = 0;
  virtual manager_runtime::Managers& managers() = 0;
  virtual const manager_runtime::Managers& managers() const = 0;
  virtual plugin_tools::PluginsPart& plugins() = 0;
  virtual application_view::ConnectionsPart& applications() = 0;
  virtual provider_maintenance::Maintenance& maintenance() = 0;

  // The one way the settings change: `change` edits a copy (answering whether anything changed,
  // or refusing with its sentence), which is written; a run that may write nothing refuses with
  // `refusal`, and a failed save puts the copy back and says only why it failed.
  virtual base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                              std::string_view refusal) = 0;

  // --- the application's checked operations, by workspace, room and agent positions ---
  virtual base::Status launch_terminal_at(std::size_t workspace, std::size_t room, std::string name,
                                          std::string command, std::vector<std::string> arguments, bool save) = 0;
  virtual base::Status restart_terminal_at(std::size_t index) = 0;
  virtual base::Status remove_terminal_at(std::size_t index) = 0;
  virtual base::Result<std::uint64_t> start_structured_at(structured::ProviderKind provider, std::size_t workspace,
                                                          std::size_t room, std::optional<std::uint64_t> account) = 0;
  virtual base::Result<std::uint64_t> attach_conversation_at(const storage::ConversationProfile& profile,
                                                             bool paused) = 0;
  virtual base::Result<std::uint64_t> resume_provider_session_at(const storage::ProviderSessionRecord& record) = 0;
  virtual base::Status switch_agent_account(std::size_t agent, std::uint64_t account) = 0;
  virtual base::Status restart_agent_and_resume(std::size_t agent) = 0;
  virtual base::Status start_provider_update(provider_catalog::Provider provider, std::size_t workspace) = 0;
  virtual base::Result<std::size_t> create_room_at(std::size_t workspace, std::string_view name) = 0;
  virtual std::size_t occupied_desks(std::size_t workspace, std::size_t room) const = 0;
  // Why the room cannot go while a manager holds it; none when it can.
  virtual std::optional<std::string> room_manager_blocker(std::size_t workspace, std::size_t room) const = 0;
  virtual base::Status remove_room(std::size_t workspace, std::size_t room) = 0;
  virtual base::Status apply_agent_name(bool structured, std::size_t index, std::size_t workspace,
                                        std::string_view old_name, std::string_view new_name) = 0;
  virtual base::Status delete_workspace_at(std::size_t workspace) = 0;
  // A plugin panel's request as the panel would send it; a prompt button's prompt goes to an agent
  // of the workspace here.
  virtual base::Result<plugin_panel::Request> plugin_prompt_request(std::uint64_t workspace_id,
                                                                    const plugin_panel::Request& request) = 0;
};

}  // namespace remote_host
