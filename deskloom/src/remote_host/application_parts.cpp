/*
 * Connects requests from remote viewers to the application's live state. The host class answers
 * lookups by walking the fleet in the parts it was lent, while the document builders fetch those
 * parts anew through a callback on every call. The ledger key loader stands apart from both and
 * touches only the platform's credential vault.
 */
#include "remote_host/application_parts.hpp"

#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "storage/settings.hpp"
#include "workspace_commands/ledger_key.hpp"

namespace remote_host {

// A chat agent's workspace is a position in the settings' workspace list, so the ids are pushed in
// that same order with none skipped; otherwise the agents would point at the wrong workspace.
replication::Scope PartsHost::scope() const {
  const documents::Live& live = parts_.live;
  replication::Scope scope;
  for (const storage::Workspace& workspace : live.settings.workspaces) scope.workspaces.push_back(workspace.id.value);
  for (const conversation_view::ChatAgent& agent : live.fleet.chat_agents)
    scope.structured_agents.push_back({agent.id.value, agent.workspace});
  // A terminal agent is addressed by its terminal's number, as the campus rows and the terminal
  // actions name it; its launch profile's identity is another number (0 for an unsaved launch).
  for (const deskloom::Agent& agent : live.fleet.agents)
    scope.terminal_agents.push_back({agent.terminal.id(), agent.workspace});
  // A plugin tab's terminal is served as a terminal of the workspace whose tab runs it.
  for (const auto& [key, slot] : live.plugins.terminals().slots())
    scope.plugin_terminals.push_back({slot.terminal.id(), key.workspace});
  return scope;
}

std::optional<std::uint64_t> PartsHost::console_identity(std::uint64_t agent) const {
  for (const conversation_view::ChatAgent& chat : parts_.live.fleet.chat_agents)
    if (chat.id.value == agent) return chat.console.console_id;
  return std::nullopt;
}

// The untyped shared pointer keeps the snapshot alive for the caller without exposing its type. An
// unknown terminal and one without a snapshot both give null.
std::shared_ptr<const void> PartsHost::terminal_screen(std::uint64_t terminal) const {
  for (const deskloom::Agent& agent : parts_.live.fleet.agents) {
    if (agent.terminal.id() != terminal) continue;
    auto screen = agent.terminal.shared_snapshot();
    return screen ? std::shared_ptr<const void>(*screen) : nullptr;
  }
  return nullptr;
}

// The callback is moved into the first matching terminal; when none matches it is dropped without
// being called.
void PartsHost::wake_on_output(std::uint64_t terminal, std::function<void()> wake) {
  for (deskloom::Agent& agent : parts_.live.fleet.agents) {
    if (agent.terminal.id() == terminal) return agent.terminal.wake_on_next_output(std::move(wake));
  }
}

// Every builder keeps its own copy of the callback, not of the parts, so whatever the callback
// captures must stay valid as long as the builders do.
DocumentBuilders document_builders(std::function<documents::Live()> live) {
  DocumentBuilders builders;
  builders.value = [live](base::WorkspaceId workspace, const workspace_document::Document& document) {
    documents::Live parts = live();
    return documents::document_value(parts, workspace, document);
  };
  // The projection lives across calls. Holding it by shared pointer keeps the lambda copyable, as
  // std::function requires, and lets all copies work on the same projection.
  builders.manager = [live, projection = std::make_shared<documents::ManagerProjection>()](base::WorkspaceId workspace) {
    documents::Live parts = live();
    return projection->build(parts, workspace);
  };
  builders.terminal = [live, projection = std::make_shared<documents::TerminalProjection>()](
                          base::WorkspaceId workspace, const workspace_document::surface::Terminal& shown) {
    documents::Live parts = live();
    return projection->build(parts, workspace, shown.agent, shown.scroll);
  };
  builders.image_file = [live](base::WorkspaceId workspace,
                               const workspace_document::surface::Image& image) -> std::optional<image_read::Confined> {
    documents::Live parts = live();
    auto file = documents::remote_image(parts, workspace, image.agent, image.path);
    // The reason for the failure is dropped here; the caller learns only that there is no image.
    if (!file) return std::nullopt;
    return std::move(*file);
  };
  builders.publish_console = [live](base::WorkspaceId workspace, std::uint64_t agent,
                                    replication::Publisher& publisher) -> base::Status {
    documents::Live parts = live();
    const auto& workspaces = parts.settings.workspaces;
    for (const conversation_view::ChatAgent& chat : parts.fleet.chat_agents) {
      // The bounds test must come before the indexing: with three workspaces, a chat whose
      // position is 3 is skipped instead of read past the end. The id comparison then keeps an
      // agent from being published under another workspace.
      if (chat.id.value != agent || chat.workspace >= workspaces.size() || workspaces[chat.workspace].id != workspace)
        continue;
      return chat.console.publish_remote_changes(publisher);
    }
    // An unknown agent and an agent of a different workspace get the same answer.
    return base::fail(std::string(documents::conversation_inactive));
  };
  return builders;
}

// Nothing is claimed until the returned loader runs, and each run claims the vault again. Failures
// of the claim and of the key load both come back as the credential error's name.
LedgerKeyLoader native_ledger_key() {
  return []() -> base::Result<wc::LedgerKey> {
    namespace pc = platform_credentials;
    auto vault = pc::CredentialVault<pc::NativeCredentialBackend>::claim(wc::ledger_key_scope(),
                                                                       pc::NativeCredentialBackend());
    if (!vault) return base::fail(std::string(pc::error_name(vault.error())));
    auto key = wc::load_ledger_key(*vault);
    if (!key) return base::fail(std::string(pc::error_name(key.error())));
    return std::move(*key);
  };
}

}  // namespace remote_host
