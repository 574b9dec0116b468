#pragma once
// What the plan views need of the manager host: the current plan index, the workspace's tasks
// with their plan links, and the two transactions. The manager host implements it; until there
// is one, `NoManagerHost` stands for a host without an open store: plan files work, lifecycle
// changes are refused.

#include <functional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "plans_index/plans_index.hpp"

namespace plans_view {

// One manager task as the plan views see it.
struct TaskView {
  base::ManagedTaskId id;
  std::string title;
  std::string state;       // the state's name as shown: "AwaitingReview"
  std::string state_json;  // its JSON form: "awaiting_review"
  bool done = false;       // the task is in its Done state
  std::vector<plans_index::PlanLink> plan_links;
};

// The refusal of both transactions while the host cannot take a change.
inline constexpr std::string_view not_ready_sentence = "Wait for saving, or resolve the manager storage error";

class ManagerHost {
 public:
  using IndexChange = std::function<base::Status(plans_index::PlanIndex&)>;

  virtual ~ManagerHost() = default;
  // The index of the current manager state.
  virtual const plans_index::PlanIndex& plan_index() const = 0;
  // The tasks of one workspace, in the manager state's order, whatever their state.
  virtual std::vector<TaskView> tasks(base::WorkspaceId workspace) const = 0;
  // True when the store is open, no save is in flight and no storage error is set: then
  // neither transaction refuses with `not_ready_sentence`.
  virtual bool edit_ready() const = 0;
  // Applies one change of the index inside a transaction: the whole state is validated and
  // put back as it was on any refusal; a success is committed by the host's next tick.
  virtual base::Status edit(const IndexChange& change) = 0;
  // Executes a "plan_status" command as the user; the engine's success sentence, or its
  // refusal with the state put back.
  virtual base::Result<std::string> command(const plans_index::PlanStatusCommand& command) = 0;
};

// No manager host yet: an empty index, no tasks, and both transactions refused.
class NoManagerHost final : public ManagerHost {
 public:
  const plans_index::PlanIndex& plan_index() const override { return index_; }
  std::vector<TaskView> tasks(base::WorkspaceId) const override { return {}; }
  bool edit_ready() const override { return false; }
  base::Status edit(const IndexChange&) override { return base::fail(std::string(not_ready_sentence)); }
  base::Result<std::string> command(const plans_index::PlanStatusCommand&) override {
    return base::fail(std::string(not_ready_sentence));
  }

 private:
  plans_index::PlanIndex index_;
};

}  // namespace plans_view
