/*
 * Finds the command that starts a provider's tool, and recognises and repairs commands that point
 * into the managed install folder. discover prefers the managed install of an npm provider, with
 * its active version first, and then walks the search folders in order; package_command turns an
 * installed package's manifest into something that can be run. managed_command_at works the other
 * way, from a command back to its provider, by the layout of the path alone.
 * repair_managed_command joins the two: it keeps a command whose files exist and otherwise asks
 * discover for a replacement.
 */
#include "providers/discovery.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"

namespace fs = std::filesystem;

namespace providers {
namespace {

constexpr std::uintmax_t manifest_limit = 1'048'576;

// Joined to the home folder in this order, which is also their order of precedence.
const char* const home_tool_folders[] = {".local/bin", ".npm-global/bin", ".cargo/bin",
                                         ".opencode/bin", "AppData/Roaming/npm"};

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreachable path into false instead of an
  // exception.
  return fs::is_regular_file(path, ec);
}

// Component-wise prefix test on paths that are already canonical.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components keeps /a/bc from counting as inside /a/b, which a test on the raw
  // strings would allow.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// One read of at most `count` bytes: enough for a launcher's first line.
std::optional<std::string> read_first_bytes(const fs::path& path, std::size_t count) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes(count, '\0');
  auto got = base::fs::read_some(fd.get(), bytes);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

// True means the script has to be handed to node as an argument. The first line must match
// exactly, so a launcher with node options in it is judged by its extension, as is a file that
// cannot be read.
bool runs_through_node(const fs::path& script) {
  if (auto head = read_first_bytes(script, 128)) {
    std::string_view first(*head);
    if (auto lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf);
    if (first == "#!/usr/bin/node" || first == "#!/usr/bin/env node") return true;
  }
  auto ext = script.extension().native();
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

std::optional<std::string> manifest_script(const fs::path& manifest, std::string_view executable) {
  std::error_code ec;
  auto size = fs::file_size(manifest, ec);
  // file_size sees one moment only, so the read below is given the same limit in case the file
  // grows in between.
  if (ec || size > manifest_limit) return std::nullopt;
  auto text = base::fs::read_bounded(manifest, manifest_limit);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* bin = doc->as_object().if_contains("bin");
  if (!bin) return std::nullopt;
  // In a package manifest "bin" is either one script path or an object from command names to
  // script paths. The plain string is taken whatever the executable is called; the object must
  // have an entry for it.
  if (bin->is_string()) return std::string(bin->as_string());
  if (!bin->is_object()) return std::nullopt;
  const auto* named = bin->as_object().if_contains(executable);
  if (!named || !named->is_string()) return std::nullopt;
  return std::string(named->as_string());
}

std::vector<fs::path> split_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The provider whose managed install holds this path, by the layout of the managed root.
std::optional<Provider> managed_script_provider(const fs::path& root, std::string_view text) {
  // The disk is not consulted here, so a path whose file has vanished is still recognised, which
  // repair_managed_command depends on.
  fs::path candidate(normalize_windows_command_path(text));
  auto root_parts = split_components(root);
  auto parts = split_components(candidate);
  if (parts.size() < root_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  for (const auto& part : parts) {
    const auto& name = part.native();
    // The root was matched by text alone, so a ".." after it could lead back out of the folder
    // that appears to hold the path.
    if (name == "." || name == ".." || !base::text::is_valid_utf8(name)) return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;
  std::optional<Provider> provider;
  for (auto candidate_provider : {Provider::Codex, Provider::Claude, Provider::OpenCode}) {
    if (parts[0] == provider_catalog::executable_name(candidate_provider)) provider = candidate_provider;
  }
  if (!provider) return std::nullopt;
  // Counted below the root, name/node_modules/x has three parts and
  // name/versions/r1/node_modules/x has five. The node_modules folder itself is too short to count
  // as a script.
  if (parts.size() >= 3 && parts[1] == "node_modules") return provider;
  if (parts.size() >= 5 && parts[1] == "versions" &&
      provider_updates::valid_revision(parts[2].native()) && parts[3] == "node_modules") {
    return provider;
  }
  return std::nullopt;
}

std::string_view file_name_of(std::string_view text) {
  // Both separators cut, so C:\tools\node.exe yields node.exe on any platform.
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

}  // namespace

std::optional<fs::path> home_dir() {
  // An empty HOME is treated like an unset one, and the password database decides.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit, hence the fallback size. The entry's strings
  // point into this buffer, so the path must be built from them before it goes out of scope.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then only found being null tells.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

std::vector<fs::path> search_dirs() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      // An empty PATH entry means the current folder. Dropping it and relative entries keeps the
      // result independent of where the process runs: "/a::bin:/b" gives /a and /b.
      if (!entry.empty() && entry.front() == '/') folders.emplace_back(std::string(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The home folders come after PATH, so a tool found through PATH wins.
  if (auto home = home_dir()) {
    for (const char* folder : home_tool_folders) folders.push_back(*home / folder);
  }
  return folders;
}

std::optional<fs::path> executable_in(std::string_view name, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    fs::path candidate = folder / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    // stat follows links, so a link to an executable qualifies and the link's own path is
    // returned. Folders usually carry execute bits too, which is why the file type is tested.
    if (S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
  }
  return std::nullopt;
}

std::string normalize_windows_command_path(std::string_view text) {
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix must be tried first, because it begins with the shorter one.
  // \\?\UNC\srv\share becomes \\srv\share; in the other order it would become UNC\srv\share.
  // \\?\C:\x becomes C:\x.
  if (text.starts_with(unc)) return "\\\\" + std::string(text.substr(unc.size()));
  if (text.starts_with(verbatim)) return std::string(text.substr(verbatim.size()));
  return std::string(text);
}

std::string command_path(const fs::path& path) {
  return normalize_windows_command_path(base::text::to_utf8_lossy(path.native()));
}

base::Result<fs::path> managed_root() {
  auto dirs = profile::project_dirs();
  if (!dirs) return base::fail("Cannot locate provider storage");
  return dirs->data_local_dir / "providers";
}

std::optional<Command> package_command(Provider provider, const fs::path& modules,
                                       const std::vector<fs::path>& search) {
  auto package = provider_catalog::npm_package(provider);
  if (!package) return std::nullopt;
  fs::path package_dir = modules / *package;
  auto script_path = manifest_script(package_dir / "package.json", provider_catalog::executable_name(provider));
  if (!script_path) return std::nullopt;

  std::error_code ec;
  // canonical resolves links and ".." and fails on a missing file. The containment test below
  // needs both paths in this form, and then refuses a manifest entry such as ../../x that leads
  // out of the modules folder.
  fs::path script = fs::canonical(package_dir / *script_path, ec);
  if (ec) return std::nullopt;
  fs::path canonical_modules = fs::canonical(modules, ec);
  if (ec) return std::nullopt;
  if (!lies_inside(script, canonical_modules) || !regular_file_at(script)) return std::nullopt;

  if (!runs_through_node(script)) return Command{command_path(script), {}};
  auto node = executable_in("node", search);
  if (!node) return std::nullopt;
  // With node as the program the script is the first argument, the shape managed_command_at looks
  // for.
  return Command{command_path(*node), {command_path(script)}};
}

std::optional<Command> discover(Provider provider) {
  auto search = search_dirs();
  auto executable = provider_catalog::executable_name(provider);
  if (provider_catalog::is_npm(provider)) {
    if (auto root = managed_root()) {
      fs::path provider_folder = *root / executable;
      // An active version whose package yields no command is not final: the plain node_modules
      // folder beside it is tried next, then the search folders.
      if (auto active = provider_updates::active_modules(provider_folder)) {
        if (auto command = package_command(provider, *active, search)) return command;
      }
      if (auto command = package_command(provider, provider_folder / "node_modules", search)) return command;
    }
  }
  // Each folder is exhausted before the next, so a package belonging to an earlier folder beats an
  // executable in a later one. The last form covers npm's global layout: /usr/local/bin leads to
  // /usr/local/lib/node_modules.
  for (const auto& folder : search) {
    if (auto file = executable_in(executable, {folder})) return Command{command_path(*file), {}};
    if (auto command = package_command(provider, folder / "node_modules", search)) return command;
    if (auto command = package_command(provider, folder / ".." / "lib" / "node_modules", search)) return command;
  }
  return std::nullopt;
}

// Checks the program itself first, then the script when the program is node. The flag records
// which of the two matched, so that the repair knows what it has to replace.
std::optional<ManagedCommand> managed_command_at(const fs::path& root, std::string_view program,
                                                 const std::vector<std::string>& args) {
  if (auto provider = managed_script_provider(root, program)) return ManagedCommand{*provider, false};
  auto name = file_name_of(program);
  bool node = base::text::equals_ignore_ascii_case(name, "node") || base::text::equals_ignore_ascii_case(name, "node.exe");
  if (node && !args.empty()) {
    if (auto provider = managed_script_provider(root, args.front())) return ManagedCommand{*provider, true};
  }
  return std::nullopt;
}

std::optional<Provider> managed_command_provider(std::string_view program,
                                                 const std::vector<std::string>& args) {
  auto root = managed_root();
  if (!root) return std::nullopt;
  auto managed = managed_command_at(*root, program, args);
  if (!managed) return std::nullopt;
  return managed->provider;
}

// An empty optional is a success and means the command is not a managed one, or that there is no
// managed root to compare with. A failure is returned only for a managed command that is broken
// and for which discover finds nothing.
base::Result<std::optional<RepairedCommand>> repair_managed_command(std::string_view program,
                                                                    const std::vector<std::string>& args) {
  auto root = managed_root();
  if (!root) return std::optional<RepairedCommand>{};
  auto managed = managed_command_at(*root, program, args);
  if (!managed) return std::optional<RepairedCommand>{};

  bool program_present = regular_file_at(fs::path(program));
  bool script_present = !managed->script_in_first_argument || regular_file_at(fs::path(args.front()));
  if (program_present && script_present) {
    return RepairedCommand{managed->provider, Command{std::string(program), args}};
  }

  // discover also looks outside the managed root, so the replacement may be another installation
  // of the same provider.
  if (auto found = discover(managed->provider)) {
    Command repaired = *found;
    // The old script is dropped because the found command brings its own. node with [old.js, --x]
    // and a found node with [new.js] give [new.js, --x]; when the program itself was the managed
    // file, all arguments are kept.
    auto rest = args.begin() + (managed->script_in_first_argument ? 1 : 0);
    repaired.args.insert(repaired.args.end(), rest, args.end());
    return RepairedCommand{managed->provider, std::move(repaired)};
  }

  auto display = provider_catalog::display_name(managed->provider);
  std::string_view missing = managed->script_in_first_argument ? std::string_view(args.front()) : program;
  return base::failf(
      "{} executable is missing. Open Settings → Providers and installations, then install or update {}. "
      "Your saved account and session history are unchanged. Missing path: {}",
      display, display, missing);
}

}  // namespace providers

namespace provider_updates {

// Without dots or separators a name cannot be ".." or span several folders, so active_modules
// stays below "versions".
bool valid_revision(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> active_modules(const fs::path& provider_folder) {
  // The file holds one short name; anything far larger is not an activation we wrote.
  auto text = base::fs::read_bounded(provider_folder / "active-version", 65536);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  // Trimming lets the file end in a newline. Whether the folder exists is not checked here;
  // package_command finds out when it looks for the manifest.
  auto revision = base::text::trim(*text);
  if (!valid_revision(revision)) return std::nullopt;
  return provider_folder / "versions" / std::string(revision) / "node_modules";
}

}  // namespace provider_updates
