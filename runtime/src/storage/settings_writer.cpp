#include "storage/settings_writer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace storage {

namespace {

// The writer thread: each pass takes every save queued so far, acknowledges the ones of a failed
// round as dropped, writes the newest of the rest and acknowledges them all with its outcome.
// Once the handle closes the queue, what is left is written the same way and the thread ends.
void run_writer(base::Receiver<SaveRequest> requests, base::Sender<SaveAck> acks) {
  std::optional<std::uint64_t> failed_round;
  while (auto first = requests.recv()) {
    std::vector<SaveRequest> batch;
    batch.push_back(std::move(*first));
    while (auto more = requests.try_recv()) batch.push_back(std::move(*more));
    std::vector<SaveAck> replies;
    std::vector<std::size_t> written;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (failed_round && batch[i].round == *failed_round) {
        replies.push_back({batch[i].sequence, base::fail(std::string(save_dropped))});
      } else {
        replies.push_back({batch[i].sequence, base::ok()});
        written.push_back(i);
      }
    }
    if (!written.empty()) {
      const SaveRequest& newest = batch[written.back()];
      const base::Status outcome = newest.settings.save_to(newest.path);
      bool puts_back = false;
      for (std::size_t i : written) {
        replies[i].outcome = outcome;
        puts_back = puts_back || batch[i].puts_back_on_failure;
      }
      if (!outcome && puts_back) failed_round = newest.round;
    }
    // The copies are released here, before the acknowledgements: an owner that waits for its
    // last one finds the writer holding nothing more of it.
    batch.clear();
    // An owner that is gone no longer listens; the saves are written all the same.
    for (SaveAck& reply : replies) base::ignore(acks.try_send(std::move(reply)));
  }
}

}  // namespace

base::Result<SettingsWriter> SettingsWriter::start() {
  SettingsWriter writer;
  auto [request_sender, request_receiver] = base::unbounded<SaveRequest>();
  auto [ack_sender, ack_receiver] = base::unbounded<SaveAck>();
  auto worker = base::start_joined_worker("settings-writer", run_writer, std::move(request_receiver),
                                          std::move(ack_sender));
  if (!worker) return base::fail("The settings writer could not start: " + worker.error());
  writer.requests_ = std::move(request_sender);
  writer.acks_ = std::move(ack_receiver);
  writer.worker_ = std::move(*worker);
  return writer;
}

SettingsWriter& SettingsWriter::operator=(SettingsWriter&& other) noexcept {
  if (this == &other) return *this;
  finish();
  requests_ = std::move(other.requests_);
  acks_ = std::move(other.acks_);
  worker_ = std::move(other.worker_);
  next_sequence_ = other.next_sequence_;
  pending_ = std::exchange(other.pending_, 0);
  return *this;
}

base::Result<std::uint64_t> SettingsWriter::queue(SaveRequest request) {
  if (!started()) return base::fail("The settings writer is not running");
  request.sequence = next_sequence_++;
  if (auto sent = requests_.send(std::move(request)); !sent) return base::fail(std::string(base::to_text(sent.error())));
  ++pending_;
  return next_sequence_ - 1;
}

std::vector<SaveAck> SettingsWriter::poll() {
  std::vector<SaveAck> out;
  while (auto ack = acks_.try_recv()) out.push_back(std::move(*ack));
  pending_ -= std::min(pending_, out.size());
  return out;
}

std::vector<SaveAck> SettingsWriter::wait_for(std::uint64_t sequence) {
  std::vector<SaveAck> out;
  while (started()) {
    std::optional<SaveAck> ack = acks_.recv();
    if (!ack) break;
    const bool last = ack->sequence >= sequence;
    out.push_back(std::move(*ack));
    if (last) break;
  }
  pending_ -= std::min(pending_, out.size());
  return out;
}

void SettingsWriter::finish() {
  if (!started()) return;
  requests_.close();
  worker_.join();
  pending_ = 0;
}

}  // namespace storage
