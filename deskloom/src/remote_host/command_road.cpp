// A command's road through its durable receipt: admission, dispatch, the host operation run
// once, its recorded outcome, and the reply with the settled receipt. Every step that changes the
// ledger waits until the manager host has saved the one before.

#include <algorithm>

#include "base/trace.hpp"
#include "manager_runtime/managers.hpp"
#include "remote_host/request_loop.hpp"
#include "storage/settings.hpp"

namespace remote_host {

namespace {

constexpr std::string_view different_payload = "Command ID already binds a different payload";
constexpr std::string_view expired_text =
    "Remote authority expired or revoked; any earlier dispatch must be reconciled through its receipt after "
    "reconnecting, not retried blindly";
constexpr std::string_view disabled_before = "Host administration was disabled before the operation";
constexpr std::string_view not_retained = "Sensitive input is not retained; it cannot be reconstructed or replayed";
constexpr std::string_view expired_before_dispatch = "Authority expired before external dispatch";

wc::CommandReceipt receipt_reply(const wc::Receipt& receipt) {
  wc::CommandReceiptReply reply = wc::reply(receipt);
  return {std::move(reply.id), reply.outcome, std::move(reply.detail)};
}

// What a turn between frames may run: bytes and a size for a terminal, which only go into the
// terminal's own queues. Every other operation changes what the window draws and waits for a frame.
bool runs_between_frames(const wc::Action& action) {
  const auto* terminal = std::get_if<wc::Terminal>(&action);
  return terminal && (std::holds_alternative<wc::TerminalInput>(terminal->action) ||
                      std::holds_alternative<wc::TerminalResize>(terminal->action));
}

}  // namespace

void RequestLoop::admit(Frame& frame, HostRequest request) {
  // The profile's key decides the stored digest of a command whose input is withheld; until it is
  // loaded nothing is admitted.
  if (!ledger_key_) return frame.deferred.push_back(std::move(request));
  const wc::Command& command = std::get<wc::CommandControl>(request.control).command;
  frame.changed();
  auto accepted = frame.host.managers().edit([&](manager::ManagerEngine& engine) {
    return wc::accept(engine.host_snapshot(), request.context, command, frame.now_ms, true, *ledger_key_);
  });
  if (!accepted) return request.answer(wc::CommandRefused{command.id, std::move(accepted).error()});
  base::diag::trace("host: admitted");
  // Kept: dispatch comes only after the manager host has saved the accepted receipt.
  frame.deferred.push_back(std::move(request));
}

void RequestLoop::follow_receipt(Frame& frame, HostRequest request, const wc::Receipt& receipt) {
  if (const auto* sent = std::get_if<wc::CommandControl>(&request.control)) {
    if (!ledger_key_) return frame.deferred.push_back(std::move(request));
    auto digest = wc::receipt_digest(sent->command, *ledger_key_);
    if (!digest || *digest != receipt.digest)
      return request.answer(wc::CommandRefused{receipt.id, std::string(different_payload)});
  }
  switch (receipt.outcome) {
    case wc::Outcome::Accepted: {
      if (manager_busy(frame)) return frame.deferred.push_back(std::move(request));
      const bool administration = frame.host.settings().remote_administration;
      // Whatever the transaction answers, the receipt is read again next frame: a refusal has
      // settled it, a failed transaction is retried.
      frame.changed();
      base::ignore(frame.host.managers().edit([&](manager::ManagerEngine& engine) {
        return wc::dispatch_domain(engine, request.context, receipt.id, frame.now_ms, true, administration);
      }));
      base::diag::trace("host: dispatched");
      return frame.deferred.push_back(std::move(request));
    }
    case wc::Outcome::Executing:
      return host_operation(frame, std::move(request), receipt);
    default: {
      // The settled receipt is answered once it is on disk, not while its save is under way.
      const wc::Receipt* durable = request.context.receipt(frame.host.managers().saved(), receipt.id);
      if (!durable || durable->outcome != receipt.outcome) return frame.deferred.push_back(std::move(request));
      external_outcomes_.erase(request.context.receipt_key(receipt.id));
      base::diag::trace("host: receipt sent");
      return request.answer(receipt_reply(receipt));
    }
  }
}

void RequestLoop::host_operation(Frame& frame, HostRequest request, const wc::Receipt& receipt) {
  const std::string key = request.context.receipt_key(receipt.id);
  const bool owner_running = std::any_of(in_flight_owner_calls_.begin(), in_flight_owner_calls_.end(),
                                         [&](const auto& call) { return call.second == key; });
  if (owner_running) return frame.deferred.push_back(std::move(request));

  const auto* sent = std::get_if<wc::CommandControl>(&request.control);
  if (frame.between_frames && !external_outcomes_.contains(key) &&
      !runs_between_frames(sent ? sent->command.action : receipt.command.action))
    return frame.deferred.push_back(std::move(request));
  const auto* connection = sent ? std::get_if<wc::Connection>(&sent->command.action) : nullptr;
  // A connection action goes to the connections owner only on its own command: a receipt query
  // has no pairing token to give it. When the command no longer passes its checks, the step
  // below refuses it with the check's own text.
  if (!external_outcomes_.contains(key) && connection && request.context.check(sent->command, frame.now_ms, true)) {
    frame.changed();
    auto refused = submit_connection(frame, request, *connection, key);
    if (!refused) return frame.deferred.push_back(std::move(request));
    external_outcomes_.emplace(key, std::move(*refused));
  }
  if (!external_outcomes_.contains(key)) {
    wc::ExternalResult outcome;
    // The switch is read again here, not at dispatch: turning it off stops every operation that
    // has not started yet.
    if (!frame.host.settings().remote_administration) {
      outcome = wc::EffectFailure::refused(std::string(disabled_before));
    } else if (auto admitted = request.context.check(receipt.command, frame.now_ms, true); !admitted) {
      outcome = wc::EffectFailure::refused(std::move(admitted).error());
    } else if (!sent && !receipt.payload_retained) {
      outcome = wc::EffectFailure::refused(std::string(not_retained));
    } else {
      const wc::Command& command = sent ? sent->command : receipt.command;
      frame.changed();
      // Watched from before the write: the terminal may answer before the executor returns.
      watch_terminal(frame.host, request.context.workspace, command.action);
      outcome = frame.host.execute_remote_effect(request.context.workspace, command.action);
      base::diag::trace("host: operation ran");
      if (const auto* failure = std::get_if<wc::EffectFailure>(&outcome);
          failure && failure->kind == wc::EffectFailure::Kind::Refused)
        unwatch_terminal(command.action);
    }
    external_outcomes_.emplace(key, std::move(outcome));
  }
  record_outcome(frame, std::move(request), key);
}

void RequestLoop::record_outcome(Frame& frame, HostRequest request, const std::string& key) {
  // A busy manager host keeps the outcome waiting; the operation itself is never run again.
  if (!manager_busy(frame)) {
    const wc::ExternalResult& outcome = external_outcomes_.at(key);
    const std::string id = request.id();
    frame.changed();
    base::ignore(frame.host.managers().edit([&](manager::ManagerEngine& engine) {
      return wc::finish_external(engine.host_snapshot(), request.context, id, outcome);
    }));
    base::diag::trace("host: outcome recorded");
  }
  frame.deferred.push_back(std::move(request));
}

void RequestLoop::expire_command(Frame& frame, HostRequest request) {
  const std::string id = request.id();
  const std::string key = request.context.receipt_key(id);
  const bool owner_running = std::any_of(in_flight_owner_calls_.begin(), in_flight_owner_calls_.end(),
                                         [&](const auto& call) { return call.second == key; });
  if (owner_running) return frame.deferred.push_back(std::move(request));

  const wc::Receipt* receipt = request.context.receipt(frame.host.managers().state(), id);
  if (receipt && receipt->outcome == wc::Outcome::Executing) {
    // The operation never starts on this path; what already ran is recorded as it ended.
    if (!manager_busy(frame)) {
      auto stored = external_outcomes_.find(key);
      wc::ExternalResult outcome = stored != external_outcomes_.end()
                                       ? stored->second
                                       : wc::ExternalResult(wc::EffectFailure::refused(std::string(expired_before_dispatch)));
      frame.changed();
      base::ignore(frame.host.managers().edit([&](manager::ManagerEngine& engine) {
        return wc::finish_external(engine.host_snapshot(), request.context, id, std::move(outcome));
      }));
    }
    return frame.deferred.push_back(std::move(request));
  }
  external_outcomes_.erase(key);
  request.answer(wc::CommandRefused{id, std::string(expired_text)});
}

}  // namespace remote_host
