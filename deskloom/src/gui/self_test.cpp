/*
 * An atomic flag, false until set, which nothing here sets back.
 */
#include "gui/self_test.hpp"

#include <atomic>

namespace gui {
namespace {
std::atomic<bool> g_passed{false};
}
void set_self_test_passed() { g_passed.store(true); }
bool self_test_passed() { return g_passed.load(); }
}  // namespace gui
