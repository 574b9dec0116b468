#pragma once
// The emulated screen of one terminal: libvterm's state layer parses the output and keeps the
// cursor, pen and modes; this class keeps the cells of the main and the alternate screen, a
// bounded scrollback ring and a view offset into it, and the input modes that libvterm applies to
// its own keyboard encoder without reporting them (application cursor keys, bracketed paste,
// mouse reporting and its encoding), which the terminal view needs to encode keys, pastes and
// wheel reports itself.
//
// A Screen is single-threaded; the terminal shares it with its reader thread behind a lock. A
// viewer's replica of another device's terminal is a Screen of the same size fed with the bytes
// of `Snapshot::formatted`.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/scrollback.hpp"

struct VTerm;
struct VTermState;

namespace terminal {

struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  // Indexed: `index` is the palette entry. Rgb: the three components.
  std::uint8_t index = 0;
  std::uint8_t red = 0, green = 0, blue = 0;

  static Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  bool operator==(const Color&) const = default;
};

// One cell in 16 bytes: the screens, their scrollback and every copy of them are made of these.
struct Cell {
  // A base character and up to two combining marks; 0 ends the list early. An empty
  // cell holds no character at all and draws as a space.
  static constexpr std::size_t max_chars = 3;

  char32_t character(std::size_t i) const {
    return static_cast<char32_t>(i == 0 ? char0_ : i == 1 ? char1_ : i == 2 ? char2_ : 0);
  }
  std::array<char32_t, max_chars> characters() const { return {character(0), character(1), character(2)}; }
  // Code points past U+10FFFF do not exist and are kept as U+FFFD; `i` past the last is ignored.
  void set_character(std::size_t i, char32_t c);
  Color fg() const { return unpack(fg_kind_, fg_value_); }
  Color bg() const { return unpack(bg_kind_, bg_value_); }
  void set_fg(Color c) {
    fg_kind_ = static_cast<std::uint64_t>(c.kind);
    fg_value_ = pack(c);
  }
  void set_bg(Color c) {
    bg_kind_ = static_cast<std::uint64_t>(c.kind);
    bg_value_ = pack(c);
  }

 private:
  std::uint64_t char0_ : 21 = 0;
  std::uint64_t char1_ : 21 = 0;
  std::uint64_t char2_ : 21 = 0;
  // The bits that fill each word, kept zero, so that two cells compare as their bytes (the
  // scrollback and the formatted rows compare them so).
  std::uint64_t unused0_ : 1 = 0;
  // Colours: the kind, and the palette index or the three components as 0xRRGGBB.
  std::uint64_t fg_kind_ : 2 = 0;
  std::uint64_t fg_value_ : 24 = 0;
  std::uint64_t bg_kind_ : 2 = 0;
  std::uint64_t bg_value_ : 24 = 0;

 public:
  // 1 for a narrow character, 2 for the first half of a wide one; the cell after a wide
  // character is its spacer (width 0) and is not drawn on its own.
  std::uint64_t width : 2 = 1;
  std::uint64_t bold : 1 = 0;
  std::uint64_t italic : 1 = 0;
  std::uint64_t inverse : 1 = 0;
  std::uint64_t blink : 1 = 0;
  std::uint64_t strike : 1 = 0;
  std::uint64_t underline : 2 = 0;  // 0 none, 1 single, 2 double, 3 curly
  // Written while the program marked its characters as kept from selective erasure.
  std::uint64_t protected_cell : 1 = 0;

 private:
  std::uint64_t unused1_ : 2 = 0;

 public:
  bool has_contents() const { return char0_ != 0; }
  bool is_wide() const { return width == 2; }
  bool is_wide_continuation() const { return width == 0; }
  // The cell's characters as UTF-8; empty for an empty cell or a spacer.
  std::string text() const;
  // The same colours and attributes (whatever the characters, the width and the protection).
  // Compared as the bits of the cell that hold them, two words at a time: the emulator and the
  // scrollback compare every cell of each row that they store.
  bool same_style(const Cell& other) const { return same_bits(other, style_bits()); }
  // The same in everything but the first character: the other characters, the width, the style
  // and the protection.
  bool same_but_first_character(const Cell& other) const { return same_bits(other, all_but_first_character_bits()); }
  // An empty cell of the default style, as `Cell{}`.
  bool is_default_empty() const { return same_bits(Cell{}, all_bits()); }

