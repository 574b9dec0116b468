#pragma once
// The discovery journal "workspace-discovery.json": what the discovery worker asked the service to
// do for each signed-in account and what the service confirmed, plus the account's directory as
// last read. Only the worker thread reads and writes it. Every change request carries an operation
// identifier that is recorded here before the request is sent, so a retry after a crash or a lost
// reply is the same request, and a confirmation is recorded only while it names the operation that
// is still current.
//
// The file is read whole (at most 1 MiB), checked whole, and saved whole with a compare-and-set on
// its "revision": a save succeeds only when the file still holds the revision that was loaded, so
// a second process working in the same profile is noticed instead of overwritten. An invalid file
// is refused and left as it is; it is never repaired or deleted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace workspace_discovery_persistence {

inline constexpr std::string_view journal_file_name = "workspace-discovery.json";
inline constexpr std::size_t journal_max_bytes = 1048576;
inline constexpr std::size_t max_accounts = 16;
inline constexpr std::size_t max_availability_operations = 8;
inline constexpr std::size_t max_workspace_intents = 128;
inline constexpr std::size_t max_pending_operations = 8;
inline constexpr std::size_t max_cached_devices = 128;
inline constexpr std::size_t max_cached_workspaces = 128;
inline constexpr std::size_t max_identifier_bytes = 160;
inline constexpr std::size_t max_display_bytes = 160;

// The failure of every journal operation and of the device identity store, coded 0 to 5 in this
// order; the first two come only from the identity store.
enum class PersistenceError : std::uint8_t { Unavailable, Backend, Conflict, InvalidJournal, Invalid, Io };

std::string_view persistence_error_name(PersistenceError error);

template <class T>
using PersistenceResult = base::Expected<T, PersistenceError>;
using PersistenceStatus = PersistenceResult<void>;

inline std::unexpected<PersistenceError> persistence_failure(PersistenceError error) {
  return std::unexpected<PersistenceError>(error);
}

// 1 to 160 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_identifier(std::string_view text);
// 1 to 160 bytes of UTF-8 without Unicode white space at either end.
bool is_display_name(std::string_view text);

using AccountBinding = std::array<std::uint8_t, 32>;
// 64 lower-case hexadecimal digits, first byte first.
std::string account_key(const AccountBinding& binding);

// The word, "-" and 32 lower-case hexadecimal digits of 16 random bytes; empty when the system's
// random source gives nothing (callers refuse an empty identifier).
std::string random_identifier(std::string_view word);

enum class WorkspaceDesiredState { Present, Absent };
enum class CachedPresence { Online, Offline, Revoked };

struct EnrollmentIntent {
  std::string operation_id;
  std::string host_incarnation;
  // The service's answer: all four present once confirmed, all absent while in flight.
  std::optional<std::string> registration_id;
  std::optional<std::uint64_t> registration_revision;
  std::optional<bool> availability_enabled;
  std::optional<std::uint64_t> policy_revision;

  bool confirmed() const { return registration_id.has_value(); }
};

struct AvailabilityPolicyIntent {
  std::string operation_id;
  std::uint64_t expected_policy_revision = 0;
  bool enabled = false;
};

struct PresenceIntent {
  std::string host_incarnation;
  std::string connection_id;
  std::uint64_t device_revision = 0;
  bool started = false;
};

struct CachedWorkspace {
  std::string row_key;
  std::string display_name;
  CachedPresence presence = CachedPresence::Offline;
};

struct CachedDevice {
  std::string row_key;
  std::string display_name;
  bool is_this_computer = false;
  CachedPresence presence = CachedPresence::Offline;
  std::vector<CachedWorkspace> workspaces;
};

struct DirectoryCache {
  std::uint64_t confirmed_at_epoch_seconds = 0;
  std::vector<CachedDevice> devices;
};

// One earlier desired state of a workspace still waiting for the service.
struct WorkspaceOperationIntent {
  std::string operation_id;
  std::string display_name;
  WorkspaceDesiredState desired_state = WorkspaceDesiredState::Present;
  std::uint64_t local_revision = 0;
  std::optional<std::string> remote_workspace_id;
  std::optional<std::uint64_t> registration_revision;
  bool registration_state_checked = false;
};

struct WorkspaceIntent {
  std::string operation_id;
  std::string display_name;
  WorkspaceDesiredState desired_state = WorkspaceDesiredState::Present;
  std::uint64_t local_revision = 1;
  std::optional<std::uint64_t> confirmed_local_revision;
  std::optional<std::string> remote_workspace_id;
  std::optional<std::uint64_t> registration_revision;
  std::vector<WorkspaceOperationIntent> pending_operations;
  bool registration_state_checked = false;

  bool confirmed() const { return confirmed_local_revision == local_revision; }
};

struct AccountJournal {
  bool availability_enabled = false;
  std::vector<AvailabilityPolicyIntent> availability_operations;
  std::optional<EnrollmentIntent> enrollment;
  // By local workspace identifier.
  std::map<std::uint64_t, WorkspaceIntent> workspaces;
  std::optional<PresenceIntent> presence;
  std::optional<DirectoryCache> directory_cache;
};

