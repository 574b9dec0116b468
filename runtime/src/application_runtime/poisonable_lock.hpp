#pragma once
// Locks of the application runtime that an escaping exception leaves unusable: a holder that
// failed abnormally may have left the guarded state half changed, so nobody uses it again and
// every later operation fails with "Application runtime state is unavailable".

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace application_runtime {

template <class Mutex>
struct PoisonableLock {
  Mutex mutex;
  std::atomic<bool> poisoned{false};
};

// Holds a poisonable lock; leaving its scope through an exception poisons the lock.
template <class Mutex, template <class> class Lock>
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonableLock<Mutex>& lock)
      : owner_(&lock), lock_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonableLock<Mutex>& lock, std::try_to_lock_t)
      : owner_(&lock), lock_(lock.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
  PoisonGuard(PoisonGuard&&) = default;
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned = true;
  }
  bool owns() const { return lock_.owns_lock(); }
  void unlock() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  PoisonableLock<Mutex>* owner_;
  Lock<Mutex> lock_;
  int exceptions_;
};

// The lock held alone, or none when it is poisoned.
template <class Mutex>
std::optional<PoisonGuard<Mutex, std::unique_lock>> lock_exclusive(PoisonableLock<Mutex>& lock) {
  std::optional<PoisonGuard<Mutex, std::unique_lock>> guard(std::in_place, lock);
  if (lock.poisoned) return std::nullopt;
  return guard;
}

// The lock held with other readers, or none when it is poisoned.
inline std::optional<PoisonGuard<std::shared_mutex, std::shared_lock>> lock_shared(
    PoisonableLock<std::shared_mutex>& lock) {
  std::optional<PoisonGuard<std::shared_mutex, std::shared_lock>> guard(std::in_place, lock);
  if (lock.poisoned) return std::nullopt;
  return guard;
}

}  // namespace application_runtime
