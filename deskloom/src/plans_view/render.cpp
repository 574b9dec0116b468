// Drawing the plans page: a header with the folder row and the page's messages, the create
// form, the plan list in a resizable side panel and the reading pane. Nothing here touches the
// disk; every decision becomes an action that the executor carries out after the frame.

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.hpp"
#include "gui/context.hpp"
#include "theme/widgets.hpp"
#include "plans_view/page.hpp"
#include "plans_view/widgets.hpp"
#include "theme/controls.hpp"

namespace plans_view {
namespace {

using namespace widgets;
using plans_index::PlanMetadata;
using plans_index::PlanStatus;

constexpr float HEADING = 18.0f;
constexpr float BODY = 13.5f;
constexpr float SIDE_DEFAULT = 280.0f;
constexpr float SIDE_MIN = 96.0f;
constexpr std::string_view save_note = "Saving replaces the whole file in one atomic write. Switching plans keeps this draft.";
// The plan's text or editor below a list that stands above it, in a page that scrolls.
constexpr float STACKED_CONTENT = 220.0f;
// The least width of the reading pane beside the list.
constexpr float READING_MIN = 240.0f;

std::string revision_prefix(std::string_view revision) { return std::string(revision.substr(0, std::min<std::size_t>(8, revision.size()))); }

struct Badge {
  int value = 0;
  const char* word = "Active";
  theme::Color colour = theme::TEXT_DIM;
};

Badge badge_of(const PlanMetadata* entry, const std::optional<plans::Document>& document) {
  if (!entry || entry->status != PlanStatus::Complete) return {};
  if (!entry->completion || entry->completion->invalidated) return {3, "Completion invalidated", theme::ROSE};
  if (document && document->revision == entry->completion->content_revision) return {1, "Completed", theme::GREEN};
  return {2, "Completion stale", theme::AMBER};
}

std::string room_name(const storage::Workspace& workspace, base::GroupId owner) {
  for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i)
    if (workspace.group_ids[i] == owner) return workspace.groups[i];
  return "missing room";
}

std::string_view state_name(const TaskView& task) { return task.state; }

class Page {
 public:
  Page(PlansUi& ui, const RenderInput& input, const base::Clock& clock) : ui_(ui), s_(ui.state), in_(input), clock_(clock) {}

  std::vector<Action> draw() {
    header();
    messages();
    orphans();
    create_form();
    body();
    return std::move(actions_);
  }

 private:
  void header() {
    text("Workspace plans", HEADING, theme::TEXT);
    text("Plans are plain Markdown files saved in this workspace folder. Agents and terminals in this workspace read "
         "and write them at plans/<name>.md, and this page edits the same files.",
         BODY, theme::TEXT_DIM);
    // The folder row.
    const std::string folder = plans::folder_display(in_.workspace.directory);
    row_text(folder, 11.5f, theme::TEXT_DIM, true);
    // The buttons follow the folder where they fit, else go to the next row, whole.
    theme::same_line_if_fits(theme::button_width("Copy folder path"));
    if (small_button("Copy folder path")) {
      copy_to_clipboard(folder);
      s_.notice = "Folder path copied.";
    }
    theme::same_line_if_fits(theme::button_width("Refresh"));
    if (small_button("Refresh")) actions_.emplace_back(action::Refresh{});
  }

  void messages() {
    if (!in_.writable) text("Workspace settings did not load, so plans are read-only in this session.", BODY, theme::AMBER);
    // One line says the page's last sentence, a refusal before a notice, and keeps its room while
    // nothing is said: "Create plan" below stays where it is under the pointer as "Created…" or a
    // refusal appears.
    if (!s_.error.empty()) {
      text(s_.error, BODY, ERROR_RED);
    } else if (!s_.notice.empty()) {
      text(s_.notice, BODY, theme::GREEN);
    } else {
      ImGui::Dummy(ImVec2(0, std::max(theme::line("Created", gui::Family::Proportional, BODY, theme::GREEN).height, BODY)));
    }
    if (s_.truncated) small(fmt::format("Only the first {} plans are listed; other files stay on disk.", plans::max_listed));
  }

