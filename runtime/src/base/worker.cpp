#include "base/worker.hpp"

#include <pthread.h>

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

}  // namespace base
