#pragma once
// The host's application connections of the workspace as a connection owner of the local
// connections page: it reads the host's connections document and turns every owner operation
// into a workspace action for the host, which the page submits. It is built afresh each frame
// the tab is drawn and keeps nothing; the next connections document shows the outcome.

#include <cstdint>
#include <string_view>
#include <vector>

#include "application_desktop/connection_owner.hpp"
#include "remote_workspace_ui/page.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view connections_unavailable = "Host connection administration is unavailable";
inline constexpr std::string_view connection_workspace_changed = "Remote connection workspace changed";
inline constexpr std::string_view registration_revision_unavailable = "Host registration revision unavailable";
inline constexpr std::string_view invalid_connection_metadata = "Invalid connection metadata";

class RemoteConnections final : public application_desktop::ConnectionOwner {
 public:
  RemoteConnections(const Value& document, std::vector<workspace_commands::Action>& actions, std::uint64_t workspace,
                    bool enabled)
      : document_(document), actions_(actions), workspace_(workspace), enabled_(enabled) {}

  std::vector<application_desktop::ConnectionView> connection_views(std::uint64_t workspace,
                                                                    std::uint64_t agent) const override;
  std::vector<application_desktop::StatusEvent> status_events(std::uint64_t workspace) const override;
  base::Status add_connection(application_desktop::ConnectionConfig config) override;
  base::Result<std::uint64_t> submit_owner(std::uint64_t workspace, application_desktop::OwnerAction action) override;
  // The host discovers applications itself; the viewer proposes none.
  std::optional<application_desktop::ConnectionConfig> discovered_connection(std::uint64_t) const override {
    return std::nullopt;
  }
  std::optional<std::string> startup_error() const override;
  std::optional<std::string> artifact_error() const override;
  std::size_t pending_work() const override;

 private:
  const Value& document_;
  std::vector<workspace_commands::Action>& actions_;
  std::uint64_t workspace_ = 0;
  bool enabled_ = false;
};

// The connection action an owner action becomes.
workspace_commands::ConnectionAction connection_action(application_desktop::OwnerAction action);

void connections_tab(Frame& frame);

}  // namespace remote_workspace_ui
