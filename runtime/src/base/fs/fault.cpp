/*
 * Keeps a mutex-guarded, process-wide list of planned failures, which take searches in arming
 * order for the first plan that applies to a step and path, using up its counters on the way.
 */
#include "base/fs/fault.hpp"

#include <mutex>
#include <vector>

namespace base::fs::fault {
namespace {

std::mutex& plans_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Plan>& plans() {
  static std::vector<Plan> list;
  return list;
}

}  // namespace

void inject(Plan plan) {
  std::lock_guard lock(plans_mutex());
  plans().push_back(std::move(plan));
}

void clear() {
  std::lock_guard lock(plans_mutex());
  plans().clear();
}

int take(Step step, std::string_view path) {
  std::function<void()> before;
  int error = 0;
  {
    std::lock_guard lock(plans_mutex());
    for (auto& plan : plans()) {
      if (plan.step != step || plan.times == 0) continue;
      if (!plan.path_contains.empty() && path.find(plan.path_contains) == std::string_view::npos) continue;
      // With skip 2 and times 1, two matching calls pass, the third fails and later ones pass. A
      // skipped call still goes on to the next plan.
      if (plan.skip > 0) {
        --plan.skip;
        continue;
      }
      // A negative count is never lowered, so that plan keeps applying until clear.
      if (plan.times > 0) --plan.times;
      // Copied, so the callback can run after unlocking even if clear has destroyed the plan.
      before = plan.before;
      error = plan.error;
      break;
    }
  }
  // Outside the lock: what the test does there may reach other steps.
  if (before) before();
  return error;
}

std::string_view step_name(Step step) {
  switch (step) {
    case Step::CreateFolder: return "create-folder";
    case Step::CreateTemp: return "create-temp";
    case Step::Write: return "write";
    case Step::Flush: return "flush";
    case Step::Rename: return "rename";
    case Step::OpenFolder: return "open-folder";
    case Step::FlushFolder: return "flush-folder";
    case Step::Read: return "read";
    case Step::Lock: return "lock";
    case Step::OpenChecked: return "open-checked";
  }
  return "unknown";
}

}  // namespace base::fs::fault
