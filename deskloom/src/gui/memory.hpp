#pragma once
// Per-widget memory that lives as long as the GUI context, keyed by the toolkit's identities,
// and value animations built on it.

#include <any>
#include <cstdint>
#include <unordered_map>

namespace gui {

class RepaintScheduler;

class Memory {
 public:
  template <class T>
  T* find(std::uint32_t id) {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  T& get_or(std::uint32_t id, T initial) {
    auto it = values_.find(id);
    if (it == values_.end() || !std::any_cast<T>(&it->second)) {
      it = values_.insert_or_assign(id, std::any(std::move(initial))).first;
    }
    return *std::any_cast<T>(&it->second);
  }
  template <class T>
  void put(std::uint32_t id, T value) {
    values_.insert_or_assign(id, std::any(std::move(value)));
  }
  void erase(std::uint32_t id) { values_.erase(id); }
  std::size_t size() const { return values_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::any> values_;
};

struct ValueAnimation {
  float from = 0;
  float to = 0;
  double start = 0;
};

// Moves linearly towards `target` over `seconds`; a new target restarts the move from the
// value shown now. The first call shows the target at once. While moving it asks the
// scheduler for the next frame.
float animate_value(Memory& memory, RepaintScheduler& repaint, std::uint32_t id, float target,
                    float seconds, double now);

}  // namespace gui
