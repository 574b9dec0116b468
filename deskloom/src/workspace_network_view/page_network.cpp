/*
 * Hands the page's calls straight to the referenced WorkspaceNetwork and returns its results and
 * errors unchanged. It adds no checks or state of its own, so that network must outlive the page
 * object.
 */
#include "workspace_network_view/page_network.hpp"

#include "workspace_network/workspace_network.hpp"

namespace workspace_network_view {

workspace_network::RemoteView PageNetwork::view() { return network_.view(); }

base::Result<std::string> PageNetwork::submit(const workspace_commands::Action& action) {
  return network_.submit(action);
}

base::Status PageNetwork::request_document(const workspace_document::Document& document) {
  return network_.request_document(document);
}

base::Status PageNetwork::request_older(const workspace_document::Document& document) {
  return network_.request_older(document);
}

}  // namespace workspace_network_view
