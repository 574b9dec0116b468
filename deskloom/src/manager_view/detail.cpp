// The task detail: its brief, prerequisites, linked plans, progress and journals, result, review,
// cancellations and amendments, and every action a person takes on one task.

#include "manager_view/detail.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "manager_view/draw.hpp"
#include "plans_index/plans_index.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/panels.hpp"

namespace manager_view {

namespace {

using S = ManagedTaskState;
using manager::TaskStepState;

// Wall-clock seconds since the Unix epoch, used to stamp the amend and reopen commands. A system
// clock set before 1970 gives a negative count, which would wrap to a huge unsigned number, so it
// is clamped to 0.
std::uint64_t detail_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// A step state has two colours because it is drawn in two places: chip is for a single step's row
// in step_mark_chip, count is for the tallies beside the progress rail.
struct StepLook {
  std::string_view word;
  theme::Color chip;
  theme::Color count;
};
// Indexed by the numeric value of TaskStepState, and that same number is also cast to
// theme::StepGlyph. The rows and both enums must therefore keep one order; reordering any of them
// pairs words with the wrong marks. Skipped is the one row whose two colours differ: amber on a
// step, slate in a tally.
constexpr StepLook step_looks[5] = {
    {"not started", draw::GREY, draw::GREY},
    {"in progress", draw::CYAN, draw::CYAN},
    {"done", draw::GREEN, draw::GREEN},
    {"failed", draw::ROSE, draw::ROSE},
    {"skipped", draw::AMBER, draw::SLATE},
};

// Reserves a 12 by 12 cell in the layout and paints the glyph over it. The cursor position has to
// be read before Dummy, because Dummy moves the cursor past the cell.
void mark(theme::StepGlyph glyph, theme::Color colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, 12));
  theme::paint_step_mark(ImGui::GetWindowDrawList(), ImRect(at, ImVec2(at.x + 12, at.y + 12)), glyph, colour);
}

// How a result's origin is presented. The accept text becomes the label of the review button in
// actions(), so the person accepting sees what kind of result it is. The views hold no text of
// their own; provenance() fills them from string literals, which outlive any use.
struct Provenance {
  std::string_view title;
  theme::Color colour;
  std::string_view glyph, chip, accept, explanation;
};
// Tests for the two origins that can be told apart and lets everything else fall through to the
// legacy wording, so a result without a recognised origin is never shown as an attested
// submission.
Provenance provenance(const manager::TaskResult& result) {
  if (std::holds_alternative<manager::AssigneeSubmitted>(result.provenance)) {
    return {"assignee-submitted result", theme::rgb(0xE23EE0), "✔", "submission authorship attested",
            "Accept submitted result",
            "The current assignee invoked the fenced submit operation. This attests authorship only; claims and "
            "evidence remain unverified until review."};
  }
  if (std::holds_alternative<manager::SessionHarvested>(result.provenance)) {
    return {"session-harvested narration", draw::AMBER, "!", "not an assignee submission", "Accept harvested narration",
            "Deskloom preserved the final assignment-session narration after the turn ended. The assignee did not "
            "invoke submit, so the plan/journal submit contract was not attested."};
  }
  return {"legacy result — origin unknown", draw::AMBER, "!", "submission not attested", "Accept legacy result",
          "This result predates durable provenance. Deskloom cannot prove it came from the assignee submit path, so "
          "it is not presented as an attested submission."};
}

// How a plan link stands: none while the catalogue is still being read.
std::optional<plans_index::PlanLinkState> link_state(const BoardInputs& in, const plans_index::PlanLink& link) {
  // An empty optional means "not known yet", which is different from LinkMissing. Callers must
  // test for it before dereferencing; they draw "reading plans…" instead of giving a verdict on
  // the link.
  if (in.plans_loading || !in.plans) return std::nullopt;
  return plans_index::resolve_link(*in.projection.snapshot.plans_index, in.workspace.id, link,
                                   in.plans->revision(link.name));
}

// Rows are numbered from 1 for reading, so steps[0] appears as "1.". Shared by the current
// attempt's journal and the earlier ones, which is why it draws no heading.
void step_rows(const manager::TaskStepJournal& journal) {
  for (std::size_t i = 0; i < journal.steps.size(); ++i) {
    draw::text(fmt::format("{}.", i + 1), draw::GREY, 11.0f);
    ImGui::SameLine();
    step_mark_chip(journal.steps[i].state);
    draw::same_line_text(journal.steps[i].label, draw::TEXT);
  }
}

