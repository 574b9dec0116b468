#pragma once
// Settings saves on a writer thread of their own, so that the user-interface thread never waits
// for the disk: the frame hands over a copy of the settings and keeps going; the writer validates,
// serialises and replaces the file atomically (with its two flushes) and acknowledges each save in
// the order it was queued.
//
// Saves queued while the writer is busy are written as one: each copy holds every change before
// it, so only the newest of them is written and each of them is acknowledged with that outcome.
//
// A save whose failure puts the settings back ends its round: the saves queued behind it in the
// same round were made on top of the change that is put back, so they are acknowledged as not
// written and never reach the file. The owner starts the next round once it has put the settings
// back.
//
// Dropping the writer writes what is still queued (the newest of it) and waits for the thread, so
// the last change of a run always lands before the program ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "storage/settings.hpp"

namespace storage {

struct SaveRequest {
  std::uint64_t sequence = 0;
  std::uint64_t round = 0;
  // A failure of this save puts the settings back, which ends its round.
  bool puts_back_on_failure = false;
  std::filesystem::path path;
  Settings settings;
};

struct SaveAck {
  std::uint64_t sequence = 0;
  base::Status outcome;
};

// The outcome of a save dropped because a save before it in its round failed.
inline constexpr std::string_view save_dropped = "an earlier change could not be saved";

class SettingsWriter {
 public:
  // An empty handle: `start` makes one that writes.
  SettingsWriter() = default;
  // Starts the writer thread; the failure is the system's sentence.
  static base::Result<SettingsWriter> start();

  SettingsWriter(SettingsWriter&&) noexcept = default;
  SettingsWriter& operator=(SettingsWriter&& other) noexcept;
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;
  // Writes the newest save still queued and waits for the thread to end.
  ~SettingsWriter() { finish(); }

  bool started() const { return worker_.joinable(); }
  // Queues one save without waiting; its sequence number is set here and returned.
  base::Result<std::uint64_t> queue(SaveRequest request);
  // The acknowledgements that arrived since the last call, in queue order; never waits.
  std::vector<SaveAck> poll();
  // Waits until the save `sequence` is acknowledged; returns every acknowledgement up to it, in
  // order. Empty when the writer ended before.
  std::vector<SaveAck> wait_for(std::uint64_t sequence);
  // Saves queued and not yet acknowledged.
  std::size_t pending() const { return pending_; }
  // Runs `wake` on the writer's thread after each acknowledgement, so that an idle frame loop
  // comes round to collect it.
  void set_on_ack(std::function<void()> wake) { acks_.set_on_send(std::move(wake)); }
  // Writes what is still queued and waits for the thread to end.
  void finish();

 private:
  base::Sender<SaveRequest> requests_;
  base::Receiver<SaveAck> acks_;
  base::Worker worker_;
  std::uint64_t next_sequence_ = 1;
  std::size_t pending_ = 0;
};

}  // namespace storage
