/*
 * Defines the discovery journal's JSON form, the rules its contents must meet, and its way to and
 * from disk. Reading goes from load through from_bytes to validate, and yields a journal only when
 * each step passes; a missing file is not a failure but an empty result. Saving goes through
 * save_cas, which loads the file again to compare revisions, raises the revision, validates and
 * hands over to atomic_write_json. The json_record and json_enum functions serve both directions,
 * so a change to one of them changes what existing files mean.
 */
#include "workspace_discovery_persistence/journal.hpp"

#include <set>

#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "base/json/scan.hpp"
#include "base/text.hpp"

namespace workspace_discovery_persistence {

using base::json::field;

// These strings are what files on disk hold, so a changed spelling makes existing journals
// unreadable.
inline auto json_enum(base::json::tag<WorkspaceDesiredState>) {
  return base::json::enumeration<WorkspaceDesiredState>(
             {{WorkspaceDesiredState::Present, "present"}, {WorkspaceDesiredState::Absent, "absent"}})
      .object_form();
}

inline auto json_enum(base::json::tag<CachedPresence>) {
  return base::json::enumeration<CachedPresence>({{CachedPresence::Online, "online"},
                                                  {CachedPresence::Offline, "offline"},
                                                  {CachedPresence::Revoked, "revoked"}})
      .object_form();
}

// The record can also be read as an array, where position decides the field. New fields therefore
// belong at the end, and reordering changes the meaning of stored arrays.
inline auto json_record(base::json::tag<EnrollmentIntent>) {
  using R = EnrollmentIntent;
  return base::json::record<R>(field("operation_id", &R::operation_id), field("host_incarnation", &R::host_incarnation),
                               field("registration_id", &R::registration_id),
                               field("registration_revision", &R::registration_revision),
                               field("availability_enabled", &R::availability_enabled),
                               field("policy_revision", &R::policy_revision))
      .named("EnrollmentIntent")
      .positional();
}

inline auto json_record(base::json::tag<AvailabilityPolicyIntent>) {
  using R = AvailabilityPolicyIntent;
  return base::json::record<R>(field("operation_id", &R::operation_id),
                               field("expected_policy_revision", &R::expected_policy_revision),
                               field("enabled", &R::enabled))
      .named("AvailabilityPolicyIntent")
      .positional();
}

// A document without "started" still reads, with the member's default in its place; the other
// fields marked this way below follow the same rule.
inline auto json_record(base::json::tag<PresenceIntent>) {
  using R = PresenceIntent;
  return base::json::record<R>(field("host_incarnation", &R::host_incarnation), field("connection_id", &R::connection_id),
                               field("device_revision", &R::device_revision), field("started", &R::started).or_default())
      .named("PresenceIntent")
      .positional();
}

inline auto json_record(base::json::tag<CachedWorkspace>) {
  using R = CachedWorkspace;
  return base::json::record<R>(field("row_key", &R::row_key), field("display_name", &R::display_name),
                               field("presence", &R::presence))
      .named("CachedWorkspace")
      .positional();
}

inline auto json_record(base::json::tag<CachedDevice>) {
  using R = CachedDevice;
  return base::json::record<R>(field("row_key", &R::row_key), field("display_name", &R::display_name),
                               field("is_this_computer", &R::is_this_computer), field("presence", &R::presence),
                               field("workspaces", &R::workspaces))
      .named("CachedDevice")
      .positional();
}

inline auto json_record(base::json::tag<DirectoryCache>) {
  using R = DirectoryCache;
  return base::json::record<R>(field("confirmed_at_epoch_seconds", &R::confirmed_at_epoch_seconds),
                               field("devices", &R::devices))
      .named("DirectoryCache")
      .positional();
}

// An earlier operation of a workspace, held in the pending list of its WorkspaceIntent. It has no
// confirmed revision and no list of its own; those exist once per workspace.
inline auto json_record(base::json::tag<WorkspaceOperationIntent>) {
  using R = WorkspaceOperationIntent;
  return base::json::record<R>(field("operation_id", &R::operation_id), field("display_name", &R::display_name),
                               field("desired_state", &R::desired_state), field("local_revision", &R::local_revision),
                               field("remote_workspace_id", &R::remote_workspace_id),
                               field("registration_revision", &R::registration_revision),
                               field("registration_state_checked", &R::registration_state_checked).or_default())
      .named("WorkspaceOperationIntent")
      .positional();
}

// The top-level operation fields describe the newest operation, and the pending list the ones
// before it; valid_workspace enforces that order by local_revision.
inline auto json_record(base::json::tag<WorkspaceIntent>) {
  using R = WorkspaceIntent;
  return base::json::record<R>(field("operation_id", &R::operation_id), field("display_name", &R::display_name),
                               field("desired_state", &R::desired_state), field("local_revision", &R::local_revision),
                               field("confirmed_local_revision", &R::confirmed_local_revision),
                               field("remote_workspace_id", &R::remote_workspace_id),
                               field("registration_revision", &R::registration_revision),
                               field("pending_operations", &R::pending_operations).or_default(),
                               field("registration_state_checked", &R::registration_state_checked).or_default())
      .named("WorkspaceIntent")
      .positional();
}

// JSON object keys are text while a workspace id is a number, so a key that does not convert fails
// the read with this sentence. from_bytes drops the sentence and reports InvalidJournal.
inline auto json_record(base::json::tag<AccountJournal>) {
  using R = AccountJournal;
  return base::json::record<R>(field("availability_enabled", &R::availability_enabled).or_default(),
                               field("availability_operations", &R::availability_operations).or_default(),
                               field("enrollment", &R::enrollment),
                               field("workspaces", &R::workspaces).or_default().key_sentence("invalid workspace key"),
                               field("presence", &R::presence), field("directory_cache", &R::directory_cache))
      .named("AccountJournal")
      .positional();
}

// The version is read like any other field and judged only in validate, so a document of another
// version must first fit this shape to get that far; either way it is refused as InvalidJournal.
inline auto json_record(base::json::tag<DiscoveryJournal>) {
  using R = DiscoveryJournal;
  return base::json::record<R>(field("version", &R::version), field("revision", &R::revision),
                               field("installation_id", &R::installation_id),
                               field("accounts", &R::accounts).or_default())
      .named("DiscoveryJournal")
      .positional();
}

std::string_view persistence_error_name(PersistenceError error) {
  switch (error) {
    case PersistenceError::Unavailable: return "Unavailable";
    case PersistenceError::Backend: return "Backend";
    case PersistenceError::Conflict: return "Conflict";
    case PersistenceError::InvalidJournal: return "InvalidJournal";
    case PersistenceError::Invalid: return "Invalid";
    case PersistenceError::Io: return "Io";
  }
  return "Invalid";
}

// Only ASCII letters, digits and "-", ".", ":", "_" pass, compared by value so that the locale
// plays no part. The device identity uses the same rule for its scheme, so widening it here widens
// it there.
bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > max_identifier_bytes) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The size limit counts bytes, not characters. Trimming must change nothing: "Desk" passes, "Desk
// " is refused because 4 bytes remain of 5, and text of blanks alone is refused too.
bool is_display_name(std::string_view text) {
  return !text.empty() && text.size() <= max_display_bytes && base::text::is_valid_utf8(text) &&
         base::text::trim(text).size() == text.size();
}