// A local workspace offered to the account's other devices.
struct LocalWorkspace {
  std::uint64_t id = 0;
  std::string display_name;
};

// Whole-file outcome of writing a document with atomic_write_json.
enum class AtomicWriteError : std::uint8_t { Refused, Io };

struct DiscoveryJournal {
  std::uint32_t version = 1;
  std::uint64_t revision = 0;
  std::string installation_id;
  // By account key.
  std::map<std::string, AccountJournal> accounts;

  // A journal never saved: version 1, revision 0, a new installation identifier, no accounts.
  static DiscoveryJournal fresh();

  // --- the file ---
  // None when the file does not exist; InvalidJournal for an oversized, unreadable or invalid file;
  // Io for any other failure to read it.
  static PersistenceResult<std::optional<DiscoveryJournal>> load(const std::filesystem::path& path);
  // Reads the file's bytes and checks the journal; the loader and the fuzz target share it.
  static PersistenceResult<DiscoveryJournal> from_bytes(std::string_view bytes);
  // The whole-journal check, run after every load and before every save.
  PersistenceStatus validate() const;
  // Saves when the journal and the file both hold `expected` (no file counts as 0): the revision
  // becomes expected + 1. On any failure the revision is `expected` again and the file unchanged.
  PersistenceStatus save_cas(const std::filesystem::path& path, std::uint64_t expected);
  // The written form: indented JSON, keys in record order, absent values as null.
  base::Result<std::string> to_pretty() const;

  // --- accounts ---
  const AccountJournal* account(const AccountBinding& binding) const;
  PersistenceResult<AccountJournal*> ensure_account(const AccountBinding& binding);

  // --- enrolment ---
  const EnrollmentIntent* enrollment(const AccountBinding& binding) const;
  PersistenceResult<EnrollmentIntent> ensure_enrollment_intent(const AccountBinding& binding,
                                                               std::string_view operation_id,
                                                               std::string_view host_incarnation);
  PersistenceStatus complete_enrollment(const AccountBinding& binding, std::string_view operation_id,
                                        std::string_view registration_id, std::uint64_t registration_revision,
                                        bool availability_enabled, std::uint64_t policy_revision);

  // --- presence ---
  const PresenceIntent* presence(const AccountBinding& binding) const;
  PersistenceResult<PresenceIntent> ensure_presence_intent(const AccountBinding& binding,
                                                           std::string_view host_incarnation,
                                                           std::string_view connection_id,
                                                           std::uint64_t device_revision);
  PersistenceStatus confirm_presence_started(const AccountBinding& binding, std::string_view host_incarnation,
                                             std::string_view connection_id);
  PersistenceStatus clear_presence(const AccountBinding& binding);

  // --- directory cache ---
  const DirectoryCache* directory_cache(const AccountBinding& binding) const;
  PersistenceStatus replace_directory_cache(const AccountBinding& binding, DirectoryCache cache);
  PersistenceStatus clear_directory_cache(const AccountBinding& binding);

  // --- workspaces ---
  std::vector<std::pair<std::uint64_t, WorkspaceIntent>> workspace_intents(const AccountBinding& binding) const;
  // Brings the intents in line with the local list; true when anything changed. The checks of the
  // list and of the queues' room refuse before anything changes.
  PersistenceResult<bool> reconcile_membership(const AccountBinding& binding, const std::vector<LocalWorkspace>& local);
  std::optional<WorkspaceOperationIntent> next_workspace_operation(const AccountBinding& binding,
                                                                   std::uint64_t workspace_id) const;
  PersistenceStatus complete_workspace(const AccountBinding& binding, std::uint64_t workspace_id,
                                       std::string_view operation_id, std::string_view remote_workspace_id,
                                       std::uint64_t registration_revision);
  PersistenceStatus recover_workspace_registration(
      const AccountBinding& binding, std::uint64_t workspace_id, std::string_view operation_id,
      const std::optional<std::pair<std::string, std::uint64_t>>& found);

  // --- availability ---
  bool availability_enabled(const AccountBinding& binding) const;
  PersistenceResult<bool> ensure_availability_policy_intent(const AccountBinding& binding, bool requested,
                                                            std::string_view operation_id);
  std::optional<AvailabilityPolicyIntent> next_availability_policy_operation(const AccountBinding& binding) const;
  PersistenceStatus complete_availability_policy(const AccountBinding& binding, std::string_view operation_id,
                                                 bool enabled, std::uint64_t policy_revision);
  PersistenceResult<bool> confirm_policy_disabled_workspaces(const AccountBinding& binding);
};

// The directory cache check (Invalid on failure): device and workspace counts, identifier row keys
// unique in their list, display names.
PersistenceStatus validate_directory_cache(const std::vector<CachedDevice>& devices);

WorkspaceOperationIntent operation_from_intent(const WorkspaceIntent& intent);

// The atomic JSON write of a stored document: folders, pretty text within 1 MiB, a temporary
// sibling (owner-only), flush, rename, folder flush. Refused: no parent folder, a text that cannot
// be written or is too long; Io: any file operation.
base::Expected<void, AtomicWriteError> atomic_write_json(const std::filesystem::path& path,
                                                         const DiscoveryJournal& journal);

}  // namespace workspace_discovery_persistence
