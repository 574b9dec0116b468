// Task fields moved into plan files and back, the journal line that ties a plan to the task it
// came from, and the recovery of plans whose move was never recorded.

#include "manager_runtime/field_moves.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager_runtime/managers.hpp"
#include "plans/plans.hpp"

namespace manager_runtime {

namespace {

// read_pinned_plan takes the first two as its refusals: drift is seen in the first slice, a change
// in a later one or in the assembled text.
constexpr std::string_view drifted_pin = "Pinned plan revision drifted; re-link explicitly before re-inlining";
constexpr std::string_view changed_pin = "Pinned plan changed during re-inline; no task mutation was applied";
constexpr std::string_view no_header = "Pinned field plan has no Deskloom journal header";
constexpr std::string_view invalid_header = "Pinned field plan has an invalid Deskloom journal header";

// A fixed ASCII set, so the answer does not depend on the locale, and a char with a negative value
// is simply not a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads back the word that field_journal_line wrote with display_name. The two spellings must stay
// equal, or probe_orphan drops the plan as having no field.
std::optional<manager::TaskField> journal_field(std::string_view word) {
  if (word == "Description") return manager::TaskField::Description;
  if (word == "AcceptanceCriteria") return manager::TaskField::AcceptanceCriteria;
  return std::nullopt;
}

// Answers a reference into the task itself, so a caller that needs the value after an edit must
// copy it first.
const std::optional<manager::PlanFieldReference>& reference_of(const manager::ManagedTask& task,
                                                               manager::TaskField field) {
  return field == manager::TaskField::Description ? task.description_ref : task.acceptance_criteria_ref;
}

// Some task of any workspace refers to a plan of this name from either field.
bool referenced(const manager::ManagerSnapshot& state, std::string_view name) {
  // Only names are compared, so a plan that shares its name with one linked in another workspace
  // counts as referenced: it is neither offered as an orphan nor removed as one.
  return std::any_of(state.tasks.begin(), state.tasks.end(), [&](const manager::ManagedTask& task) {
    return (task.description_ref && task.description_ref->name == name) ||
           (task.acceptance_criteria_ref && task.acceptance_criteria_ref->name == name);
  });
}

// Without a newline find answers npos, and substr then gives the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string field_journal_line(base::ManagedTaskId task, std::uint64_t revision, manager::TaskField field,
                               std::string_view body) {
  // Length and digest cover the body alone, neither this line nor the newline the caller puts
  // after it. The length is in bytes: a body of "Fix it" gives content_bytes=6.
  return fmt::format("{}task={} revision={} field={} content_bytes={} content_digest={}{}", journal_prefix,
                     task.value, revision, manager::display_name(field), body.size(),
                     manager::ManagerSnapshot::fnv64(body), journal_suffix);
}

bool is_field_journal(std::string_view line) {
  // The suffix must be the very end of the line, so a trailing "\r" makes this false; probe_orphan
  // strips one before asking.
  return line.size() >= journal_prefix.size() && line.starts_with(journal_prefix) && line.ends_with(journal_suffix);
}

// The key should include its "=", since it is matched as a mere prefix of a word. The answer is a
// view into the line and lives no longer than it. A key with nothing after it gives an empty view,
// not none, which journal_number then refuses.
std::optional<std::string_view> journal_token(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    if (!word.empty() && word.starts_with(key)) return word.substr(key.size());
    at = end;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> journal_number(std::string_view text) {
  // from_chars takes no "+", so one is removed here; "+7" reads as 7, while "++7" fails the digit
  // check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of is true for an empty range, so emptiness needs its own test.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one more than 64 bits hold, and
  // from_chars reports it as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<std::string> validate_field_journal(std::string_view plan, base::ManagedTaskId task,
                                                 std::uint64_t task_revision, manager::TaskField field,
                                                 std::uint64_t body_bytes, std::string_view body_digest) {
  const std::size_t feed = plan.find('\n');
  // field_journal_line's caller writes a newline even before an empty body, so a plan without one
  // was not left whole by a move.
  if (feed == std::string_view::npos) return base::fail(std::string(no_header));
  const std::string_view header = plan.substr(0, feed);
  if (!is_field_journal(header)) return base::fail(std::string(invalid_header));
  const auto task_word = journal_token(header, "task=");
  const auto revision_word = journal_token(header, "revision=");
  const auto field_word = journal_token(header, "field=");
  const auto bytes_word = journal_token(header, "content_bytes=");
  const auto digest_word = journal_token(header, "content_digest=");
  const std::optional<std::uint64_t> bytes = bytes_word ? journal_number(*bytes_word) : std::nullopt;
  constexpr std::string_view not_durable = "Pinned field plan journal does not match its durable provenance";
  // Task and revision are compared as text with the form that was written. A header saying "+7" or
  // "07" for task 7 is refused here, though journal_number would read both as 7.
  if (!task_word || *task_word != std::to_string(task.value) || !revision_word ||
      *revision_word != std::to_string(task_revision) || !field_word || *field_word != manager::display_name(field))
    return base::fail(std::string(not_durable));
  // The body is checked against its own header first, so that an edited body says so; the header
  // is then checked against what was recorded when the field moved.
  const std::string_view body = plan.substr(feed + 1);
  if (!bytes || !digest_word || body.size() != *bytes || manager::ManagerSnapshot::fnv64(body) != *digest_word)
    return base::fail("Pinned field plan body does not match its journal");
  // Past the check above both optionals hold a value. A body and header edited together agree with
  // each other and get that far, so this comparison with the recorded size and digest is what
  // refuses them.
  if (bytes != body_bytes || *digest_word != body_digest) return base::fail(std::string(not_durable));
  return std::string(body);
}

// Decides from the header alone: the head is usually cut off inside the body, so the declared size
// and digest are carried along unchecked. relink_field_move_orphan and remove_field_move_orphan
// test them against the whole file.
std::optional<FieldMoveOrphan> probe_orphan(base::WorkspaceId workspace, std::string name, std::string_view revision,
                                            std::uint64_t total_bytes, std::string_view head) {
  std::string_view line = first_line(head);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_field_journal(line)) return std::nullopt;
  // and_then joins a missing word and a malformed one into the same empty optional, so the single
  // test below covers both.
  const auto task = journal_token(line, "task=").and_then(journal_number);
  const auto task_revision = journal_token(line, "revision=").and_then(journal_number);
  const auto content_bytes = journal_token(line, "content_bytes=").and_then(journal_number);
  const auto field = journal_token(line, "field=").and_then(journal_field);
  const auto digest = journal_token(line, "content_digest=");
  if (!task || !task_revision || !content_bytes || !field || !digest) return std::nullopt;
  std::string excerpt;
  // The 4 skips "-->" and its newline. The head ends at a byte count and may split a multi-byte
  // character, hence the lossy conversion before characters are counted.
  if (const std::size_t close = head.find("-->\n"); close != std::string_view::npos)
    excerpt = std::string(base::text::first_chars(base::text::to_utf8_lossy(head.substr(close + 4)),
                                                  field_excerpt_chars));
  return FieldMoveOrphan{workspace,      std::move(name),      base::ManagedTaskId(*task), *task_revision, *field,
                         std::string(revision), total_bytes, std::move(excerpt), *content_bytes,
                         std::string(*digest)};
}

base::Result<std::string> read_pinned_plan(std::string_view folder, std::string_view name,
                                           std::string_view revision, std::uint64_t total_bytes,
                                           std::string_view drifted, std::string_view changed) {
  std::string text;
  std::uint64_t offset = 0;
  // With 70000 bytes and full slices the reads start at 0, 32768 and 65536. The file may be
  // rewritten between two reads, so revision and size are compared again for each slice.
  for (bool first = true;; first = false) {
    auto chunk = plans::read(folder, name, offset, plan_read_chunk);
    if (!chunk) return base::fail(std::move(chunk.error()));
    const bool same = chunk->revision == revision && chunk->total_bytes == total_bytes;
    if (first && !same) return base::fail(std::string(drifted));
    // A slice that starts elsewhere than asked would leave a gap or an overlap in the text.
    if (!same || chunk->offset != offset) return base::fail(std::string(changed));
    text += chunk->content;
    // A read that reports no progress ends the loop rather than repeating for ever; the text is
    // then too short and fails the size check below.
    if (chunk->eof || chunk->next_offset <= offset || chunk->next_offset >= total_bytes) break;
    offset = chunk->next_offset;
  }
  // A plan's revision is the fnv64 of its whole text, so the assembled slices can be checked
  // against the pin itself.
  if (text.size() != total_bytes || manager::ManagerSnapshot::fnv64(text) != revision)
    return base::fail(std::string(changed));
  return text;
}

base::Result<std::string> Managers::move_task_field_to_plan(const std::string& folder, const manager::Actor& actor,
                                                            base::ManagedTaskId task_id,
                                                            std::uint64_t expected_revision,
                                                            manager::TaskField field, std::string_view title) {
  // All checks on the task come before the write, so a stale or repeated request leaves no plan
  // file behind. The engine is given the same expected revision again when the reference is
  // recorded.
  const manager::ManagedTask* task = state().find_task(task_id);
  if (!task) return base::fail("Task not found");
  if (task->revision != expected_revision) return base::fail("Task revision changed; nothing was written");
  if (reference_of(*task, field)) return base::fail("Task field is already a plan reference");
  auto name = plans::slug(title);
  if (!name) return base::fail(std::move(name.error()));
  const std::string body = field == manager::TaskField::Description ? task->description : task->acceptance_criteria;
  // The journal names the revision the task had before the move, which is also what the reference
  // keeps as its source revision; re-inlining compares the two.
  const std::string text = field_journal_line(task_id, expected_revision, field, body) + "\n" + body;

  // No expected revision is passed, so this asks for a new plan. Any answer but Created is refused
  // as a taken name, and the task is never linked to a plan that was there before.
  auto written = plans::write(folder, *name, text, std::nullopt);
  if (!written) return base::fail(std::move(written.error()));
  const auto* created = std::get_if<plans::Created>(&*written);
  if (!created) return base::failf("A plan named {} already exists; supply its expected_revision to replace it", *name);

  // The size here is that of the whole file, journal line and newline included, because
  // read_pinned_plan compares it with the file. The body's own length stands only in the journal.
  manager::PlanFieldReference reference{*name, created->revision, expected_revision, text.size(),
                                        std::string(base::text::first_chars(body, field_excerpt_chars))};
  auto recorded = edit([&](manager::ManagerEngine& engine) {
    return engine.set_task_field_reference(actor, task_id, expected_revision, field, std::move(reference));
  });
  // The file is already on disk and is not deleted here, so the error says an effect may exist.
  // Its journal line lets detect_field_move_orphans find it later.
  if (!recorded)
    return base::failf(
        "uncertain, effect may exist: plan file {} was created but task state was not admitted; startup orphan "
        "recovery will offer it: {}",
        *name, recorded.error());
  return fmt::format("Moved task field to plans/{}.md at revision {}", *name, created->revision);
}

base::Result<std::string> Managers::reinline_task_field(const std::string& folder, const manager::Actor& actor,
                                                        base::ManagedTaskId task_id, std::uint64_t expected_revision,
                                                        manager::TaskField field) {
  const manager::ManagedTask* task = state().find_task(task_id);
  if (!task) return base::fail("Task not found");
  if (task->revision != expected_revision) return base::fail("Task revision changed");
  if (!reference_of(*task, field)) return base::fail("Task field is not a plan reference");
  // Copied rather than bound, as the name is still needed for the answer after the edit has
  // changed the task.
  const manager::PlanFieldReference reference = *reference_of(*task, field);

  auto text = read_pinned_plan(folder, reference.name, reference.revision, reference.total_bytes, drifted_pin,
                               changed_pin);
  if (!text) return base::fail(std::move(text.error()));
  // A source revision of 0 means none was recorded. It is then taken from the journal, so the
  // later revision check compares the header with itself; the pinned digest has already fixed the
  // text that the header belongs to.
  std::uint64_t source = reference.source_task_revision;
  if (source == 0) {
    if (text->empty()) return base::fail(std::string(no_header));
    const std::string_view header = first_line(*text);
    if (!is_field_journal(header)) return base::fail(std::string(invalid_header));
    const auto revision = journal_token(header, "revision=").and_then(journal_number);
    if (!revision) return base::fail("Pinned field plan journal has no source task revision");
    source = *revision;
  }
  // Size and digest are computed from the very text being checked, so the last comparison in
  // validate_field_journal cannot fail here. What remains tested is the body against its header,
  // and the header's task, revision and field. A missing newline gives an empty body and is
  // refused there.
  const std::size_t feed = text->find('\n');
  const std::string_view body = feed == std::string::npos ? std::string_view() : std::string_view(*text).substr(feed + 1);
  auto checked = validate_field_journal(*text, task_id, source, field, body.size(),
                                        manager::ManagerSnapshot::fnv64(body));
  if (!checked) return base::fail(std::move(checked.error()));

  // The checked value is the body without its journal line, so the line never enters the task. The
  // plan file is left in place.
  auto kept = edit([&](manager::ManagerEngine& engine) {
    return engine.reinline_task_field(actor, task_id, expected_revision, field, std::move(*checked));
  });
  if (!kept) return base::fail(std::move(kept.error()));
  return fmt::format("Re-inlined {} from pinned plan {}", manager::display_name(field), reference.name);
}

void Managers::detect_field_move_orphans(const std::vector<std::pair<base::WorkspaceId, std::string>>& workspaces) {
  // The list is rebuilt on each call, so orphans linked or deleted since the last scan drop out.
  orphans_.clear();
  const manager::ManagerSnapshot& snapshot = state();
  for (const auto& [workspace, folder] : workspaces) {
    auto listing = plans::list_hashed(folder);
    // A folder that cannot be listed, or a plan that cannot be read, is passed over so that the
    // others are still scanned.
    if (!listing) continue;
    for (const plans::Entry& entry : listing->entries) {
      if (referenced(snapshot, entry.name)) continue;
      auto head = plans::read(folder, entry.name, 0, orphan_probe_bytes);
      if (!head) continue;
      // Revision and size describe the whole file even though only its head was read; they become
      // the pin for a later re-link or removal.
      if (auto orphan = probe_orphan(workspace, entry.name, head->revision, head->total_bytes, head->content))
        orphans_.push_back(std::move(*orphan));
    }
  }
}

base::Status Managers::relink_field_move_orphan(const std::string& folder, const manager::Actor& actor,
                                                const FieldMoveOrphan& orphan) {
  // The header is not parsed again: text that still has the scanned revision and size carries the
  // same journal line as at the scan.
  auto text = read_pinned_plan(folder, orphan.name, orphan.plan_revision, orphan.total_bytes,
                               "Orphan plan changed; rescan before re-linking",
                               "Orphan plan changed during re-link; nothing was linked");
  if (!text) return base::fail(std::move(text.error()));
  const std::size_t feed = text->find('\n');
  if (feed == std::string::npos) return base::fail("Orphan journal body missing");
  const std::string_view body = std::string_view(*text).substr(feed + 1);
  if (body.size() != orphan.content_bytes || manager::ManagerSnapshot::fnv64(body) != orphan.content_digest)
    return base::fail("Orphan journal body does not match its size/digest");
  manager::PlanFieldReference reference{orphan.name, orphan.plan_revision, orphan.task_revision, orphan.total_bytes,
                                        orphan.excerpt};
  // The revision from the journal is also the one expected of the task, so the link is asked for
  // against the task as it stood when the field was moved.
  auto kept = edit([&](manager::ManagerEngine& engine) {
    return engine.set_task_field_reference(actor, orphan.task_id, orphan.task_revision, orphan.field,
                                           std::move(reference));
  });
  if (!kept) return kept;
  // Name and workspace together identify an entry, as two folders may hold plans of one name. The
  // orphan passed in must not be an element of this list, since erasing shifts elements while the
  // test still reads it.
  std::erase_if(orphans_, [&](const FieldMoveOrphan& o) {
    return o.workspace_id == orphan.workspace_id && o.name == orphan.name;
  });
  return {};
}

base::Status Managers::remove_field_move_orphan(const std::string& folder, base::WorkspaceId workspace,
                                                const FieldMoveOrphan& orphan) {
  if (orphan.workspace_id != workspace) return base::fail("Orphan belongs to another workspace");
  // The list may be older than the tasks: a plan linked since the scan must not be deleted, so the
  // current state is asked.
  if (referenced(state(), orphan.name)) return base::fail("Plan is now linked to a task; stale orphan removal refused");
  auto text = read_pinned_plan(folder, orphan.name, orphan.plan_revision, orphan.total_bytes, drifted_pin,
                               changed_pin);
  if (!text) return base::fail(std::move(text.error()));
  // Unlike in reinline_task_field, size and digest come from the scan and not from this text, so
  // each comparison counts. Only a plan whose body still fits its journal is deleted.
  auto checked = validate_field_journal(*text, orphan.task_id, orphan.task_revision, orphan.field,
                                        orphan.content_bytes, orphan.content_digest);
  if (!checked) return base::fail(std::move(checked.error()));
  // The entry goes only after the file has, so a failed deletion leaves the orphan listed and can
  // be tried again.
  if (auto deleted = plans::delete_plan(folder, orphan.name); !deleted) return deleted;
  std::erase_if(orphans_, [&](const FieldMoveOrphan& o) { return o.workspace_id == workspace && o.name == orphan.name; });
  return {};
}

}  // namespace manager_runtime
