#pragma once
// The transcript of one structured agent session: rows kept sorted by (epoch, ordinal, lane, seq),
// fed by provider events, prompt dispatches and notes, bounded to 2000 rows and 2 MiB of row
// text, and laid out in line units. It knows nothing of drawing and never includes the GUI
// toolkit: `ConsoleView` (console_view.hpp) draws it.
//
// Invariants kept by every operation:
// - rows are sorted ascending by key and their ids are unique;
// - `text_bytes()` is the sum over rows of title, output, command and working-folder bytes, and
//   after every operation that adds text the console is within its bounds (`evict`);
// - `changes` grows with every change of the console, a row's `revision` with every change of it.
// Single-threaded: the user-interface thread only.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "gui/fonts.hpp"
#include "structured/structured.hpp"

namespace workspace_replication::documents {
class Publisher;
}

namespace structured_console {

enum class Panel : std::uint8_t { Text = 0, Tool = 1, Command = 2 };
enum class Author : std::uint8_t { Agent = 0, User = 1, Local = 2 };
enum class Severity : std::uint8_t { Neutral = 0, Ok = 1, Warn = 2, Bad = 3 };
enum class ConsoleLayout : std::uint8_t { Console = 0, Chat = 1, Assistant = 2 };

struct RowKey {
  std::uint64_t epoch = 0;
  std::uint64_t ordinal = 0;
  std::uint8_t lane = 1;
  std::uint64_t seq = 0;
  friend constexpr auto operator<=>(const RowKey&, const RowKey&) = default;
};

// An exact display line, shared with the painter without copying.
using DisplayLine = std::shared_ptr<const std::string>;

// The logical lines of a text as last measured, kept across widths: each line's text (shared
// with the display lines made from it), its characters and its width unwrapped. A line that fits
// a width is one display line at that width, so a new width measures and copies only the lines
// that do not fit. Entries are checked against the text by content, so output appended to a row
// keeps every line before it.
struct MeasuredLines {
  struct Line {
    DisplayLine text;
    std::uint32_t chars = 0;
    float width = std::numeric_limits<float>::quiet_NaN();  // not measured yet
  };
  std::vector<Line> lines;
  gui::Family family = gui::Family::Proportional;
  float size = 0;
  std::uint64_t generation = 0;
};

inline constexpr std::size_t kOutputLimit = 262144;
inline constexpr std::string_view kTruncationMarker = "\n[output truncated]";

struct Row {
  std::optional<std::uint64_t> turn;
  std::optional<std::uint64_t> at_ms;
  std::optional<RowKey> pending_key;
  // exit code, duration, command line and working folder of a command
  structured::ItemDetail detail;
  std::string id;
  std::string name;
  std::string title;
  std::string body;
  std::string output;
  std::vector<std::uint32_t> line_chars;
  std::vector<DisplayLine> wrapped;
  std::vector<std::uint32_t> wrap_starts;
  // The body's lines as measured for any width, for the next wrap at a new width.
  MeasuredLines measured;
  std::optional<std::string> status;
  std::optional<float> wrapped_width;
  std::uint64_t revision = 0;
  std::uint64_t group_count = 1;
  std::uint64_t group_failed = 0;
  RowKey key;
  std::size_t chars = 0;
  std::uint64_t epoch = 0;
  std::size_t max_line_chars = 0;
  std::uint64_t lines = 1;
  std::uint64_t shown_lines = 0;
  bool hidden = false;
  bool active = false;
  bool start_missing = false;
  bool placement_fixed = false;
  bool late_output = false;
  bool wrap_exact = false;
  Author author = Author::Agent;
  Panel panel = Panel::Text;
  Severity severity = Severity::Neutral;

  // Recomputes body, character and line counts and clears exact lines; output past 262,144
  // bytes is cut on a character boundary and ends with the truncation marker.
  void compose();
  void set_output(std::string text);
  // Appends without rescanning what the body already holds; output after a cut is dropped.
  void push_output(std::string_view text);
  // status, exit code, duration, "start not observed", "output continued after completion".
  std::optional<std::string> status_word() const;
  // The title with " ×" and the group count, and the failures of the group.
  std::string display_title() const;
  // The bytes the transcript's text bound counts for this row.
  std::size_t text_bytes() const;

