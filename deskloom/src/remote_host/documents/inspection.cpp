// The inspection documents: the Git change listing of the workspace's folder (answered from the
// Git change cache, which refreshes on threads of its own), a folder of the host for the remote
// folder picker (only while remote administration is allowed), and an image an agent's
// conversation names, prepared for display.
//
// An image is read only when it lies inside the workspace's folder or is a path the agent's own
// transcript referenced; any other path is answered exactly as a missing file would be, so a
// viewer can neither read nor probe the host's other files.

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "base/fs/fd.hpp"
#include "base/fs/path_guard.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"
#include "folder_view/folder_view.hpp"
#include "git_changes/git_changes.hpp"
#include "image_read/image_read.hpp"
#include "media_paths/media_paths.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

namespace fs = std::filesystem;

namespace {

// The folder an agent's relative paths are read against: its conversation's working folder, else
// the workspace's.
std::string base_folder(const Scope& scope, const conversation_view::ChatAgent& agent) {
  if (const codex::Conversation* codex = agent.codex()) return codex->project();
  if (const acp::Conversation* acp = agent.acp()) return acp->cwd();
  const auto& workspaces = scope.live.settings.workspaces;
  return agent.workspace < workspaces.size() ? workspaces[agent.workspace].directory : scope.copy.directory;
}

fs::path settled(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : out;
}

bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

// Whether the agent's transcript names this very file as an image it produced or read.
bool referenced(const conversation_view::ChatAgent& agent, const std::string& folder, const fs::path& file) {
  for (const auto& row : agent.console.rows()) {
    for (const std::string* text : {&row.body, &row.output, &row.title}) {
      for (const media_paths::ImageSpan& span : media_paths::image_spans(*text)) {
        if (settled(media_paths::resolve(span.text, folder)) == file) return true;
      }
    }
  }
  return false;
}

// The image reader's answer for a file that does not exist, given for every refused path.
Value not_found(std::string_view asked, const fs::path& resolved) {
  Object document;
  const std::string last = resolved.filename().native();
  document.emplace("error", "Cannot open image: " + base::fs::os_error_text(ENOENT));
  document.emplace("name", last.empty() ? std::string(asked) : base::text::to_utf8_lossy(last));
  document.emplace("path", std::string(asked));
  document.emplace("resolved", base::text::to_utf8_lossy(resolved.native()));
  return Value(std::move(document));
}

// The file, opened once and given out only as opened: it must lie inside the workspace's folder
// or be named by the agent's transcript, and the descriptor must name the very file checked, so a
// link swapped in between (by any process in the workspace) is never followed. Refused and missing
// files alike give none.
std::optional<image_read::Confined> open_allowed(const Scope& scope, const conversation_view::ChatAgent& owner,
                                                 const fs::path& resolved) {
  const fs::path file = settled(resolved);
  const bool allowed = inside(settled(scope.copy.directory), file) ||
                       referenced(owner, base_folder(scope, owner), file);
  if (!allowed) return std::nullopt;
  auto opened = base::fs::open_checked(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::nullopt;
  return image_read::Confined{file, std::move(*opened)};
}

}  // namespace

Built git_listing(const Scope& scope, const std::optional<std::string>& selected) {
  git_changes::SharedListing listing = git_changes::cached(scope.copy.directory, selected);
  if (!listing) return base::json::to_value(git_changes::Listing{});
  return base::json::to_value(*listing);
}

Built folders(const Scope& scope, std::string_view path) {
  if (!scope.live.settings.remote_administration) return base::fail(std::string(folders_disabled));
  if (path.size() > max_folder_path) return base::fail(std::string(folder_path_too_long));
  auto text = base::json::to_compact(folder_view::read(std::string(path)));
  if (!text) return base::fail(std::string(cannot_encode_folders));
  auto value = base::json::parse(*text);
  if (!value) return base::fail(std::string(cannot_encode_folders));
  return std::move(*value);
}

base::Result<std::string> resolve_image(const Scope& scope, std::uint64_t agent, std::string_view path) {
  if (path.size() > max_image_path || base::text::is_blank(path)) return base::fail(std::string(image_path_refused));
  const conversation_view::ChatAgent* found = structured_agent(scope, agent);
  if (!found) return base::fail(std::string(conversation_inactive));
  return media_paths::resolve(path, base_folder(scope, *found));
}

Built image(const Scope& scope, std::uint64_t agent, std::string_view path) {
  auto resolved = resolve_image(scope, agent, path);
  if (!resolved) {
    Object refused;
    refused.emplace("error", resolved.error());
    refused.emplace("path", std::string(path));
    return Value(std::move(refused));
  }
  auto file = open_allowed(scope, *structured_agent(scope, agent), *resolved);
  if (!file) return not_found(path, *resolved);
  return image_read::viewer_document(path, std::move(*file));
}

}  // namespace remote_host::documents::detail

namespace remote_host::documents {

base::Result<image_read::Confined> remote_image(Live& live, base::WorkspaceId workspace, std::uint64_t agent,
                                                std::string_view path) {
  for (std::size_t i = 0; i < live.settings.workspaces.size(); ++i) {
    if (live.settings.workspaces[i].id != workspace) continue;
    const storage::Workspace copy = live.settings.workspaces[i];
    const detail::Scope scope{live, workspace, i, copy};
    auto resolved = detail::resolve_image(scope, agent, path);
    if (!resolved) return base::fail(std::move(resolved).error());
    auto file = detail::open_allowed(scope, *detail::structured_agent(scope, agent), *resolved);
    if (!file) return base::fail("Cannot open image: " + base::fs::os_error_text(ENOENT));
    return std::move(*file);
  }
  return base::fail(std::string(workspace_gone));
}

}  // namespace remote_host::documents
