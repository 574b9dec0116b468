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
  start_ = 0;
  count_ = 0;
}

std::size_t Scrollback::mapped_bytes() const {
  std::size_t total = 0;
  for (const Block& block : blocks_) total += block.size;
  return total + spare_.size;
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
  if (count_ == lines_.size()) drop_oldest();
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
  const Line& held = line(index);
  const std::size_t limit = std::min<std::size_t>(held.width, columns);
  const std::size_t written = decode(held.bytes, held.length, out, limit);
  std::fill(out + written, out + columns, Cell{});
}

std::vector<Cell> Scrollback::pop_newest() {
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
