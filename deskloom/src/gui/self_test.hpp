#pragma once
// The process-wide self-test pass flag: set by the frame loop when a running self-test has
// passed, read by the entry point after the window has closed.

namespace gui {
void set_self_test_passed();
bool self_test_passed();
}  // namespace gui
