#include "terminal/scrollback.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "terminal/screen.hpp"

namespace terminal {

namespace {

static_assert(std::is_trivially_copyable_v<Cell>);

// A line is a list of entries. A character's code point is written as in UTF-8 (surrogates too),
// so its first byte is never one of these marks, which stand before the other entries.
constexpr std::byte wide_mark{0xF8};   // a wide character and its spacer, in the current style
constexpr std::byte style_mark{0xF9};  // the style of the cells after it: a whole cell follows
constexpr std::byte cell_mark{0xFA};   // one cell stored whole
// The most bytes one cell can take: a style and a character of four bytes.
constexpr std::size_t most_per_cell = 1 + sizeof(Cell) + 4;
// Each block is mapped at this size and becomes resident as it fills.
constexpr std::size_t block_bytes = 32 * 1024;

// The style, colours and protection: everything of a cell but its characters and width.
bool same_attributes(const Cell& a, const Cell& b) { return a.same_style(b) && a.protected_cell == b.protected_cell; }

bool has_marks(const Cell& cell) { return cell.character(1) != 0 || cell.character(2) != 0; }

// The spacer that a wide character leaves in the cell after it.
bool is_spacer_of(const Cell& spacer, const Cell& wide) {
  return spacer.width == 0 && !spacer.has_contents() && !has_marks(spacer) && same_attributes(spacer, wide);
}

Cell attributes_of(const Cell& cell) {
  Cell style = cell;
  for (std::size_t i = 0; i < Cell::max_chars; ++i) style.set_character(i, 0);
  style.width = 1;
  return style;
}

class Writer {
 public:
  explicit Writer(std::byte* at) : at_(at) {}
  std::byte* at() const { return at_; }

  void mark(std::byte b) { *at_++ = b; }
  void cell(const Cell& cell) {
    std::memcpy(at_, &cell, sizeof cell);
    at_ += sizeof cell;
  }
  void code_point(char32_t c) {
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }

 private:
  void put(char32_t b) { *at_++ = static_cast<std::byte>(b); }
  std::byte* at_;
};

class Reader {
 public:
  Reader(const std::byte* at, std::size_t length) : at_(at), end_(at + length) {}
  bool done() const { return at_ == end_; }
  std::byte peek() const { return *at_; }
  void skip() { ++at_; }

  Cell cell() {
    Cell cell;
    std::memcpy(&cell, at_, sizeof cell);
    at_ += sizeof cell;
    return cell;
  }
  char32_t code_point() {
    const auto lead = static_cast<unsigned char>(*at_++);
    if (lead < 0x80) return lead;
    const int more = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) c = (c << 6) | (static_cast<unsigned char>(*at_++) & 0x3F);
    return c;
  }

 private:
  const std::byte* at_;
  const std::byte* end_;
};

// Writes the cells that `bytes` holds into `out`, at most `limit` of them; returns how many.
std::size_t decode(const std::byte* bytes, std::size_t length, Cell* out, std::size_t limit) {
  Reader reader(bytes, length);
  Cell style;
  std::size_t n = 0;
  while (!reader.done() && n < limit) {
    const std::byte b = reader.peek();
    if (b == style_mark) {
      reader.skip();
      style = reader.cell();
    } else if (b == cell_mark) {
      reader.skip();
      out[n++] = reader.cell();
    } else if (b == wide_mark) {
      reader.skip();
      Cell wide = style;
      wide.set_character(0, reader.code_point());
      wide.width = 2;
      out[n++] = wide;
      if (n < limit) {
        Cell spacer = style;
        spacer.width = 0;
        out[n++] = spacer;
      }
    } else {
      Cell narrow = style;
      narrow.set_character(0, reader.code_point());
      out[n++] = narrow;
    }
  }
  return n;
}

}  // namespace

Scrollback::Scrollback(std::size_t capacity) : lines_(capacity) {}

Scrollback::~Scrollback() { clear(); }

void Scrollback::release(Block& block) {
  if (block.data != nullptr) ::munmap(block.data, block.size);
  block = Block{};
}

void Scrollback::keep_or_release(Block& block) {
  if (spare_.data == nullptr) {
    spare_ = Block{block.data, block.size, 0, 0};
    block = Block{};
  } else {
    release(block);
  }
}

void Scrollback::release_spare() { release(spare_); }

void Scrollback::clear() {
  for (Block& block : blocks_) release(block);
  blocks_.clear();
  release(spare_);
  release_raw();
  start_ = 0;
  count_ = 0;
}

void Scrollback::hold_raw(bool on) {
  if (!on && raw_count_ > 0) store_raw();
  if (!on) release_raw();
  hold_raw_ = on;
}

void Scrollback::map_raw(std::size_t columns) {
  const std::size_t widths = (lines_.size() * sizeof(std::uint16_t) + alignof(Cell) - 1) / alignof(Cell) * alignof(Cell);
  const std::size_t bytes = widths + lines_.size() * columns * sizeof(Cell);
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  raw_bytes_ = bytes;
  raw_widths_ = static_cast<std::uint16_t*>(data);
  raw_ = reinterpret_cast<Cell*>(static_cast<std::byte*>(data) + widths);
  raw_columns_ = columns;
}

void Scrollback::release_raw() {
  if (raw_widths_ != nullptr) ::munmap(raw_widths_, raw_bytes_);
  raw_widths_ = nullptr;
  raw_ = nullptr;
  raw_bytes_ = 0;
  raw_columns_ = 0;
  raw_start_ = 0;
  raw_count_ = 0;
}

