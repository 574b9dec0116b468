/*
 * Runs one dictation or installation at a time on a single worker thread. A caller takes the one
 * slot with `reserve`, and the reservation travels inside the queued work to the worker, which
 * runs the engine, sets the job's outcome and then frees the slot. `ServiceCore` is what callers,
 * reservations and the worker share: mutexes guard the preferences, the view and the active job,
 * while atomics carry the flags and revision counts. `configure` changes preferences in memory;
 * the worker notices the new revision, drops its engines and saves.
 */
#include "dictation/service.hpp"

#include <cstdio>
#include <thread>

#include "dictation/capture.hpp"
#include "dictation/model.hpp"

namespace dictation {

struct ServiceCore {
  const base::Clock* clock = nullptr;
  Engines engines;
  mutable std::mutex preferences_mutex;
  Preferences preferences;
  std::atomic<std::uint64_t> revision{0};
  // The newest revision the worker has saved.
  std::atomic<std::uint64_t> saved_revision{0};
  std::mutex active_mutex;
  // Weak, so the core does not keep a finished job alive; `cancel_active` has to lock it first.
  std::weak_ptr<Job> active;
  mutable std::mutex view_mutex;
  Status view = Status::at("preparing", "Loading Voice preferences");
  std::atomic<bool> busy{false};
  std::atomic<bool> ready{false};

  Preferences copy_preferences() const {
    std::lock_guard lock(preferences_mutex);
    return preferences;
  }
  void set_view(Status status) {
    std::lock_guard lock(view_mutex);
    view = std::move(status);
  }
};

namespace {

constexpr auto kWorkerWait = std::chrono::milliseconds(100);
constexpr auto kIdleRelease = std::chrono::seconds(30);
constexpr std::string_view kStreamingLanguage =
    "Streaming English is selected. Choose Whisper multilingual in Voice settings for this language";

using Outcome = base::Result<std::optional<std::string>>;

// What the worker thread alone holds between jobs.
struct WorkerState {
  // The string is the model the engine was loaded for, which tells `run_engine` when a reload is
  // due.
  std::optional<std::pair<std::string, std::unique_ptr<Engine>>> whisper;
  std::unique_ptr<Engine> streaming;
  base::MonoTime idle_since;
  std::uint64_t handled_revision = 0;