 private:
  static std::uint64_t pack(Color c) {
    if (c.kind == Color::Kind::Indexed) return c.index;
    if (c.kind == Color::Kind::Rgb) return (std::uint64_t{c.red} << 16) | (std::uint64_t{c.green} << 8) | c.blue;
    return 0;
  }
  using Words = std::array<std::uint64_t, 2>;
  static Words words(const Cell& cell) { return std::bit_cast<Words>(cell); }
  bool same_bits(const Cell& other, const Words& bits) const {
    const Words a = words(*this), b = words(other);
    return (((a[0] ^ b[0]) & bits[0]) | ((a[1] ^ b[1]) & bits[1])) == 0;
  }
  // Where in the cell's two words its fields are: the bits that change when they are all set.
  // Found from the cell itself, so that no layout of the fields is assumed; `set` sets the
  // fields to compare in a cell whose fields are all zero. Found once, at the first use: a
  // compiler may not look into a cell's bit-fields while it compiles.
  template <class Set>
  static Words bits_of(Set set) {
    Cell cell;
    cell.width = 0;
    const Words before = words(cell);
    set(cell);
    const Words after = words(cell);
    return {before[0] ^ after[0], before[1] ^ after[1]};
  }
  static constexpr void set_style(Cell& cell) {
    cell.fg_kind_ = 3;
    cell.fg_value_ = 0xFFFFFF;
    cell.bg_kind_ = 3;
    cell.bg_value_ = 0xFFFFFF;
    cell.bold = cell.italic = cell.inverse = cell.blink = cell.strike = 1;
    cell.underline = 3;
  }
  static constexpr void set_all_but_first_character(Cell& cell) {
    set_style(cell);
    cell.char1_ = cell.char2_ = 0x1FFFFF;
    cell.width = 3;
    cell.protected_cell = 1;
  }
  static const Words& style_bits() {
    static const Words bits = bits_of(set_style);
    return bits;
  }
  static const Words& all_but_first_character_bits() {
    static const Words bits = bits_of(set_all_but_first_character);
    return bits;
  }
  static const Words& all_bits() {
    static const Words bits = bits_of([](Cell& cell) {
      set_all_but_first_character(cell);
      cell.char0_ = 0x1FFFFF;
    });
    return bits;
  }
  static Color unpack(std::uint64_t kind, std::uint64_t value) {
    switch (static_cast<Color::Kind>(kind)) {
      case Color::Kind::Indexed: return Color::indexed(static_cast<std::uint8_t>(value));
      case Color::Kind::Rgb:
        return Color::rgb(static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value));
      default: return {};
    }
  }
};
static_assert(sizeof(Cell) == 16);

enum class MouseMode : std::uint8_t { None, Press, PressRelease, ButtonMotion, AnyMotion };
enum class MouseEncoding : std::uint8_t { Default, Utf8, Sgr };

struct Cursor {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
};

// The formatted rows of the last screen formatted with it, kept so that formatting the next
// screen writes again only the rows whose cells, or the pen they start from, changed.
class FormattedRows {
 private:
  friend struct Snapshot;
  struct Row {
    std::vector<Cell> cells;
    Cell pen_in;   // the pen the row's text starts from
    Cell pen_out;  // the pen it leaves
    std::string text;
  };
  std::uint16_t columns_ = 0;
  std::vector<Row> rows_;
};

// A self-contained copy of what the screen shows at one scrollback offset.
struct Snapshot {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::size_t scrollback = 0;  // the offset that the copied rows actually have
  std::vector<Cell> cells;     // rows × columns, row by row
  Cursor cursor;
  bool hide_cursor = false;
  bool alternate_screen = false;
  bool application_cursor = false;
  bool bracketed_paste = false;
  MouseMode mouse_mode = MouseMode::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;

  // Nothing for a position outside the grid.
  const Cell* cell(std::uint16_t row, std::uint16_t column) const;
  // The rows as plain text: trailing blanks of each row dropped, rows joined by "\n",
  // trailing empty rows dropped.
  std::string text() const;
  // The bytes that rebuild this picture (contents, attributes, cursor and modes) on an
  // empty terminal of the same size.
  std::string formatted() const;
  // The same bytes, reusing the text of the rows that `kept` holds unchanged; `kept` then holds
  // this screen's rows.
  std::string formatted(FormattedRows& kept) const;

 private:
  void append_modes(std::string& out) const;
};

class Screen {
 public:
  Screen(std::uint16_t rows, std::uint16_t columns, std::size_t scrollback_lines);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void set_size(std::uint16_t rows, std::uint16_t columns);
  std::uint16_t rows() const { return rows_; }
  std::uint16_t columns() const { return columns_; }

