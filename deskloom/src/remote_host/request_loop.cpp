#include "remote_host/request_loop.hpp"

#include <utility>

#include "base/diag.hpp"
#include "manager_runtime/managers.hpp"
#include "storage/settings.hpp"

namespace remote_host {

namespace {

constexpr std::string_view no_receipt_text =
    "No retained receipt is known. Receipts are retained through the command deadline plus two minutes; expired "
    "command IDs cannot execute again. Inspect host state before issuing a new command";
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

void RequestLoop::poll(Host& host) {
  take_ledger_key();
  settle_owner_calls(host);
  while (network_ && pending_host_requests_.size() < max_pending_requests) {
    auto next = network_->take_request();
    if (!next) break;
    pending_host_requests_.push_back(std::move(*next));
  }
  if (pending_host_requests_.empty()) return;
  Frame frame{host, clock_->now_ms()};
  std::vector<HostRequest> requests = std::exchange(pending_host_requests_, {});
  for (HostRequest& request : requests) {
    const bool current = network_ && request.current(*network_) && frame.now_ms < request.context.authority_expires_at_ms;
    if (current) serve(frame, std::move(request));
    else expire(frame, std::move(request));
  }
  pending_host_requests_ = std::move(frame.deferred);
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
    return request.answer(wc::CommandRefused{id, std::string(no_receipt_text)});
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
