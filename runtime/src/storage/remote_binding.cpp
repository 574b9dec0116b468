/*
 * Turns binding errors into display text, checks that a binding is consistent, and compiles its
 * codec. The check reads the binding and changes nothing.
 */
#include "storage/remote_binding.hpp"

#include <fmt/format.h>

namespace storage {

std::string RemoteBindingError::text() const {
  switch (kind_) {
    case Kind::InvalidIdentifier: return fmt::format("invalid {} identifier", identifier_kind_);
    case Kind::LocalWorkspaceMissing: return "local workspace does not exist";
    case Kind::BindingMissing: return "remote workspace binding does not exist";
    case Kind::RevisionConflict: return fmt::format("remote binding revision conflict (current {})", current_revision_);
    case Kind::InvalidTransition: return "remote binding state transition is invalid";
    case Kind::RevisionExhausted: return "remote binding revision is exhausted";
    case Kind::InvalidMetadata: return "remote binding metadata is invalid";
  }
  // Reached only for a value outside the enumerators, which then reads like InvalidMetadata.
  return "remote binding metadata is invalid";
}

base::Expected<void, RemoteBindingError> RemoteWorkspaceBinding::validate_for(base::WorkspaceId workspace) const {
  const auto invalid = std::unexpected(RemoteBindingError(RemoteBindingError::Kind::InvalidMetadata));
  // A binding filed under another workspace fails even when it is otherwise consistent.
  if (workspace.is_none() || local_workspace_id != workspace || local_revision == 0) return invalid;
  if (registration_revision && *registration_revision == 0) return invalid;
  // The remote identity and its revision come together or not at all, so the cases below need to
  // test only the revision.
  if (remote_workspace_id.has_value() != registration_revision.has_value()) return invalid;
  switch (state) {
    case RemoteBindingState::RegistrationPending:
      if (registration_revision || issue) return invalid;
      break;
    case RemoteBindingState::Published:
    case RemoteBindingState::Unpublished:
      if (!registration_revision || issue) return invalid;
      break;
    case RemoteBindingState::Conflict:
    case RemoteBindingState::RecoveryRequired:
      // These two states need an issue but accept a binding with or without a registration.
      if (!issue) return invalid;
      break;
  }
  return {};
}

}  // namespace storage

BASE_JSON_DEFINE_CODEC(storage::RemoteWorkspaceBinding)
