#pragma once
// The process-wide dictation service: one job slot, the Voice preferences, the status the Voice
// window shows, and the worker thread "verlith-dictation" that runs one piece of work at a time.
//
// Work is claimed with `reserve` (refused while another job holds the slot), handed over a queue of
// capacity one that never blocks, and followed through its `Job`. The worker keeps the speech
// engine it last loaded between jobs and drops it after more than 30 idle seconds, when the
// preferences change, while dictation is disabled and before an installation.
//
// Threads: the user-interface thread calls everything but `reserve`, `transcribe` and `stream`,
// which belong to the remote dictation host's loops. Locks are held only to copy or replace a
// value; the one nesting is `cancel_active`: the active-job lock, then the job's status lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "dictation/job.hpp"
#include "dictation/live.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation {

// A loaded speech engine: transcribes a growing buffer until it ends, publishing its draft
// through the job's status ("recording" with the draft as text) as it goes.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::optional<std::string>> transcribe(live::Audio& audio, Job& job,
                                                              const std::string& language) = 0;
  // A finished recording in one pass; by default through `transcribe` over a finished buffer.
  virtual base::Result<std::optional<std::string>> decode(std::vector<float>& samples, Job& job,
                                                          const std::string& language);
};

// How the worker loads engines and installs models; the program's own are the defaults.
struct Engines {
  // Verifies and loads a whisper model by identifier.
  std::function<base::Result<std::unique_ptr<Engine>>(const std::string& model, Job& job)> whisper;
  // Makes the streaming model's files present (verified when asked) and loads the recognizer.
  std::function<base::Status(Job& job, bool verify)> prepare_streaming;
  std::function<base::Result<std::unique_ptr<Engine>>(Job& job)> streaming;
  // Downloads and verifies a whisper model.
  std::function<base::Status(const std::string& model, Job& job)> install;
  // The compute backend's label ("CPU").
  std::function<std::string()> label;
};
Engines default_engines();
// How many threads a whisper decode uses: the `allowed` processors (this process's affinity) less
// the share of them that a 1-minute `load` average over the `machine`'s processors keeps busy,
// at least 1 and at most 8.
int decoding_threads(int allowed, int machine, double load);
// Verifies and loads a multilingual whisper model (the default `Engines::whisper`).
base::Result<std::unique_ptr<Engine>> load_whisper(const std::string& model, Job& job);
// Hands the whisper library's log lines to the backend detection; the worker calls it first.
void install_log_hook();

struct ServiceCore;

// The claim of the single job slot; releasing it (dropping it) frees the slot.
class Reservation {
 public:
  Reservation(std::shared_ptr<ServiceCore> core, std::shared_ptr<Job> job);
  Reservation(Reservation&& other) noexcept = default;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }
  const std::shared_ptr<Job>& job() const { return job_; }
  void release();

 private:
  std::shared_ptr<ServiceCore> core_;
  std::shared_ptr<Job> job_;
};

struct RecordWork {
  Reservation reservation;
};
struct UploadWork {
  std::vector<float> samples;
  std::string language;
  Reservation reservation;
};
struct StreamWork {
  std::string language;
  Reservation reservation;
  live::SharedAudio audio;
};
struct InstallWork {
  std::string model;
  Reservation reservation;
};
using Work = std::variant<RecordWork, UploadWork, StreamWork, InstallWork>;

class Service {
 public:
  struct Options {
    const base::Clock* clock = &base::system_clock();
    Engines engines = default_engines();
  };
  // A service with its own worker; dropping it closes the queue and waits for the worker.
  static std::shared_ptr<Service> create(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Preferences preferences() const;
  Status status() const;
  // The worker has loaded the saved preferences.
  bool ready() const;
  // Waits up to `limit` for the worker to have loaded the saved preferences and saved the newest
  // ones, the work in which it reads the profile's folders; false if it has not by then.
  bool settled(std::chrono::milliseconds limit) const;
  // Validates, cancels the running job and replaces the preferences; the worker saves them.
  base::Status configure(const Preferences& preferences);
  base::Result<std::shared_ptr<Job>> record();
  base::Result<std::shared_ptr<Job>> install(const std::string& model);
  base::Result<Reservation> reserve(std::string_view phase, std::chrono::seconds limit);
  base::Result<std::shared_ptr<Job>> transcribe(Reservation reservation, std::vector<float> samples,
                                                std::string language);
  base::Result<std::shared_ptr<Job>> stream(Reservation reservation, live::SharedAudio audio, std::string language);
  void cancel_active();
  // Moves the preferences' revision on, as a change of them does: the worker drops its engines and
  // saves the preferences again before its next piece of work.
  void advance_revision();
  base::Status enqueue(Work work);
  void set_view(Status status);

 private:
  Service() = default;
  std::shared_ptr<ServiceCore> core_;
  base::Sender<Work> queue_;
  base::Worker worker_;
};

// The one service of the program, created with its worker on first use and never destroyed.
std::shared_ptr<Service> global();
// The same service when it has been created already, else none; never creates it.
std::shared_ptr<Service> existing();

inline constexpr auto kInstallLimit = std::chrono::seconds(1800);
inline constexpr std::size_t kMaxUploadSamples = 960000;

}  // namespace dictation
