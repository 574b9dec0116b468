#pragma once
// Keeping the provider tools current: which version is installed and which is published, and
// updates of the npm providers into a fresh revision beside the one running agents use, selected
// by one atomic replacement of the provider folder's "active-version" file.
//
//   auto versions = provider_updates::check_versions(Provider::Codex);   // on a worker thread
//   if (versions) show(versions->status());
//
//   auto install = provider_updates::Install::prepare(Provider::Codex);   // creates nothing
//   ... create install->folder and run install->command there in a terminal; when it succeeded:
//   auto outcome = install->activate();   // "Installed Codex 0.47.0", or why nothing changed

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "providers/command.hpp"
#include "providers/discovery.hpp"
#include "providers/provider_catalog.hpp"

namespace provider_updates {

using provider_catalog::Provider;

struct Versions {
  base::semver::Version latest;
  // None when discovery finds no tool.
  std::optional<base::semver::Version> installed;

  // Nothing installed, or the published version has higher precedence than the installed one.
  bool update_available() const;
  // "Not installed · available {latest}", "Up to date · {installed}" or
  // "Update available · {installed} → {latest}".
  std::string status() const;
};

// Where published versions are read. The defaults are the public addresses; tests pass their own
// loopback server and its certificate authority, and shorter limits.
struct Sources {
  // The npm registry; the document read is {registry}/{package}/latest.
  std::string npm_registry = "https://registry.npmjs.org";
  // Kiro's release host; the document read is {kiro_releases}/stable/latest/manifest.json.
  std::string kiro_releases = "https://cli.kiro.dev";
  std::optional<std::filesystem::path> trust_anchors;
  std::chrono::milliseconds cli_deadline{20'000};
  std::chrono::milliseconds request_deadline{20'000};
  // Stops a check early: its tool is killed with its process group and the request ends.
  std::stop_token stop;
};

// The most of a tool's "--version" output that is read, and of a registry document.
inline constexpr std::size_t cli_output_limit = 65'536;
inline constexpr std::size_t document_limit = 1'048'576;
inline constexpr std::chrono::milliseconds cli_poll_interval{50};

inline constexpr std::string_view unsupported_text =
    "Automatic version checks are not supported for this provider; use its official updater.";
inline constexpr std::string_view cli_timed_out_text = "CLI version check timed out";
inline constexpr std::string_view cli_failed_text = "CLI version check failed";
inline constexpr std::string_view cli_unreadable_text = "Cannot read installed CLI version";
inline constexpr std::string_view no_version_text = "Registry returned no version";
inline constexpr std::string_view cancelled_text = "Version check cancelled";
inline constexpr std::string_view unusable_text =
    "Installer finished but the new provider executable is unavailable; the previous version is still selected";
inline constexpr std::string_view package_without_version_text = "Installed package has no version";
inline constexpr std::string_view invalid_revision_text = "Invalid provider revision";

// The address of the document that names the provider's published version; none for Cursor.
std::optional<std::string> version_source(Provider provider, const Sources& sources);

// Runs the installed tool with "--version" and fetches the published version. Blocking: the tool
// runs for up to `cli_deadline` and the request for up to `request_deadline`. A failure of the
// tool's part ends the check before any request.
base::Result<Versions> check_versions(Provider provider, const Sources& sources = {});

// The installed version from a tool's "--version" text: the first white-space-separated piece
// that, without its leading "v"s, is a semantic version.
base::Result<base::semver::Version> parse_cli_version(std::string_view text);

// The version of a tool's output: runs `command` with "--version" (standard input and error on the
// null device), waits for its exit up to the deadline and reads the first 65,536 bytes it wrote.
base::Result<base::semver::Version> installed_version(const providers::Command& command,
                                                       std::chrono::milliseconds deadline,
                                                       std::stop_token stop = {});

// The published version in a registry or release document.
base::Result<base::semver::Version> published_version(const std::string& address, const Sources& sources);

struct Staging {
  std::filesystem::path provider_folder;
  std::string revision;
};

// One prepared install or update of one provider.
struct Install {
  std::string environment = "linux";
  providers::Command command;
  // Where the command runs: the new revision folder for an npm provider. Not created here.
  std::filesystem::path folder;
  // npm providers only: the revision being installed under provider_folder / "versions".
  std::optional<Staging> staging;
  Provider provider = Provider::Codex;

  static base::Result<Install> prepare(Provider provider);
  // After the install command ended successfully: selects the new revision once its executable
  // is usable. "Update installed" without staging, "Installed {display name} {version}".
  base::Result<std::string> activate() const;
};

// A fresh revision name: the process id, "-", and nanoseconds since the Unix epoch.
base::Result<std::string> new_revision_name();

// Records `revision` in provider_folder / "active-version" (exactly the name, no line end) through
// a temporary file in that folder renamed over it. No failure changes the selection.
base::Status activate_revision(const std::filesystem::path& provider_folder, std::string_view revision);

}  // namespace provider_updates
