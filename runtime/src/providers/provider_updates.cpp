/*
 * Compares a tool's installed version with the published one, and installs new versions beside the
 * old. A check runs the discovered tool with "--version" first and then fetches a document over
 * HTTP. An update goes through Install::prepare, which names a fresh revision folder, then the
 * caller's run of the command, then activate, which verifies the result and has activate_revision
 * switch the "active-version" file. The switch comes last, so an install that fails earlier leaves
 * the selected revision alone.
 */
#include "providers/provider_updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/http.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"
#include "providers/install.hpp"

namespace provider_updates {
namespace fs = std::filesystem;
using base::semver::Version;
using Clock = std::chrono::steady_clock;

namespace {

// How long output still arriving is taken in once the tool itself has ended: what it wrote is
// already in the pipe, and a process it left behind holding the pipe must not hold the check.
constexpr std::chrono::milliseconds final_read{50};

// Shared by the downloaded document and the installed package.json, so both are parsed under the
// same limits.
base::json::ReadLimits document_limits() {
  base::json::ReadLimits limits;
  limits.peer_text = true;
  return limits;
}

}  // namespace

// An installed version newer than the published one is no update: 0.48.0 against a published
// 0.47.0 gives false.
bool Versions::update_available() const {
  return !installed || base::semver::compare(latest, *installed) > 0;
}

std::string Versions::status() const {
  // Must come first, since the lines below dereference the installed version.
  if (!installed) return "Not installed · available " + base::semver::to_string(latest);
  if (base::semver::compare(latest, *installed) <= 0) return "Up to date · " + base::semver::to_string(*installed);
  return "Update available · " + base::semver::to_string(*installed) + " → " + base::semver::to_string(latest);
}

std::optional<std::string> version_source(Provider provider, const Sources& sources) {
  if (auto package = provider_catalog::npm_package(provider)) {
    return sources.npm_registry + "/" + std::string(*package) + "/latest";
  }
  if (provider == Provider::Kiro) return sources.kiro_releases + "/stable/latest/manifest.json";
  return std::nullopt;
}

// For "codex-cli v0.47.0" the first piece is no version and is passed over; the second loses its
// "v" and parses as 0.47.0. Text without any such piece is a failure.
base::Result<Version> parse_cli_version(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // One piece: the characters up to the next Unicode white space.
    std::size_t start = offset;
    std::size_t end = offset;
    while (end < text.size()) {
      auto [character, length] = base::text::decode_at(text, end);
      if (base::text::is_white_space(character)) {
        // The next piece starts after the white space while `end` stays before it. The decoded
        // length is needed because some white space takes several bytes, such as the two of
        // U+00A0.
        offset = end + length;
        break;
      }
      end += length;
      offset = end;
    }
    std::string_view piece = text.substr(start, end - start);
    while (piece.starts_with('v')) piece.remove_prefix(1);
    // Two adjacent spaces or a piece of only "v"s end up here. The offset has already moved on, so
    // the loop still advances.
    if (piece.empty()) continue;
    if (auto version = base::semver::parse(piece)) return version;
  }
  return base::fail(std::string(cli_unreadable_text));
}

