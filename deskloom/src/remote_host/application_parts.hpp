#pragma once
// The application as the host's viewers' requests see it: the parts that the documents read and
// the one executor of workspace actions, lent for one frame, and the request loop's host and
// document table over them.

#include <functional>

#include "remote_host/documents/documents.hpp"
#include "remote_host/request_loop.hpp"

namespace remote_host {

struct Parts {
  documents::Live live;
  // The one executor of workspace actions, shared with the local views and the agents' tools.
  std::function<wc::ExternalResult(base::WorkspaceId, const wc::Action&)> execute;
};

class PartsHost final : public Host {
 public:
  explicit PartsHost(Parts parts) : parts_(std::move(parts)) {}

  const storage::Settings& settings() const override { return parts_.live.settings; }
  manager_runtime::Managers& managers() override { return parts_.live.managers; }
  replication::Scope scope() const override;
  std::optional<std::uint64_t> console_identity(std::uint64_t agent) const override;
  wc::ExternalResult execute_remote_effect(base::WorkspaceId workspace, const wc::Action& action) override {
    return parts_.execute(workspace, action);
  }
  application_view::ConnectionsPart* applications() override { return &parts_.live.applications; }
  std::shared_ptr<const void> terminal_screen(std::uint64_t terminal) const override;
  void wake_on_output(std::uint64_t terminal, std::function<void()> wake) override;

 private:
  Parts parts_;
};

// The document table over the parts lent at each call.
DocumentBuilders document_builders(std::function<documents::Live()> live);

// Loads the profile's ledger key from the platform's credential vault, making and storing one the
// first time.
LedgerKeyLoader native_ledger_key();

}  // namespace remote_host
