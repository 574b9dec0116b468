#pragma once
// The state of one plans page and the user requests its renderer returns. Kept in memory only.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "plans_state/plans_state.hpp"

namespace plans_view {

struct PlansUi {
  plans_state::PlansState state;
  // The completion note of an active plan or the reopen reason of a complete one; it belongs to
  // the page, not to one plan.
  std::string lifecycle_text;
  std::string waiver_text;
  // A plan another view asks the page to open; taken by the next draw.
  std::optional<std::string> select_request;
  // When the plans folder was last listed; none lists at the next frame.
  std::optional<base::MonoTime> last_refresh;
};

namespace action {
struct Select {
  std::string name;
};
struct Edit {};
struct Save {
  bool overwrite = false;
};
struct Cancel {};
struct Reload {};
struct Create {};
struct RequestDelete {
  std::string name;
};
struct CancelDelete {};
struct Delete {
  std::string name;
};
struct Refresh {};
struct DiscardOrphan {
  std::size_t position = 0;
};
struct Complete {
  std::string name;
};
struct Reopen {
  std::string name;
};
struct OpenTask {
  base::ManagedTaskId task;
};
}  // namespace action

using Action = std::variant<action::Select, action::Edit, action::Save, action::Cancel, action::Reload, action::Create,
                            action::RequestDelete, action::CancelDelete, action::Delete, action::Refresh,
                            action::DiscardOrphan, action::Complete, action::Reopen, action::OpenTask>;

}  // namespace plans_view
