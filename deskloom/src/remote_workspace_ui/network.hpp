#pragma once
// What the remote workspace page asks of the workspace network: the view of the current remote
// workspace, copied once a frame, and the three requests that leave the page. Each request only
// queues work for the viewer's session and answers at once; nothing here waits.

#include <string>

#include "base/result.hpp"
#include "manager_state/remote_action.hpp"
#include "workspace_document/document.hpp"
#include "workspace_network/remote_view.hpp"

namespace remote_workspace_ui {

class Network {
 public:
  virtual ~Network() = default;
  // A copy of the current view, taken under the network's own lock.
  virtual workspace_network::RemoteView view() = 0;
  // Queues one action as a command: its command identifier, or why it was not queued.
  virtual base::Result<std::string> submit(const workspace_commands::Action& action) = 0;
  // Asks the host for a document's current value; it arrives later in the view's documents.
  virtual base::Status request_document(const workspace_document::Document& document) = 0;
  // Asks for older transcript rows of a conversation document.
  virtual base::Status request_older(const workspace_document::Document& document) = 0;
};

}  // namespace remote_workspace_ui