// Alternates short reads of the output with checks of the exit, the deadline and the stop request,
// so neither a silent tool nor a talkative one can block it past its limit.
base::Result<Version> installed_version(const providers::Command& command, std::chrono::milliseconds deadline,
                                        std::stop_token stop) {
  base::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.args.emplace_back("--version");
  options.stdin_mode = base::process::Stdio::Null;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  if (!child) return base::fail(child.error());
  base::fs::UniqueFd output = child->take_stdout();

  // Every way out ends the tool and whatever it started in its group.
  const auto finish = [&](std::string sentence) -> base::Result<Version> {
    output.reset();
    child->kill_and_reap();
    return base::fail(std::move(sentence));
  };
  std::string kept;
  const auto keep = [&](std::string_view bytes) {
    // The min keeps the unsigned subtraction from wrapping. With 65,000 bytes kept, 536 more fit;
    // once full, nothing is added.
    kept.append(bytes.substr(0, cli_output_limit - std::min(kept.size(), cli_output_limit)));
  };

  // The tool's exit decides, not the end of its output: output past the limit is read and dropped
  // so that a tool writing more still runs to its end.
  const auto until = Clock::now() + deadline;
  bool output_ended = !output.valid();
  std::optional<base::process::ExitStatus> status;
  while (!status) {
    if (stop.stop_requested()) return finish(std::string(cancelled_text));
    const auto now = Clock::now();
    if (now >= until) return finish(std::string(cli_timed_out_text));
    // No single wait is longer than 50 ms, which bounds how late a stop request is noticed.
    const auto slice = std::min(until, now + cli_poll_interval);
    if (!output_ended) {
      auto read = base::fs::read_until_deadline(output.get(), cli_output_limit, slice);
      if (!read) return finish(read.error());
      keep(read->bytes);
      // A read that returned the full 65,536 bytes may have stopped for its size, so it is not
      // taken as the end of the output.
      if (read->complete && read->bytes.size() < cli_output_limit) output_ended = true;
      auto waited = child->try_wait();
      if (!waited) return finish(waited.error());
      status = *waited;
    } else {
      // Rounded up because a remainder of 0.4 ms would otherwise become a wait of 0 ms and the
      // loop would spin until the deadline.
      auto waited = child->wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice - now));
      if (!waited) return finish(waited.error());
      status = *waited;
    }
  }
  // The tool may have written between the last read and its exit. This is skipped when the pipe
  // has ended or the limit is already filled.
  if (!output_ended && kept.size() < cli_output_limit) {
    auto rest = base::fs::read_until_deadline(output.get(), cli_output_limit - kept.size(), Clock::now() + final_read);
    if (!rest) return finish(rest.error());
    keep(rest->bytes);
  }
  output.reset();
  child->kill_and_reap();
  // Tested only after the cleanup above, so a failing tool's group is ended too. Its output is not
  // parsed, even if it holds a version.
  if (!status->success()) return base::fail(std::string(cli_failed_text));
  // The cut at the limit can split a character, and the lossy conversion replaces the broken bytes
  // instead of failing.
  return parse_cli_version(base::text::to_utf8_lossy(kept));
}

base::Result<Version> published_version(const std::string& address, const Sources& sources) {
  base::http::Request request;
  request.url = address;
  request.timeout = sources.request_deadline;
  request.trust_anchors = sources.trust_anchors;
  request.stop = sources.stop;
  auto response = base::http::get(request, document_limit);
  if (!response) return base::fail(response.error());
  if (!base::http::success(response->status)) return base::fail(base::http::status_sentence(response->status));
  // A body of exactly 1,048,576 bytes still passes; one byte more is refused before parsing.
  if (response->body.size() > document_limit) {
    return base::failf("Version document exceeds {} bytes", document_limit);
  }
  auto document = base::json::parse(response->body, document_limits());
  if (!document) return base::fail(document.error());
  // The npm document and Kiro's manifest are both read through the same top-level "version"
  // member.
  auto version = base::json::text_member(*document, "version");
  if (!version) return base::fail(std::string(no_version_text));
  return base::semver::parse(*version);
}

base::Result<Versions> check_versions(Provider provider, const Sources& sources) {
  // Asked first, so that a provider without a source is refused before its tool is started.
  auto source = version_source(provider, sources);
  if (!source) return base::fail(std::string(unsupported_text));

  std::optional<Version> installed;
  // Finding no tool is not a failure: `installed` stays empty and the published version is still
  // fetched. A tool that is found but gives no version does end the check.
  if (auto command = providers::discover(provider)) {
    auto version = installed_version(*command, sources.cli_deadline, sources.stop);
    if (!version) return base::fail(version.error());
    installed = std::move(*version);
  }
  auto latest = published_version(*source, sources);
  if (!latest) return base::fail(latest.error());
  return Versions{std::move(*latest), std::move(installed)};
}

