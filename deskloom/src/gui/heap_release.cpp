/*
 * Disarms the pending release, then has glibc return unused heap pages.
 */
#include "gui/heap_release.hpp"

#include <malloc.h>

namespace gui {

void HeapRelease::release() {
  deadline_.reset();
  malloc_trim(0);
}

}  // namespace gui