// Works down from the general to the particular: the task state, the step totals, the
// implementation plan, the current attempt's journal, then the journals of earlier attempts. The
// totals and the current journal are looked up separately, so either part copes with having
// nothing to show.
void progress_section(TaskDetails& d, const BoardInputs& in, const ManagedTask& task) {
  const manager::ManagerSnapshot& snapshot = in.projection.snapshot;
  const StateLook& l = look(task.state);
  draw::rule("progress", draw::CYAN);
  draw::text(fmt::format("State {} ({}) on attempt {}.", l.label, bucket_labels[l.bucket], task.attempt));
  const std::optional<manager::TaskStepProgress> progress = snapshot.task_step_progress(task.id);
  if (!progress) {
    draw::text("No step journal was declared for this attempt, so there is no step progress to report. This is not "
               "the same as no steps being done.",
               draw::GREY);
  } else {
    const std::uint64_t done = progress->done, all = progress->total;
    // A declared journal with no steps must not count as finished. With 3 of 3 done the rail is
    // green with a check; with 2 of 3, or 0 of 0, it stays cyan with the play glyph.
    const bool complete = all > 0 && done == all;
    const theme::Color colour = complete ? draw::GREEN : draw::CYAN;
    // The rail's id includes the attempt number, so a new attempt does not reuse the id of the one
    // before. The fraction is forced to 0 when there are no steps, which avoids dividing zero by
    // zero.
    theme::progress_rail(fmt::format("progress-{}", task.attempt), colour,
                         all == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(all));
    mark(complete ? theme::StepGlyph::Check : theme::StepGlyph::Play, colour);
    draw::same_line_text(fmt::format("{} of {} steps done", done, all), draw::TEXT);
    // Steps not yet started have no tally. With five steps, two done, one failed and two
    // untouched, the line reads "2 of 5 steps done" and "1 failed", and the reader infers the
    // rest.
    const std::pair<std::uint64_t, TaskStepState> others[] = {{progress->in_progress, TaskStepState::InProgress},
                                                               {progress->failed, TaskStepState::Failed},
                                                               {progress->skipped, TaskStepState::Skipped}};
    for (const auto& [count, state] : others) {
      if (count == 0) continue;
      // Indexed without a range check because the state comes from the fixed list just above, not
      // from stored data; step_mark_chip, which takes any state, does check.
      const StepLook& s = step_looks[static_cast<std::size_t>(state)];
      ImGui::SameLine();
      mark(static_cast<theme::StepGlyph>(state), s.count);
      // The glyph is painted straight to the draw list and carries no text, so it is entered in
      // last_frame() by hand under its word and colour.
      last_frame().texts.push_back({fmt::format("mark {}", s.word), s.count});
      draw::same_line_text(fmt::format("{} {}", count, s.word), draw::SOFT);
    }
  }
  // The first ImplementationSpec link in list order is the one reported here. Any further ones
  // still appear under linked plans. The pointer refers into task.plan_links and is used only
  // within this call.
  const plans_index::PlanLink* implemented = nullptr;
  for (const plans_index::PlanLink& link : task.plan_links) {
    if (link.role == plans_index::PlanLinkRole::ImplementationSpec) {
      implemented = &link;
      break;
    }
  }
  if (implemented) {
    const auto state = link_state(in, *implemented);
    // The empty case has to come first, since the branches after it dereference state.
    if (!state) draw::chip("…", "reading plans…", draw::GREY);
    else if (std::holds_alternative<plans_index::LinkCurrent>(*state)) draw::chip("✔", "current", draw::GREEN);
    else if (const auto* drifted = std::get_if<plans_index::LinkDrifted>(&*state)) {
      draw::chip("≠", fmt::format("drifted from its pinned revision · now {}",
                                  revision_prefix(drifted->current_content_revision)),
                 draw::AMBER);
    } else draw::chip("✖", "missing from the workspace", draw::ROSE);
    draw::same_line_text(fmt::format("plan: {}", implemented->name), draw::TEXT);
    draw::same_line_text(fmt::format("pinned {}", revision_prefix(implemented->pinned_content_revision)), draw::GREY,
                         draw::SMALL);
    ImGui::SameLine();
    // linked_plans draws buttons with this same label on the same page. ImGui derives a widget's
    // identity from its label and id stack, so without this scope the buttons would collide.
    ImGui::PushID("implemented plan");
    if (draw::button("Open plan")) d.open_plan = implemented->name;
    ImGui::PopID();
  } else {
    draw::text("No implementation plan is linked to this task.", draw::AMBER);
  }
  // Asks for the journal of this exact attempt. A null answer skips the whole block, including the
  // uncertainty warning below, so that an older attempt's steps are not mistaken for current ones.
  if (const manager::TaskStepJournal* journal = snapshot.task_step_journal(task.id, task.attempt)) {
    ImGui::Dummy(ImVec2(0, 4));
    step_rows(*journal);
    draw::small(fmt::format("declared by agent {} at task revision {} · {}", journal->reported_by.value,
                            journal->declared_task_revision,
                            journal->claims_verified ? "claims verified by review" : "worker-reported, unverified"));
    if (task.state == S::Uncertain) {
      // One step in progress is enough to choose the stronger warning, because its effects may or
      // may not have happened. Without one, the text says only that the extent of the work is
      // unknown.
      const bool in_progress = std::any_of(journal->steps.begin(), journal->steps.end(), [](const manager::TaskStep& s) {
        return s.state == TaskStepState::InProgress;
      });
      draw::text(in_progress
                     ? "This attempt ended without a durable outcome while a step was in progress. That step's true "
                       "state is unknown, and no later step should be read as started; a successor must verify "
                       "effects rather than continue."
                     : "This attempt ended without a durable outcome. How far it got is unknown; nothing here should "
                       "be read as partial completion.",
                 draw::AMBER);
    }
  }
  // Earlier attempts, oldest first.
  for (const manager::TaskStepJournal& journal : snapshot.task_step_journals) {
    // The comparison is strict, so the current attempt's journal, already drawn above, is not
    // repeated. On attempt 3, the journals of attempts 1 and 2 pass.
    if (journal.task_id != task.id || journal.attempt >= task.attempt) continue;
    ImGui::PushID(static_cast<int>(journal.attempt));
    if (draw::section(fmt::format("Attempt {} journal (earlier attempt)", journal.attempt).c_str())) {
      draw::small("A previous attempt's record. It is not current progress and no part of it carries over.");
      step_rows(journal);
    }
    ImGui::PopID();
  }
}

