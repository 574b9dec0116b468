#include "gui/context.hpp"

#include <cstdio>
#include <cstdlib>

namespace gui {
namespace {
thread_local Context* g_current = nullptr;
}

Context& current() {
  if (!g_current) {
    std::fprintf(stderr, "No window frame is being drawn on this thread\n");
    std::abort();
  }
  return *g_current;
}

bool has_current() { return g_current != nullptr; }
void set_current(Context* context) { g_current = context; }

}  // namespace gui
