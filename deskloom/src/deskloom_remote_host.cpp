// The application's side of the viewers' requests: the request loop's view of the application,
// its frame step, and the document builders it is given.

#include "deskloom.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "workspace_commands/ledger_key.hpp"

namespace deskloom {

namespace {

namespace documents = workspace_replication::documents;
namespace wc = workspace_commands;

// What the request loop may ask of the application, for one call.
class RequestHost final : public remote_host::Host {
 public:
  explicit RequestHost(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override { return app_.settings(); }
  manager_runtime::Managers& managers() override { return app_.managers; }

  // Built anew on each call from the settings and the fleet, so it reflects what exists at that
  // moment. Workspaces are listed by lasting id, whereas agents carry the workspace field of their
  // own entry.
  remote_host::replication::Scope scope() const override {
    remote_host::replication::Scope scope;
    for (const storage::Workspace& workspace : app_.settings().workspaces) scope.workspaces.push_back(workspace.id.value);
    for (const conversation_view::ChatAgent& agent : app_.fleet.chat_agents)
      scope.structured_agents.push_back({agent.id.value, agent.workspace});
    // A terminal agent with identity 0 is left out, because an entry without an identity of its
    // own could not be told from another.
    for (const Agent& agent : app_.fleet.agents)
      if (agent.identity != 0) scope.terminal_agents.push_back({agent.identity, agent.workspace});
    return scope;
  }

  // Searches the structured agents only, so the id of a terminal agent gives no value, just like
  // an unknown one.
  std::optional<std::uint64_t> console_identity(std::uint64_t agent) const override {
    for (const conversation_view::ChatAgent& chat : app_.fleet.chat_agents)
      if (chat.id.value == agent) return chat.console.console_id;
    return std::nullopt;
  }

  wc::ExternalResult execute_remote_effect(base::WorkspaceId workspace, const wc::Action& action) override {
    return app_.execute_remote_effect(workspace, action);
  }

 private:
  Deskloom& app_;
};

}  // namespace

// Returns a loader and does no work itself: the credential store is claimed when the loader is
// called. Failing to claim the vault and failing to load the key both come back as the error's
// name.
remote_host::LedgerKeyLoader native_ledger_key() {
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

// The builders keep a reference to the application, so it has to outlive them.
remote_host::DocumentBuilders document_builders(Deskloom& app) {
  remote_host::DocumentBuilders builders;
  builders.value = [&app](base::WorkspaceId workspace, const workspace_document::Document& document) {
    return app.remote_document_value(workspace, document);
  };
  builders.snapshot = [&app](base::WorkspaceId workspace, const workspace_document::Document& document) {
    return app.remote_document(workspace, document);
  };
  builders.image_path = [&app](base::WorkspaceId workspace,
                               const workspace_document::surface::Image& image) -> std::optional<std::filesystem::path> {
    auto path = remote_image_path(app, workspace, image.agent, image.path);
    // The reason for the failure is dropped here: the caller learns only that there is no path.
    if (!path) return std::nullopt;
    return std::filesystem::path(*path);
  };
  return builders;
}

// Lets the request loop run once with a host made for this call. Pending requests are counted
// after the poll, so those just answered ask for no further frame; for the rest, one is requested
// 0.05 seconds later, about 20 looks a second.
void Deskloom::poll_remote_commands() {
  RequestHost host(*this);
  remote_host.poll(host);
  // A kept request is looked at again in the next frame, whatever else is idle.
  if (remote_host.pending() > 0 && context) context->request_repaint_after(0.05);
}


}  // namespace deskloom
