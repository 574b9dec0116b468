#pragma once
// A private PulseAudio server for capture tests: its own runtime folder and socket, a 48 kHz stereo
// pipe source on a FIFO as its default source, and a test HOME whose .asoundrc sends ALSA's default
// device to it. While it lives, this process's environment points ALSA's PulseAudio plugin at it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"

namespace pulse_test {

class PulseServer {
 public:
  PulseServer() : folder_("loomhall-pulse") {
    const std::filesystem::path home = folder_.path() / "home";
    const std::filesystem::path runtime = folder_.path() / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    file_test::write_file(home / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    const std::string socket = (runtime / "native").string();
    environment_ = {{"HOME", home.string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"PULSE_RUNTIME_PATH", runtime.string()},
                    {"PULSE_STATE_PATH", runtime.string()},
                    {"PULSE_SERVER", "unix:" + socket}};
    for (const auto& [name, value] : environment_) {
      if (const char* old = std::getenv(name.c_str())) saved_.emplace_back(name, std::string(old));
      else saved_.emplace_back(name, std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    auto server = run("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                                     "--log-target=stderr", "--log-level=error",
                                     "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                     "-L", "module-pipe-source source_name=mic file=" + fifo().string() +
                                               " format=s16le rate=48000 channels=2",
                                     "-L", "module-always-sink"});
    if (!server) return;
    server_ = std::move(*server);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket) || !std::filesystem::exists(fifo())) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto chosen = run("pactl", {"set-default-source", "mic"});
    if (!chosen) return;
    auto chosen_status = chosen->wait();
    ready_ = chosen_status && chosen_status->success();
  }
  ~PulseServer() {
    for (base::process::Child& child : feeders_) child.kill_and_reap();
    server_.kill_and_reap();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // What a private server needs that this machine lacks, as a sentence for a skipped test, or
  // nothing when all is there.
  static std::optional<std::string> missing() {
    for (const char* program : {"/usr/bin/pulseaudio", "/usr/bin/pactl"}) {
      if (!std::filesystem::exists(program)) return "PulseAudio is not installed (run scripts/install-deps)";
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ignored)) {
      if (std::filesystem::exists(entry.path() / "alsa-lib/libasound_module_pcm_pulse.so", ignored)) return std::nullopt;
    }
    return "ALSA's PulseAudio plugin is not installed (run scripts/install-deps)";
  }

  bool ready() const { return ready_; }
  std::filesystem::path fifo() const { return folder_.path() / "mic.fifo"; }

  // Starts feeding `wav` (48 kHz 16-bit stereo) in real time, then zeros ("silence") or nothing
  // ("stop"); the feeder runs until the server is dropped. With a `cue` file, zeros come first
  // until that file exists.
  bool feed(const std::string& wav, const std::string& after, const std::filesystem::path& cue = {}) {
    const std::filesystem::path file = folder_.path() / ("feed-" + std::to_string(feeders_.size()) + ".wav");
    file_test::write_file(file, wav);
    std::vector<std::string> args = {std::string(build_paths::source_dir()) + "/runtime/tests/pulse_feeder.py",
                                     fifo().string(), file.string(), after};
    if (!cue.empty()) args.push_back(cue.string());
    auto feeder = run("/usr/bin/python3", std::move(args));
    if (!feeder) return false;
    feeders_.push_back(std::move(*feeder));
    return true;
  }

  // Ends the server as a crash would.
  void kill() { server_.kill_and_reap(); }

 private:
  base::Result<base::process::Child> run(const std::string& program, std::vector<std::string> args) {
    base::process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Inherit;
    for (const auto& [name, value] : environment_) options.env.set.emplace_back(name, value);
    return base::process::spawn(options);
  }

  file_test::TempDir folder_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  base::process::Child server_;
  std::vector<base::process::Child> feeders_;
  bool ready_ = false;
};

}  // namespace pulse_test