// Declared ahead so that body can come first and be read in page order. The definitions below must
// stay in this same unnamed namespace and keep matching signatures.
void linked_plans(TaskDetails& d, const BoardInputs& in, const ManagedTask& task, std::string& sentence);
void records(const ManagedTask& task);
void actions(TaskDetails& d, const BoardInputs& in, const ManagedTask& task,
             std::span<const manager::AgentRecord> agents, std::string& sentence);

// The page of one task, top to bottom.
void body(TaskDetails& d, const BoardInputs& in, const ManagedTask& task, std::span<const manager::AgentRecord> agents,
          std::string& sentence) {
  ManagerUi& ui = d.ui;
  const StateLook& l = look(task.state);
  if (task.is_legacy_launch_prompt()) {
    draw::text("Legacy launch prompt. Cancel if obsolete, or edit its acceptance criteria to make it a concrete task. "
               "Automatic handoff is disabled.");
  }
  const theme::Response back = theme::ghost("← board", draw::CYAN, true, true);
  last_frame().controls.push_back({"← board", back.rect, true, ""});
  // Only the selection is cleared. The rest of the page is still drawn in this call from task,
  // which does not depend on the selection.
  if (back.clicked) ui.selected_task.reset();
  ImGui::SameLine();
  draw::chip(l.glyph, l.label, l.colour);
  draw::next_text(fmt::format("lane: {}", bucket_labels[l.bucket]), draw::GREY, draw::SMALL);
  draw::next_text(fmt::format("attempt {} · revision {}", task.attempt, task.revision), draw::GREY, draw::SMALL);
  draw::strong(task.title, 18.0f);
  progress_section(d, in, task);

  draw::rule("brief", draw::BLUE);
  // A field kept in a plan file is shown as its pinned name, revision, size and excerpt rather
  // than in full. Acceptance criteria follow the same split below, and the two fields can be in
  // different modes.
  if (task.description_ref) {
    draw::text(fmt::format("Instructions: pinned plan {} @ {} ({} bytes)", task.description_ref->name,
                           revision_prefix(task.description_ref->revision), task.description_ref->total_bytes));
    draw::small(task.description_ref->excerpt);
  } else {
    draw::text(task.description);
  }
  if (task.acceptance_criteria_ref) {
    draw::small(fmt::format("Acceptance: pinned plan {} @ {} ({} bytes)", task.acceptance_criteria_ref->name,
                            revision_prefix(task.acceptance_criteria_ref->revision),
                            task.acceptance_criteria_ref->total_bytes));
  } else {
    draw::small(fmt::format("Accept when: {}", task.acceptance_criteria));
  }
  // size() counts bytes, not characters, so accented letters and symbols in UTF-8 use up more than
  // one each. The figure 65536 is only displayed here; nothing in this function enforces it.
  draw::small(fmt::format("Inline bytes: instructions {} / {} · acceptance {} / {}", task.description.size(), 65536,
                          task.acceptance_criteria.size(), 65536));
  if (task.parent_task_id) {
    // A parent that is not in the projection is left out without a word, whereas an absent
    // prerequisite below is reported, because it bears on whether the task can go ahead.
    if (const ManagedTask* parent = in.projection.task(*task.parent_task_id)) {
      draw::small(fmt::format("Parent objective: {}", parent->title));
    }
  }

  if (!task.dependencies.empty()) {
    draw::rule("prerequisites", draw::VIOLET);
    for (base::ManagedTaskId dep : task.dependencies) {
      // Scopes the row by prerequisite id, since the "Open" buttons share one label and would
      // otherwise share one ImGui identity.
      ImGui::PushID(static_cast<int>(dep.value));
      const ManagedTask* pre = in.projection.task(dep);
      if (!pre) {
        draw::text(fmt::format("task {} is no longer present in this workspace", dep.value), draw::AMBER);
      } else {
        const StateLook& p = look(pre->state);
        draw::chip(p.glyph, p.label, p.colour);
        draw::same_line_text(pre->title, draw::TEXT);
        // Failed and Cancelled are singled out because waiting will not turn them into an accepted
        // result. A Done prerequisite gets no note, and any other state, AwaitingReview for
        // example, reads "not accepted yet".
        if (pre->state == S::Failed || pre->state == S::Cancelled) {
          draw::same_line_text("ended without acceptance — this task cannot proceed on it", draw::ROSE);
        } else if (pre->state != S::Done) {
          draw::same_line_text("not accepted yet", draw::AMBER);
        }
        ImGui::SameLine();
        if (draw::small_button("Open")) ui.selected_task = dep;
      }
      ImGui::PopID();
    }
  }

  linked_plans(d, in, task, sentence);
  records(task);
  actions(d, in, task, agents, sentence);
}

