/*
 * Holds each thread's pointer to its current frame context, and gives ImGui an allocator that
 * wipes blocks before freeing them.
 */
#include "gui/context.hpp"

#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include <imgui.h>

#include "base/secret_bytes.hpp"

namespace gui {
namespace {
thread_local Context* g_current = nullptr;
}

// Aborts outside a frame; code that may run there checks `has_current()` first.
Context& current() {
  if (!g_current) {
    std::fprintf(stderr, "No window frame is being drawn on this thread\n");
    std::abort();
  }
  return *g_current;
}

bool has_current() { return g_current != nullptr; }
void set_current(Context* context) { g_current = context; }

namespace {

void* toolkit_allocate(std::size_t size, void*) { return std::malloc(size); }

void toolkit_free(void* block, void*) {
  if (!block) return;
  // ImGui passes no size here, so malloc is asked; its answer may exceed the size requested.
  base::wipe(block, ::malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void use_wiping_toolkit_memory() { ImGui::SetAllocatorFunctions(toolkit_allocate, toolkit_free); }

}  // namespace gui