  // Lines back from the live screen that the view shows; limited to the lines held. The
  // alternate screen keeps no scrollback, so there the offset is always 0.
  void set_scrollback(std::size_t offset);
  std::size_t scrollback() const;
  std::size_t scrollback_lines() const { return scrollback_.size(); }
  // Whether output keeps coming. While it does, the lines that leave the screen are kept as their
  // cells and stored compactly only once it pauses (most of a flood's lines leave the scrollback
  // again before anyone reads them), and the memory of the lines that left is kept for the next;
  // once it pauses, both are let go of.
  void set_flooding(bool on) {
    scrollback_.hold_raw(on);
    if (!on) scrollback_.release_spare();
  }

  Snapshot snapshot() const;
  // The emulator's cursor as it holds it, which a snapshot holds to the screen: for the checks
  // that no output moves it off the screen.
  struct EmulatorCursor {
    int row = 0;
    int column = 0;
  };
  EmulatorCursor emulator_cursor() const;
  // The same copy into `out`, reusing its memory: a copy of a screen of the size `out` last held
  // allocates nothing.
  void snapshot_into(Snapshot& out) const;
  std::string text() const;

  // Anything the emulator answers to the program (cursor position and device reports).
  // Taken once; the caller sends it to the program's input.
  std::string take_replies();

  bool alternate_screen() const { return alternate_screen_; }
  bool hide_cursor() const { return hide_cursor_; }
  bool application_cursor() const { return modes_.application_cursor; }
  bool bracketed_paste() const { return modes_.bracketed_paste; }
  MouseMode mouse_mode() const { return modes_.mouse_mode; }
  MouseEncoding mouse_encoding() const { return modes_.mouse_encoding; }

 private:
  struct Modes {
    bool application_cursor = false;
    bool bracketed_paste = false;
    MouseMode mouse_mode = MouseMode::None;
    MouseEncoding mouse_encoding = MouseEncoding::Default;
  };
  // What decides whether a stretch of printable ASCII may be written into the cells directly:
  // whether the character set that 7-bit text is shown in draws some of it as other characters
  // (the line-drawing and British sets), and the modes under which moving the emulator's cursor
  // over the written stretch could land it elsewhere. Followed from the output as libvterm
  // follows it; a full or soft reset clears them.
  struct TextModes {
    std::uint8_t shift = 0;       // the set, 0 to 3, that 7-bit text is shown in
    std::uint8_t translated = 0;  // a bit for each set that shows some of it as other characters
    bool origin = false;
    bool margins = false;
    bool plain() const { return (translated & (1u << shift)) == 0 && !origin && !margins; }
  };
  // Follows the private mode switches in the byte stream, across chunk boundaries.
  struct ModeScanner {
    // String: inside a device control or operating system command string, which this class keeps
    // from the emulator (see `take_string`); StringEscape: an escape inside one, which ends it,
    // and unless the terminator follows, begins an escape sequence of its own.
    enum class State : std::uint8_t { Ground, Escape, Csi, String, StringEscape };
    State state = State::Ground;
    // Of a control sequence, read as libvterm reads one: leader bytes (0x3c–0x3f) only before the
    // first parameter byte, then parameters, then intermediates. A leader byte after a parameter
    // byte, or a parameter byte after an intermediate, makes the sequence invalid: it ends there
    // and sets nothing. Only a leader of one "?" alone marks a private sequence.
    enum class CsiPart : std::uint8_t { Leader, Parameters, Intermediates };
    CsiPart part = CsiPart::Leader;
    char leader = 0;
    std::uint8_t leaders = 0;
    // Of a string: whether it is a device control string, and its first printable bytes (enough
    // to tell a status-string request), with whether more came.
    bool device_control = false;
    bool content_cut = false;
    std::string content;
    // How the text since the last control or sequence began. The emulator decodes such a run of
    // text from its first byte on, with a decoder of its own for a run that begins with ASCII:
    // only there does a stretch written directly leave the decoders as they would be.
    enum class Text : std::uint8_t { None, Ascii, Other };
    Text text = Text::None;
    // The first intermediate byte of an escape or control sequence, and how many there are (two
    // stands for more).
    char intermediate = 0;
    std::uint8_t intermediates = 0;
    // The parameters, the first thirty as libvterm and xterm keep them; those after the last
    // are ignored.
    std::uint8_t count = 0;
    bool past_params = false;
    std::uint32_t params[30] = {};
    // Of the last switch between the screens: whether it saves and restores the cursor (1049).
    bool switch_keeps_cursor = false;
    // The bytes of the escape or control sequence in progress as libvterm's parser holds them:
    // the escape and the printable bytes after it (the controls within a sequence have taken
    // effect already), the first 256 of them. Kept in place: every byte of every sequence
    // is added.
    std::array<char, 256> open{};
    std::uint16_t open_size = 0;
    std::string_view opened() const { return {open.data(), open_size}; }
    void open_escape() {
      open[0] = '\x1b';
      open_size = 1;
    }
    void keep(char c) {
      if (open_size < open.size()) open[open_size++] = c;
    }
  };
  static constexpr std::size_t max_string_content = 8;
  // Sequences whose effect this class completes itself, at the point where they stand in the
  // output: the bytes before them reach libvterm first, the rest after.
  //
  // PlainText: a stretch of printable ASCII in ground state, long enough to be worth writing
  // into the cells directly, with the changes of the pen between its runs that this class makes
  // itself. StringOpens: the byte that makes an escape a device control or operating system
  // command string. Pen: a change of colours and attributes begun in ground state within one
  // write, which this class makes to its pen itself (see `read_pen_change`). SaveCursor and
  // RestoreCursor: "CSI s" without left and right margins and "CSI u", which libvterm 0.1.4 reads
  // otherwise (see `feed`).
  enum class Split : std::uint8_t {
    None,
    ScreenSwitch,
    EraseSavedLines,
    PlainText,
    StringOpens,
    Pen,
    SaveCursor,
    RestoreCursor,
    Repeat,
    Alignment,
  };
  // Shorter stretches go through the emulator: moving its cursor over a written stretch costs
  // about as much as a few characters. A stretch split off is two longer, for its first and last
  // characters.
  static constexpr std::size_t min_plain_text = 8;

