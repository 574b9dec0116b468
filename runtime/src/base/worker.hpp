#pragma once
// Detached worker threads with names. The program's blocking readers and writers (a terminal's
// output and input, a provider's standard streams) each run on a detached thread that ends by
// itself when its descriptor or queue closes. Each gets a name visible in /proc/<pid>/task/*/comm,
// in `top -H` and in debuggers, so that a stuck or busy thread can be told apart.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/result.hpp"

namespace base {

// Longest thread name Linux keeps (16 bytes with the terminating zero).
inline constexpr std::size_t max_thread_name = 15;

// Names the calling thread; a longer name is cut to `max_thread_name` bytes.
void name_this_thread(std::string_view name);
// The calling thread's name as the system reports it.
std::string this_thread_name();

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

}  // namespace base
