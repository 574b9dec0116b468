// The operations of the command table that this engine does not carry out yet: each refuses with
// one sentence naming the operation, and changes nothing.

#include <fmt/format.h>

#include "manager/engine.hpp"

namespace manager {

namespace {

base::Result<ApplyResult> not_available(std::string_view op) {
  return base::failf("Manager command {} is not available yet", op);
}

}  // namespace

base::Result<ApplyResult> ManagerEngine::launch_worker(const Actor&, const ManagerCommand::LaunchWorker&) {
  return not_available("launch_worker");
}
base::Result<ApplyResult> ManagerEngine::send_message(const Actor&, const ManagerCommand::SendMessage&) {
  return not_available("send_message");
}
base::Result<ApplyResult> ManagerEngine::submit_result(const Actor&, const ManagerCommand::SubmitResult&) {
  return not_available("submit_result");
}
base::Result<ApplyResult> ManagerEngine::review_result(const Actor&, const ManagerCommand::ReviewResult&) {
  return not_available("review_result");
}
base::Result<ApplyResult> ManagerEngine::request_help(const Actor&, const ManagerCommand::RequestHelp&) {
  return not_available("request_help");
}

}  // namespace manager