  void orphans() {
    for (std::size_t i = 0; i < s_.orphans.size(); ++i) {
      const plans_state::Orphan& orphan = s_.orphans[i];
      card(fmt::format("orphan{}", i).c_str(), [&] {
        text(fmt::format("Unsaved text for {}.md from {} was not written, because this page now points at another folder.",
                         orphan.name, orphan.folder),
             BODY, theme::AMBER);
        if (button("Copy that text")) copy_to_clipboard(orphan.text);
        ImGui::SameLine();
        if (button("Discard it")) actions_.emplace_back(action::DiscardOrphan{i});
      });
    }
    if (s_.unsaved_count() > plans_state::max_unsaved - 1)
      text(fmt::format("{} pieces of unsaved plan text are waiting to be saved, copied or discarded, which is the limit. "
                       "Resolve one before starting another edit; nothing is dropped automatically.",
                       s_.unsaved_count()),
           BODY, theme::AMBER);
  }

  void separator() {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 6));
  }

  void create_form() {
    separator();
    input("##new_title", "New plan title", s_.new_title, std::min(220.0f, ImGui::GetContentRegionAvail().x));
    const std::string_view title = base::text::trim(s_.new_title);
    auto name = title.empty() ? base::Result<std::string>(base::fail("")) : plans::slug(title);
    // The button follows the field where it fits, and the note follows the button: what the
    // note says changes as the title is typed, and the button stays where it is. In a narrow main
    // area they go to rows of their own, the note wrapped.
    theme::same_line_if_fits(theme::button_width("Create plan"));
    if (button("Create plan", in_.writable && !title.empty() && name.has_value())) actions_.emplace_back(action::Create{});
    if (title.empty()) {
      inline_text("The file name is derived from the title.", SMALL, theme::TEXT_DIM);
    } else if (!name) {
      inline_text(name.error(), SMALL, theme::AMBER);
    } else {
      inline_text(fmt::format("saves as plans/{}.md", *name), 11.0f, theme::CYAN);
    }
    separator();
  }

  void body() {
    const ImGuiID width_id = ImGui::GetID("side_panel_width");
    float& width = gui::current().memory().get_or<float>(width_id, SIDE_DEFAULT);
    const float height = std::max(ImGui::GetContentRegionAvail().y, 48.0f);
    // Too narrow for the list beside a reading pane (an inspector open beside a small window):
    // the list stands above the pane, both the page's width, the list no taller than its plans
    // need. The pane is laid out in the page itself, which scrolls, so that its controls and the
    // plan's text are reached by the page's one scroll rather than by a scroll inside a sliver.
    if (ImGui::GetContentRegionAvail().x < width + 10 + READING_MIN) {
      float& listed = gui::current().memory().get_or<float>(ImGui::GetID("stacked_list_height"), height * 0.4f);
      ImGui::BeginChild("plan_list", ImVec2(0, std::clamp(listed, 48.0f, std::max(48.0f, height * 0.4f))), false);
      plan_list();
      listed = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
      ImGui::EndChild();
      least_content_ = STACKED_CONTENT;
      reading_pane();
      return;
    }
    ImGui::BeginChild("plan_list", ImVec2(width, height), false);
    plan_list();
    ImGui::EndChild();
    // The splitter between the panels; dragging it changes the side panel's width.
    ImGui::SameLine(0, 0);
    ImGui::InvisibleButton("##side_splitter", ImVec2(6, height));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (ImGui::IsItemActive()) width = std::max(SIDE_MIN, width + ImGui::GetIO().MouseDelta.x);
    ImGui::SameLine(0, 4);
    ImGui::BeginChild("reading_pane", ImVec2(0, height), false);
    reading_pane();
    ImGui::EndChild();
  }

  void plan_list() {
    const auto offlist = s_.offlist_drafts();
    if (s_.rows.empty() && offlist.empty()) {
      text("No plans in this folder yet.", BODY, theme::TEXT);
      small(fmt::format("Limits: {} KiB per plan, {} plans listed. Agents without workspace-edit permission can read "
                        "plans but not write them.",
                        plans::max_plan_bytes / 1024, plans::max_listed));
      return;
    }
    for (const std::string& name : offlist) {
      const bool missing = s_.draft(name)->missing;
      card(("draft:" + name).c_str(), [&] {
        const std::string label = name + (missing ? " · unsaved, not on disk" : " · unsaved, not in the list");
        if (selectable(label, s_.selected == name, theme::AMBER)) actions_.emplace_back(action::Select{name});
        text(missing ? "recover or discard your text" : "open to keep editing or save", META, theme::TEXT_DIM);
      });
    }
    const auto dirty = s_.dirty_names();
    for (const plans::Row& row : s_.rows) {
      card(("plan:" + row.name).c_str(), [&] {
        const bool unsaved = std::binary_search(dirty.begin(), dirty.end(), row.name);
        const std::string title = s_.title_of(row.name);
        const std::string label = (unsaved ? fmt::format("{} ·  unsaved", title) : title) + "##" + row.name;
        if (selectable(label, s_.selected == row.name, theme::TEXT)) actions_.emplace_back(action::Select{row.name});
        text(row.name + ".md", META, theme::TEXT_DIM);
        text(fmt::format("{} · {}", size_text(row.bytes), relative(row.modified, clock_)), META, theme::TEXT_DIM);
      });
    }
  }

  void reading_pane() {
    std::optional<std::string> shown = s_.editing();
    if (!shown && s_.document) shown = s_.document->name;
    if (!shown) {
      text("Select a plan to read or edit it.", BODY, theme::TEXT_DIM);
      return;
    }
    const std::string& name = *shown;
    // The open document belongs to the shown plan only when the names agree (a plan created
    // this frame is shown before its document is loaded).
    const plans::Document* document = s_.document && s_.document->name == name ? &*s_.document : nullptr;
    text(document ? document->title : name, HEADING, theme::TEXT);
    text(document ? fmt::format("plans/{}.md · revision {}", name, revision_prefix(document->revision))
                  : fmt::format("plans/{}.md · not on disk", name),
         META, theme::TEXT_DIM);

    const PlanMetadata* entry = in_.index.get(in_.workspace.id, name);
    const Badge badge = badge_of(entry, document ? std::optional<plans::Document>(*document) : std::nullopt);
    status_row(entry, badge);
    if (entry) lifecycle_controls(*entry, badge, name);
    linked_tasks(name);
    if (s_.missing_on_disk()) missing_card(name);
    const bool editing = s_.editing().has_value();
    if (!editing) toolbar(entry, document, name);
    if (s_.conflict) conflict_card();
    content(document, name, editing);
  }

  void status_row(const PlanMetadata* entry, const Badge& badge) {
    row_text(badge.word, BODY, badge.colour);
    if (!entry) {
      inline_text("Lifecycle metadata will be created when this plan is refreshed.", SMALL, theme::TEXT_DIM);
      return;
    }
    inline_text(fmt::format("metadata revision {}", entry->metadata_revision), SMALL, theme::TEXT_DIM);
    if (entry->owner_group_id)
      inline_text(fmt::format("owner: {}", room_name(in_.workspace, *entry->owner_group_id)), SMALL, theme::TEXT_DIM);
  }

  void lifecycle_controls(const PlanMetadata& entry, const Badge& badge, const std::string& name) {
    // The field and its button share a line where it has room for both, the field no wider than
    // the pane; in a narrow pane the button goes to the next line, whole.
    const float field = std::min(220.0f, ImGui::GetContentRegionAvail().x);
    if (entry.status == PlanStatus::Active) {
      input("##lifecycle", "Completion note", ui_.lifecycle_text, field);
      theme::same_line_if_fits(theme::button_width("Complete plan"));
      if (button("Complete plan", in_.lifecycle_enabled)) actions_.emplace_back(action::Complete{name});
    } else {
      input("##lifecycle", "Reopen reason", ui_.lifecycle_text, field);
      theme::same_line_if_fits(theme::button_width("Reopen plan"));
      if (button("Reopen plan", !base::text::is_blank(ui_.lifecycle_text),
                 "Enter a reason; reopening is an explicit lifecycle change."))
        actions_.emplace_back(action::Reopen{name});
    }
    if (badge.value == 2 || badge.value == 3) {
      if (button("Re-complete", in_.lifecycle_enabled)) actions_.emplace_back(action::Complete{name});
      const float waiver = std::min(300.0f, ImGui::GetContentRegionAvail().x);
      theme::same_line_if_fits(waiver);
      input("##waiver", "Optional waiver reason for unfinished required links", ui_.waiver_text,
            std::min(waiver, ImGui::GetContentRegionAvail().x));
    }
    if (badge.value == 2) small("Re-complete explicitly against the current content revision.");
    if (entry.completion && entry.completion->invalidated) small(entry.completion->invalidated->reason);
  }

  void linked_tasks(const std::string& name) {
    struct Linked {
      const TaskView* task;
      const plans_index::PlanLink* link;
    };
    std::vector<Linked> linked;
    for (const TaskView& task : in_.tasks)
      for (const auto& link : task.plan_links)
        if (link.name == name) linked.push_back({&task, &link});
    if (linked.empty()) return;
    const std::string header = fmt::format("Linked tasks ({})###linked_tasks", linked.size());
    const bool open = theme::section_header(header.c_str());
    record().controls.push_back(DrawnControl{fmt::format("Linked tasks ({})", linked.size()),
                                             ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), true});
    if (!open) return;
    for (std::size_t i = 0; i < linked.size(); ++i) {
      const auto& [task, link] = linked[i];
      ImGui::PushID(static_cast<int>(i));
      text(fmt::format("{} · {} · {} · task {}", task->title, plans_index::display_name(link->role),
                       plans_index::display_name(link->requirement), state_name(*task)),
           BODY, theme::TEXT);
      small(fmt::format("pins content {} metadata {}", revision_prefix(link->pinned_content_revision),
                        link->pinned_metadata_revision));
      ImGui::SameLine();
      if (small_button("Open task")) actions_.emplace_back(action::OpenTask{task->id});
      ImGui::PopID();
    }
  }

  void missing_card(const std::string& name) {
    card("missing", [&] {
      text("This plan is no longer on disk, but your unsaved text is still here. Save recreates the file; Discard drops "
           "your text.",
           BODY, theme::AMBER);
      if (button("Save as a new file", in_.writable)) actions_.emplace_back(action::Save{false});
      ImGui::SameLine();
      if (button("Copy my text")) {
        if (const auto* draft = s_.draft(name)) copy_to_clipboard(draft->text);
      }
      ImGui::SameLine();
      if (button("Discard my text")) actions_.emplace_back(action::Cancel{});
    });
  }

  void toolbar(const PlanMetadata* entry, const plans::Document* document, const std::string& name) {
    const bool complete = entry && entry->status == PlanStatus::Complete;
    if (button("Edit", in_.writable && !complete,
               complete ? "Reopen this completed plan before editing it." : "Plans are read-only in this session."))
      actions_.emplace_back(action::Edit{});
    if (document) {
      ImGui::SameLine();
      if (button("Copy plan text")) copy_to_clipboard(document->content);
    }
    ImGui::SameLine();
    if (s_.pending_delete == name) {
      inline_text("Delete this plan file?", BODY, theme::AMBER);
      ImGui::SameLine();
      if (button("Delete permanently")) actions_.emplace_back(action::Delete{name});
      ImGui::SameLine();
      if (button("Keep")) actions_.emplace_back(action::CancelDelete{});
    } else if (button("Delete", in_.writable)) {
      actions_.emplace_back(action::RequestDelete{name});
    }
  }

  void conflict_card() {
    card("conflict", [&] {
      text(fmt::format("This plan changed on disk while you were editing (revision {} now). Your text is still here.",
                       revision_prefix(*s_.conflict)),
           BODY, theme::AMBER);
      if (button("Reload from disk (discard my edits)")) actions_.emplace_back(action::Reload{});
      ImGui::SameLine();
      if (button("Overwrite with my text", in_.writable)) actions_.emplace_back(action::Save{true});
    });
  }

  void content(const plans::Document* document, const std::string& name, bool editing) {
    const float height = std::max(ImGui::GetContentRegionAvail().y - 8.0f, least_content_);
    if (!editing) {
      if (!document) return;
      ImGui::BeginChild("plan_text", ImVec2(0, height), false);
      text(document->content, 12.0f, theme::TEXT);
      small("Markdown is shown as source text; Deskloom has no Markdown renderer.");
      ImGui::EndChild();
      return;
    }
    std::string* draft = s_.draft_text_mut(name);
    if (!draft) return;
    ImGui::BeginChild("plan_editor", ImVec2(0, height), false);
    // The field takes the room the buttons and the note below it leave, at most 24 lines: "Save"
    // and "Cancel" show without scrolling wherever a few lines of text fit above them.
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* note_font = theme::font(gui::Family::Proportional, SMALL);
    const float below = ImGui::GetFrameHeight() + 2 * style.ItemSpacing.y +
                        note_font->CalcTextSizeA(SMALL, FLT_MAX, ImGui::GetContentRegionAvail().x, save_note.data(),
                                                 save_note.data() + save_note.size())
                            .y;
    ImGui::PushFont(theme::font(gui::Family::Monospace, theme::MONOSPACE_SIZE));
    const auto lines = [&](float count) { return count * ImGui::GetTextLineHeight() + 2 * style.FramePadding.y; };
    const float rows = std::clamp(ImGui::GetContentRegionAvail().y - below, lines(4), lines(24));
    ImGui::InputTextMultiline("##draft", draft, ImVec2(-1, rows), ImGuiInputTextFlags_AllowTabInput);
    ImGui::PopFont();
    record().controls.push_back(DrawnControl{"editor", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), true});
    const bool fits = draft->size() <= plans::max_plan_bytes;
    if (button("Save", fits && in_.writable)) actions_.emplace_back(action::Save{false});
    ImGui::SameLine();
    if (button("Cancel")) actions_.emplace_back(action::Cancel{});
    inline_text(fmt::format("{} of {} KiB", size_text(draft->size()), plans::max_plan_bytes / 1024), META,
                fits ? theme::TEXT_DIM : ERROR_RED);
    small(save_note);
    ImGui::EndChild();
  }

  // The least height of the plan's text or editor.
  float least_content_ = 48.0f;
  PlansUi& ui_;
  plans_state::PlansState& s_;
  const RenderInput& in_;
  const base::Clock& clock_;
  std::vector<Action> actions_;
};

}  // namespace

std::string relative(std::uint64_t seconds, const base::Clock& clock) {
  const std::uint64_t now_ms = clock.now_ms();
  if (now_ms == 0) return "just now";
  const std::uint64_t now = now_ms / 1000;
  const std::uint64_t d = seconds >= now ? 0 : now - seconds;
  if (d < 6) return "just now";
  if (d < 91) return fmt::format("{}s ago", d);
  if (d < 5401) return fmt::format("{}m ago", d / 60);
  if (d < 172801) return fmt::format("{}h ago", d / 3600);
  return fmt::format("{}d ago", d / 86400);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
}

std::vector<Action> render(PlansUi& ui, const RenderInput& input, const base::Clock& clock) {
  record() = FrameRecord{};
  return Page(ui, input, clock).draw();
}

}  // namespace plans_view
