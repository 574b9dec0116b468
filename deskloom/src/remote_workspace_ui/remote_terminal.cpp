/*
 * Rebuilds a terminal screen from each host document and holds the viewer's side of it: scroll
 * offset, queued input and unsent edits. A document goes through apply, which checks size and
 * screen before touching any state and then replaces the snapshot that the view borrows. In the
 * other direction, write fills a bounded queue that take_input empties, and scroll raises a flag
 * for the page. Snapshots are handed out as shared pointers, so a change makes a new one and
 * leaves the lent one alone.
 */
#include "remote_workspace_ui/remote_terminal.hpp"

#include <algorithm>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"

namespace remote_workspace_ui {

namespace {

using base::json::Value;

// A missing member gives a null pointer; a member holding JSON null gives a pointer to that value.
const Value* member_of(const Value& document, std::string_view name) {
  const auto* object = document.if_object();
  if (!object) return nullptr;
  auto found = object->find(name);
  return found == object->end() ? nullptr : &found->value();
}

// An integer may be held as signed or unsigned, so both kinds are tried. With a limit of 255, 80
// is accepted in either form, while -1, 256 and 80.0 give nothing.
std::optional<std::uint64_t> small_number(const Value& v, std::uint64_t high) {
  if (v.is_uint64() && v.get_uint64() <= high) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= high)
    return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

base::Result<std::pair<std::uint16_t, std::uint16_t>> read_size(const Value* size) {
  const auto* pair = size ? size->if_array() : nullptr;
  if (!pair || pair->size() != 2) return base::fail(std::string(invalid_dimensions));
  const auto rows = small_number((*pair)[0], 0xFFFF);
  const auto cols = small_number((*pair)[1], 0xFFFF);
  if (!rows || !cols || *rows < 1 || *rows > RemoteTerminal::max_rows || *cols < 1 || *cols > RemoteTerminal::max_cols)
    return base::fail(std::string(invalid_dimensions));
  return std::pair(static_cast<std::uint16_t>(*rows), static_cast<std::uint16_t>(*cols));
}

base::Result<std::string> read_screen(const Value* screen) {
  const auto* bytes = screen ? screen->if_array() : nullptr;
  if (!bytes) return base::fail(std::string(invalid_screen));
  // Every element is checked before the size, so a long list of bad bytes still reads as bad.
  std::string out;
  // The reservation is capped, so an oversized list cannot claim more memory than a valid screen
  // needs.
  out.reserve(std::min(bytes->size(), RemoteTerminal::max_screen_bytes));
  for (const Value& b : *bytes) {
    const auto byte = small_number(b, 255);
    if (!byte) return base::fail(std::string(invalid_screen));
    if (out.size() < RemoteTerminal::max_screen_bytes) out.push_back(static_cast<char>(*byte));
  }
  // Exactly 1048576 bytes pass; one more is refused, though the extra bytes were checked and never
  // stored.
  if (bytes->size() > RemoteTerminal::max_screen_bytes) return base::fail(std::string(screen_too_large));
  return out;
}

}  // namespace

base::Status RemoteTerminal::apply(const Value& document) {
  auto size = read_size(member_of(document, "size"));
  if (!size) return base::fail(size.error());
  auto bytes = read_screen(member_of(document, "screen"));
  if (!bytes) return base::fail(bytes.error());
  const auto [new_rows, new_cols] = *size;

  // Starts from an empty screen each time, because the bytes redraw all of it and do not continue
  // the previous document.
  terminal::Screen rebuilt(new_rows, new_cols, 0);
  rebuilt.feed(*bytes);
  auto shot = std::make_shared<terminal::Snapshot>(rebuilt.snapshot());
  shot->scrollback = static_cast<std::size_t>(scroll_);

  // Zero rows mean no size has been proposed yet. Later documents leave the fields alone, so a
  // size the user is entering is not overwritten.
  if (rows == 0) {
    rows = new_rows;
    cols = new_cols;
  }
  screen_ = std::move(shot);
  const Value* ended = member_of(document, "exited");
  // Any value but null counts as an exit, even false. A string becomes the exit text as it is,
  // another value its JSON text: 3 gives "3".
  exited_ = ended && !ended->is_null();
  if (ended && ended->is_string()) {
    exit_text_ = std::string(ended->get_string());
  } else {
    exit_text_ = ended ? base::json::compact_text(*ended) : "null";
  }
  const Value* published = member_of(document, "activity");
  const std::string host = published && published->is_string() ? std::string(published->get_string()) : "";
  // An unsent edit survives documents that do not reflect it yet.
  if (!activity || activity->second == activity->first || activity->second == host) activity = std::pair(host, host);
  return {};
}

base::Result<std::shared_ptr<const terminal::Snapshot>> RemoteTerminal::snapshot() const {
  if (!screen_) return base::fail(std::string(waiting_for_screen));
  return std::shared_ptr<const terminal::Snapshot>(screen_);
}

void RemoteTerminal::scroll(std::size_t offset) {
  // Offsets past the limit collapse to it: 900 becomes 500, and a following 700 changes nothing
  // and raises no flag.
  const std::uint64_t clamped = std::min<std::uint64_t>(offset, max_scroll);
  if (clamped == scroll_) return;
  scroll_ = clamped;
  scroll_changed = true;
  // The view may still hold the screen it took this frame: the new position goes on a copy.
  if (screen_) {
    auto moved = std::make_shared<terminal::Snapshot>(*screen_);
    moved->scrollback = static_cast<std::size_t>(scroll_);
    screen_ = std::move(moved);
  }
}

base::Status RemoteTerminal::write(std::string_view bytes) {
  if (!input_enabled || exited_) return base::fail(std::string(input_unavailable));
  // Input is taken whole or refused whole, never split; the queue limit counts actions, not bytes.
  if (bytes.size() > max_write || input_.size() >= max_queued) return base::fail(std::string(input_queue_full));
  input_.push_back(workspace_commands::TerminalInput{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  return {};
}

void RemoteTerminal::forget_screen() {
  screen_.reset();
  input_.clear();
  exited_ = false;
  exit_text_.clear();
  activity.reset();
  rows = 0;
  cols = 0;
  applied.reset();
  selection = {};
  incarnation.clear();
  // The flag is raised only if the offset really moves, so the page asks for a new document only
  // when it needs one.
  if (scroll_ != 0) {
    scroll_ = 0;
    scroll_changed = true;
  }
}

std::deque<workspace_commands::TerminalInput> RemoteTerminal::take_input() { return std::exchange(input_, {}); }

void TerminalMetadataDraft::follow(const std::string& host_name, std::uint64_t host_group) {
  // Both values must match. If the host shows the new name but still the old room, the draft keeps
  // its starting point and stale reports the difference.
  if (name != host_name || group != host_group) return;
  expected_name = host_name;
  expected_group = host_group;
}

base::Result<std::vector<std::string>> launch_arguments(std::string_view text) {
  auto read = base::json::read<std::vector<std::string>>(text);
  if (!read) return base::fail("Arguments must be a JSON array of strings: " + read.error());
  return read;
}

}  // namespace remote_workspace_ui
