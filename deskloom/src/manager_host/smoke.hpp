#pragma once
// The "--manager-smoke" self-test's fixture: two managers and one task in the first workspace's
// first room, held read-only, and the check that the managers' page shows them.

#include "base/result.hpp"
#include "manager_runtime/managers.hpp"
#include "storage/settings.hpp"

namespace manager_host {

// The fixture's manager state for `workspace` (none: there is no workspace), or why not.
base::Result<manager::ManagerSnapshot> smoke_fixture(const storage::Workspace* workspace);
// The task stands in "todo" and the last frame of the managers' page listed both roles.
bool smoke_passed(const storage::Settings& settings, const manager_runtime::Managers& managers);

}  // namespace manager_host
