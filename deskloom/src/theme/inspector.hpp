#pragma once
// The inspector kit: the region that holds an inspector body, with its dark ground.

#include <functional>

#include "theme/kit.hpp"

namespace theme::inspector {

// Runs `contents` in the parent's available rectangle over a vertical gradient from `ground` to
// #050505; the body takes the full width and the height its content used.
void bounded_content(Color ground, const std::function<void()>& contents);

}  // namespace theme::inspector