void Scrollback::store_raw() {
  // One at a time, so that a failure to map a block leaves every line in one place or the other.
  while (raw_count_ > 0) {
    encode(std::span<const Cell>(raw_ + raw_start_ * raw_columns_, raw_widths_[raw_start_]));
    raw_start_ = (raw_start_ + 1) % lines_.size();
    --raw_count_;
  }
}

std::size_t Scrollback::mapped_bytes() const {
  std::size_t total = 0;
  for (const Block& block : blocks_) total += block.size;
  return total + spare_.size + raw_bytes_;
}

Scrollback::Block& Scrollback::room_for(std::size_t bytes) {
  if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= bytes) return blocks_.back();
  if (spare_.data != nullptr && spare_.size >= bytes) {
    blocks_.push_back(spare_);
    spare_ = Block{};
    return blocks_.back();
  }
  Block block;
  block.size = std::max(block_bytes, (bytes + block_bytes - 1) / block_bytes * block_bytes);
  void* data = ::mmap(nullptr, block.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  block.data = static_cast<std::byte*>(data);
  blocks_.push_back(block);
  return blocks_.back();
}

void Scrollback::drop_oldest() {
  Block& oldest = blocks_.front();
  if (--oldest.lines == 0) {
    keep_or_release(oldest);
    blocks_.erase(blocks_.begin());
  }
  start_ = (start_ + 1) % lines_.size();
  --count_;
}

void Scrollback::push(std::span<const Cell> cells) {
  if (lines_.empty()) return;
  if (size() == lines_.size()) {
    if (count_ > 0) {
      drop_oldest();
    } else {
      raw_start_ = (raw_start_ + 1) % lines_.size();
      --raw_count_;
    }
  }
  if (hold_raw_ && (cells.size() <= raw_columns_ || raw_count_ == 0) && cells.size() <= 0xFFFF) {
    // A wider line than the held ones is held in a region of its width.
    if (cells.size() > raw_columns_) release_raw();
    if (raw_ == nullptr) map_raw(std::max<std::size_t>(cells.size(), 1));
    const std::size_t slot = (raw_start_ + raw_count_) % lines_.size();
    raw_widths_[slot] = static_cast<std::uint16_t>(cells.size());
    std::copy(cells.begin(), cells.end(), raw_ + slot * raw_columns_);
    ++raw_count_;
    return;
  }
  // Lines keep their order: the held ones, newer than this one would be, are stored first.
  if (raw_count_ > 0) store_raw();
  encode(cells);
}

void Scrollback::encode(std::span<const Cell> cells) {
  std::size_t stored = cells.size();
  while (stored > 0 && cells[stored - 1].is_default_empty()) --stored;
  Block& block = room_for(stored * most_per_cell);
  const std::byte* const begin = block.data + block.used;
  Writer writer(block.data + block.used);
  Cell style;
  for (std::size_t i = 0; i < stored; ++i) {
    const Cell& cell = cells[i];
    // Most cells: one narrow character in the style of the one before.
    if (cell.same_but_first_character(style)) {
      writer.code_point(cell.character(0));
      continue;
    }
    const bool pair = cell.width == 2 && i + 1 < stored && is_spacer_of(cells[i + 1], cell);
    if (has_marks(cell) || (cell.width != 1 && !pair)) {
      writer.mark(cell_mark);
      writer.cell(cell);
      continue;
    }
    if (!same_attributes(cell, style)) {
      style = attributes_of(cell);
      writer.mark(style_mark);
      writer.cell(style);
    }
    if (pair) {
      writer.mark(wide_mark);
      ++i;
    }
    writer.code_point(cell.character(0));
  }
  const auto length = static_cast<std::size_t>(writer.at() - begin);
  block.used += length;
  ++block.lines;
  lines_[(start_ + count_) % lines_.size()] = Line{begin, static_cast<std::uint32_t>(length),
                                                   static_cast<std::uint16_t>(std::min<std::size_t>(cells.size(), 0xFFFF))};
  ++count_;
}

void Scrollback::copy(std::size_t index, Cell* out, std::size_t columns) const {
  if (index >= count_) {
    const std::size_t slot = raw_slot(index);
    const std::size_t n = std::min<std::size_t>(raw_widths_[slot], columns);
    std::copy_n(raw_ + slot * raw_columns_, n, out);
    std::fill(out + n, out + columns, Cell{});
    return;
  }
  const Line& held = line(index);
  const std::size_t limit = std::min<std::size_t>(held.width, columns);
  const std::size_t written = decode(held.bytes, held.length, out, limit);
  std::fill(out + written, out + columns, Cell{});
}

std::size_t Scrollback::width(std::size_t index) const {
  return index >= count_ ? raw_widths_[raw_slot(index)] : line(index).width;
}

std::vector<Cell> Scrollback::pop_newest() {
  if (raw_count_ > 0) {
    const std::size_t slot = raw_slot(size() - 1);
    const Cell* const first = raw_ + slot * raw_columns_;
    std::vector<Cell> cells(first, first + raw_widths_[slot]);
    --raw_count_;
    if (size() == 0) clear();
    return cells;
  }
  const Line held = line(count_ - 1);
  std::vector<Cell> cells(held.width);
  decode(held.bytes, held.length, cells.data(), cells.size());
  Block& newest = blocks_.back();
  newest.used -= held.length;
  if (--newest.lines == 0) {
    keep_or_release(newest);
    blocks_.pop_back();
  }
  --count_;
  if (count_ == 0) release(spare_);
  return cells;
}

}  // namespace terminal
