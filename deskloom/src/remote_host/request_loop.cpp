#include "remote_host/request_loop.hpp"

#include <algorithm>
#include <utility>

#include "base/diag.hpp"
#include "base/trace.hpp"
#include "manager_runtime/managers.hpp"
#include "storage/settings.hpp"
#include "workspace_commands/unknown_receipt.hpp"

namespace remote_host {

namespace {

constexpr std::string_view raw_text = "Raw viewer packets are not host commands";
constexpr std::string_view expired_sample_text = "Remote authority expired or revoked";

}  // namespace

RequestLoop::RequestLoop(const base::Clock& clock) : clock_(&clock), sources_(clock) {}

RequestLoop::~RequestLoop() {
  // The worker's answer channel closes first, so a late key is dropped, then the worker is joined.
  ledger_key_answer_.reset();
  workers_.join_all();
}

void RequestLoop::set_clock(const base::Clock& clock) {
  clock_ = &clock;
  sources_ = workspace_sync_owner::Sources(clock);
}

void RequestLoop::load_ledger_key(LedgerKeyLoader loader) {
  auto [sender, receiver] = base::oneshot<wc::LedgerKey>();
  ledger_key_answer_ = std::move(receiver);
  auto started = workers_.start(
      "ledger-key", [loader = std::move(loader), sender = std::move(sender)]() mutable {
        auto loaded = loader ? loader() : base::Result<wc::LedgerKey>(base::fail("No ledger key store"));
        if (!loaded) {
          // Without the stored key the ledger still never runs a command twice: under a key of
          // this run only, a repeat of a command whose input is withheld is refused as a
          // different payload instead of being matched.
          base::diag::emitf("remote host: ledger key unavailable, this run uses its own: {}", loaded.error());
          loaded = wc::LedgerKey::generate();
        }
        if (loaded) base::ignore(sender.send(std::move(*loaded)));
      });
  if (!started) {
    base::diag::emitf("remote host: ledger key worker did not start: {}", started.error());
    ledger_key_answer_.reset();
    if (auto fresh = wc::LedgerKey::generate()) ledger_key_ = std::move(*fresh);
  }
}

void RequestLoop::take_ledger_key() {
  if (ledger_key_ || !ledger_key_answer_) return;
  auto key = ledger_key_answer_->try_recv();
  if (key) {
    ledger_key_ = std::move(*key);
    ledger_key_answer_.reset();
  } else if (key.error() == base::TryRecvError::Closed) {
    ledger_key_answer_.reset();
  }
}

void RequestLoop::intake() {
  while (network_ && pending_host_requests_.size() < max_pending_requests) {
    auto next = network_->take_request();
    if (!next) break;
    if (std::holds_alternative<wc::CommandControl>(next->control)) base::diag::trace("host: command taken");
    pending_host_requests_.push_back(std::move(*next));
  }
}

void RequestLoop::poll(Host& host) {
  take_ledger_key();
  settle_owner_calls(host);
  look_at_terminals(host);
  moved_on_ = false;
  intake();
  if (pending_host_requests_.empty()) return;
  Frame frame{host, clock_->now_ms()};
  std::vector<HostRequest> requests = std::exchange(pending_host_requests_, {});
  for (HostRequest& request : requests) {
    const bool current = network_ && request.current(*network_) && frame.now_ms < request.context.authority_expires_at_ms;
    if (current) serve(frame, std::move(request));
    else expire(frame, std::move(request));
  }
  finish(frame);
}

void RequestLoop::finish(Frame& frame) {
  pending_host_requests_ = std::move(frame.deferred);
  if (frame.moved) {
    // The step's change goes to disk now, not at the next frame's tick: the command's next step
    // waits for it, and the save's end asks for it.
    frame.host.managers().save_now();
    moved_on_ = true;
  }
}

void RequestLoop::serve_samples(Host& host) {
  look_at_terminals(host);
  moved_on_ = false;
  intake();
  if (base::diag::tracing()) {
    const auto samples = std::count_if(pending_host_requests_.begin(), pending_host_requests_.end(),
                                       [](const HostRequest& r) { return std::holds_alternative<SyncRequest>(r.control); });
    base::diag::trace("host: turn between frames with " + std::to_string(pending_host_requests_.size()) +
                      " requests, " + std::to_string(samples) + " samples");
  }
  if (pending_host_requests_.empty()) return;
  Frame frame{host, clock_->now_ms(), true};
  std::vector<HostRequest> requests = std::exchange(pending_host_requests_, {});
  for (HostRequest& request : requests) {
    const bool sampled = std::holds_alternative<SyncRequest>(request.control) ||
                         std::holds_alternative<wc::ReadControl>(request.control);
    const bool current = network_ && request.current(*network_) && frame.now_ms < request.context.authority_expires_at_ms;
    // A command's ledger steps and its terminal input draw nothing; what it ran elsewhere, an
    // expired command and a receipt query are for a frame.
    if (sampled && !current) expire(frame, std::move(request));
    else if (sampled || (current && std::holds_alternative<wc::CommandControl>(request.control)))
      serve(frame, std::move(request));
    else frame.deferred.push_back(std::move(request));
  }
  finish(frame);
}

bool RequestLoop::wants_frame() const {
  return std::any_of(pending_host_requests_.begin(), pending_host_requests_.end(), [](const HostRequest& r) {
    return !std::holds_alternative<SyncRequest>(r.control) && !std::holds_alternative<wc::ReadControl>(r.control);
  });
}

bool RequestLoop::samples_waiting() const {
  return std::any_of(pending_host_requests_.begin(), pending_host_requests_.end(),
                     [](const HostRequest& r) { return std::holds_alternative<SyncRequest>(r.control); });
}

void RequestLoop::watch_terminal(Host& host, base::WorkspaceId workspace, const wc::Action& action) {
  const auto* terminal = std::get_if<wc::Terminal>(&action);
  if (!terminal) return;
  constexpr std::chrono::seconds watch_for{1};
  terminal_watches_.insert_or_assign(
      terminal->terminal, TerminalWatch{workspace, host.terminal_screen(terminal->terminal), clock_->now_mono() + watch_for});
  // The terminal's next output asks for a turn at once rather than waiting for a frame's look.
  if (wake_) host.wake_on_output(terminal->terminal, wake_);
}

void RequestLoop::unwatch_terminal(const wc::Action& action) {
  if (const auto* terminal = std::get_if<wc::Terminal>(&action)) terminal_watches_.erase(terminal->terminal);
}

void RequestLoop::look_at_terminals(Host& host) {
  const base::MonoTime now = clock_->now_mono();
  std::erase_if(terminal_changed_, [&](const auto& entry) { return now - entry.second > std::chrono::seconds(1); });
  for (auto it = terminal_watches_.begin(); it != terminal_watches_.end();) {
    const std::shared_ptr<const void> screen = host.terminal_screen(it->first);
    if (screen && screen != it->second.screen) {
      // What the command's input brought is on the screen: its viewers see it now rather than
      // after their interval.
      base::diag::trace("host: terminal answered");
      terminal_changed_.insert_or_assign(it->first, now);
      if (network_) network_->resample_terminal(it->second.workspace, it->first);
      it = terminal_watches_.erase(it);
    } else if (now >= it->second.until || !screen) {
      it = terminal_watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void RequestLoop::serve(Frame& frame, HostRequest request) {
  if (std::holds_alternative<SyncRequest>(request.control)) {
    if (frame.sample_served) frame.deferred.push_back(std::move(request));
    else sample(frame, std::move(request));
    return;
  }
  if (std::holds_alternative<wc::ReadControl>(request.control)) return read(frame, std::move(request));

  const std::string id = request.id();
  if (const wc::Receipt* receipt = request.context.receipt(frame.host.managers().state(), id)) {
    // The road reads the receipt again after its own transactions; a copy outlives them.
    const wc::Receipt held = *receipt;
    return follow_receipt(frame, std::move(request), held);
  }
  if (manager_busy(frame)) return frame.deferred.push_back(std::move(request));
  if (std::holds_alternative<wc::CommandControl>(request.control)) return admit(frame, std::move(request));
  if (std::holds_alternative<wc::ReceiptQuery>(request.control))
    return request.answer(wc::CommandRefused{id, std::string(wc::no_retained_receipt)});
  request.answer(wc::CommandRefused{id, std::string(raw_text)});
}

void RequestLoop::expire(Frame& frame, HostRequest request) {
  if (std::holds_alternative<SyncRequest>(request.control)) {
    std::string id = request.id();
    return request.answer(SyncSample{std::move(id), base::fail(std::string(expired_sample_text))});
  }
  if (std::holds_alternative<wc::ReadControl>(request.control)) {
    std::string id = request.id();
    return request.answer(wc::DocumentRefused{std::move(id), std::string(expired_sample_text)});
  }
  expire_command(frame, std::move(request));
}

bool RequestLoop::manager_busy(Frame& frame) const {
  const manager_runtime::Managers& managers = frame.host.managers();
  return managers.has_unsaved() || !managers.storage_healthy();
}

}  // namespace remote_host