// Gives two hex digits per byte. validate accepts account keys of 64 digits only, so a binding
// must have 32 bytes for its key to pass.
std::string account_key(const AccountBinding& binding) { return base::to_hex(std::span<const std::uint8_t>(binding)); }

// Joins the word, a hyphen and 32 hex digits from 16 random bytes; "installation" gives 45
// characters. When the random source fails the result is empty, which is_identifier refuses, so
// such an identifier cannot enter a saved journal.
std::string random_identifier(std::string_view word) {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::fill_random(bytes)) return {};
  std::string out(word);
  out += '-';
  out += base::to_hex(std::span<const std::uint8_t>(bytes));
  return out;
}

// Does not report a failed random source: the installation id is then empty, and save_cas refuses
// the journal when it validates.
DiscoveryJournal DiscoveryJournal::fresh() {
  DiscoveryJournal journal;
  journal.installation_id = random_identifier("installation");
  return journal;
}

namespace {

bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool valid_enrollment(const EnrollmentIntent& e) {
  if (!is_identifier(e.operation_id) || !is_identifier(e.host_incarnation)) return false;
  if (e.registration_id && !is_identifier(*e.registration_id)) return false;
  // Comparing an empty optional with 0 gives false, so an absent revision passes here and only a
  // present zero is refused.
  if (e.registration_revision == 0u || e.policy_revision == 0u) return false;
  // The service's answer is recorded whole or not at all. An intent still waiting has 0 of the
  // four values and an answered one has 4; an id and a revision without the other two count 2 and
  // are refused.
  const int answered = e.registration_id.has_value() + e.registration_revision.has_value() +
                       e.availability_enabled.has_value() + e.policy_revision.has_value();
  return answered == 0 || answered == 4;
}

bool valid_availability_operations(const std::vector<AvailabilityPolicyIntent>& operations) {
  if (operations.size() > max_availability_operations) return false;
  // Holds views into the operations, which stay unchanged during the call. The insert reports
  // false for an id already seen, and that is how duplicates are found.
  std::set<std::string_view> seen;
  for (const auto& op : operations) {
    if (!is_identifier(op.operation_id) || !seen.insert(op.operation_id).second) return false;
    if (op.expected_policy_revision == 0) return false;
  }
  return true;
}

// An empty optional differs from 0, so an absent revision is accepted. The id and the revision are
// judged apart: one may be present without the other.
bool valid_registration(const std::optional<std::string>& remote, const std::optional<std::uint64_t>& revision) {
  return (!remote || is_identifier(*remote)) && revision != 0u;
}

bool valid_workspace(std::uint64_t id, const WorkspaceIntent& w) {
  if (id == 0 || !is_identifier(w.operation_id) || !is_display_name(w.display_name) || w.local_revision == 0)
    return false;
  // A confirmation can reach the newest revision but not pass it: with local_revision 5, a
  // confirmed 5 is accepted and 6 is refused.
  if (w.confirmed_local_revision && (*w.confirmed_local_revision == 0 || *w.confirmed_local_revision > w.local_revision))
    return false;
  if (!valid_registration(w.remote_workspace_id, w.registration_revision)) return false;
  if (w.pending_operations.size() > max_pending_operations) return false;
  std::set<std::string_view> seen;
  std::uint64_t previous = 0;
  for (const auto& op : w.pending_operations) {
    if (!is_identifier(op.operation_id) || !seen.insert(op.operation_id).second) return false;
    if (!is_display_name(op.display_name)) return false;
    // Pending revisions rise strictly and stay below the workspace's own. With local_revision 5,
    // the list 2, 4 passes, while 4, 4 fails on the second entry and 2, 5 fails on the 5. Since
    // previous starts at 0, a pending revision of 0 is refused as well.
    if (op.local_revision <= previous || op.local_revision >= w.local_revision) return false;
    previous = op.local_revision;
    if (!valid_registration(op.remote_workspace_id, op.registration_revision)) return false;
  }
  // The newest operation must not share its id with a pending one, or the two could not be told
  // apart by id.
  return !seen.contains(w.operation_id);
}

bool valid_presence(const PresenceIntent& p) {
  return is_identifier(p.host_incarnation) && is_identifier(p.connection_id) && p.device_revision != 0;
}

}  // namespace