  // Estimated body lines memoised for one column count; cleared by compose.
  std::uint64_t estimate_columns = 0;
  std::uint64_t estimate_lines = 0;
  // The bytes of body before output (the command and folder lines of a command row).
  std::size_t body_prefix = 0;
  // The provider message or item the row shows ("t:" or "i:" and the item id), if any.
  std::optional<std::string> source;
};

// A position in the transcript: a row and a character offset into its body (none: the header).
struct Anchor {
  std::string id;
  std::optional<std::size_t> character;
  bool operator==(const Anchor&) const = default;
};

struct TurnRecord {
  std::optional<std::uint64_t> at_ms;
  base::MonoTime started{};
  std::uint64_t ordinal = 0;
  bool hidden = false;
};

// A local turn or a provider turn id of one epoch.
using TurnKey = std::pair<std::uint64_t, std::uint64_t>;
using ProviderTurnKey = std::pair<std::uint64_t, std::string>;
using SourceKey = std::pair<std::uint64_t, std::string>;

// The font a row's body is drawn in.
struct BodyFont {
  gui::Family family = gui::Family::Proportional;
  float size = 14.5f;
};

// Characters of each laid-out row of one line, and the laid-out block's width.
struct LaidOut {
  std::vector<std::size_t> row_chars;
  float width = 0;
};

// What layout needs of the fonts: the host's fonts in the view, a fixed width in tests.
class Measure {
 public:
  virtual ~Measure() = default;
  virtual float glyph_width(const BodyFont& font, char32_t glyph) = 0;
  // Lays one line (without line breaks) out at `width`, breaking between words (after the last
  // space that fits) or, when `anywhere`, between any two characters.
  virtual LaidOut lay_out(std::string_view line, float width, const BodyFont& font, bool anywhere) = 0;
  // Changes whenever the glyphs' widths may have changed (the fonts were baked again): widths
  // measured before are stale.
  virtual std::uint64_t generation() const = 0;
};

// Every character `advance` pixels wide, broken the way the host's text layout breaks.
class FixedMeasure final : public Measure {
 public:
  explicit FixedMeasure(float advance = 8.0f) : advance_(advance) {}
  float glyph_width(const BodyFont&, char32_t) override { return advance_; }
  LaidOut lay_out(std::string_view line, float width, const BodyFont& font, bool anywhere) override;
  // Another advance is another font.
  std::uint64_t generation() const override { return std::bit_cast<std::uint32_t>(advance_); }

 private:
  float advance_;
};

// Cuts a text into display lines at `width` (infinity: one display line per logical line) and
// the character index where each starts.
void wrap_text(Measure& measure, std::string_view text, float width, const BodyFont& font,
               std::vector<DisplayLine>& lines, std::vector<std::uint32_t>& starts);
// The same, reusing and updating what `kept` holds of the text's lines.
void wrap_text(Measure& measure, std::string_view text, float width, const BodyFont& font,
               std::vector<DisplayLine>& lines, std::vector<std::uint32_t>& starts, MeasuredLines& kept);

// The two-letter mark of a provider: "Co" for Codex, "AI" for an empty name.
std::string provider_monogram(std::string_view name);

// A tool or command row of the program's own tools or a shell execution or wait function.
bool is_special_tool(const Row& row);

struct ConsoleDocument;

struct VisibleRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// One link of a row body: characters [start, end).
struct Link {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string target;
  bool image = false;
};

class Console {
 public:
  static constexpr std::size_t kMaxRows = 2000;
  static constexpr std::size_t kMaxTextBytes = 2'097'152;
  static constexpr std::size_t kMaxTurns = 256;
  static constexpr std::size_t kMaxTurnIds = 256;
  static constexpr std::size_t kMaxPendingPrompts = 32;
  static constexpr std::size_t kMaxCorrelated = 32;
  static constexpr std::size_t kMaxHistory = 100;
  static constexpr std::size_t kMaxDraftBytes = 65536;

  // A console with the defaults; the clock times turns (the system clock unless given).
  explicit Console(const base::Clock& clock = base::system_clock());

  // ---- Rows ---------------------------------------------------------------------------------
  const std::deque<Row>& rows() const { return rows_; }
  // Index of the row with this id.
  std::optional<std::size_t> find_row(std::string_view id) const;
  std::size_t text_bytes() const { return text_bytes_; }
  // The top of row i in pixels (the total height for i == rows).
  const std::vector<float>& tops() const { return tops_; }

  // ---- Generation binding (the manager host, before feeding a frame) -------------------------
  void bind_generation(std::uint64_t generation);

  // ---- Provider events and notes -------------------------------------------------------------
  void event(const structured::ProviderEvent& event);
  void set_name(std::string_view name);
  void set_provider(std::string_view label);
  void restore_history(const std::vector<std::pair<std::string, std::string>>& messages);
  std::string note(std::string_view name, std::string_view text);
  std::string note_row(std::string_view name, std::string_view text, Author author, Severity severity);
  void manager_reply(std::string_view text);
  void failed(std::string_view text);
  void storage_failed();