// The task's plans, each with how it stands, and the picker that links another.
void linked_plans(TaskDetails& d, const BoardInputs& in, const ManagedTask& task, std::string& sentence) {
  ManagerUi& ui = d.ui;
  const std::string& folder = in.workspace.directory;
  draw::rule("linked plans", draw::CYAN);
  if (task.plan_links.empty()) draw::small("No plan linked.");
  for (std::size_t i = 0; i < task.plan_links.size(); ++i) {
    const plans_index::PlanLink& link = task.plan_links[i];
    // The list index serves as the id, so two links to the same plan still get separate buttons.
    ImGui::PushID(static_cast<int>(i));
    const auto state = link_state(in, link);
    if (!state) draw::chip("…", "reading plans…", draw::GREY);
    else if (std::holds_alternative<plans_index::LinkCurrent>(*state)) draw::chip("✔", "current", draw::GREEN);
    else if (const auto* drifted = std::get_if<plans_index::LinkDrifted>(&*state)) {
      draw::chip("≠", fmt::format("drifted · now {} / metadata {}", revision_prefix(drifted->current_content_revision),
                                  drifted->current_metadata_revision),
                 draw::AMBER);
    } else {
      // std::get throws if the variant holds something else, so this branch relies on current and
      // drifted having been ruled out above. A new kind of link state needs its own branch before
      // this one.
      const auto& missing = std::get<plans_index::LinkMissing>(*state);
      // Falls back to the link's own name when no title was recorded, so the chip still says which
      // plan is meant.
      draw::chip("✖", fmt::format("missing · last seen {} @ {}",
                                  missing.last_seen_title.empty() ? link.name : missing.last_seen_title,
                                  revision_prefix(missing.last_seen_content_revision)),
                 draw::ROSE);
    }
    draw::same_line_text(fmt::format("{} · {} · {}", link.name, plans_index::display_name(link.role),
                                     plans_index::display_name(link.requirement)),
                         draw::TEXT);
    draw::same_line_text(fmt::format("pins {} / metadata {}", revision_prefix(link.pinned_content_revision),
                                     link.pinned_metadata_revision),
                         draw::GREY, draw::SMALL);
    ImGui::SameLine();
    if (draw::button("Open plan")) d.open_plan = link.name;
    ImGui::PopID();
  }
  // link_target holds a single task id, so the picker is open for at most one task at a time, and
  // starting a link on another task moves it there.
  if (ui.link_target == task.id) {
    theme::frame(theme::Margin{8, 8, 6, 6}, 0, [&] {
      draw::strong("Link plan", 13.5f);
      // The prompt is display text only. ui.link_plan itself stays empty until a plan is picked,
      // which is what keeps "Add link" disabled.
      std::string shown = ui.link_plan.empty() ? "Choose existing plan" : ui.link_plan;
      if (draw::begin_combo("Plan", shown, 260)) {
        if (in.plans) {
          for (const plans::Entry& entry : in.plans->entries) {
            if (draw::selectable(fmt::format("{} · {}", entry.title, entry.name), ui.link_plan == entry.name)) {
              ui.link_plan = entry.name;
            }
          }
        }
        draw::end_combo();
      }
      static constexpr std::string_view roles[3] = {"ImplementationSpec", "Deliverable", "Evidence"};
      static constexpr std::string_view role_items[3] = {"Implementation plan", "Deliverable", "Evidence"};
      // The index is clamped so that the label lookup stays inside the array: a stored 7 would
      // show the last entry. The comparison is done as int because link_role is a narrower type.
      if (draw::begin_combo("Role", std::string(roles[std::min<int>(ui.link_role, 2)]), 200)) {
        for (std::uint8_t r = 0; r < 3; ++r) {
          if (draw::selectable(std::string(role_items[r]), ui.link_role == r)) ui.link_role = r;
        }
        draw::end_combo();
      }
      static constexpr std::string_view reqs[2] = {"Required", "Supporting"};
      if (draw::begin_combo("Requirement", std::string(reqs[std::min<int>(ui.link_requirement, 1)]), 200)) {
        for (std::uint8_t r = 0; r < 2; ++r) {
          if (draw::selectable(std::string(reqs[r]), ui.link_requirement == r)) ui.link_requirement = r;
        }
        draw::end_combo();
      }
      if (draw::button("Add link", !ui.link_plan.empty())) {
        // The picker counts from 0 while the enum values it maps to start at 1, hence the added
        // one: choosing Evidence stores 2 and sends 3, and Supporting stores 1 and sends 2. The
        // item arrays must keep the enum order for this to hold.
        const auto linked = d.actions.link_existing_plan(
            folder, in.workspace.id, task.id, task.revision, ui.link_plan,
            static_cast<plans_index::PlanLinkRole>(ui.link_role + 1),
            static_cast<plans_index::PlanLinkRequirement>(ui.link_requirement + 1));
        // Success closes the picker and asks for the plans to be read again. Failure leaves the
        // picker and its choices in place, so the person can adjust and retry, and puts the error
        // in sentence.
        if (linked) {
          ui.link_target.reset();
          ui.link_plan.clear();
          d.refresh_plans = true;
        } else {
          sentence = linked.error();
        }
      }
      ImGui::SameLine();
      if (draw::button("Cancel")) ui.link_target.reset();
    });
  } else if (draw::button("Link plan…")) {
    // The picker's Cancel button only closes it, so the choices are reset here on opening;
    // otherwise an abandoned plan and role would reappear, possibly on a different task.
    ui.link_target = task.id;
    ui.link_plan.clear();
    ui.link_role = 0;
    ui.link_requirement = 0;
  }

}