// Judges sizes, keys and names, but not presence or the time of confirmation. The failure is
// Invalid, not InvalidJournal, and validate passes it on unchanged.
PersistenceStatus validate_directory_cache(const std::vector<CachedDevice>& devices) {
  if (devices.size() > max_cached_devices) return persistence_failure(PersistenceError::Invalid);
  std::set<std::string_view> device_keys;
  for (const auto& device : devices) {
    if (!is_identifier(device.row_key) || !device_keys.insert(device.row_key).second ||
        !is_display_name(device.display_name) || device.workspaces.size() > max_cached_workspaces)
      return persistence_failure(PersistenceError::Invalid);
    // Made anew for each device, so a workspace key must be unique within its device only; two
    // devices may both list the same key.
    std::set<std::string_view> workspace_keys;
    for (const auto& workspace : device.workspaces) {
      if (!is_identifier(workspace.row_key) || !workspace_keys.insert(workspace.row_key).second ||
          !is_display_name(workspace.display_name))
        return persistence_failure(PersistenceError::Invalid);
    }
  }
  return {};
}

// Stops at the first broken rule and does not say which one it was. The revision is not judged
// here; save_cas takes care of it.
PersistenceStatus DiscoveryJournal::validate() const {
  const auto invalid = persistence_failure(PersistenceError::InvalidJournal);
  if (version != 1 || !is_identifier(installation_id) || accounts.size() > max_accounts) return invalid;
  for (const auto& [key, account] : accounts) {
    if (!is_hex_key(key) || account.workspaces.size() > max_workspace_intents) return invalid;
    if (account.enrollment && !valid_enrollment(*account.enrollment)) return invalid;
    if (!valid_availability_operations(account.availability_operations)) return invalid;
    for (const auto& [id, workspace] : account.workspaces)
      if (!valid_workspace(id, workspace)) return invalid;
    if (account.presence && !valid_presence(*account.presence)) return invalid;
    if (account.directory_cache) {
      if (auto cache = validate_directory_cache(account.directory_cache->devices); !cache) return cache;
    }
  }
  return {};
}