  void drop_engines() {
    whisper.reset();
    streaming.reset();
  }
};

std::string ready_message(const Preferences& preferences, const Engines& engines) {
  if (preferences.engine == "streaming-en") return "CPU · stateful English streaming";
  return engines.label() + " · multilingual Whisper";
}

void zero(std::vector<float>& samples) { std::fill(samples.begin(), samples.end(), 0.0f); }

// Steps 3 to 7 of a recording, upload or stream; the capture (if any) runs meanwhile.
Outcome run_engine(ServiceCore& core, WorkerState& state, Work& work, const Preferences& preferences, Job& job,
                   const live::SharedAudio& capture_audio) {
  if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
  if (!preferences.enabled) return base::fail("Dictation was disabled");
  // A microphone recording uses the preferred language; uploads and streams bring their own, even
  // an empty one, which streaming English accepts.
  std::string language = preferences.language;
  if (auto* upload = std::get_if<UploadWork>(&work)) language = upload->language;
  if (auto* stream = std::get_if<StreamWork>(&work)) language = stream->language;

  Engine* engine = nullptr;
  if (preferences.engine == "streaming-en") {
    if (!language.empty() && language != "en") return base::fail(std::string(kStreamingLanguage));
    // The other engine is released before this one is loaded, so the two are not held together.
    // The Whisper branch does the same, also when the model changes.
    state.whisper.reset();
    if (!state.streaming) {
      std::fputs("Dictation streaming: preparing model\n", stderr);
      auto loaded = core.engines.streaming(job);
      if (!loaded) return base::fail(loaded.error());
      state.streaming = std::move(*loaded);
      std::fputs("Dictation streaming: model ready\n", stderr);
    }
    job.set(Status::at("recording", "Listening · streaming recognition ready"));
    engine = state.streaming.get();
  } else {
    state.streaming.reset();
    if (!state.whisper || state.whisper->first != preferences.model) {
      state.whisper.reset();
      auto loaded = core.engines.whisper(preferences.model, job);
      if (!loaded) return base::fail(loaded.error());
      state.whisper.emplace(preferences.model, std::move(*loaded));
    }
    engine = state.whisper->second.get();
  }

  if (auto* upload = std::get_if<UploadWork>(&work)) {
    if (preferences.engine != "streaming-en") {
      job.set(Status::at("transcribing", "Transcribing on this desktop (" + core.engines.label() + ")"));
    }
    auto text = engine->decode(upload->samples, job, language);
    zero(upload->samples);
    return text;
  }
  if (auto* stream = std::get_if<StreamWork>(&work)) return engine->transcribe(*stream->audio, job, language);
  return engine->transcribe(*capture_audio, job, language);
}

// Owns `work`, and through it the reservation, until the last line. One copy of the preferences
// serves the whole job, so a `configure` in the meantime cannot mix two settings.
void run_job(ServiceCore& core, WorkerState& state, Work work) {
  Reservation* reservation = std::visit([](auto& item) { return &item.reservation; }, work);
  Job& job = *reservation->job();
  const Preferences preferences = core.copy_preferences();
  const bool recording = std::holds_alternative<RecordWork>(work);
  Outcome outcome = std::optional<std::string>();

  // Prepares the streaming model before the microphone starts, so a failure here ends the job with
  // nothing recorded.
  if (preferences.engine == "streaming-en" && recording && !state.streaming) {
    if (auto prepared = core.engines.prepare_streaming(job, false); !prepared) outcome = base::fail(prepared.error());
  }
  if (outcome) {
    live::SharedAudio audio;
    std::thread capture;
    bool capture_failed = false;
    if (recording) {
      audio = std::make_shared<live::Audio>();
      try {
        // The thread borrows `preferences` and `job` from this call, so it must be joined before
        // the function returns. Finishing the buffer, with or without an error, tells the engine
        // that capture has ended.
        capture = std::thread([&preferences, &job, audio] {
          auto recorded = capture::record(preferences, job, *audio);
          audio->finish(recorded ? std::nullopt : std::optional<std::string>(recorded.error()));
        });
      } catch (const std::system_error&) {
        capture_failed = true;
        audio->finish("Microphone capture thread failed");
      }
    }
    outcome = run_engine(core, state, work, preferences, job, audio);
    if (capture.joinable()) {
      // The engine may give up while the microphone is still recording; ending the recording first
      // keeps the join from waiting on it.
      job.finish_recording();
      capture.join();
    }
    if (capture_failed) outcome = base::fail("Microphone capture thread failed");
  }
  state.idle_since = core.clock->now_mono();
  // The service says it is ready again before the job says it is done, so that whoever sees the job
  // end sees the service's own line too.
  core.set_view(Status::at(preferences.enabled ? "ready" : "disabled", ready_message(preferences, core.engines)));
  complete(job, outcome);
  // The slot is freed after the outcome is set. `release` also drops the reservation's hold on the
  // job, so `job` is not used past this point.
  reservation->release();
}

void run_install(ServiceCore& core, WorkerState& state, InstallWork work) {
  state.drop_engines();
  Job& job = *work.reservation.job();
  base::Status installed = work.model == "streaming-en" ? core.engines.prepare_streaming(job, true)
                                                       : core.engines.install(work.model, job);
  // The outcome goes first because the view is then copied from the job's status.
  complete(job, installed ? Outcome(std::optional<std::string>()) : Outcome(base::fail(installed.error())));
  core.set_view(job.status());
  work.reservation.release();
}

void run(std::shared_ptr<ServiceCore> core, base::Receiver<Work> queue) {
  install_log_hook();
  {
    Preferences loaded = model::load_preferences();
    std::lock_guard lock(core->preferences_mutex);
    core->preferences = std::move(loaded);
  }
  // Set once the preferences are in place. `configure` refuses until then, so the loaded values
  // cannot overwrite a newer choice.
  core->ready.store(true);
  core->set_view(Status::at("ready", "Speech recognition ready"));
  WorkerState state;
  state.idle_since = core->clock->now_mono();
  for (;;) {
    // The revision is read before the preferences, the reverse of the order in which `configure`
    // writes them. If a change falls between the two reads, the new preferences are saved under
    // the old number and saved again next turn; the other way round, old preferences could be
    // marked as handled under the new number.
    const std::uint64_t revision = core->revision.load();
    const Preferences preferences = core->copy_preferences();
    if (revision != state.handled_revision) {
      state.drop_engines();
      if (auto saved = model::save_preferences(preferences); !saved) core->set_view(Status::at("error", saved.error()));
      state.handled_revision = revision;
      core->saved_revision.store(revision);
    }
    if (!preferences.enabled) state.drop_engines();
    // The wait is bounded so that an idle worker still looks at the preferences about ten times a
    // second.
    auto item = queue.recv_for(kWorkerWait);
    if (!item) {
      if (item.error() == base::RecvTimeoutError::Closed) break;
      if (core->clock->now_mono() - state.idle_since > kIdleRelease) state.drop_engines();
      continue;
    }
    if (auto* install = std::get_if<InstallWork>(&*item)) {
      run_install(*core, state, std::move(*install));
    } else {
      run_job(*core, state, std::move(*item));
    }
  }
  state.drop_engines();
}

}  // namespace

// Sends complete audio down the streaming route: the buffer is filled and finished before
// `transcribe` reads it, so the engine finds the end without waiting.
base::Result<std::optional<std::string>> Engine::decode(std::vector<float>& samples, Job& job,
                                                       const std::string& language) {
  live::Audio finished;
  if (auto pushed = finished.push(samples); !pushed) return base::fail(pushed.error());
  finished.finish(std::nullopt);
  return transcribe(finished, job, language);
}

Reservation::Reservation(std::shared_ptr<ServiceCore> core, std::shared_ptr<Job> job)
    : core_(std::move(core)), job_(std::move(job)) {}

// Gives up its own slot before taking over the other's. Without the self check, moving a
// reservation onto itself would free the slot it holds.
Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    job_ = std::move(other.job_);
  }
  return *this;
}

