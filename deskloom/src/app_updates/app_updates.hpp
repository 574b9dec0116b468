#pragma once
// The program's own update: the signed feed that announces a release, the download that verifies
// its installer, and the launch of that installer once the user approved it.
//
//   auto checked = app_updates::check(app_updates::built_in_source());   // on a worker thread
//   if (checked && *checked) ... (*checked)->version ...                 // a newer release
//
// Where releases come from (the update host, the authorities its certificate must chain to and
// the feed's Ed25519 key) is one value built into the program; every function takes it as an
// argument, so that tests hand in a loopback host of their own. Nothing reads it from the
// command line, the environment or a file.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/fs/lock.hpp"
#include "base/http.hpp"
#include "base/result.hpp"
#include "base/signature.hpp"
#include "base/worker.hpp"

namespace gui {
class Context;
}

namespace app_updates {

inline constexpr std::string_view program_version = "0.1.4";
inline constexpr std::string_view user_agent = "Verlith/0.1.4";
inline constexpr std::string_view platform_key = "linux-x86_64";
inline constexpr std::string_view feed_path = "/downloads/stable.json";
inline constexpr std::size_t feed_limit = 65536;
inline constexpr std::size_t notes_limit = 8192;
inline constexpr std::size_t assets_limit = 8;
inline constexpr std::uint64_t installer_limit = std::uint64_t{2} << 30;
inline constexpr std::string_view cache_folder_name = "verlith-updates";
inline constexpr std::string_view installer_name = "Verlith-Setup.run";
// Held by every running instance that references a download folder; see `Installer`.
inline constexpr std::string_view folder_lock_name = ".in-use";

inline constexpr std::chrono::milliseconds connect_timeout{15'000};
inline constexpr std::chrono::milliseconds request_timeout{900'000};
inline constexpr std::chrono::milliseconds feed_timeout{25'000};

// The update host, the certificate authorities it must chain to (none: the system's) and the
// public half of the key that signs the feed.
struct Source {
  std::string host;
  std::optional<std::filesystem::path> trust_anchors;
  base::Ed25519PublicKey public_key{};
};

// The maker's update host with the system's authorities and the feed key.
const Source& built_in_source();

struct Asset {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string version;
  std::string notes;
  // Platform key → installer.
  std::map<std::string, Asset> assets;
  bool operator==(const Release&) const = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// An installer address that passed `safe_url`.
struct Address {
  std::string url;
  std::string path;
};

// "major.minor.patch", each part decimal digits only (leading zeros allowed). Failures: "Invalid
// release version", or "Invalid version" for a part beyond 64 bits.
base::Result<Version> version(std::string_view text);
// Hexadecimal text (either case) to bytes; "Invalid hexadecimal value" otherwise.
base::Result<std::string> hex(std::string_view text);
// An absolute "https" address on the source's host with no port, no user, no password, no
// fragment and a path under "/downloads/". Failures: "Invalid update address" when it does not
// parse, "Untrusted update address" otherwise.
base::Result<Address> safe_url(const Source& source, std::string_view text);
// The request every update download starts from: the user agent, the connect and overall
// time-outs, the source's authorities; redirects are never followed.
base::http::Request client(const Source& source);

// Fetches and verifies the feed. A value of none: no newer release for this platform. Blocking:
// for a worker thread. `deadline` is the feed request's whole time-out.
base::Result<std::optional<Release>> check(const Source& source, std::chrono::milliseconds deadline = feed_timeout);

// A downloaded and verified installer. It holds a shared lock on its folder's lock file for as
// long as it lives, so that no other instance's clean-up removes the folder while this one may
// still start it.
struct Installer {
  std::filesystem::path path;
  // The verified folder, held open since the download: the installer is measured and started
  // through it, never through its path.
  std::shared_ptr<base::fs::UniqueFd> folder;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::shared_ptr<base::fs::FileLock> in_use;
};

// The update cache's parent: "XDG_CACHE_HOME", else ".cache" in "HOME"; none when neither is set.
std::optional<std::filesystem::path> user_cache_dir();

// Downloads the release's installer for this platform into a new private folder of the update
// cache under `cache_dir`, streaming, hashing and bounding it; on any failure the folder is gone.
// The cache folder must be this user's own, not a link and not writable by others. On success the
// earlier download folders that no running instance or installer holds are removed, except
// downloads that finished within the last day. Blocking.
base::Result<Installer> download(const Source& source, const Release& release,
                                 const std::optional<std::filesystem::path>& cache_dir,
                                 std::chrono::milliseconds deadline = request_timeout);

// Checks the installer's size and SHA-256 again through one descriptor of the held folder and
// starts that very file with "--wait-pid" and this process's id, not waiting for it. Failures:
// "Installer integrity verification failed" when the file changed, "Could not start installer: {}"
// when it cannot start.
base::Status start_installer(const Installer& installer);

// What a worker thread sends: exactly one message per worker.
struct NoUpdate {};
struct CheckFailed {
  std::string text;
};
struct Available {
  Release release;
};
struct Downloaded {
  base::Result<Installer> installer;
};
using Event = std::variant<NoUpdate, CheckFailed, Available, Downloaded>;

// The self-update state of the application object; touched only by the user-interface thread.
class Updates {
 public:
  explicit Updates(Source source = built_in_source(), std::optional<std::filesystem::path> cache_dir = user_cache_dir(),
                   const base::Clock& clock = base::system_clock());

  // Once per frame: takes a worker's result and starts the hourly check when it is due.
  void poll(gui::Context& context);
  // The title row's button and, while open, the update window; true only in the frame in which
  // the user chose "Close Verlith and install".
  bool ui(gui::Context& context);
  // Starts the verified installer when the user approved it; nothing when not approved.
  base::Status launch_approved();
  // The approval taken back after a failed launch: the failure shows in the update window.
  void withdraw_approval(std::string error_text);

  // The title row button's text, or none while no release is available.
  std::optional<std::string> button_label() const;

  const std::optional<Release>& available() const { return available_; }
  const std::optional<Installer>& installer() const { return installer_; }
  const std::optional<std::string>& error() const { return error_; }
  bool approved() const { return approved_; }
  bool window_open() const { return window_open_; }
  bool busy() const { return busy_; }
  bool awaiting_worker() const { return worker_.has_value(); }
  base::MonoTime next_check() const { return next_check_; }

  // Where each button of the control was drawn in the last frame that drew it, by its text.
  const std::map<std::string, std::array<float, 4>>& drawn() const { return drawn_; }

  // The deadlines of the two requests (tests shorten them; the program keeps the defaults).
  std::chrono::milliseconds feed_deadline = feed_timeout;
  std::chrono::milliseconds download_deadline = request_timeout;

 private:
  void apply(Event event);
  void start_download(gui::Context& context);
  bool button(const std::string& text);

  Source source_;
  std::optional<std::filesystem::path> cache_dir_;
  const base::Clock* clock_;
  std::optional<base::Receiver<Event>> worker_;
  std::optional<Release> available_;
  std::optional<Installer> installer_;
  std::optional<std::string> error_;
  base::MonoTime next_check_;
  bool approved_ = false;
  bool window_open_ = false;
  bool busy_ = false;
  std::map<std::string, std::array<float, 4>> drawn_;
  // The check and the download, each bounded by its deadline; a download may start while a check
  // it replaced still runs. Declared last: they are joined first, before what they report to.
  base::WorkerGroup jobs_;
};

}  // namespace app_updates
