#pragma once
// The viewer's replica of one host terminal. The host owns the pseudo-terminal and publishes its
// screen as the bytes that redraw it; the replica rebuilds an emulated screen of its own from each
// published document and lends itself to the terminal view as a surface. Nothing it is asked
// reaches the host directly: input is queued as terminal actions that the page sends as commands,
// and the effect comes back only with a later document.
//
// User-interface thread only; no drawing here.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "manager_state/remote_action.hpp"
#include "terminal/screen.hpp"
#include "terminal/terminal.hpp"
#include "terminal_view/terminal_view.hpp"
#include "workspace_document/document.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view invalid_dimensions = "Invalid terminal dimensions";
inline constexpr std::string_view invalid_screen = "Invalid terminal screen";
inline constexpr std::string_view screen_too_large = "Terminal screen exceeds limit";
inline constexpr std::string_view input_unavailable = "Terminal input is unavailable";
inline constexpr std::string_view input_queue_full = "Terminal input queue is full";
inline constexpr std::string_view waiting_for_screen = "Waiting for terminal screen";
// The host's refusal of a terminal document whose terminal it no longer has: the replica's last
// screen is then no screen of anything.
using workspace_document::terminal_gone;

class RemoteTerminal final : public terminal_view::Surface {
 public:
  // A document's screen holds 1 to `max_rows` rows of 1 to `max_cols` columns; anything else is
  // refused. A resize asks the host for no less than its own terminals take.
  static constexpr std::uint16_t max_rows = terminal::max_rows;
  static constexpr std::uint16_t max_cols = terminal::max_columns;
  static constexpr std::uint16_t min_resize_rows = terminal::min_rows;
  static constexpr std::uint16_t min_resize_cols = terminal::min_columns;
  static constexpr std::size_t max_screen_bytes = 1048576;
  static constexpr std::size_t max_queued = 16;
  static constexpr std::size_t max_write = 16384;
  static constexpr std::uint64_t max_scroll = 500;

  // Brings the replica in line with one terminal document; on a failure nothing changes.
  base::Status apply(const base::json::Value& document);

  // The surface the terminal view draws. The rebuilt screen holds no scrollback: the host renders
  // the offset asked for, and the view reads that offset back as the screen's position.
  base::Result<std::shared_ptr<const terminal::Snapshot>> snapshot() const override;
  bool remote_size_held() const override { return true; }
  base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
  void scroll(std::size_t offset) override;
  base::Status write(std::string_view bytes) override;
  bool exited() const override { return exited_; }
  bool takes_keyboard() const override { return false; }

  // The input actions queued since the last call, oldest first.
  std::deque<workspace_commands::TerminalInput> take_input();
  std::size_t queued() const { return input_.size(); }

  // Whether a screen has been applied (the view shows one).
  bool has_screen() const { return screen_ != nullptr; }
  // Drops what came from the host's documents (screen, exit, activity, proposed size, offset,
  // queued input and selection), keeping the line being typed and the one awaiting its receipt:
  // for a host that started again, whose terminals are not the ones this screen showed.
  void forget_screen();
  // The host incarnation whose document gave the screen; empty before the first.
  std::string incarnation;
  const std::string& exit_text() const { return exit_text_; }
  std::uint64_t scroll_offset() const { return scroll_; }
  // Set when the offset changed; the caller clears it once it asked for the new document.
  bool scroll_changed = false;
  // The document value last applied (or tried), so one published value is applied once.
  std::shared_ptr<const base::json::Value> applied;

  // Copied each frame from the page: whether the viewer may type into the terminal.
  bool input_enabled = false;
  // The keyboard flag the terminal view keeps for this panel, and its selection.
  bool focused = false;
  terminal_view::Selection selection;

  // The line being typed, and the one line sent whose receipt is awaited (command, text sent).
  std::string line;
  std::optional<std::pair<std::string, std::string>> pending_line;
  // The activity text as the host last published it when the editor was brought in line (base),
  // and what the user is typing (draft); absent before the first document and after a reload.
  std::optional<std::pair<std::string, std::string>> activity;
  // The size the size row proposes: the host's size from the first document, then the user's.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;

 private:
  std::shared_ptr<terminal::Snapshot> screen_;
  std::deque<workspace_commands::TerminalInput> input_;
  std::uint64_t scroll_ = 0;
  bool exited_ = false;
  std::string exit_text_;
};

// A rename of one terminal: the name and room the edit started from, and what the user chose.
struct TerminalMetadataDraft {
  std::string expected_name;
  std::string name;
  std::uint64_t expected_group = 0;
  std::uint64_t group = 0;

  // Opens the draft on the host's values.
  static TerminalMetadataDraft of(const std::string& name, std::uint64_t group) { return {name, name, group, group}; }
  // Once the host shows what the user chose, the draft's target follows the host.
  void follow(const std::string& host_name, std::uint64_t host_group);
  // Whether the host changed since the draft was opened (and not to what the user chose).
  bool stale(const std::string& host_name, std::uint64_t host_group) const {
    return expected_name != host_name || expected_group != host_group;
  }
};

// The launch form of a new terminal; `args` is read as a JSON array only when launching.
struct TerminalDraft {
  std::string name;
  std::string executable;
  std::string args;
  std::uint64_t group = 0;
  bool save = false;
};

// The arguments text as a list of texts, or "Arguments must be a JSON array of strings: " and the
// reader's sentence.
base::Result<std::vector<std::string>> launch_arguments(std::string_view text);

}  // namespace remote_workspace_ui
