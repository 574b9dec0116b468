#pragma once
// What the Secret Service tests share: a private session bus for one test group (with a real
// gnome-keyring, with a keyring that only the bus can start, or with no service at all), the
// scripted fake service and the vault peer process, and the outside clients secret-tool and
// gdbus run against that bus.

#include <poll.h>
#include "base/build_paths.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"
#include "base/secret_bytes.hpp"

namespace secret_service_test {

using namespace std::chrono_literals;

inline std::string helper_path(const std::string& name) { return std::string(build_paths::binary_dir()) + "/" + name; }

// A private folder (0700) that goes with everything in it; tests cannot run without one.
inline base::fs::TempFolder temp_folder(std::string_view prefix) {
  auto folder = base::fs::TempFolder::create(prefix);
  if (!folder) throw std::runtime_error("no temporary folder: " + folder.error());
  return std::move(*folder);
}

// A private folder in memory (/dev/shm) where the system has one, else under the temporary folder.
// gnome-keyring flushes its file to disk (fsync) on every change; on a machine whose disk is busy
// with other work one flush can outlast the 5 s that a method call may take, and the call then
// fails as it must. Kept in memory, the keyring's writes cost no disk flush, so a test measures
// the client and not the disk.
inline base::fs::TempFolder memory_folder(std::string_view prefix) {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) {
    if (auto folder = base::fs::TempFolder::create_in("/dev/shm", prefix)) return std::move(*folder);
  }
  return temp_folder(prefix);
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string as_text(const base::SecretBytes& value) { return std::string(value.begin(), value.end()); }

// The lines a child writes to one of its streams, read with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next whole line, or none when the stream ended or the deadline passed.
  std::optional<std::string> next(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Lines until one equals `wanted`; false when it never came.
  bool skip_to(const std::string& wanted, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      seen_.push_back(*line);
      if (*line == wanted) return true;
    }
    return false;
  }

  // The lines skip_to passed over since the last drain, and whatever is readable now.
  std::vector<std::string> drain(std::chrono::milliseconds settle = 200ms) {
    while (auto line = next(settle)) seen_.push_back(*line);
    return std::exchange(seen_, {});
  }

 private:
  int fd_;
  std::string buffer_;
  std::vector<std::string> seen_;
};

struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};

// One private session bus, torn down with everything started on it when the object goes.
class PrivateBus {
 public:
  enum class Kind {
    Keyring,      // dbus-run-session with an unlocked gnome-keyring
    Activatable,  // dbus-run-session whose bus starts a keyring on demand, with no default collection
    Bare,         // a dbus-daemon without service folders: nothing is started on demand
  };

  explicit PrivateBus(Kind kind) : kind_(kind), home_(memory_folder("vault-bus")) {
    for (const char* folder : {"home", "data", "run"}) std::filesystem::create_directory(home_ / folder);
    ::chmod((home_ / "run").c_str(), 0700);
    base::process::SpawnOptions options;
    options.env.remove = {"DBUS_SESSION_BUS_ADDRESS"};
    options.env.set = {{"HOME", (home_ / "home").string()},
                       {"XDG_DATA_HOME", (home_ / "data").string()},
                       {"XDG_RUNTIME_DIR", (home_ / "run").string()}};
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Null;
    if (kind == Kind::Bare) {
      write_bare_config();
      options.program = "dbus-daemon";
      options.args = {"--nofork", "--print-address=1", "--config-file=" + (home_ / "bus.conf").string()};
    } else {
      // The shell prints the address once the keyring owns its name, then holds the session open
      // until its standard input closes.
      const std::string keyring =
          kind == Kind::Keyring ? "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && " : "";
      options.program = "dbus-run-session";
      options.args = {"--", "/bin/sh", "-c", keyring + "echo \"$DBUS_SESSION_BUS_ADDRESS\" && exec cat >/dev/null"};
    }
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error("cannot start the bus: " + child.error());
    session_ = std::move(*child);
    LineReader lines(session_.stdout_pipe().get());
    auto address = lines.next(30s);
    if (!address || address->empty()) throw std::runtime_error("the private bus gave no address");
    address_ = *address;
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    // dbus-run-session ends its bus (and with it the keyring) once the shell's input closes; a bare
    // dbus-daemon never reads its input.
    session_.stdin_pipe().reset();
    if (kind_ == Kind::Bare || !session_.wait_for(10s).value_or(std::nullopt)) session_.kill_and_reap();
    session_.kill_group();
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // The environment of a process on this bus (the test's own environment plus the bus).
  base::process::Environment environment() const {
    base::process::Environment env;
    env.set = {{"DBUS_SESSION_BUS_ADDRESS", address_},
               {"HOME", (home_ / "home").string()},
               {"XDG_DATA_HOME", (home_ / "data").string()},
               {"XDG_RUNTIME_DIR", (home_ / "run").string()}};
    return env;
  }

  // Runs an outside client on this bus to its end, with the given standard input.
  CommandResult run(const std::string& program, std::vector<std::string> args, const std::string& input = {}) const {
    base::process::Child child = start(program, std::move(args), base::process::Stdio::Pipe);
    if (!input.empty()) (void)base::fs::write_all(child.stdin_pipe().get(), input);
    child.stdin_pipe().reset();
    CommandResult result;
    pollfd streams[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.stderr_pipe().get(), POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((streams[0].fd >= 0 || streams[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
      if (::poll(streams, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd < 0 || !streams[i].revents) continue;
        const ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
        if (got <= 0)
          streams[i].fd = -1;
        else
          into[i]->append(chunk, static_cast<std::size_t>(got));
      }
    }
    auto status = child.wait_for(30s);
    if (status && *status) result.code = (*status)->code;
    return result;
  }

  // Starts a program on this bus with piped standard input and output.
  base::process::Child start(const std::string& program, std::vector<std::string> args,
                             base::process::Stdio errors = base::process::Stdio::Inherit) const {
    base::process::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env = environment();
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stderr_mode = errors;
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
    return std::move(*child);
  }

 private:
  void write_bare_config() const {
    const std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + (home_ / "run").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::FILE* file = std::fopen((home_ / "bus.conf").c_str(), "w");
    std::fputs(config.c_str(), file);
    std::fclose(file);
  }

  Kind kind_;
  base::fs::TempFolder home_;
  base::process::Child session_;
  std::string address_;
};

// Points this process at the bus for the life of the object, so the vault's own connect finds it,
// and puts the previous value back afterwards.
class UseBus {
 public:
  explicit UseBus(const PrivateBus& bus) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  UseBus(const UseBus&) = delete;
  UseBus& operator=(const UseBus&) = delete;
  ~UseBus() {
    if (previous_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace secret_service_test
