/*
 * Models a workspace's registration at the discovery service: the stored binding, its states and
 * issues, and the error that operations on it report. The state decides which optional fields must
 * be present, and validate_for enforces that pairing. Errors carry a kind plus the detail that
 * some kinds need for their text.
 */
#pragma once
// How a local workspace offered to the user's other devices is bound to its identity at the
// discovery service. The settings layer carries bindings along and marks duplicates at load.

#include <cstdint>
#include <optional>
#include <string>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "base/result.hpp"

namespace storage {

// The remote workspace identity as text.
using RemoteWorkspaceBindingId = std::string;

// A pending binding has no registration yet, while Published and Unpublished both require one. The
// last two states require an issue instead.
enum class RemoteBindingState : std::uint8_t {
  RegistrationPending,
  Published,
  Unpublished,
  Conflict,
  RecoveryRequired,
};

// In a valid binding an issue is present exactly when the state is Conflict or RecoveryRequired.
enum class RemoteBindingIssue : std::uint8_t {
  AmbiguousResponse,
  ConflictingRegistration,
  ConflictingCompletion,
  DuplicateRemoteWorkspace,
  LocalIdentityMismatch,
};

// A value type: the kind drives the message, and the two factories fill in the detail that their
// kinds print.
class RemoteBindingError {
 public:
  enum class Kind : std::uint8_t {
    InvalidIdentifier,
    LocalWorkspaceMissing,
    BindingMissing,
    RevisionConflict,
    InvalidTransition,
    RevisionExhausted,
    InvalidMetadata,
  };

  // The argument is the word placed in the message: "device" gives "invalid device identifier".
  static RemoteBindingError invalid_identifier(std::string kind_of_identifier) {
    RemoteBindingError error(Kind::InvalidIdentifier);
    error.identifier_kind_ = std::move(kind_of_identifier);
    return error;
  }
  // Takes the revision that is actually current, so a caller can read it back; 7 gives a message
  // ending in "(current 7)".
  static RemoteBindingError revision_conflict(std::uint64_t current) {
    RemoteBindingError error(Kind::RevisionConflict);
    error.current_revision_ = current;
    return error;
  }
  // Leaves both details at their defaults, so InvalidIdentifier and RevisionConflict should come
  // from the factories above.
  explicit RemoteBindingError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // Meaningful for RevisionConflict only; other kinds leave it at 0.
  std::uint64_t current_revision() const { return current_revision_; }
  // The display form, shown to the user unchanged.
  std::string text() const;

  // Includes the details: conflicts at revisions 3 and 4 are unequal.
  bool operator==(const RemoteBindingError&) const = default;

 private:
  Kind kind_;
  std::string identifier_kind_;
  std::uint64_t current_revision_ = 0;
};

// The initializers describe a pending registration at local revision 1, with no issue. Such a
// binding passes validate_for once local_workspace_id names the workspace it is filed under.
struct RemoteWorkspaceBinding {
  base::WorkspaceId local_workspace_id;
  std::string operation_id;
  std::string installation_id;
  std::string host_device_id;
  std::string product_principal_ref;
  // Set and cleared together with registration_revision; one without the other is invalid.
  std::optional<RemoteWorkspaceBindingId> remote_workspace_id;
  // Never 0 when present.
  std::optional<std::uint64_t> registration_revision;
  // At least 1; raised by one whenever the settings layer changes the binding.
  std::uint64_t local_revision = 1;
  // Changing the state usually means changing issue too: going from Conflict to Published requires
  // clearing it.
  RemoteBindingState state = RemoteBindingState::RegistrationPending;
  std::optional<RemoteBindingIssue> issue;

  bool operator==(const RemoteWorkspaceBinding&) const = default;

  // Consistent for the workspace it is filed under; fails with InvalidMetadata.
  base::Expected<void, RemoteBindingError> validate_for(base::WorkspaceId workspace) const;
};

inline constexpr std::size_t max_remote_bindings = 128;

// States are stored by these names, not by number, so enumerators can be reordered, but a changed
// string no longer matches saved files. A new state needs an entry here and a case in
// validate_for.
inline auto json_enum(base::json::tag<RemoteBindingState>) {
  return base::json::enumeration<RemoteBindingState>({{RemoteBindingState::RegistrationPending, "registration_pending"},
                                                      {RemoteBindingState::Published, "published"},
                                                      {RemoteBindingState::Unpublished, "unpublished"},
                                                      {RemoteBindingState::Conflict, "conflict"},
                                                      {RemoteBindingState::RecoveryRequired, "recovery_required"}})
      .named("RemoteBindingState");
}

// Stored by name as well, so the strings belong to the saved format.
inline auto json_enum(base::json::tag<RemoteBindingIssue>) {
  return base::json::enumeration<RemoteBindingIssue>(
             {{RemoteBindingIssue::AmbiguousResponse, "ambiguous_response"},
              {RemoteBindingIssue::ConflictingRegistration, "conflicting_registration"},
              {RemoteBindingIssue::ConflictingCompletion, "conflicting_completion"},
              {RemoteBindingIssue::DuplicateRemoteWorkspace, "duplicate_remote_workspace"},
              {RemoteBindingIssue::LocalIdentityMismatch, "local_identity_mismatch"}})
      .named("RemoteBindingIssue");
}

inline auto json_record(base::json::tag<RemoteWorkspaceBinding>) {
  using base::json::field;
  using B = RemoteWorkspaceBinding;
  // Only local_revision is marked or_default; its initializer of 1 meets the rule that it is never
  // 0.
  return base::json::record<B>(field("local_workspace_id", &B::local_workspace_id),
                               field("operation_id", &B::operation_id),
                               field("installation_id", &B::installation_id),
                               field("host_device_id", &B::host_device_id),
                               field("product_principal_ref", &B::product_principal_ref),
                               field("remote_workspace_id", &B::remote_workspace_id),
                               field("registration_revision", &B::registration_revision),
                               field("local_revision", &B::local_revision).or_default(),
                               field("state", &B::state), field("issue", &B::issue))
      .named("RemoteWorkspaceBinding");
}

}  // namespace storage

// Stands outside the namespace and names the type in full; remote_binding.cpp holds the matching
// definition.
BASE_JSON_DECLARED_CODEC(storage::RemoteWorkspaceBinding);
