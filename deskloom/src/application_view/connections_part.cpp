/*
 * Stands between the callers of application tools and the connections owner, which answers by
 * ticket. A submission returns a number at once; its answer comes out in a later frame's step,
 * which sorts completions into kept owner results, bridge replies and native answers for the
 * caller to finish. A route must be held under its ticket before the step that takes the
 * completion, because a completion with an unknown ticket is dropped. Until the owner is loaded,
 * submissions are refused and the step does nothing.
 */
#include "application_view/connections_part.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <utility>

namespace application_view {

using application_desktop::Completion;
using application_desktop::poll_limit;

void ConnectionsPart::load(const std::vector<std::uint64_t>& workspace_ids, LoadOptions options,
                           std::function<void()> wake) {
  owner_.emplace(Applications::load(workspace_ids, std::move(options)));
  owner_->set_waker(std::move(wake));
}

// The checks run in order, so the refusal names the first thing missing; an agent id of 0 counts
// as no identity. The ticket is not remembered here, so the caller has to pass it to `hold`.
base::Result<std::uint64_t> ConnectionsPart::submit_call(const std::optional<ApplicationCaller>& caller,
                                                         std::string call_id, std::string tool,
                                                         base::json::Value arguments) {
  if (!caller) return base::fail("Application tool caller no longer exists");
  if (caller->agent_id == 0 || caller->stopped)
    return base::fail("Application tools require a live host-owned agent identity");
  if (!caller->workspace_id) return base::fail("Application tool caller workspace no longer exists");
  if (!owner_) return base::fail("No authoritative application runtime exists for this workspace");
  return owner_->submit_tool(*caller->workspace_id, caller->agent_id, caller->name, std::move(tool),
                             std::move(call_id), std::move(arguments));
}

base::Result<std::uint64_t> ConnectionsPart::submit_owner_call(std::uint64_t workspace_id,
                                                               application_desktop::OwnerAction action) {
  if (!owner_) return base::fail("No authoritative application runtime exists for this workspace");
  auto ticket = owner_->submit_owner(workspace_id, std::move(action));
  // Recorded only when accepted: `step` recognises an ended owner operation by finding its ticket
  // in this set.
  if (ticket) owner_calls_.insert(*ticket);
  return ticket;
}

std::map<std::uint64_t, application_desktop::JobResult> ConnectionsPart::take_finished_owner_calls() {
  return std::exchange(finished_owner_calls_, {});
}

void ConnectionsPart::hold(std::uint64_t ticket, PendingApplicationCall route) {
  held_.insert_or_assign(ticket, std::move(route));
}

std::vector<NativeApplicationReply> ConnectionsPart::step(const std::vector<std::uint64_t>& workspace_ids,
                                                          const std::vector<AgentPresence>& agents) {
  std::vector<NativeApplicationReply> native;
  if (!owner_) return native;
  // The owner is told of this frame's workspaces and agents before polls are scheduled, so the
  // scheduling does not work from the previous frame's lists.
  owner_->reconcile_workspaces(workspace_ids);
  owner_->reconcile_agents(agents);
  owner_->schedule_polls();
  for (Completion& reply : owner_->poll(poll_limit)) {
    if (owner_calls_.erase(reply.ticket) > 0) {
      finished_owner_calls_.insert_or_assign(reply.ticket, std::move(reply.result));
      continue;
    }
    auto pending = held_.find(reply.ticket);
    if (pending == held_.end()) continue;
    // The route is moved out first, since the erase destroys the stored one.
    PendingApplicationCall route = std::move(pending->second);
    held_.erase(pending);
    if (auto* bridge = std::get_if<base::OneshotSender<local_tools::OwnerReply>>(&route)) {
      base::ignore(bridge->send(local_tools::application_reply(reply.result)));
      continue;
    }
    base::Result<base::json::Value> result =
        reply.result ? base::Result<base::json::Value>(*reply.result)
                     : base::Result<base::json::Value>(base::fail(fmt::format(
                           "{}: {}", application_connections::outcome_word(reply.result.error().outcome),
                           reply.result.error().message)));
    // Only the native alternative can be left here, because the bridge case has already continued
    // the loop.
    native.push_back({std::get<NativeApplicationRoute>(std::move(route)), std::move(result)});
  }
  return native;
}

bool ConnectionsPart::wants_frames() const {
  return owner_ && (owner_->pending_work() > 0 || !held_.empty() || !owner_calls_.empty());
}

bool ConnectionsPart::busy() const { return owner_ && (owner_->pending_work() > 0 || owner_->any_connected()); }

// To be called again while it returns true. Each call repeats `begin_shutdown`, and the jobs are
// joined only once the owner reports that it is no longer busy.
bool ConnectionsPart::winding_down() {
  if (!owner_) return false;
  owner_->begin_shutdown();
  if (owner_->busy()) return true;
  owner_->join_jobs();
  return false;
}

void ConnectionsPart::draw_page(std::optional<std::uint64_t> workspace_id,
                                const std::vector<AgentChoice>& agents) {
  if (!owner_ || !workspace_id) {
    ImGui::TextUnformatted("Application connections");
    ImGui::TextUnformatted("No workspace is selected.");
    return;
  }
  page_.show(*owner_, *workspace_id, agents);
}

}  // namespace application_view
