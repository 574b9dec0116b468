#include "workspace_network_view/network_part.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "manager_state/snapshot.hpp"
#include "workspace_discovery/worker.hpp"
#include "workspace_network/workspace_network.hpp"

namespace workspace_network_view {

namespace wd = workspace_discovery;
namespace wn = workspace_network;

namespace {

template <class T>
std::string optional_name(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", product_login::to_text(*value));
}

// The issue's name: the two of the controller, else the worker failure of the same number.
std::string issue_name(wd::DiscoveryIssue issue) {
  if (issue >= wd::issue_none) return "None";
  if (issue == wd::issue_not_configured) return "Some(NotConfigured)";
  if (issue == wd::issue_signed_out) return "Some(SignedOut)";
  return fmt::format("Some({})", wd::worker_failure_name(static_cast<wd::WorkerFailureKind>(issue)));
}

// The gateway is trusted through the same authorities as the sign-in and discovery services.
std::unique_ptr<wn::WorkspaceNetwork> product_network(std::optional<std::filesystem::path> trust_anchors) {
  wn::NetworkOptions options;
  options.seams.gateway.trust_anchors = std::move(trust_anchors);
  return std::make_unique<wn::WorkspaceNetwork>(std::move(options));
}

void to_standard_error(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

std::string readiness_line(const Readiness& r) {
  return fmt::format(
      "storage={} session={} operation={} auth_error={} discovery={} discovery_error={} listener={} local_workspaces={}",
      product_login::to_text(r.storage), product_login::to_text(r.session), optional_name(r.operation),
      optional_name(r.auth_error), wd::phase_name(r.discovery), issue_name(r.discovery_error),
      r.listener ? "true" : "false", r.local_workspaces);
}

NetworkPart::NetworkPart(NetworkStart start, std::optional<std::filesystem::path> gateway_trust_anchors)
    : network_(start.network ? start.network() : product_network(std::move(gateway_trust_anchors))),
      page_network_(*network_),
      directory_(std::move(start.directory)),
      diagnostics_(start.diagnostics ? std::move(start.diagnostics) : to_standard_error) {}

// Stops hosting and viewing, and gives the threads a few seconds to close their sessions: the part
// goes as the program ends. A thread still closing after that (a gateway that does not answer) is
// left to the program's end, which runs no static destructors under it (gui::end_program).
NetworkPart::~NetworkPart() {
  const workspace_network::ThreadsEnd end = network_->threads_end();
  network_.reset();
  (void)end.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

bool NetworkPart::step(const gui::Waker& waker, const StepInputs& in) {
  if (woken_window_ != &waker) {
    woken_window_ = &waker;
    // A session's hand-over is served between frames; what needs a frame asks for one there.
    network_->set_wake([waker] { waker.serve(); });
    network_->set_view_wake([waker] { waker.wake(); });
  }
  if (directory_) network_->poll(*directory_, in.revision, in.records);
  else if (in.discovery) network_->poll(*in.discovery, in.revision, in.records);

  Readiness readiness;
  if (in.login) {
    readiness.storage = in.login->storage;
    readiness.session = in.login->session;
    readiness.operation = in.login->operation;
    readiness.auth_error = in.login->failure;
  }
  if (directory_) {
    readiness.discovery = directory_->phase();
  } else if (in.discovery) {
    readiness.discovery = in.discovery->projection().phase;
    readiness.discovery_error = in.discovery->projection().issue;
  }
  readiness.listener = network_->hosting();
  readiness.local_workspaces = in.local_workspaces;
  std::string line = readiness_line(readiness);
  if (line != readiness_line_) {
    diagnostics_("Workspace host readiness: " + line);
    readiness_line_ = std::move(line);
  }

  const std::uint64_t generation = network_->stop_generation();
  pages_.observe_stop_count(generation);
  if (generation == generation_seen_) return false;
  generation_seen_ = generation;
  return true;
}

Directory NetworkPart::directory(const wd::DiscoveryProjection* projection) const {
  Directory directory;
  directory.hosting = network_->hosting();
  if (directory_) {
    directory.phase = directory_->phase();
    directory.devices = directory_->devices();
  } else if (projection) {
    directory.phase = projection->phase;
    directory.devices = projection->devices;
  }
  return directory;
}

std::string NetworkPart::shown_remote() const { return network_->view().remote_workspace_id; }

void NetworkPart::open(const OpenRequest& request) { network_->open_view(request.remote_workspace, request.name); }

void NetworkPart::close_view() { network_->close_view(); }

}  // namespace workspace_network_view