  friend struct ScreenCallbacks;
  using Row = std::vector<Cell>;
  // The rows of one screen, top first from `top` on and around: a scroll of the whole screen
  // moves where it starts instead of moving every row.
  struct RowRing {
    std::vector<Row> rows;
    std::size_t top = 0;

    std::size_t size() const { return rows.size(); }
    bool empty() const { return rows.empty(); }
    Row& operator[](std::size_t i) { return rows[at(i)]; }
    const Row& operator[](std::size_t i) const { return rows[at(i)]; }
    // Rows `start` to `end` move up by `by` rows (down for a negative count), the ones that leave
    // at one end coming back at the other.
    void rotate(std::size_t start, std::size_t end, int by);
    // The rows in order from the top, for changes that add or remove rows.
    std::vector<Row>& straight();

   private:
    std::size_t at(std::size_t i) const {
      i += top;
      return i < rows.size() ? i : i - rows.size();
    }
  };

  // Scans up to and including the first sequence that splits the output, or all of it; returns
  // the length scanned. For PlainText, `plain_from` is where the stretch starts, and for Pen
  // where the sequence starts; either ends where the scan ends.
  std::size_t scan_modes(std::string_view bytes, Split& split, std::size_t& plain_from);
  Split finish_csi(char final);
  // A change of the pen, made to the word of a cell that holds its colours and attributes: the
  // bits it clears and those it sets; and whether it selects the first font again.
  struct PenChange {
    std::uint64_t clear = 0;
    std::uint64_t set = 0;
    bool resets_font = false;
  };
  // The change of the pen that the control sequence beginning at `p` with its escape makes, as
  // libvterm 0.1.4 makes it, when the sequence ends before `end`: returns where it ends, or nullptr.
  // Only the common forms are read here, a final "m" after digits and semicolons, each parameter
  // on its own or a colour by number or components; any other sequence goes to libvterm.
  static const char* read_pen_change(const char* p, const char* end, PenChange& out);
  // The same from the parameters (`given`: a bit for each that has digits; one without is missing,
  // not 0); false for a parameter or form read otherwise.
  static bool pen_change_of(const std::uint32_t* params, unsigned count, std::uint16_t given, PenChange& out);
  void apply(const PenChange& change);
  // A change of the pen made here leaves libvterm's own pen behind, which it saves with the
  // cursor, restores, and reports when asked. Before output with any escape in it reaches
  // libvterm, the pen is told to it again.
  void tell_pen(std::string_view next);
  // Output of the scan that reaches libvterm as it came.
  void write_scanned(std::string_view bytes) {
    tell_pen(bytes);
    write_to_vterm(bytes);
  }
  // Takes the bytes of a string, or of an escape inside one, up to where the string ends; returns
  // how many it took. libvterm 0.1.4 reads outside its buffers when a string's terminator is cut
  // between two writes, and its answer to a status-string request it does not know passes its
  // format the wrong arguments. So no string reaches it: the controls inside one still take effect
  // where they stand, a request it knows is handed to it whole once complete, and any other
  // status-string request is answered here.
  std::size_t take_string(std::string_view bytes);
  void finish_string();
  void set_private_mode(std::uint32_t mode, bool on);
  void control(unsigned char c);
  void escape_final(char final);
  void write_to_vterm(std::string_view bytes);
  // Printable ASCII shown in plain characters, in ground state, with the changes of the pen in
  // `stretch_pens_` between: the emulator writes the first character of each row's stretch,
  // which settles a pending wrap and the protection; the cells up to the one before the last
  // column are the pen with their own character, the emulator's cursor is moved over them, and
  // the emulator writes the rest.
  void write_plain(std::string_view text);
  void view_row(std::uint16_t view_row, std::size_t offset, Cell* out) const;

