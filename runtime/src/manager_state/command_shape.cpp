// The shape check of a manager command: sizes and emptiness of its texts and lists, read from the
// command alone.

#include <algorithm>
#include <string_view>

#include "base/text.hpp"
#include "manager_state/command.hpp"
#include "plans/names.hpp"

namespace manager {
namespace {

// Shared by the text checks of several operations; it does not say which field was refused.
constexpr std::string_view field_sentence = "Manager command contains an empty or oversized field";

// At most `limit` bytes (measured before anything is scanned) and at least one character that is
// not Unicode white space. The text is judged as stored, never trimmed.
bool bounded_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  // Steps by whole characters and stops at the first one that is not white space: two spaces and
  // an "a" pass at the third step, while an empty text never enters the loop and is refused. The
  // limit counts bytes, so 100 two-byte characters already fill a title's 200.
  for (std::size_t at = 0; at < text.size();) {
    const auto [character, length] = base::text::decode_at(text, at);
    if (!base::text::is_white_space(character)) return true;
    at += length;
  }
  return false;
}

base::Status refuse(std::string_view sentence) { return base::fail(std::string(sentence)); }

// One overload for each alternative of Operation, as std::visit requires; a new operation does not
// compile until it has a check here. Within an overload the first broken rule gives the sentence.
struct Check {
  base::Status operator()(const ManagerCommand::CreateTask& c) const {
    if (!bounded_text(c.title, 200) || !bounded_text(c.description, 65536) ||
        !bounded_text(c.acceptance_criteria, 65536))
      return refuse(field_sentence);
    // Counts only: 128 entries pass and 129 are refused, and repeated identifiers are not looked
    // for.
    if (c.dependencies.size() > 128) return refuse("Task contains more than 128 dependencies");
    return base::ok();
  }
  // Holds only identifiers and a revision, so there is no text or list to measure.
  base::Status operator()(const ManagerCommand::AssignTask&) const { return base::ok(); }
  base::Status operator()(const ManagerCommand::LaunchWorker& c) const {
    return bounded_text(c.display_name, 100) ? base::ok() : refuse(field_sentence);
  }
  base::Status operator()(const ManagerCommand::SendMessage& c) const {
    if (!bounded_text(c.text, 16384) || !bounded_text(c.causal_chain_id, 128)) return refuse(field_sentence);
    // A chain is stored as plain ASCII; any other text could never be kept with its message.
    if (!std::all_of(c.causal_chain_id.begin(), c.causal_chain_id.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
      return refuse("Peer message causal_chain_id must be plain ASCII");
    // A count of 8 still passes and 9 is refused. The reader lets through anything up to 255, so
    // this is where the bound is kept.
    if (c.hop_count > 8) return refuse("Peer message exceeded the maximum hop count of 8");
    return base::ok();
  }
  base::Status operator()(const ManagerCommand::SubmitResult& c) const {
    if (!bounded_text(c.summary, 65536)) return refuse(field_sentence);
    constexpr std::string_view evidence_sentence = "Result evidence exceeds bounded limits";
    if (c.evidence.size() > 128) return refuse(evidence_sentence);
    // Only upper bounds apply here: an empty label or reference passes, as does an empty evidence
    // list, unlike the summary, which must say something.
    for (const EvidenceReference& item : c.evidence)
      if (item.label.size() > 256 || item.reference.size() > 4096) return refuse(evidence_sentence);
    return base::ok();
  }
  base::Status operator()(const ManagerCommand::ReviewResult& c) const {
    return bounded_text(c.rationale, 16384) ? base::ok() : refuse(field_sentence);
  }
  base::Status operator()(const ManagerCommand::RequestHelp& c) const {
    return bounded_text(c.reason, 16384) ? base::ok() : refuse(field_sentence);
  }
  base::Status operator()(const ManagerCommand::CancelTask& c) const {
    return bounded_text(c.reason, 16384) ? base::ok() : refuse(field_sentence);
  }
  base::Status operator()(const ManagerCommand::AmendTask& c) const {
    if (!bounded_text(c.reason, 2000)) return refuse(field_sentence);
    // A text that is given must say something, so an amendment cannot blank a field; a text that
    // is none is skipped here and counted below.
    if (c.description && !bounded_text(*c.description, 65536)) return refuse(field_sentence);
    if (c.acceptance_criteria && !bounded_text(*c.acceptance_criteria, 65536)) return refuse(field_sentence);
    if (!c.description && !c.acceptance_criteria) return refuse("Task amendment must request at least one field change");
    return base::ok();
  }
  base::Status operator()(const ManagerCommand::TaskLifecycle& c) const {
    return bounded_text(c.reason, 2000) ? base::ok() : refuse(field_sentence);
  }
  base::Status operator()(const ManagerCommand::PlanLink& c) const {
    if (auto name = plans::validate_name(c.name); !name) return base::fail(std::move(name.error()));
    // The content revision must be exactly 16 bytes, whatever the characters are. Zero is the
    // metadata revision's default, so a command that never set it is refused.
    if (c.expected_content_revision.size() != 16 || c.expected_metadata_revision == 0)
      return refuse("Plan link command requires content and metadata revisions");
    return base::ok();
  }
  base::Status operator()(const ManagerCommand::PlanStatus& c) const {
    if (auto name = plans::validate_name(c.name); !name) return base::fail(std::move(name.error()));
    // The note and the reason may be empty; only their upper bounds are checked, in bytes.
    if (c.expected_content_revision.size() != 16 || c.expected_metadata_revision == 0 || c.note.size() > 4000 ||
        c.reason.size() > 2000 || c.waivers.size() > 1000)
      return refuse("Plan status command exceeds field or revision bounds");
    return base::ok();
  }
};

}  // namespace

base::Status ManagerCommand::validate_shape() const { return std::visit(Check{}, operation); }

}  // namespace manager
