/*
 * Names and lowers the calling thread, and joins worker threads on behalf of their owners. Each
 * joined worker sets a shared flag once its callable has returned; a group polls these flags to
 * join finished workers without a long wait, and joins the rest when it is dropped or assigned to.
 */
#include "base/worker.hpp"

#include <algorithm>
#include <cerrno>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace base {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, max_thread_name));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string this_thread_name() {
  char name[max_thread_name + 1] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

void lower_this_thread(int steps) {
  const auto self = static_cast<id_t>(::gettid());
  // getpriority can rightly return -1, so errno alone tells a failure from a nice value.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(current + steps, 19));
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the program.
    join();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

Worker::~Worker() { join(); }

// A worker without a flag (never started, or moved from) counts as done.
bool Worker::done() const { return !done_ || done_->load(std::memory_order_acquire); }

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

WorkerGroup& WorkerGroup::operator=(WorkerGroup&& other) noexcept {
  if (this != &other) {
    join_all();
    workers_ = std::move(other.workers_);
  }
  return *this;
}

void WorkerGroup::reap() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done()) return false;
    worker.join();
    return true;
  });
}

void WorkerGroup::join_all() {
  for (Worker& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace base
