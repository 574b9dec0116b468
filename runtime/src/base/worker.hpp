#pragma once
// Worker threads with names. The program's blocking readers and writers (a terminal's output and
// input, a provider's standard streams) each run on a detached thread that ends by itself when its
// descriptor or queue closes. Work that an object starts for itself (a scan, a probe, a process
// start) runs on a joined worker instead, which the object waits for before it is gone. Each
// thread gets a name visible in /proc/<pid>/task/*/comm, in `top -H` and in debuggers, so that a
// stuck or busy thread can be told apart.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base {

// Longest thread name Linux keeps (16 bytes with the terminating zero).
inline constexpr std::size_t max_thread_name = 15;

// Names the calling thread; a longer name is cut to `max_thread_name` bytes.
void name_this_thread(std::string_view name);
// The calling thread's name as the system reports it.
std::string this_thread_name();
// Schedules the calling thread `steps` nice levels below where it runs now (Linux keeps a nice value
// per thread; threads it starts later inherit it), so that background work that keeps processors
// busy leaves the window and the input paths their turn. Best effort: a refusal changes nothing.
void lower_this_thread(int steps);

// Runs `fn(args...)` on a new detached thread named `name`. The callable and the arguments are
// moved into the thread (move-only ones such as descriptors and channel ends are fine). Failure:
// the system's text, and nothing runs (the moved arguments are dropped).
template <class Fn, class... Args>
Status start_worker(std::string_view name, Fn&& fn, Args&&... args) {
  try {
    std::thread([name = std::string(name), fn = std::forward<Fn>(fn),
                 arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      name_this_thread(name);
      std::apply(std::move(fn), std::move(arguments));
    }).detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return ok();
}

// A named worker that its owner joins: `start_joined_worker` runs `fn(args...)` as
// `start_worker` does, and the owner waits for it with `join` (dropping the Worker joins too), so
// the worker never outlives the object that started it. A worker that waits on something (a
// channel, a process) must be told to stop by its owner first, usually by closing its channel.
class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // The thread has returned from `fn`; joining it now does not wait.
  bool done() const;
  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  template <class Fn, class... Args>
  friend Result<Worker> start_joined_worker(std::string_view name, Fn&& fn, Args&&... args);

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

template <class Fn, class... Args>
Result<Worker> start_joined_worker(std::string_view name, Fn&& fn, Args&&... args) {
  Worker worker;
  worker.done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    worker.thread_ = std::thread([name = std::string(name), done = worker.done_, fn = std::forward<Fn>(fn),
                                  arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      name_this_thread(name);
      std::apply(std::move(fn), std::move(arguments));
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return worker;
}

// The joined workers of one owner: the finished ones are reaped whenever one more starts or the
// owner calls `reap`, and the rest are joined when the group is dropped or `join_all` is called.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(WorkerGroup&&) noexcept = default;
  WorkerGroup& operator=(WorkerGroup&& other) noexcept;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join_all(); }

  template <class Fn, class... Args>
  Status start(std::string_view name, Fn&& fn, Args&&... args) {
    reap();
    auto worker = start_joined_worker(name, std::forward<Fn>(fn), std::forward<Args>(args)...);
    if (!worker) return fail(worker.error());
    workers_.push_back(std::move(*worker));
    return ok();
  }
  // Joins the workers that have finished.
  void reap();
  void join_all();
  // Workers started and not yet joined.
  std::size_t size() const { return workers_.size(); }

 private:
  std::vector<Worker> workers_;
};

}  // namespace base
