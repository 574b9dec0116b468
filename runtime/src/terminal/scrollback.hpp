#pragma once
// The lines that left the top of a terminal's main screen, oldest first, each at the width it had,
// kept compactly: trailing empty cells of the default style are not stored, a run of cells of one
// style stores the style once and each character in one to four bytes, and a wide character with
// its spacer is one entry. A cell of any other shape (combining marks, a half without its other
// half) is stored whole, so every line reads back exactly as it went in.
//
// The bytes live in blocks mapped from the system, not in the heap: the screen thread that adds
// the lines has a malloc arena of its own, and lines allocated there would keep that arena's pages
// resident long after the lines were gone. A block whose last line has left is kept for the next
// lines, one at most, until `release_spare`: while lines keep coming, the blocks are not mapped and
// unmapped over and over (each unmapping interrupts every processor that runs one of the
// program's threads).
//
// While output floods, most lines leave the scrollback again before anyone reads them: held
// (`hold_raw`), lines are kept as their cells in a region mapped for them, and stored compactly
// only once the hold ends.
//
// Single-threaded, like the Screen that owns it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace terminal {

struct Cell;

class Scrollback {
 public:
  explicit Scrollback(std::size_t capacity);
  ~Scrollback();
  Scrollback(const Scrollback&) = delete;
  Scrollback& operator=(const Scrollback&) = delete;

  std::size_t size() const { return count_ + raw_count_; }
  std::size_t capacity() const { return lines_.size(); }
  // Keeps a copy of `cells` as the newest line; when full, the oldest line leaves.
  void push(std::span<const Cell> cells);
  // Line `index` (0 the oldest) as its first `columns` cells, filled with empty cells past its
  // width.
  void copy(std::size_t index, Cell* out, std::size_t columns) const;
  // The width line `index` had.
  std::size_t width(std::size_t index) const;
  // Takes the newest line out, at the width it had. There must be one.
  std::vector<Cell> pop_newest();
  void clear();
  // Unmaps the emptied block kept for the next lines, for when lines stop coming for a while.
  void release_spare();
  // On: new lines are kept as their cells. Off: the lines kept so are stored compactly and their
  // region unmapped.
  void hold_raw(bool on);
  // The bytes of the blocks that hold lines now, and of the one kept for the next.
  std::size_t mapped_bytes() const;

 private:
  struct Block {
    std::byte* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t lines = 0;
  };
  struct Line {
    const std::byte* bytes = nullptr;
    std::uint32_t length = 0;
    std::uint16_t width = 0;
  };

  const Line& line(std::size_t index) const { return lines_[(start_ + index) % lines_.size()]; }
  void drop_oldest();
  // Stores `cells` compactly as the newest line; the ring has room for it.
  void encode(std::span<const Cell> cells);
  std::size_t raw_slot(std::size_t index) const { return (raw_start_ + index - count_) % lines_.size(); }
  void map_raw(std::size_t columns);
  void release_raw();
  // Stores the held lines compactly, oldest first.
  void store_raw();
  // A block with room for `bytes` more at its end, the newest.
  Block& room_for(std::size_t bytes);
  static void release(Block& block);
  // Keeps an emptied block as the spare, or unmaps it when there is one.
  void keep_or_release(Block& block);

  std::vector<Line> lines_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  // Oldest first: lines are added at the back and leave from the front (or, taken back, from the
  // back), so each block's lines are one stretch of the ring.
  std::vector<Block> blocks_;
  Block spare_;
  // The held lines, after the stored ones and newer than them: a ring of `capacity` slots of
  // `raw_columns_` cells each, with each line's width.
  bool hold_raw_ = false;
  std::uint16_t* raw_widths_ = nullptr;
  Cell* raw_ = nullptr;
  std::size_t raw_bytes_ = 0;
  std::size_t raw_columns_ = 0;
  std::size_t raw_start_ = 0;
  std::size_t raw_count_ = 0;
};

}  // namespace terminal