// The pointer is cleared along with the flag, so a second call, or one on a moved-from
// reservation, cannot free a slot that someone else has taken since.
void Reservation::release() {
  if (core_) core_->busy.store(false);
  core_.reset();
  job_.reset();
}

std::shared_ptr<Service> Service::create(Options options) {
  std::shared_ptr<Service> service(new Service());
  service->core_ = std::make_shared<ServiceCore>();
  service->core_->clock = options.clock;
  service->core_->engines = std::move(options.engines);
  // Room for one item is enough, since work is queued by the holder of the single slot.
  auto [sender, receiver] = base::bounded<Work>(1);
  service->queue_ = std::move(sender);
  auto worker = base::start_joined_worker("verlith-dictation", run, service->core_, std::move(receiver));
  if (!worker) {
    service->core_->set_view(Status::at("error", "Cannot start dictation worker"));
    service->core_->ready.store(true);
    service->queue_ = {};
  } else {
    service->worker_ = std::move(*worker);
  }
  return service;
}

Service::~Service() {
  // The worker leaves its loop when the queue closes, so the sender must go first or the join
  // would not return.
  queue_ = {};
  if (worker_.joinable()) worker_.join();
}

Preferences Service::preferences() const { return core_->copy_preferences(); }

Status Service::status() const {
  std::lock_guard lock(core_->view_mutex);
  return core_->view;
}

bool Service::ready() const { return core_->ready.load(); }

