#pragma once
// The bounded first-in first-out journal of numbered changes that both the document publisher and
// the record stream's host end keep: at most 256 items and 512 KiB of accounted size.

#include <cstdint>
#include <deque>
#include <limits>

namespace workspace_replication::cursor_journal {

template <class T>
class Retained {
 public:
  static constexpr std::size_t max_items = 256;
  static constexpr std::uint64_t max_bytes = 524288;

  struct Item {
    std::uint64_t sequence = 0;
    T item;
    std::uint64_t size = 0;
  };

  // Appends, then evicts the oldest while a bound is exceeded: an item larger than the byte bound
  // therefore leaves the journal empty.
  void push(std::uint64_t sequence, T item, std::uint64_t size) {
    items_.push_back(Item{sequence, std::move(item), size});
    bytes_ = size > std::numeric_limits<std::uint64_t>::max() - bytes_ ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes_ + size;
    while (!items_.empty() && (items_.size() > max_items || bytes_ > max_bytes)) {
      bytes_ -= std::min(bytes_, items_.front().size);
      items_.pop_front();
    }
  }

  const std::deque<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::deque<Item> items_;
  std::uint64_t bytes_ = 0;
};

}  // namespace workspace_replication::cursor_journal