  // ---- Prompt rows and send outcomes ---------------------------------------------------------
  std::size_t insert_row(Row row);
  void queued_bound(std::string_view binding_key, std::string_view text);
  // A prompt sent without a dispatch binding (the agent's own queued prompt): its row waits as
  // "queued" until `sent` or `failed` with the same text marks it.
  void queued(std::string_view text);
  // A viewer's submission under its own row id. Refused, making no row, when the id is not 1 to
  // 192 ASCII bytes or has the console's own form ("row-" or "local-" and digits); an id that
  // already exists is ignored.
  base::Status remote_queued(std::string_view row_id, std::string_view text);
  std::string steered(std::string_view text);
  // The message sent into a running turn was read: its row loses the "queued · read after the
  // current tool call" mark.
  void clear_steered_status(std::string_view row_id);
  void bind_prompt(std::string_view binding_key, std::string_view row_id);
  void sent_bound(std::string_view binding_key, std::uint64_t correlation);
  void failed_bound(std::string_view binding_key, bool uncertain);
  // The row still present that the key is bound to.
  std::optional<std::size_t> bound_prompt(std::string_view binding_key) const;
  void control_sent_bound(std::string_view payload, bool bound, std::uint64_t correlation);
  void sent(std::string_view text);
  void sent_row(std::size_t index, const std::string& text, bool bound, std::uint64_t correlation);
  void remote_submitted(std::string_view text);
  void rekey(std::size_t index, RowKey key);
  std::pair<std::uint64_t, std::optional<std::uint64_t>> ordinal_for(const structured::ProviderEvent& event,
                                                                     std::uint64_t fallback);

  // ---- Bounds --------------------------------------------------------------------------------
  void evict();
  void clamp_offsets(std::string_view row_id, std::size_t length);

  // ---- Layout --------------------------------------------------------------------------------
  bool relayout(Measure& measure, std::optional<VisibleRange> visible, float width);
  std::uint64_t body_shown(const Row& row, std::uint64_t n) const;
  float line_height() const { return layout == ConsoleLayout::Assistant ? 24.0f : 18.0f; }
  BodyFont body_font(const Row& row) const;
  // Header lines of a row for anchors: 2 for tool and command rows in the assistant layout.
  std::uint64_t anchor_header_lines(const Row& row) const;
  // Clears the exact lines of every row (a layout or wrap change).
  void drop_exact_lines();
  // The rail's layout choice: the reading position is taken with the old geometry first.
  void choose_layout(ConsoleLayout choice);
  void toggle_wrap();
  // "live", or "live · " and the rows added or updated while not following.
  std::string newest_chip_label() const;

  // ---- View ----------------------------------------------------------------------------------
  std::size_t row_at(float y) const;
  void capture_anchor();
  std::optional<float> resolve_anchor() const;
  struct OrderedSelection {
    std::optional<std::size_t> start_char;
    std::size_t start_row = 0;
    std::size_t end_row = 0;
    std::optional<std::size_t> end_char;
  };
  std::optional<OrderedSelection> ordered_selection() const;
  std::string selected_text() const;
  // Applies keys held back while their rows were selection ends.
  void apply_pending_keys();
  // "Next" (forward) or "Previous" of the find bar; the matched row, if any.
  std::optional<std::size_t> find_step(bool forward);
  // The head of the folded group row i belongs to (itself when it heads its group).
  std::size_t group_head(std::size_t index) const;
  // Links of a row's body, cached by row id and revision (links.cpp).
  const std::vector<Link>& links_of(const Row& row);

  // What the agent is doing, for the line above the composer: the activity (or "Working") and
  // the seconds since the running turn started, or the last turn's summary; `running` while a
  // turn runs.
  struct Activity {
    std::string text;
    bool running = false;
  };
  std::optional<Activity> activity_line() const;

  // ---- Published form (structured_console_sync/remote_publisher.cpp, remote_consumer.cpp) ---
  // The whole console as published, every row with its current key.
  ConsoleDocument remote_document() const;
  // Host: hands a conversation document's publisher only what changed since its last
  // publication (the header, withdrawn rows, rows of a newer revision, each with its pending key
  // when it has one); the console's change count is recorded in the publisher's source revision,
  // and a failure leaves it as it was, so the next call starts over. The publisher's error is
  // passed on unchanged.
  base::Status publish_remote_changes(workspace_replication::documents::Publisher& publisher) const;
  // Viewer: rebuilds the rows from a received document, keeping unchanged rows as they are; on
  // error ("Invalid remote transcript bounds", "Duplicate transcript row identity") nothing
  // changes.
  base::Status apply_remote_document(ConsoleDocument document);
  void clear_remote_content();

