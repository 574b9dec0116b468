#pragma once
// The documents a viewer device reads of a hosted workspace. Every value is built afresh from the
// application's live state, on the user-interface thread, inside the frame that serves the
// viewers; nothing is cached here (the snapshot cache and the publishers keep what they need) but
// the values of the manager document's records (see `ManagerProjection`).
// A builder either yields its whole value or one sentence that says why not, never a part of a
// value. Every object of every value is encoded with its members in ascending byte order of
// their keys, at every depth.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ids.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "image_read/image_read.hpp"
#include "manager_state/snapshot.hpp"
#include "terminal/screen.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/json.hpp"

namespace storage {
struct Settings;
}
namespace manager_runtime {
class Managers;
}
namespace plugin_tools {
class PluginsPart;
}
namespace application_view {
class ConnectionsPart;
}
namespace inspector_card {
struct ProviderControls;
}

namespace deskloom {
struct Fleet;
struct Discovery;
}  // namespace deskloom

namespace remote_host::documents {

// The parts of the application that the documents read, borrowed for one call. The "plugin" and
// "plan" surfaces change live state (a panel opened, terminals started, an observation recorded),
// so the parts are taken for change.
struct Live {
  const storage::Settings& settings;
  deskloom::Fleet& fleet;
  const deskloom::Discovery& discovery;
  manager_runtime::Managers& managers;
  plugin_tools::PluginsPart& plugins;
  application_view::ConnectionsPart& applications;
  // The host's provider maintenance state as a structured agent's inspector shows it (the same
  // for every agent); given the agent's position.
  std::function<inspector_card::ProviderControls(std::size_t agent)> provider_controls;
  // Hides from a diagnostic text every secret the host holds beyond what the provider's own
  // diagnostics hide (the session's API keys); none leaves the text as it is.
  std::function<std::string(std::string_view)> redact;
};

inline constexpr std::string_view workspace_gone = "Workspace is no longer available";
inline constexpr std::string_view cannot_encode = "Cannot encode workspace document";
inline constexpr std::string_view conversation_inactive = "Conversation is not active on this host";
inline constexpr std::string_view cannot_project = "Cannot project conversation";
inline constexpr std::string_view agent_not_in_workspace = "Agent not in workspace";
inline constexpr std::string_view terminal_gone = workspace_document::terminal_gone;
inline constexpr std::string_view folders_disabled = "Host folder administration is disabled";
inline constexpr std::string_view folder_path_too_long = "Folder path exceeds the supported limit";
inline constexpr std::string_view cannot_encode_folders = "Cannot encode host folders";
inline constexpr std::string_view no_plugin_tab = "This plugin has no workspace tab";
inline constexpr std::string_view panel_not_open = "Plugin panel is not open";
inline constexpr std::string_view image_path_refused = "Image path is empty or exceeds the supported limit";

inline constexpr std::size_t max_folder_path = 4096;
inline constexpr std::size_t max_image_path = 4096;
inline constexpr std::size_t max_terminal_scroll = 500;
inline constexpr std::uint64_t agent_capacity = 32;

// The value of one document of the workspace, its objects' members in key order, or the sentence
// of the failure table.
base::Result<base::json::Value> remote_document_value(Live& live, base::WorkspaceId workspace,
                                                      const workspace_document::Document& document);
// The same value with its objects' members in the order the builders made them, for those who
// put them in key order as they go: the publisher's values and `snapshot_text` both do, so the
// host's samples and reads never sort a document twice.
base::Result<base::json::Value> document_value(Live& live, base::WorkspaceId workspace,
                                               const workspace_document::Document& document);
// The same value as compact JSON text, or the sentence.
base::Result<std::string> remote_document(Live& live, base::WorkspaceId workspace,
                                          const workspace_document::Document& document);
// A document's value as the compact JSON text of a read snapshot, the members of every object
// written in key order whatever order the value holds them in; one too large to page out is
// refused whole, never cut.
base::Result<std::string> snapshot_text(const base::json::Value& value);
// The same for a value in the publisher's form, whose members are in key order already.
base::Result<std::string> snapshot_text(const workspace_replication::documents::Json& value);

// The "manager" document in the form the publisher holds, built again after each commit of the
// manager state. A record that the commit left as it was (the same shared element) keeps its
// value from the last build, so a commit costs the records it changed and the walk over the
// lists, and the publisher compares the unchanged records by identity. The text is the same as
// `remote_document`'s.
class ManagerProjection {
 public:
  base::Result<workspace_replication::documents::Json> build(Live& live, base::WorkspaceId workspace);

 private:
  class Form;
  // The state of the last build: while it is held, none of its records is freed, so their
  // addresses name them alone.
  manager::ManagerSnapshot held_;
  std::unordered_map<const void*, workspace_replication::documents::Json> records_;
};

// The "terminal" document in the form the publisher holds. The screen's part of it (the screen's
// bytes, the offset applied, the size) is kept per terminal and requested offset with the
// terminal's screen revision, and used again while the revision stands still: a screen that has
// not changed costs its lookup, and the publisher compares it by identity. The text is the same as
// `remote_document`'s.
class TerminalProjection {
 public:
  base::Result<workspace_replication::documents::Json> build(Live& live, base::WorkspaceId workspace,
                                                             std::uint64_t terminal, std::uint64_t scroll);

 private:
  using Json = workspace_replication::documents::Json;
  struct Screen {
    std::uint64_t terminal = 0;
    std::uint64_t asked = 0;  // the offset asked for, capped
    std::uint64_t revision = 0;
    Json screen;
    Json scroll;
    Json size;
    std::uint64_t used = 0;
    terminal::FormattedRows rows;  // the last copy's rows, whose text the next copy reuses
  };
  // The screens kept; the one used longest ago gives way to a new one.
  static constexpr std::size_t max_kept_screens = 16;
  std::vector<Screen> screens_;
  std::uint64_t uses_ = 0;
};

// The local file of an image an agent's conversation named, resolved against the agent's working
// folder and opened once: only a file inside the workspace's folder or one the agent's transcript
// referenced, and only when the opened file is the one checked, is given out, to be read from its
// descriptor. Every other file fails as a missing one would.
base::Result<image_read::Confined> remote_image(Live& live, base::WorkspaceId workspace, std::uint64_t agent,
                                                std::string_view path);

// Makes the plugin terminals of a tab follow the terminal blocks of its open panel: a terminal
// for every block (started when absent), the block told its terminal, and the terminals of
// blocks that went away stopped.
void sync_plugin_terminals(Live& live, base::WorkspaceId workspace, std::uint64_t plugin);

}  // namespace remote_host::documents
