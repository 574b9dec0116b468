// The application's entries for the documents of its hosted workspaces: the parts the builders
// read, lent for one call.

#include "base/diag.hpp"
#include "codex/conversation.hpp"
#include "deskloom.hpp"
#include "remote_host/documents/documents.hpp"

namespace deskloom {

namespace {

// Gathers what the builders read into one value. The two callbacks hold a reference to the
// application, so the result must not outlive it; the entries below build a new one for each call
// and drop it on return.
remote_host::documents::Live live_parts(Deskloom& app) {
  return remote_host::documents::Live{
      .settings = app.settings(),
      .fleet = app.fleet,
      .discovery = app.discovery,
      .managers = app.managers,
      .plugins = app.plugins,
      .applications = app.applications,
      .provider_controls = [&app](std::size_t agent) { return app.maintenance.provider_controls(agent); },
      .redact =
          [&app](std::string_view text) {
            // The list is collected again whenever text is redacted, so a key entered after the
            // Live value was built is masked as well. It covers the session keys of accounts and
            // the keys still being typed into the input fields.
            std::vector<base::SecretText> secrets;
            for (const auto& [account, key] : app.account_upkeep.session_api_keys) secrets.push_back(key);
            for (const base::SecretText& key : app.account_upkeep.api_key_inputs) {
              // An untouched input field holds no secret to look for, so it is left out of the
              // search.
              if (!key.empty()) secrets.push_back(key);
            }
            return base::diag::redact_secrets(text, secrets, codex::redacted_marker);
          },
  };
}

}  // namespace

base::Result<base::json::Value> Deskloom::remote_document_value(base::WorkspaceId workspace,
                                                                const workspace_document::Document& document) {
  auto live = live_parts(*this);
  return remote_host::documents::remote_document_value(live, workspace, document);
}

base::Result<std::string> Deskloom::remote_document(base::WorkspaceId workspace,
                                                    const workspace_document::Document& document) {
  auto live = live_parts(*this);
  return remote_host::documents::remote_document(live, workspace, document);
}

// A free function rather than a member, so it takes the application explicitly; document_builders
// uses it to resolve image paths.
base::Result<std::string> remote_image_path(Deskloom& app, base::WorkspaceId workspace, std::uint64_t agent,
                                            std::string_view path) {
  auto live = live_parts(app);
  return remote_host::documents::remote_image_path(live, workspace, agent, path);
}

}  // namespace deskloom