  // ---- Fields --------------------------------------------------------------------------------
  std::optional<std::uint64_t> generation;
  std::optional<std::size_t> history_cursor;
  std::optional<TurnKey> current_turn;
  std::optional<std::pair<Anchor, Anchor>> selection;
  std::optional<std::pair<Anchor, float>> scroll_anchor;
  std::string draft;
  std::string display_name = "agent";
  std::string provider = "Codex";
  std::deque<std::string> pending_prompts;
  std::string find_query;
  std::deque<std::string> history;
  std::string history_stash;
  std::optional<std::string> retained_row;
  std::optional<std::string> retained_text;
  std::optional<std::string> activity;
  std::optional<std::string> last_turn_summary;
  std::uint64_t changes = 0;
  std::uint64_t console_id = 0;
  std::map<SourceKey, std::string> sources;
  std::set<std::string, std::less<>> expanded;
  std::uint64_t epoch = 0;
  std::uint64_t epoch_changes = 0;
  std::uint64_t next_ordinal = 0;
  std::map<TurnKey, TurnRecord> turns;
  std::map<ProviderTurnKey, std::pair<std::optional<std::uint64_t>, std::uint64_t>> turn_ids;
  std::map<std::string, std::string, std::less<>> bindings;
  std::map<std::uint64_t, std::vector<std::string>> correlated_prompts;
  std::size_t content_chars = 0;
  std::uint64_t unseen = 0;
  std::size_t find_cursor = 0;
  std::uint64_t next_note = 0;
  float layout_width = std::numeric_limits<float>::quiet_NaN();
  float scroll_offset = 0;
  bool wrap = true;
  ConsoleLayout layout = ConsoleLayout::Assistant;
  bool restored = false;
  bool trimmed = false;
  bool follow = true;
  std::optional<structured::TurnOutcome> last_outcome;

 private:
  std::uint64_t take_seq();
  std::uint64_t take_note_number();
  void bump();
  bool turn_hidden(const std::optional<std::uint64_t>& turn) const;
  Row agent_row(const structured::ProviderEvent& event, std::uint64_t seq, std::uint64_t ordinal,
                std::optional<std::uint64_t> turn) const;
  std::size_t insert_sourced(Row row, const std::string& source);
  std::optional<std::size_t> sourced_row(const std::string& source) const;
  std::size_t provisional_row(const structured::ProviderEvent& event, std::uint64_t seq, const std::string& item,
                              Panel panel, bool active, std::optional<std::string> status);
  Row prompt_row(std::string id, RowKey key, std::string_view text, std::string status) const;
  void push_history(std::string text);

  void on_ready();
  void on_turn_started(const structured::ProviderEvent& event, const structured::TurnStarted& started);
  void on_message(const structured::ProviderEvent& event, const std::string& item, const std::string& text,
                  bool complete);
  void on_item_started(const structured::ProviderEvent& event, const structured::ItemStarted& started);
  void on_item_changed(const structured::ProviderEvent& event, structured::ItemStatus status,
                       const std::optional<std::string>& title, const std::optional<std::string>& output,
                       const std::string& item);
  void on_output_delta(const structured::ProviderEvent& event, const structured::CommandOutputDelta& delta);
  void on_turn_completed(const structured::ProviderEvent& event, const structured::TurnCompleted& completed);

  // Runs `edit` on row i and keeps the byte total in step.
  template <class Edit>
  void edit_row(std::size_t index, Edit&& edit) {
    Row& row = rows_[index];
    const std::size_t before = row.text_bytes();
    edit(row);
    text_bytes_ = text_bytes_ - before + row.text_bytes();
  }
  Row remove_row(std::size_t index);
  void evict_row(std::size_t index);
  void recount_text();

  const base::Clock* clock_;
  std::deque<Row> rows_;
  std::size_t text_bytes_ = 0;
  std::vector<float> tops_{0.0f};
  // The index where a row was last found by id: streamed events usually name the same row.
  mutable std::size_t find_hint_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t turn_starts_ = 0;
  // The local turn whose start was seen last, kept in `turns` whatever the bound.
  std::optional<TurnKey> latest_turn_;
  std::optional<std::pair<std::size_t, std::uint64_t>> turns_pinned_;
  struct CachedLinks {
    std::uint64_t revision = 0;
    std::vector<Link> links;
  };
  std::map<std::string, CachedLinks, std::less<>> link_cache_;
};

}  // namespace structured_console
