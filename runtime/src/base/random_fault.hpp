#pragma once
// Test seam of the random source (base::fill_random), which cannot be made to fail from outside
// the process: the next `times` calls (-1: every call) fail with EIO until cleared.

namespace base::random_fault {

void inject(int times);
void clear();

}  // namespace base::random_fault
