#pragma once
// Test seam of `Child::signal`, whose kill cannot be made to fail from outside the process for a
// child of the caller's own: the next `times` calls (-1: every call) fail with EPERM, sending
// nothing, until cleared.

namespace base::process::signal_fault {

void inject(int times);
void clear();

}  // namespace base::process::signal_fault