// The process id separates processes and the time separates calls within one. A result such as
// "4321-1760000000000000000" has only digits and "-", as valid_revision demands.
base::Result<std::string> new_revision_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail("System clock is set before the Unix epoch");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}-{}", ::getpid(), nanos);
}

base::Result<Install> Install::prepare(Provider provider) {
  auto revision = new_revision_name();
  if (!revision) return base::fail(revision.error());
  Install install;
  install.provider = provider;
  // Vendor installers choose their own place, so no staging is set and activate has nothing to
  // select.
  if (!provider_catalog::is_npm(provider)) {
    auto command = providers::install_command(provider);
    if (!command) return base::fail(command.error());
    install.command = std::move(command->command);
    install.folder = std::move(command->folder);
    return install;
  }
  auto root = providers::managed_root();
  if (!root) return base::fail(root.error());
  fs::path provider_folder = *root / provider_catalog::executable_name(provider);
  // npm's prefix is a new folder below "versions", so the files of the revision in use are not
  // touched while the install runs.
  auto command = providers::install_command_at(provider, provider_folder / "versions" / *revision);
  if (!command) return base::fail(command.error());
  install.command = std::move(command->command);
  install.folder = std::move(command->folder);
  install.staging = Staging{std::move(provider_folder), std::move(*revision)};
  return install;
}

// Checks the name, the executable and the package's version in that order and selects last. Each
// failure before the selection leaves "active-version" as it was.
base::Result<std::string> Install::activate() const {
  if (!staging) return std::string("Update installed");
  // The name becomes a path below: nothing but a revision name may lead it elsewhere.
  if (!valid_revision(staging->revision)) return base::fail(std::string(invalid_revision_text));
  const fs::path modules = staging->provider_folder / "versions" / staging->revision / "node_modules";
  auto package = provider_catalog::npm_package(provider);
  if (!package || !providers::package_command(provider, modules, providers::search_dirs())) {
    return base::fail(std::string(unusable_text));
  }
  // For Codex this is versions/{revision}/node_modules/@openai/codex/package.json. The version is
  // read before the selection, so a package without one is never selected.
  auto manifest = base::fs::read_bounded(modules / *package / "package.json", document_limit);
  if (!manifest) return base::fail(manifest.error().sentence);
  auto document = base::json::parse(*manifest, document_limits());
  if (!document) return base::fail(document.error());
  auto version = base::json::text_member(*document, "version");
  if (!version) return base::fail(std::string(package_without_version_text));
  if (auto selected = activate_revision(staging->provider_folder, staging->revision); !selected) {
    return base::fail(selected.error());
  }
  return fmt::format("Installed {} {}", provider_catalog::display_name(provider), *version);
}

base::Status activate_revision(const fs::path& provider_folder, std::string_view revision) {
  // Repeated from activate because this function can be called on its own, and the name later
  // decides which folder is used.
  if (!valid_revision(revision)) return base::fail(std::string(invalid_revision_text));
  if (auto checked = profile::validate_data_directory(provider_folder); !checked) return checked;
  // The replacement and the read back below both go through this one descriptor, so they act on
  // the same folder even if its path is renamed meanwhile.
  base::fs::UniqueFd folder(::open(provider_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return base::fail(base::fs::os_error_text(errno));
  auto written = base::fs::write_atomic_at(folder.get(), provider_folder, "active-version", revision);
  if (written) return written;
  // The shared replacement also flushes the folder after the rename. When only that last step
  // failed, the new selection is in place and whole, which is all this record promises.
  if (!written.error().starts_with(base::fs::persist_failure_prefix)) {
    // A valid name has at most 100 bytes, so 128 is enough for a whole one. The comparison is
    // exact: a leftover older name or a line end does not count as success.
    auto now = base::fs::read_bounded_at(folder.get(), "active-version", 128);
    if (now && *now == revision) return base::ok();
  }
  // The write's own error is returned, not that of the read back.
  return written;
}

}  // namespace provider_updates