// Looks every 2 ms, and once even with a zero limit. Time is measured by the real steady clock,
// not the service's own.
bool Service::settled(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (core_->ready.load() && core_->saved_revision.load() == core_->revision.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

base::Status Service::configure(const Preferences& preferences) {
  if (auto invalid = preferences.validate()) return base::fail(*invalid);
  if (!core_->ready.load()) return base::fail("Voice settings are still loading");
  // The current job is cancelled before the new preferences are stored. The worker saves them on a
  // later turn, so success here does not mean they are written; `settled` waits for that.
  cancel_active();
  {
    std::lock_guard lock(core_->preferences_mutex);
    core_->preferences = preferences;
  }
  core_->revision.fetch_add(1);
  return base::ok();
}

base::Result<Reservation> Service::reserve(std::string_view phase, std::chrono::seconds limit) {
  if (!core_->ready.load()) return base::fail("Voice settings are still loading; retry");
  bool expected = false;
  // One atomic step tests and sets the flag, so of two callers at the same moment one gets the
  // slot and the other is refused.
  if (!core_->busy.compare_exchange_strong(expected, true)) {
    return base::fail("The host already has a dictation or installation in progress; retry when it finishes");
  }
  auto job = std::make_shared<Job>(limit, phase, *core_->clock);
  {
    std::lock_guard lock(core_->active_mutex);
    core_->active = job;
  }
  return Reservation(core_, std::move(job));
}

base::Result<std::shared_ptr<Job>> Service::record() {
  const Preferences preferences = this->preferences();
  if (!core_->ready.load() || !preferences.enabled) return base::fail("Enable dictation in Voice settings");
  auto reservation = reserve("preparing", kNoLimit);
  if (!reservation) return base::fail(reservation.error());
  // Taken now, because the next line moves the reservation into the queued work. The functions
  // below do likewise.
  std::shared_ptr<Job> job = reservation->job();
  if (auto queued = enqueue(RecordWork{std::move(*reservation)}); !queued) return base::fail(queued.error());
  return job;
}

base::Result<std::shared_ptr<Job>> Service::install(const std::string& model) {
  auto reservation = reserve("installing", kInstallLimit);
  if (!reservation) return base::fail(reservation.error());
  std::shared_ptr<Job> job = reservation->job();
  if (auto queued = enqueue(InstallWork{model, std::move(*reservation)}); !queued) return base::fail(queued.error());
  return job;
}

base::Result<std::shared_ptr<Job>> Service::transcribe(Reservation reservation, std::vector<float> samples,
                                                       std::string language) {
  if (samples.size() > kMaxUploadSamples) {
    zero(samples);
    return base::fail("Audio exceeds the 60-second limit");
  }
  std::shared_ptr<Job> job = reservation.job();
  if (auto queued = enqueue(UploadWork{std::move(samples), std::move(language), std::move(reservation)}); !queued) {
    return base::fail(queued.error());
  }
  return job;
}

base::Result<std::shared_ptr<Job>> Service::stream(Reservation reservation, live::SharedAudio audio,
                                                   std::string language) {
  std::shared_ptr<Job> job = reservation.job();
  if (auto queued = enqueue(StreamWork{std::move(language), std::move(reservation), std::move(audio)}); !queued) {
    return base::fail(queued.error());
  }
  return job;
}

void Service::cancel_active() {
  std::lock_guard lock(core_->active_mutex);
  if (auto job = core_->active.lock()) job->cancel();
}

// Changes no preference, yet makes the worker drop its engines and save again on its next turn.
void Service::advance_revision() { core_->revision.fetch_add(1); }

base::Status Service::enqueue(Work work) {
  // A refused item is dropped here, and with it the reservation it carries.
  if (!queue_.try_send(std::move(work))) return base::fail("Dictation worker unavailable");
  return base::ok();
}

void Service::set_view(Status status) { core_->set_view(std::move(status)); }

namespace {
std::atomic<const std::shared_ptr<Service>*> created_service{nullptr};
}  // namespace

std::shared_ptr<Service> global() {
  // Never destroyed, nor its clock: its worker may be in the middle of a job when the program ends,
  // after the program's static objects are gone.
  static const auto* service = [] {
    const auto* made = new std::shared_ptr<Service>(Service::create({.clock = new base::SystemClock()}));
    // The release store pairs with the acquire load in `existing`, so a reader that sees the
    // pointer sees a fully built service.
    created_service.store(made, std::memory_order_release);
    return made;
  }();
  return *service;
}

// Null until `global` has made the service; unlike `global`, it does not start one.
std::shared_ptr<Service> existing() {
  const auto* service = created_service.load(std::memory_order_acquire);
  return service ? *service : nullptr;
}

}  // namespace dictation