  RowRing& shown() { return alternate_screen_ ? alternate_ : main_; }
  // A cell of the screen shown; nothing outside it.
  Cell* cell_at(int row, int column);
  Cell blank() const;
  void erase(int start_row, int end_row, int start_column, int end_column, bool selective = false);
  // Copies `line` into the scrollback; the row itself stays to be erased and reused.
  void push_scrollback(const Row& line);
  void clear_scrollback();
  // A move of the cursor to a place on the screen, whatever the origin mode.
  void append_cursor_move(std::string& out, int row, int column) const;
  // Resizes the main screen as a terminal does whether or not it is shown: when it loses rows,
  // the blank rows below the cursor go first and then the top rows move into the scrollback;
  // when it gains rows, scrollback lines come back on top. Returns how far its rows moved down.
  int resize_main(std::uint16_t rows, std::uint16_t columns, int cursor_row);

  VTerm* vt_ = nullptr;
  VTermState* vstate_ = nullptr;
  std::uint16_t rows_;
  std::uint16_t columns_;

  // The two screens as rows of cells, converted once as the output arrives. A scroll moves whole
  // rows, and the row that leaves the top of the main screen moves into the scrollback as it is.
  RowRing main_;
  RowRing alternate_;  // made when a program first shows it
  Cell pen_;
  // The font that the pen selects (10 to 19 less 10), which the cells do not keep; and whether
  // libvterm's pen lags behind this one.
  std::uint8_t font_ = 0;
  bool pen_untold_ = false;
  // The change of the pen that the scan stopped at (Split::Pen), and those within the stretch of
  // plain text that it stopped at (Split::PlainText): where each sequence begins and ends in the
  // stretch.
  PenChange pen_change_;
  struct PenChangeAt {
    std::size_t from;
    std::size_t to;
    PenChange change;
  };
  std::vector<PenChangeAt> stretch_pens_;
  // The main screen's cursor while the alternate screen shows, kept through resizes.
  int main_cursor_row_ = 0;
  int main_cursor_column_ = 0;
  bool main_moved_under_alternate_ = false;

  // Scrollback lines, each at the width it had. A line is copied in and its row stays on the
  // screen to be erased and written again, so steady output allocates no rows.
  Scrollback scrollback_;
  std::size_t offset_ = 0;

  bool alternate_screen_ = false;
  bool hide_cursor_ = false;
  Modes modes_;
  TextModes text_;
  ModeScanner scanner_;
  // The last character the emulator wrote: where, and whether it is one narrow character on a
  // row of single width, so that its cell can stand for the plain text after it. Sideways
  // scrolls are counted: in insert mode every character moves the rest of its row.
  int glyph_row_ = -1;
  int glyph_column_ = -1;
  bool glyph_plain_ = false;
  // The width of the character a repeat (REP) writes again, as libvterm keeps it: that of the last
  // character it wrote as text. The screen alignment test (DECALN) writes its E's through the same
  // callback without changing it, and says so in `aligning_`.
  int repeat_width_ = 0;
  bool aligning_ = false;
  std::uint64_t sideways_scrolls_ = 0;
  // The start of a character that the output so far ends in, and room to join it to what follows.
  std::string held_;
  std::string joined_;
  std::string replies_;
  // The program asked for replies in 8-bit controls (S8C1T); a reset ends it, as in libvterm.
  bool eight_bit_replies_ = false;
};

}  // namespace terminal