// What the task's history records: its result, last review, cancellations and amendments.
void records(const ManagedTask& task) {
  if (task.result) {
    const Provenance p = provenance(*task.result);
    draw::rule(p.title, p.colour);
    draw::chip(p.glyph, p.chip, p.colour);
    draw::text(p.explanation);
    // Verification is independent of provenance: even an assignee-submitted result shows "claims
    // unverified" until this flag is set. Each piece of evidence below carries its own flag as
    // well.
    if (task.result->claims_verified) draw::chip("✔", "claims verified", draw::GREEN);
    else draw::chip("?", "claims unverified", draw::AMBER);
    draw::text(task.result->summary);
    for (const manager::EvidenceReference& e : task.result->evidence) {
      if (e.verified) draw::chip("✔", "verified", draw::GREEN);
      else draw::chip("·", "unverified", draw::GREY);
      draw::same_line_text(e.label, draw::TEXT);
      draw::same_line_text(e.reference, draw::GREY, draw::SMALL);
    }
    if (task.result->evidence.empty()) draw::small("No evidence references were supplied with this result.");
  }
  if (task.last_review) {
    const manager::ReviewRecord& r = *task.last_review;
    draw::rule("last review", r.accepted ? draw::GREEN : draw::AMBER);
    if (r.accepted) draw::chip("✔", "accepted", draw::GREEN);
    else draw::chip("↩", "changes requested", draw::AMBER);
    draw::small(fmt::format("reviewer {} · at task revision {}", r.reviewer_id.value, r.task_revision));
    // Trimming is only for the test, so a rationale of spaces counts as absent while a real one is
    // drawn exactly as written.
    if (!base::text::trim(r.rationale).empty()) draw::text(r.rationale);
    else draw::small("No rationale was recorded.");
  }
  // There are three outcomes. A recorded cancellation is shown whatever the present state; a
  // Cancelled state without a record gets the legacy notice; anything else draws nothing.
  if (task.cancellation) {
    const manager::CancellationRecord& c = *task.cancellation;
    draw::tinted(draw::ROSE, [&] {
      draw::rule("cancellation", draw::ROSE);
      draw::text(fmt::format("Cancelled by {} from {}", c.actor, look(c.prior_state).label));
      draw::text(c.reason);
      // Requesting and completing a cancellation are separate moments. Until completed_at is set,
      // only the request time appears.
      draw::small(fmt::format("requested at {}{}", c.recorded_at,
                              c.completed_at ? fmt::format(" · completed at {}", *c.completed_at) : ""));
      if (c.delivery_id) draw::small(fmt::format("delivery {}", *c.delivery_id));
    });
  } else if (task.state == S::Cancelled) {
    draw::tinted(draw::AMBER, [&] {
      draw::text("Legacy cancellation: this task was cancelled before a rationale was recorded, so the reason is "
                 "unavailable rather than empty.",
                 draw::AMBER);
    });
  }
  if (!task.prior_cancellations.empty()) {
    draw::rule("earlier cancellations", draw::GREY);
    for (const manager::CancellationRecord& c : task.prior_cancellations) {
      draw::small(fmt::format("{} from {} at {} — {}", c.actor, look(c.prior_state).label, c.recorded_at, c.reason));
    }
  }
  if (!task.amendment_history.empty()) {
    draw::rule("amendments", draw::INDIGO);
    for (const manager::TaskAmendmentRecord& a : task.amendment_history) {
      draw::small(fmt::format("r{} → r{} by {}", a.prior_revision, a.new_revision, a.actor));
      if (a.description_changed) {
        ImGui::SameLine();
        draw::chip("≠", "instructions", draw::AMBER);
      }
      if (a.acceptance_criteria_changed) {
        ImGui::SameLine();
        draw::chip("≠", "acceptance", draw::AMBER);
      }
      draw::small(a.reason);
      // Both pairs of digests are printed even when just one field changed; the unchanged field is
      // recognised by its missing chip above.
      draw::small(fmt::format("digests {} → {} · {} → {}", revision_prefix(a.prior_description_digest),
                              revision_prefix(a.new_description_digest),
                              revision_prefix(a.prior_acceptance_criteria_digest),
                              revision_prefix(a.new_acceptance_criteria_digest)));
    }
  }

}

