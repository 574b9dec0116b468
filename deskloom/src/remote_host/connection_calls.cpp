// Connection actions of viewers' commands: checked against the admitted workspace's connections,
// run by the application connections owner on its workers, and ended across frames through the
// owner's call number.

#include "application_view/connections_part.hpp"
#include "remote_host/request_loop.hpp"
#include "storage/settings.hpp"

namespace remote_host {

namespace {

using application_desktop::OwnerAction;
using Kind = application_desktop::OwnerAction::Kind;

constexpr std::string_view administration_off = "Host administration is disabled";
constexpr std::string_view not_configured = "Connection is not configured in the admitted workspace";
constexpr std::string_view registration_changed = "Connection registration changed; refresh before acting";
constexpr std::string_view owner_completed =
    "Host application owner operation completed and its metadata persistence settled";

// The owner operation of each nested connection action, with the same fields.
OwnerAction owner_action(const wc::Connection& action) {
  // The visitor has one overload per action type, so the alternative held in the variant picks the
  // owner operation. The id is only borrowed from the action, which outlives the visit.
  struct Convert {
    const std::string& id;
    OwnerAction operator()(const wc::ConnectionPair& pair) const {
      OwnerAction out = OwnerAction::on(Kind::Pair, id);
      // Pairing alone carries a descriptor. The token is wrapped in SecretText as it is copied;
      // the kinds below pass the connection id and, where they concern one agent, that agent.
      out.pairing = application_connections::PairingDescriptor{pair.endpoint, base::SecretText(pair.token), pair.expires};
      return out;
    }
    OwnerAction operator()(const wc::ConnectionReconnect&) const { return OwnerAction::on(Kind::Reconnect, id); }
    OwnerAction operator()(const wc::ConnectionDisconnect&) const { return OwnerAction::on(Kind::Disconnect, id); }
    OwnerAction operator()(const wc::ConnectionForget&) const { return OwnerAction::on(Kind::Forget, id); }
    OwnerAction operator()(const wc::ConnectionCloseSession& a) const {
      return OwnerAction::on(Kind::CloseSession, id, a.agent);
    }
    OwnerAction operator()(const wc::ConnectionDeny& a) const { return OwnerAction::on(Kind::Deny, id, a.agent); }
    OwnerAction operator()(const wc::ConnectionRemove& a) const { return OwnerAction::on(Kind::Remove, id, a.agent); }
    OwnerAction operator()(const wc::ConnectionRegrant& a) const { return OwnerAction::on(Kind::Regrant, id, a.agent); }
  };
  return std::visit(Convert{action.connection}, action.action);
}

wc::ExternalResult refused(std::string_view text) { return wc::EffectFailure::refused(std::string(text)); }

}  // namespace

// Returns a result only for a refusal, and then nothing was started. An empty optional means the
// call was accepted and is still running: its result appears later in external_outcomes_ under the
// same key, put there by settle_owner_calls.
std::optional<wc::ExternalResult> RequestLoop::submit_connection(Frame& frame, const HostRequest& request,
                                                                 const wc::Connection& action, const std::string& key) {
  if (!frame.host.settings().remote_administration) return refused(administration_off);
  application_view::ConnectionsPart* part = frame.host.applications();
  const application_desktop::Applications* owner = part ? part->owner() : nullptr;
  const std::uint64_t workspace = request.context.workspace.value;
  // A host with no connections part or no owner gets the same answer as an unknown connection.
  // This test must come first, because the lines below use both owner and part without checking
  // them again.
  if (!owner || !owner->configs().contains({workspace, action.connection})) return refused(not_configured);
  const std::optional<std::string> revision = owner->owner_revision(workspace, action.connection);
  // The viewer must quote the revision it last read. If it quotes "4" and the owner now reports
  // "5", the action is refused before it reaches the owner, so a command based on an outdated view
  // does not act on a changed registration. A connection without a revision is refused too.
  if (!revision || *revision != action.expected_revision) return refused(registration_changed);
  auto call = part->submit_owner_call(workspace, owner_action(action));
  if (!call) return refused(call.error());
  // The call number is the only link between the owner's later result and the command's key, so it
  // is recorded as soon as the call is accepted.
  in_flight_owner_calls_.insert_or_assign(*call, key);
  return std::nullopt;
}

// The second half of submit_connection, for a later pass: it collects the finished calls, matches
// each by number and files the outcome under the key. Calls still running stay in the map for the
// next pass.
void RequestLoop::settle_owner_calls(Host& host) {
  if (in_flight_owner_calls_.empty()) return;
  application_view::ConnectionsPart* part = host.applications();
  if (!part) return;
  for (auto& [call, result] : part->take_finished_owner_calls()) {
    auto waiting = in_flight_owner_calls_.find(call);
    if (waiting == in_flight_owner_calls_.end()) continue;
    wc::ExternalResult outcome = std::string(owner_completed);
    if (!result) {
      const auto& error = result.error();
      // An uncertain error is kept apart from a refusal, since a refusal would say that the
      // operation did not take effect. Every other error class becomes a refusal with the owner's
      // message.
      outcome = error.outcome == application_connections::OutcomeClass::Uncertain
                    ? wc::EffectFailure::uncertain(error.message)
                    : wc::EffectFailure::refused(error.message);
    }
    // The outcome is stored before the erase because the key is read through the iterator, which
    // the erase invalidates.
    external_outcomes_.insert_or_assign(waiting->second, std::move(outcome));
    in_flight_owner_calls_.erase(waiting);
  }
}

}  // namespace remote_host