PersistenceResult<DiscoveryJournal> DiscoveryJournal::from_bytes(std::string_view bytes) {
  // load has already bounded its read, but this function can also be handed bytes directly, so the
  // limit is checked again before any scanning.
  if (bytes.size() > journal_max_bytes) return persistence_failure(PersistenceError::InvalidJournal);
  // A key given twice refuses the document, except in the two maps whose later entry wins: the
  // strict scan judges that, and the parse that follows keeps the later entries.
  if (base::json::scan::diagnose(bytes, base::json::default_max_depth, false, "accounts", "workspaces"))
    return persistence_failure(PersistenceError::InvalidJournal);
  base::json::ReadLimits limits;
  limits.peer_text = true;
  auto doc = base::json::parse(bytes, limits);
  if (!doc) return persistence_failure(PersistenceError::InvalidJournal);
  auto journal = base::json::from_value<DiscoveryJournal>(*doc);
  if (!journal) return persistence_failure(PersistenceError::InvalidJournal);
  // Reading and validating are separate steps: the codec proves only the shape, so a journal with
  // a zero revision in an enrollment parses well and is refused here.
  if (auto valid = journal->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*journal);
}

PersistenceResult<std::optional<DiscoveryJournal>> DiscoveryJournal::load(const std::filesystem::path& path) {
  auto bytes = base::fs::read_bounded(path, journal_max_bytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      // A missing file is the normal first run and yields an empty optional. The other kinds stay
      // failures, so a caller does not mistake an unreadable journal for an absent one and start
      // afresh over it.
      case base::fs::ReadFailureKind::NotFound: return std::optional<DiscoveryJournal>{};
      case base::fs::ReadFailureKind::TooLarge: return persistence_failure(PersistenceError::InvalidJournal);
      case base::fs::ReadFailureKind::Other: return persistence_failure(PersistenceError::Io);
    }
  }
  auto journal = from_bytes(*bytes);
  if (!journal) return std::unexpected(journal.error());
  return std::optional<DiscoveryJournal>(std::move(*journal));
}

base::Result<std::string> DiscoveryJournal::to_pretty() const { return base::json::to_pretty(*this); }

// Refused means the path or the journal cannot be written as given, Io that the file system
// failed; save_cas turns them into Invalid and Io. Everything that can refuse the content runs
// before write_atomic, so a refused journal leaves the existing file untouched.
base::Expected<void, AtomicWriteError> atomic_write_json(const std::filesystem::path& path,
                                                         const DiscoveryJournal& journal) {
  const auto refused = std::unexpected<AtomicWriteError>(AtomicWriteError::Refused);
  // A bare file name such as "journal.json" has no parent path and is refused; the folder must be
  // part of the path.
  if (!path.has_parent_path()) return refused;
  if (!base::fs::create_folders(path.parent_path())) return std::unexpected<AtomicWriteError>(AtomicWriteError::Io);
  // Kept between saves: growing a fresh mebibyte on every save costs more than writing into it.
  thread_local std::string text;
  text.clear();
  // clear keeps the capacity, so one oversized journal would otherwise hold its memory for the
  // life of the thread. Swapping with an empty string releases it at the next save.
  if (text.capacity() > 2 * journal_max_bytes) std::string().swap(text);
  if (!base::json::append_pretty(text, journal)) return refused;
  // Uses the same bound as load, so that a file this program writes is not one it then refuses to
  // read for its size.
  if (text.size() > journal_max_bytes) return refused;
  if (!base::fs::write_atomic(path, text)) return std::unexpected<AtomicWriteError>(AtomicWriteError::Io);
  return {};
}

// Saves only if both this object and the file are still at the expected revision. On success the
// object carries the new revision, which is the expected value for the next save; on failure it
// keeps the old one.
PersistenceStatus DiscoveryJournal::save_cas(const std::filesystem::path& path, std::uint64_t expected) {
  if (revision != expected) return persistence_failure(PersistenceError::Conflict);
  auto on_disk = load(path);
  if (!on_disk) return std::unexpected(on_disk.error());
  // A missing file counts as revision 0. A first save with expected 0 writes revision 1; expecting
  // 3 when the file is gone or already at 4 is a Conflict.
  if (*on_disk ? (*on_disk)->revision != expected : expected != 0) return persistence_failure(PersistenceError::Conflict);
  // Adding 1 to the largest value would wrap to 0, the revision that stands for no file.
  if (expected == UINT64_MAX) return persistence_failure(PersistenceError::Invalid);
  // Raised before writing because the journal serializes its own member, so the file must already
  // carry the new number.
  revision = expected + 1;
  // Undoes the raise on each later failure. Without it a retry with the same expected revision
  // would fail the first check with Conflict although nothing was saved.
  auto put_back = [&](PersistenceError error) {
    revision = expected;
    return persistence_failure(error);
  };
  if (auto valid = validate(); !valid) return put_back(valid.error());
  if (auto written = atomic_write_json(path, *this); !written)
    return put_back(written.error() == AtomicWriteError::Refused ? PersistenceError::Invalid : PersistenceError::Io);
  return {};
}

}  // namespace workspace_discovery_persistence