// Commands name the task together with the revision this page was drawn from, or for an amendment
// the draft's own. The rationale field is shared by amending, reviewing and reopening, while
// cancelling collects its own reason. Outcomes reach the person through sentence.
void actions(TaskDetails& d, const BoardInputs& in, const ManagedTask& task,
             std::span<const manager::AgentRecord> agents, std::string& sentence) {
  ManagerUi& ui = d.ui;
  const std::string& folder = in.workspace.directory;
  draw::rule("actions", draw::BLUE);
  draw::input("##detail-rationale", "Review / cancellation rationale", ui.rationale, ImGui::GetContentRegionAvail().x);
  const bool has_rationale = !base::text::trim(ui.rationale).empty();
  // A successful command writes nothing, leaving whatever message is already in sentence; the tell
  // helper below overwrites it in both cases.
  auto report = [&](const base::Result<std::string>& r) {
    if (!r) sentence = r.error();
  };
  // Moves between the task and a plan file say what they did either way.
  auto tell = [&](const base::Result<std::string>& r) { sentence = r ? *r : r.error(); };
  if (draw::section("Amend task")) {
    // This runs on every frame the section is open, and try_emplace keeps an existing draft, so
    // typing is not overwritten by the task's stored text. Drafts are keyed by task, so moving to
    // another task and back preserves them.
    auto [it, inserted] = ui.amend_drafts.try_emplace(task.id.value,
                                                      AmendDraft{task.description, task.acceptance_criteria, task.revision});
    AmendDraft& draft = it->second;
    // The draft remembers the revision it was started from. Opened at revision 4 while the task
    // moves on to 5, it keeps its text and shows this warning; reloading replaces both texts and
    // the base revision together.
    if (task.revision != draft.base_revision) {
      draw::text("Task changed on the host; this draft retains its original revision.", draw::AMBER);
      if (draw::button("Reload task and discard amendment")) draft = {task.description, task.acceptance_criteria, task.revision};
    }
    draw::text("Instructions");
    draw::multiline("##amend-instructions", "Instructions", draft.instructions, 4, !task.description_ref);
    draw::text("Acceptance criteria");
    draw::multiline("##amend-acceptance", "Acceptance criteria", draft.acceptance, 4, !task.acceptance_criteria_ref);
    if (draw::button("Save amendment", has_rationale)) {
      // Sends the draft's base revision rather than the task's current one, so the command states
      // which text the edit was written against. In the case above that is 4, not 5; sending 5
      // would hide the change made in between.
      manager::ManagerCommand::AmendTask op{task.id, draft.base_revision, std::nullopt, std::nullopt, ui.rationale,
                                            detail_now_seconds()};
      // A field held in a plan file stays nullopt, so the amendment does not carry inline text for
      // it. This matches the editors above, which take the same condition as their last argument.
      if (!task.description_ref) op.description = draft.instructions;
      if (!task.acceptance_criteria_ref) op.acceptance_criteria = draft.acceptance;
      report(d.actions.command(manager::Actor{}, op));
    }
  }
  // The first access creates the entry with value 0. It is held by reference so that the picker
  // can change it and the choice lasts across frames, separately for each task.
  std::uint64_t& worker = ui.worker_choice[task.id.value];
  std::vector<manager::AgentRecord> room_agents;
  // Restricts the picker to agents in the task's own group; agents may hold records from others.
  for (const manager::AgentRecord& a : agents) {
    if (a.group_id == task.group_id) room_agents.push_back(a);
  }
  // The row wraps where the main area is narrow, so that each action stays whole.
  agent_picker("Worker", worker, room_agents, task.group_id);
  // The width is measured before the button is drawn, because the decision to wrap has to come
  // first. The label here must match the button's, or the row will wrap at the wrong point.
  draw::next_in_row(draw::button_width("Assign / new attempt"));
  // These are the states in which no attempt is running or awaiting judgement. Uncertain and
  // AwaitingReview are left out, so such a task must first change state by another route.
  const bool assignable = task.state == S::Todo || task.state == S::ChangesRequested || task.state == S::Blocked ||
                          task.state == S::Failed || task.state == S::Cancelled;
  if (draw::button("Assign / new attempt", assignable,
                   "Cancel active work and wait for its outcome before reassigning; uncertain work needs explicit "
                   "retry.")) {
    report(d.actions.command(manager::Actor{},
                             manager::ManagerCommand::AssignTask{task.id, task.revision, base::AgentId(worker)}));
  }
  const bool reviewing = task.state == S::AwaitingReview;
  // Named once and used for both the width and the button. The fallback label covers a task
  // without a result, where provenance() has nothing to read.
  const std::string accept = task.result ? std::string(provenance(*task.result).accept) : "Accept result";
  draw::next_in_row(draw::button_width(accept.c_str()));
  if (draw::button(accept.c_str(), reviewing)) {
    // Accepting and requesting changes are the same command, told apart by the boolean. Neither
    // button requires a rationale, unlike amending and reopening.
    report(d.actions.command(manager::Actor{},
                             manager::ManagerCommand::ReviewResult{task.id, task.revision, true, ui.rationale}));
  }
  draw::next_in_row(draw::button_width("Request changes"));
  if (draw::button("Request changes", reviewing)) {
    report(d.actions.command(manager::Actor{},
                             manager::ManagerCommand::ReviewResult{task.id, task.revision, false, ui.rationale}));
  }
  // Reopening is drawn only for a Done task, rather than shown disabled elsewhere, and it needs a
  // rationale that is more than blank space.
  if (task.state == S::Done) {
    draw::next_in_row(draw::button_width("Reopen task"));
    if (draw::button("Reopen task", has_rationale, "Enter a reason in the rationale field.")) {
      report(d.actions.command(manager::Actor{},
                               manager::ManagerCommand::TaskLifecycle{manager::TaskLifecycleAction::Reopen, task.id,
                                                                      task.revision, ui.rationale, detail_now_seconds()}));
    }
  }
  draw::next_in_row(draw::button_width("Cancel task"));
  if (draw::button("Cancel task", task.state != S::Done && task.state != S::Failed && task.state != S::Cancelled)) {
    // Nothing is cancelled by this click. It records a request with the revision seen at that
    // moment, and starts with an empty reason and dependents excluded so that answers from an
    // earlier request do not carry over.
    ui.cancel_request = std::pair(task.id, task.revision);
    ui.cancel_reason.clear();
    ui.cancel_dependents = false;
  }
  // Exactly one of the two directions is offered, depending on where the text lives now. Results
  // go through tell, since a success message is worth showing when text has moved between the task
  // and a file.
  if (task.description_ref) {
    if (draw::button("Re-inline instructions")) {
      tell(d.actions.reinline_task_field(folder, manager::Actor{}, task.id, task.revision,
                                           manager::TaskField::Description));
    }
  } else if (draw::button("Move instructions to plan")) {
    tell(d.actions.move_task_field_to_plan(folder, manager::Actor{}, task.id, task.revision,
                                             manager::TaskField::Description, fmt::format("{} instructions", task.title)));
  }
  // Chosen ahead of the branch because next_in_row needs the width first. The two strings must be
  // kept the same as the button labels below.
  const char* acceptance_move = task.acceptance_criteria_ref ? "Re-inline acceptance" : "Move acceptance to plan";
  draw::next_in_row(draw::button_width(acceptance_move));
  if (task.acceptance_criteria_ref) {
    if (draw::button("Re-inline acceptance")) {
      tell(d.actions.reinline_task_field(folder, manager::Actor{}, task.id, task.revision,
                                           manager::TaskField::AcceptanceCriteria));
    }
  } else if (draw::button("Move acceptance to plan")) {
    tell(d.actions.move_task_field_to_plan(folder, manager::Actor{}, task.id, task.revision,
                                             manager::TaskField::AcceptanceCriteria,
                                             fmt::format("{} acceptance", task.title)));
  }
}

