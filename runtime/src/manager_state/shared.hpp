#pragma once
// Values that a copy shares until one side changes them.
//
// The manager state is copied whole before every change (several times per decision) and handed
// whole to the store's writer and to inspection workers. Its lists therefore hold their records
// as shared, immutable elements behind a value interface: copying a list copies one pointer,
// changing a list first gives it a vector of its own (one pointer per element), and changing an
// element first gives that element a copy of its own. What a reader sees is plain value
// semantics: no change made through one copy is ever visible through another.
//
// Sharing across threads is safe because shared elements are never changed: a change always
// works on a copy that no other owner can reach (the reference counts are atomic).
//
// A reference obtained from `edit` stays valid until the list is next changed or copied; do not
// keep it across either.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"

namespace manager {

template <class T>
class SharedList {
  using Slot = std::shared_ptr<T>;
  using Slots = std::vector<Slot>;

 public:
  using value_type = T;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
    const T& operator*() const { return **at_; }
    const T* operator->() const { return at_->get(); }
    const T& operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++at_; return old; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto old = *this; --at_; return old; }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    typename Slots::const_iterator at_;
  };

  SharedList() = default;
  SharedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  explicit SharedList(std::vector<T> items) {
    reserve(items.size());
    for (T& item : items) push_back(std::move(item));
  }

  std::size_t size() const { return slots_ ? slots_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return *(*slots_)[i]; }
  const T& front() const { return *slots_->front(); }
  const T& back() const { return *slots_->back(); }
  const_iterator begin() const { return slots_ ? const_iterator(slots_->cbegin()) : const_iterator(); }
  const_iterator end() const { return slots_ ? const_iterator(slots_->cend()) : const_iterator(); }

  // --- changes: each first makes the list, and for `edit` the element, this copy's own ---
  void reserve(std::size_t n) { own().reserve(n); }
  void push_back(T item) { own().push_back(std::make_shared<T>(std::move(item))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *own().emplace_back(std::make_shared<T>(std::forward<Args>(args)...));
  }
  void insert(std::size_t index, T item) {
    Slots& slots = own();
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(index), std::make_shared<T>(std::move(item)));
  }
  void erase(std::size_t index) {
    Slots& slots = own();
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void pop_front() { erase(0); }
  void pop_back() { own().pop_back(); }
  void clear() { slots_.reset(); }
  // Removes the elements for which `drop(element)` holds, keeping the order of the rest; returns
  // how many were removed. A list that loses nothing stays shared.
  template <class Pred>
  std::size_t erase_if(Pred drop) {
    std::size_t count = 0;
    for (const T& item : *this) count += drop(item) ? 1 : 0;
    if (count == 0) return 0;
    Slots kept;
    kept.reserve(size() - count);
    for (const Slot& slot : *slots_)
      if (!drop(static_cast<const T&>(*slot))) kept.push_back(slot);
    slots_ = std::make_shared<Slots>(std::move(kept));
    return count;
  }
  // The element at `index`, for changing it in place.
  T& edit(std::size_t index) {
    Slot& slot = own()[index];
    if (slot.use_count() > 1) slot = std::make_shared<T>(std::as_const(*slot));
    return *slot;
  }
  void replace(std::size_t index, T item) { own()[index] = std::make_shared<T>(std::move(item)); }

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.slots_ == b.slots_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Slot& x = (*a.slots_)[i];
      const Slot& y = (*b.slots_)[i];
      if (x != y && !(*x == *y)) return false;
    }
    return true;
  }

  // Whether the two lists still share their storage, or the element at `index` (for tests and
  // measurements of the copy).
  bool shares_storage_with(const SharedList& other) const { return slots_ && slots_ == other.slots_; }
  bool shares_element_with(const SharedList& other, std::size_t index) const {
    return index < size() && index < other.size() && (*slots_)[index] == (*other.slots_)[index];
  }

 private:
  Slots& own() {
    if (!slots_) slots_ = std::make_shared<Slots>();
    else if (slots_.use_count() > 1) slots_ = std::make_shared<Slots>(*slots_);
    return *slots_;
  }

  std::shared_ptr<Slots> slots_;
};

// One value that a copy shares until one side changes it.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : value_(std::make_shared<T>(std::move(value))) {}

  const T& get() const { return value_ ? *value_ : empty(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  // The value for changing it in place.
  T& edit() {
    if (!value_) value_ = std::make_shared<T>();
    else if (value_.use_count() > 1) value_ = std::make_shared<T>(std::as_const(*value_));
    return *value_;
  }

  friend bool operator==(const Shared& a, const Shared& b) { return a.value_ == b.value_ || a.get() == b.get(); }
  bool shares_with(const Shared& other) const { return value_ && value_ == other.value_; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  std::shared_ptr<T> value_;
};

}  // namespace manager

// A shared list is written and read as a JSON array of its elements.
template <class T>
struct base::json::Codec<manager::SharedList<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Value& v, manager::SharedList<T>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    const Array& items = v.get_array();
    manager::SharedList<T> list;
    list.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      T& item = list.emplace_back();
      if (!Codec<T>::read(items[i], item, cx)) return cx.at_index(i);
    }
    out = std::move(list);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const manager::SharedList<T>& list) {
    s.begin_array();
    for (const T& item : list) Codec<T>::write(s, item);
    s.end_array();
  }
};

template <class T>
struct base::json::Codec<manager::Shared<T>> {
  static bool read(const Value& v, manager::Shared<T>& out, ReadContext& cx) {
    T value{};
    if (!Codec<T>::read(v, value, cx)) return false;
    out = manager::Shared<T>(std::move(value));
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const manager::Shared<T>& x) {
    Codec<T>::write(s, x.get());
  }
};