// Indexed by the numeric value of a receipt's state in detail_panel, so the order must follow that
// enum.
constexpr std::string_view handoff_names[4] = {"Waiting", "Delivered", "Escalated", "Cancelled"};

}  // namespace

void step_mark_chip(manager::TaskStepState state) {
  // A value outside the table is treated as 0, "not started". The corrected number is used for
  // both the table row and the glyph, so the word and the mark cannot disagree.
  const auto kind = static_cast<std::size_t>(state) < 5 ? static_cast<std::size_t>(state) : 0;
  const StepLook& s = step_looks[kind];
  mark(static_cast<theme::StepGlyph>(kind), s.chip);
  std::string word(s.word);
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first. Only the drawn word is upper case; the entry in last_frame() keeps the
  // table's spelling.
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  last_frame().texts.push_back({fmt::format("mark {}", s.word), s.chip});
  draw::same_line_text(word, draw::TEXT, 10.0f);
}

// Draws the task page inside a panel tinted by the task's state, then the task's handoff receipts
// in frames of their own beneath it. Failures from actions on the page come back through sentence.
void detail_panel(TaskDetails& d, const BoardInputs& in, const ManagedTask& task,
                  std::span<const manager::AgentRecord> agents, std::string& sentence) {
  const StateLook& l = look(task.state);
  last_frame().texts.push_back({"panel accent", l.colour});
  theme::tron_panel(l.colour, [&] {
    // Changes only the vertical gap between items to 6; the horizontal one is passed through from
    // the current style.
    theme::with_item_spacing(ImVec2(ImGui::GetStyle().ItemSpacing.x, 6), [&] { body(d, in, task, agents, sentence); });
  });
  const manager::ManagerSnapshot& snapshot = in.projection.snapshot;
  for (const manager::HandoffReceipt& receipt : snapshot.handoffs->receipts) {
    if (receipt.task_id != task.id) continue;
    theme::frame(theme::Margin{6, 6, 6, 6}, 0, [&] {
      // The mask keeps the index within the four names, and values 0 to 3 pass through unchanged:
      // 2 gives "Escalated".
      draw::strong(fmt::format("Handoff · {}", handoff_names[static_cast<std::size_t>(receipt.state) & 3]), 13.5f);
      if (receipt.rule) draw::text(fmt::format("{} · {}", receipt.rule->link.route_label(), receipt.rule->caption()));
      draw::text(receipt.detail);
      if (receipt.successor) draw::text(fmt::format("Next-stage task {}", receipt.successor->value));
    });
  }
}

}  // namespace manager_view
